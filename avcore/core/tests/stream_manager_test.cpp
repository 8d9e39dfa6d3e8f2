/*
 * Exercises the stream registry with fake streams: how it numbers, refuses, finds, pairs, hands
 * back and destroys them. Add registers a fake and keeps a plain pointer to it, good only until
 * the registry deletes the stream or gives it up to a new owner who drops it. Lookups come in
 * pairs, since LockStream on an identifier inside a block holds that list's shared lock, hit or
 * miss, until UnlockStream. The Pairing fixture wraps that sequence around SetAVSyn and
 * CancelAVSyn, and captured log lines tell apart failures that return the same value.
 */
#include "avcore/core/stream_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "avcore/core/tests/fake_stream.h"
#include "avcore/core/tests/log_capture.h"

using namespace avcore;

namespace {

using avtest::FakeStream;

std::unique_ptr<FakeStream> Fake(std::string syn = "", std::atomic<int>* deleted = nullptr) {
  return std::make_unique<FakeStream>(std::move(syn), deleted);
}

// Registers a fake and returns it (still owned by the registry).
FakeStream* Add(StreamManager& sm, int code, int* id, std::string syn = "") {
  auto stream = Fake(std::move(syn));
  FakeStream* raw = stream.get();
  *id = sm.AddStream(code, std::move(stream));
  return raw;
}

TEST(StreamManager, EachTypeNumbersFromTheStartOfItsBlock) {
  struct Case {
    int code;
    int first_id;
  };
  const Case cases[] = {{VIDEO_SEND, 1},          {VIDEO_RECV, 101},         {AUDIO_SEND, 201},
                        {AUDIO_RECV, 301},        {SOUND_BLEND_SEND, 401},   {SOUND_BLEND_RECV, 501},
                        {LIVE, 601},              {VIDEO_SENDMR, 1101},      {VIRTUAL_LAYER_SEND, 1201},
                        {VIRTUAL_LAYER_RECV, 1301}, {WHITE_BOARD, 1401}};
  StreamManager sm;
  for (const Case& c : cases) {
    int id = 0;
    FakeStream* stream = Add(sm, c.code, &id);
    EXPECT_EQ(id, c.first_id) << "code " << c.code;
    EXPECT_EQ(stream->GetStreamID(), c.first_id);
    int second = 0;
    Add(sm, c.code, &second);
    EXPECT_EQ(second, c.first_id + 1);
    int code = 0;
    EXPECT_EQ(sm.LockStream(id, &code), stream);
    EXPECT_EQ(code, c.code);
    sm.UnlockStream(id);
  }
  sm.Release();
}

TEST(StreamManager, RefusedRegistrationsRegisterNothingAndDestroyTheStream) {
  avtest::LogCapture log;
  StreamManager sm;
  std::atomic<int> deleted{0};
  EXPECT_EQ(sm.AddStream(VIDEO_SEND, nullptr), -10001);
  for (int code : {0, int{RESERVED_1000}, int{RESERVED_1001}, 14, -3}) {
    EXPECT_EQ(sm.AddStream(code, Fake("", &deleted)), -1) << code;
  }
  EXPECT_EQ(deleted.load(), 5);
  EXPECT_EQ(log.count("[StreamManager] : AddStream stream is NULL!"), 1u);
}

TEST(StreamManager, AFullBlockGivesMinus10000AndKeepsTheOthers) {
  avtest::LogCapture log;
  StreamManager sm;
  std::atomic<int> deleted{0};
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(sm.AddStream(VIDEO_SEND, Fake("", &deleted)), i);
  EXPECT_EQ(sm.AddStream(VIDEO_SEND, Fake("", &deleted)), -10000);
  EXPECT_EQ(deleted.load(), 1);  // the refused stream, nothing else
  EXPECT_EQ(log.count("[StreamManager] : StreamManager VIDEO_SEND GenerateStreamID Failed"), 1u);
  for (int id = 1; id <= 100; ++id) {
    int code = 0;
    IIStream* stream = sm.LockStream(id, &code);
    EXPECT_NE(stream, nullptr);
    if (stream) {
      EXPECT_EQ(stream->GetStreamID(), id);
    }
    // Outside the `if`, since a miss inside a block holds the lock as well.
    sm.UnlockStream(id);
  }
  // Other blocks are untouched by a full one.
  EXPECT_EQ(sm.AddStream(VIDEO_RECV, Fake()), 101);
  sm.Release();
  // The refused stream plus the 100 registered ones; the VIDEO_RECV fake carries no counter.
  EXPECT_EQ(deleted.load(), 101);
}

TEST(StreamManager, FreedIdentifiersAreReusedLowestFirst) {
  StreamManager sm;
  int id = 0;
  for (int i = 0; i < 5; ++i) Add(sm, VIDEO_SEND, &id);
  EXPECT_EQ(id, 5);
  std::unique_ptr<IIStream> removed = sm.RemoveStream(3);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->GetStreamID(), 3);
  EXPECT_EQ(removed->StopStream(), 0);  // handed back unstopped, still usable
  // The number comes free with the removal, not with the destruction: `removed` still holds the
  // old stream 3 here.
  Add(sm, VIDEO_SEND, &id);
  EXPECT_EQ(id, 3);
  Add(sm, VIDEO_SEND, &id);
  EXPECT_EQ(id, 6);

