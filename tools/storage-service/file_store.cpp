/*
 * Turns each path into a descriptor of the parent directory and a last name, then works relative
 * to that descriptor. Calls by handle instead look up a shared open file under the table lock and
 * do their I/O after releasing it. Attributes live in a sibling file that is read whole, modified
 * in memory and replaced by a rename while one of the striped locks is held. Readers of attributes
 * take no lock, because the rename shows them either the old or the new record.
 */
#include "tools/storage-service/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/dirs.h"
#include "storage/common/sa_error.h"
#include "tools/storage-service/path_guard.h"

// Owns the descriptor and closes it when the last shared pointer goes. A handle closed during
// another thread's read or write therefore leaves that call a valid descriptor, and the number
// cannot be reused under it.
struct FileStore::OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }
  const int fd;
};

namespace {

constexpr uint32_t kExtSize = kExtAttrArea;

// The bytes of this struct are the file format. The zero initialisers matter, since a file without
// a stored record is reported with these values.
struct AttrRecord {
  InlineAttr inline_attr = {};
  uint8_t ext[kExtSize] = {};
};
// 16 inline bytes and 128 extended bytes with no padding. A different size would no longer match
// the records already on disk.
static_assert(sizeof(AttrRecord) == 144);

std::string attr_name(const std::string& name) { return kAttrPrefix + name; }

// Drops the part below a millisecond: 2 s and 5999999 ns give 2005.
uint64_t ms_of(const timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000; }

// A path resolved to its parent directory; closes the directory when done.
class Resolved {
 public:
  // Checks the syntax first, then the length, and opens the parent only for a path that passes
  // both. A path rejected here leaves the name empty, just like the root, so callers must test
  // error() before is_root().
  Resolved(int root_fd, const std::string& path) {
    std::vector<std::string> components;
    if (!split_service_path(path, components)) {
      error_ = sa_err::kInvalid;
      return;
    }
    if (path.size() > kXsMaxString) {
      error_ = sa_err::kNameTooLong;
      return;
    }
    error_ = static_cast<uint32_t>(open_parent(root_fd, components, parent_));
  }
  ~Resolved() {
    if (parent_.fd >= 0) ::close(parent_.fd);
  }
  // A copy would close the same descriptor twice.
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;

  uint32_t error() const { return error_; }
  bool is_root() const { return parent_.name.empty(); }
  // Borrowed: the descriptor is valid only while this object lives, so callers keep it in scope
  // until their last sync.
  int dir() const { return parent_.fd; }
  const char* name() const { return parent_.name.c_str(); }
  const std::string& name_string() const { return parent_.name; }

 private:
  ParentDir parent_;
  uint32_t error_ = 0;
};

uint32_t errno_value() { return static_cast<uint32_t>(errno); }

// A missing, unreadable or short record comes back as all zeros and no error is reported, so a
// file without a record needs no special case in the callers.
AttrRecord read_attrs(int dir, const std::string& name) {
  AttrRecord record;
  const int fd = openat(dir, attr_name(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record))) record = {};
    ::close(fd);
  }
  return record;
}

// Replaces the attribute record through a temporary file, synced before
// and after the rename, so a crash leaves the old or the new record whole.
uint32_t write_attrs(int dir, const std::string& name, const AttrRecord& record) {
  const std::string temporary = attr_name(name) + ".tmp";
  // O_TRUNC allows a temporary file left by a crash to be reused. The name is fixed for each file,
  // so the caller must hold attr_lock().
  const int fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_value();
  const bool ok = pwrite(fd, &record, sizeof(record), 0) == static_cast<ssize_t>(sizeof(record)) && fdatasync(fd) == 0;
  // Saved before close(), which may change errno.
  const uint32_t error = ok ? 0 : errno_value();
  ::close(fd);
  if (!ok || renameat(dir, temporary.c_str(), dir, attr_name(name).c_str()) != 0) {
    // Picks the error of the step that failed, and reads it before the unlink below can overwrite
    // errno.
    const uint32_t e = ok ? errno_value() : error;
    unlinkat(dir, temporary.c_str(), 0);
    return e;
  }
  fsync(dir);
  return 0;
}

