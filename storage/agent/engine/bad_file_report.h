// BadFileReport: the newest bad-file report of the storage service (text
// files "*.br" in the report folder, see ss_roots.h), parsed into records
// and handed out as copies. A report id, raised after every complete load,
// lets a reader notice that a newer report replaced the one it was reading.
//
// One line per damaged file: the name in double quotes, the file size (not
// 0) and the slice size, each followed by a blank, then any number of
// missing slices "index:disk" (one or more colons). An empty line or a line
// that does not parse stops the load: the records before it are served but
// the id is not raised.
//
// Thread-safety: every call from any thread (one reader-writer lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storage/agent/bad_file_records.h"

class BadFileReport {
 public:
  // Reports are looked for in `folder`.
  explicit BadFileReport(std::string folder) : folder_(std::move(folder)) {}

  // 0 with `*out` a new record (free with release()), 2 no record `index`,
  // 9 `report_id` names an older report, 12 no memory. A `report_id` of 0
  // takes the current id; `total` gets the number of records.
  int32_t get(int32_t* report_id, int32_t index, int32_t* total, BadFile** out);
  static void release(BadFile* record);
  // Deletes the report file of `report_id` and drops its records: 0, or 9.
  int32_t repair_finished(int32_t report_id);
  // The current report file's path (valid until a newer report is taken),
  // or null when `report_id` is not the current one.
  const char* name(int32_t report_id);

 private:
  struct Record {
    std::string name;
    uint64_t file_size = 0;
    int32_t slice_size = 0;
    std::vector<MissSlice> slices;
  };
  bool find_newer();  // under the exclusive lock
  void reload();      // under the exclusive lock
  static bool parse_item(int index, const std::string& line, Record& out);

  const std::string folder_;
  std::shared_mutex lock_;
  int32_t id_ = 0;              // guarded by lock_
  std::string path_;            // guarded by lock_
  int64_t time_ns_ = 0;         // guarded by lock_
  std::map<int32_t, Record> records_;  // guarded by lock_
};
