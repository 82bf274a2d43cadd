// The native function object: a C++ callable that Python treats as a function.
//
// It carries `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__annotations__`, writable `__defaults__` and `__kwdefaults__`, a
// `__dict__` (so `functools.wraps` and `__wrapped__` work) and, for
// `inspect`, a `__signature__` before 3.14 and `__annotate__` and `__code__`
// from 3.14 (see compat::lazy_annotations); it binds as a method and pickles
// by qualified name. It enters through vectorcall. Two flavours share one
// layout:
//  * an operation binds its arguments from a parameter table exactly as a
//    Python function with the same parameter list would, then runs a C++ body
//    on the bound values (in parameter order);
//  * a pass-through wrapper (`*args, **kwargs`) hands its arguments unchanged
//    to its own vectorcall routine, which usually calls `target`.
#pragma once

#include "core/ref.hpp"
#include "core/stack.hpp"

namespace qen {

// Body of an operation: `args` holds one borrowed value per parameter. It
// returns its result; on error it throws py_error, or returns an empty ref
// with the Python error set (a throw costs tens of thousands of
// instructions of unwinding, which a frequent error answer should not pay).
using Body = ref (*)(void* ctx, PyObject* const* args);

inline constexpr Py_ssize_t kMaxParams = 12;

// How one call shape (positional count, keyword names) fills the parameters:
// for each parameter, the index of its argument (>= 0); for a default, the
// parameter's position from the end of the positional ones (< 0), or a mark
// for a keyword-only one left to `__kwdefaults__`. Kept per call site's
// kwnames tuple, which the interpreter passes by identity from the caller's
// code object; holding the tuple and the defaults it was made with keeps both
// identities from being reused.
struct BindShape {
  PyObject* kwnames;   // owned
  PyObject* defaults;  // owned
  Py_ssize_t nargs;
  signed char source[kMaxParams];
};
inline constexpr int kBindShapes = 4;

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;       // value of __module__
  PyObject* doc;
  PyObject* annotations;  // dict or NULL
  PyObject* annotate;     // __annotate__ (3.14+), a callable or NULL for None
  PyObject* twin;         // the Python function that binds alike, or NULL
                          // until needed (see python_twin)
  PyObject* dict;         // __dict__ or NULL
  PyObject* params;       // tuple of interned names; NULL for a wrapper
  PyObject* defaults;     // __defaults__: tuple, or NULL for none
  PyObject* kwdefaults;   // __kwdefaults__: dict, or NULL for none
  PyObject* target;       // the wrapped callable of a wrapper, else NULL
  PyObject* owner;        // keeps the module (and so `ctx`) alive
  PyObject* weakrefs;
  PyObject* home;         // a class whose binding is kept (see keep_binding)
  PyObject* bound;        // the kept method bound to `home`, or NULL
  void* ctx;              // the owning module's state
  Body body;
  Py_ssize_t slot;        // free for the wrapper's own use (-1 when unused)
  Py_ssize_t kwonly;      // trailing parameters that are keyword-only
  BindShape shapes[kBindShapes];  // recent keyword call shapes of an operation
  int next_shape;
};

// Creates the function type of one module. Its instances bind like Python
// functions: `__get__` makes a bound method for an instance and answers the
// function itself without one, so they serve as instance methods, and under
// `classmethod` and `staticmethod` as a Python function does. (On 3.11 and
// 3.12 `classmethod` hands its binding to that `__get__`, which binds the
// class once, as a Python function's does.)
ref make_function_type(PyObject* module, const char* qualified_name);

struct OperationDef {
  PyObject* name;
  PyObject* qualname;
  PyObject* module;       // __module__ value
  PyObject* doc;          // may be None
  PyObject* params;       // tuple of interned str, at most kMaxParams
  PyObject* defaults;     // tuple of trailing defaults, keyword-only ones too (may be empty)
  PyObject* annotations;  // dict
  Body body;
  void* ctx;
  PyObject* owner;
  // The last `kwonly` parameters are keyword-only; each must have a default.
  Py_ssize_t kwonly = 0;
  // From 3.14: the declared types as source text (dict: parameter name ->
  // text), evaluated in `owner`'s namespace by the `__annotate__` that the
  // compiler makes for them, as for a Python function. NULL: none declared.
  PyObject* annotation_texts = nullptr;
};

ref new_operation(PyTypeObject* type, const OperationDef& def);

struct WrapperDef {
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  vectorcallfunc call;
  PyObject* target;
  void* ctx;
  PyObject* owner;
};

ref new_wrapper(PyTypeObject* type, const WrapperDef& def);

inline Function* as_function(PyObject* o) {
  return reinterpret_cast<Function*>(o);
}

// PyObject_Vectorcall, entering functions of `own` type straight through
// their vectorcall slot (they keep the result/error contract themselves).
// Wrappers calling wrappers nest on the C stack without limit of their own,
// so entering a wrapper passes the interpreter's recursion check, as a call
// of Python code would, and our own check of the C stack: from 3.14 the
// interpreter's check is only a guard of the last few dozen KiB of the stack,
// too close to its end for the wrappers' error handling (which runs Python
// code) to answer there. (An operation's body checks the C stack itself
// wherever it is entered from: see stack.hpp.)
inline PyObject* vectorcall(PyTypeObject* own, PyObject* callable,
                            PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  if (Py_IS_TYPE(callable, own)) {
    const Function* f = as_function(callable);
    if (f->body) return f->vectorcall(callable, args, nargsf, kwnames);
    if (stack_exhausted()) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = f->vectorcall(callable, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
  }
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// Calls a function of our own with positional arguments only. An operation
// whose parameters they fill (trailing defaults aside) runs its body at
// once; anything else binds as usual.
ref call_positional(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// Keeps the binding of the function `fn` to the class `home` for re-use:
// `home.fn(...)` (under classmethod) binds on every call, and a bound method
// that nothing else holds or watches is as good as a new one. Meant for a
// class that lives as long as the function anyway.
void keep_binding(PyObject* fn, PyObject* home);

// Position of the parameter `name` of an operation, or -1.
Py_ssize_t param_index(const Function* f, PyObject* name);

}  // namespace qen