// The regular file `name` in `dir` exists (no symbolic link).
uint32_t check_regular(int dir, const char* name) {
  struct stat info{};
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno_value();
  // The same number that an open with O_NOFOLLOW gives for a link, so callers get one answer
  // whichever check meets it.
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (S_ISDIR(info.st_mode)) return sa_err::kIsDir;
  if (!S_ISREG(info.st_mode)) return sa_err::kInvalid;
  return 0;
}

// 0 when `r` names an existing regular file, else why not.
uint32_t existing_file(const Resolved& r) {
  if (r.error() != 0) return r.error();
  if (r.is_root()) return sa_err::kIsDir;
  return check_regular(r.dir(), r.name());
}

// Removes the contents depth first and then the directory itself. It goes on after a failure, so
// as much as possible is removed, but returns the first error and then keeps the directory. Links
// are unlinked and not followed.
uint32_t remove_tree(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_value();
  // On success the stream owns fd, and closedir() closes it. Only the failure branch closes it by
  // hand.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return errno_value();
  }
  uint32_t result = 0;
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info{};
    // An entry that has vanished meanwhile needs no removal. If it is in fact still there,
    // removing the directory below fails and reports it.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const uint32_t e = S_ISDIR(info.st_mode) ? remove_tree(fd, entry->d_name)
                                             : (unlinkat(fd, entry->d_name, 0) == 0 ? 0 : errno_value());
    if (e != 0 && result == 0) result = e;
  }
  closedir(listing);
  if (result == 0 && unlinkat(dir, name, AT_REMOVEDIR) != 0) result = errno_value();
  return result;
}

}  // namespace

