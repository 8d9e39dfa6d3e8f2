/*
 * Reads recorded data records out of stored files through a cache of blocks, answering by
 * callback. asyn_get_body reads a record's header and then its body as two ranges; asyn_read
 * gathers a range from one or two blocks, and asyn_read_block takes a block from the cache or
 * fetches a batch from storage. Answers climb back through session objects that end their own
 * lives, and cached data is answered on the calling thread, so callers must expect the callback
 * before the call returns. The file table is guarded by table_lock_ and a file's blocks by
 * entry_lock, taken second. get_body wraps this in a wait.
 */
#include "recfeed/file_reader.h"

#include <algorithm>
#include <cstring>

#include "corekit/mempool/xmem_pool.h"
#include "recfeed/feed_config.h"
#include "recfeed/feed_log.h"
#include "recfeed/record_format.h"
#include "recfeed/resource_manager.h"
#include "storage/common/sa_error.h"

namespace recfeed {

namespace {
constexpr const char* kPoolTag = "anonymous";
}  // namespace

FileReaderSettings FileReaderSettings::from(const Config& config) {
  FileReaderSettings s;
  s.read_unit = config.read_unit;
  s.concurrent_read_tasks = config.concurrent_read_tasks;
  s.enable_recycle = config.enable_recycle;
  // Negative percentages count as 0, as the cast would turn them into huge values. Multiplying
  // before dividing keeps the fraction: 80 percent of 1000 bytes is 800.
  s.low_water = static_cast<uint64_t>(config.low_water < 0 ? 0 : config.low_water) *
                config.cache_byte_limit / 100;
  s.high_water = static_cast<uint64_t>(config.high_water < 0 ? 0 : config.high_water) *
                 config.cache_byte_limit / 100;
  s.left_percent = config.left_percent;
  return s;
}

// ---------------------------------------------------------------- blocks

DataBlock::DataBlock(uint32_t size, ResourceManager* stats) : stats_(stats) {
  // A failed allocation leaves data_ null and returns before on_block_created, matching the
  // destructor, which reports no release for a block without memory.
  data_ = size == 0 ? nullptr : XMemPool::alloc(size, kPoolTag);
  if (data_ == nullptr && size != 0) {
    feed_log(kLogError, "DataBlock::DataBlock", "fail to alloc memory %u", size);
    return;
  }
  size_ = size;
  if (stats_ != nullptr) stats_->on_block_created(size_);
}

DataBlock::~DataBlock() {
  if (data_ == nullptr) return;
  if (stats_ != nullptr) stats_->on_block_released(size_);
  XMemPool::dealloc(data_);
}

// owned_ is set just for a range copied from two blocks. A range within one block is a view into
// that block's memory, so the ReadData must outlive it.
ReadData::MergedData::~MergedData() {
  if (owned_ != nullptr) XMemPool::dealloc(owned_);
}

bool ReadData::merge_data(MergedData& out) const {
  if (count == 0 || !blocks[0]) return false;
  if (count == 1) {
    if (static_cast<uint64_t>(offset) + length > blocks[0]->length) return false;
    out.data_ = blocks[0]->data() + offset;
    return true;
  }
  if (!blocks[1]) return false;
  char* buffer = XMemPool::alloc(length == 0 ? 1 : length, kPoolTag);
  if (buffer == nullptr) return false;
  uint64_t copied = 0;
  // The offset applies to the first block alone. With 1000-byte blocks, offset 900 and length 300,
  // this copies 100 bytes from the first and 200 from the start of the second.
  for (uint32_t i = 0; i < 2 && copied < length; ++i) {
    const DataBlock& block = *blocks[i];
    uint32_t position = i == 0 ? offset : 0;
    uint64_t available = block.length > position ? block.length - position : 0;
    uint64_t take = std::min<uint64_t>(available, length - copied);
    // A block with nothing to give breaks the chain, so the copy is dropped instead of returning a
    // range with a hole.
    if (take == 0) {
      feed_log(kLogError, "ReadData::merge_data", "logic error. 当前块长度%d. 已拷贝长度%lld 块个数%lld",
               static_cast<int>(block.length), static_cast<long long>(copied),
               static_cast<long long>(count));
      XMemPool::dealloc(buffer);
      return false;
    }
    std::memcpy(buffer + copied, block.data() + position, take);
    copied += take;
  }
  if (copied < length) {
    feed_log(kLogError, "ReadData::merge_data",
             "logic error. 所有块的长度还不够. 合理长度%lld,得到的长度%lld,块个数%lld",
             static_cast<long long>(length), static_cast<long long>(copied),
             static_cast<long long>(count));
    XMemPool::dealloc(buffer);
    return false;
  }
  out.data_ = buffer;
  out.owned_ = buffer;
  return true;
}

void FetchGate::close() {
  {
    GMAutoLock guard(lock_);
    closed_ = true;
  }
  event_.set();
}

bool FetchGate::closed() {
  GMAutoLock guard(lock_);
  return closed_;
}

// ---------------------------------------------------------------- reader

FileReader::FileReader(ResourceManager& stats) : stats_(stats) {}

FileReader::~FileReader() {
  stop();
  GMWriteGuard guard(table_lock_);
  files_.clear();
}

int FileReader::start(const RecordingName& name, const FileReaderSettings& settings,
                      std::unique_ptr<IStorageAccess> storage, const std::string& login) {
  name_ = name;
  settings_ = settings;
  storage_ = std::move(storage);
  if (name_.ip == "0.0.0.0") return 0;
  int error = storage_ ? storage_->start(login) : static_cast<int>(sa_err::kNotImplemented);
  if (error != 0) {
    feed_log(kLogError, "FileReader::start", "fail to start cluster_storage. %s:%s. %s",
             name_.ip.c_str(), name_.port.c_str(), sa_str_error(error));
    // Without a storage object, later misses are answered with kBadHandle by asyn_read_block;
    // blocks already cached can still be read.
    storage_.reset();
  }
  return error;
}

void FileReader::stop() {
  if (storage_) storage_->stop();
  storage_.reset();
}

// Reads in flight per miss are bounded: a huge count from the configuration
// would otherwise allocate that many blocks at once.
constexpr int32_t kMaxReadsPerMiss = 64;

uint32_t FileReader::block_reads_per_miss() const {
  // At least 1, so that a miss fetches the block it was asked for; 5000 in the settings becomes
  // 64.
  return static_cast<uint32_t>(std::clamp(settings_.concurrent_read_tasks, 1, kMaxReadsPerMiss));
}

// One batch of block reads of one file. Every operation in flight and the
// issuing call hold a reference; the completion that finishes the batch
// calls the requester once.
class ReadBlockSession final : public IOpenFileNT,
                               public IReadFileNT,
                               public GMRefCounterBase<ReadBlockSession> {
 public:
  ReadBlockSession(FileReader& reader, std::string file, std::vector<uint64_t> offsets,
                   IFileReaderAsynReadBlockNT* requester, uint64_t value)
      : reader_(reader),
        file_(std::move(file)),
        offsets_(std::move(offsets)),
        requester_(requester),
        value_(value),
        unit_(reader.settings_.read_unit) {}

  void read_all(uint64_t handle) {
    for (uint64_t offset : offsets_) {
      // Taken before the read is issued: if the completion ran first, its Release would drop a
      // reference that was not yet added.
      AddRef();
      reader_.storage_->asyn_read_file(handle, offset, unit_, this, 0, kStorageTimeoutMs);
    }
  }

  void on_open_file(int ret, const char*, uint64_t handle, unsigned, uint64_t) override {
    if (ret != 0) {
      requester_->on_file_reader_read_block(ret, file_, offsets_.front(), nullptr, value_, 0);
    } else {
      // The feed's names are already in the provider's normalised form, so
      // the batch's own name keys the table.
      reader_.set_file_handle(file_, handle);
      // The reads take their own references before the open's is released below, so the session
      // survives until the last of them completes.
      read_all(handle);
    }
    Release();
  }

  void on_read_file(int ret, uint64_t, const char* data, uint64_t offset, unsigned req_len,
                    unsigned resp_len, uint64_t) override {
    bool end = ret == static_cast<int>(sa_err::kEndOfFile);
    // A length without data is refused too. Clearing end sends both cases into the error branch,
    // so neither reaches the memcpy.
    if ((ret == 0 || end) && (resp_len > req_len || (resp_len != 0 && data == nullptr))) {
      ret = static_cast<int>(sa_err::kBadMessage);  // more than asked: not trusted
      end = false;
    }
    bool first = offset == offsets_.front();
    // Failures at the other offsets are not passed on, since those blocks are read-ahead, though
    // they drop the handle below.
    if (first) first_error_ = ret;
    if (ret != 0 && !end) {
      reader_.set_file_handle(file_, 0);  // the next miss opens again
    } else if (resp_len != 0) {
      // If this allocation fails, the batch goes on without the block; for the first offset the
      // requester then gets a null block.
      auto block = std::make_shared<DataBlock>(resp_len, &reader_.stats_);
      if (block->data() != nullptr) {
        std::memcpy(block->data(), data, resp_len);
        block->length = resp_len;
        block->block_offset = offset;
        block->end_of_file = end;
        if (first) first_block_ = block;
        new_blocks_.fetch_add(1);
        reader_.insert_block(file_, std::move(block));
      }
    }
    // Exactly one completion sees the full count: with three offsets fetch_add returns 0, 1 and 2,
    // and just the last reaches 3.
    if (completed_.fetch_add(1) + 1 == offsets_.size()) {
      requester_->on_file_reader_read_block(first_error_, file_, offsets_.front(), first_block_,
                                            value_, new_blocks_.load());
    }
    Release();
  }

 private:
  friend class GMRefCounterBase<ReadBlockSession>;
  ~ReadBlockSession() = default;

  FileReader& reader_;
  const std::string file_;
  const std::vector<uint64_t> offsets_;
  IFileReaderAsynReadBlockNT* const requester_;
  const uint64_t value_;
  const uint32_t unit_;
  // Written by the completion of the first offset, read by the last
  // completion after the atomic count orders them.
  BlockRef first_block_;
  int first_error_ = 0;
  std::atomic<uint32_t> completed_{0};
  std::atomic<uint32_t> new_blocks_{0};
};

std::vector<uint64_t> FileReader::collect_unread_blocks(const FileEntry& entry,
                                                        uint64_t block_offset) const {
  std::vector<uint64_t> list;
  const uint32_t n = block_reads_per_miss();
  // Walks forward in whole units and passes over cached blocks. With unit 1000, three reads and
  // block 2000 cached, a miss at 1000 gives 1000, 3000 and 4000. The file's length is not known
  // here, so the list may run past its end.
  for (uint32_t k = 0; list.size() < n; ++k) {
    uint64_t offset = block_offset + static_cast<uint64_t>(k) * settings_.read_unit;
    if (entry.blocks.count(offset) == 0) list.push_back(offset);
  }
  return list;
}

void FileReader::asyn_read_block(const std::string& file, uint64_t block_offset,
                                 IFileReaderAsynReadBlockNT* requester, uint64_t value) {
  if (settings_.read_unit == 0 || block_offset % settings_.read_unit != 0) {
    feed_log(kLogError, "FileReader::asyn_read_block", "assert");
  }
  std::vector<uint64_t> list;
  uint64_t handle = 0;
  BlockRef cached;
  {
    // The block or the list is collected under the locks and used after they are released, because
    // the requester may call straight back into the reader.
    GMReadGuard table(table_lock_);
    auto it = files_.find(file);
    if (it != files_.end()) {
      GMReadGuard entry_guard(it->second->entry_lock);
      auto b = it->second->blocks.find(block_offset);
      if (b != it->second->blocks.end()) {
        cached = b->second;
      } else {
        // The missing block comes first in the list, so the batch's front is the block the
        // requester asked for.
        list = collect_unread_blocks(*it->second, block_offset);
        handle = it->second->handle;
      }
    } else {
      for (uint32_t k = 0; k < block_reads_per_miss(); ++k) {
        list.push_back(block_offset + static_cast<uint64_t>(k) * settings_.read_unit);
      }
    }
  }
  if (cached) {
    // Answered on the caller's thread, before this call returns; 0 new blocks tells the requester
    // that nothing was fetched.
    requester->on_file_reader_read_block(0, file, block_offset, std::move(cached), value, 0);
    return;
  }
  if (!storage_) {
    requester->on_file_reader_read_block(static_cast<int>(sa_err::kBadHandle), file, block_offset,
                                         nullptr, value, 0);
    return;
  }
  auto* session = new ReadBlockSession(*this, file, std::move(list), requester, value);
  session->AddRef();  // the issuing call's
  if (handle != 0) {
    // read_all goes on walking offsets_ while earlier reads may have completed, so the issuing
    // call's reference must last until it returns.
    session->read_all(handle);
  } else {
    session->AddRef();
    storage_->asyn_open_file(file, session, 0, kStorageTimeoutMs);
  }
  session->Release();
}

void FileReader::set_file_handle(const std::string& file, uint64_t handle) {
  GMWriteGuard table(table_lock_);
  auto& entry = files_[file];
  if (!entry) entry = std::make_shared<FileEntry>();
  // Zero means not open and makes the next miss open the file. The exclusive table lock covers the
  // write, as asyn_read_block reads the handle under the shared one.
  entry->handle = handle;
}

void FileReader::insert_block(const std::string& file, BlockRef block) {
  GMWriteGuard table(table_lock_);
  auto& entry = files_[file];
  if (!entry) entry = std::make_shared<FileEntry>();
  GMWriteGuard entry_guard(entry->entry_lock);
  entry->blocks.emplace(block->block_offset, std::move(block));  // a cached copy stays
}

BlockRef FileReader::cached_block(const std::string& file, uint64_t block_offset) {
  GMReadGuard table(table_lock_);
  auto it = files_.find(file);
  if (it == files_.end()) return nullptr;
  GMReadGuard entry_guard(it->second->entry_lock);
  auto b = it->second->blocks.find(block_offset);
  return b == it->second->blocks.end() ? nullptr : b->second;
}

size_t FileReader::cached_block_count() {
  GMReadGuard table(table_lock_);
  size_t n = 0;
  for (auto& [name, entry] : files_) {
    GMReadGuard entry_guard(entry->entry_lock);
    n += entry->blocks.size();
  }
  return n;
}

void FileReader::update_playtime_if_unset(const std::string& file, uint64_t begin_offset,
                                          uint64_t end_offset, int64_t play_time,
                                          uint32_t count) {
  if (count == 0) return;
  EntryRef entry;
  {
    GMReadGuard table(table_lock_);
    auto it = files_.find(file);
    if (it != files_.end()) entry = it->second;
  }
  if (!entry) {
    feed_log(kLogError, "FileReader::update_playtime_if_unset", "assert, cant find %s in cache",
             file.c_str());
    return;
  }
  const uint64_t unit = settings_.read_unit;
  GMReadGuard entry_guard(entry->entry_lock);
  uint64_t b0 = begin_offset / unit * unit;
  uint64_t b1 = end_offset / unit * unit;
  auto it = entry->blocks.find(b0);
  if (it == entry->blocks.end()) {
    feed_log(kLogError, "FileReader::update_playtime_if_unset", "assert. cant block:%lld in %s",
             static_cast<long long>(b0), file.c_str());
    return;
  }
  // header() times a record's first block itself and sets header_time, so when the range stays in
  // that block it already counts as done.
  uint32_t done = (b0 == b1 && it->second->header_time.load()) ? 1 : 0;
  int64_t t = play_time;
  // count is the number of freshly fetched blocks to time. Blocks that already have a time are
  // passed over but can raise t, so an unset block gets no earlier time than those walked before
  // it: with t 500, a block at 700 makes the next unset one 700.
  for (uint64_t expected = b0; it != entry->blocks.end() && done < count; ++it, expected += unit) {
    if (it->first != expected) break;
    int64_t current = it->second->play_time.load();
    if (current == -1) {
      int64_t unset = -1;
      // The entry lock is shared, so another thread may set the time meanwhile; its value then
      // stands and is not counted.
      if (it->second->play_time.compare_exchange_strong(unset, t)) ++done;
    } else if (current >= t) {
      t = current;
    }
  }
  if (done != count) feed_log(kLogError, "FileReader::update_playtime_if_unset", "assert");
}

// ---------------------------------------------------------------- ranges

namespace {

// Gathers one range of at most a read unit, which can touch no more than two blocks. The
// callback's second is 0 for the block that holds the offset and 1 for the one after it. The
// object is deleted in report, which each finishing path calls once.
class ReadDataSession final : public IFileReaderAsynReadBlockNT {
 public:
  ReadDataSession(FileReader& reader, uint64_t offset, uint32_t length,
                  IFileReaderAsynReadNT* requester, uint64_t value)
      : reader_(reader), offset_(offset), length_(length), requester_(requester), value_(value) {}

