// Playback from a real cluster through the feed while its peers fail under
// it: the ZooKeeper server restarted while the recording plays, and the
// one storage service ended mid-play. The feed logs in with the service
// account of its data directory, as the player's feed does.
//
// The tests share the program's cluster and run in the order written: the
// storage service ends in the last one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "avcore/testing/temp_dir.h"
#include "recfeed/rec_feed.h"
#include "recfeed/service_account.h"
#include "recfeed/tests/cluster_feed_fixture.h"
#include "recfeed/tests/playback_recorder.h"
#include "recfeed/tests/recording_fixture.h"
#include "tools/recwriter/cluster_import.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;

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
  // at its first frame.
  void play(RecFeed& feed, int32_t meeting) {
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text(true, 1));
    feed.set_config_path(cfg.file("rec_feed_2.cfg"));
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
    play(quiet, meeting);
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
  recfeed_test::PushLatch hold;
};

// The server goes away and comes back on the same port and data while the
// feed plays (and opens data files it had not opened yet): the playback
// reaches its end with no stream lost, and every video stream brings what
// a playback without the restart brings.
TEST_F(ClusterPlayback, ZooKeeperRestartedDuringPlayback) {
  const auto reference = quiet_reference(31, 60, 5101);

  // The restart while frames flow (a held push thread would let the
  // play clock run ahead and skip frames for lateness).
  play(feed, 5101);
  hold.open();
  ASSERT_TRUE(recorder().wait_frames(100)) << "the feed plays";
  ASSERT_TRUE(cluster_->halt_zookeeper());
  ASSERT_TRUE(cluster_->resume_zookeeper());
  const size_t before = recorder().frame_count();
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded)) << "the playback reaches its end";
  EXPECT_GT(recorder().frame_count(), before) << "frames after the restart";
  // Every video stream shown plays as far as without the restart and
  // brings its frames (a few may go for lateness; 25 is one second). The
  // quiet run is no upper bound: on a loaded machine it too lets frames go
  // for lateness (it once brought 26 fewer than the run with the restart).
  const auto got = delivered();
  EXPECT_EQ(got.size(), reference.size());
  for (const auto& [id, d] : got) {
    auto it = reference.find(id);
    ASSERT_NE(it, reference.end()) << "user " << std::get<0>(id);
    const Delivered& quiet_run = it->second;
    EXPECT_GE(d.last_time + 1000, quiet_run.last_time) << "user " << std::get<0>(id) << " ended early";
    EXPECT_GE(d.times.size() + 25, quiet_run.times.size()) << "user " << std::get<0>(id) << " lost frames";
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

  play(feed, 5102);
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
