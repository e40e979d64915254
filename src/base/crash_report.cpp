// Crash report writer. Everything reached from the signal handler is async-signal-safe: fixed
// buffers, hand-made number formatting, open/read/write/close, and glibc's backtrace(), whose
// unwinder is loaded at install time so that the handler's call does not allocate.
#include "base/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "base/log_inner/signal_stack.h"

namespace ptt {
namespace {

// The five fatal signals that get a report; install_crash_report also adds all five to the
// handler's mask, so none of them can re-enter it while a report is being written.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Capacity of g_frames: backtrace() keeps at most 64 frames, so the outermost frames of a deeper
// stack are not listed.
constexpr int kMaxFrames = 64;
// Size of both path buffers: install_crash_report refuses a report path of 1024 bytes or more, and
// readlink is given one byte less so the terminator always fits.
constexpr size_t kPathBytes = 1024;
// A frame's file name is cut to 255 bytes plus the terminator.
constexpr size_t kFramePathBytes = 256;

// Filled once at install, because the handler cannot allocate or build a path when it runs.
char g_report_path[kPathBytes];
// Target of /proc/self/exe, read at install; left empty when readlink fails.
char g_program[kPathBytes];
// Set by the terminate handler before it aborts; read by the SIGABRT report.
char g_reason[1024];
// Stored only after g_reason is complete; the default sequentially consistent store and load keep
// the handler from seeing a half-written reason.
std::atomic<bool> g_has_reason{false};
// Kernel id of the thread writing the report; 0 while none is.
std::atomic<long> g_reporter{0};

// Frames of the failing thread and the file each address lies in, found from the memory map.
void* g_frames[kMaxFrames];
// An empty string means no map line has claimed that frame yet, so only the first mapping that
// contains the address names its file.
char g_frame_file[kMaxFrames][kFramePathBytes];
// Offset into the file: address minus mapping start plus the mapping's file offset.
uintptr_t g_frame_offset[kMaxFrames];

// Buffered text output to a descriptor.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  // Flushing here lets a scoped Out push its last bytes before the caller closes the descriptor;
  // Out never closes fd_ itself.
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // A full 512-byte buffer is written out before the next byte goes in, so output of any length
  // needs no allocation.
  Out& put(char c) {
    if (len_ == sizeof(buf_)) flush();
    buf_[len_++] = c;
    return *this;
  }
  Out& text(const char* s) {
    while (*s != '\0') put(*s++);
    return *this;
  }
  Out& text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(s[i]);
    return *this;
  }
  // Negating through unsigned arithmetic also handles LLONG_MIN; digits are collected in reverse,
  // so -42 stores '2','4' and prints "-42".
  Out& dec(long long v) {
    char digits[24];
    size_t n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) put('-');
    while (n > 0) put(digits[--n]);
    return *this;
  }
  // Two digits, zero-padded (calendar fields).
  Out& dec2(int v) { return put(static_cast<char>('0' + v / 10 % 10)).put(static_cast<char>('0' + v % 10)); }
  // Width counts hex digits after "0x": hex(0x1a, 4) collects 'a','1', pads two zeros and prints
  // "0x001a"; width 16 shows a full 64-bit value.
  Out& hex(uint64_t v, int width = 1) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kDigits[v & 0xf];
      v >>= 4;
    } while (v != 0);
    text("0x");
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
    return *this;
  }
  int fd() const { return fd_; }
  // Partial writes are continued and EINTR retried; any other failure drops the rest of the
  // buffer, and len_ is reset in every case so later output still proceeds.
  void flush() {
    size_t done = 0;
    while (done < len_) {
      const ssize_t n = ::write(fd_, buf_ + done, len_ - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  size_t len_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Codes for a signal sent by a process are checked first, for any signal; only the remaining codes
// are read against the signal's own list.
const char* code_name(int sig, int code) {
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_KERNEL: return "SI_KERNEL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TKILL: return "SI_TKILL";
    default: break;
  }
  if (sig == SIGSEGV) {
    if (code == SEGV_MAPERR) return "SEGV_MAPERR";
    if (code == SEGV_ACCERR) return "SEGV_ACCERR";
  } else if (sig == SIGBUS) {
    if (code == BUS_ADRALN) return "BUS_ADRALN";
    if (code == BUS_ADRERR) return "BUS_ADRERR";
    if (code == BUS_OBJERR) return "BUS_OBJERR";
  } else if (sig == SIGILL) {
    if (code == ILL_ILLOPC) return "ILL_ILLOPC";
    if (code == ILL_ILLOPN) return "ILL_ILLOPN";
    if (code == ILL_ILLADR) return "ILL_ILLADR";
    if (code == ILL_ILLTRP) return "ILL_ILLTRP";
    if (code == ILL_PRVOPC) return "ILL_PRVOPC";
  } else if (sig == SIGFPE) {
    if (code == FPE_INTDIV) return "FPE_INTDIV";
    if (code == FPE_INTOVF) return "FPE_INTOVF";
    if (code == FPE_FLTDIV) return "FPE_FLTDIV";
    if (code == FPE_FLTOVF) return "FPE_FLTOVF";
    if (code == FPE_FLTUND) return "FPE_FLTUND";
    if (code == FPE_FLTRES) return "FPE_FLTRES";
    if (code == FPE_FLTINV) return "FPE_FLTINV";
  }
  return "other";
}

// UTC calendar date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long days, long long* year, int* month, int* day) {
  // The shifted count is split into 400-year eras of 146097 days; days 0 traces to era 4, doe
  // 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  days += 719468;
  // Subtracting 146096 first makes the division round down for negative counts, so dates before
  // the shifted epoch land in the right era.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March: 0 to 9 become March to December, 10 and 11 become January and
  // February, which then belong to the next year.
  const long long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

void write_time(Out& out) {
  struct timespec now {};
  // Without a clock reading the time line is left out of the report.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const long long secs = now.tv_sec;
  long long days = secs / 86400;
  long long rest = secs % 86400;
  // Before 1970 the remainder is negative; borrowing one day keeps rest within 0 to 86399 seconds.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  long long year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, &year, &month, &day);
  out.text("time: ").dec(year).put('-').dec2(month).put('-').dec2(day).put(' ');
  out.dec2(static_cast<int>(rest / 3600)).put(':').dec2(static_cast<int>(rest / 60 % 60)).put(':');
  out.dec2(static_cast<int>(rest % 60)).text(" UTC\n");
}

// A null context, or an architecture other than x86-64 and AArch64, prints a one-line note in
// place of the register list.
void write_registers(Out& out, const void* context) {
  out.text("registers:\n");
  if (context == nullptr) {
    out.text("  not available\n");
    return;
  }
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  struct Reg {
    const char* name;
    int index;
  };
  static const Reg kRegs[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
      {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
      {"cr2", REG_CR2}};
  int column = 0;
  for (const Reg& r : kRegs) {
    out.text("  ").text(r.name);
    for (size_t pad = std::strlen(r.name); pad < 7; ++pad) out.put(' ');
    out.hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]), 16);
    // Four registers per line; the 21 x86-64 registers leave one on the last line, which the check
    // after the loop ends.
    if (++column % 4 == 0) out.put('\n');
  }
  if (column % 4 != 0) out.put('\n');
#elif defined(__aarch64__)
  // x0 to x30, four per line; one-digit indices get an extra space so the values line up.
  for (int i = 0; i < 31; ++i) {
    out.text("  x").dec(i).text(i < 10 ? "  " : " ").hex(uc->uc_mcontext.regs[i], 16);
    if (i % 4 == 3) out.put('\n');
  }
  out.text("  sp  ").hex(uc->uc_mcontext.sp, 16).text("  pc  ").hex(uc->uc_mcontext.pc, 16);
  out.text("  pstate ").hex(uc->uc_mcontext.pstate, 16).put('\n');
#else
  (void)uc;
  out.text("  not recorded on this architecture\n");
#endif
}

