// Bodies of the RestApi operations. Each receives the bound arguments in
// parameter order, `cls` first, and returns its result or throws py_error;
// on the paths that answer an error often (a document not found) it returns
// an empty ref with the error set instead, which costs no unwinding.
#pragma once

#include "rest/state.hpp"

namespace qen::rest {

#define QEN_X(e, text) ref e(void* ctx, PyObject* const* args);
QEN_REST_OPS(QEN_X)
#undef QEN_X

// Builds the RestApi class and binds it (module initialisation, last step).
void build_rest_api(State& st);
// Defines error_handle and auth_required and binds them.
void define_wrappers(State& st);

// `cls._get_document_from_path(doc_class, doc_path, acl)`. When it finds
// none: an empty ref, with NotFoundError("Cannot find the document
// <class>/<path>") set, for the caller to hand on as its own result.
ref found_document(State& st, PyObject* cls, PyObject* doc_class,
                   PyObject* doc_path, PyObject* acl);

// `self.name(k1=v1, ...)`: `kwnames` names the values, in order. Inline:
// with the count known at the call, the stack is filled without a loop.
inline ref call_method(PyObject* self, PyObject* name, PyObject* kwnames,
                       std::initializer_list<PyObject*> values) {
  PyObject* stack[kMaxParams + 1];
  stack[0] = self;
  Py_ssize_t n = 1;
  for (PyObject* v : values) stack[n++] = v;
  return check(PyObject_VectorcallMethod(name, stack, 1, kwnames));
}
// `cls.load(*stack[1:nargs], **kwnames)` for an engine class (`stack[0]`,
// which the callee may replace while it runs).
ref call_load(State& st, PyObject* const* stack, Py_ssize_t nargs, PyObject* kwnames);
// `self.name()`.
ref call_noargs(PyObject* self, PyObject* name);
// `self.name(**mapping)`, with the interpreter's errors for a bad mapping.
ref call_spread(State& st, PyObject* self, PyObject* name, PyObject* mapping);

// Raises `type(message)`; `message` is the text form (`str()`) of each part,
// joined. set_joined only sets the error; raise_joined, inline, throws from
// the caller's frame (each frame the throw crosses costs the unwinder).
void set_joined(PyObject* type, std::initializer_list<PyObject*> parts);
[[noreturn]] inline void raise_joined(PyObject* type, std::initializer_list<PyObject*> parts) {
  set_joined(type, parts);
  fail();
}
// Raises `type(parts[0] + parts[1] + ...)`, with Python's `+`: a part that
// is not text is the interpreter's TypeError, unless it adds itself.
void set_added(PyObject* type, std::initializer_list<PyObject*> parts);
[[noreturn]] inline void raise_added(PyObject* type, std::initializer_list<PyObject*> parts) {
  set_added(type, parts);
  fail();
}

}  // namespace qen::rest
