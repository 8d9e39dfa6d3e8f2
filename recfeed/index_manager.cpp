#include "recfeed/index_manager.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "base/gmhelper/gm_ref_counter.h"
#include "base/gmhelper/gm_sys_event.h"
#include "recfeed/entry_judge.h"
#include "recfeed/feed_log.h"
#include "recfeed/file_reader.h"
#include "recfeed/media_wire.h"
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

// Reads, file after file (at most kMaxFilesInFlight at a time), the data
// records an EntryJudge asks for, one read at a time per file, and hands
// each its verdict. Owns what it judges, so that a completion that comes
// after a stop touches nothing of the manager.
class JudgeSession final : public IOpenFileNT,
                           public IReadFileNT,
                           public ICloseFileNT,
                           public GMRefCounterBase<JudgeSession> {
 public:
  struct Job {
    Job(uint32_t check, std::string data_path, const StreamKey& key, uint32_t file_id, uint64_t length,
        std::vector<uint64_t> times, std::vector<uint64_t> offsets)
        : check(check),
          data_path(std::move(data_path)),
          key(key),
          file_id(file_id),
          length(length),
          offsets(std::move(offsets)),
          judge(std::move(times)) {}
    uint32_t check;  // the index file's place in the manager's checks
    std::string data_path;
    StreamKey key;
    uint32_t file_id;
    uint64_t length;
    std::vector<uint64_t> offsets;  // of the entries' records, in file order
    EntryJudge judge;               // holds their times
    size_t probe = 0;
    int error = 0;  // the data file could not be opened or read
    // The walk over the records after the one the file's last entry names
    // (at `last` of the entries), once the judgement is done.
    bool walk_tail = false;
    size_t last = 0;
    bool last_key = false;  // that entry names a piece of a key frame
    bool in_tail = false;
    bool named_checked = false;  // the named record itself was read and agrees
    uint64_t tail_at = 0;        // offset of the next header to read
    int tail_error = 0;          // a tail read failed
    // The key frame whose pieces the walk is in: its record time and
    // message id (a piece is a record of both after the first piece).
    bool in_key = false;
    uint64_t key_time = 0;
    uint32_t key_message = 0;
    std::vector<std::pair<uint64_t, IndexEntry>> tail;
  };

  JudgeSession(IStorageAccess& storage, std::vector<Job> jobs) : storage_(storage), jobs_(std::move(jobs)) {
    done_.create(false);
  }

  // 0, or sa_err::kCanceled when `running` cleared first.
  int run(const std::atomic<bool>* running) {
    if (jobs_.empty()) return 0;
    for (uint32_t i = 0; i < IndexManager::kMaxFilesInFlight; ++i) {
      uint32_t n = next_.fetch_add(1);
      if (n >= jobs_.size()) break;
      open(n);
    }
    if (!wait_done(done_, running)) {
      cancelled_.store(true);
      return static_cast<int>(sa_err::kCanceled);
    }
    return 0;
  }
  // Valid after run() returned 0.
  std::vector<Job>& jobs() { return jobs_; }

  void on_open_file(int ret, const char*, uint64_t handle, unsigned, uint64_t context) override {
    Job& job = jobs_[static_cast<size_t>(context)];
    if (ret != 0) {
      job.error = ret;
      unread(job);
      file_done();
    } else {
      AddRef();
      probe(handle, context);
    }
    Release();
  }

  void on_read_file(int ret, uint64_t handle, const char* data, uint64_t, unsigned req_len, unsigned resp_len,
                    uint64_t context) override {
    Job& job = jobs_[static_cast<size_t>(context)];
    if (job.in_tail) {
      read_tail(job, ret, reinterpret_cast<const uint8_t*>(data), req_len, resp_len);
      probe(handle, context);
      return;
    }
    EntryJudge::Verdict verdict = EntryJudge::Verdict::kUnread;
    if (ret == 0 && resp_len == req_len && data != nullptr) {
      const DataRecordHeader header = decode_data_header(reinterpret_cast<const uint8_t*>(data));
      verdict = record_agrees(job.key, job.judge.time(job.probe), job.offsets[job.probe], job.length, header)
                    ? EntryJudge::Verdict::kAgrees
                    : EntryJudge::Verdict::kDisagrees;
    } else if (ret == static_cast<int>(sa_err::kEndOfFile) || (ret == 0 && resp_len < req_len)) {
      verdict = EntryJudge::Verdict::kDisagrees;  // no whole record there
    } else {
      job.error = ret != 0 ? ret : static_cast<int>(sa_err::kBadMessage);
    }
    job.judge.set_verdict(job.probe, verdict);
    if (job.error != 0) unread(job);
    probe(handle, context);
  }

  void on_close_file(int, uint64_t, uint64_t) override {
    file_done();
    Release();
  }

 private:
  friend class GMRefCounterBase<JudgeSession>;
  ~JudgeSession() = default;

  void open(uint32_t n) {
    AddRef();
    storage_.asyn_open_file(jobs_[n].data_path, this, n, kStorageTimeoutMs);
  }

  // Reads the next record the judge asks for, then the file's tail, or
  // closes the file. The reference of the file's chain passes on.
  void probe(uint64_t handle, uint64_t context) {
    Job& job = jobs_[static_cast<size_t>(context)];
    if (!cancelled_.load() && !job.in_tail && job.judge.next_probe(job.probe)) {
      storage_.asyn_read_file(handle, job.offsets[job.probe], static_cast<uint32_t>(kDataHeaderSize), this,
                              context, kStorageTimeoutMs);
      return;
    }
    if (!cancelled_.load() && job.error == 0 && tail_goes_on(job)) {
      const uint64_t left = job.length - job.tail_at;
      const uint32_t size = left < IndexManager::kTailReadSize ? static_cast<uint32_t>(left)
                                                                : IndexManager::kTailReadSize;
      storage_.asyn_read_file(handle, job.tail_at, size, this, context, kStorageTimeoutMs);
      return;
    }
    storage_.asyn_close_file(handle, this, context, kStorageTimeoutMs);
  }

  // Whether the walk over the file's tail reads on (from job.tail_at). It
  // starts at the record the file's last entry names, when that entry
  // stays: a refused one leaves the file's end to the damage it lies in.
  static bool tail_goes_on(Job& job) {
    if (!job.walk_tail) return false;
    if (!job.in_tail) {
      job.in_tail = true;
      if (!job.judge.keeps(job.last)) {
        job.walk_tail = false;
        return false;
      }
      job.tail_at = job.offsets[job.last];
    }
    if (job.tail_at > job.length || job.length - job.tail_at < kDataHeaderSize) job.walk_tail = false;
    return job.walk_tail;
  }

  // Takes the records of one read of the tail (from job.tail_at), header
  // after header: the named record, which must agree with its entry, then
  // each whole record of the stream, until one is not or the file ends.
  // A record whose header byte 0 marks the first piece of a key frame
  // starts a chain of key points, and the records after it of its time and
  // message id are the frame's other pieces, key points too: a reader that
  // joins the stream in the tail rebuilds its picture from them, as from
  // indexed ones.
  static void read_tail(Job& job, int ret, const uint8_t* data, unsigned req_len, unsigned resp_len) {
    if ((ret != 0 && ret != static_cast<int>(sa_err::kEndOfFile)) || resp_len > req_len ||
        (resp_len != 0 && data == nullptr)) {
      job.tail_error = ret != 0 && ret != static_cast<int>(sa_err::kEndOfFile) ? ret
                                                                                : static_cast<int>(sa_err::kBadMessage);
      job.walk_tail = false;
      return;
    }
    const uint64_t base = job.tail_at;
    uint64_t at = 0;
    while (at + kDataHeaderSize <= resp_len) {
      const uint64_t offset = base + at;
      const DataRecordHeader header = decode_data_header(data + at);
      if (!job.named_checked) {
        if (!record_agrees(job.key, job.judge.time(job.last), offset, job.length, header)) {
          job.walk_tail = false;
          return;
        }
        job.named_checked = true;
        // An index written in the middle of a key frame names one of its
        // later pieces: the pieces after it, of its time and message id,
        // are the rest of that frame.
        if (job.last_key && header.byte0 == 0) {
          job.in_key = true;
          job.key_time = header.record_time;
          job.key_message = header.message_id;
        }
        note_key_piece(job, header);
      } else {
        // A preallocated or zeroed stretch, a record of another stream or
        // one whose body would run past the file: the chain of headers is
        // lost here.
        if (header.record_time == 0 || header.message_id == 0 || header.message_id > UINT16_MAX ||
            !record_agrees(job.key, header.record_time, offset, job.length, header)) {
          job.walk_tail = false;
          return;
        }
        IndexEntry entry;
        entry.offset = offset;
        entry.file_id = job.file_id;
        entry.message_id = static_cast<uint16_t>(header.message_id);
        const bool starts = note_key_piece(job, header);
        entry.key_point = job.in_key ? 1 : 0;
        entry.first = starts ? 1 : 0;
        // A stop record ends its stream as an indexed end mark does, and
        // a run of records after it starts the stream again.
        entry.end = header.message_id == static_cast<uint32_t>(kMsgStopMark) ? 1 : 0;
        job.tail.emplace_back(header.record_time, entry);
      }
      at += kDataHeaderSize + header.body_length;
    }
    job.tail_at = base + at;
    // A read shorter than asked ends the file where the listing did not.
    if (resp_len < req_len) job.walk_tail = false;
  }

  // Follows the key frame a record may begin or belong to; true when it
  // begins one.
  static bool note_key_piece(Job& job, const DataRecordHeader& header) {
    if (header.byte0 != 0) {
      job.in_key = true;
      job.key_time = header.record_time;
      job.key_message = header.message_id;
      return true;
    }
    job.in_key = job.in_key && header.record_time == job.key_time && header.message_id == job.key_message;
    return false;
  }

  // A file that cannot be read is not judged: the load fails and is
  // tried again, so nothing more is read from it.
  static void unread(Job& job) {
    size_t place = 0;
    while (job.judge.next_probe(place)) job.judge.set_verdict(place, EntryJudge::Verdict::kUnread);
  }

  void file_done() {
    uint32_t n = next_.fetch_add(1);
    if (n < jobs_.size()) open(n);
    if (done_count_.fetch_add(1) + 1 == jobs_.size()) done_.set();
  }

  IStorageAccess& storage_;
  std::vector<Job> jobs_;
  std::atomic<uint32_t> next_{0};
  std::atomic<uint32_t> done_count_{0};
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
    last_attempt_ = attempt + 1 == kMaxAttempts;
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
  // Each entry is judged by the record it names, not by where its time
  // lies: a pause of days and a recorder's clock stepped back leave real
  // records far from the rest, and only their records tell them from a
  // stretch of damaged times.
  error = judge_entries();
  if (error != 0) return error;
  // Digesting a large index takes a while: a stop is looked at between
  // its steps (and between streams while sorting). The verdicts name each
  // entry by its place in the order added, so they go before the sort.
  const int canceled = static_cast<int>(sa_err::kCanceled);
  GMWriteGuard guard(lock_);
  refuse_judged();
  add_tails();
  for (StreamIndex* index : {&stream_index_, &key_point_index_}) {
    for (auto& [key, entries] : *index) {
      if (stopped()) return canceled;
      entries.settle();
    }
  }
  if (stopped()) return canceled;
  log_refusals();
  forget_attempt();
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
  auto [found, made] = file_check_of_path_.try_emplace(path, static_cast<uint32_t>(file_checks_.size()));
  const uint32_t tag = found->second;
  if (made) {
    file_checks_.emplace_back();
    FileCheck& check = file_checks_.back();
    check.path = path;
    check.key = key;
    check.file_id = file_id;
    check.listed = get_file_len(key, file_id, check.length);
  }
  FileCheck& file = file_checks_[tag];
  for (size_t at = 0; at + kIndexRecordSize <= length; at += kIndexRecordSize) {
    const uint8_t* raw = data + at;
    const IndexRecord r = decode_index_record(raw);
    const IndexEntry entry = IndexEntry::of(file_id, r);
    // Judged as they arrive, so that a long damaged tail costs no memory.
    // Records of zeros after the first (time 0, offset 0) are what a
    // recorder that preallocates its index leaves when it stops early.
    if (file.entries++ != 0 && std::all_of(raw, raw + kIndexRecordSize, [](uint8_t b) { return b == 0; })) {
      ++file.refused;
      refused_entry(key, entry, r.record_time, "zeroed");
      continue;
    }
    // The entry furthest into the data file: its tail is read after it.
    const bool last = !file.any_offset || r.offset > file.last_offset;
    if (last) {
      file.any_offset = true;
      file.last_offset = r.offset;
      file.last_placed = false;
    }
    // A data file the listing does not have has no length to hold an
    // entry to; its entries are placed by the checked ones.
    if (file.listed && (file.length < kDataHeaderSize || r.offset > file.length - kDataHeaderSize)) {
      ++file.refused;
      refused_entry(key, entry, r.record_time, "past its data file");
      continue;
    }
    // Where the entry lies in its file, for the judgement by its record.
    const EntryTag place{tag, static_cast<uint32_t>(file.times.size())};
    if (last) {
      file.last_placed = true;
      file.last_place = place.place;
      file.last_key = r.key_point != 0;
    }
    file.times.push_back(r.record_time);
    file.offsets.push_back(r.offset);
    if (r.key_point != 0) {
      key_point_index_[key].add(r.record_time, entry);
      key_point_tags_[key].push_back(place);
    }
    // A key point that does not start a chain and has a data offset lives
    // only in the key-point index.
    bool key_only = r.key_point != 0 && r.first == 0 && r.offset != 0;
    if (!key_only) {
      stream_index_[key].add(r.record_time, entry);
      stream_tags_[key].push_back(place);
    }
  }
}

