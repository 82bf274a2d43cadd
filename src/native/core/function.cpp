#include "core/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <utility>

#include "core/calls.hpp"
#include "core/compat.hpp"
#include "core/interpreter.hpp"
#include "core/stack.hpp"

namespace qen {
namespace {

// ---- argument binding ------------------------------------------------------

// The number of parameters of an operation, at most kMaxParams (checked when
// it is made): said so to the compiler, which then sees that every write to
// an array of one entry per parameter stays inside it.
Py_ssize_t param_count(const Function* f) {
  const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
  if (n > kMaxParams) __builtin_unreachable();
  return n;
}

Py_ssize_t find_param(const Function* f, PyObject* key) {
  PyObject* const* names = &PyTuple_GET_ITEM(f->params, 0);
  const Py_ssize_t n = param_count(f);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (names[i] == key) return i;  // interned names: the usual hit
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyObject_RichCompareBool(key, names[i], Py_EQ);
    if (eq < 0) return -2;
    if (eq) return i;
  }
  return -1;
}

constexpr signed char kUnset = 127;
// The source of a keyword-only parameter left to `__kwdefaults__`.
constexpr signed char kKeywordDefault = -128;

// Where each parameter's value comes from, as CPython binds the arguments of
// a function with positional-or-keyword parameters followed by `kwonly`
// keyword-only ones: an argument index; for a positional default, the
// parameter's position counted from the end of the positional ones (-1 for
// the last), which holds for a defaults tuple of any length, where the
// default's own index may not fit; kKeywordDefault for a keyword-only one
// left to `__kwdefaults__`.
// Only calls that bind are worked out here. Any other answers 0 (no error
// set), and the interpreter binds it itself, with its own error (see
// bind_as_python); -1 when a keyword's comparison raised.
// `exact` tells whether every keyword was an exact str (so that the same
// shape always binds the same way).
int bind_sources(const Function* f, Py_ssize_t nargs, PyObject* kwnames,
                 signed char* source, bool* exact) {
  const Py_ssize_t n = param_count(f);
  const Py_ssize_t positional = n - f->kwonly;
  if (nargs > positional) return 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) source[i] = static_cast<signed char>(i);
  for (Py_ssize_t i = nargs; i < n; ++i) source[i] = kUnset;
  *exact = true;

  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) return 0;
      if (!PyUnicode_CheckExact(key)) *exact = false;
      const Py_ssize_t i = find_param(f, key);
      if (i == -2) return -1;
      if (i < 0 || source[i] != kUnset) return 0;
      // Below n: every keyword before this one filled a parameter of its own.
      source[i] = static_cast<signed char>(nargs + k);
    }
  }
  // Read after the keyword comparisons, which may have replaced __defaults__.
  const Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  for (Py_ssize_t i = nargs; i < positional; ++i) {
    if (source[i] != kUnset) continue;
    if (i < positional - ndef) return 0;  // a required argument is missing
    source[i] = static_cast<signed char>(i - positional);
  }
  for (Py_ssize_t i = positional; i < n; ++i) {
    if (source[i] == kUnset) source[i] = kKeywordDefault;
  }
  return 1;
}

// `bound` from the sources: arguments, items of `defaults` (the positional
// defaults), and null for a keyword-only parameter left to `__kwdefaults__`.
void fill(const Function* f, const signed char* source, PyObject* const* args,
          PyObject* defaults, PyObject** bound) {
  const Py_ssize_t n = param_count(f), positional = n - f->kwonly;
  for (Py_ssize_t i = 0; i < positional; ++i) {
    const signed char s = source[i];
    bound[i] = s >= 0 ? args[s] : PyTuple_GET_ITEM(defaults, PyTuple_GET_SIZE(defaults) + s);
  }
  for (Py_ssize_t i = positional; i < n; ++i) {
    bound[i] = source[i] >= 0 ? args[source[i]] : nullptr;
  }
}