// Returns 0 when the faulting instruction is unknown, which write_backtrace then treats as no
// match.
uintptr_t context_pc(const void* context) {
  if (context == nullptr) return 0;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Parses "start-end perms offset dev inode   path" of one memory map line.
bool parse_hex(const char*& p, const char* end, uintptr_t* value) {
  // Reads lowercase hex digits only, as /proc/self/maps writes them; false when the first
  // character is not one.
  uintptr_t v = 0;
  const char* start = p;
  for (; p < end; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<uintptr_t>(d);
  }
  *value = v;
  return p != start;
}

// Skips the spaces before a field, then the field itself.
void skip_field(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
}

void match_map_line(const char* line, size_t len, int frames) {
  const char* p = line;
  const char* end = line + len;
  uintptr_t start = 0;
  uintptr_t stop = 0;
  uintptr_t offset = 0;
  // The address range must be "start-end" with a dash right after the first number, or the line is
  // ignored.
  if (!parse_hex(p, end, &start) || p >= end || *p++ != '-') return;
  if (!parse_hex(p, end, &stop)) return;
  skip_field(p, end);  // permissions
  while (p < end && *p == ' ') ++p;
  if (!parse_hex(p, end, &offset)) return;
  skip_field(p, end);  // device
  skip_field(p, end);  // inode
  while (p < end && *p == ' ') ++p;
  const size_t path_len = static_cast<size_t>(end - p);
  for (int i = 0; i < frames; ++i) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(g_frames[i]);
    // The range's end is exclusive, and a frame already named by an earlier line is not touched.
    if (addr < start || addr >= stop || g_frame_file[i][0] != '\0') continue;
    const char* name = path_len > 0 ? p : "[anonymous]";
    const size_t name_len = path_len > 0 ? path_len : std::strlen(name);
    const size_t n = name_len < kFramePathBytes - 1 ? name_len : kFramePathBytes - 1;
    std::memcpy(g_frame_file[i], name, n);
    g_frame_file[i][n] = '\0';
    // For example address 0x55d0a1234567 in a mapping starting at 0x55d0a1200000 with file offset
    // 0x1000 gives offset 0x35567.
    g_frame_offset[i] = addr - start + offset;
  }
}

