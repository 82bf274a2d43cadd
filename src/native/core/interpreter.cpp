/*
 * Lets native code do a few things exactly as Python code does them. It compiles a small set of
 * Python helpers once per interpreter from embedded source and caches their namespace in the
 * interpreter's state dict. `call` looks a helper up by name and calls it with positional
 * arguments. When the call fails, it removes the helper's own frame from the traceback if that
 * frame comes first, then raises the error. `python_twin` builds and runs the source of a plain
 * Python function with an operation's parameter list, and `scratch_function` makes an empty
 * function object.
 */
#include "core/interpreter.hpp"

#include "core/calls.hpp"
#include "core/compat.hpp"

namespace qen::interpreter {
namespace {

// Names the code of the helpers, of each twin and of the scratch function in tracebacks.
constexpr const char* kFilename = "<qen_api native helpers>";

// Each function does one thing exactly as Python code does it.
constexpr const char* kSource = R"(
from keyword import iskeyword


def unpack2(value):
    first, second = value
    return first, second


def call_spread(func, args, keywords, mapping):
    return func(*args, **keywords, **mapping)


def raise_value(value):
    raise value


def twin_source(name, params, kwonly, annotations):
    # The name defined and the source. `name` is the operation's __name__ of
    # the moment, which Python code may have set to any text: one that is not
    # a name to define gives way to one that is.
    if not name.isidentifier() or iskeyword(name):
        name = "operation"
    listed = [p + ": " + annotations[p] if p in annotations else p for p in params]
    if kwonly:
        listed.insert(len(params) - kwonly, "*")
    returned = "".join(p + ", " for p in params)
    return name, f"def {name}({', '.join(listed)}):\n    return ({returned})\n"
)";

// The helpers' namespace of the current interpreter, compiled on first use.
ref helpers() {
  // The state dict is per interpreter, so each subinterpreter compiles and keeps its own helpers.
  // A NULL result without an error set becomes a RuntimeError, so that fail() has an error to
  // raise.
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
    fail();
  }
  const ref dict = ref::borrow(shared);
  ref key = str("qen_api.native.helpers");
  // A NULL result means either an absent key or a lookup error, which is why the error indicator
  // is checked next.
  if (ref found = ref::borrow(PyDict_GetItemWithError(dict.get(), key.get()))) return found;
  if (PyErr_Occurred()) fail();
  ref code = check(Py_CompileString(kSource, kFilename, Py_file_input));
  ref ns = check(PyDict_New());
  check(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  // Code run by the compiler (a collection) may have compiled them
  // meanwhile: the first kept is the one used.
  PyObject* kept = PyDict_SetDefault(dict.get(), key.get(), ns.get());
  if (kept == nullptr) fail();
  return ref::borrow(kept);
}

ref helper(const char* name) {
  ref ns = helpers();
  // A missing helper name is reported as a SystemError.
  ref func = ref::borrow(PyDict_GetItemString(ns.get(), name));
  if (!func) {
    PyErr_Format(PyExc_SystemError, "no helper %s", name);
    fail();
  }
  return func;
}

// Drops the first entry of the raised error's traceback when it is the
// frame of `func`, the helper it left.
void drop_helper_frame(PyObject* func) {
  ref error = compat::take_raised_exception();
  if (!error) fail();
  ref trace = ref::steal(PyException_GetTraceback(error.get()));
  if (trace && PyTraceBack_Check(trace.get()) && PyFunction_Check(func)) {
    const auto* entry = reinterpret_cast<PyTracebackObject*>(trace.get());
    ref code = ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
    // The first entry is the helper's frame only when its code object is the helper function's
    // own. The traceback then starts at the next entry, or becomes None when that frame was the
    // only entry.
    if (code.get() == PyFunction_GetCode(func)) {
      PyObject* next = entry->tb_next ? reinterpret_cast<PyObject*>(entry->tb_next) : Py_None;
      check_status(PyException_SetTraceback(error.get(), next));
    }
  }
  // The error goes back into the indicator, so that fail() raises it with the shortened traceback.
  compat::restore_raised_exception(std::move(error));
}

}  // namespace

ref call(const char* name, std::initializer_list<PyObject*> args) {
  ref func = helper(name);
  ref result = ref::steal(PyObject_Vectorcall(func.get(), args.begin(), args.size(), nullptr));
  if (!result) {
    drop_helper_frame(func.get());
    fail();
  }
  return result;
}

ref python_twin(PyObject* name, PyObject* params, Py_ssize_t kwonly, PyObject* annotations,
                PyObject* globals) {
  ref count = check(PyLong_FromSsize_t(kwonly));
  // `twin_source` tests `p in annotations`, so it needs a dict even when no annotations are given.
  ref none_given = annotations ? ref() : check(PyDict_New());
  // For name "f", params ("a", "b", "c"), kwonly 1 and annotations {"a": "int"}, this yields "def
  // f(a: int, b, *, c):\n    return (a, b, c, )\n".
  auto [defined, source] = unpack2(call("twin_source", {name, params, count.get(),
                                     annotations ? annotations : none_given.get()}).get());
  const char* text = PyUnicode_AsUTF8(source.get());
  if (!text) fail();
  ref code = check(Py_CompileString(text, kFilename, Py_file_input));
  // Run from C, so that `globals` (a module's namespace) gets no
  // `__builtins__` entry, as exec() would add.
  ref ns = check(PyDict_New());
  // Separate locals make the `def` bind in `ns`, so the module's namespace gains no entry.
  check(PyEval_EvalCode(code.get(), globals, ns.get()));
  ref twin = ref::borrow(PyDict_GetItemWithError(ns.get(), defined.get()));
  if (!twin) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "twin not defined");
    fail();
  }
  return twin;
}

ref scratch_function() {
  ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kFilename, "scratch", 0)));
  ref globals = check(PyDict_New());
  return check(PyFunction_New(code.get(), globals.get()));
}

}  // namespace qen::interpreter
