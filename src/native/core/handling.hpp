// Errors taken out of the error indicator and handled as an `except` block
// handles them.
#pragma once

#include <utility>

#include "core/compat.hpp"

namespace qen {

// The raised error, normalized, with its traceback attached; the error
// indicator is cleared.
inline ref fetch_error() { return compat::take_raised_exception(); }

// `error.args[0]` as an except block reads it (`args_name` is the interned
// "args"); None for an error raised without arguments. Held by us: what the
// handler does next (formatting a trace, `str()` of the error) may rebind
// the error's `args`.
inline ref first_arg(PyObject* error, PyObject* args_name) {
  ref args = getattr(error, args_name);
  if (PyTuple_Check(args.get())) {
    if (PyTuple_GET_SIZE(args.get()) == 0) return ref::borrow(Py_None);
    return ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
  }
  ref zero = check(PyLong_FromLong(0));
  return check(PyObject_GetItem(args.get(), zero.get()));
}

// While alive, `error` is the exception being handled (`sys.exc_info()`),
// as inside `except ... as err:`: traceback.format_exc() sees it, and an
// error raised meanwhile gets it as its __context__. Only the current frame's
// slot is swapped and put back, so a caller's generator keeps its own.
class Handling {
 public:
  explicit Handling(PyObject* error)
      : slot_(compat::handled_exception_slot()),
        previous_(std::exchange(*slot_, Py_NewRef(error))) {}
  ~Handling() { Py_XSETREF(*slot_, previous_); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject** slot_;
  PyObject* previous_;  // owned; restored on exit
};

}  // namespace qen
