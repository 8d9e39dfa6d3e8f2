// The crash handler: report names, and a real fatal signal in a child
// process leaving an owner-only report behind, also from a thread other
// than the installing one and for a stack overflow there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "player/core/crash_handler.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashHandler, ReportNames) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  EXPECT_EQ(CCrashProcCtrl::dump_file_path("/p", "/p/replayer", when), "/p/replayer_202437(9_5_3).crash");
  EXPECT_EQ(CCrashProcCtrl::module_base_name("/x/a.b.exe"), "a");
  EXPECT_EQ(CCrashProcCtrl::module_directory("/x/y/replayer"), "/x/y");
}

TEST(CrashHandler, FatalSignalLeavesAnOwnerOnlyReport) {
  const fs::path base = fs::temp_directory_path() / ("crash-test-" + std::to_string(getpid()));
  const fs::path nested = base / "a" / "b";
  const std::string too_long(257, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CCrashProcCtrl::installCrashProcCtrl(0, nested.c_str());
    // Refused: the directory above stays in force.
    CCrashProcCtrl::installCrashProcCtrl(0, (base / too_long).c_str());
    if (!fs::is_directory(nested)) _exit(3);
    raise(SIGSEGV);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(nested)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".crash");
  struct stat st {};
  ASSERT_EQ(stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(reports[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind("signal 11\n", 0), 0u);
  EXPECT_NE(text.str().find("backtrace:"), std::string::npos);
  EXPECT_NE(text.str().find("VmRSS"), std::string::npos);
  fs::remove_all(base);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a child process that installed the handler with its
// reports in `directory`; the child's wait status.
int run_installed_child(const fs::path& directory, void (*body)()) {
  const pid_t child = fork();
  if (child == 0) {
    CCrashProcCtrl::installCrashProcCtrl(0, directory.c_str());
    body();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

volatile int g_depth_limit = INT_MAX;  // never reached: the stack ends first

__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return pad[0];
  return recurse(depth + 1) + pad[0];
}

void* overflow_routine(void*) { return reinterpret_cast<void*>(static_cast<intptr_t>(recurse(0))); }

// Regression: only the installing thread had an alternate signal stack, so
// a stack overflow on any other thread ended the process without a report.
TEST(CrashHandler, ACrashOnAnotherThreadLeavesAReport) {
  struct Case {
    const char* shows;
    void (*body)();
    int signal;
  } cases[] = {
      {"a stack overflow on a std::thread", [] { std::thread([] { recurse(0); }).join(); }, SIGSEGV},
      {"a stack overflow on a thread with a 64 KB stack of its own",
       [] {
         pthread_attr_t attr;
         pthread_attr_init(&attr);
         pthread_attr_setstacksize(&attr, 64 * 1024);
         pthread_t thread;
         if (pthread_create(&thread, &attr, overflow_routine, nullptr) != 0) _exit(3);
         pthread_join(thread, nullptr);
       },
       SIGSEGV},
      {"a write to a page without access on a std::thread",
       [] {
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (page == MAP_FAILED) _exit(3);
         std::thread([page] { *static_cast<volatile int*>(page) = 1; }).join();
       },
       SIGSEGV},
      {"abort on a std::thread", [] { std::thread([] { std::abort(); }).join(); }, SIGABRT},
  };
  for (const Case& c : cases) {
    const fs::path directory = fs::temp_directory_path() / ("crash-thread-test-" + std::to_string(getpid()));
    const int status = run_installed_child(directory, c.body);
    std::vector<std::string> reports;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored)) reports.push_back(read_file(entry.path()));
    fs::remove_all(directory);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.shows << ": status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.shows;
    ASSERT_EQ(reports.size(), 1u) << c.shows;
    EXPECT_EQ(reports[0].rfind("signal " + std::to_string(c.signal) + "\n", 0), 0u) << c.shows << ":\n" << reports[0];
    EXPECT_NE(reports[0].find("VmRSS"), std::string::npos) << c.shows << ": the report was cut short";
  }
}

// The calling thread's alternate stack when it has one the handler fits
// on, else null; its first word is then marked for still_there().
void* alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0 || current.ss_size < 64 * 1024)
    return nullptr;
  *static_cast<uintptr_t*>(current.ss_sp) = reinterpret_cast<uintptr_t>(current.ss_sp) ^ 0x5a5a5a5a5a5a5a5aull;
  return current.ss_sp;
}

// Whether the alternate stack alt_stack() marked is still mapped. Read
// without the risk of a fault; a mapping that took its place since (a
// sanitizer's) does not carry the mark.
bool still_there(void* stack) {
  uintptr_t word = 0;
  iovec local{&word, sizeof word};
  iovec remote{stack, sizeof word};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof word) &&
         word == (reinterpret_cast<uintptr_t>(stack) ^ 0x5a5a5a5a5a5a5a5aull);
}

// What the last thread started saw as its alternate stack.
std::atomic<void*> g_seen{nullptr};
char g_not_yet;  // g_seen before the thread has looked

// The threads' own alternate stacks change nothing else about them: their
// results and exits arrive as before, and each stack is given back when
// its thread ends (by return, pthread_exit or cancellation).
TEST(CrashHandler, ThreadsKeepTheirResultsAndGiveTheirStacksBack) {
  const fs::path directory = fs::temp_directory_path() / ("crash-stack-test-" + std::to_string(getpid()));
  const int status = run_installed_child(directory, [] {
    struct Ending {
      void* (*routine)(void*);
      void* result;
    } endings[] = {
        {[](void*) -> void* {
           g_seen = alt_stack();
           return reinterpret_cast<void*>(42);
         },
         reinterpret_cast<void*>(42)},
        {[](void*) -> void* {
           g_seen = alt_stack();
           pthread_exit(reinterpret_cast<void*>(7));
         },
         reinterpret_cast<void*>(7)},
        {[](void*) -> void* {
           g_seen = alt_stack();
           for (;;) pause();  // a cancellation point
         },
         PTHREAD_CANCELED},
    };
    for (const Ending& ending : endings) {
      g_seen = &g_not_yet;
      pthread_t thread;
      if (pthread_create(&thread, nullptr, ending.routine, nullptr) != 0) _exit(10);
      if (ending.result == PTHREAD_CANCELED) {
        while (g_seen.load() == &g_not_yet) sched_yield();
        pthread_cancel(thread);
      }
      void* result = nullptr;
      if (pthread_join(thread, &result) != 0) _exit(11);
      if (g_seen.load() == nullptr) _exit(20);
      if (result != ending.result) _exit(21);
      if (still_there(g_seen.load())) _exit(23);
    }
    void* seen = nullptr;
    std::thread([&] { seen = alt_stack(); }).join();
    if (seen == nullptr) _exit(22);
    if (still_there(seen)) _exit(23);
  });
  fs::remove_all(directory);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: no alternate stack on the thread, 21: its result or exit lost, "
                                       "22: none on a std::thread, 23: the stack not given back";
}

}  // namespace
