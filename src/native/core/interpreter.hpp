// Doing a thing the interpreter's way, on a cold path.
//
// Where our fast path meets a case whose outcome is "the interpreter's own"
// (an unpacking that fails, a mapping spread into a call that is no
// mapping, a call that binds badly), it hands that case to a small function
// written in Python, which does the same thing as Python code, and lets the
// running interpreter raise what it raises, with its own text. So the texts
// follow every interpreter version without a table of them here.
//
// The functions are compiled once per interpreter and kept in the
// interpreter's own dict (sub-interpreters each get theirs).
#pragma once

#include <initializer_list>

#include "core/ref.hpp"

namespace qen::interpreter {

// Calls the helper `name` (see interpreter.cpp) with positional `args`. An
// error it raises is given back without the helper's own frame in its
// traceback, as if our native code had raised it.
ref call(const char* name, std::initializer_list<PyObject*> args);

// A Python function `name` (or "operation", when `name` is no identifier to
// define) with the parameters `params` (a tuple of identifiers), the last `kwonly` of them keyword-only, each annotated with
// the source text under its name in `annotations` (a dict, or NULL for
// none), compiled in the namespace `globals`. It returns the tuple of its
// arguments in parameter order. Its annotations are evaluated where and when
// a Python function's would be: eagerly before 3.14, so pass them there only
// if that is meant.
ref python_twin(PyObject* name, PyObject* params, Py_ssize_t kwonly,
                PyObject* annotations, PyObject* globals);

// A new, plain Python function with no parameters, no annotations and an
// empty body: something to do an attribute assignment on first, so that a
// value a Python function refuses is refused with the interpreter's words.
ref scratch_function();

}  // namespace qen::interpreter
