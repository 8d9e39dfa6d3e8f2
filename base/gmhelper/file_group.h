// FileGroup: a set of numbered text files in one directory, named
// prefix + "_" + number + extension ("XMemMonitor_7.txt"), written by
// appending. When the newest file cannot take the next write whole, a file
// with the next number is started, and the files of the smallest numbers
// are deleted so that at most max_file_num remain. No write makes a file
// larger than max_file_size.
//
// Other processes may write files of the same names: every file is opened
// for appending, a directory rescan precedes each rotation, and a new
// number is only taken by creating a file that did not exist.
//
// Set membership: only names of exactly prefix "_" digits extension, with
// a decimal number without leading zeros (or "0"), belong to the set.
// Other names in the directory (no number, leading zeros, extra text) are
// never counted, rotated or deleted.
//
// Failures are silent: write returns false and the set stays open, so the
// next write tries again. Thread-safe: one lock serialises every operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/gmhelper/gm_lock.h"

struct FileGroupConfig {
  const char* prefix;
  const char* extension;  // with its point: ".txt"
  uint32_t max_file_num;
  uint32_t max_file_size;
};

// The memory monitor's set: "XMemMonitor_<n>.txt", 10 files of 1 MiB.
inline constexpr FileGroupConfig kMemMonitorFileGroup{"XMemMonitor", ".txt", 10, 1048576};

class FileGroup {
 public:
  explicit FileGroup(const FileGroupConfig& config = kMemMonitorFileGroup);
  ~FileGroup();
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;

  // Creates every missing directory of `dir` ("\\" accepted as "/"; empty:
  // the current directory), lists the set's files there and opens the set.
  // Nothing happens when the set is open already.
  void open(const char* dir);

  // Appends `length` bytes to the newest file, rotating first when it
  // cannot take them whole. False when the set is not open, `length`
  // exceeds max_file_size (nothing is written) or a file cannot be opened
  // or written.
  bool write(const void* data, uint64_t length);

  // Closes the current file; the set is closed until the next open.
  void close();

  bool isOpen();
  // The set's file names (without directory), smallest number first.
  std::vector<std::string> names();

 private:
  std::string nameOf(uint64_t number) const;
  std::string pathOf(uint64_t number) const;
  bool parseNumber(const std::string& name, uint64_t& number) const;
  void closeCurrent();
  void scanAndSort();
  void removeOldFiles();
  bool reopenNewest(uint64_t length);
  bool createNext();
  bool makeRoom(uint64_t length);

  GMLock lock_;
  const FileGroupConfig config_;
  // All below guarded by lock_.
  bool opened_ = false;
  std::string dir_;  // ends in "/", or empty for the current directory
  int file_ = -1;
  int64_t remaining_ = 0;          // bytes the current file may still take
  std::vector<uint64_t> numbers_;  // of the set's files, ascending
};
