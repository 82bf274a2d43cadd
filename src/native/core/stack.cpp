#include "core/stack.hpp"

#include <pthread.h>

#include <algorithm>

namespace qen {

StackReserve find_stack_reserve() noexcept {
  void* low = nullptr;
  size_t size = 0;
#ifdef __GLIBC__
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &low, &size) != 0) low = nullptr;
    pthread_attr_destroy(&attr);
  }
#endif
  // Unknown bounds: a non-null `low` marks them as looked for.
  if (low == nullptr || size == 0) return {reinterpret_cast<char*>(1), 0};
  // Room for raising and reporting the error (and for the interpreter's
  // own code on the way out): a quarter of the stack, at most 256 KiB.
  return {static_cast<char*>(low), std::min<uintptr_t>(size / 4, 256 * 1024)};
}

}  // namespace qen
