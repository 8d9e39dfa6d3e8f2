// Opens the trace log in a fresh directory for one test and reads it back.
#pragma once

#include <string>

#include "avcore/testing/temp_dir.h"
#include "avcore/tracelog/trace_log.h"

namespace avtest {

class LogCapture {
 public:
  LogCapture() { LogOpen(dir_.path().c_str(), 273); }
  ~LogCapture() { LogClose(); }
  std::string text() const { return read_logs(dir_.path()); }
  size_t count(const std::string& what) const { return count_of(text(), what); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace avtest