const BindShape* find_shape(const Function* f, Py_ssize_t nargs, PyObject* kwnames) {
  for (const BindShape& shape : f->shapes) {
    if (shape.kwnames == kwnames && shape.nargs == nargs && shape.defaults == f->defaults) {
      return &shape;
    }
  }
  return nullptr;
}

// Keeps a keyword call shape that bound successfully, replacing the oldest.
// The replaced references are dropped last, with the entry complete: the
// defaults dropped may free a default whose `__del__` calls this function
// (and so fills entries) or replaces `__defaults__`.
void remember_shape(Function* f, Py_ssize_t nargs, PyObject* kwnames,
                    const signed char* source) {
  BindShape& shape = f->shapes[f->next_shape];
  f->next_shape = (f->next_shape + 1) % kBindShapes;
  const ref old_kwnames = ref::steal(std::exchange(shape.kwnames, Py_NewRef(kwnames)));
  const ref old_defaults = ref::steal(std::exchange(shape.defaults, Py_XNewRef(f->defaults)));
  shape.nargs = nargs;
  std::copy(source, source + param_count(f), shape.source);
}

void clear_shapes(Function* f) {
  for (BindShape& shape : f->shapes) {
    Py_CLEAR(shape.kwnames);
    Py_CLEAR(shape.defaults);
  }
}

// The Python function that binds as `f` does (see python_twin), made once.
ref twin_of(Function* f) {
  if (!f->twin) {
    ref globals = check(PyDict_New());
    ref made = interpreter::python_twin(f->name, f->params, f->kwonly, nullptr, globals.get());
    if (!f->twin) f->twin = made.release();  // unless made meanwhile
  }
  return ref::borrow(f->twin);
}

// Fills `bound` (borrowed values, parameter order) for a call, and holds in
// `defaults` the tuple the values were taken from: the body may run code
// that replaces __defaults__. Held as filled, before anything else can run:
// the keyword comparisons of the binding may already have replaced them, and
// keeping a shape may. 1: bound; 0: left to the interpreter; -1: error.
int bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
         PyObject** bound, ref& defaults) {
  if (kwnames) {
    if (const BindShape* shape = find_shape(f, nargs, kwnames)) {
      defaults = ref::borrow(f->defaults);
      fill(f, shape->source, args, defaults.get(), bound);
      return 1;
    }
  }
  signed char source[kMaxParams];
  bool exact;
  if (const int status = bind_sources(f, nargs, kwnames, source, &exact); status <= 0) {
    return status;
  }
  defaults = ref::borrow(f->defaults);
  fill(f, source, args, defaults.get(), bound);
  if (kwnames && exact) remember_shape(f, nargs, kwnames, source);
  return 1;
}

// One body run. Bodies reach other bodies natively, so a loop among them
// must end in RecursionError, not overflow the C stack (see stack.hpp).
PyObject* run_body(const Function* f, PyObject* const* args) {
  if (stack_exhausted()) return nullptr;
  return guard([&] { return f->body(f->ctx, args).release(); }, nullptr);
}

// A Python function with the parameters, defaults and qualified name of `f`
// that returns its arguments, in parameter order: a new function on the
// code of its twin, given the defaults of the moment.
ref python_binding(Function* f) {
  const ref twin = twin_of(f);
  ref binding = check(PyFunction_NewWithQualName(PyFunction_GetCode(twin.get()),
                                                 PyFunction_GetGlobals(twin.get()),
                                                 f->qualname));
  const ref defaults = ref::borrow(f->defaults), kwdefaults = ref::borrow(f->kwdefaults);
  check_status(PyFunction_SetDefaults(binding.get(), defaults ? defaults.get() : Py_None));
  check_status(PyFunction_SetKwDefaults(binding.get(), kwdefaults ? kwdefaults.get() : Py_None));
  return binding;
}

