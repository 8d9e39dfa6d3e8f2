// IndexManager: loads a recording's index before playback.
//
// It lists the recording directory and its stream directories, reads every
// index file whole (at most 20 files open or being read at a time, 64 KiB
// per read, parsed piece by piece from the read buffer), and keeps per
// stream an ordered list from play time to the place of each data
// record, plus a second one of key points only, the length of every data
// file and the recording's first and last record times. Entries keep only
// what lookups need, packed (index_entries.h). A load is tried up
// to 20 times; each attempt starts from empty maps.
//
// Threads: start and load_index block their caller (the feed's start
// thread) until every completion has arrived; completions of different
// files arrive concurrently on the storage's threads. After a successful
// load the maps change no more; readers take lock() shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "recfeed/layout_timeline.h"
#include "recfeed/record_format.h"
#include "recfeed/recording_name.h"
#include "recfeed/storage_access.h"

namespace recfeed {

class FileReader;

// How a seek chooses the streams of the windows.
struct DpSeekRequest {
  int32_t mode = 0;  // 0 as recorded, 1 big stream for the window, 2 single window, 3 small streams
  int32_t user_id = 0;
  int32_t window_type = kCameraWindow;
};

// The streams of one layout, read group after group by the buffer thread.
struct StreamGroup {
  std::vector<StreamSlot> slots;
  uint64_t begin = 0;  // first group: the earliest located start; others: the layout's begin
};

class IndexManager {
 public:
  using EntryMap = IndexEntries;  // equal keys keep file order
  using StreamIndex = std::map<StreamKey, EntryMap>;

  static constexpr int kMaxAttempts = 20;
  static constexpr uint32_t kMaxFilesInFlight = 20;
  static constexpr uint32_t kIndexReadSize = 65536;
  // Error when the loaded index yields nothing to play.
  static constexpr int kNoWindows = 61;
  // Error when an index file lies in a directory that is not "%d_%d_%d".
  static constexpr int kBadFileName = 300;
  // How often a wait of the load looks at the running flag (ms).
  static constexpr int kStopCheckMs = 50;
  // Refused entries logged one by one; the rest are counted.
  static constexpr size_t kLoggedRefusals = 20;
  // Bytes of a data file's tail (the records after its last index entry)
  // read at a time.
  static constexpr uint32_t kTailReadSize = 65536;

  IndexManager() = default;
  virtual ~IndexManager() = default;
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;

  // Loads the index of the recording in `directory` through `storage` (both
  // must outlive the manager's use). 0 on success, when `reader` (may be
  // null) has been given the recording's begin record time; else the error
  // of the last of 20 failed attempts, or kNoWindows. When `running` (may
  // be null; must outlive the load) clears, the load ends within
  // kStopCheckMs with sa_err::kCanceled, between attempts or inside one.
  int start(IStorageAccess& storage, const std::string& directory, FileReader* reader,
            const std::atomic<bool>* running = nullptr);

  // One attempt; 0 or an error number. Leaves only what this attempt read.
  // Index files outside stream folders ("%u_%u_%u" of a known media type)
  // are skipped with a log. Each index entry is judged by the data record
  // it names, never by where its time lies: an entry whose record would
  // not fit in its data file's listed length and the zeroed records after
  // the file's first real one (what a preallocating recorder leaves) are
  // refused as they arrive; the rest are judged run by run against their
  // records (EntryJudge: the record must be there, of the entry's stream,
  // with the entry's time), reading a few records per run and a bounded
  // number per file (EntryJudge::probe_budget), at most
  // kMaxFilesInFlight data files at a time; a data file that cannot be
  // opened or read fails the attempt but the last. Entries of a data file
  // the listing lacks (or, on the last attempt, that cannot be read) stay
  // only where checked records of their stream lie. Every index
  // file that lost entries is logged by name, and so is a stream that lost
  // them all. A recorder writes its index now and then, so the records it
  // wrote after its last index write have no entry: the records that
  // follow the one a data file's last entry names (when that entry stays)
  // are read from the data file to its end and each gets an entry of its
  // own (the pieces of a key frame, the first marked by its header byte 0,
  // key points as well), as long as each is a whole record of the file's
  // stream (its user and resource, a body that fits, a time and a message
  // id); the first that is not ends the walk, as the records after it
  // cannot be found. Begin and end are those of the sections the kept entries make; entries
  // before the begin are dropped.
  int load_index();
  // Lists the recording: index file paths and data-file lengths keyed
  // "%d_%d_%d/%d.data".
  int list_files(std::vector<std::string>& index_paths, std::map<std::string, uint64_t>& lengths);
  // Adds the whole 32-byte records of `data` (a shorter tail is ignored)
  // of the index file `path`. Takes the lock exclusively.
  void add_index_records(const std::string& path, const uint8_t* data, size_t length);
  // Re-keys every stream's entries by record time minus begin, same order;
  // entries before the begin go, and so do streams left without entries.
  void rebase_play_time(StreamIndex& index);
  bool get_file_len(const StreamKey& key, uint32_t file_id, uint64_t& length) const;
  void clear();

  // Valid after a successful load; unchanged afterwards.
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  GMRWLock& lock() { return lock_; }
  const StreamIndex& stream_index() const { return stream_index_; }
  const StreamIndex& key_point_index() const { return key_point_index_; }
  const std::map<std::string, uint64_t>& file_lengths() const { return file_lengths_; }
  // Figures: entries of both indexes and the memory they take (the
  // entries and their containers' own bookkeeping).
  size_t entry_count();
  size_t memory_bytes();
  // Sections, groups, window slider and layouts; built by start.
  const LayoutTimeline& timeline() const { return timeline_; }
  bool get_new_layout(uint64_t play_time, DpLayout& out) const {
    return timeline_.get_new_layout(play_time, out);
  }
  bool is_last_layout(const DpLayout& layout) const { return timeline_.is_last_layout(layout); }

