// The exported functions of log_sink: thin forms over the one writer. No
// exception leaves them: a record or a call that runs out of memory is
// dropped (the library reports nothing to its callers).
#include <cstdarg>
#include <exception>
#include <string>

#include "log/log_implement.h"
#include "log/log_sink.h"
#include "log/xlog_aggregator.h"
#include "platform/clock.h"

using log_sink::CLogImplement;

namespace {

// Runs `call` with the writer; nothing when there is none, and nothing of
// an exception gets out.
template <typename Call>
void with_writer(Call call) noexcept {
  // Swallows std::exception and what derives from it. Because of noexcept, any other thrown type
  // would end the process through std::terminate, so code run in `call` must throw standard
  // exceptions.
  try {
    if (CLogImplement* writer = CLogImplement::instance()) call(*writer);
  } catch (const std::exception&) {
  }
}

// `word_index` counts from 0, unlike the `word` of the public functions, which counts from 1.
void write_va(uint64_t sub_type, int log_type, uint32_t source_id, int word_index, const char* format,
              va_list values) {
  with_writer([&](CLogImplement& writer) {
    writer.write(sub_type, log_type, source_id, word_index, nullptr, format, values);
  });
}

void write_word(uint64_t sub_type, int log_type, uint32_t source_id, uint8_t word, const char* format,
                va_list values) {
  // A word outside 1 to 4 drops the record without a sign; word 0 would otherwise become index -1.
  if (word < 1 || word > 4) return;
  write_va(sub_type, log_type, source_id, word - 1, format, values);
}

// The first call creates the aggregator, and the language makes that initialisation happen once
// even when threads race. It is held by a plain pointer, so no destructor runs at exit. If the
// construction throws, the next call tries again; call this inside with_writer, so that such an
// exception is caught.
log_sink::XlogAggregator& aggregator() {
  // Lives as long as the process: xlog may be called during exit.
  static log_sink::XlogAggregator* const instance =
      new log_sink::XlogAggregator([] { return plat::monotonic_ms(); }, [] { return log_sink::local_time_now(); });
  return *instance;
}

// Any level other than 0, 1 or 2, negative ones included, counts as an error, so an unknown level
// is not filtered as mere debug output.
int xlog_type(int level) {
  switch (level) {
    case 0: return LOGTYPE_DEBUG;
    case 1: return LOGTYPE_MESSAGE;
    case 2: return LOGTYPE_WARNING;
    default: return LOGTYPE_ERROR;
  }
}

}  // namespace

Log& Log::operator=(const Log&) = default;

// Null for both paths: this form names neither a configuration file nor a log directory.
void Log::open(bool show_host, const char* host_parameters, bool ignored) {
  open2(show_host, host_parameters, ignored, nullptr, nullptr);
}

// The unnamed bool has no effect. Mind the order of the paths: writer.open takes log_dir before
// config_path, the reverse of this signature, and both are const char*, so a swap would compile.
void Log::open2(bool show_host, const char* host_parameters, bool, const char* config_path, const char* log_dir) {
  with_writer([&](CLogImplement& writer) { writer.open(show_host, host_parameters, log_dir, config_path); });
}

void Log::close() {
  with_writer([](CLogImplement& writer) { writer.close(); });
}

// A variadic function cannot pass its `...` on, so each generated function opens its own va_list
// and hands that down. write_va lets no exception through, so va_end is reached. These forms use
// word index 0, the same as word 1 of the Ex forms.
#define LOG_WRITE_FUNCTION(name, type)                                             \
  void Log::name(int64_t sub_type, uint32_t source_id, const char* format, ...) { \
    va_list values;                                                                \
    va_start(values, format);                                                      \
    write_va(static_cast<uint64_t>(sub_type), type, source_id, 0, format, values); \
    va_end(values);                                                                \
  }
// As above, with the word chosen by the caller and checked in write_word.
#define LOG_WRITE_EX_FUNCTION(name, type)                                                        \
  void Log::name(int64_t sub_type, uint32_t source_id, uint8_t word, const char* format, ...) { \
    va_list values;                                                                              \
    va_start(values, format);                                                                    \
    write_word(static_cast<uint64_t>(sub_type), type, source_id, word, format, values);          \
    va_end(values);                                                                              \
  }