void IndexManager::refused_entry(const StreamKey& key, const IndexEntry& entry, uint64_t time,
                                 const char* why) {
  if (++refused_ > kLoggedRefusals) return;
  feed_log(kLogError, "IndexManager::load_index",
           "index entry of %s refused (%s): fileid:%u offset:%llu record time:%llu", stream_key_text(key).c_str(),
           why, entry.file_id, static_cast<unsigned long long>(entry.offset), static_cast<unsigned long long>(time));
}

int IndexManager::judge_entries() {
  std::vector<JudgeSession::Job> jobs;
  {
    GMWriteGuard guard(lock_);
    // Of the index files of one data file (N.idx and N.idx_ms), the one
    // whose entries reach furthest into it: its tail is read after that
    // entry's record, when the entry was not refused as it arrived.
    std::map<std::pair<StreamKey, uint32_t>, uint32_t> furthest;
    for (uint32_t n = 0; n < file_checks_.size(); ++n) {
      const FileCheck& check = file_checks_[n];
      if (!check.listed || !check.any_offset) continue;
      auto [at, made] = furthest.try_emplace({check.key, check.file_id}, n);
      const FileCheck& other = file_checks_[at->second];
      if (!made && (check.last_offset > other.last_offset ||
                    (check.last_offset == other.last_offset && check.last_placed && !other.last_placed))) {
        at->second = n;
      }
    }
    for (uint32_t n = 0; n < file_checks_.size(); ++n) {
      FileCheck& check = file_checks_[n];
      // A data file the listing does not have has no records to read.
      if (!check.listed || check.times.empty()) continue;
      const size_t slash = check.path.rfind('/');
      std::string data_path = check.path.substr(0, slash + 1) + std::to_string(check.file_id) + ".data";
      jobs.emplace_back(n, std::move(data_path), check.key, check.file_id, check.length, std::move(check.times),
                        std::move(check.offsets));
      check.times = {};
      check.offsets = {};
      JudgeSession::Job& job = jobs.back();
      job.walk_tail = check.last_placed && furthest[{check.key, check.file_id}] == n;
      job.last = check.last_place;
      job.last_key = check.last_key;
    }
  }
  auto* session = new JudgeSession(*storage_, std::move(jobs));
  session->AddRef();
  int error = session->run(running_);
  if (error == 0) error = take_verdicts(session->jobs());
  session->Release();
  return error;
}

