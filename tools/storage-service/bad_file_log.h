// BadFileLog: the service's damaged files, and the report files the
// agent's repair exports read.
//
// Each change of the set writes a new report "<report dir>/<ms>-<pid>.br"
// (one line per file: "name" size slice-size index:disk ..., the format the
// agent parses), complete before it appears (written under a hidden
// temporary name, synced, then renamed), and removes this log's previous
// report when it is still there. The agent takes the newest report and
// deletes it once repaired.
//
// Thread-safety: every call from any thread (one mutex inside).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

struct BadFileEntry {
  uint64_t file_size = 0;
  uint32_t slice_size = 0;
  std::vector<std::pair<uint32_t, uint32_t>> missing;  // slice index, disk number
};

class BadFileLog {
 public:
  // `report_dir` is made when the first report is written.
  explicit BadFileLog(std::string report_dir) : report_dir_(std::move(report_dir)) {}

  // Adds or replaces the entry of `name` and writes a new report; false
  // with `error` set when the report cannot be written (the entry is kept
  // and goes into the next report).
  bool note(const std::string& name, const BadFileEntry& entry, plat::Error& error);
  // The damaged files' names, sorted.
  std::vector<std::string> names() const;
  // The current report's path (empty before the first).
  std::string report_path() const;

 private:
  bool write_locked(plat::Error& error);

  const std::string report_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, BadFileEntry> entries_;  // guarded by mutex_
  std::string current_;                          // guarded by mutex_
  uint32_t sequence_ = 0;                        // guarded by mutex_
};
