// CLogImplement: the one log writer of a process, shared by every
// deliverable that links log_sink. Counted open and close; the first open
// reads "Log.xml", makes the loopback datagram socket, starts the log host
// when none runs, opens the log files and starts four threads:
//   writer       takes queued records in order, writes files, sends datagrams
//   registration sends a registration to the host every second
//   receive      takes the host's commands (only from the configured
//                address and port; others are dropped and counted); runs
//                only with a usable socket, and ends when the socket itself
//                fails (an over-long datagram is dropped, not a failure)
//   watcher      re-reads "Log.xml" when its modification time changes
// An open whose threads cannot all start fails and leaves nothing open
// (no thread, no socket, masks 0). The log host is started detached: it
// outlives the writer and leaves no child to reap.
// The last close drains the queue, stops the threads and closes the files.
//
// Thread-safety: every member may be called from any thread. Records are
// decided without a lock (the masks are atomics) and queued under the
// queue's lock only. The configuration and filter share one lock; open and
// close another. Lock order: open lock, then configuration or queue lock.
//
// The object lives for the whole process (it is never deleted, so that
// callers racing the last close or process exit never touch freed memory);
// what an open makes is torn down by the matching last close.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "log/log_config.h"
#include "log/log_lock.h"
#include "log/log_queue.h"
#include "log/log_record.h"

namespace log_sink {

struct XlogSettings {
  bool discard;
  uint32_t max_queue_depth;
  int32_t duration_ms;
};

class CLogImplement {
 public:
  // The writer; null while it cannot be made for want of memory.
  static CLogImplement* instance();

  void open(bool show_host, const char* host_parameters, const char* log_dir, const char* config_path);
  void close();

  // The record decision: sub-type against mask[type][word_index] (0..3),
  // then the host's source-id list.
  bool isOpen(uint64_t sub_type, int log_type, int word_index, uint32_t source_id) const;
  bool isThisSubTypeOpen(uint64_t sub_type, int log_type, int word) const;

  // Decides, formats and queues one record; `time` null means now.
  void write(uint64_t sub_type, int log_type, uint32_t source_id, int word_index, const LogTime* time,
             const char* format, va_list values);
  void writeText(uint64_t sub_type, int log_type, uint32_t source_id, int word_index, const LogTime* time,
                 const char* text);

  void setNewLogFilter(const LogFilter* filter);
  void resumePreLogFilter();

  XlogSettings xlogSettings() const;
  std::size_t queueSize() const { return queue_.size(); }

  // Host datagrams dropped because they came from another address or port.
  uint64_t foreignDatagrams() const { return foreign_datagrams_.load(); }

 private:
  struct Session;

  CLogImplement();
  bool init(bool show_host, const std::string& host_parameters);
  void stop();
  enum class Report { quiet, print };
  void endThreads(Report report = Report::quiet);
  bool readConfigAtOpen(FileTime& config_time);
  void publishMasks();  // requires config_mutex_
  void clearMasks();
  void writeMsg(std::unique_ptr<LogMsg> msg, uint64_t now);
  void sendDatagram(const LogMsg& msg);
  void flushAll();
  void sendFilter();
  void updateFilter(const uint8_t* data, std::size_t size);
  void setSourceIds(const std::string& text);
  void handleHostDatagram(const uint8_t* data, std::size_t size);
  void messageManageProc();
  void regProc();
  void recvProc();
  void cfgWatchProc();
  void startHost(const std::string& own_dir, const std::string& host_parameters);

  const std::string program_;  // file name of the executable, at most 127 characters
  const uint32_t pid_;

  GMLock open_mutex_;
  uint32_t open_count_ = 0;            // guarded by open_mutex_
  std::unique_ptr<Session> session_;   // guarded by open_mutex_; set while running
  std::string log_dir_, config_path_;  // guarded by open_mutex_

  mutable GMLock config_mutex_;  // the filter lock
  LogConfig config_;                 // guarded by config_mutex_

  std::atomic<uint64_t> masks_[4][4] = {};  // copy of config_.active.masks
  std::atomic<bool> sending_on_{true};

  mutable std::shared_mutex ids_mutex_;
  std::string source_id_text_;       // guarded by ids_mutex_
  std::vector<uint32_t> source_ids_; // guarded by ids_mutex_
  std::string second_id_text_;       // guarded by ids_mutex_
  std::vector<uint32_t> second_ids_; // guarded by ids_mutex_
  std::atomic<bool> ids_active_{false};  // source_ids_ non-empty and first not 0

  GMLock host_texts_mutex_;
  std::vector<std::string> host_include_;  // guarded by host_texts_mutex_
  std::vector<std::string> host_exclude_;  // guarded by host_texts_mutex_

  std::atomic<uint64_t> foreign_datagrams_{0};
  LogMsgQueue queue_;
};

}  // namespace log_sink
