/*
 * Searches the update folders and deletes from them, keeping its state in the file system alone.
 * DeleteFolder removes a whole tree through directory descriptors, while DropDownload clears up
 * after one known download. DropUnfinishedDownloads sweeps the version folders under a root and
 * uses file locks to tell abandoned files from those in progress. Both Drop functions try rmdir
 * without checking first, relying on it to fail for a folder that still holds something.
 */
#include "update/updsvc/upd_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "update/updsvc/upd_log.h"
#include "update/updsvc/update_signature.h"

// The order comes from readdir, so with several matches the choice is not defined. `name` is
// written only on success, and a file of another user is passed over.
bool SearchFile(const std::string& folder, const std::string& extension, std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    UPD_LOG(writeWarning, " SearchFile 打开文件夹%s失败,ec:%d", folder.c_str(), errno);
    return false;
  }
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    // Names shorter than the extension are skipped here, as the subtraction in the next test would
    // otherwise wrap around.
    if (entry_name == "." || entry_name == ".." || entry_name.size() < extension.size()) continue;
    if (entry_name.compare(entry_name.size() - extension.size(), extension.size(), extension) != 0) continue;
    if (!IsOwnRegularFile(folder + "/" + entry_name)) continue;
    name = entry_name;
    found = true;
    UPD_LOG(writeMessage, "[AUTOUP] 在文件夹 %s 中找到文件:%s", folder.c_str(), name.c_str());
    break;
  }
  ::closedir(dir);
  return found;
}

bool IsOwnRegularFile(const std::string& path) {
  struct stat st;
  // lstat describes a link itself, not its target, so a link to a regular file fails S_ISREG.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

namespace {

// Removes the entries of the open directory `fd` and below, never leaving it.
bool clear_dir(int fd) {
  // fdopendir takes over `fd`, and closedir then closes it. The descriptor has to be closed by
  // hand only when this call fails.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // A failure is remembered but does not stop the loop, so as much as possible is still removed.
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link after the fstatat
      // above.
      int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !clear_dir(child)) ok = false;
      if (::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

bool DeleteFolder(const std::string& root, const std::string& folder) {
  // With root "/a", "/a/b" passes, "/a/" is too short, and "/ab/c" fails because the character
  // after the root is not a slash. Any "/.." is refused, even at the start of a name such as
  // "/a/..x".
  if (root.empty() || folder.size() <= root.size() + 1 || folder.compare(0, root.size(), root) != 0 ||
      folder[root.size()] != '/' || folder.find("/..") != std::string::npos)
    return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = clear_dir(fd);
  // rmdir is tried even after a partial failure, but the result is true only when both steps
  // succeeded.
  return ::rmdir(folder.c_str()) == 0 && ok;
}

namespace {

// Unlike SearchFile, this wants at least one character before the ending, so a file named just
// ".part" does not match.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Empty for "x" and for "/x", so that DropDownload leaves the working directory and "/" alone.
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The names of the entries of `folder` (none when it cannot be read).
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  ::closedir(dir);
  // The names are collected and the folder closed before the caller starts deleting, so no
  // deletion happens during a readdir loop.
  return names;
}

}  // namespace

void DropDownload(const std::string& path) {
  const std::string part = path + kPartSuffix;
  ::unlink(part.c_str());
  ::unlink((part + update_signature::kSuffix).c_str());
  // rmdir removes only an empty folder.
  const std::string folder = folder_of(path);
  if (!folder.empty()) ::rmdir(folder.c_str());
}

void DropUnfinishedDownloads(const std::string& root, const std::string& temp_name) {
  const std::string part_manifest = std::string(kPartSuffix) + update_signature::kSuffix;
  for (const std::string& version : entries(root)) {
    const std::string version_dir = root + "/" + version;
    for (const char* kind : {"updator", "pkg"}) {
      const std::string folder = version_dir + "/" + kind;
      for (const std::string& name : entries(folder)) {
        if (name != temp_name && !ends_with(name, kPartSuffix) && !ends_with(name, part_manifest)) continue;
        const std::string path = folder + "/" + name;
        // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOFOLLOW refuses a
        // link. The checks that follow use the descriptor, so they describe the file that was
        // opened.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // Removed under the lock: a download cannot take it in between.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          UPD_LOG(writeMessage, "[AUTOUP] 删除未完成的下载:%s", path.c_str());
          ::unlink(path.c_str());
        }
        ::close(fd);
      }
      ::rmdir(folder.c_str());
    }
    ::rmdir(version_dir.c_str());
  }
}
