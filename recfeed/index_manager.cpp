#include "recfeed/index_manager.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/gmhelper/gm_ref_counter.h"
#include "base/gmhelper/gm_sys_event.h"
#include "recfeed/feed_log.h"
#include "recfeed/file_reader.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

// Both sessions are shared by the waiting thread and every operation in
// flight: each holds a reference, so the last completion may still touch the
// session after the waiter has woken.

// Waits for `done` in short slices, so that a stop (`running` cleared)
// ends the wait at once; the late completions keep their session alive.
// False when stopped first.
bool wait_done(GMSysEvent& done, const std::atomic<bool>* running) {
  while (done.wait(IndexManager::kStopCheckMs) != 1) {
    if (running != nullptr && !running->load()) return false;
  }
  return true;
}

class ListDirSession final : public IContentDirNT, public GMRefCounterBase<ListDirSession> {
 public:
  explicit ListDirSession(IStorageAccess& storage) : storage_(storage) { done_.create(false); }

  int run(const std::string& directory, const std::atomic<bool>* running) {
    AddRef();
    storage_.asyn_list_dir(directory, this, 0, kStorageTimeoutMs);
    if (!wait_done(done_, running)) return static_cast<int>(sa_err::kCanceled);
    return error_.load();
  }

  void on_list_dir(int ret, const char* path, const VLDirContent* content,
                   uint64_t context) override {
    std::string listed = path != nullptr ? path : "";
    if (ret != 0) {
      error_.store(ret);
    } else if (context == 0) {
      for (const auto& [name, entry] : content->entries) {
        if (!entry.is_directory()) continue;
        pending_.fetch_add(1);
        AddRef();
        storage_.asyn_list_dir(listed + "/" + name, this, 1, kStorageTimeoutMs);
      }
    } else {
      std::string dir = last_path_component(listed);
      std::lock_guard lock(mutex_);
      for (const auto& [name, entry] : content->entries) {
        if (entry.is_directory()) continue;
        if (is_data_file(name)) {
          lengths_[dir + "/" + name] = entry.file_len;
        } else if (is_index_file(name)) {
          index_paths_.push_back(listed + "/" + name);
        }
      }
    }
    if (pending_.fetch_sub(1) == 1) done_.set();
    Release();
  }

  // Valid after run() returned.
  std::vector<std::string> index_paths_;    // guarded by mutex_ until done
  std::map<std::string, uint64_t> lengths_;  // guarded by mutex_ until done

 private:
  friend class GMRefCounterBase<ListDirSession>;
  ~ListDirSession() = default;

  IStorageAccess& storage_;
  std::mutex mutex_;
  std::atomic<int> error_{0};
  std::atomic<int> pending_{1};
  GMSysEvent done_;
};

