// Alternate signal stacks: mapped with a guard page below, released by a thread-local owner.
#include "base/log_inner/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace toolkit {
namespace {

// Enough for the crash handler: it formats by hand, but the unwinder behind backtrace() wants
// a few pages of its own.
constexpr size_t kMinStackBytes = 64 * 1024;

class SignalStack {
 public:
  ~SignalStack() {
    if (base_ == nullptr) return;
    // Only take down what is still ours; the kernel refuses while the stack is in use.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;
    }
    ::munmap(base_, mapped_);
  }

  bool install() {
    if (base_ != nullptr) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
      return true;  // the thread has one already
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t page_bytes = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t size = kMinStackBytes;
#ifdef _SC_SIGSTKSZ
    const long wanted = ::sysconf(_SC_SIGSTKSZ);
    if (wanted > 0 && static_cast<size_t>(wanted) * 4 > size) size = static_cast<size_t>(wanted) * 4;
#endif
    size = (size + page_bytes - 1) / page_bytes * page_bytes;
    const size_t mapped = size + page_bytes;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    // The lowest page stays inaccessible: a handler that overruns faults instead of writing
    // over whatever lies below.
    (void)::mprotect(base, page_bytes, PROT_NONE);
    stack_t next{};
    next.ss_sp = static_cast<char*>(base) + page_bytes;
    next.ss_size = size;
    next.ss_flags = 0;
    if (::sigaltstack(&next, nullptr) != 0) {
      ::munmap(base, mapped);
      return false;
    }
    base_ = base;
    stack_ = next.ss_sp;
    mapped_ = mapped;
    return true;
  }

 private:
  void* base_ = nullptr;
  void* stack_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace

bool ensure_signal_stack() {
  thread_local SignalStack stack;
  return stack.install();
}

}  // namespace toolkit