template <class Job>
int IndexManager::take_verdicts(std::vector<Job>& jobs) {
  // A record that cannot be read now is neither there nor not: the attempt
  // fails, as an index that cannot be read does, and is tried again. On
  // the last attempt the file's entries are placed as those of a missing
  // data file are, and its stream ends where its records cannot be read.
  for (const Job& job : jobs) {
    const int error = job.error != 0 ? job.error : job.tail_error;
    if (error == 0) continue;
    feed_log(kLogError, "IndexManager::load_index", "fail to read data file %s to check index file %s. %s",
             job.data_path.c_str(), file_checks_[job.check].path.c_str(), sa_str_error(error));
    if (!last_attempt_) return error;
  }
  GMWriteGuard guard(lock_);
  // The times the kept records of each stream, and of the recording, span.
  struct Span {
    uint64_t low = std::numeric_limits<uint64_t>::max();
    uint64_t high = 0;
    bool any = false;
    void add(uint64_t t) {
      any = true;
      low = std::min(low, t);
      high = std::max(high, t);
    }
    bool holds(uint64_t t) const { return t >= low && t <= high; }
  };
  std::map<StreamKey, Span> checked;
  Span recording;
  for (Job& job : jobs) {
    if (job.error != 0) continue;
    FileCheck& check = file_checks_[job.check];
    check.tail = std::move(job.tail);
    const EntryJudge& judge = job.judge;
    check.keep.assign(judge.size(), true);
    for (size_t place = 0; place < judge.size(); ++place) {
      if (judge.keeps(place)) {
        checked[check.key].add(judge.time(place));
        recording.add(judge.time(place));
        continue;
      }
      check.keep[place] = false;
      ++check.refused;
      IndexEntry entry;
      entry.file_id = check.file_id;
      entry.offset = job.offsets[place];
      refused_entry(check.key, entry, judge.time(place), "its data record disagrees");
    }
    if (judge.settled_kept() + judge.settled_refused() != 0) {
      feed_log(kLogError, "IndexManager::load_index",
               "index file %s: %zu runs of entries, more than %zu reads check; %zu entries kept and %zu refused "
               "by the times of the checked ones",
               check.path.c_str(), judge.runs(), judge.probes(), judge.settled_kept(), judge.settled_refused());
    }
  }
  // The entries of an index file whose records cannot be read (its data
  // file is missing, or cannot be read) cannot be checked: they stay where
  // checked records of their stream (or, for a stream without any, of the
  // recording) lie, and move neither the total nor their stream's begin or
  // end. With nothing checked at all (every data file missing) they all
  // stay.
  const auto confine = [&](FileCheck& check, size_t count, auto time_of, auto offset_of) {
    if (!recording.any) return;
    const auto own = checked.find(check.key);
    const Span& span = own != checked.end() ? own->second : recording;
    check.keep.assign(count, true);
    for (size_t place = 0; place < count; ++place) {
      if (span.holds(time_of(place))) continue;
      check.keep[place] = false;
      ++check.refused;
      IndexEntry entry;
      entry.file_id = check.file_id;
      entry.offset = offset_of(place);
      refused_entry(check.key, entry, time_of(place), "its record cannot be read, and it lies outside the checked ones");
    }
  };
  for (const Job& job : jobs) {
    if (job.error == 0) continue;
    confine(
        file_checks_[job.check], job.judge.size(), [&](size_t place) { return job.judge.time(place); },
        [&](size_t place) { return job.offsets[place]; });
  }
  for (FileCheck& check : file_checks_) {
    if (check.listed || check.times.empty()) continue;
    confine(
        check, check.times.size(), [&](size_t place) { return check.times[place]; },
        [&](size_t place) { return check.offsets[place]; });
  }
  return 0;
}