  void on_file_reader_read_block(int error, const std::string& file, uint64_t block_offset,
                                 BlockRef block, uint64_t second, uint32_t new_blocks) override {
    if (!block || block->length == 0) {
      if (error == 0) {
        feed_log(kLogError, "ReadDataSession::on_file_reader_read_block", "assert");
        // A missing block without an error, as after a failed allocation, must not pass for
        // success.
        error = kErrRangeUnreadable;
      }
      if (second == 0) new_blocks_ = new_blocks;
      report(error, file, 0);
      return;
    }
    if (second == 0) {
      new_blocks_ = new_blocks;
      uint64_t d = offset_ - block_offset;
      // An offset beyond the block's bytes counts as end of file, whether the block is marked so
      // or not. The first comparison catches the case where the subtraction above has wrapped.
      if (offset_ < block_offset || d >= block->length) {
        report(static_cast<int>(sa_err::kEndOfFile), file, 0);
        return;
      }
      data_.blocks[0] = block;
      data_.count = 1;
      data_.offset = static_cast<uint32_t>(d);
      available_ = block->length - static_cast<uint32_t>(d);
      // With unit 1000, offset 900 and length 300, the block at 0 supplies 100 bytes and the other
      // 200 must come from the block at 1000.
      if (available_ >= length_) {
        data_.length = length_;
        report(0, file, length_);
        return;
      }
      if (block->end_of_file) {
        report(static_cast<int>(sa_err::kEndOfFile), file, 0);
        return;
      }
      // May answer at once on this thread; this object must not be touched
      // after the call.
      reader_.asyn_read_block(file, block_offset + block->length, this, 1);
      return;
    }
    // The answer carries the first nonzero count of the two steps and not their sum.
    if (new_blocks_ == 0) {
      new_blocks_ = new_blocks;
    } else if (new_blocks != 0) {
      feed_log(kLogError, "ReadDataSession::on_file_reader_read_block", "assert");
    } else {
      feed_log(kLogDebug, "ReadDataSession::on_file_reader_read_block", "第一次有预读，第二次不需要再读取");
    }
    if (block->length >= length_ - available_) {
      data_.blocks[1] = block;
      data_.count = 2;
      data_.length = length_;
      report(0, file, length_);
    } else if (block->end_of_file) {
      feed_log(kLogError, "ReadDataSession::on_file_reader_read_block",
               "第二个块是文件尾，但是长度仍然不能满足");
      report(error != 0 ? error : static_cast<int>(sa_err::kEndOfFile), file, 0);
    } else {
      feed_log(kLogError, "ReadDataSession::on_file_reader_read_block",
               "估计数据出现了错误，第二个块仍然不能满足");
      report(kErrRangeUnreadable, file, 0);
    }
  }