std::unique_ptr<FileStore> FileStore::open(const std::string& root, plat::Error& error) {
  if (!plat::make_directories(root, 0700)) {
    error = plat::last_error(("data directory " + root).c_str());
    return nullptr;
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = plat::last_error(("open data directory " + root).c_str());
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. The store takes over the
  // descriptor and closes it in its destructor.
  return std::unique_ptr<FileStore>(new FileStore(fd));
}

FileStore::~FileStore() { ::close(root_fd_); }

// Returns a shared pointer, not a descriptor, so that the caller can release the lock at once and
// still keep the file open during its I/O.
std::shared_ptr<FileStore::OpenFile> FileStore::find(uint64_t handle) const {
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// Holding the shared pointer keeps the source descriptor open during the fcntl call. The duplicate
// remains usable after the handle is closed, and -1 is also the result when duplicating fails.
int FileStore::duplicate_fd(uint64_t handle) const {
  const auto file = find(handle);
  return file ? ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// Takes ownership of fd. Numbers count up from 1 and are not reused after a close, so a stale
// handle does not reach a newer file, and 0 is free to mean no handle.
uint64_t FileStore::add(int fd) {
  std::lock_guard lock(mutex_);
  const uint64_t handle = next_handle_++;
  handles_.emplace(handle, std::make_shared<OpenFile>(fd));
  return handle;
}

// Mixes the directory's inode with the name, so two paths to the same directory give the same
// lock. Different files may share one of the 16 locks, which only makes them wait for each other.
// For that reason a thread must not take a second one while holding the first: it could be the
// same mutex. A failed fstat counts as inode 0 and still picks a lock.
std::mutex& FileStore::attr_lock(int dir, const std::string& name) {
  struct stat info{};
  const uint64_t ino = fstat(dir, &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
  const size_t mix = std::hash<std::string>{}(name) ^ static_cast<size_t>(ino * 0x9E3779B97F4A7C15ull);
  return attr_locks_[mix % attr_locks_.size()];
}

size_t FileStore::open_handles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

uint32_t FileStore::create_dir(const std::string& path) {
  Resolved r(root_fd_, path);
  if (r.error() != 0) return r.error();
  if (r.is_root()) return sa_err::kDirExists;
  // EEXIST is reported for an entry of any type with this name, not just for a directory.
  if (mkdirat(r.dir(), r.name(), 0700) != 0) return errno == EEXIST ? sa_err::kDirExists : errno_value();
  fsync(r.dir());
  return 0;
}

uint32_t FileStore::delete_dir(const std::string& path, bool recursive) {
  Resolved r(root_fd_, path);
  if (r.error() != 0) return r.error();
  if (r.is_root()) return sa_err::kInvalid;  // the root itself stays
  struct stat info{};
  if (fstatat(r.dir(), r.name(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno_value();
  if (!S_ISDIR(info.st_mode)) return sa_err::kNotDir;
  // A recursive delete that fails may already have removed part of the contents.
  const uint32_t e = recursive ? remove_tree(r.dir(), r.name())
                               : (unlinkat(r.dir(), r.name(), AT_REMOVEDIR) == 0 ? 0 : errno_value());
  if (e == 0) fsync(r.dir());
  // POSIX lets a non-empty directory be reported as EEXIST or ENOTEMPTY. The first is mapped here
  // and the second passes through unchanged.
  return e == EEXIST ? sa_err::kNotEmpty : e;
}

uint32_t FileStore::list_dir(const std::string& path, std::vector<DirEntry>& dirs, std::vector<FileEntry>& files) {
  dirs.clear();
  files.clear();
  Resolved r(root_fd_, path);
  if (r.error() != 0) return r.error();
  // A fresh open of the directory: a dup would share (and keep) the read
  // position of an earlier listing.
  const int fd = openat(r.dir(), r.is_root() ? "." : r.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_value();
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return errno_value();
  }
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // The prefix test hides the attribute records and also their temporary files, whose names
    // begin the same way.
    if (name == "." || name == ".." || name.rfind(kAttrPrefix, 0) == 0 || name.size() > kXsMaxString) continue;
    struct stat info{};
    // An entry deleted since readdir() returned it is left out and does not fail the listing.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      dirs.push_back({name, ms_of(info.st_mtim)});
    } else if (S_ISREG(info.st_mode)) {
      files.push_back({name, static_cast<uint64_t>(info.st_size), ms_of(info.st_mtim), ms_of(info.st_ctim),
                       read_attrs(fd, name).inline_attr});
    }
  }
  closedir(listing);
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return 0;
}

// Covers one level and inherits what list_dir() leaves out. Two files with value1 10 and 20 beside
// one subdirectory give value0 30, value2 2 and value3 1. On an error the caller's statistic is
// left as it was.
uint32_t FileStore::dir_statistic(const std::string& path, DirStatistic& statistic) {
  std::vector<DirEntry> dirs;
  std::vector<FileEntry> files;
  const uint32_t e = list_dir(path, dirs, files);
  if (e != 0) return e;
  statistic = {};
  for (const auto& f : files) statistic.value0 += f.value1;
  statistic.value2 = static_cast<uint32_t>(files.size());
  statistic.value3 = static_cast<uint32_t>(dirs.size());
  return 0;
}

uint32_t FileStore::create_file(const std::string& path, const InlineAttr* inline_attr, bool open_it, uint64_t& handle) {
  handle = 0;
  Resolved r(root_fd_, path);
  if (r.error() != 0) return r.error();
  if (r.is_root()) return sa_err::kIsDir;
  // O_EXCL makes the existence test and the creation one step, so of two callers creating the same
  // name only one succeeds. It refuses an existing link too.
  const int fd = openat(r.dir(), r.name(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_value();
  // Written even when no inline block is given, so that zeros replace any record left behind by an
  // earlier file of this name.
  AttrRecord record;
  if (inline_attr != nullptr) record.inline_attr = *inline_attr;
  uint32_t e = 0;
  {
    std::lock_guard hold(attr_lock(r.dir(), r.name_string()));
    e = write_attrs(r.dir(), r.name_string(), record);
  }
  // Comes after the record is in place, so one sync covers both new names.
  if (e == 0 && fsync(r.dir()) != 0) e = errno_value();
  if (e != 0) {
    ::close(fd);
    // Takes the new file away again, so that a retry is not refused because the name exists.
    unlinkat(r.dir(), r.name(), 0);
    return e;
  }
  // From here either the handle table owns the descriptor or it is closed at once.
  if (open_it) {
    handle = add(fd);
  } else {
    ::close(fd);
  }
  return 0;
}

uint32_t FileStore::open_file(const std::string& path, uint64_t& handle) {
  handle = 0;
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  // O_NOFOLLOW is still needed after the check, because the name may have become a link in
  // between.
  const int fd = openat(r.dir(), r.name(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_value();
  handle = add(fd);
  return 0;
}

uint32_t FileStore::close_file(uint64_t handle) {
  std::lock_guard lock(mutex_);
  return handles_.erase(handle) == 1 ? 0 : sa_err::kBadHandle;
}

uint32_t FileStore::delete_file(const std::string& path) {
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  if (unlinkat(r.dir(), r.name(), 0) != 0) return errno_value();
  // The file goes first: a crash between the two steps leaves only a record that listings hide and
  // the next create overwrites. The result is ignored because a file need not have a record.
  unlinkat(r.dir(), attr_name(r.name_string()).c_str(), 0);
  fsync(r.dir());
  return 0;
}

uint32_t FileStore::move(const std::string& source, const std::string& destination, bool replace) {
  Resolved from(root_fd_, source);
  if (from.error() != 0) return from.error();
  Resolved to(root_fd_, destination);
  if (to.error() != 0) return to.error();
  if (from.is_root() || to.is_root()) return sa_err::kInvalid;
  struct stat info{};
  if (fstatat(from.dir(), from.name(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno_value();
  if (S_ISLNK(info.st_mode)) return ELOOP;
  // With RENAME_NOREPLACE the kernel refuses an existing destination within the rename itself, so
  // no other caller can slip in between a test and the move.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(from.dir(), from.name(), to.dir(), to.name(), flags) != 0) return errno_value();
  // A directory carries the records of its files along inside it, so just a regular file needs
  // this second rename. A missing record is no error.
  if (S_ISREG(info.st_mode)) {
    renameat(from.dir(), attr_name(from.name_string()).c_str(), to.dir(), attr_name(to.name_string()).c_str());
  }
  // The rename changes both parents, so both are synced.
  fsync(from.dir());
  fsync(to.dir());
  return 0;
}

uint32_t FileStore::flush(const std::string& path) {
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  const int fd = openat(r.dir(), r.name(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_value();
  // Unwritten data belongs to the file and not to a descriptor, so this also flushes what was
  // written through other handles.
  const uint32_t e = fdatasync(fd) == 0 ? 0 : errno_value();
  ::close(fd);
  return e;
}

uint32_t FileStore::set_end(const std::string& path, uint64_t end, const InlineAttr* inline_attr) {
  // off_t is signed, and a larger value would turn negative in the cast below.
  if (end > static_cast<uint64_t>(INT64_MAX)) return sa_err::kInvalid;
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  const int fd = openat(r.dir(), r.name(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_value();
  // The new length is on disk before the attributes change, and a failure here leaves the record
  // alone.
  uint32_t e = ftruncate(fd, static_cast<off_t>(end)) == 0 && fdatasync(fd) == 0 ? 0 : errno_value();
  ::close(fd);
  if (e == 0 && inline_attr != nullptr) {
    std::lock_guard hold(attr_lock(r.dir(), r.name_string()));
    // Reads the old record first, so that the extended area survives a change of the inline block.
    AttrRecord record = read_attrs(r.dir(), r.name_string());
    record.inline_attr = *inline_attr;
    e = write_attrs(r.dir(), r.name_string(), record);
  }
  return e;
}

uint32_t FileStore::read(uint64_t handle, uint64_t offset, uint32_t length, uint8_t* out, uint32_t& got) {
  got = 0;
  const auto file = find(handle);
  if (!file) return sa_err::kBadHandle;
  // Keeps offset + length within off_t. The limit is reduced instead of adding to offset, which
  // could wrap: with length 20, an offset of INT64_MAX - 10 is refused.
  if (offset > static_cast<uint64_t>(INT64_MAX) - length) return sa_err::kInvalid;
  // pread may return fewer bytes than asked, so the loop continues from got. Length 0 returns
  // success without reading, even past the end of the file.
  while (got < length) {
    const ssize_t n = pread(file->fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_value();
    if (n == 0) return sa_err::kEndOfFile;
    got += static_cast<uint32_t>(n);
  }
  return 0;
}

uint32_t FileStore::write(uint64_t handle, uint64_t offset, const uint8_t* data, uint32_t length) {
  const auto file = find(handle);
  if (!file) return sa_err::kBadHandle;
  if (offset > static_cast<uint64_t>(INT64_MAX) - length) return sa_err::kInvalid;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(file->fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is treated as a full disk, as repeating it could loop
    // forever. Bytes written before a failure stay in the file.
    if (n <= 0) return n < 0 ? errno_value() : sa_err::kNoSpace;
    done += static_cast<uint32_t>(n);
  }
  // Acknowledged means on disk.
  return fdatasync(file->fd) == 0 ? 0 : errno_value();
}

uint32_t FileStore::get_attr(const std::string& path, FileAttr& attr) {
  attr = {};
  Resolved r(root_fd_, path);
  if (r.error() != 0) return r.error();
  struct stat info{};
  // The root has no name within a parent, so its own descriptor is examined instead.
  if (r.is_root() ? fstat(r.dir(), &info) != 0 : fstatat(r.dir(), r.name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno_value();
  }
  if (S_ISLNK(info.st_mode)) return ELOOP;
  attr.entry_flag = S_ISREG(info.st_mode) ? 0 : 1;  // not a file: the length query reports 2
  attr.length = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
  attr.value16 = ms_of(info.st_mtim);
  attr.value24 = ms_of(info.st_ctim);
  attr.value32 = ms_of(info.st_atim);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  attr.value68 = info.st_mode & 07777;
  if (S_ISREG(info.st_mode) && !r.is_root()) attr.inline_attr = read_attrs(r.dir(), r.name_string()).inline_attr;
  return 0;
}

uint32_t FileStore::set_inline(const std::string& path, uint32_t offset, uint32_t length, const uint8_t* bytes,
                               InlineAttr& result) {
  // Written so that the sum cannot wrap. Offset 8 with length 4294967292 would add up to 4 in 32
  // bits, but here the length is compared with 8 and refused.
  if (offset > 16 || length > 16 - offset) return sa_err::kInvalid;
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  // Held from the read to the replacement, so a change made by another thread in between is not
  // lost.
  std::lock_guard hold(attr_lock(r.dir(), r.name_string()));
  AttrRecord record = read_attrs(r.dir(), r.name_string());
  if (length > 0) std::memcpy(record.inline_attr.data() + offset, bytes, length);
  // Set before the write, so the caller also gets the intended block when storing it fails.
  result = record.inline_attr;
  return write_attrs(r.dir(), r.name_string(), record);
}

uint32_t FileStore::set_ext(const std::string& path, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  // An offset of 128 passes with length 0 and changes no byte, though the record is still
  // rewritten.
  if (offset > kExtSize || length > kExtSize - offset) return sa_err::kInvalid;
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  std::lock_guard hold(attr_lock(r.dir(), r.name_string()));
  AttrRecord record = read_attrs(r.dir(), r.name_string());
  if (length > 0) std::memcpy(record.ext + offset, bytes, length);  // bytes may be null when empty
  return write_attrs(r.dir(), r.name_string(), record);
}

uint32_t FileStore::get_ext(const std::string& path, uint32_t offset, uint32_t length, uint8_t* out) {
  if (offset > kExtSize || length > kExtSize - offset) return sa_err::kInvalid;
  Resolved r(root_fd_, path);
  if (const uint32_t e = existing_file(r)) return e;
  // Needs no lock, since a record is replaced by rename and never changed in place.
  const AttrRecord record = read_attrs(r.dir(), r.name_string());
  if (length > 0) std::memcpy(out, record.ext + offset, length);
  return 0;
}

void FileStore::space(uint64_t& total, uint64_t& free) const {
  struct statvfs info{};
  if (fstatvfs(root_fd_, &info) != 0) {
    total = free = 0;
    return;
  }
  total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  // f_bavail leaves out the blocks reserved for privileged users, so free can be less than the
  // unused space. Both counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
  free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}
