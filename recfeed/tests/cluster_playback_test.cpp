// Playback from a real cluster through the feed while its peers fail under
// it: the ZooKeeper server restarted while the recording plays, and the
// one storage service ended mid-play. The feed logs in with the service
// account of its data directory, as the player's feed does.
//
// The tests share the program's cluster and run in the order written: the
// storage service ends in the last one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "avcore/testing/temp_dir.h"
#include "recfeed/cluster_storage.h"
#include "recfeed/rec_feed.h"
#include "recfeed/service_account.h"
#include "recfeed/tests/cluster_feed_fixture.h"
#include "recfeed/tests/playback_recorder.h"
#include "recfeed/tests/recording_fixture.h"
#include "storage/common/sa_error.h"
#include "tools/recwriter/cluster_import.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;

// What the feed's storage gave back: the opens it was asked for and, for
// every file, the bytes it returned from the file's start on. Frames may go
// for lateness on a loaded machine (the feed plays on a fast clock); what
// was read may not.
class ReadLedger {
 public:
  void note_open(uint64_t handle, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (handle != 0) paths_[handle] = path;
  }
  void note_open_issued() {
    std::lock_guard lock(mutex_);
    ++opens_;
    changed_.notify_all();
  }
  void note_read(uint64_t handle, uint64_t offset, unsigned length) {
    std::lock_guard lock(mutex_);
    auto path = paths_.find(handle);
    if (path == paths_.end() || length == 0) return;
    unsigned& kept = reads_[path->second][offset];
    kept = std::max(kept, length);
  }
  size_t opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // Waits (a hang guard, not a timing check) until `count` opens were asked for.
  bool wait_opens(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return opens_ >= count; });
  }
  // For every file read: how many bytes from its start came back without a gap.
  std::map<std::string, uint64_t> read_through() {
    std::lock_guard lock(mutex_);
    std::map<std::string, uint64_t> out;
    for (const auto& [path, reads] : reads_) {
      uint64_t end = 0;
      for (const auto& [offset, length] : reads) {
        if (offset > end) break;
        end = std::max(end, offset + length);
      }
      out[path] = end;
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t opens_ = 0;                                           // guarded by mutex_
  std::map<uint64_t, std::string> paths_;                      // guarded by mutex_
  std::map<std::string, std::map<uint64_t, unsigned>> reads_;  // guarded by mutex_
};

// The feed's cluster storage with every open and read noted in a ledger
// (which must outlive it) on the way back.
class LedgerStorage final : public IStorageAccess {
 public:
  explicit LedgerStorage(ReadLedger& ledger) : inner_(make_cluster_storage()), ledger_(ledger) {}
  int start(const std::string& login) override { return inner_->start(login); }
  void stop() override { inner_->stop(); }
  void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context, uint32_t timeout_ms) override {
    ledger_.note_open_issued();
    inner_->asyn_open_file(path, new OpenNote(ledger_, path, nt), context, timeout_ms);
  }
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt, uint64_t context,
                      uint32_t timeout_ms) override {
    inner_->asyn_read_file(handle, offset, length, new ReadNote(ledger_, nt), context, timeout_ms);
  }
  void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context, uint32_t timeout_ms) override {
    inner_->asyn_close_file(handle, nt, context, timeout_ms);
  }
  void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context, uint32_t timeout_ms) override {
    inner_->asyn_list_dir(path, nt, context, timeout_ms);
  }

 private:
  // One per operation: notes its answer, passes it on and goes.
  class OpenNote final : public IOpenFileNT {
   public:
    OpenNote(ReadLedger& ledger, std::string path, IOpenFileNT* next)
        : ledger_(ledger), path_(std::move(path)), next_(next) {}
    void on_open_file(int ret, const char* path, uint64_t handle, unsigned block_size, uint64_t context) override {
      if (ret == 0) ledger_.note_open(handle, path_);
      next_->on_open_file(ret, path, handle, block_size, context);
      delete this;
    }

   private:
    ReadLedger& ledger_;
    const std::string path_;
    IOpenFileNT* const next_;
  };
  class ReadNote final : public IReadFileNT {
   public:
    ReadNote(ReadLedger& ledger, IReadFileNT* next) : ledger_(ledger), next_(next) {}
    void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset, unsigned req_len,
                      unsigned resp_len, uint64_t context) override {
      if ((ret == 0 || ret == static_cast<int>(sa_err::kEndOfFile)) && resp_len <= req_len)
        ledger_.note_read(handle, offset, resp_len);
      next_->on_read_file(ret, handle, data, offset, req_len, resp_len, context);
      delete this;
    }

   private:
    ReadLedger& ledger_;
    IReadFileNT* const next_;
  };

  std::unique_ptr<IStorageAccess> inner_;
  ReadLedger& ledger_;
};

