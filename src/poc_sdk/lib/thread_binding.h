// Binds a thread-confined part to the first thread that uses it, so a debug check can say
// "this runs on that part's thread" where the thread is only known once it runs.
// Thread: any; the binding itself is atomic.
#pragma once

#include <atomic>
#include <thread>

namespace ptt {
namespace poc {

class ThreadBinding {
 public:
  // True on the bound thread; the first caller becomes it.
  bool on_bound_thread() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id unbound;
    return _owner.compare_exchange_strong(unbound, self) || unbound == self;
  }

 private:
  std::atomic<std::thread::id> _owner{};
};

}  // namespace poc
}  // namespace ptt
