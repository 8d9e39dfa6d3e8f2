/*
 * Keeps the set of damaged files in memory under one mutex and writes the whole set to disk on a
 * change. A call to note stores the entry first and then, still holding the mutex, has
 * write_locked build the text, put it in a hidden temporary file and rename that to its final
 * name. The path of the last report written is remembered, so that the next success can remove it.
 */
#include "tools/storage-service/bad_file_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/dirs.h"

bool BadFileLog::note(const std::string& name, const BadFileEntry& entry, plat::Error& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_[name] = entry;
  return write_locked(error);
}

std::vector<std::string> BadFileLog::names() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

std::string BadFileLog::report_path() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return current_;
}

bool BadFileLog::write_locked(plat::Error& error) {
  if (!plat::make_directories(report_dir_, 0700)) {
    error = plat::last_error(("make " + report_dir_).c_str());
    return false;
  }
  std::string text;
  for (const auto& [name, entry] : entries_) {
    // Names with a quote or a line break could not be read back: the report
    // carries what the format can hold.
    if (name.find_first_of("\"\n\r") != std::string::npos) continue;
    // An entry "a" of 3000000 bytes with slices of 1048576, missing slice 2 on disk 5 and slice 3
    // on disk 1, gives the line: "a" 3000000 1048576 2:5 3:1
    text += "\"" + name + "\" " + std::to_string(entry.file_size) + " " + std::to_string(entry.slice_size) + " ";
    for (size_t i = 0; i < entry.missing.size(); ++i) {
      text += (i == 0 ? "" : " ") + std::to_string(entry.missing[i].first) + ":" + std::to_string(entry.missing[i].second);
    }
    text += "\n";
  }
  // The sequence number keeps two reports of one process apart when both fall in the same
  // millisecond.
  const std::string stem = std::to_string(plat::wall_clock_ms()) + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(++sequence_);
  const std::string temporary = report_dir_ + "/." + stem + ".tmp";
  const std::string path = report_dir_ + "/" + stem + ".br";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = plat::last_error(("create " + temporary).c_str());
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = plat::last_error(("write " + path).c_str());
    ::unlink(temporary.c_str());
    return false;
  }
  // The old report goes only after the new one has its name, so a failed write leaves the old one
  // in place.
  if (!current_.empty()) ::unlink(current_.c_str());
  current_ = path;
  return true;
}