class ClusterPlayback : public recfeed_test::ClusterFeedFixture {
 protected:
  static constexpr uint32_t kSpeed = 10;

  void SetUp() override {
    recfeed_test::ClusterFeedFixture::SetUp();
    // The service account, where the feed looks for it.
    setenv("REPLAYER_DATA_DIR", data.path().c_str(), 1);
    const std::string account = data.path() + "/" + ServiceAccount::kFileName;
    std::ofstream(account) << "user=" << recfeed_test::kServiceUser << "\npassword="
                           << recfeed_test::kServicePassword << "\n";
    ASSERT_EQ(chmod(account.c_str(), 0600), 0);
    recorder().reset(&ticks);
  }
  void TearDown() override {
    hold.open();
    quiet.stop();
    feed.stop();
    recorder().set_frame_gate(nullptr);
  }
  static PlaybackRecorder& recorder() { return PlaybackRecorder::get(); }

  // Copies a written recording into the cluster as the service account.
  void import(recfeed_test::WrittenFixture& local) {
    IVelFSAsynProvider* writer = nullptr;
    ASSERT_EQ(create_velfs_asyn_provider(login(recfeed_test::kServiceUser, recfeed_test::kServicePassword).c_str(),
                                         &writer, cluster_->cfg().c_str()),
              0);
    recwriter::ImportStats stats;
    std::string error;
    EXPECT_TRUE(recwriter::import_recording(*writer, local.dir.path(), local.written.directory, stats, error))
        << error;
    destroy_velfs_asyn_provider(writer);
  }
  // Starts the feed on `meeting` with a small cache (so most of the
  // recording is read after the first frames) and the push thread held
  // at its first frame; what it reads goes into `ledger`.
  void play(RecFeed& feed, int32_t meeting, ReadLedger& ledger) {
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text(true, 1));
    feed.set_config_path(cfg.file("rec_feed_2.cfg"));
    feed.set_storage_factory([&ledger] { return std::make_unique<LedgerStorage>(ledger); });
    feed.set_cmd_callback(&PlaybackRecorder::on_command);
    feed.set_data_callback(&PlaybackRecorder::on_data);
    hold.close();
    recorder().set_frame_gate([this] { hold.pass(); });
    const std::string address =
        "V2.0/127.0.0.1:" + std::to_string(cluster_->meta_port()) + "/" + std::to_string(meeting);
    ASSERT_TRUE(feed.start(address.c_str()));
  }
  using StreamId = std::tuple<int32_t, int32_t, int32_t>;  // user, media type, resource
  struct Delivered {
    uint64_t last_time = 0;  // record time of the stream's last media frame
    std::set<uint64_t> times;  // record times of its media frames
  };
  static size_t count_code(int code) {
    size_t n = 0;
    for (const auto& c : recorder().commands()) n += c.code == code ? 1 : 0;
    return n;
  }
  // The media frames seen, stream by stream.
  static std::map<StreamId, Delivered> delivered() {
    std::map<StreamId, Delivered> out;
    for (const auto& f : recorder().frames()) {
      if (f.info.data_type != 0 || f.info.media_type != kMediaVideo) continue;
      Delivered& d = out[{f.info.user_id, f.info.media_type, f.info.resource_id}];
      d.times.insert(f.info.record_time);
      d.last_time = std::max(d.last_time, f.info.record_time);
    }
    return out;
  }

  // Writes a recording of `seconds` (several data files per stream),
  // copies it into the cluster and plays it once without a fault; the
  // frames of that playback.
  std::map<StreamId, Delivered> quiet_reference(uint64_t seed, uint32_t seconds, int32_t meeting) {
    recwriter::RecordingPlan plan = recfeed_test::small_plan(seed, 2, seconds * 1000);
    plan.meeting_id = meeting;
    plan.max_data_bytes = 256u << 10;  // many data files: opens late in the playback
    recfeed_test::WrittenFixture local(plan);
    import(local);
    play(quiet, meeting, quiet_reads);
    hold.open();
    EXPECT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
    quiet.stop();
    auto reference = delivered();
    recorder().reset(&ticks);
    return reference;
  }

  avtest::TempDir data;
  recfeed_test::FastTicks ticks{kSpeed};
  avtest::TempDir cfg;
  Config config;
  ResourceManager stats;
  RecFeed feed{config, stats, ticks};
  RecFeed quiet{config, stats, ticks};  // the reference playback without a fault
  ReadLedger reads;
  ReadLedger quiet_reads;
  recfeed_test::PushLatch hold;
};