void IndexManager::refuse_judged() {
  for (auto [index, tags] : {std::pair{&stream_index_, &stream_tags_}, std::pair{&key_point_index_, &key_point_tags_}}) {
    for (auto& [key, entries] : *index) {
      const std::vector<EntryTag>& tag = (*tags)[key];
      if (tag.size() != entries.size()) continue;
      std::vector<bool> keep(tag.size(), true);
      bool any = false;
      for (size_t at = 0; at < tag.size(); ++at) {
        const FileCheck& check = file_checks_[tag[at].file];
        if (check.keep.empty() || check.keep[tag[at].place]) continue;
        keep[at] = false;
        any = true;
      }
      if (any) entries.keep_marked(keep);
    }
    tags->clear();
  }
}

void IndexManager::add_tails() {
  for (FileCheck& check : file_checks_) {
    if (check.tail.empty()) continue;
    feed_log(kLogWarning, "IndexManager::load_index",
             "%s: %zu records after the last entry read from its data file (record time %llu to %llu)",
             check.path.c_str(), check.tail.size(), static_cast<unsigned long long>(check.tail.front().first),
             static_cast<unsigned long long>(check.tail.back().first));
    EntryMap& entries = stream_index_[check.key];
    for (const auto& [time, entry] : check.tail) {
      if (entry.key_point != 0) key_point_index_[check.key].add(time, entry);
      // As for an indexed key frame: its pieces after the first are read
      // with the records around them, and fetched as key points.
      if (entry.key_point == 0 || entry.first != 0) entries.add(time, entry);
    }
    check.tail = {};
  }
}