  for (int i = 101; i <= 150; ++i) Add(sm, VIDEO_RECV, &id);
  // The returned owner is a temporary, so stream 150 is destroyed within this statement. It had
  // the highest number in use, and the next one must be 150 again, not 151.
  ASSERT_NE(sm.RemoveStream(150), nullptr);
  Add(sm, VIDEO_RECV, &id);
  EXPECT_EQ(id, 150);
  sm.Release();
}

TEST(StreamManager, RemoveMissesReturnNull) {
  avtest::LogCapture log;
  StreamManager sm;
  EXPECT_EQ(sm.RemoveStream(42), nullptr);
  EXPECT_EQ(log.count("[StreamManager] : StreamManager RemoveStream VideoSendStream streamID[42] Failed!"), 1u);
  for (int id : {0, 701, 1000, 1001, 1501, -5}) {
    EXPECT_EQ(sm.RemoveStream(id), nullptr) << id;
  }
}

TEST(StreamManager, LockStreamOutsideTheBlocksTakesNoLock) {
  avtest::LogCapture log;
  StreamManager sm;
  struct Case {
    int id;
    int code_after;
  };
  for (Case c : {Case{1000, 8}, Case{1001, 9}, Case{0, -7}, Case{800, -7}, Case{1501, -7}}) {
    // A marker: still -7 afterwards means the lookup wrote nothing. Only 1000 and 1001 get a code,
    // 8 and 9, though neither yields a stream.
    int code = -7;
    EXPECT_EQ(sm.LockStream(c.id, &code), nullptr);
    EXPECT_EQ(code, c.code_after) << c.id;
    sm.UnlockStream(c.id);  // harmless
  }
  EXPECT_EQ(log.count("[StreamManager] : StreamManager LockStream streamID[1000] Failed "), 1u);
}

// A miss still holds the list's shared lock until UnlockStream: a writer on
// that list cannot finish before the unlock.
TEST(StreamManager, LockStreamMissHoldsTheListUntilUnlock) {
  avtest::LogCapture log;
  StreamManager sm;
  int code = 0;
  EXPECT_EQ(sm.LockStream(150, &code), nullptr);
  // The code follows from the identifier, 150 being in 101 to 200, so it is set even though no
  // stream was found.
  EXPECT_EQ(code, VIDEO_RECV);
  EXPECT_EQ(log.count("[StreamManager]: mVRecvList is empty lock stream 150 error"), 1u);

  std::atomic<bool> unlocked{false};
  std::atomic<bool> writer_saw_unlocked{false};
  std::thread writer([&] {
    sm.AddStream(VIDEO_RECV, Fake());
    writer_saw_unlocked = unlocked.load();
  });
  // Set before the unlock, not after: the writer may finish AddStream as soon as the lock is gone,
  // and would then read false from a registry that behaved correctly.
  unlocked = true;
  sm.UnlockStream(150);
  writer.join();
  EXPECT_TRUE(writer_saw_unlocked.load());

  // A miss on a non-empty list logs the stream word.
  EXPECT_EQ(sm.LockStream(199, &code), nullptr);
  // The writer's stream 101 is in the list by now, which is why this miss takes the other log
  // path. Release below has to empty the list, so the lock must be gone first.
  sm.UnlockStream(199);
  EXPECT_EQ(log.count("[StreamManager] : StreamManager VideoRecvStream LockStream streamID[199] Failed "), 1u);
  sm.Release();
}