class ReadIndexSession final : public IOpenFileNT,
                               public IReadFileNT,
                               public ICloseFileNT,
                               public GMRefCounterBase<ReadIndexSession> {
 public:
  ReadIndexSession(IStorageAccess& storage, IndexManager& manager, std::vector<std::string> paths)
      : storage_(storage), manager_(manager), paths_(std::move(paths)) {
    done_.create(false);
  }

  int run(const std::atomic<bool>* running) {
    if (paths_.empty()) return 0;
    for (uint32_t i = 0; i < IndexManager::kMaxFilesInFlight; ++i) {
      uint32_t n = next_.fetch_add(1);
      if (n >= paths_.size()) break;
      open(n);
    }
    if (!wait_done(done_, running)) {
      // Completions still to come add nothing to the maps.
      cancelled_.store(true);
      return static_cast<int>(sa_err::kCanceled);
    }
    return error_.load();
  }

  void on_open_file(int ret, const char*, uint64_t handle, unsigned, uint64_t context) override {
    size_t n = static_cast<size_t>(context);
    if (ret != 0) {
      error_.store(ret);
      feed_log(kLogError, "ReadIndexSession::on_open_file", "fail to open %s %s",
               paths_[n].c_str(), sa_str_error(ret));
      file_done();
    } else {
      AddRef();
      storage_.asyn_read_file(handle, 0, IndexManager::kIndexReadSize, this, context,
                              kStorageTimeoutMs);
    }
    Release();
  }

  void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset, unsigned req_len,
                    unsigned resp_len, uint64_t context) override {
    size_t n = static_cast<size_t>(context);
    bool ok = ret == 0 || ret == static_cast<int>(sa_err::kEndOfFile);
    // A reply longer than asked, or without its bytes, is not trusted.
    if (ok && (resp_len > req_len || (resp_len != 0 && data == nullptr))) {
      ret = static_cast<int>(sa_err::kBadMessage);
      ok = false;
    }
    if (ok && resp_len != 0 && !cancelled_.load()) {
      manager_.add_index_records(paths_[n], reinterpret_cast<const uint8_t*>(data), resp_len);
    }
    if (ret == 0 && resp_len == req_len) {
      storage_.asyn_read_file(handle, offset + IndexManager::kIndexReadSize,
                              IndexManager::kIndexReadSize, this, context, kStorageTimeoutMs);
      return;  // the reference passes to the next read
    }
    if (!ok) {
      feed_log(kLogError, "ReadIndexSession::on_read_file", "读取文件失败，ret:%d,resplen:%d!",
               ret, static_cast<int>(resp_len));
      error_.store(ret);
    }
    storage_.asyn_close_file(handle, this, context, kStorageTimeoutMs);
  }

  void on_close_file(int, uint64_t, uint64_t) override {
    file_done();
    Release();
  }

 private:
  friend class GMRefCounterBase<ReadIndexSession>;
  ~ReadIndexSession() = default;

  void open(uint32_t n) {
    AddRef();
    storage_.asyn_open_file(paths_[n], this, n, kStorageTimeoutMs);
  }

  // One file is finished (closed, or its open failed): start the next one.
  void file_done() {
    uint32_t n = next_.fetch_add(1);
    if (n < paths_.size()) open(n);
    if (done_count_.fetch_add(1) + 1 == paths_.size()) done_.set();
  }

  IStorageAccess& storage_;
  IndexManager& manager_;
  const std::vector<std::string> paths_;
  std::atomic<uint32_t> next_{0};
  std::atomic<uint32_t> done_count_{0};
  std::atomic<int> error_{0};
  std::atomic<bool> cancelled_{false};
  GMSysEvent done_;
};

}  // namespace

int IndexManager::start(IStorageAccess& storage, const std::string& directory, FileReader* reader,
                        const std::atomic<bool>* running) {
  storage_ = &storage;
  directory_ = directory;
  running_ = running;
  int error = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (stopped()) {
      error = static_cast<int>(sa_err::kCanceled);
      break;
    }
    error = load_index();
    if (error == 0 || stopped()) break;
    feed_log(kLogError, "IndexManager::start", "第%d次加载索引失败%s", attempt,
             sa_str_error(error));
    // A node or service that let a request run out its time would make
    // every further attempt wait as long again, and the person with them.
    if (error == static_cast<int>(sa_err::kTimedOut) || error == static_cast<int>(sa_err::kNotConnected)) break;
  }
  if (stopped()) return static_cast<int>(sa_err::kCanceled);
  if (error != 0) {
    feed_log(kLogError, "IndexManager::start", "fail to load index. %s", sa_str_error(error));
    return error;
  }
  if (!build_window_slider()) return kNoWindows;
  if (reader != nullptr) reader->set_begin_record_time(begin_);
  return 0;
}

bool IndexManager::stopped() const { return running_ != nullptr && !running_->load(); }

int IndexManager::load_index() {
  clear();
  {
    GMWriteGuard guard(lock_);
    begin_ = 0;
    end_ = 0;
  }
  std::vector<std::string> listed;
  std::map<std::string, uint64_t> lengths;
  int error = list_files(listed, lengths);
  if (error != 0) {
    feed_log(kLogError, "IndexManager::load_index", "fail to list files. %s", sa_str_error(error));
    return error;
  }
  file_lengths_ = std::move(lengths);
  // A folder that is not a stream of this recording (a copy left beside
  // it, notes) says nothing about the recording: it is left out.
  std::vector<std::string> paths;
  for (const auto& path : listed) {
    if (!is_stream_index_path(path)) {
      feed_log(kLogError, "IndexManager::load_index", "invalid filename;%s: not a stream, skipped",
               path.c_str());
      continue;
    }
    paths.push_back(path);
  }
  auto* session = new ReadIndexSession(*storage_, *this, std::move(paths));
  session->AddRef();
  error = session->run(running_);
  session->Release();
  if (error != 0) return error;
  // Digesting a large index takes a while: a stop is looked at between
  // its steps (and between streams while sorting). Damaged entries go
  // before the sort (the check needs no order), so a long damaged tail is
  // not sorted first.
  const int canceled = static_cast<int>(sa_err::kCanceled);
  GMWriteGuard guard(lock_);
  refuse_bad_entries();
  for (StreamIndex* index : {&stream_index_, &key_point_index_}) {
    for (auto& [key, entries] : *index) {
      if (stopped()) return canceled;
      entries.settle();
    }
  }
  if (stopped()) return canceled;
  settle_begin_end();
  if (stopped()) return canceled;
  rebase_play_time(stream_index_);
  rebase_play_time(key_point_index_);
  return stopped() ? canceled : 0;
}

