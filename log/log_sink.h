// log_sink: the logging library every component of the system writes its
// records through. A record is decided (level and sub-type masks, source
// ids), formatted on the caller's thread and queued; a writer thread of the
// library appends it to the local log files and sends it to the log host.
//
// What callers see:
//   - open and close are counted: the first open reads "Log.xml", starts
//     the log host when none runs and starts the writer; the matching last
//     close drains the queue and stops it. Programs open once at start.
//   - every function may be called from any thread at any time, also before
//     the first open and after the last close (records are then dropped);
//     none reports anything to its caller and none throws.
//   - caller texts are formatted with printf rules (the log_* C functions
//     take plain texts, never formats); a message is cut at 1023 bytes and
//     a record line at 1024 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(LOG_SINK_BUILDING)
#define LOG_SINK_API __attribute__((visibility("default")))
#else
#define LOG_SINK_API
#endif

// Level of a record.
enum LOGTYPE : int {
  LOGTYPE_MESSAGE = 1,
  LOGTYPE_DEBUG = 2,
  LOGTYPE_WARNING = 3,
  LOGTYPE_ERROR = 4,
};

// Sub-type filter: for each level four 64-bit mask words. A record of level
// L with sub-type value S in word W passes when (S & masks[L-1][W-1]) != 0.
// In the filter held by the library head[n-1] is n when word n is
// configured, else 0. As the argument of Log::setNewLogFilter, head[0]
// names the one word (1..4) to replace.
struct LogFilter {
  uint8_t head[4];
  uint64_t masks[4][4];  // [level - 1][word - 1]
};
static_assert(sizeof(LogFilter) == 136);
static_assert(offsetof(LogFilter, masks) == 8);

class LOG_SINK_API Log {
 public:
  Log& operator=(const Log&);

  // Log::open2 with no configuration path and no log directory.
  static void open(bool show_host, const char* host_parameters, bool ignored);

  // Counted open. The first one reads "Log.xml" (`config_path` when not
  // empty, else beside the library, else beside the program), starts the
  // log host with `host_parameters` when no host runs, and opens the log
  // files in `log_dir` (empty: beside the program) under "LOG/". When it
  // fails (no readable "Log.xml") the masks stay 0 and records are
  // dropped until an open after the count has returned to 0 succeeds.
  static void open2(bool show_host, const char* host_parameters, bool ignored,
                    const char* config_path, const char* log_dir);

  // Counted close; the last one sends every queued record and stops the
  // writer. A close without an open outstanding is ignored.
  static void close();

  // One record of level message, debug, warning or error in sub-type word 1.
  static void writeMessage(int64_t sub_type, uint32_t source_id, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void writeDebug(int64_t sub_type, uint32_t source_id, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void writeWarning(int64_t sub_type, uint32_t source_id, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void writeError(int64_t sub_type, uint32_t source_id, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // The same in sub-type word `word` (1..4); any other word writes nothing.
  static void writeMessageEx(int64_t sub_type, uint32_t source_id, uint8_t word, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void writeDebugEx(int64_t sub_type, uint32_t source_id, uint8_t word, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void writeWarningEx(int64_t sub_type, uint32_t source_id, uint8_t word, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void writeErrorEx(int64_t sub_type, uint32_t source_id, uint8_t word, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // True when (sub_type & mask[type][word]) != 0; false for a type or word
  // outside 1..4. The source-id list of the log host is not consulted.
  static bool isThisSubTypeOpen(int64_t sub_type, LOGTYPE type, uint8_t word);

  // Replaces the masks of word filter->head[0] (1..4) with those of
  // `filter`, keeping the old ones for resumePreLogFilter. Null or another
  // word: nothing. "Log.xml" is not changed.
  static void setNewLogFilter(LogFilter* filter);

  // Restores every word kept by setNewLogFilter (or taken from the host).
  static void resumePreLogFilter();
};

// One record with source id 0. `level` 0 is debug, 1 message, 2 warning,
// anything else error. `file` is the caller's source path: the record names
// its last part. Depending on "Log.xml" a record is dropped while the queue
// is deeper than max_queue_depth ("Discard"), or repeats of one (module,
// file, text, line) within `duration` ms are folded into one summary record
// "...{n}..." written by a later xlog call.
LOG_SINK_API void xlog(int level, uint64_t sub_type, const char* module, const char* function,
                       const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

extern "C" {
// Log::open2 with the integers taken as true when not 0.
LOG_SINK_API void log_open(int show_host, const char* host_parameters, int ignored,
                           const char* config_path, const char* log_dir);
LOG_SINK_API void log_close(void);
// Plain texts (written as they are, never used as a format).
LOG_SINK_API void log_msg(int64_t sub_type, uint32_t source_id, const char* text);
LOG_SINK_API void log_debug(int64_t sub_type, uint32_t source_id, const char* text);
LOG_SINK_API void log_warn(int64_t sub_type, uint32_t source_id, const char* text);
LOG_SINK_API void log_err(int64_t sub_type, uint32_t source_id, const char* text);
}
