// The audio record manager over a registry of its own: a mixed local
// stream (401, real, with an in-process capture and its own send mixer)
// and a stand-in mixed remote stream (501) that delivers kinds 2 and 3.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_record_manager.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/audio/tests/sfr_file.h"
#include "avcore/audio/tests/speex_decode.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/stream_manager.h"
#include "avcore/testing/temp_dir.h"
#include "base/testing/tone.h"

namespace avcore::audio {
namespace {

// A mixed remote stream as far as recording sees it.
class FakeRemote final : public IIStream, public AudioRecordSource {
 public:
  int StartStream() override { return 0; }
  int StopStream() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, cb] : taps_) {
      cb->OnAudioFrame(key.c_str(), id_, 2, nullptr, 0);
      cb->OnAudioFrame(key.c_str(), id_, 3, nullptr, 0);
    }
    return 0;
  }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* cb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.emplace(key, cb);
    return 0;
  }
  int RemoveAudioRecordCallback(const char* key) override {
    {
      // A test may hold the removal to look into the moment before it.
      std::unique_lock<std::mutex> lock(hold_mutex_);
      removing_ = true;
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [&] { return !hold_; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.erase(key);
    return 0;
  }
  void HoldRemovals(bool hold) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_ = hold;
    removing_ = false;
    hold_changed_.notify_all();
  }
  // Waits (bounded: false after 30 s) for a held removal to arrive.
  bool WaitRemoval() {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    return hold_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return removing_; });
  }
  void Deliver(const std::vector<uint8_t>& pcm) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, cb] : taps_) {
      cb->OnAudioFrame(key.c_str(), id_, 2, pcm.data(), static_cast<int>(pcm.size()));
      cb->OnAudioFrame(key.c_str(), id_, 3, pcm.data(), static_cast<int>(pcm.size()));
    }
  }
  size_t taps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taps_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, AudioRecordCallback*> taps_;
  int id_ = 0;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool hold_ = false;      // guarded by hold_mutex_
  bool removing_ = false;  // guarded by hold_mutex_
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::pair<std::string, std::vector<std::string>>> g_events;
std::vector<int> g_codes;  // the event of each entry of g_events
void OnEvent(int event, void* data) {
  ASSERT_TRUE(event == kAudioRecordFinishedEvent || event == kAudioRecordFailedEvent) << event;
  auto* e = static_cast<AudioRecordEvent*>(data);
  std::vector<std::string> names(e->fileNames, e->fileNames + e->count);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.emplace_back(e->key, names);
  g_codes.push_back(event);
  g_changed.notify_all();
}
size_t Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events.size();
}

std::vector<uint8_t> Tone(double hz, int n, bool trailer) {
  std::vector<uint8_t> f(320 + (trailer ? 8 : 0));
  auto* p = reinterpret_cast<int16_t*>(f.data());
  for (int i = 0; i < 160; ++i) p[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * (n * 160 + i) / 8000));
  if (trailer) {
    int64_t ts = n * 20;
    std::memcpy(f.data() + 320, &ts, 8);
  }
  return f;
}

class AudioRecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    Settings().denoiseOn = 0;
    Settings().eventCallback = &OnEvent;
    Switches().enableAEC = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_events.clear();
      g_codes.clear();
    }
    mixer_.SetTickSource(&ticks_);
    auto local = std::make_unique<SoundBlendSendStream>(&mixer_, TestCaptureOps());
    local_ = local.get();
    ASSERT_EQ(registry_.AddStream(SOUND_BLEND_SEND, std::move(local)), 401);
    StreamSource source{0, "mic", 3, 0};
    ASSERT_EQ(local_->SetSource(&source), 0);
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    ASSERT_EQ(local_->SetAudioEncodeParam(&enc), 0);
    ASSERT_EQ(local_->StartStream(), 0);
    capture_ = g_capture;
    auto remote = std::make_unique<FakeRemote>();
    remote_ = remote.get();
    ASSERT_EQ(registry_.AddStream(SOUND_BLEND_RECV, std::move(remote)), 501);
  }
  void TearDown() override {
    manager_.reset();
    registry_.Release();
    Settings().eventCallback = nullptr;
    Switches().enableAEC = 1;
  }
  AudioRecordParam Item(int id, const std::string& name, int seconds) { return RecordItem(id, dir_.path(), name, seconds); }
  // One 20 ms step of both streams; the local one is mixed by two ticks.
  void Step(int n) {
    capture_->Deliver(Tone(1000, n, true));
    ticks_.Fire();
    ticks_.Fire();
    remote_->Deliver(Tone(440, n, false));
  }
  // Steps while keeping every file within a few frames of the input, as a
  // real-time source would (an encoder drops frames it cannot queue).
  void StepPaced(int frames, const std::vector<std::string>& files, int* steps) {
    for (int n = 0; n < frames; ++n) {
      Step((*steps)++);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (const std::string& f : files)
        while (RecordsIn(dir_.path() + "/" + f) + 3 < *steps && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
    }
  }
  // Whole records written so far.
  static int RecordsIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int count = 0;
    for (size_t at = 0; at + 4 <= b.size(); ++count) {
      uint32_t n = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
      if (at + 4 + n > b.size()) break;
      at += 4 + n;
    }
    return count;
  }
  // Steps until `events` jobs have finished (bounded: a hang fails).
  bool StepUntilEvents(size_t events, int* steps) {
    for (int n = 0; n < 20000; ++n) {
      if (Events() >= events) return true;
      Step((*steps)++);
      if (n > 120) std::this_thread::yield();  // let the encoders catch up
    }
    return Events() >= events;
  }

  avtest::TempDir dir_;
  ManualTicks ticks_;
  SoundBlendSend mixer_;
  StreamManager registry_;
  SoundBlendSendStream* local_ = nullptr;
  TestCapture* capture_ = nullptr;
  FakeRemote* remote_ = nullptr;
  std::unique_ptr<AudioRecordManager> manager_ = std::make_unique<AudioRecordManager>(&registry_);
};