 private:
  void report(int error, const std::string& file, uint32_t read_length) {
    if (error != 0) data_ = ReadData{};  // a failed range hands out no block
    // data_ is passed by reference and dies with this object, so the requester must copy what it
    // keeps. The callback may start another range, which gets a session of its own.
    requester_->on_file_reader_read(error, file, offset_, length_, read_length, data_, value_,
                                    new_blocks_);
    delete this;
  }

  FileReader& reader_;
  const uint64_t offset_;
  const uint32_t length_;
  IFileReaderAsynReadNT* const requester_;
  const uint64_t value_;
  ReadData data_;
  uint32_t available_ = 0;
  uint32_t new_blocks_ = 0;
};

// Reads one record in two phases, header (0) and body (1), and deletes itself after notifying.
// record_ and play_time_ carry what the header gave over to the body phase.
class GetBodySession final : public IFileReaderAsynReadNT {
 public:
  GetBodySession(FileReader& reader, IGetBodyNotify* notify, uint64_t context)
      : reader_(reader), notify_(notify), context_(context), begin_(reader.begin_record_time()) {}

  void on_file_reader_read(int error, const std::string& file, uint64_t offset,
                           uint32_t requested, uint32_t read_length, const ReadData& data,
                           uint64_t phase, uint32_t new_blocks) override {
    int result;
    // Success is judged by the length and not by the error: an empty body, 0 requested and 0 read,
    // passes even when its range begins at the end of the file.
    if (read_length == requested) {
      if (phase == 1) {
        // Blocks fetched for the body take this record's play time, until a header read from one
        // of them sets its own.
        reader_.update_playtime_if_unset(file, offset, offset + read_length, play_time_,
                                         new_blocks);
        record_.body = data;
        result = 0;
      } else {
        result = header(file, offset, requested, read_length, data, new_blocks);
        // By now asyn_read may already have answered on this thread and deleted this object, so
        // nothing after header() returns -1 may touch a member.
        if (result < 0) return;  // the body read is under way
      }
    } else if (error == static_cast<int>(sa_err::kEndOfFile)) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read",
               "读取了文件尾请求的数据都没有满足.filename:%s offset:%llu reqlen:%u resplen:%u",
               file.c_str(), static_cast<unsigned long long>(offset), requested, read_length);
      result = kErrPastEnd;
    } else {
      feed_log(kLogError, "GetBodySession::on_file_reader_read",
               "读文件失败 %s.filename:%s offset:%llu reqlen:%u resplen:%u", sa_str_error(error),
               file.c_str(), static_cast<unsigned long long>(offset), requested, read_length);
      result = error != 0 ? error : kErrRangeUnreadable;
    }
    notify_->on_get_body(result, record_, context_);
    delete this;
  }

