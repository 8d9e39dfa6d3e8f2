// A file written beside its target and put in the target's place only when
// it is complete, so that a failed or abandoned write leaves whatever the
// target held before untouched. The new file is created exclusively (never
// through a link another user laid), in the target's folder (a rename within
// one file system), under a hidden name (".export-XXXXXX.part"); it gets the
// mode of the file it replaces, or, for a new target, the mode a newly
// created file would get (0666 less the umask).
//
// The new file stays locked (flock) while its owner holds it, so a process
// that was killed in the middle leaves an unlocked one: the next create in
// that folder removes such stale files of this user, and leaves those of
// a process still writing.
//
// Not thread-safe; one owner. The destructor abandons an uncommitted file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace plat {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the empty new file for `target`, after removing the stale new
  // files of killed writers in its folder. False with `error` set (the
  // folder is missing, read-only, not ours to write, or full; EACCES too
  // for a target this user may not write, see read_only_file); nothing is
  // left behind then. A file already begun is abandoned first.
  bool create(const std::string& target, Error& error);
  // The new file's path ("" before create and after commit or abandon).
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Flushes the new file to disk and renames it over the target. False
  // with `error` set when that fails; the new file is then removed and the
  // target is as it was.
  bool commit(Error& error);
  // Removes the new file; the target is as it was.
  void abandon();
  // True when the new file was removed or moved away by someone else since
  // create: what is written to it is lost, and commit would fail.
  bool lost() const;

 private:
  std::string target_;
  std::string path_;
  int lock_fd_ = -1;  // holds the new file's lock; -1 without one
};

// True when `path` exists and is a file this user may not write, or one of
// the user's own without its owner's write bit (read-only on purpose, also
// for the superuser): its replacement would take its mode and could not be
// written either, so it is not replaced.
bool read_only_file(const std::string& path);

// Bytes free to this user on the file system that holds `path`; -1 when
// it cannot be told.
int64_t free_bytes(const std::string& path);

// The size of a regular file; -1 when it is missing or unreadable.
int64_t file_size(const std::string& path);

}  // namespace plat
