// Errors taken out of the error indicator and handled as an `except` block
// handles them.
#pragma once

#include <utility>

#include "core/compat.hpp"

namespace qen {

// The raised error, normalized, with its traceback attached; the error
// indicator is cleared.
inline ref fetch_error() { return compat::take_raised_exception(); }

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