// Reads /proc/self/maps line by line; `on_line` gets each line without its newline.
template <typename F>
void for_each_map_line(F on_line) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Static, so 8 KiB stays off the handler's stack; g_reporter lets only one thread report, and
  // the two calls per report run one after the other.
  static char buf[8192];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, sizeof(buf) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t begin = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      on_line(buf + begin, i - begin);
      begin = i + 1;
    }
    // A buffer full of text with no newline is handed over as one piece; the rest of that line
    // arrives as further pieces.
    if (begin == 0 && have == sizeof(buf)) {
      on_line(buf, have);  // a line longer than the buffer: cut
      begin = have;
    }
    // The unfinished line moves to the front and is completed by the next read.
    std::memmove(buf, buf + begin, have - begin);
    have -= begin;
  }
  // A last line without a newline still reaches the callback.
  if (have > 0) on_line(buf, have);
  ::close(fd);
}

void write_backtrace(Out& out, const void* context) {
  int frames = ::backtrace(g_frames, kMaxFrames);
  // Start at the failing instruction: the frames before it are this handler and the kernel's
  // signal trampoline.
  const uintptr_t pc = context_pc(context);
  // When the faulting pc is not among the frames, first stays 0 and the handler's own frames are
  // listed too.
  int first = 0;
  for (int i = 0; i < frames; ++i) {
    if (reinterpret_cast<uintptr_t>(g_frames[i]) == pc) {
      first = i;
      break;
    }
  }
  if (first > 0) {
    // Source and destination overlap, hence memmove.
    std::memmove(g_frames, g_frames + first, static_cast<size_t>(frames - first) * sizeof(void*));
    frames -= first;
  }
  // Emptied before matching, because match_map_line names only frames whose file is still empty.
  for (int i = 0; i < frames; ++i) g_frame_file[i][0] = '\0';
  for_each_map_line([frames](const char* line, size_t len) { match_map_line(line, len, frames); });

  out.text("backtrace:\n");
  for (int i = 0; i < frames; ++i) {
    out.text("  #").dec(i).put(' ').hex(reinterpret_cast<uintptr_t>(g_frames[i]), 16);
    if (g_frame_file[i][0] != '\0') {
      out.put(' ').text(g_frame_file[i]).text(" +").hex(g_frame_offset[i]);
    }
    out.put('\n');
  }
  out.text("symbols:\n");
  // backtrace_symbols_fd writes straight to the descriptor, so the buffered text must reach it
  // first to keep the report in order.
  out.flush();
  // Uses the dynamic linker's symbol tables; written last because it is the one step that
  // takes a lock of the dynamic linker.
  ::backtrace_symbols_fd(g_frames, frames, out.fd());
}

