// FileStore: the service's files and directories under its data root, and
// the table of open handles.
//
// Every path goes through path_guard.h, so nothing outside the root is ever
// touched. Results are the storage stack's error numbers (0, the Linux
// errno values, the system's own 300+). Each file may have an attribute
// record beside it (".sa-attr.<name>": the 16-byte inline block and the
// 128-byte extended area), moved and deleted with it and hidden from
// listings.
//
// Data safety: a write is on disk (fdatasync) before write() returns 0;
// creates, deletes, moves and attribute changes sync the directory they
// change. Thread-safe: the handle table has its own lock, and one handle
// may be read and written from several threads (positioned I/O). Changes
// of one file's attribute record (create, set_end, set_inline, set_ext)
// are serialised: each reads, modifies and replaces the whole record
// through one temporary name, so two at once would lose one's update or
// fail on the other's vanished temporary file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "storage/wire/msg_file.h"
#include "storage/wire/wire_records.h"

class FileStore {
 public:
  // Opens (creating when missing, mode 0700) the data root; null with
  // `error` set when it cannot be used.
  static std::unique_ptr<FileStore> open(const std::string& root, plat::Error& error);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  uint32_t create_dir(const std::string& path);
  // `recursive`: remove everything inside too; else the directory must be
  // empty (39).
  uint32_t delete_dir(const std::string& path, bool recursive);
  // Entries sorted by name, directories and files apart.
  uint32_t list_dir(const std::string& path, std::vector<DirEntry>& dirs, std::vector<FileEntry>& files);
  uint32_t dir_statistic(const std::string& path, DirStatistic& statistic);

  // Creates a new file (17 when it exists); `handle` is set when `open_it`.
  uint32_t create_file(const std::string& path, const InlineAttr* inline_attr, bool open_it, uint64_t& handle);
  uint32_t open_file(const std::string& path, uint64_t& handle);
  uint32_t close_file(uint64_t handle);
  uint32_t delete_file(const std::string& path);
  uint32_t move(const std::string& source, const std::string& destination, bool replace);
  uint32_t flush(const std::string& path);
  uint32_t set_end(const std::string& path, uint64_t end, const InlineAttr* inline_attr);

  // Reads up to `length` bytes at `offset`; 0 with all of them, 302 when the
  // file ends first (`got` may then be above 0).
  uint32_t read(uint64_t handle, uint64_t offset, uint32_t length, uint8_t* out, uint32_t& got);
  uint32_t write(uint64_t handle, uint64_t offset, const uint8_t* data, uint32_t length);

  uint32_t get_attr(const std::string& path, FileAttr& attr);
  // Replaces `length` bytes of the inline block at `offset` (<= 16 in all);
  // `result` gets the whole new block.
  uint32_t set_inline(const std::string& path, uint32_t offset, uint32_t length, const uint8_t* bytes, InlineAttr& result);
  uint32_t set_ext(const std::string& path, uint32_t offset, const uint8_t* bytes, uint32_t length);
  uint32_t get_ext(const std::string& path, uint32_t offset, uint32_t length, uint8_t* out);

  // A new descriptor of the open file `handle` (the caller closes it), or
  // -1 when the handle is unknown.
  int duplicate_fd(uint64_t handle) const;

  // Capacity and free bytes of the file system under the root.
  void space(uint64_t& total, uint64_t& free) const;
  size_t open_handles() const;

 private:
  struct OpenFile;
  explicit FileStore(int root_fd) : root_fd_(root_fd) {}
  std::shared_ptr<OpenFile> find(uint64_t handle) const;
  uint64_t add(int fd);
  // The lock of the attribute record of `name` in the directory `dir`.
  std::mutex& attr_lock(int dir, const std::string& name);

  const int root_fd_;
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<OpenFile>> handles_;  // guarded by mutex_
  uint64_t next_handle_ = 1;                                // guarded by mutex_
  // Striped by directory and name; each guards the attribute records (and
  // their temporary files) of the files that map to it.
  std::array<std::mutex, 16> attr_locks_;
};
