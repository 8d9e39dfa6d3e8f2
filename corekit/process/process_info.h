// Process information: a process is identified by its id together with its
// creation time, so that an id the system gave to a new process is not
// taken for the old one. Creation times are in 100-ns units since
// 1601-01-01 UTC, derived from the process start in /proc/<pid>/stat and the
// boot time in /proc/stat (read once per process); they stay comparable
// within one boot unless the wall clock is stepped.
//
// Thread-safety: the functions may be called from any thread; a table is
// not shared between threads without the caller's lock.
#pragma once

#include <cstdint>
#include <map>

#include "corekit/corekit_api.h"

struct COREKIT_API XProcessInfo {
  uint64_t pid = 0;
  uint64_t create_time = 0;

  void clear();
};

class COREKIT_API XProcessAllInfo {
 public:
  XProcessAllInfo();
  XProcessAllInfo(const XProcessAllInfo& other);
  ~XProcessAllInfo();
  XProcessAllInfo& operator=(const XProcessAllInfo& other);

  void clear();

  // Process id -> creation time.
  std::map<uint64_t, uint64_t> processes;
};

// The calling process's id and creation time.
COREKIT_API void get_process_info(XProcessInfo& info);

// A new empty table (null when memory is exhausted); free it with
// release_all_process_info.
COREKIT_API XProcessAllInfo* new_all_process_info();
COREKIT_API void release_all_process_info(const XProcessAllInfo* table);

// Refills `table` with every running process whose creation time can be
// read (all of them, however many there are). Null is ignored.
COREKIT_API void get_all_process_info(XProcessAllInfo* table);

// Whether the process still runs: with a table, whether the table holds
// its id with exactly its creation time; without one (null), whether a
// process of that id runs now with that creation time.
COREKIT_API bool exist_process(const XProcessInfo& info, XProcessAllInfo* table);