void write_report(Out& out, int sig, const siginfo_t* info, const void* context, long tid,
                  const char* thread_name) {
  out.text("crash report\n");
  out.text("program: ").text(g_program).put('\n');
  out.text("pid: ").dec(::getpid()).put('\n');
  write_time(out);
  out.text("signal: ").dec(sig).text(" (").text(signal_name(sig)).text(")\n");
  if (info != nullptr) {
    out.text("code: ").dec(info->si_code).text(" (").text(code_name(sig, info->si_code)).text(")\n");
    // Codes of zero or below come from kill, sigqueue or tkill and carry the sender's pid;
    // positive codes are faults and carry the faulting address.
    if (info->si_code <= 0) {
      out.text("sent by pid: ").dec(info->si_pid).put('\n');
    } else {
      out.text("address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr), 16).put('\n');
    }
  }
  if (sig == SIGABRT && g_has_reason.load()) out.text("reason: ").text(g_reason).put('\n');
  out.text("thread: ").dec(tid).text(" (").text(thread_name).text(")\n");
  write_registers(out, context);
  write_backtrace(out, context);
  out.text("memory map:\n");
  out.flush();
  for_each_map_line([&out](const char* line, size_t len) { out.text(line, len).put('\n'); });
  out.text("end of report\n");
}

// Restores the default action so the process ends by the original signal, keeping the exit status
// and any core dump.
void end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: delivered, with the default action, when it returns.
  ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // Kernel thread id, the number that claims g_reporter and appears on the report's thread line.
  const long tid = ::syscall(SYS_gettid);
  long idle = 0;
  // g_reporter is never cleared, so each later failing thread waits 100 × 100 ms, ten seconds,
  // then ends by its own signal.
  if (!g_reporter.compare_exchange_strong(idle, tid)) {
    // Another thread is writing its report and will end the process; give it time.
    for (int i = 0; i < 100; ++i) {
      struct timespec pause {0, 100 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    end_by_signal(sig);
    errno = saved_errno;
    return;
  }
  // PR_GET_NAME writes at most 16 bytes including the terminator; the zero-filled 17th byte always
  // ends the string.
  char thread_name[17] = {};
  (void)::prctl(PR_GET_NAME, thread_name, 0, 0, 0);

  // The stderr line is built in pieces and written once at the end, for example "crash: SIGSEGV in
  // thread 1234 (main); report written to crash.dmp".
  Out err(STDERR_FILENO);
  err.text("crash: ").text(signal_name(sig)).text(" in thread ").dec(tid).text(" (").text(thread_name).put(')');
  if (sig == SIGABRT && g_has_reason.load()) err.text(", ").text(g_reason);
  // O_TRUNC replaces a report left by an earlier crash; mode 0600 limits it to the owner.
  const int fd = ::open(g_report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    {
      // Scoped so its destructor flushes the last buffered bytes before close.
      Out report(fd);
      write_report(report, sig, info, context, tid, thread_name);
    }
    ::close(fd);
    err.text("; report written to ").text(g_report_path).put('\n');
  } else {
    err.text("; cannot write ").text(g_report_path).put('\n');
  }
  err.flush();
  end_by_signal(sig);
  errno = saved_errno;
}

// Copies at most size - 1 bytes and always terminates; size must be at least 1.
void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = std::strlen(src);
  const size_t take = n < size - 1 ? n : size - 1;
  std::memcpy(dst, src, take);
  dst[take] = '\0';
}

// Not a signal handler: it may allocate. It only records the reason; the report is written by
// the SIGABRT handler that abort() triggers.
[[noreturn]] void on_terminate() {
  // Stays empty for exceptions not derived from std::exception, and then the reason has no ": "
  // part.
  char what[512] = "";
  const char* type = "unknown type";
  char* demangled = nullptr;
  const std::exception_ptr current = std::current_exception();
  if (current) {
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = -1;
      // __cxa_demangle allocates the result, freed below; on failure the mangled name is shown.
      demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      type = status == 0 && demangled != nullptr ? demangled : info->name();
    }
    try {
      // Rethrown only to reach what() of a std::exception.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      copy_text(what, sizeof(what), e.what());
    } catch (...) {
    }
    // A std::runtime_error("boom") gives "uncaught exception of type std::runtime_error: boom".
    std::snprintf(g_reason, sizeof(g_reason), "uncaught exception of type %s%s%s", type,
                  what[0] != '\0' ? ": " : "", what);
  } else {
    copy_text(g_reason, sizeof(g_reason), "std::terminate called without an active exception");
  }
  std::free(demangled);
  g_has_reason.store(true);
  std::abort();
}

}  // namespace

bool install_crash_report(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kPathBytes) {
    std::fprintf(stderr, "crash report: bad report path\n");
    return false;
  }
  copy_text(g_report_path, sizeof(g_report_path), path);
  // readlink does not terminate its result and returns -1 on failure; both cases leave a
  // terminated, possibly empty string.
  const ssize_t n = ::readlink("/proc/self/exe", g_program, sizeof(g_program) - 1);
  g_program[n > 0 ? n : 0] = '\0';
  // The first backtrace() loads the unwinder library and allocates; do it now.
  void* warm_up[2];
  (void)::backtrace(warm_up, 2);
  // Only the calling thread gets its alternate stack here; other threads have one only if they set
  // it up themselves.
  toolkit::ensure_signal_stack();

  struct sigaction action {};
  action.sa_sigaction = &on_signal;
  // SA_ONSTACK runs the handler on the alternate stack when the thread has one, so a stack
  // overflow can still be reported.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the handler then ends the process at once instead of re-entering it.
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  bool ok = true;
  // A failure does not stop the loop: the other signals are still installed and the result is
  // false.
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      std::fprintf(stderr, "crash report: cannot handle %s: %s\n", signal_name(sig), std::strerror(errno));
      ok = false;
    }
  }
  // The terminate handler records a reason and calls abort(), whose SIGABRT the handler installed
  // above turns into the report.
  std::set_terminate(&on_terminate);
  return ok;
}

}  // namespace ptt
