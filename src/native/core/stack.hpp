// A guard against running out of C stack.
//
// Operation bodies can re-enter each other natively without end: through
// `cls` (a private method replaced by an operation), or through an engine
// method that is itself one of ours. The interpreter's recursion counters do
// not bound such a loop well: 3.13 allows 10,000 C levels, more than the
// frames of one round fit in an 8 MB stack. So a body compares the stack
// pointer itself with the lowest address this thread may reach, less a
// margin for the error's own handling, as newer interpreters do.
#pragma once

#include "core/ref.hpp"

namespace qen {

// The address below which this thread's stack counts as used up (found once
// per thread); a null pointer's successor when the bounds are unknown, so
// that nothing is refused.
char* find_stack_floor() noexcept;

// Initial-exec: a plain thread-pointer-relative read, not a call per use.
[[gnu::tls_model("initial-exec")]] inline thread_local char* stack_floor = nullptr;

// Whether the current thread's stack is nearly used up; RecursionError is
// then set, with the interpreter's own text.
inline bool stack_exhausted() noexcept {
  char* floor = stack_floor;
  if (floor == nullptr) floor = stack_floor = find_stack_floor();
  if (static_cast<char*>(__builtin_frame_address(0)) >= floor) return false;
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded while calling a Python object");
  return true;
}

}  // namespace qen