TEST_F(AudioRecordTest, TwoSecondsOfFourPointsDecodeToTheirTones) {
  AudioRecordParam items[] = {Item(401, "a.pcm", 2), Item(501, "b.pcm", 2)};
  ASSERT_EQ(manager_->RecordAudio(items, 2, "job"), 0);
  EXPECT_EQ(manager_->RecordAudio(items, 2, "job"), -1);  // same key again
  int steps = 0;
  StepPaced(100, {"a.pcm_cap_8k.sfr", "a.pcm_aec_8k.sfr", "b.pcm_dec_8k.sfr", "b.pcm_ren_8k.sfr"}, &steps);
  ASSERT_TRUE(StepUntilEvents(1, &steps));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_events[0].first, "job");
    EXPECT_EQ(g_codes[0], kAudioRecordFinishedEvent);
    EXPECT_EQ(g_events[0].second, (std::vector<std::string>{"a.pcm_cap_8k.sfr", "a.pcm_aec_8k.sfr",
                                                             "b.pcm_dec_8k.sfr", "b.pcm_ren_8k.sfr"}));
  }
  EXPECT_EQ(manager_->job_count(), 0);
  EXPECT_EQ(remote_->taps(), 0u);
  ExpectRecordedTones(dir_.path(),
                      {{"a.pcm_cap_8k.sfr", 1000, 440},
                       {"a.pcm_aec_8k.sfr", 1000, 440},
                       {"b.pcm_dec_8k.sfr", 440, 1000},
                       {"b.pcm_ren_8k.sfr", 440, 1000}},
                      100, 0.5);
}

TEST_F(AudioRecordTest, StoppingTheStreamsEndsTheFilesEarly) {
  AudioRecordParam items[] = {Item(401, "s.pcm", 2), Item(501, "t.pcm", 2)};
  ASSERT_EQ(manager_->RecordAudio(items, 2, "stop"), 0);
  for (int n = 0; n < 50; ++n) Step(n);
  const std::vector<std::string> names = {"s.pcm_cap_8k.sfr", "s.pcm_aec_8k.sfr", "t.pcm_dec_8k.sfr",
                                          "t.pcm_ren_8k.sfr"};
  ASSERT_TRUE(WaitFirstFrames(dir_.path(), names));
  ASSERT_EQ(local_->StopStream(), 0);
  remote_->StopStream();
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(30), [] { return !g_events.empty(); }));
  }
  for (const std::string& name : names) {
    auto frames = ReadSfr(dir_.path() + "/" + name);
    EXPECT_GT(frames.size(), 0u) << name;
    EXPECT_LE(frames.size(), 50u) << name;
  }
}

TEST_F(AudioRecordTest, AFullDiskEndsTheJobWithTheFailureEventNamingItsPartialFiles) {
  // A file-size limit stands in for a full disk: writes past it fail.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 600;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  AudioRecordParam item = Item(501, "f.pcm", 20);
  const int requested = manager_->RecordAudio(&item, 1, "full");
  int steps = 0;
  const bool ended = requested == 0 && StepUntilEvents(1, &steps);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(requested, 0);
  ASSERT_TRUE(ended);
  {
    // The job ends at the failure, not after its time: its first event is the
    // failure's. (How many steps that takes depends on how far the encoder
    // threads lag behind the steps.)
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_codes[0], kAudioRecordFailedEvent);
    EXPECT_EQ(g_events[0].first, "full");
    EXPECT_EQ(g_events[0].second, (std::vector<std::string>{"f.pcm_dec_8k.sfr", "f.pcm_ren_8k.sfr"}));
  }
  EXPECT_EQ(manager_->job_count(), 0);
  EXPECT_EQ(remote_->taps(), 0u);
  // Each file has its own encoder thread: the one that reached the limit
  // ended the job, maybe before the other had written anything.
  const std::string dec = dir_.path() + "/f.pcm_dec_8k.sfr", ren = dir_.path() + "/f.pcm_ren_8k.sfr";
  EXPECT_GT(RecordsIn(dec) + RecordsIn(ren), 0) << "the partial files keep what was written";
  EXPECT_LE(std::filesystem::file_size(dec), 600u);
  EXPECT_LE(std::filesystem::file_size(ren), 600u);
  // The write that failed is cut off: each file ends with a whole record.
  for (const std::string& file : {dec, ren}) {
    SCOPED_TRACE(file);
    const auto frames = ReadSfr(file);
    size_t bytes = 0;
    for (const auto& f : frames) bytes += 4 + f.size();
    EXPECT_EQ(std::filesystem::file_size(file), bytes);
  }
}