// Starts and stops streams the way a caller must: the stream stays locked while its pairing is
// changed. The pointers handed to a test stay valid until TearDown, unless the test removes the
// stream itself.
class Pairing : public ::testing::Test {
 protected:
  FakeStream* AddStarted(int code, const std::string& syn) {
    int id = 0;
    FakeStream* stream = Add(sm_, code, &id, syn);
    int locked_code = 0;
    EXPECT_EQ(sm_.LockStream(id, &locked_code), stream);
    // Run after registration, because pairing looks among registered streams for the same
    // synchronisation text. It answers 0 whether or not a partner was found.
    EXPECT_EQ(sm_.SetAVSyn(id, stream), 0);
    sm_.UnlockStream(id);
    return stream;
  }
  void Stop(FakeStream* stream, int code) {
    int id = stream->GetStreamID();
    int locked_code = 0;
    sm_.LockStream(id, &locked_code);
    EXPECT_EQ(sm_.CancelAVSyn(stream, code), 0);
    sm_.UnlockStream(id);
  }
  void TearDown() override { sm_.Release(); }

  StreamManager sm_;
};

TEST_F(Pairing, AudioStartedAfterItsVideoIsPaired) {
  FakeStream* video = AddStarted(VIDEO_RECV, "10000001");
  FakeStream* audio = AddStarted(AUDIO_RECV, "10000001");
  FakeStream* stranger = AddStarted(AUDIO_RECV, "10000002");
  EXPECT_EQ(audio->partner(), video);
  EXPECT_EQ(stranger->partner(), nullptr);
}

TEST_F(Pairing, VideoStartedAfterItsAudioPairsTheAudio) {
  FakeStream* audio = AddStarted(AUDIO_RECV, "10000001");
  FakeStream* blended = AddStarted(SOUND_BLEND_RECV, "10000001");
  EXPECT_EQ(audio->partner(), nullptr);
  // Here the late video does the work: its SetAVSyn makes it the partner of waiting audio of both
  // receive kinds, which are not started again.
  FakeStream* video = AddStarted(VIDEO_RECV, "10000001");
  EXPECT_EQ(audio->partner(), video);
  EXPECT_EQ(blended->partner(), video);
}

TEST_F(Pairing, StoppingOrRemovingTheVideoLeavesTheAudioAlone) {
  FakeStream* video = AddStarted(VIDEO_RECV, "u");
  FakeStream* audio = AddStarted(AUDIO_RECV, "u");
  ASSERT_EQ(audio->partner(), video);
  Stop(video, VIDEO_RECV);
  EXPECT_EQ(audio->partner(), nullptr);

  // The stopped video still holds 101, so this one gets 102; it pairs with the audio although the
  // audio was not restarted.
  FakeStream* second = AddStarted(VIDEO_RECV, "u");
  EXPECT_EQ(audio->partner(), second);
  // Removal without a stop must clear the partner too: the registry no longer owns the stream, and
  // the audio would keep a pointer that dies with `removed`.
  std::unique_ptr<IIStream> removed = sm_.RemoveStream(second->GetStreamID());
  EXPECT_EQ(audio->partner(), nullptr);
}

TEST_F(Pairing, StoppingTheAudioClearsOnlyItsOwnPartner) {
  FakeStream* video = AddStarted(VIDEO_RECV, "u");
  FakeStream* audio = AddStarted(AUDIO_RECV, "u");
  FakeStream* blended = AddStarted(SOUND_BLEND_RECV, "u");
  Stop(audio, AUDIO_RECV);
  EXPECT_EQ(audio->partner(), nullptr);
  EXPECT_EQ(blended->partner(), video);
  Stop(blended, SOUND_BLEND_RECV);
  EXPECT_EQ(blended->partner(), nullptr);
}