 private:
  // Checks the header; -1 when the body read was started (this object then
  // lives on), else the result to report.
  int header(const std::string& file, uint64_t offset, uint32_t requested, uint32_t read_length,
             const ReadData& data, uint32_t new_blocks) {
    ReadData::MergedData merged;
    if (!data.blocks[0] || !data.merge_data(merged)) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read",
               "no memory, didn't update playtime");
      return kErrHeaderNotContiguous;
    }
    DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(merged.data()));
    record_.record_time = h.record_time;
    record_.resource_id = h.resource_id;
    record_.data_type = h.data_type;
    record_.message_id = h.message_id;
    record_.user_id = h.user_id;
    record_.byte0 = h.byte0;
    record_.record_offset = offset;
    uint32_t user, media, resource, file_id;
    if (!parse_stream_file_name(file, user, media, resource, file_id)) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read", "assert. invalid file name. %s",
               file.c_str());
      return kErrBadRecord;
    }
    record_.media_type = media;
    record_.file_id = file_id;
    // The ids in the header must agree with those in the file name. Documents and whiteboards are
    // exempt from the user check, whiteboards from the resource check as well.
    if (media != kMediaDocument && media != kMediaWhiteboard && h.user_id != user) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read", "userid(%d) in head is diff from %s:%lld",
               static_cast<int>(h.user_id), file.c_str(), static_cast<long long>(offset));
      return kErrBadRecord;
    }
    if (media != kMediaWhiteboard && h.resource_id != resource) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read", "resid(%d) in head is diff from %s:%lld",
               static_cast<int>(h.resource_id), file.c_str(), static_cast<long long>(offset));
      return kErrBadRecord;
    }
    if (h.body_length > kMaxBodyLength) {
      feed_log(kLogError, "GetBodySession::on_file_reader_read", "bodylen (%d) too largh. %s:%lld",
               static_cast<int>(h.body_length), file.c_str(), static_cast<long long>(offset));
      return kErrBadRecord;
    }
    // A record stamped before the recording's begin plays at 0.
    play_time_ = h.record_time > begin_ ? static_cast<int64_t>(h.record_time - begin_) : 0;
    DataBlock& first = *data.blocks[0];
    int64_t current = first.play_time.load();
    // The block ends up with the smallest play time among the headers read from it. A time of 5000
    // left by a passing body gives way to the first header's 5200; a later header at 5100 lowers
    // it, and one at 6000 changes nothing.
    if (!first.header_time.load() || play_time_ < current || current == -1) {
      first.play_time.store(play_time_);
    }
    first.header_time.store(true);
    // The first block has been timed above, so the walk is needed just when the read brought in
    // more.
    if (new_blocks > 1) {
      reader_.update_playtime_if_unset(file, offset, offset + read_length, play_time_,
                                       new_blocks);
    }
    reader_.asyn_read(file, offset + requested, h.body_length, this, 1);
    return -1;
  }

  FileReader& reader_;
  IGetBodyNotify* const notify_;
  const uint64_t context_;
  const uint64_t begin_;
  BodyRecord record_;
  int64_t play_time_ = 0;
};

