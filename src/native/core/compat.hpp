// Everything that differs between the interpreters we build for (3.11 to
// 3.15), and every private C API we keep. Nothing outside this header names
// an underscore-prefixed CPython function or tests PY_VERSION_HEX.
#pragma once

#include <cstring>
#include <string>

#include "core/ref.hpp"

#if PY_VERSION_HEX < 0x030B0000
#error "qen_api needs CPython 3.11 or newer"
#endif

namespace qen::compat {

// Equality of two str objects, `a` and `b` both known to be str. Used only
// after the identity test missed (keywords are nearly always interned), so
// it stays cheap: 3.11/3.12 export exactly this private check; 3.14 makes
// it public as PyUnicode_Equal (which cannot fail for two str). 3.13 has
// neither, so there we compare the canonical representation (same length,
// same kind, same bytes) as both do.
inline bool unicode_eq(PyObject* a, PyObject* b) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyUnicode_EQ(a, b) != 0;
#elif PY_VERSION_HEX >= 0x030E0000
  return PyUnicode_Equal(a, b) == 1;
#else
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  const int kind = PyUnicode_KIND(a);
  if (kind != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<size_t>(n) * static_cast<size_t>(kind)) == 0;
#endif
}

// A new str from `n` bytes known to be ASCII. 3.11/3.12 export the private
// constructor that skips the scan for the widest character; 3.13 removed it
// and 3.14/3.15 offer no public one either, so from 3.13 the public
// one-byte constructor is the nearest (one extra scan of n bytes, shared
// one-character strings as before).
inline PyObject* unicode_from_ascii(const char* s, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyUnicode_FromASCII(s, n);
#else
  return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, n);
#endif
}

// `getattr(obj, name, <missing>)`: 1 and a new reference when found, 0 when
// only AttributeError was raised (cleared), -1 on any other error. Public
// from 3.13 (3.14 and 3.15 too); before, the same function under its
// private name.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyObject_LookupAttr(obj, name, result);
#else
  return PyObject_GetOptionalAttr(obj, name, result);
#endif
}

// `obj.name` for a call: 1 and the function found on the type, unbound (to
// be called with `obj` in front), or 0 and the attribute as read; NULL in
// `*method` on error. 3.11 and 3.12 export the lookup that
// PyObject_VectorcallMethod itself uses, which saves making a bound method;
// from 3.13 it is internal (declared only for the interpreter's own build)
// and no public lookup takes its place, so the attribute is read as Python
// reads it.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyObject_GetMethod(obj, name, method);
#else
  *method = PyObject_GetAttr(obj, name);
  return 0;
#endif
}

// The attribute `name` found on `type`'s MRO, borrowed, without calling
// descriptors or raising. Private, but exported and declared on 3.11 to
// 3.15, and no version has a public equivalent (3.14 adds the equally
// private _PyType_LookupRef, a new reference that only free-threaded builds
// need). We need it to tell whether a class resolves a name to an object we
// hold ourselves without running any Python code. The result is compared by
// identity only and never used across a call.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

// The type's attribute-cache version, 0 when it has none. A type gets a new
// tag when it, or any base, is modified, and tags are not reused within an
// interpreter, so an equal non-zero tag means the same type, unchanged. The
// field is public on every version and no version has a getter (3.12+ only
// adds PyUnstable_Type_AssignVersionTag, which assigns one). 3.11 and 3.12
// mark a valid tag with a flag; from 3.13 the flag is no longer set and 0
// means "no valid tag" (same on 3.14 and 3.15).
inline unsigned int valid_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
  return type->tp_version_tag;
#endif
}

// Whether a bound method has weak references: its weak reference list, a
// field of the method object's public structure (same on 3.11 to 3.15; no
// version has a function that answers this).
inline bool method_watched(PyObject* method) {
  return reinterpret_cast<PyMethodObject*>(method)->im_weakreflist != nullptr;
}

// The slot that holds the exception being handled in the current frame
// (what `sys.exc_info()` reports, unless empty). The public
// PyErr_GetHandledException (3.11+) reads the topmost non-empty slot of the
// stack (a generator's caller's, say), and PyErr_SetHandledException writes
// the current one: saved with the first and put back with the second, the
// current slot would end up holding a caller's exception, which a generator
// running here then carries away when it yields. So we keep reading and
// writing the one slot; the structure (a public field of the thread state)
// is the same on 3.11 to 3.15.
inline PyObject** handled_exception_slot() {
  return &PyThreadState_Get()->exc_info->exc_value;
}