TEST_F(Pairing, OtherIdentifiersAreNotPaired) {
  avtest::LogCapture log;
  // A video send stream takes no part in pairing: SetAVSyn still answers 0, as AddStarted checks,
  // and the log line is what shows it.
  FakeStream* send = AddStarted(VIDEO_SEND, "u");
  EXPECT_EQ(send->partner(), nullptr);
  EXPECT_EQ(log.count("[StreamManager] : StreamManager not find AVSyn List!"), 1u);
}

TEST(StreamManager, ReleaseStopsAndDeletesEveryListAndFreesEveryIdentifier) {
  avtest::LogCapture log;
  StreamManager sm;
  std::atomic<int> deleted{0};
  std::vector<FakeStream*> streams;
  const int codes[] = {VIDEO_SEND, VIDEO_RECV, AUDIO_SEND, AUDIO_RECV, SOUND_BLEND_SEND, SOUND_BLEND_RECV,
                       LIVE, VIDEO_SENDMR, VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, WHITE_BOARD};
  for (int code : codes) {
    auto stream = Fake("", &deleted);
    streams.push_back(stream.get());
    ASSERT_GT(sm.AddStream(code, std::move(stream)), 0);
  }
  // One failing stop must not end the release: it still returns 0 and all 11 streams are
  // destroyed.
  streams[0]->stop_result = -3;
  EXPECT_EQ(sm.Release(), 0);
  EXPECT_EQ(deleted.load(), 11);
  EXPECT_EQ(log.count("[StreamManager] : StreamManager VideoSendStream StopStream Failed,ret=-3"), 1u);
  EXPECT_EQ(log.count("[StreamManager] : streamID[1301] Virtual layer recv stream Delete Success !"), 1u);
  EXPECT_EQ(log.count("[StreamManager] : Release Success !"), 1u);
  for (int code : codes) {
    EXPECT_EQ(sm.AddStream(code, Fake()), FirstIdOfCode(code));
  }
  sm.Release();
}

TEST(StreamManager, FactorySeamMakesAndRegistersStreams) {
  StreamManager sm;
  StreamCreateRequest request{AUDIO_RECV, "sync", nullptr};
  EXPECT_EQ(sm.CreateStream(request), -1);
  sm.SetStreamFactory(AUDIO_RECV, [](const StreamCreateRequest&) { return std::unique_ptr<IIStream>(); });
  EXPECT_EQ(sm.CreateStream(request), -10000);
  std::string seen;
  sm.SetStreamFactory(AUDIO_RECV, [&](const StreamCreateRequest& r) -> std::unique_ptr<IIStream> {
    seen = r.synID;
    return Fake(r.synID);
  });
  EXPECT_EQ(sm.CreateStream(request), 301);
  EXPECT_EQ(seen, "sync");
  // Factories are looked up by type: one for LIVE does not serve VIDEO_SEND, so the request gives
  // -1 and its null text reaches no factory.
  sm.SetStreamFactory(LIVE, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> { return Fake(); });
  EXPECT_EQ(sm.CreateStream({VIDEO_SEND, nullptr, nullptr}), -1);
  sm.Release();
}

TEST(StreamManager, StreamListCopiesForTheReport) {
  StreamManager sm;
  int id = 0;
  FakeStream* a = Add(sm, VIDEO_RECV, &id);
  FakeStream* b = Add(sm, VIDEO_RECV, &id);
  // The copy holds plain pointers in registration order; the streams stay owned by the registry,
  // so use them only until UnlockStreamList.
  std::vector<IIStream*> copy = sm.LockStreamList(VIDEO_RECV);
  EXPECT_EQ(copy, (std::vector<IIStream*>{a, b}));
  sm.UnlockStreamList(VIDEO_RECV);
  Add(sm, LIVE, &id);
  EXPECT_TRUE(sm.LockStreamList(LIVE).empty());  // no pair for live and whiteboard
  sm.UnlockStreamList(LIVE);
  sm.Release();
}

}  // namespace
