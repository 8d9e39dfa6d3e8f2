// RecFeed: the records supplied beside those read in play order (key frames
// of streams joined mid-way, earlier draw commands) and how draw commands
// reach the player.
#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "base/gmhelper/gm_ref_counter.h"
#include "recfeed/feed_log.h"
#include "recfeed/rec_feed.h"
#include "recfeed/record_format.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

// The key-frame reads of one stream: shared by the issuing loop and every
// read; the last reference releases the gate.
class GetKeyFramesNT final : public IGetBodyNotify, public GMRefCounterBase<GetKeyFramesNT> {
 public:
  GetKeyFramesNT(FetchGate* gate, size_t count) : gate_(gate), records_(count) {
    gate_->AddRef();
  }

  // One more read of slot `index`.
  void issue() {
    AddRef();
    pending_.fetch_add(1);
  }
  // The issuing loop is done; true when every read has already completed.
  void issued() { done_one(); }

  void on_get_body(int error, const BodyRecord& record, uint64_t context) override {
    if (error != 0) {
      feed_log(kLogError, "GetKeyFramesNT::on_get_body", "fail to read kp in %s:%llu. %s",
               "key frame", static_cast<unsigned long long>(record.record_offset),
               sa_str_error(error));
    } else if (context < records_.size()) {
      GMAutoLock guard(lock_);
      records_[context].first = true;
      records_[context].second = record;
      records_[context].second.paced = 0;
      records_[context].second.key_frame_sn = 0;
    }
    done_one();
    Release();
  }

  bool complete() const { return pending_.load() == 0; }
  // The fetched records in issue order (time order of the index).
  void take(std::vector<BodyRecord>& out) {
    GMAutoLock guard(lock_);
    for (auto& [ok, record] : records_) {
      if (ok) out.push_back(std::move(record));
    }
  }

 private:
  friend class GMRefCounterBase<GetKeyFramesNT>;
  ~GetKeyFramesNT() { gate_->Release(); }
  void done_one() {
    if (pending_.fetch_sub(1) == 1) gate_->wake();
  }

  FetchGate* gate_;
  std::atomic<int32_t> pending_{1};  // the issuing loop's
  GMLock lock_;
  std::vector<std::pair<bool, BodyRecord>> records_;  // guarded by lock_
};

const char* draw_kind(bool full) { return full ? "全量" : "增量"; }

}  // namespace

// Fetches the draw commands recorded before an incremental command, so the
// player can rebuild the drawing it continues.
class FillBeforeDrawcmdTask final : public ITask {
 public:
  static constexpr int kAttempts = 20;

  FillBeforeDrawcmdTask(RecFeed& feed, uint64_t play_time, uint32_t file_id, uint64_t offset)
      : feed_(feed),
        play_time_(play_time),
        file_id_(file_id),
        offset_(offset),
        epoch_(feed.queues_.epoch()) {}

  void execute() override {
    {
      const OwnThreadMark mark(&feed_);
      run();
    }
    delete this;
  }

