#include "core/calls.hpp"

#include <vector>

#include "core/compat.hpp"
#include "core/interpreter.hpp"

namespace qen {

namespace {

// Sets what `raise value` raises: the instance itself; anything else (an
// exception class to instantiate, or no exception at all) is raised by
// Python's own `raise`.
void set_raised_value(PyObject* value) {
  if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    return;
  }
  const int raised = guard([&] {
    interpreter::call("raise_value", {value});
    return 0;
  }, -1);
  if (raised == 0) PyErr_SetString(PyExc_SystemError, "raise did not raise");
}

}  // namespace

void set_raised(PyObject* type, PyObject* message) {
  ref exc = ref::steal(PyObject_CallOneArg(type, message));
  if (exc) set_raised_value(exc.get());
}

namespace {

bool same_name(PyObject* a, PyObject* b) {
  return a == b || (PyUnicode_Check(a) && compat::unicode_eq(a, b));
}

// `self.name`, as the callable and whether it wants `self` in front: a
// method found on the type comes back unbound, saving the bound method that
// the attribute read would make (where the interpreter offers that lookup).
struct Method {
  ref func;
  bool unbound;
};

Method lookup_method(PyObject* self, PyObject* name) {
  PyObject* func = nullptr;
  const int unbound = compat::get_method(self, name, &func);
  if (func == nullptr) fail();
  return {ref::steal(func), unbound != 0};
}

// The method as a callable of its own, as `self.name` reads.
ref bound(const Method& method, PyObject* self) {
  if (!method.unbound) return ref::borrow(method.func.get());
  return check(PyMethod_New(method.func.get(), self));
}

// The whole call made by Python code, `method(*pos, **fixed, **mapping)`,
// for a spread our fast path does not take: a mapping that is not a dict
// (read with keys() and subscripts, or refused as no mapping), or keys that
// collide with a fixed keyword or are no strings. The interpreter raises
// what it raises for these, in its own words.
ref call_in_python(const Method& method, PyObject* self, PyObject* const* pos,
                   Py_ssize_t npos, Keywords fixed, PyObject* mapping) {
  ref func = bound(method, self);
  ref args = tuple_of(pos, npos);
  ref keywords = check(PyDict_New());
  const Py_ssize_t nfixed = PyTuple_GET_SIZE(fixed.names);
  for (Py_ssize_t i = 0; i < nfixed; ++i) {
    check_status(PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(fixed.names, i),
                                fixed.values[i]));
  }
  return interpreter::call("call_spread", {func.get(), args.get(), keywords.get(), mapping});
}

// A call's argument vector: `self` in slot 0 (free for a bound method's
// use), the positional arguments, the fixed keywords' values, then the
// spread values. It owns the spread values: the caller's mapping may drop
// them while the callee runs. Beyond the vector it keeps the spread's keys
// until they go into the names' tuple.
class Stack {
 public:
  Stack(PyObject* self, PyObject* const* pos, Py_ssize_t npos, Keywords fixed,
        Py_ssize_t nspread)
      : owned_from_(1 + npos + PyTuple_GET_SIZE(fixed.names)),
        keys_from_(owned_from_ + nspread) {
    if (keys_from_ + nspread > kSmall) {
      large_.resize(static_cast<size_t>(keys_from_ + nspread));
      items_ = large_.data();
    }
    items_[0] = self;
    for (Py_ssize_t i = 0; i < npos; ++i) items_[1 + i] = pos[i];
    for (Py_ssize_t i = 1 + npos; i < owned_from_; ++i) items_[i] = fixed.values[i - 1 - npos];
    filled_ = owned_from_;
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    for (Py_ssize_t i = owned_from_; i < filled_; ++i) Py_DECREF(items_[i]);
    for (Py_ssize_t i = 0; i < keys_held_; ++i) Py_DECREF(items_[keys_from_ + i]);
  }
  PyObject** items() { return items_; }
  Py_ssize_t spread() const { return filled_ - owned_from_; }
  // Appends an entry of the spread: its value, and its key aside, each with
  // a reference of its own.
  void own(PyObject* key, PyObject* value) {
    items_[keys_from_ + keys_held_++] = Py_NewRef(key);
    items_[filled_++] = Py_NewRef(value);
  }
  // Hands the keys' references over to the spread slots of `kwnames`.
  void give_keys(PyObject* kwnames, Py_ssize_t at) {
    for (Py_ssize_t i = 0; i < keys_held_; ++i) {
      PyTuple_SET_ITEM(kwnames, at + i, items_[keys_from_ + i]);
    }
    keys_held_ = 0;
  }

 private:
  static constexpr Py_ssize_t kSmall = 32;
  PyObject* small_[kSmall];
  std::vector<PyObject*> large_;
  PyObject** items_ = small_;
  Py_ssize_t owned_from_;
  Py_ssize_t keys_from_;
  Py_ssize_t filled_;
  Py_ssize_t keys_held_ = 0;
};

