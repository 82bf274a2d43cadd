// A guard against running out of C stack.
//
// Operation bodies can re-enter each other natively without end: through
// `cls` (a private method replaced by an operation), or through an engine
// method that is itself one of ours. The interpreter's recursion counters do
// not bound such a loop well: 3.13 allows 10,000 C levels, more than the
// frames of one round fit in an 8 MB stack. So a body compares the stack
// pointer itself with the lowest addresses of this thread's stack (of the
// part of it that is sure to be backed: see stack.cpp), keeping a margin for
// the error's own handling, as newer interpreters do.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace qen {

// The lowest `size` bytes of the part of this thread's stack that the check
// trusts, which count as used up. `low` is null until found (once per
// thread, from the frame `here`); a zero `size` when the bounds are unknown
// refuses nothing.
struct StackReserve {
  char* low;
  uintptr_t size;
};

StackReserve find_stack_reserve(const char* here) noexcept;

// Initial-exec: a plain thread-pointer-relative read, not a call per use.
[[gnu::tls_model("initial-exec")]] inline thread_local StackReserve stack_reserve = {nullptr, 0};

// Whether the current frame lies in the reserve of its thread's stack;
// RecursionError, with the interpreter's own text, is then set. A frame
// outside the trusted part (code run on a stack of its own making, or below
// the part trusted of a huge stack) is not checked.
inline bool stack_exhausted() noexcept {
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  StackReserve reserve = stack_reserve;
  if (reserve.low == nullptr) reserve = stack_reserve = find_stack_reserve(here);
  if (reinterpret_cast<uintptr_t>(here) - reinterpret_cast<uintptr_t>(reserve.low) >=
      reserve.size) {
    return false;
  }
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded while calling a Python object");
  return true;
}

}  // namespace qen