// A call that our binding leaves alone (a refused one, in practice), bound
// by the interpreter through a Python function with the same parameters: it
// raises its own TypeError, in the words of the running version. Should the
// call bind after all (a keyword's `__eq__` answering otherwise the second
// time), the tuple of the values bound.
ref bind_as_python(Function* f, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  const ref binding = python_binding(f);
  ref values = check(PyObject_Vectorcall(binding.get(), args, static_cast<size_t>(nargs), kwnames));
  // Python code could reach the function meanwhile and replace its code.
  if (!PyTuple_CheckExact(values.get()) ||
      PyTuple_GET_SIZE(values.get()) != PyTuple_GET_SIZE(f->params)) {
    PyErr_Format(PyExc_SystemError, "%U() could not bind its arguments", f->qualname);
    fail();
  }
  return values;
}

// The keyword-only parameters left to their defaults (null in `bound`),
// each looked up in `__kwdefaults__` as the interpreter looks it up for a
// Python function: in the dict of the moment, held for the lookup (a key's
// `__eq__` may replace it). Python code may change the dict while the body
// runs, so `held` then owns every value bound. False when one is missing.
bool keyword_defaults(const Function* f, PyObject** bound, ref& held) {
  const Py_ssize_t n = param_count(f);
  ref owned[kMaxParams];
  bool looked_up = false;
  for (Py_ssize_t i = n - f->kwonly; i < n; ++i) {
    if (bound[i]) continue;
    const ref kwdefaults = ref::borrow(f->kwdefaults);
    if (!kwdefaults) return false;
    PyObject* name = PyTuple_GET_ITEM(f->params, i);
    owned[i] = ref::borrow(PyDict_GetItemWithError(kwdefaults.get(), name));
    if (!owned[i] && PyErr_Occurred()) fail();
    if (!owned[i]) return false;
    bound[i] = owned[i].get();
    looked_up = true;
  }
  if (looked_up) held = tuple_of(bound, n);
  return true;
}

// What the usual binding leaves: a call it left to the interpreter
// (`status` 0), or keyword-only parameters left to their defaults. Fills
// `bound`, with `held` replaced by a tuple that owns the values if need be.
[[gnu::cold, gnu::noinline]] bool bind_rest(Function* f, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames, int status,
                                            PyObject** bound, ref& held) {
  return guard([&] {
    if (status > 0 && keyword_defaults(f, bound, held)) return true;
    held = bind_as_python(f, args, nargs, kwnames);
    std::copy_n(&PyTuple_GET_ITEM(held.get(), 0), PyTuple_GET_SIZE(held.get()), bound);
    return true;
  }, false);
}

PyObject* operation_vectorcall(PyObject* self, PyObject* const* args,
                               size_t nargsf, PyObject* kwnames) {
  Function* f = as_function(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!kwnames && nargs == PyTuple_GET_SIZE(f->params) && !f->kwonly) {
    return run_body(f, args);
  }
  PyObject* bound[kMaxParams];
  ref held;  // what the values bound are taken from
  const int status = bind(f, args, nargs, kwnames, bound, held);
  if (status <= 0 || f->kwonly) [[unlikely]] {
    if (status < 0 || !bind_rest(f, args, nargs, kwnames, status, bound, held)) return nullptr;
  }
  return run_body(f, bound);
}

// ---- object protocol -------------------------------------------------------

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->annotate);
  Py_VISIT(f->twin);
  Py_VISIT(f->dict);
  Py_VISIT(f->params);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->target);
  Py_VISIT(f->owner);
  Py_VISIT(f->home);
  Py_VISIT(f->bound);
  for (const BindShape& shape : f->shapes) {
    Py_VISIT(shape.kwnames);
    Py_VISIT(shape.defaults);
  }
  return 0;
}

int fn_clear(PyObject* self) {
  Function* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->annotate);
  Py_CLEAR(f->twin);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->params);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->target);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->bound);
  Py_CLEAR(f->home);
  clear_shapes(f);
  return 0;
}