// The keyword names of the call, fixed ones first, and the spread's values
// onto the stack. The entries are owned as they are read, before the names'
// tuple is made: making it may start a collection (3.11), whose finalizers
// may change the mapping.
ref spread_into(Stack& stack, PyObject* fixed_names, PyObject* dict) {
  Py_ssize_t it = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &it, &key, &value)) stack.own(key, value);
  const Py_ssize_t nfixed = PyTuple_GET_SIZE(fixed_names);
  if (stack.spread() == 0) return ref::borrow(fixed_names);
  ref kwnames = check(PyTuple_New(nfixed + stack.spread()));
  for (Py_ssize_t i = 0; i < nfixed; ++i) {
    PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(PyTuple_GET_ITEM(fixed_names, i)));
  }
  stack.give_keys(kwnames.get(), nfixed);
  return kwnames;
}

// Whether the spread names are plain keywords: strings that collide with
// no fixed keyword. Runs no Python code (str keys compare natively).
bool plain_spread(PyObject* fixed_names, PyObject* kwnames) {
  const Py_ssize_t nfixed = PyTuple_GET_SIZE(fixed_names);
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t s = nfixed; s < n; ++s) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, s);
    if (!PyUnicode_Check(key)) return false;
    for (Py_ssize_t i = 0; i < nfixed; ++i) {
      if (same_name(key, PyTuple_GET_ITEM(fixed_names, i))) return false;
    }
  }
  return true;
}

}  // namespace

ref call_method_spread(PyObject* self, PyObject* name, PyObject* const* pos,
                       Py_ssize_t npos, Keywords fixed, PyObject* mapping) {
  const Py_ssize_t nargs = 1 + npos;  // self first, as a method call
  if (mapping == nullptr) {
    Stack stack(self, pos, npos, fixed, 0);
    return check(PyObject_VectorcallMethod(name, stack.items(), nargs, fixed.names));
  }
  // As the interpreter evaluates `self.name(..., **mapping)`: the method
  // first, then the mapping as that lookup left it.
  const Method method = lookup_method(self, name);
  if (!PyDict_CheckExact(mapping)) return call_in_python(method, self, pos, npos, fixed, mapping);
  // From here to the call nothing runs Python code: the call gets the
  // mapping's state of this moment.
  Stack stack(self, pos, npos, fixed, PyDict_GET_SIZE(mapping));
  ref kwnames = spread_into(stack, fixed.names, mapping);
  if (!plain_spread(fixed.names, kwnames.get())) {
    return call_in_python(method, self, pos, npos, fixed, mapping);
  }
  PyObject** items = stack.items();
  if (method.unbound) {
    return check(PyObject_Vectorcall(method.func.get(), items, static_cast<size_t>(nargs),
                                     kwnames.get()));
  }
  // Slot 0 is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  return check(PyObject_Vectorcall(method.func.get(), items + 1,
                                   static_cast<size_t>(npos) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get()));
}

namespace {

// Fails `a, b = value` as the interpreter does, with its own error: Python's
// unpacking is made of `value` itself where doing it again runs no Python
// code and meets the same items (an exact list, tuple or dict, whose length
// some versions name, or a value that is not iterable at all). Otherwise it
// is made of a stand-in of the same kind, an iterator over the `seen` items
// that the first unpacking met.
[[noreturn]] void unpack_fails(PyObject* value, std::initializer_list<PyObject*> seen,
                               bool replayable) {
  ref subject = ref::borrow(value);
  if (!replayable && !PyList_CheckExact(value) && !PyTuple_CheckExact(value) &&
      !PyDict_CheckExact(value)) {
    subject = check(PyObject_GetIter(tuple_of(seen).get()));
  }
  interpreter::call("unpack2", {subject.get()});
  PyErr_SetString(PyExc_SystemError, "unpacking did not fail the second time");
  fail();
}

}  // namespace

std::pair<ref, ref> unpack2(PyObject* value) {
  if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
    return {ref::borrow(PyTuple_GET_ITEM(value, 0)),
            ref::borrow(PyTuple_GET_ITEM(value, 1))};
  }
  ref it = ref::steal(PyObject_GetIter(value));
  if (!it) {
    // Nothing ran when the type has no way to iterate at all.
    if (PyErr_ExceptionMatches(PyExc_TypeError) &&
        Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
      PyErr_Clear();
      unpack_fails(value, {}, true);
    }
    fail();
  }
  ref first = ref::steal(PyIter_Next(it.get()));
  if (!first) {
    if (PyErr_Occurred()) fail();
    unpack_fails(value, {}, false);
  }
  ref second = ref::steal(PyIter_Next(it.get()));
  if (!second) {
    if (PyErr_Occurred()) fail();
    unpack_fails(value, {first.get()}, false);
  }
  ref extra = ref::steal(PyIter_Next(it.get()));
  if (extra) unpack_fails(value, {first.get(), second.get(), extra.get()}, false);
  if (PyErr_Occurred()) fail();
  return {std::move(first), std::move(second)};
}

}  // namespace qen
