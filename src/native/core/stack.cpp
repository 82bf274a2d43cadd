#include "core/stack.hpp"

#include <pthread.h>

#include <algorithm>

namespace qen {
namespace {

// The most of a stack the check relies on. Reported bounds say where a stack
// may grow, not that memory will be there when it does: the main thread's
// stack grows on demand up to RLIMIT_STACK, and when that is unlimited its
// reported low end is the top of the heap, tens of TiB down; a huge finite
// limit, or a thread made with a huge stack, is no better backed. A loop that
// trusted such bounds would meet an address-space cap or the end of memory
// (SIGSEGV) long before its reserve. So the check trusts at most 8 MiB below
// the frame that first looks: the main thread's stack under the kernel's
// default limit (and a thread's under glibc's), which every host gives, and
// room for thousands of rounds of any loop among bodies. The usual 8 MiB
// stack is trusted whole, as before.
constexpr uintptr_t kTrustedBytes = uintptr_t{8} << 20;

}  // namespace

StackReserve find_stack_reserve(const char* here) noexcept {
  char* low = nullptr;
  size_t size = 0;
#ifdef __GLIBC__
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<char*>(addr);
    pthread_attr_destroy(&attr);
  }
#endif
  // Unknown bounds: a non-null `low` marks them as looked for.
  if (low == nullptr || size == 0) return {reinterpret_cast<char*>(1), 0};
  // The trusted part ends kTrustedBytes below this frame; below the top of
  // the stack when this frame runs on another stack (one of its own making).
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
  const uintptr_t top = bottom + size;
  const uintptr_t here_at = reinterpret_cast<uintptr_t>(here);
  const uintptr_t anchor = here_at >= bottom && here_at < top ? here_at : top;
  if (anchor - bottom > kTrustedBytes) {
    low = reinterpret_cast<char*>(anchor - kTrustedBytes);
    size = top - (anchor - kTrustedBytes);
  }
  // Room for raising and reporting the error (and for the interpreter's
  // own code on the way out): a quarter of the stack, at most 256 KiB.
  return {low, std::min<uintptr_t>(size / 4, 256 * 1024)};
}

}  // namespace qen