// Wrappers hold what they wrap: freeing a long chain goes through the
// trashcan, which defers the deep levels instead of recursing on the C stack.
void fn_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, fn_dealloc)
  if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname,
                              self);
}

// The method bound to `home`: the kept one while only this function holds it
// and no weak reference watches it (nothing could tell it from a new one),
// else a new one, kept in its place.
PyObject* bound_to_home(Function* f) {
  PyObject* kept = f->bound;
  if (kept && Py_REFCNT(kept) == 1 && !compat::method_watched(kept)) return Py_NewRef(kept);
  PyObject* fresh = PyMethod_New(reinterpret_cast<PyObject*>(f), f->home);
  if (fresh) Py_XSETREF(f->bound, Py_NewRef(fresh));
  return fresh;
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  Function* f = as_function(self);
  if (obj == f->home) return bound_to_home(f);
  return PyMethod_New(self, obj);
}

PyObject* get_text(PyObject* self, void* field) {
  return Py_NewRef(*reinterpret_cast<PyObject**>(
      reinterpret_cast<char*>(self) + reinterpret_cast<Py_ssize_t>(field)));
}

int set_text(PyObject* self, PyObject* value, void* field) {
  const char* attr = field == reinterpret_cast<void*>(offsetof(Function, name))
                         ? "__name__"
                         : "__qualname__";
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  PyObject** slot = reinterpret_cast<PyObject**>(
      reinterpret_cast<char*>(self) + reinterpret_cast<Py_ssize_t>(field));
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

// The dict in `*slot`, made when there is none; NULL on error. Stored only
// once made: making it may run Python code (a collection's finalizers on
// 3.11) that fills the slot first.
PyObject* dict_in(PyObject** slot) {
  if (*slot) return *slot;
  PyObject* made = PyDict_New();
  if (!made) return nullptr;
  if (*slot) {
    Py_DECREF(made);
  } else {
    *slot = made;
  }
  return *slot;
}

PyObject* get_annotations(PyObject* self, void*) {
  PyObject* annotations = dict_in(&as_function(self)->annotations);
  return annotations ? Py_NewRef(annotations) : nullptr;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
  PyObject* defaults = as_function(self)->defaults;
  return Py_NewRef(defaults ? defaults : Py_None);
}

// As a Python function's: a tuple, or None (or deletion) for none.
int set_defaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* kwdefaults = as_function(self)->kwdefaults;
  return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}

// As a Python function's: a dict, or None (or deletion) for none.
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

// The AttributeError of an attribute `self` does not have, as the
// interpreter words it.
void set_no_attribute(PyObject* self, const char* name) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
               Py_TYPE(self)->tp_name, name);
}

// `__dict__.get(name)`, or an empty ref. The dict is held for the lookup: a
// key's `__eq__` may replace `__dict__` meanwhile.
ref dict_entry(const Function* f, const char* name) {
  if (!f->dict) return ref();
  const ref dict = ref::borrow(f->dict);
  return ref::borrow(PyDict_GetItemString(dict.get(), name));
}