// The raised exception, normalized and with its traceback attached, taken
// out of the error indicator (empty if none). 3.12 keeps only the exception
// and has one call for this; 3.11 keeps the (type, value, traceback) triple.
inline ref take_raised_exception() {
#if PY_VERSION_HEX < 0x030C0000
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ref t = ref::steal(type), error = ref::steal(value), trace = ref::steal(tb);
  if (trace && error) check_status(PyException_SetTraceback(error.get(), trace.get()));
  return error;
#else
  return ref::steal(PyErr_GetRaisedException());
#endif
}

// Raises `error` (an exception instance) again with the traceback it holds:
// the converse of take_raised_exception, on the same versions.
inline void restore_raised_exception(ref error) {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  PyObject* trace = PyException_GetTraceback(error.get());
  PyErr_Restore(type, error.release(), trace);
#else
  PyErr_SetRaisedException(error.release());
#endif
}

// Whether annotations are lazy, as from 3.14 (PEP 649, PEP 749): a Python
// function carries `__annotate__`, which functools.wraps copies instead of
// `__annotations__`, and inspect and pydoc ask for annotations in a format
// (VALUE, FORWARDREF, STRING) that only `__annotate__` can answer. inspect
// asks it of a function-like object (one with a `__code__`), but takes a
// `__signature__` as it is. So from 3.14 our functions carry `__annotate__`
// and `__code__` and build no `__signature__` themselves; before, they carry
// `__annotations__` and `__signature__`, as those versions read them.
inline constexpr bool lazy_annotations = PY_VERSION_HEX >= 0x030E0000;

// A docstring as the compiler of the running interpreter stores it for
// source code with the same text. 3.13 strips the indentation common to the
// lines after the first (and the first line's own), as inspect.cleandoc does
// but keeping blank lines at both ends, and 3.14 and 3.15 do the same;
// earlier versions keep the text as written. Our texts hold no tabs, so the
// compiler's tab expansion is moot. (Done here rather than by compiling a
// function per docstring at import: the texts are ours and fixed, and the
// test suite compares each with what the running compiler stores.)
inline std::string compiled_doc(const char* text) {
  std::string doc(text);
#if PY_VERSION_HEX >= 0x030D0000
  size_t margin = std::string::npos;
  for (size_t at = doc.find('\n'); at != std::string::npos; at = doc.find('\n', at)) {
    const size_t line = ++at;
    while (at < doc.size() && doc[at] == ' ') ++at;
    if (at < doc.size() && doc[at] != '\n' && at - line < margin) margin = at - line;
  }
  if (margin == std::string::npos) margin = 0;
  std::string out;
  out.reserve(doc.size());
  size_t at = doc.find_first_not_of(' ');
  if (at == std::string::npos) at = doc.size();
  size_t skip = 0;  // spaces still to drop at the start of the current line
  for (; at < doc.size(); ++at) {
    const char c = doc[at];
    if (skip > 0 && c == ' ') {
      --skip;
      continue;
    }
    skip = 0;
    out.push_back(c);
    if (c == '\n') skip = margin;
  }
  doc = std::move(out);
#endif
  return doc;
}

// The docstring object for `text` (see compiled_doc).
inline ref docstring(const char* text) {
  const std::string doc = compiled_doc(text);
  return check(PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size())));
}

}  // namespace qen::compat

// Module slots that only newer interpreters know, listed after Py_mod_exec.
// 3.12+ (3.14 and 3.15 alike): each module keeps all its state in module
// state, heap types and the interpreter's own dict (core/interpreter.hpp),
// and shares no mutable static between interpreters, so it may be loaded in
// a sub-interpreter with its own GIL. (No Py_mod_gil, known from 3.13: the
// default, "needs the GIL", stays right for free-threaded builds; see the
// README.)
#if PY_VERSION_HEX >= 0x030C0000
#define QEN_COMPAT_MODULE_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define QEN_COMPAT_MODULE_SLOTS
#endif
