// Calls whose failures must read exactly as the interpreter's own: spreading
// a caller's mapping as keywords (`f(*pos, k=v, **mapping)`) and unpacking a
// pair (`a, b = value`). Every operation goes through these helpers so that
// all of them report such errors the same way.
#pragma once

#include <initializer_list>
#include <utility>

#include "core/ref.hpp"

namespace qen {

// Fixed keywords of one call shape: a prebuilt tuple of names plus values.
struct Keywords {
  PyObject* names;  // tuple of str, built once
  PyObject* const* values;
};

// `self.name(*pos, **fixed, **mapping)`. As in Python, the method is looked up
// before the mapping is read, and the call gets the mapping as it is after
// that lookup; its values are held for the length of the call. `mapping` may
// be NULL (no spread, no bound method). A dict of plain keywords is spread
// natively; anything else (a mapping that is not a dict, no mapping at all,
// a key that is no string or collides with a fixed keyword) is handed to
// Python code making the same call, so the interpreter raises its own error.
ref call_method_spread(PyObject* self, PyObject* name, PyObject* const* pos,
                       Py_ssize_t npos, Keywords fixed, PyObject* mapping);

// A new tuple of the `n` items at `items` (cheaper than the varargs
// PyTuple_Pack). Inline: with the size known at the call, the copy unrolls.
inline ref tuple_of(PyObject* const* items, Py_ssize_t n) {
  ref tuple = check(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
  return tuple;
}

inline ref tuple_of(std::initializer_list<PyObject*> items) {
  return tuple_of(items.begin(), static_cast<Py_ssize_t>(items.size()));
}

// `a, b = value`. When it fails, the interpreter's own unpacking raises the
// error (see interpreter.hpp).
std::pair<ref, ref> unpack2(PyObject* value);

}  // namespace qen