// inspect.signature() support, where no signature was set by hand. A wrapper
// made with functools.wraps answers AttributeError, so that inspect follows
// `__wrapped__` to the operation.
ref build_signature(Function* f) {
  // Read once, as inspect reads them: building a Parameter runs Python code,
  // which may replace either.
  ref defaults = ref::borrow(f->defaults);
  ref kwdefaults = ref::borrow(f->kwdefaults);
  ref annotations = ref::borrow(f->annotations);
  if (!f->params && dict_entry(f, "__wrapped__")) {
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    fail();
  }
  ref inspect = check(PyImport_ImportModule("inspect"));
  ref parameter = getattr(inspect.get(), str("Parameter").get());
  ref params = check(PyList_New(0));
  auto add = [&](PyObject* name, const char* kind, PyObject* dflt) {
    ref kind_value = getattr(parameter.get(), str(kind).get());
    ref kwargs = check(PyDict_New());
    if (dflt) check_status(PyDict_SetItemString(kwargs.get(), "default", dflt));
    if (annotations) {
      ref ann = ref::borrow(PyDict_GetItemWithError(annotations.get(), name));
      if (!ann && PyErr_Occurred()) fail();
      if (ann) check_status(PyDict_SetItemString(kwargs.get(), "annotation", ann.get()));
    }
    ref args = check(PyTuple_Pack(2, name, kind_value.get()));
    ref p = check(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
    check_status(PyList_Append(params.get(), p.get()));
  };
  if (!f->params) {
    add(str("args").get(), "VAR_POSITIONAL", nullptr);
    add(str("kwargs").get(), "VAR_KEYWORD", nullptr);
  } else {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params), positional = n - f->kwonly;
    const Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* name = PyTuple_GET_ITEM(f->params, i);
      ref dflt;
      if (i >= positional) {
        if (kwdefaults) {
          dflt = ref::borrow(PyDict_GetItemWithError(kwdefaults.get(), name));
          if (!dflt && PyErr_Occurred()) fail();
        }
      } else if (i >= positional - ndef) {
        dflt = ref::borrow(PyTuple_GET_ITEM(defaults.get(), i - (positional - ndef)));
      }
      add(name, i < positional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY", dflt.get());
    }
  }
  ref signature = getattr(inspect.get(), str("Signature").get());
  return check(PyObject_CallOneArg(signature.get(), params.get()));
}

PyObject* get_signature(PyObject* self, void*) {
  return guard([&] {
    Function* f = as_function(self);
    if (ref own = dict_entry(f, "__signature__")) return own.release();
    // From 3.14 inspect reads an operation as a Python function (through
    // __code__ and __annotate__), which only a signature set by hand
    // overrides, as for a Python function.
    if (compat::lazy_annotations && f->params) {
      set_no_attribute(self, "__signature__");
      fail();
    }
    return build_signature(f).release();
  }, nullptr);
}

int set_signature(PyObject* self, PyObject* value, void*) {
  Function* f = as_function(self);
  if (!dict_in(&f->dict)) return -1;
  // Held, as the interpreter holds an instance dict it stores into: a key's
  // `__eq__` may replace `__dict__` meanwhile.
  const ref dict = ref::borrow(f->dict);
  if (value) return PyDict_SetItemString(dict.get(), "__signature__", value);
  if (PyDict_DelItemString(dict.get(), "__signature__") == 0) return 0;
  if (PyErr_ExceptionMatches(PyExc_KeyError)) set_no_attribute(self, "__signature__");
  return -1;
}

// Pickled and copied by reference, as Python pickles a function: the
// qualified name, looked up in `__module__`.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- lazy annotations (3.14+, see compat::lazy_annotations) ----------------
//
// As a Python function has them: `__annotate__` is None or a callable;
// `__annotations__` is computed from `__annotate__(1)` when first read and
// then kept; setting either one drops the other (except `__annotate__ =
// None`). What a Python function refuses, and the errors of computing, are
// met on a plain Python function first, so they are the interpreter's own.

// `value` assigned to (NULL: `attr` deleted from) a plain Python function
// first: what that refuses is refused with the interpreter's words.
void as_for_a_python_function(const char* attr, PyObject* value) {
  ref scratch = interpreter::scratch_function();
  check_status(PyObject_SetAttrString(scratch.get(), attr, value));
}

PyObject* get_annotate(PyObject* self, void*) {
  PyObject* annotate = as_function(self)->annotate;
  return Py_NewRef(annotate ? annotate : Py_None);
}

int set_annotate(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    as_for_a_python_function("__annotate__", value);
    Function* f = as_function(self);
    if (value == Py_None) {
      Py_CLEAR(f->annotate);
    } else {
      Py_XSETREF(f->annotate, Py_NewRef(value));
      Py_CLEAR(f->annotations);
    }
    return 0;
  }, -1);
}

