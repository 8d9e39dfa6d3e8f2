/*
 * Writes one line a record to a single open file per process. The four C writers come from one
 * macro and pass their arguments to TraceFile::Write, which formats into a stack buffer first and
 * takes the mutex only to write, flush and check the size. Open, Close and Rotate swap file_ under
 * that same mutex, and a null file_ is the closed state in which records are dropped.
 */
#include "avcore/tracelog/trace_log.h"


#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

constexpr long kRotateBytes = 8L * 1024 * 1024;
constexpr size_t kRecordBytes = 4096;

// The process's log. Made on first use and never destroyed, so writers on
// other threads stay safe while the process exits.
class TraceFile {
 public:
  int Open(const char* directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is compared as given, so another spelling of the same folder closes the file and
    // opens one again.
    if (file_ != nullptr && directory_ == directory) return 0;
    CloseLocked();
    if (!plat::make_directories(directory, 0755)) return -1;
    directory_ = directory;
    path_ = directory_ + "/" + FileName();
    file_ = std::fopen(path_.c_str(), "a");
    if (file_ == nullptr) {
      directory_.clear();
      return -1;
    }
    return 0;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
  }

  void Write(char level, const char* format, va_list args) {
    char record[kRecordBytes];
    int head = Head(level, record, sizeof(record));
    int body = std::vsnprintf(record + head, sizeof(record) - head - 1, format, args);
    size_t length = head + (body < 0 ? 0 : static_cast<size_t>(body));
    // vsnprintf returns the length the whole text would need. With a 40-byte head and 10000
    // characters, length is 10040 and becomes 4094; the newline then takes the place of the
    // terminating null, giving 4095 bytes.
    if (length > sizeof(record) - 2) length = sizeof(record) - 2;
    record[length++] = '\n';
    // The time in the head was taken before this lock, so lines from two threads can stand
    // slightly out of time order.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(record, 1, length, file_);
    std::fflush(file_);
    if (std::ftell(file_) >= kRotateBytes) Rotate();
  }

 private:
  static std::string FileName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[96];
    std::snprintf(name, sizeof(name), "TraceLog_%04d%02d%02d-%02d%02d%02d_%d.log",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(plat::process_id()));
    return name;
  }

  static int Head(char level, char* out, size_t size) {
    uint64_t ms = plat::wall_clock_ms();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    int n = std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03u %c %lu ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<unsigned>(ms % 1000), level,
                          static_cast<unsigned long>(plat::current_thread_id()));
    return n < 0 ? 0 : n;
  }

  void CloseLocked() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    directory_.clear();
  }

  // Called with mutex_ held. path_ does not change, so the new file takes the old name; if it
  // cannot be opened, records are dropped until a later LogOpen succeeds.
  void Rotate() {
    std::fclose(file_);
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    file_ = std::fopen(path_.c_str(), "a");
    if (file_ == nullptr) directory_.clear();
  }

  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
  std::string directory_;      // guarded by mutex_
  std::string path_;           // guarded by mutex_
};

TraceFile& Trace() {
  static TraceFile* trace = new TraceFile();
  return *trace;
}

}  // namespace

extern "C" {

// Null and empty names are refused here, so such a call leaves an open log open.
int LogOpen(const char* logDirectory, int /*flags*/) {
  if (logDirectory == nullptr || logDirectory[0] == '\0') return -1;
  return Trace().Open(logDirectory);
}

void LogClose() { Trace().Close(); }

// A variadic function cannot pass its "..." on to another, so each writer needs its own va_start
// and va_end around the call.
#define TRACE_WRITER(name, letter)      \
  void name(const char* format, ...) {  \
    if (format == nullptr) return;      \
    va_list args;                       \
    va_start(args, format);             \
    Trace().Write(letter, format, args); \
    va_end(args);                       \
  }

TRACE_WRITER(LogMessage, 'M')
TRACE_WRITER(LogError, 'E')
TRACE_WRITER(LogWarrning, 'W')
TRACE_WRITER(LogDebug, 'D')

#undef TRACE_WRITER

}  // extern "C"