int IndexManager::list_files(std::vector<std::string>& index_paths,
                             std::map<std::string, uint64_t>& lengths) {
  index_paths.clear();
  lengths.clear();
  auto* session = new ListDirSession(*storage_);
  session->AddRef();
  int error = session->run(directory_, running_);
  if (error == 0) {
    index_paths = std::move(session->index_paths_);
    lengths = std::move(session->lengths_);
  }
  session->Release();
  return error;
}

void IndexManager::add_index_records(const std::string& path, const uint8_t* data,
                                     size_t length) {
  StreamKey key;
  uint32_t file_id = 0;
  if (!parse_stream_file_name(path, key.user_id, key.media_type, key.resource_id, file_id)) {
    return;
  }
  GMWriteGuard guard(lock_);
  for (size_t at = 0; at + kIndexRecordSize <= length; at += kIndexRecordSize) {
    const IndexRecord r = decode_index_record(data + at);
    const IndexEntry entry = IndexEntry::of(file_id, r);
    if (r.key_point != 0) key_point_index_[key].add(r.record_time, entry);
    // A key point that does not start a chain and has a data offset lives
    // only in the key-point index.
    bool key_only = r.key_point != 0 && r.first == 0 && r.offset != 0;
    if (!key_only) stream_index_[key].add(r.record_time, entry);
  }
}