// The key of a job that has ended stays taken until its taps are off its
// streams: a request under it in between would find the old tap in place,
// add none of its own, and its job would never hear a frame nor end.
TEST_F(AudioRecordTest, AnEndingJobKeepsItsKeyUntilItsTapsAreRemoved) {
  AudioRecordParam item = Item(501, "k.pcm", 2);
  ASSERT_EQ(manager_->RecordAudio(&item, 1, "again"), 0);
  for (int n = 0; n < 5; ++n) remote_->Deliver(Tone(440, n, false));
  remote_->HoldRemovals(true);
  remote_->StopStream();  // the end marks end the job
  ASSERT_TRUE(remote_->WaitRemoval());
  AudioRecordParam next = Item(501, "l.pcm", 2);
  EXPECT_EQ(manager_->RecordAudio(&next, 1, "again"), -1) << "the key is still the ending job's";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/l.pcm_dec_8k.sfr"));
  remote_->HoldRemovals(false);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(30), [] { return !g_events.empty(); }));
  }
  // The event comes once the taps are off, with the key free again.
  EXPECT_EQ(manager_->RecordAudio(&next, 1, "again"), 0);
  EXPECT_EQ(manager_->job_count(), 1);
  EXPECT_EQ(remote_->taps(), 1u) << "the new job has its own tap";
}

TEST_F(AudioRecordTest, RequestsRacingForOneKeyLeaveOneJobAndItsFiles) {
  // Each request names its own files; whichever loses the key makes none.
  std::vector<int> results(4, 1);
  std::vector<std::thread> racers;
  for (int r = 0; r < 4; ++r)
    racers.emplace_back([&, r] {
      AudioRecordParam item = Item(501, "r" + std::to_string(r) + ".pcm", 2);
      results[r] = manager_->RecordAudio(&item, 1, "race");
    });
  for (auto& t : racers) t.join();
  int won = -1;
  for (int r = 0; r < 4; ++r) {
    if (results[r] != 0) continue;
    EXPECT_EQ(won, -1) << "two requests got the key";
    won = r;
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(manager_->job_count(), 1);
  EXPECT_EQ(remote_->taps(), 1u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("r" + std::to_string(won) + ".pcm", 0), 0u)
        << entry.path() << " left by a request that lost";
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(AudioRecordTest, RefusedRequestsLeaveNoJobAndNoTap) {
  std::string longKey(256, 'k');
  AudioRecordParam noName = Item(501, "", 2);
  noName.fileName[0] = '\0';
  AudioRecordParam unterminated = Item(501, "x", 2);
  std::memset(unterminated.fileName, 'x', sizeof(unterminated.fileName));
  struct Case {
    const char* name;
    std::vector<AudioRecordParam> items;
    const char* key;
  };
  const Case cases[] = {
      {"plain local stream", {Item(201, "p.pcm", 2)}, "k1"},
      {"missing second stream", {Item(501, "m.pcm", 2), Item(502, "n.pcm", 2)}, "k2"},
      {"zero duration", {Item(501, "z.pcm", 0)}, "k3"},
      {"empty file name", {noName}, "k4"},
      {"unterminated file name", {unterminated}, "k5"},
      {"empty key", {Item(501, "e.pcm", 2)}, ""},
      {"long key", {Item(501, "l.pcm", 2)}, longKey.c_str()},
      {"null key", {Item(501, "u.pcm", 2)}, nullptr},
      {"missing directory", {Item(501, "none/f.pcm", 2)}, "k6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_->RecordAudio(c.items.data(), static_cast<int>(c.items.size()), c.key), -1);
    EXPECT_EQ(manager_->job_count(), 0);
    EXPECT_EQ(remote_->taps(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "a refused request leaves no file";
  }
  EXPECT_EQ(manager_->RecordAudio(nullptr, 1, "k"), -1);
  AudioRecordParam one = Item(501, "o.pcm", 1);
  EXPECT_EQ(manager_->RecordAudio(&one, 0, "k"), -1);
  // Frames for keys no job holds are discarded.
  manager_->OnAudioFrame("nobody", 501, 2, Tone(440, 0, false).data(), 320);
}

}  // namespace
}  // namespace avcore::audio