PyObject* get_lazy_annotations(PyObject* self, void*) {
  return guard([&] {
    Function* f = as_function(self);
    if (f->annotations) return Py_NewRef(f->annotations);
    ref computed;
    if (f->annotate) {
      // __annotate__ is any Python code: held, and the result stored as it
      // comes back, over whatever that code stored meanwhile.
      ref annotate = ref::borrow(f->annotate);
      ref scratch = interpreter::scratch_function();
      check_status(PyObject_SetAttrString(scratch.get(), "__annotate__", annotate.get()));
      computed = check(PyObject_GetAttrString(scratch.get(), "__annotations__"));
    } else {
      computed = check(PyDict_New());
    }
    Py_XSETREF(f->annotations, Py_NewRef(computed.get()));
    return computed.release();
  }, nullptr);
}

int set_lazy_annotations(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    as_for_a_python_function("__annotations__", value);
    Function* f = as_function(self);
    Py_XSETREF(f->annotations, value == Py_None ? nullptr : Py_XNewRef(value));
    Py_CLEAR(f->annotate);
    return 0;
  }, -1);
}

// An operation's code object, as a Python function's: that of its twin,
// which has the same parameters. With it inspect takes the operation for a
// function (as it does compiled functions of other tools) and asks
// __annotate__ for annotations in the format it wants.
PyObject* get_code(PyObject* self, void*) {
  return guard([&] {
    Function* f = as_function(self);
    if (!f->params) {
      set_no_attribute(self, "__code__");
      fail();
    }
    return Py_NewRef(PyFunction_GetCode(twin_of(f).get()));
  }, nullptr);
}

// The lazy-annotation entries from 3.14, an early end of the table before.
constexpr PyGetSetDef lazy_entry(PyGetSetDef entry) {
  return compat::lazy_annotations ? entry : PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_text, set_text, nullptr,
     reinterpret_cast<void*>(offsetof(Function, name))},
    {"__qualname__", get_text, set_text, nullptr,
     reinterpret_cast<void*>(offsetof(Function, qualname))},
    {"__annotations__", compat::lazy_annotations ? get_lazy_annotations : get_annotations,
     compat::lazy_annotations ? set_lazy_annotations : set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    lazy_entry({"__annotate__", get_annotate, set_annotate, nullptr, nullptr}),
    lazy_entry({"__code__", get_code, nullptr, nullptr, nullptr}),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY,
     nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

ref alloc(PyTypeObject* type, PyObject* name, PyObject* qualname,
          PyObject* module, void* ctx, PyObject* owner) {
  ref self = check(type->tp_alloc(type, 0));
  Function* f = as_function(self.get());
  f->name = Py_NewRef(name);
  f->qualname = Py_NewRef(qualname);
  f->module = Py_NewRef(module);
  f->doc = Py_NewRef(Py_None);
  f->ctx = ctx;
  f->owner = Py_XNewRef(owner);
  f->slot = -1;
  return self;
}

}  // namespace

ref make_function_type(PyObject* module, const char* qualified_name) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_getset, fn_getset},
      {Py_tp_members, fn_members},
      {Py_tp_methods, fn_methods},
      {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
      {0, nullptr}};
  const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                         Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                         Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_METHOD_DESCRIPTOR;
  PyType_Spec type_def = {qualified_name, sizeof(Function), 0, flags, slots};
  return check(PyType_FromModuleAndSpec(module, &type_def, nullptr));
}

namespace {

// From 3.14, an operation with declared types carries the `__annotate__`
// that the compiler makes for them: its twin's, compiled in the owner's
// namespace, named after the operation as a method's would be.
void annotate_lazily(Function* f, const OperationDef& def) {
  if (!compat::lazy_annotations || !def.annotation_texts) return;
  if (PyDict_GET_SIZE(def.annotation_texts) == 0) return;
  PyObject* globals = PyModule_GetDict(def.owner);
  if (!globals) fail();
  f->twin = interpreter::python_twin(def.name, def.params, def.kwonly, def.annotation_texts,
                                     globals).release();
  ref annotate = getattr(f->twin, str("__annotate__").get());
  ref qualname = check(PyUnicode_FromFormat("%U.__annotate__", def.qualname));
  check_status(PyObject_SetAttrString(annotate.get(), "__qualname__", qualname.get()));
  f->annotate = annotate.release();
}

}  // namespace