LOG_WRITE_FUNCTION(writeMessage, LOGTYPE_MESSAGE)
LOG_WRITE_FUNCTION(writeDebug, LOGTYPE_DEBUG)
LOG_WRITE_FUNCTION(writeWarning, LOGTYPE_WARNING)
LOG_WRITE_FUNCTION(writeError, LOGTYPE_ERROR)
LOG_WRITE_EX_FUNCTION(writeMessageEx, LOGTYPE_MESSAGE)
LOG_WRITE_EX_FUNCTION(writeDebugEx, LOGTYPE_DEBUG)
LOG_WRITE_EX_FUNCTION(writeWarningEx, LOGTYPE_WARNING)
LOG_WRITE_EX_FUNCTION(writeErrorEx, LOGTYPE_ERROR)

bool Log::isThisSubTypeOpen(int64_t sub_type, LOGTYPE type, uint8_t word) {
  // Goes to the writer directly because with_writer returns nothing; without a writer every sub
  // type counts as closed.
  CLogImplement* writer = CLogImplement::instance();
  return writer && writer->isThisSubTypeOpen(static_cast<uint64_t>(sub_type), type, word);
}

void Log::setNewLogFilter(LogFilter* filter) {
  with_writer([&](CLogImplement& writer) { writer.setNewLogFilter(filter); });
}

void Log::resumePreLogFilter() {
  with_writer([](CLogImplement& writer) { writer.resumePreLogFilter(); });
}

void xlog(int level, uint64_t sub_type, const char* module, const char* function, const char* file, unsigned line,
          const char* format, ...) {
  // The filter is asked before any formatting, so a closed sub type costs little. It is asked for
  // word 1, which matches the word index 0 of the writes below.
  CLogImplement* found = CLogImplement::instance();
  int type = xlog_type(level);
  if (!found || !found->isThisSubTypeOpen(sub_type, type, 1)) return;
  char text[log_sink::kMessageCapacity];
  va_list values;
  va_start(values, format);
  log_sink::format_message(text, format, values);
  va_end(values);
  // Fetches the writer anew instead of using `found`. The strings are built inside the call so
  // that running out of memory there is caught.
  with_writer([&](CLogImplement& writer) {
    // Building a std::string from a null pointer is undefined, so null names become empty ones.
    std::string module_text = module ? module : "";
    std::string function_text = function ? function : "";
    std::string file_path = file ? file : "";
    log_sink::XlogSettings settings = writer.xlogSettings();
    if (settings.discard) {
      // Drops the record when the queue is above the limit: with a depth of 1000, a queue of 1000
      // still takes it and 1001 does not.
      if (writer.queueSize() > settings.max_queue_depth) return;
      std::string record =
          log_sink::xlog_text(module_text, log_sink::source_file_name(file_path), line, function_text, text);
      writer.writeText(sub_type, type, 0, 0, nullptr, record.c_str());
      return;
    }
    // In the other mode the aggregator decides when a record goes out. The callback takes type,
    // sub type and time from its own arguments, not from this call, and passes the time on, where
    // the discard path passes null.
    aggregator().add(type, sub_type, module_text, function_text, file_path, line, text, settings.duration_ms,
                     [&writer](uint64_t sub, int log_type, const log_sink::LogTime& time, const std::string& record) {
                       writer.writeText(sub, log_type, 0, 0, &time, record.c_str());
                     });
  });
}

extern "C" {

void log_open(int show_host, const char* host_parameters, int ignored, const char* config_path,
              const char* log_dir) {
  Log::open2(show_host != 0, host_parameters, ignored != 0, config_path, log_dir);
}

void log_close(void) { Log::close(); }

// The text goes through "%s", never as the format itself: a text such as "50%d" is logged as it
// stands instead of reading an argument that was not passed. Null becomes an empty text.
void log_msg(int64_t sub_type, uint32_t source_id, const char* text) { Log::writeMessage(sub_type, source_id, "%s", text ? text : ""); }
void log_debug(int64_t sub_type, uint32_t source_id, const char* text) { Log::writeDebug(sub_type, source_id, "%s", text ? text : ""); }
void log_warn(int64_t sub_type, uint32_t source_id, const char* text) { Log::writeWarning(sub_type, source_id, "%s", text ? text : ""); }
void log_err(int64_t sub_type, uint32_t source_id, const char* text) { Log::writeError(sub_type, source_id, "%s", text ? text : ""); }

}  // extern "C"
