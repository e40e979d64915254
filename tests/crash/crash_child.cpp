// A program that installs the crash report and then fails on purpose in the way its argument
// names: segv, abort, exception, thread (a fault in a second thread) or overflow (stack overflow
// on a task thread). Run by crash_report_test in a throw-away directory.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/crash_report.h"
#include "base/log_inner/logger_inner.h"
#include "base/task_thread.h"

namespace {

// Writes the address it is about to touch to "address.txt", for the test to compare.
__attribute__((noinline)) void crash_by_segfault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  volatile int* target = static_cast<volatile int*>(page) + 4;
  if (FILE* f = std::fopen("address.txt", "w")) {
    std::fprintf(f, "%p\n", static_cast<void*>(const_cast<int*>(target)));
    std::fclose(f);
  }
  *target = 1;
}

// Deeper than any thread stack; read at run time so the compiler cannot bound the recursion.
volatile int g_depth_limit = 1 << 30;

__attribute__((noinline)) int recurse(int depth) {
  volatile char block[1024];
  block[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return block[0];
  return recurse(depth + 1) + block[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  ptt::install_crash_report();
  if (std::strcmp(mode, "segv") == 0) {
    crash_by_segfault();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "exception") == 0) {
    throw std::runtime_error("deliberate failure");
  } else if (std::strcmp(mode, "thread") == 0) {
    std::thread worker([] {
      toolkit::set_thread_name("crash-worker");
      crash_by_segfault();
    });
    worker.join();
  } else if (std::strcmp(mode, "overflow") == 0) {
    ptt::TaskThread thread;
    thread.post_and_wait([] {
      toolkit::set_thread_name("deep-worker");
      std::printf("%d\n", recurse(0));
    });
  }
  return 3;  // the failure did not happen
}