  // The streams to read from play time t on: the layout holding t with the
  // request's window mode, every stream located at t, then one group per
  // later layout. False when no layout covers t.
  bool get_stream_groups(uint64_t t, const DpSeekRequest& request, std::vector<StreamGroup>& out);
  void apply_window_mode(DpLayout& layout, const DpSeekRequest& request,
                         std::vector<StreamSlot>& extra);
  bool find_camera_video_stream(uint64_t begin, const WindowKey& key, bool big, StreamSlot& out);
  void set_layout_begin_location(DpLayout& layout, std::vector<StreamSlot>& extra, uint64_t t);
  void set_stream_begin_location(StreamSlot& slot, uint64_t& play_time);
  // 0 located (play_time moves to the entry), -1 past the stream's end,
  // -2 no such stream.
  int query_location(const StreamKey& key, uint64_t& play_time, uint32_t& file_id,
                     uint64_t& offset);
  static void add_stream_group(const DpLayout& layout, const std::vector<StreamSlot>& extra,
                               std::vector<StreamGroup>& out);
  static void mark_stream_switch(std::vector<StreamGroup>& groups);

  // Key points to rebuild a picture at play time t, keyed by record time
  // (play time plus begin); those of one record time (the pieces of one key
  // frame) in the order of their data file.
  using KeyPointSet = std::multimap<uint64_t, IndexEntry>;
  void find_kps(const std::vector<StreamSlot>& slots, uint64_t t,
                std::map<StreamKey, KeyPointSet>& out);
  void find_stream_kp(const StreamSlot& slot, uint64_t t, KeyPointSet& out);
  // Draw commands recorded before `location` (file id, offset) that rebuild
  // the drawing at t, newest first. False without a draw-command stream.
  static constexpr uint16_t kDrawBoundary = 8287;
  static constexpr uint16_t kDrawIncremental = 8288;
  static constexpr uint16_t kDrawFull = 8289;
  bool find_before_drawcmds(uint64_t t, std::pair<uint32_t, uint64_t> location,
                            std::vector<std::pair<uint32_t, uint64_t>>& out);

 protected:
  // Builds the layout timeline from the loaded index; false when no window
  // results.
  virtual bool build_window_slider();

 private:
  bool stopped() const;
  // What the judgement of one index file found; lock_ held.
  struct FileCheck {
    std::string path;
    StreamKey key;
    uint32_t file_id = 0;
    bool listed = false;  // the listing has its data file, with this length
    uint64_t length = 0;
    size_t entries = 0;
    size_t refused = 0;
    // The time and record offset of each entry taken, in file order, until
    // the judgement takes them; then, by the same place, whether it stays
    // (empty: all stay).
    std::vector<uint64_t> times;
    std::vector<uint64_t> offsets;
    std::vector<bool> keep;
    // The entry that names the file's last record (the greatest offset of
    // its entries, zeroed ones aside): its offset, and its place in
    // `times` (none: refused as it arrived).
    bool any_offset = false;
    uint64_t last_offset = 0;
    bool last_placed = false;
    uint32_t last_place = 0;
    bool last_key = false;  // it names a piece of a key frame
    // The records after it that no entry names, read from the data file:
    // (record time, entry).
    std::vector<std::pair<uint64_t, IndexEntry>> tail;
  };
  // Where each entry came from: its index file (the place in file_checks_)
  // and its place among that file's entries; in the order added, kept
  // until the verdicts are applied.
  struct EntryTag {
    uint32_t file;
    uint32_t place;
  };
  using FileTags = std::map<StreamKey, std::vector<EntryTag>>;
  // Reads the records the judgement asks for (the lock is not held while
  // it waits) and stores the verdicts in file_checks_; 0 or
  // sa_err::kCanceled.
  int judge_entries();
  // Takes what judge_entries' reads decided into the file checks; the
  // error of a data file that could not be read, or 0.
  template <class Job>
  int take_verdicts(std::vector<Job>& jobs);
  bool last_attempt_ = false;  // of start's attempts: a data file that cannot be read no longer fails it
  // Lock held exclusively (load_index).
  void refuse_judged();
  // Gives the records of the data files' tails their entries.
  void add_tails();
  void log_refusals();
  void refused_entry(const StreamKey& key, const IndexEntry& entry, uint64_t time, const char* why);
  void forget_attempt();
  void settle_begin_end();

  GMRWLock lock_;
  StreamIndex stream_index_;     // guarded by lock_
  StreamIndex key_point_index_;  // guarded by lock_
  IStorageAccess* storage_ = nullptr;
  const std::atomic<bool>* running_ = nullptr;
  std::string directory_;
  uint64_t begin_ = 0;  // guarded by lock_ while loading
  uint64_t end_ = 0;    // guarded by lock_ while loading
  std::map<std::string, uint64_t> file_lengths_;
  // Of the attempt, guarded by lock_.
  std::vector<FileCheck> file_checks_;
  std::map<std::string, uint32_t> file_check_of_path_;
  FileTags stream_tags_;
  FileTags key_point_tags_;
  size_t refused_ = 0;
  LayoutTimeline timeline_;
};

}  // namespace recfeed
