/*
 * Appends data to the newest of a set of numbered files and moves to a higher number when a write
 * would not fit. open lists the numbers already in the directory but opens no file; the first
 * write does that through makeRoom, which reserves the bytes before write_all sends them. The
 * public methods take lock_, and the private helpers rely on it being held already. numbers_ must
 * stay ascending, since its back is the file to append to and its front the next to delete.
 */
#include "base/gmhelper/file_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/gmhelper/gm_file_system_utility.h"

namespace {

// Attempts at a fresh number when other processes take the next ones.
constexpr int kCreateAttempts = 16;

bool write_all(int fd, const char* data, uint64_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      // A signal that arrives before any byte is written is no failure, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data, so the loop goes on from the first unwritten byte.
    data += written;
    length -= uint64_t(written);
  }
  return true;
}

}  // namespace

FileGroup::FileGroup(const FileGroupConfig& config) : config_(config) {}

FileGroup::~FileGroup() { close(); }

std::string FileGroup::nameOf(uint64_t number) const {
  return std::string(config_.prefix) + "_" + std::to_string(number) + config_.extension;
}

std::string FileGroup::pathOf(uint64_t number) const { return dir_ + nameOf(number); }

bool FileGroup::parseNumber(const std::string& name, uint64_t& number) const {
  std::string head = std::string(config_.prefix) + "_";
  std::string_view tail = config_.extension;
  // Requires at least one digit: "XMemMonitor_.txt" has 16 characters, exactly head plus tail, and
  // is refused. It also keeps the length subtraction below from wrapping.
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string_view digits(name.data() + head.size(), name.size() - head.size() - tail.size());
  // "07" would parse as 7, and nameOf(7) would then name a different file.
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits 64
    // bits, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = value;
  return true;
}

void FileGroup::open(const char* dir) {
  std::string directory = dir ? dir : "";
  // normalizeDir would turn an empty text into "/", the root, so an empty one is kept for the
  // current directory.
  if (!directory.empty()) {
    GMFileSystemUtility::normalizeDir(directory);
    GMFileSystemUtility::createDirectories(directory.c_str());
  }
  GMAutoLock guard(lock_);
  if (opened_) return;
  dir_ = directory;
  closeCurrent();
  scanAndSort();
  opened_ = true;
}

void FileGroup::close() {
  GMAutoLock guard(lock_);
  if (!opened_) return;
  closeCurrent();
  opened_ = false;
}

bool FileGroup::isOpen() {
  GMAutoLock guard(lock_);
  return opened_;
}

std::vector<std::string> FileGroup::names() {
  GMAutoLock guard(lock_);
  std::vector<std::string> result;
  for (uint64_t number : numbers_) result.push_back(nameOf(number));
  return result;
}

bool FileGroup::write(const void* data, uint64_t length) {
  GMAutoLock guard(lock_);
  if (!opened_) return false;
  if (!makeRoom(length)) return false;
  return write_all(file_, static_cast<const char*>(data), length);
}

void FileGroup::closeCurrent() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  remaining_ = 0;
}

void FileGroup::scanAndSort() {
  numbers_.clear();
  DIR* listing = opendir(dir_.empty() ? "." : dir_.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    uint64_t number;
    if (parseNumber(entry->d_name, number)) numbers_.push_back(number);
  }
  closedir(listing);
  std::sort(numbers_.begin(), numbers_.end());
}

void FileGroup::removeOldFiles() {
  while (numbers_.size() > config_.max_file_num) {
    // The number leaves the list whether or not unlink succeeds; a file that is still there is
    // found again by the next scan.
    unlink(pathOf(numbers_.front()).c_str());
    numbers_.erase(numbers_.begin());
  }
}

bool FileGroup::reopenNewest(uint64_t length) {
  closeCurrent();
  if (numbers_.empty()) return false;
  int fd = ::open(pathOf(numbers_.back()).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  // With a limit of 1048576, a file of 1000000 bytes takes a write of 40000 and leaves remaining_
  // at 8576, but a write of 50000 is refused.
  if (fstat(fd, &info) != 0 || uint64_t(info.st_size) + length > config_.max_file_size) {
    ::close(fd);
    return false;
  }
  file_ = fd;
  remaining_ = int64_t(config_.max_file_size) - int64_t(info.st_size) - int64_t(length);
  return true;
}

bool FileGroup::createNext() {
  closeCurrent();
  uint64_t number = numbers_.empty() ? 1 : numbers_.back() + 1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt, ++number) {
    // O_EXCL makes creation fail if the name exists, so a number is never shared by accident.
    int fd = ::open(pathOf(number).c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process took this number
      return false;
    }
    file_ = fd;
    remaining_ = config_.max_file_size;
    numbers_.push_back(number);
    // Runs after the new number is added, so that file counts towards max_file_num: an eleventh
    // file removes the smallest number.
    removeOldFiles();
    return true;
  }
  return false;
}

bool FileGroup::makeRoom(uint64_t length) {
  if (length > config_.max_file_size) return false;
  if (file_ >= 0 && remaining_ >= int64_t(length)) {
    remaining_ -= int64_t(length);
    return true;
  }
  // Another process may have started a newer file, so the list is read again and its newest file
  // tried before a new number is taken.
  if (file_ >= 0 || !numbers_.empty()) {
    scanAndSort();
    removeOldFiles();
    if (reopenNewest(length)) return true;  // `length` already counted
  }
  if (!createNext()) return false;
  remaining_ -= int64_t(length);
  return true;
}
