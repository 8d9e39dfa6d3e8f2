// FileReader: the feed's block cache over the recording's data files, the
// reads of byte ranges and whole records on top of it, and its recycling.
//
// Data files are read in blocks of `read_unit` bytes at multiples of the
// unit. A miss reads the missing block together with the next missing
// blocks of the same file, up to `concurrent_read_tasks` reads in parallel
// (one open first when the file is not open yet). Blocks stay cached until
// recycling frees them; holders keep blocks alive through their own
// references (BlockRef), so a recycled block stays valid for them.
//
// A record is a 32-byte header and a body of at most 4196 bytes; it may span
// two consecutive blocks. Headers are checked against the stream directory
// they were read from (user id, resource id) and the body limit before the
// body is read.
//
// Threads: every call may come from any feed thread. A requester is called
// exactly once: on the calling thread, before the call returns, when every
// block it needs is cached; otherwise on a storage completion thread. No
// lock of the reader is held while a requester or the storage is called.
// Lock order: table lock, then an entry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gmhelper/gm_ref_counter.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/gm_sys_event.h"
#include "base/gmhelper/gm_lock.h"
#include "recfeed/recording_name.h"
#include "recfeed/storage_access.h"

namespace recfeed {

class Config;
class ResourceManager;

struct FileReaderSettings {
  uint32_t read_unit = 131072;
  int32_t concurrent_read_tasks = 5;  // below 1 counts as 1, above 64 as 64
  bool enable_recycle = false;
  uint64_t low_water = 0;   // bytes
  uint64_t high_water = 0;  // bytes
  float left_percent = 0.5f;

  static FileReaderSettings from(const Config& config);
};

// One cached block. Immutable once inserted, except its play time.
class DataBlock {
 public:
  // Allocates `size` bytes from the memory pool and counts them in `stats`
  // (may be null). On allocation failure data() is null (logged).
  DataBlock(uint32_t size, ResourceManager* stats);
  ~DataBlock();
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;

  char* data() const { return data_; }
  uint32_t size() const { return size_; }

  uint32_t length = 0;        // bytes of file data
  uint64_t block_offset = 0;  // in its file
  bool end_of_file = false;   // the read that filled it hit the end
  // The play time of the earliest record header found in the block, or of
  // the record whose read brought it in; -1 until known.
  std::atomic<int64_t> play_time{-1};
  std::atomic<bool> header_time{false};

 private:
  char* data_ = nullptr;
  uint32_t size_ = 0;
  ResourceManager* stats_;
};
using BlockRef = std::shared_ptr<DataBlock>;

// The cache state of one data file.
struct FileEntry {
  uint64_t handle = 0;  // guarded by the table lock; 0: not open
  GMRWLock entry_lock;
  std::map<uint64_t, BlockRef> blocks;  // guarded by the table lock and entry_lock
};
using EntryRef = std::shared_ptr<FileEntry>;

// The result of a byte-range read: the range lies in blocks[0] from
// `offset` on and, when count is 2, continues at the start of blocks[1].
struct ReadData {
  BlockRef blocks[2];
  uint32_t count = 0;
  uint32_t offset = 0;
  uint32_t length = 0;

  // Contiguous bytes of the range: in place for one block, a pool copy for
  // two (freed with the MergedData). False when count is 0 or the blocks do
  // not hold the range (logged).
  class MergedData {
   public:
    MergedData() = default;
    ~MergedData();
    MergedData(const MergedData&) = delete;
    MergedData& operator=(const MergedData&) = delete;
    const char* data() const { return data_; }
    bool owned() const { return owned_ != nullptr; }

   private:
    friend struct ReadData;
    const char* data_ = nullptr;
    char* owned_ = nullptr;
  };
  bool merge_data(MergedData& out) const;
};

// One data record as read. The feed's queues hold many (fields ordered to
// leave no gaps).
struct BodyRecord {
  uint64_t record_time = 0;
  uint64_t record_offset = 0;
  uint64_t key_frame_sn = 0;  // used by the buffer thread
  ReadData body;
  uint32_t resource_id = 0;
  uint32_t message_id = 0;
  uint32_t user_id = 0;
  uint32_t media_type = 0;  // from the stream directory
  uint32_t file_id = 0;
  uint8_t data_type = 0;
  uint8_t byte0 = 0;
  uint8_t paced = 1;  // used by the buffer thread
  // A record fetched to lead the decoder up to a seek point: its picture is
  // decoded, not shown (buffer and push threads).
  uint8_t decode_only = 0;
  // One of the pictures between the key frame and the seek point (the
  // lead-in): not the key frame itself. Only a player that asked for
  // decode-only marks gets its picture.
  uint8_t lead_in = 0;
  // The run of its stream it was read in (FileRange::run; buffer and push
  // threads).
  uint32_t run = 0;
};

class IFileReaderAsynReadBlockNT {
 public:
  // `block` is null on failure; new_blocks counts the blocks this request
  // read (0 when answered from the cache).
  virtual void on_file_reader_read_block(int error, const std::string& file,
                                         uint64_t block_offset, BlockRef block, uint64_t value,
                                         uint32_t new_blocks) = 0;

