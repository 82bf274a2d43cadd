#include "core/calls.hpp"

#include <vector>

#include "core/compat.hpp"

namespace qen {

namespace {

// Sets what `raise value` raises: the instance itself; for an exception
// class, a new instance of it; for anything else, the interpreter's TypeError.
void set_raised_value(PyObject* value) {
  if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    return;
  }
  if (!PyExceptionClass_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  ref made = ref::steal(PyObject_CallNoArgs(value));
  if (!made) return;
  if (!PyExceptionInstance_Check(made.get())) {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %R",
                 value, Py_TYPE(made.get()));
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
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

// The method as a callable of its own, for error messages that name it.
ref bound(const Method& method, PyObject* self) {
  if (!method.unbound) return ref::borrow(method.func.get());
  return check(PyMethod_New(method.func.get(), self));
}

// `**mapping` of a non-dict goes through a real dict, as the interpreter's
// own merge does (keys() and subscript).
ref as_dict(const Method& method, PyObject* self, PyObject* mapping) {
  ref dict = check(PyDict_New());
  if (PyDict_Update(dict.get(), mapping) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    ref funcstr = check(compat::function_str(bound(method, self).get()));
    PyErr_Format(PyExc_TypeError,
                 "%U argument after ** must be a mapping, not %.200s",
                 funcstr.get(), Py_TYPE(mapping)->tp_name);
    fail();
  }
  return dict;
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

// The interpreter's errors for the spread names: a collision is found while
// merging, before the keys are checked as names.
void check_spread(const Method& method, PyObject* self, PyObject* fixed_names,
                  PyObject* kwnames) {
  const Py_ssize_t nfixed = PyTuple_GET_SIZE(fixed_names);
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t s = nfixed; s < n; ++s) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, s);
    for (Py_ssize_t i = 0; i < nfixed; ++i) {
      if (!same_name(key, PyTuple_GET_ITEM(fixed_names, i))) continue;
      ref funcstr = check(compat::function_str(bound(method, self).get()));
      PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                   funcstr.get(), key);
      fail();
    }
  }
  for (Py_ssize_t s = nfixed; s < n; ++s) {
    if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, s))) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      fail();
    }
  }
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
  ref dict_holder;
  if (!PyDict_CheckExact(mapping)) {
    dict_holder = as_dict(method, self, mapping);
    mapping = dict_holder.get();
  }
  // From here to the entries' copy nothing runs Python code: the call gets
  // the mapping's state of this moment.
  Stack stack(self, pos, npos, fixed, PyDict_GET_SIZE(mapping));
  ref kwnames = spread_into(stack, fixed.names, mapping);
  check_spread(method, self, fixed.names, kwnames.get());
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

std::pair<ref, ref> unpack2(PyObject* value) {
  if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
    return {ref::borrow(PyTuple_GET_ITEM(value, 0)),
            ref::borrow(PyTuple_GET_ITEM(value, 1))};
  }
  ref it = ref::steal(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) &&
        Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    }
    fail();
  }
  ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = ref::steal(PyIter_Next(it.get()));
    if (!items[i]) {
      if (PyErr_Occurred()) fail();
      PyErr_Format(PyExc_ValueError,
                   "not enough values to unpack (expected 2, got %d)", i);
      fail();
    }
  }
  ref extra = ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    fail();
  }
  if (PyErr_Occurred()) fail();
  return {std::move(items[0]), std::move(items[1])};
}

}  // namespace qen
