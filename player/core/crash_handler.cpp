#include "player/core/crash_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/dirs.h"
#include "platform/process.h"

namespace {

constexpr size_t kMaxDirectory = 256;
constexpr size_t kMaxPath = 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Read by the signal handler; written only by installCrashProcCtrl.
struct CrashState {
  char directory[kMaxPath] = {};  // without trailing "/"
  char base_name[256] = {};
  long utc_offset_s = 0;          // local time minus UTC at install
  int32_t full_memory = 0;
};
CrashState g_state;

// A stack overflow leaves no room on the thread's own stack for the
// handler: the kernel can only run it on an alternate signal stack, which
// is per thread and not inherited by new threads. So once the handler is
// installed, every thread started through pthread_create (ours, std::thread,
// Qt's, the sound server client's) first gets one of its own, and gives it
// back when it ends. Threads started before the install, and the C
// library's internal helper threads, have none.
std::atomic<bool> g_threads_get_alt_stacks{false};

// The handler's frames (the backtrace walk, the path and copy buffers)
// take a few KB; the guard page below turns an overflow of the alternate
// stack itself into a plain fault instead of a write into other memory.
constexpr size_t kAltStackBytes = 64 * 1024;

// Whether the calling thread has an alternate stack of ours.
thread_local bool t_has_alt_stack = false;

class ThreadAltStack {
 public:
  // Maps a guarded stack and makes it the calling thread's alternate stack,
  // keeping the one it had to restore it; without memory the thread simply
  // has none of ours.
  ThreadAltStack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const long wanted = sysconf(_SC_SIGSTKSZ);
    size_ = std::max(kAltStackBytes, wanted > 0 ? static_cast<size_t>(wanted) : size_t{0});
    size_ = (size_ + page - 1) / page * page;
    void* mapping = mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = static_cast<char*>(mapping);
    stack_t alt{};
    alt.ss_sp = mapping_ + page;
    alt.ss_size = size_;
    if (mprotect(mapping_, page, PROT_NONE) != 0 || sigaltstack(&alt, &previous_) != 0) {
      munmap(mapping_, size_ + page);
      mapping_ = nullptr;
      return;
    }
    page_ = page;
    t_has_alt_stack = true;
  }
  // Runs when the thread's routine returns and when the thread ends by
  // pthread_exit or cancellation (both unwind through here). The stack is
  // taken out of use before it is unmapped; code that runs later in the
  // thread's end (key destructors) has no alternate stack of ours.
  ~ThreadAltStack() {
    if (mapping_ == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mapping_ + page_) {
      if ((previous_.ss_flags & SS_DISABLE) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      } else {
        sigaltstack(&previous_, nullptr);
      }
      munmap(mapping_, size_ + page_);
    }
    // Else another stack was put in place since, and whoever did that may
    // put ours back later: it stays mapped.
    t_has_alt_stack = false;
  }
  // The installing thread keeps its stack for good.
  void keep() { mapping_ = nullptr; }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  char* mapping_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 0;
  stack_t previous_{};
};

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

// Not noexcept: pthread_exit and cancellation unwind through this frame.
void* start_with_alt_stack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  const ThreadAltStack alt_stack;
  return start.routine(start.arg);
}

// Async-signal-safe output helpers.
void put(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

char* append_number(char* out, long value) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, long& y, long& m, long& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void copy_file(int out, const char* path) {
  const int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, size_t(n)) != n) break;
  }
  close(in);
}

void on_fatal_signal(int signal_number) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + g_state.utc_offset_s;
  long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long y, m, d;
  civil_from_days(days, y, m, d);

  char path[kMaxPath + 320];
  char* p = path;
  const auto add = [&](const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
    *p = '\0';
  };
  add(g_state.directory);
  add("/");
  add(g_state.base_name);
  add("_");
  p = append_number(p, y);
  p = append_number(p, m);
  p = append_number(p, d);
  add("(");
  p = append_number(p, secs / 3600);
  add("_");
  p = append_number(p, secs % 3600 / 60);
  add("_");
  p = append_number(p, secs % 60);
  add(").crash");

  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char number[24];
    put(fd, "signal ");
    append_number(number, signal_number);
    put(fd, number);
    put(fd, "\npid ");
    append_number(number, static_cast<long>(getpid()));
    put(fd, number);
    put(fd, "\nfull memory flag ");
    append_number(number, g_state.full_memory);
    put(fd, number);
    put(fd, "\n\nbacktrace:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    put(fd, "\nstatus:\n");
    copy_file(fd, "/proc/self/status");
    put(fd, "\nstat:\n");
    copy_file(fd, "/proc/self/stat");
    close(fd);
  }
  // SA_RESETHAND restored the default action: end the process with the signal.
  raise(signal_number);
}

}  // namespace

std::string CCrashProcCtrl::module_directory(const std::string& program_path) {
  const size_t slash = program_path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : program_path.substr(0, slash);
}

std::string CCrashProcCtrl::module_base_name(const std::string& program_path) {
  const size_t slash = program_path.find_last_of('/');
  std::string name = slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  return name.substr(0, name.find('.'));
}

std::string CCrashProcCtrl::dump_file_path(const std::string& directory, const std::string& program_path,
                                           const std::tm& when) {
  char name[320];
  std::snprintf(name, sizeof name, "%s_%d%d%d(%d_%d_%d).crash", module_base_name(program_path).c_str(),
                when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return directory + "/" + name;
}

void CCrashProcCtrl::installCrashProcCtrl(int32_t full_memory, const char* dump_directory) {
  const std::string program = plat::executable_path();
  g_state.full_memory = full_memory;
  std::snprintf(g_state.base_name, sizeof g_state.base_name, "%s", module_base_name(program).c_str());
  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_state.utc_offset_s = local.tm_gmtoff;

  if (dump_directory == nullptr) {
    std::printf("CCrashProcCtrl::installCrashProcCtrl->传入文件路径为空,崩溃文件将保存在程序运行目录下\n");
    if (g_state.directory[0] == '\0') {
      std::snprintf(g_state.directory, sizeof g_state.directory, "%s", module_directory(program).c_str());
    }
  } else if (std::strlen(dump_directory) > kMaxDirectory) {
    std::printf("CCrashProcCtrl::installCrashProcCtrl->传入文件路径超过规定最大长度,崩溃文件将保存在程序运行目录下\n");
    if (g_state.directory[0] == '\0') {
      std::snprintf(g_state.directory, sizeof g_state.directory, "%s", module_directory(program).c_str());
    }
  } else {
    std::snprintf(g_state.directory, sizeof g_state.directory, "%s", dump_directory);
    plat::make_directories(dump_directory, 0700);
  }

  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[1];
  backtrace(warm, 1);
  if (!t_has_alt_stack) ThreadAltStack().keep();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) sigaction(signal_number, &action, nullptr);
  g_threads_get_alt_stacks.store(true, std::memory_order_release);
}

// Takes the place of the C library's pthread_create in the whole program
// (the link exports it, see CMakeLists.txt), so that the threads of every
// library pass through start_with_alt_stack. Before the install it only
// forwards.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                      void* (*routine)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  if (!g_threads_get_alt_stacks.load(std::memory_order_acquire)) return real(thread, attr, routine, arg);
  auto* start = new (std::nothrow) ThreadStart{routine, arg};
  if (start == nullptr) return real(thread, attr, routine, arg);
  const int result = real(thread, attr, start_with_alt_stack, start);
  if (result != 0) delete start;
  return result;
}