 protected:
  ~IFileReaderAsynReadBlockNT() = default;
};

class IFileReaderAsynReadNT {
 public:
  virtual void on_file_reader_read(int error, const std::string& file, uint64_t offset,
                                   uint32_t requested, uint32_t read_length, const ReadData& data,
                                   uint64_t value, uint32_t new_blocks) = 0;

 protected:
  ~IFileReaderAsynReadNT() = default;
};

class IGetBodyNotify {
 public:
  // `record` is valid during the call; copy it (copies share the blocks).
  virtual void on_get_body(int error, const BodyRecord& record, uint64_t context) = 0;

 protected:
  ~IGetBodyNotify() = default;
};

// Lets a seek or a stop end a blocking record read: closing sets the flag
// and wakes the waiter. Reference counted; shared by the feed and every
// synchronous read that started under it.
class FetchGate : public GMRefCounterBase<FetchGate> {
 public:
  FetchGate() { event_.create(true); }
  void close();
  bool closed();
  void wake() { event_.set(); }
  void wait() { event_.wait(-1); }

 private:
  friend class GMRefCounterBase<FetchGate>;
  ~FetchGate() = default;
  GMLock lock_;
  bool closed_ = false;  // guarded by lock_
  GMSysEvent event_;
};

// Result codes of record reads beside the storage's own.
inline constexpr int kErrHeaderNotContiguous = 12;
inline constexpr int kErrBadRecord = 71;
inline constexpr int kErrGateClosed = 125;
inline constexpr int kErrPastEnd = 300;
inline constexpr int kErrRangeUnreadable = 301;

class FileReader {
 public:
  // `stats` must outlive the reader.
  explicit FileReader(ResourceManager& stats);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Takes the settings, the storage and the recording name; logs in with
  // `login` unless the resolved ip is "0.0.0.0". 0, or the login's error
  // (logged; the storage is then dropped).
  int start(const RecordingName& name, const FileReaderSettings& settings,
            std::unique_ptr<IStorageAccess> storage, const std::string& login);
  // Stops and drops the storage (open handles go with it).
  void stop();
  IStorageAccess* storage() const { return storage_.get(); }
  const RecordingName& recording_name() const { return name_; }
  const FileReaderSettings& settings() const { return settings_; }

  void set_begin_record_time(uint64_t time) { begin_record_time_.store(time); }
  uint64_t begin_record_time() const { return begin_record_time_.load(); }

  // Block cache.
  void asyn_read_block(const std::string& file, uint64_t block_offset,
                       IFileReaderAsynReadBlockNT* requester, uint64_t value);
  void set_file_handle(const std::string& file, uint64_t handle);
  void insert_block(const std::string& file, BlockRef block);
  void update_playtime_if_unset(const std::string& file, uint64_t begin_offset,
                                uint64_t end_offset, int64_t play_time, uint32_t count);
  // The cached block at exactly that offset, or null.
  BlockRef cached_block(const std::string& file, uint64_t block_offset);
  uint32_t block_reads_per_miss() const;

  // Ranges and records.
  void asyn_read(const std::string& file, uint64_t offset, uint32_t length,
                 IFileReaderAsynReadNT* requester, uint64_t value);
  void asyn_get_body(const std::string& file, uint64_t offset, IGetBodyNotify* notify,
                     uint64_t context);
  // Blocks until the record is read or `gate` closes (then kErrGateClosed
  // and `record` untouched).
  int get_body(const std::string& file, uint64_t offset, BodyRecord& record, FetchGate* gate);

  // Recycling (only when enabled).
  void recycle_when_seek(uint64_t play_time);
  void recycle_during_play(uint64_t play_time, uint64_t buffer_point, uint64_t now_ms);

  // Figures for tests and statistics.
  size_t cached_block_count();
  ResourceManager& stats() { return stats_; }

 private:
  friend class ReadBlockSession;
  struct Bucket {
    uint64_t key = 0;
    uint64_t running_total = 0;
    uint64_t size = 0;
    std::vector<std::pair<uint64_t, EntryRef>> blocks;
  };
  using Buckets = std::map<uint64_t, Bucket>;
  std::vector<uint64_t> collect_unread_blocks(const FileEntry& entry, uint64_t block_offset) const;
  void scan_memory(Buckets& buckets);
  void recycle_left(Buckets& buckets, uint64_t play_time, uint64_t keep);
  void recycle_right_when_seek(Buckets& buckets, uint64_t play_time, uint64_t keep);
  void recycle_right_during_play(Buckets& buckets, uint64_t buffer_point, uint64_t keep);
  void release_bucket(const Bucket& bucket);

  ResourceManager& stats_;
  std::unique_ptr<IStorageAccess> storage_;
  GMRWLock table_lock_;
  std::map<std::string, EntryRef> files_;  // guarded by table_lock_
  FileReaderSettings settings_;
  RecordingName name_;
  std::atomic<uint64_t> begin_record_time_{0};
  uint64_t last_play_pass_ms_ = 0;  // buffer thread only
  bool play_pass_started_ = false;  // buffer thread only
};

}  // namespace recfeed
