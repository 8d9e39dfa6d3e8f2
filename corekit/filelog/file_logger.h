// FileLogger: appends formatted lines to one text file of its own, under a
// lock, for components that want a plain file beside the log library.
//
// While a logger holds a file open, no other logger can open that file
// (the file is locked for writing; others may still read it).
//
// Thread-safety: every member may be called from any thread. Copies share
// the source's lock and open file and copy its name.
#pragma once

#include <memory>
#include <string>

#include "corekit/corekit_api.h"

class COREKIT_API FileLogger {
 public:
  FileLogger();
  FileLogger(const FileLogger& other);
  FileLogger& operator=(const FileLogger& other);
  ~FileLogger();

  // Closes the open file, if any, and opens `file_name` for appending,
  // creating it when missing. False, after printing
  // "FileLoger:open()->get last error:%u", when it cannot be opened or
  // another logger holds it.
  bool open(const std::string& file_name);

  // Formats at most 2047 characters (longer texts are cut) and appends
  // them; false when no file is open or the write fails.
  bool write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Closes the file; later writes return false.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // the lock and the open file
  std::string file_name_;
};