namespace {

uint64_t median_of(std::vector<uint64_t>& values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

uint64_t IndexManager::recording_clock(const StreamIndex& index) {
  // Each index file's own clock: the median of its record times, and how
  // many of its entries lie near it (a zeroed tail longer than the file's
  // good records moves its median, random bytes leave almost none near).
  struct FileClock {
    uint64_t time;
    size_t near;
    size_t entries;
  };
  std::vector<FileClock> files;
  for (const auto& [key, entries] : index) {
    std::map<uint32_t, std::vector<uint64_t>> by_file;
    for (const auto& [time, entry] : entries) by_file[entry.file_id].push_back(time);
    for (auto& [file_id, times] : by_file) {
      const uint64_t clock = median_of(times);
      const size_t near = static_cast<size_t>(std::count_if(
          times.begin(), times.end(), [clock](uint64_t t) { return distance(t, clock) <= kMaxTimeDistance; }));
      files.push_back({clock, near, times.size()});
    }
  }
  // The clock most files agree with; between equals, the file whose own
  // entries agree with it most.
  const FileClock* best = nullptr;
  size_t best_votes = 0;
  for (const FileClock& file : files) {
    const size_t votes = static_cast<size_t>(std::count_if(files.begin(), files.end(), [&](const FileClock& other) {
      return distance(other.time, file.time) <= kMaxTimeDistance;
    }));
    const bool better =
        best == nullptr || votes > best_votes ||
        (votes == best_votes && file.near * best->entries > best->near * file.entries);
    if (better) {
      best = &file;
      best_votes = votes;
    }
  }
  return best != nullptr ? best->time : 0;
}

bool IndexManager::entry_fits(uint64_t time, const IndexEntry& entry, uint64_t clock,
                              const FileCheck& file) const {
  if (distance(time, clock) > kMaxTimeDistance) return false;
  // A data file the listing does not have is not judged here: its reads
  // fail and end the stream.
  return !file.listed || (file.length >= kDataHeaderSize && entry.offset <= file.length - kDataHeaderSize);
}

void IndexManager::refuse_bad_entries() {
  // Every stream of one recording shares its clock, which the index files
  // vote for one file one vote: a damaged file (a zeroed or 0xFF tail,
  // random bytes, a run stamped days away) loses its own entries and
  // cannot take the others' with it.
  const uint64_t clock = recording_clock(stream_index_);
  size_t refused = 0;
  auto sweep = [&](StreamIndex& index, bool count_files) {
    for (auto stream = index.begin(); stream != index.end();) {
      const StreamKey& key = stream->first;
      EntryMap& entries = stream->second;
      // Looked up once per data file: a damaged index has millions of
      // entries, and those of one file come together.
      std::map<uint32_t, FileCheck> files;
      FileCheck* file = nullptr;
      entries.erase_if([&](uint64_t time, const IndexEntry& entry) {
        if (file == nullptr || file->file_id != entry.file_id) {
          auto [it, inserted] = files.try_emplace(entry.file_id);
          file = &it->second;
          if (inserted) {
            file->file_id = entry.file_id;
            file->listed = get_file_len(key, entry.file_id, file->length);
          }
        }
        ++file->entries;
        if (entry_fits(time, entry, clock, *file)) return false;
        ++file->refused;
        if (++refused <= kLoggedRefusals) {
          feed_log(kLogError, "IndexManager::load_index",
                   "index entry of %s refused: fileid:%u offset:%llu record time:%llu (recording %llu)",
                   stream_key_text(key).c_str(), entry.file_id, static_cast<unsigned long long>(entry.offset),
                   static_cast<unsigned long long>(time), static_cast<unsigned long long>(clock));
        }
        return true;
      });
      if (count_files) {
        for (const auto& [file_id, check] : files) {
          if (check.refused == 0) continue;
          feed_log(kLogError, "IndexManager::load_index",
                   "index file %u_%u_%u/%u.idx damaged: %zu of %zu entries refused", key.user_id, key.media_type,
                   key.resource_id, file_id, check.refused, check.entries);
        }
        if (entries.empty()) {
          feed_log(kLogError, "IndexManager::load_index", "stream %s: every index entry refused, not played",
                   stream_key_text(key).c_str());
        }
      }
      stream = entries.empty() ? index.erase(stream) : std::next(stream);
    }
  };
  sweep(stream_index_, true);
  sweep(key_point_index_, false);
  if (refused > kLoggedRefusals) {
    feed_log(kLogError, "IndexManager::load_index", "%zu index entries refused in all", refused);
  }
}

void IndexManager::settle_begin_end() {
  // The recording is what its sections cover: a stray record before or
  // after them would stretch the total time and shift every play time.
  const std::vector<StreamSection> sections = LayoutTimeline::find_streams(stream_index_);
  if (sections.empty()) {
    begin_ = end_ = 0;
    return;
  }
  begin_ = std::numeric_limits<uint64_t>::max();
  end_ = 0;
  for (const StreamSection& section : sections) {
    begin_ = std::min(begin_, section.begin);
    end_ = std::max(end_, section.end);
  }
}

void IndexManager::rebase_play_time(StreamIndex& index) {
  for (auto stream = index.begin(); stream != index.end();) {
    // Entries before the first section are part of no section, never played.
    stream->second.rebase(begin_);
    stream = stream->second.empty() ? index.erase(stream) : std::next(stream);
  }
}

bool IndexManager::get_file_len(const StreamKey& key, uint32_t file_id, uint64_t& length) const {
  auto it = file_lengths_.find(
      make_relative_data_file_name(key.user_id, key.media_type, key.resource_id, file_id));
  if (it == file_lengths_.end()) return false;
  length = it->second;
  return true;
}

size_t IndexManager::entry_count() {
  GMReadGuard guard(lock_);
  size_t count = 0;
  for (const StreamIndex* index : {&stream_index_, &key_point_index_}) {
    for (const auto& [key, entries] : *index) count += entries.size();
  }
  return count;
}

size_t IndexManager::memory_bytes() {
  GMReadGuard guard(lock_);
  size_t bytes = 0;
  for (const StreamIndex* index : {&stream_index_, &key_point_index_}) {
    for (const auto& [key, entries] : *index) bytes += entries.memory_bytes();
  }
  return bytes;
}

void IndexManager::clear() {
  GMWriteGuard guard(lock_);
  stream_index_.clear();
  key_point_index_.clear();
  file_lengths_.clear();
}

bool IndexManager::build_window_slider() {
  GMReadGuard guard(lock_);
  return timeline_.build(stream_index_,
                         [this](const StreamKey& key, uint32_t file_id, uint64_t& length) {
                           return get_file_len(key, file_id, length);
                         });
}

}  // namespace recfeed
