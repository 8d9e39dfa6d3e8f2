/*
 * Loads the newest `.br` report of a folder into numbered records and hands them out one at a time
 * as heap copies. Each get first looks for a newer report under the exclusive lock, reparses it if
 * there is one, then answers under a shared lock. A caller begins with report number 0, receives
 * the current number, and passes that back while it walks the indexes; a mismatch gives 9.
 * repair_finished ends the cycle by deleting the file and dropping the records.
 */
#include "storage/agent/engine/bad_file_report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

#include "storage/wire/agent_log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number of at most 39 characters filling `text` exactly.
bool to_number(const std::string& text, long long& out) {
  // An empty string needs its own test: strtoll would consume nothing, stop at the terminator and
  // pass as 0.
  if (text.empty() || text.size() > 39) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so a value left from an earlier call would reject a good
  // number; a number out of range is refused through ERANGE.
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

// Makes the latest report the current one and returns true when path_ or its time changed, which
// tells get to reload. Takes no lock itself; get calls it holding lock_ exclusively.
bool BadFileReport::find_newer() {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return false;
  bool changed = false;
  // A current report that is gone (repaired, or replaced by the service)
  // does not hold newer reports back: the service may write the next one
  // within the same clock tick, so its time need not be later.
  if (!path_.empty() && ::access(path_.c_str(), F_OK) != 0) time_ns_ = INT64_MIN;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // At least one character must precede the ".br" ending.
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".br") != 0) continue;
    const std::string path = folder_ + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Widened to 64 bits before multiplying, so times compare in nanoseconds: 5 s and 20 ns become
    // 5000000020.
    const int64_t time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (path_.empty() || time > time_ns_) {
      // The replaced report is deleted from disk. When the same file was merely rewritten with a
      // later time, the paths are equal and it must stay, since reload is about to read it.
      if (!path_.empty() && path_ != path) ::unlink(path_.c_str());
      path_ = path;
      time_ns_ = time;
      changed = true;
    }
  }
  ::closedir(dir);
  return changed;
}

// Rebuilds records_ from path_ under the exclusive lock held by get. An empty or unparsable line
// ends the reading, and id_ moves on only after the whole file was taken.
void BadFileReport::reload() {
  records_.clear();
  if (path_.empty()) {
    agent_log(1, "BadFileReport::update_bad_file_report", "BadFileReport::update_bad_file_report no bad_file_report_file");
    return;
  }
  std::ifstream in(path_);
  if (!in) {
    agent_log(3, "BadFileReport::update_bad_file_report", "BadFileReport::update_bad_file_report fstream is bad");
    return;
  }
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      agent_log(3, "BadFileReport::update_bad_file_report", "getline %d failed", index);
      return;
    }
    Record record;
    if (!parse_item(index, line, record)) {
      agent_log(3, "BadFileReport::update_bad_file_report", "->parse_item line %d,解析失败", index);
      return;
    }
    // Keys run from 0 without gaps, so every index below the total that get reports finds a
    // record.
    records_[index++] = std::move(record);
  }
  ++id_;
}

// Splits one line into a quoted name, the file size, the slice size and index:disk pairs. For
// example, `"a/b/" 1000 64 0:3 5:1` gives name a/b, size 1000, slice size 64 and the slices {0,3}
// and {5,1}.
bool BadFileReport::parse_item(int index, const std::string& line, Record& out) {
  constexpr const char* kFn = "BadFileReport::parse_item";
  const size_t open = line.find('"');
  if (open == std::string::npos) {
    agent_log(3, kFn, "file_index %d bad_file_record %s find first log fail", index, line.c_str());
    return false;
  }
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos) {
    agent_log(3, kFn, "file_index %d bad_file_record %s find the second log fail", index, line.c_str());
    return false;
  }
  out.name = line.substr(open + 1, close - open - 1);
  while (!out.name.empty() && (out.name.back() == '/' || out.name.back() == '\\')) out.name.pop_back();
  if (out.name.size() > 511) out.name.resize(511);
  size_t at = close + 1;
  while (at < line.size() && is_blank(line[at])) ++at;
  size_t blank = line.find_first_of(" \t", at);
  long long size = 0;
  if (blank == std::string::npos) {
    agent_log(3, kFn, "解析badinfo长度失败,[index %d fn:%s]", index, out.name.c_str());
    return false;
  }
  if (!to_number(line.substr(at, blank - at), size) || size <= 0) {
    agent_log(3, kFn, "解析filen长度失败,[index %d fn:%s] item.file_size<=0", index, out.name.c_str());
    return false;
  }
  out.file_size = static_cast<uint64_t>(size);
  at = blank;
  while (at < line.size() && is_blank(line[at])) ++at;
  blank = line.find_first_of(" \t", at);
  long long slice = 0;
  // A blank must follow the slice size, even when no pairs come after it.
  if (blank == std::string::npos || !to_number(line.substr(at, blank - at), slice)) {
    agent_log(3, kFn, "解析badinfo切片长度失败,[fn:%s]", out.name.c_str());
    return false;
  }
  out.slice_size = static_cast<int32_t>(slice);
  at = blank;
  while (true) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at >= line.size()) return true;
    const size_t colon = line.find(':', at);
    long long slice_index = 0;
    if (colon == std::string::npos || !to_number(line.substr(at, colon - at), slice_index)) {
      agent_log(3, kFn, "解析get indx 失败未开始,[fn:%s,%s]", out.name.c_str(), line.c_str() + at);
      return true;  // the pairs so far stay
    }
    at = colon;
    while (at < line.size() && line[at] == ':') ++at;
    const size_t end = line.find_first_of(" \t", at);
    long long disk = 0;
    const bool last = end == std::string::npos;
    const std::string number = line.substr(at, last ? std::string::npos : end - at);
    if (!to_number(number, disk) || (last && disk < 0)) {
      agent_log(3, kFn, "解析磁盘序号失败 [%s,%llu,%u,%u,lsize:%u]", out.name.c_str(),
                static_cast<unsigned long long>(out.file_size), static_cast<unsigned>(out.slice_size),
                static_cast<unsigned>(slice_index), static_cast<unsigned>(out.slices.size()));
      return false;
    }
    out.slices.push_back(MissSlice{static_cast<int32_t>(slice_index), static_cast<int32_t>(disk)});
    if (last) return true;
    at = end;
  }
}