 private:
  void run() {
    const char* const where = "FillBeforeDrawcmdTask::excute";
    std::vector<std::pair<uint32_t, uint64_t>> locations;
    if (!feed_.index_manager_.find_before_drawcmds(play_time_, {file_id_, offset_}, locations) ||
        locations.empty()) {
      return;
    }
    FetchGate* gate = new FetchGate;  // private: a seek does not cut these reads, a stop does
    gate->AddRef();
    {
      GMAutoLock guard(feed_.task_gates_lock_);
      feed_.task_gates_.insert(gate);
    }
    if (!feed_.running_.load()) gate->close();  // the stop may have looked already
    std::vector<BodyRecord> fetched;
    // The index walk gives the newest first; the player must apply them
    // oldest first, the full command before the increments on top of it.
    for (auto it = locations.rbegin(); it != locations.rend() && feed_.running_.load(); ++it) {
      const std::string file =
          make_data_file_name(feed_.name_.directory, 0, kMediaWhiteboard, 0, it->first);
      for (int attempt = 1; attempt <= kAttempts && feed_.running_.load(); ++attempt) {
        BodyRecord record;
        const int error = feed_.file_reader_.get_body(file, it->second, record, gate);
        if (error == 0) {
          feed_log(kLogDebug, where, "获取到之前绘图命令 数据类型:%d 消息ID:%d 长度：%d recoretime %lld",
                   record.data_type, static_cast<int>(record.message_id),
                   static_cast<int>(record.body.length), static_cast<long long>(record.record_time));
          const int mode = feed_.draw_mode_.load();
          if ((mode == StreamBook::kWhiteboardDrawing && record.data_type == 1) ||
              (mode == StreamBook::kDocumentDrawing && record.data_type != 1)) {
            record.paced = 0;
            fetched.push_back(record);
          } else {
            feed_log(kLogWarning, where, "当前绘图模式为%d和绘图命令的类型%d不匹配，丢弃取到的绘图命令", mode,
                     record.data_type);
          }
          break;
        }
        feed_log(kLogError, where, "%d fail to get_databody. %s fileoffset:%llu. %s", attempt,
                 file.c_str(), static_cast<unsigned long long>(it->second), sa_str_error(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    {
      GMAutoLock guard(feed_.task_gates_lock_);
      feed_.task_gates_.erase(gate);
    }
    gate->Release();
    feed_.queue_data(std::move(fetched), epoch_);
  }

  RecFeed& feed_;
  const uint64_t play_time_;
  const uint32_t file_id_;
  const uint64_t offset_;
  const uint64_t epoch_;  // of the play queue the commands belong to
};

void RecFeed::forget_key_frames(const StreamKey& key) {
  GMAutoLock guard(key_frames_fetched_lock_);
  key_frames_fetched_.erase(key);
}

uint64_t RecFeed::buffer_key_frames(uint64_t play_time, const StreamReader& reader,
                                    FetchGate* gate) {
  const StreamSlot& slot = reader.slot;
  if (slot.media_type != kMediaVideo && slot.media_type != kMediaDocument) return 0;
  {
    GMAutoLock guard(key_frames_fetched_lock_);
    if (!key_frames_fetched_.insert(slot.key()).second) return 0;
  }
  std::vector<BodyRecord> records;
  fetch_kps(play_time, {slot}, records, gate);
  if (slot.media_type == kMediaVideo && !gate->closed()) {
    fetch_lead_in(slot, play_time + begin_time_, records, gate);
  }
  if (gate->closed()) {
    forget_key_frames(slot.key());
    return 0;
  }
  return queues_.store_key_frames(std::move(records));
}

void RecFeed::fetch_kps(uint64_t play_time, const std::vector<StreamSlot>& streams,
                        std::vector<BodyRecord>& out, FetchGate* gate) {
  if (streams.empty()) {
    feed_log(kLogWarning, "RecFeed::fetch_kps", "没有发现存在视频流，不需要推送关键帧");
    return;
  }
  std::map<StreamKey, IndexManager::KeyPointSet> points;
  index_manager_.find_kps(streams, play_time, points);
  for (const auto& [key, set] : points) {
    auto* nt = new GetKeyFramesNT(gate, set.size());
    nt->AddRef();  // the issuing loop's
    size_t index = 0;
    for (const auto& [time, point] : set) {
      if (gate->closed()) break;
      const std::string file = make_data_file_name(name_.directory, key.user_id, key.media_type,
                                                   key.resource_id, point.file_id);
      nt->issue();
      file_reader_.asyn_get_body(file, point.offset, nt, index++);
    }
    nt->issued();
    while (!nt->complete() && !gate->closed()) gate->wait();
    if (gate->closed()) {
      nt->Release();
      return;
    }
    nt->take(out);
    nt->Release();
  }
}

void RecFeed::fetch_lead_in(const StreamSlot& slot, uint64_t first_time,
                            std::vector<BodyRecord>& records, FetchGate* gate) {
  const char* const where = "RecFeed::fetch_lead_in";
  // The key frame alone would leave the decoder with the wrong reference for
  // every picture up to the first record: the pictures between are read on
  // from the key frame's last record (a key frame starts its file's run of
  // pictures; nothing between it and the next key frame lies elsewhere).
  // The newest key frame's last piece in its file, found by position
  // rather than taken from the end of the list.
  const auto later = [](const BodyRecord& a, const BodyRecord& b) {
    return std::tie(a.record_time, a.file_id, a.record_offset) <
           std::tie(b.record_time, b.file_id, b.record_offset);
  };
  const auto newest = std::max_element(records.begin(), records.end(), later);
  if (newest == records.end() || newest->record_time >= first_time) return;
  const BodyRecord& key = *newest;
  const std::string file = make_data_file_name(name_.directory, slot.user_id, slot.media_type,
                                               slot.resource_id, key.file_id);
  uint64_t offset = key.record_offset + kDataHeaderSize + key.body.length;
  std::vector<BodyRecord> lead_in;
  uint64_t lead_in_bytes = 0;
  bool cut = true;
  while (lead_in.size() < kMaxLeadInRecords && lead_in_bytes < kMaxLeadInBytes) {
    BodyRecord record;
    const int error = file_reader_.get_body(file, offset, record, gate);
    if (error == kErrGateClosed) return;
    if (error != 0) {
      feed_log(kLogError, where, "lead-in of %s stops at %s:%llu. %s", stream_slot_text(slot).c_str(),
               file.c_str(), static_cast<unsigned long long>(offset), sa_str_error(error));
      cut = false;
      break;
    }
    if (record.record_time >= first_time) {
      cut = false;
      break;
    }
    offset = record.record_offset + kDataHeaderSize + record.body.length;
    if (record.data_type != 0) continue;
    record.paced = 0;
    record.key_frame_sn = 0;
    lead_in_bytes += record.body.length;
    lead_in.push_back(std::move(record));
  }
  if (cut) {
    feed_log(kLogWarning, where, "lead-in of %s cut at %zu records, %llu bytes", stream_slot_text(slot).c_str(),
             lead_in.size(), static_cast<unsigned long long>(lead_in_bytes));
  }
  for (BodyRecord& record : records) {
    if (record.record_time < first_time) record.decode_only = 1;
  }
  for (BodyRecord& record : lead_in) {
    record.decode_only = 1;
    record.lead_in = 1;
    records.push_back(std::move(record));
  }
}

void RecFeed::queue_data(std::vector<BodyRecord> records, uint64_t epoch) {
  // They rebuild the drawing the player is about to continue: they play
  // next, before the increments already queued, not seconds later behind
  // them (a full command among them would wipe those increments).
  std::vector<FeedItem> items;
  items.reserve(records.size());
  for (BodyRecord& record : records) items.push_back(FeedItem::of_record(std::move(record)));
  if (!queues_.prepend_play(std::move(items), epoch)) {
    feed_log(kLogWarning, "RecFeed::queue_data", "a seek came first: %zu earlier draw commands dropped",
             records.size());
  }
}

void RecFeed::deal_draw_cmd(bool whiteboard, bool full, const char* body, int length,
                            const BodyRecord& record) {
  const char* const where = "RecFeed::deal_draw_cmd";
  DpFrameInfo info{};
  info.user_id = static_cast<int32_t>(record.user_id);
  info.resource_id = static_cast<int32_t>(record.resource_id);
  info.media_type = static_cast<int32_t>(whiteboard ? kMediaWhiteboard : kMediaDocument);
  info.data_type = record.data_type;
  info.tick_time = static_cast<int32_t>(record.record_time - begin_time_);
  info.record_time = record.record_time;
  const int mode = book_.draw_mode();
  auto dropped = [&](const char* text) {
    feed_log(kLogWarning, where, "%s.用户ID:%d 资源ID:%d 数据类型：%d 消息ID:%d 播放时间：%lld 录制时间:%lld 长度:%d",
             text, info.user_id, info.resource_id, info.data_type,
             static_cast<int>(record.message_id), static_cast<long long>(info.tick_time),
             static_cast<long long>(record.record_time), length);
  };
  if (whiteboard) {
    if (mode == StreamBook::kDocumentDrawing) {
      dropped("处于数据分享模式，丢弃白板绘图命令");
      return;
    }
    if (mode == StreamBook::kNoDrawing) return;
    feed_log(kLogDebug, where, "白板绘图命令 %s 长度:%d", draw_kind(full), length);
  } else {
    if (mode == StreamBook::kWhiteboardDrawing) {
      dropped("处于白板模式，丢弃该数据绘图命令");
      return;
    }
    if (mode == StreamBook::kNoDrawing) {
      dropped("还没有开始数据分享模式，丢弃数据绘图命令");
      return;
    }
    feed_log(kLogDebug, where, "数据绘图命令 %s 长度:%d", draw_kind(full), length);
  }
  if (!running_.load()) return;  // stopped: nothing more reaches the player
  if (DpDataCallback callback = data_callback_.load()) callback(&info, body, length);
  if (!book_.earlier_draw_requested() && !full) {
    auto* task = new FillBeforeDrawcmdTask(*this, record.record_time - begin_time_, record.file_id,
                                           record.record_offset);
    if (!dealer_.add(task)) delete task;
  }
  book_.set_earlier_draw_requested();
}

}  // namespace recfeed