ref new_operation(PyTypeObject* type, const OperationDef& def) {
  const Py_ssize_t n = PyTuple_GET_SIZE(def.params);
  if (n > kMaxParams || def.kwonly < 0 || def.kwonly > PyTuple_GET_SIZE(def.defaults)) {
    PyErr_SetString(PyExc_SystemError, "native function: bad parameter table");
    fail();
  }
  ref self = alloc(type, def.name, def.qualname, def.module, def.ctx, def.owner);
  Function* f = as_function(self.get());
  f->vectorcall = operation_vectorcall;
  Py_SETREF(f->doc, Py_NewRef(def.doc));
  f->params = Py_NewRef(def.params);
  // Split as Python splits them, into __defaults__ and __kwdefaults__; none
  // read as None.
  const Py_ssize_t npos = PyTuple_GET_SIZE(def.defaults) - def.kwonly;
  if (npos) f->defaults = check(PyTuple_GetSlice(def.defaults, 0, npos)).release();
  if (def.kwonly) {
    ref kwdefaults = check(PyDict_New());
    for (Py_ssize_t i = 0; i < def.kwonly; ++i) {
      PyObject* name = PyTuple_GET_ITEM(def.params, n - def.kwonly + i);
      check_status(PyDict_SetItem(kwdefaults.get(), name, PyTuple_GET_ITEM(def.defaults, npos + i)));
    }
    f->kwdefaults = kwdefaults.release();
  }
  f->annotations = Py_NewRef(def.annotations);
  f->body = def.body;
  f->kwonly = def.kwonly;
  annotate_lazily(f, def);
  return self;
}

ref new_wrapper(PyTypeObject* type, const WrapperDef& def) {
  ref self = alloc(type, def.name, def.qualname, def.module, def.ctx, def.owner);
  Function* f = as_function(self.get());
  f->vectorcall = def.call;
  f->target = Py_NewRef(def.target);
  return self;
}

namespace {

// A body run from C++: its result, with an error it reported (an empty
// ref) thrown; its stack checked, as run_body does. Inlined at both calls,
// which are the way every body reaches another.
[[gnu::always_inline]] inline ref run_checked(const Function* f, PyObject* const* args) {
  if (stack_exhausted()) fail();
  ref result = f->body(f->ctx, args);
  if (!result) fail();
  return result;
}

}  // namespace

ref call_positional(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Function* f = as_function(self);
  if (f->body && !f->kwonly) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    if (nargs == n) return run_checked(f, args);
    const Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    if (nargs < n && nargs >= n - ndef) {
      // Held: the body may run code that replaces __defaults__.
      const ref defaults = ref::borrow(f->defaults);
      PyObject* bound[kMaxParams];
      for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
      for (Py_ssize_t i = nargs; i < n; ++i) bound[i] = PyTuple_GET_ITEM(defaults.get(), i - (n - ndef));
      return run_checked(f, bound);
    }
  }
  return check(f->vectorcall(self, args, static_cast<size_t>(nargs), nullptr));
}

void keep_binding(PyObject* fn, PyObject* home) {
  Function* f = as_function(fn);
  Py_CLEAR(f->bound);
  Py_XSETREF(f->home, Py_NewRef(home));
}

Py_ssize_t param_index(const Function* f, PyObject* name) {
  if (!f->params) return -1;
  Py_ssize_t i = find_param(f, name);
  if (i == -2) PyErr_Clear();
  return i < 0 ? -1 : i;
}

}  // namespace qen