// Returns 0 with a copy in `out`, 22 for a null argument, 9 for an outdated report number, 2 for
// an index without a record, or 12 when memory runs out. The copy is independent of later reloads
// and must be given back through release.
int32_t BadFileReport::get(int32_t* report_id, int32_t index, int32_t* total, BadFile** out) {
  if (out != nullptr) *out = nullptr;
  if (report_id == nullptr || total == nullptr || out == nullptr) return 22;
  {
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (find_newer()) reload();
  }
  // Another thread may load a newer report between the two locks, so the number is compared under
  // the same hold that copies the record.
  std::shared_lock<std::shared_mutex> hold(lock_);
  if (*report_id != 0 && *report_id != id_) {
    agent_log(3, "BadFileReport::get_miss_file_report", "have new bad file report,m_bad_file_id %d != bad_file_id %d",
              id_, *report_id);
    return 9;
  }
  if (*report_id == 0) *report_id = id_;
  *total = static_cast<int32_t>(records_.size());
  const auto it = records_.find(index);
  if (it == records_.end()) return 2;
  auto* record = new (std::nothrow) BadFile{};
  if (record == nullptr) {
    agent_log(3, "BadFileReport::get_miss_file_report", "new BadFile failed");
    return 12;
  }
  const Record& r = it->second;
  record->slices = r.slices.empty() ? nullptr : new (std::nothrow) MissSlice[r.slices.size()];
  if (!r.slices.empty() && record->slices == nullptr) {
    agent_log(3, "BadFileReport::get_miss_file_report", " new MissSlice[%d] failed", static_cast<int>(r.slices.size()));
    delete record;
    return 12;
  }
  std::snprintf(record->name, sizeof record->name, "%s", r.name.c_str());
  record->file_size = r.file_size;
  record->slice_size = r.slice_size;
  record->slice_count = static_cast<uint32_t>(r.slices.size());
  if (!r.slices.empty()) std::memcpy(record->slices, r.slices.data(), sizeof(MissSlice) * r.slices.size());
  *out = record;
  return 0;
}

// Counterpart of get: the slice array is a separate allocation and goes first. Null is accepted,
// as is a record without slices.
void BadFileReport::release(BadFile* record) {
  if (record == nullptr) return;
  delete[] record->slices;
  delete record;
}

// path_ and id_ stay as they are; the next find_newer notices the file is gone and then accepts a
// report of any time. Until one is loaded, get with this number reports a total of 0 and returns
// 2.
int32_t BadFileReport::repair_finished(int32_t report_id) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (report_id != id_) return 9;
  if (!path_.empty()) ::unlink(path_.c_str());
  records_.clear();
  return 0;
}

// Neither looks for a newer report nor treats 0 as "current" the way get does: the number must
// equal id_, otherwise the result is null.
const char* BadFileReport::name(int32_t report_id) {
  std::shared_lock<std::shared_mutex> hold(lock_);
  if (report_id != id_) {
    agent_log(1, "BadFileReport::get_bad_file_report_name", "NEW_BAD_REPORT!");
    return nullptr;
  }
  return path_.c_str();
}