void IndexManager::log_refusals() {
  for (const FileCheck& check : file_checks_) {
    if (check.refused == 0) continue;
    feed_log(kLogError, "IndexManager::load_index", "index file %s damaged: %zu of %zu entries refused",
             check.path.c_str(), check.refused, check.entries);
  }
  if (refused_ > kLoggedRefusals) {
    feed_log(kLogError, "IndexManager::load_index", "%zu index entries refused in all", refused_);
  }
  std::set<StreamKey> lost;
  for (const auto& [path, tag] : file_check_of_path_) {
    StreamKey key;
    uint32_t file_id = 0;
    if (parse_stream_file_name(path, key.user_id, key.media_type, key.resource_id, file_id)) lost.insert(key);
  }
  for (auto stream = stream_index_.begin(); stream != stream_index_.end();) {
    if (!stream->second.empty()) lost.erase(stream->first);
    stream = stream->second.empty() ? stream_index_.erase(stream) : std::next(stream);
  }
  for (auto stream = key_point_index_.begin(); stream != key_point_index_.end();) {
    stream = stream->second.empty() ? key_point_index_.erase(stream) : std::next(stream);
  }
  for (const StreamKey& key : lost) {
    feed_log(kLogError, "IndexManager::load_index", "stream %s: every index entry refused, not played",
             stream_key_text(key).c_str());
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
  forget_attempt();
}

void IndexManager::forget_attempt() {
  file_checks_.clear();
  file_check_of_path_.clear();
  stream_tags_.clear();
  key_point_tags_.clear();
  refused_ = 0;
}

bool IndexManager::build_window_slider() {
  GMReadGuard guard(lock_);
  return timeline_.build(stream_index_,
                         [this](const StreamKey& key, uint32_t file_id, uint64_t& length) {
                           return get_file_len(key, file_id, length);
                         });
}

}  // namespace recfeed