// The completion of a blocking read: shared by the waiting caller and the
// read; the gate reference keeps the gate alive until both are done.
class FRGetBodyNT final : public IGetBodyNotify, public GMRefCounterBase<FRGetBodyNT> {
 public:
  explicit FRGetBodyNT(FetchGate* gate) : gate_(gate) { gate_->AddRef(); }

  void on_get_body(int error, const BodyRecord& record, uint64_t) override {
    error_ = error;
    record_ = record;
    // Set after the result and before the wake, so a waiter that sees done() can read error() and
    // record().
    done_.store(true);
    gate_->wake();
    Release();
  }

  bool done() const { return done_.load(); }
  int error() const { return error_; }
  const BodyRecord& record() const { return record_; }

 private:
  friend class GMRefCounterBase<FRGetBodyNT>;
  ~FRGetBodyNT() { gate_->Release(); }

  FetchGate* gate_;
  int error_ = 0;
  BodyRecord record_;
  std::atomic<bool> done_{false};
};

}  // namespace

void FileReader::asyn_read(const std::string& file, uint64_t offset, uint32_t length,
                           IFileReaderAsynReadNT* requester, uint64_t value) {
  // A range of at most one unit spans no more than two blocks, which is what ReadDataSession can
  // hold; longer ones are refused at once.
  if (length > settings_.read_unit) {
    feed_log(kLogError, "FileReader::asyn_read", "读取文件%s offset:%lld 传入的长度%u超过了一个块的大小%u",
             file.c_str(), static_cast<long long>(offset), length, settings_.read_unit);
    requester->on_file_reader_read(kErrRangeUnreadable, file, offset, length, 0, ReadData{}, value,
                                   0);
    return;
  }
  auto* session = new ReadDataSession(*this, offset, length, requester, value);
  asyn_read_block(file, offset / settings_.read_unit * settings_.read_unit, session, 0);
}

void FileReader::asyn_get_body(const std::string& file, uint64_t offset, IGetBodyNotify* notify,
                               uint64_t context) {
  auto* session = new GetBodySession(*this, notify, context);
  asyn_read(file, offset, static_cast<uint32_t>(kDataHeaderSize), session, 0);
}

int FileReader::get_body(const std::string& file, uint64_t offset, BodyRecord& record,
                         FetchGate* gate) {
  auto* nt = new FRGetBodyNT(gate);
  nt->AddRef();  // the caller's
  nt->AddRef();  // the completion's
  asyn_get_body(file, offset, nt, 0);
  // The gate's event also wakes for other reads under the same gate: wait
  // until this read is done or the gate closes.
  while (!nt->done() && !gate->closed()) gate->wait();
  // Tests the read and not the gate, so a read that finished as the gate closed still delivers.
  // Otherwise the completion keeps its own reference and can arrive later.
  if (!nt->done()) {
    nt->Release();
    return kErrGateClosed;
  }
  // Copied even when the read failed, in which case it may hold the header's fields alone.
  record = nt->record();
  int error = nt->error();
  nt->Release();
  return error;
}

}  // namespace recfeed