// The server goes away and comes back on the same port and data while the
// feed plays and needs it (a data file it had not opened yet): the playback
// goes on once the server is back and reaches its end with no stream lost,
// and every data file gives the feed all that it gives a playback without
// the restart.
TEST_F(ClusterPlayback, ZooKeeperRestartedDuringPlayback) {
  const auto reference = quiet_reference(31, 60, 5101);

  // The restart while frames flow (a held push thread would let the play
  // clock run ahead and skip frames for lateness).
  play(feed, 5101, reads);
  hold.open();
  ASSERT_TRUE(recorder().wait_frames(100)) << "the feed plays";
  // Paused while the server goes down, however long that takes on a loaded
  // machine: the rest of the recording, and data files not opened yet, are
  // still ahead when it is gone.
  feed.pause();
  const size_t buffered = count_code(kDpBufferingBegins);
  ASSERT_TRUE(cluster_->halt_zookeeper());
  const size_t opened = reads.opens();
  feed.resume();
  ASSERT_TRUE(reads.wait_opens(opened + 1)) << "the feed opens a data file while the server is gone";
  // The server stays away until the feed, stuck on that file, has played
  // what it had and buffers: on a loaded machine the server's start may
  // take longer than the rest of the recording plays.
  ASSERT_TRUE(recorder().wait_code(kDpBufferingBegins, buffered + 1)) << "the feed buffers without the server";
  // Counted now: the feed plays on as soon as the server answers, which may
  // be well before the script that starts it sees it answer.
  const size_t before = recorder().frame_count();
  ASSERT_TRUE(cluster_->resume_zookeeper());
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded)) << "the playback reaches its end";
  EXPECT_GT(recorder().frame_count(), before) << "frames after the outage";
  // Every video stream of the playback without the restart is shown.
  const auto got = delivered();
  EXPECT_EQ(got.size(), reference.size());
  for (const auto& [id, d] : reference) EXPECT_EQ(got.count(id), 1u) << "user " << std::get<0>(id);
  // Nothing the recording holds is lost: every data file is read to where
  // the playback without the restart read it. (Frames are not counted: on
  // the fast clock a loaded machine lets some go for lateness in either run.)
  const auto quiet_files = quiet_reads.read_through();
  EXPECT_GT(quiet_files.size(), reference.size() + 1) << "several data files per stream";
  const auto files = reads.read_through();
  for (const auto& [path, length] : quiet_files) {
    auto it = files.find(path);
    EXPECT_EQ(it == files.end() ? 0 : it->second, length) << path;
  }
  for (const auto& s : recorder().commands()) EXPECT_NE(s.code, kDpStartFailed) << s.text;
  feed.stop();
}

// The only storage service ends while the feed plays: the streams whose
// data was still to be read end early, each with its stop notice, the
// playback still reaches its end notice, and the stop returns with nothing
// after it.
TEST_F(ClusterPlayback, StorageServiceKilledMidPlay) {
  const auto reference = quiet_reference(37, 30, 5102);

  play(feed, 5102, reads);
  ASSERT_TRUE(recorder().wait_code(kDpBufferingEnds)) << "the feed started";
  cluster_->node().kill();
  hold.open();
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded)) << "the playback reaches its end";
  const auto seen = recorder().commands();
  EXPECT_EQ(seen.back().code, kDpAllStreamsEnded);
  int cut = 0;
  for (const auto& [id, d] : delivered()) {
    auto it = reference.find(id);
    if (it == reference.end() || d.last_time + 5000 > it->second.last_time) continue;
    ++cut;
    bool stopped = false;
    for (const auto& c : seen)
      stopped = stopped || (c.code == kDpStreamStopped && c.state.user_id == static_cast<uint32_t>(std::get<0>(id)) &&
                            c.state.media_type == std::get<1>(id));
    EXPECT_TRUE(stopped) << "user " << std::get<0>(id);
  }
  EXPECT_GT(cut, 0) << "the data ended with the service";
  feed.stop();
  recorder().mark_stopped();
  EXPECT_EQ(recorder().after_stop(), 0);
}

}  // namespace
}  // namespace recfeed
