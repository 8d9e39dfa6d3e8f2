// Routing of recorded messages and the receivers' intake checks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "recfeed/feed_log.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/record_format.h"
#include "recfeed/tests/frame_test_support.h"

namespace recfeed_test {
namespace {

using namespace recfeed;

// A key-frame message (6040) of `key_speaker`/`key_resid` whose key piece
// (number 0 of key frame `frame`) embeds `embedded`.
WireBytes key_message(uint32_t key_speaker, uint16_t key_resid, const WireBytes& embedded,
                      uint32_t frame = 9) {
  WireBytes key;
  put_key_frame_msg_head(key, KeyFrameMsgHead{55, key_speaker, key_resid});
  put_key_piece_head(key, KeyPieceHead{1, 2, 3, frame, 0});
  key.insert(key.end(), embedded.begin(), embedded.end());
  return key;
}

class FrameSide : public ::testing::Test {
 protected:
  FrameSide() { tool.set_owner(&out); }
  void send(const WireBytes& m, int32_t id = kMsgVideoPacket, uint64_t record_time = 0) {
    MediaRecordInfo info{record_time, 0, id, 0};
    tool.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
  }
  void step(uint32_t ms) {
    ticks.advance(ms);
    tool.CheckTimeout();
  }
  void send_all_frame(const MeetInfoHead& h, uint16_t frame) {
    for (const auto& m : video_frame(h, frame, sps_led_frame(kUnitIdr))) send(m);
  }
  msAgent_mediaRecv_video& video(uint32_t speaker = 7, uint32_t resid = 1) {
    return tool.pair(speaker, resid)->video;
  }

  ManualMsTicks ticks{1000};
  MEET_MRConverTool tool{ticks};
  Collector out;
};

TEST_F(FrameSide, MessagesAreRoutedByTheirId) {
  struct Row {
    const char* what;
    int32_t id;
    uint8_t media_type;
    bool video_filed;
    bool audio_filed;
  };
  const Row rows[] = {
      {"19 to the video receiver", kMsgVideoPacket, 0, true, false},
      {"88 to the video receiver", kMsgVideoPacket2, 2, true, false},
      {"20 to the audio receiver", kMsgAudioPacket, 1, false, true},
      {"21 ignored", kMsgIgnored21, 0, false, false},
      {"22 ignored", kMsgIgnored22, 0, false, false},
      {"unknown id ignored", 4711, 0, false, false},
      {"19 of an audio pair reaches a receiver without buffers", kMsgVideoPacket, 1, false, false},
      {"20 of a video pair reaches a receiver without buffers", kMsgAudioPacket, 0, false, false},
      {"media type 4 sets nothing up and keeps nothing", kMsgVideoPacket, 4, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool t{ticks};
    const MeetInfoHead h = head(row.media_type);
    const WireBytes m = row.id == kMsgAudioPacket ? audio_packet(h, 0, std::vector<uint8_t>(20, 1))
                                                  : video_frame(h, 0, sps_led_frame(kUnitIdr))[0];
    MediaRecordInfo info{0, 0, row.id, 0};
    t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    msAgent_recvMedia* pair = t.pair(7, 1);
    if (row.media_type == 4) {
      EXPECT_EQ(pair, nullptr);  // a pair that cannot receive is not kept
      continue;
    }
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->video.frame_entry(0).in_use != 0, row.video_filed);
    EXPECT_EQ(pair->audio.frame_entry(0).in_use != 0, row.audio_filed);
    t.CheckTimeout();  // a pair of kind 2 is skipped
  }
}

// A damaged body may name any speaker, resource and media type. Receivers
// (and key-frame caches) exist only for the stream whose record carries the
// message, set up for that stream's media type; a thousand damaged records
// leave nothing behind. The receivers of one speaker and resource take the
// type of their first message, so a sound stream whose first record
// claimed video stayed silent: after a refused message the stream's next
// good one sets up its own receiver.
TEST_F(FrameSide, OnlyTheRecordsOwnStreamGetsReceivers) {
  struct Row {
    const char* what;
    uint32_t stream_media;  // of the record's stream 7_x_1
    uint32_t speaker;
    uint16_t resid;
    uint8_t code;
    bool kept;
  };
  const Row rows[] = {
      {"the record's own stream", kMediaVideo, 7, 1, kCodeCameraVideo, true},
      {"another speaker", kMediaVideo, 8, 1, kCodeCameraVideo, false},
      {"another resource", kMediaVideo, 7, 2, kCodeCameraVideo, false},
      {"the record's stream with an unknown media type", kMediaVideo, 7, 1, 9, false},
      {"camera video in a record of the speaker's sound", kMediaAudio, 7, 1, kCodeCameraVideo, false},
      {"document video in a record of the speaker's sound", kMediaAudio, 7, 1, kCodeDocVideo, false},
      {"camera video in a record of a shared document", kMediaDocument, 7, 1, kCodeCameraVideo, false},
      {"sound in a record of camera video", kMediaVideo, 7, 1, kCodeCameraAudio, false},
      {"document video in a record of a shared document", kMediaDocument, 7, 1, kCodeDocVideo, true},
  };
  const auto message_of = [](uint8_t code, uint32_t speaker, uint16_t resid) {
    return code == kCodeCameraAudio ? audio_packet(head(code, speaker, resid), 0, std::vector<uint8_t>(20, 1))
                                    : video_frame(head(code, speaker, resid), 0, sps_led_frame(kUnitIdr))[0];
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool t{ticks};
    const bool sound = row.stream_media == kMediaAudio;
    MediaRecordInfo info{0, 0, sound ? kMsgAudioPacket : kMsgVideoPacket, 0, true, 7, 1, row.stream_media};
    const WireBytes m = message_of(row.code, row.speaker, row.resid);
    t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(t.pair_count(), row.kept ? 1u : 0u);
    // A key-frame message whose key and embedded heads name the record's
    // speaker and resource with the row's code: a cache only for what the
    // stream may carry.
    const WireBytes key = key_message(row.speaker, row.resid, video_frame(head(row.code, row.speaker, row.resid), 0,
                                                                          sps_led_frame(kUnitIdr))[0]);
    MediaRecordInfo key_info{0, 0, kMsgKeyFramePiece, 0, true, 7, 1, row.stream_media};
    t.InputMediaData(&key_info, key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_EQ(t.key_control(row.speaker, row.resid) != nullptr, row.kept);
    // The stream's next good record: its own receiver, of its own kind.
    const uint8_t own_code = sound ? kCodeCameraAudio : row.stream_media == kMediaDocument ? kCodeDocVideo
                                                                                            : kCodeCameraVideo;
    const WireBytes next = message_of(own_code, 7, 1);
    t.InputMediaData(&info, next.data(), static_cast<uint32_t>(next.size()));
    ASSERT_NE(t.pair(7, 1), nullptr);
    EXPECT_EQ(t.pair(7, 1)->kind, sound ? msAgent_recvMedia::kKindAudio : msAgent_recvMedia::kKindVideo);
  }
  // Without the record's stream (the key path), heads are taken as they
  // come, but pairs that cannot receive still go.
  for (uint32_t i = 0; i < 1000; ++i) {
    const WireBytes m = video_frame(head(9, 1000 + i), 0, sps_led_frame(kUnitIdr))[0];
    send(m);
  }
  EXPECT_EQ(tool.pair_count(), 0u);
}

// One key frame's pieces at most: a piece number at or past the frame's
// piece count, or a count no key frame has, is refused.
TEST_F(FrameSide, AKeyFrameCacheHoldsOneFramesPiecesAtMost) {
  struct Row {
    const char* what;
    uint16_t number;
    uint16_t count;
    bool cached;
  };
  const Row rows[] = {
      {"a piece within its count", 3, 4, true},
      {"a piece number at the count", 4, 4, false},
      {"a piece count of 0", 0, 0, false},
      {"a piece count above what a key frame holds", 2000, 60000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KeyFrameModule module{ticks};
    std::vector<uint8_t> piece;
    put_key_piece_head(piece, KeyPieceHead{1, 2, 3, 9, row.number});
    piece.resize(kMinKeyPiece, 0);
    piece[kKeyPieceCountOffset] = static_cast<uint8_t>(row.count & 0xff);
    piece[kKeyPieceCountOffset + 1] = static_cast<uint8_t>(row.count >> 8);
    module.SetFrameDataOnRecv(piece.data(), static_cast<int32_t>(piece.size()));
    EXPECT_EQ(module.cached_pieces(), row.cached ? 1u : 0u);
  }
}

TEST_F(FrameSide, ShortHeadsCreateNothing) {
  WireBytes m = video_frame(head(), 0, sps_led_frame(kUnitIdr))[0];
  send(WireBytes(m.begin(), m.begin() + 16));
  EXPECT_EQ(tool.pair_count(), 0u);
  send(WireBytes{}, kMsgVideoPacket);
  EXPECT_EQ(tool.pair_count(), 0u);

  WireBytes key(9, 0);
  EXPECT_EQ(tool.OnKeyFrameMsg(key.data(), 9), -1);
  EXPECT_EQ(tool.key_control(0, 0), nullptr);
  // 16 bytes pass the key message's own minimum (10), but hold no piece.
  WireBytes key16(16, 0);
  EXPECT_EQ(tool.OnKeyFrameMsg(key16.data(), 16), -1);
  EXPECT_EQ(tool.key_control(0, 0), nullptr);
}

// The message embedded in a key piece reaches the key path of whatever its
// own head names: it is checked before a cache or a receiver is made for
// it, so a damaged one makes nothing, and a thousand of them, each naming
// another speaker, leave nothing behind.
TEST_F(FrameSide, AKeyPieceMustEmbedAVideoMessageOfItsOwnStream) {
  const WireBytes good = video_frame(head(0, 7, 1), 0, sps_led_frame(kUnitIdr))[0];
  struct Row {
    const char* what;
    WireBytes embedded;
    bool kept;
    uint32_t stream_media = kMediaVideo;  // of the record's stream
  };
  const Row rows[] = {
      {"a camera video message of the key message's stream", good, true},
      {"a document video message", video_frame(head(2, 7, 1), 0, sps_led_frame(kUnitIdr))[0], true,
       kMediaDocument},
      {"another speaker", video_frame(head(0, 8, 1), 0, sps_led_frame(kUnitIdr))[0], false},
      {"another resource", video_frame(head(0, 7, 2), 0, sps_led_frame(kUnitIdr))[0], false},
      {"a sound message", audio_packet(head(1, 7, 1), 0, std::vector<uint8_t>(40, 1)), false},
      {"an unknown media type", video_frame(head(9, 7, 1), 0, sps_led_frame(kUnitIdr))[0], false},
      {"cut inside the message head", WireBytes(good.begin(), good.begin() + 12), false},
      {"cut inside the piece head", WireBytes(good.begin(), good.begin() + kMeetHeadSize + kFecHeadSize + 4),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool t{ticks};
    const WireBytes m = key_message(7, 1, row.embedded);
    MediaRecordInfo info{0, 0, kMsgKeyFramePiece, 0, true, 7, 1, row.stream_media};
    t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(t.key_control(7, 1) != nullptr, row.kept);
    EXPECT_EQ(t.pair_count(), row.kept ? 1u : 0u);
  }
  MEET_MRConverTool t{ticks};
  MediaRecordInfo info{0, 0, kMsgKeyFramePiece, 0, true, 7, 1, kMediaVideo};
  for (uint32_t i = 0; i < 1000; ++i) {
    const WireBytes m =
        key_message(7, 1, video_frame(head(0, 1000 + i, 1), 0, sps_led_frame(kUnitIdr))[0], 9 + i);
    t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
  }
  EXPECT_EQ(t.pair_count(), 0u);
  EXPECT_EQ(t.key_control(7, 1), nullptr);
}

TEST_F(FrameSide, DataPacketChecks) {
  const MeetInfoHead h = head();
  const std::vector<uint8_t> data(30, 9);
  struct Row {
    const char* what;
    WireBytes message;
    bool accepted;
  };
  auto with_fec = [&](FecHead fec, uint16_t index = 0, uint16_t count = 1, int skew = 0) {
    return video_piece(h, fec, 0, index, count, data, skew);
  };
  WireBytes oversized = with_fec({1, 0, 1, 0});
  oversized.resize(kMeetHeadSize + 1501, 0);
  const WireBytes whole = with_fec({1, 0, 1, 0});
  const Row rows[] = {
      {"plain", with_fec({1, 0, 1, 0}), true},
      {"piece length one more than carried", with_fec({1, 0, 1, 0}, 0, 1, +1), false},
      {"piece length one less than carried", with_fec({1, 0, 1, 0}, 0, 1, -1), false},
      {"K 0, M 0, index 29", with_fec({1, 29, 0, 0}), true},
      {"K 0, M 0, index 30", with_fec({1, 30, 0, 0}), false},
      {"K 0, M 21", with_fec({1, 0, 0, 21}), false},
      {"K 11", with_fec({1, 0, 11, 0}), false},
      {"K 10, M 20, index 9", with_fec({1, 9, 10, 20}), true},
      {"piece index = piece count", with_fec({1, 0, 1, 0}, 1, 1), false},
      {"piece count 0", with_fec({1, 0, 1, 0}, 0, 0), false},
      {"piece count 1025", with_fec({1, 0, 1, 0}, 0, 1025), false},
      {"piece count 1024", with_fec({1, 0, 1, 0}, 0, 1024), true},
      {"payload over 1500 bytes", oversized, false},
      {"FEC head cut short", WireBytes(whole.begin(), whole.begin() + kMeetHeadSize + 4), false},
      {"data extension cut short", WireBytes(whole.begin(), whole.begin() + kMeetHeadSize + 6), false},
      {"piece head cut short", WireBytes(whole.begin(), whole.begin() + kMeetHeadSize + 18), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MEET_MRConverTool t{ticks};
    MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
    t.InputMediaData(&info, row.message.data(), static_cast<uint32_t>(row.message.size()));
    const FrameEntry& e = t.pair(7, 1)->video.frame_entry(0);
    EXPECT_EQ(e.in_use != 0 && e.pieces_held == 1, row.accepted);
  }
}

TEST_F(FrameSide, AFrameJumpOfMoreThan256RestartsTheReceiver) {
  const MeetInfoHead h = head();
  send(video_frame(h, 1000, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 1000);
  send(video_frame(h, 1300, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 1300);
  EXPECT_EQ(video().frame_entry(1300).pieces_held, 1);

  // Exactly 256 ahead: no restart; the empty-frame fill refuses the piece,
  // but the packet stays counted in its group.
  WireBytes far = video_piece(h, FecHead{900, 0, 1, 0}, 1556, 0, 1, std::vector<uint8_t>(20, 1));
  send(far);
  EXPECT_EQ(video().next_frame_id(), 1300);
  // (1556 shares its table entry with 1300, which stays as it was.)
  EXPECT_EQ(video().frame_entry(1556).frame_id, 1300);
  EXPECT_EQ(video().frame_entry(1300).pieces_held, 1);
  EXPECT_EQ(video().fec_group(900).data_held, 1);
}

TEST_F(FrameSide, AGapCreatesEmptyEntriesThatTimeOut) {
  const MeetInfoHead h = head();
  send(video_frame(h, 1000, sps_led_frame(kUnitIdr))[0]);
  step(1);
  ASSERT_EQ(out.got.size(), 3u);
  const uint32_t made = ticks.now();
  send(video_frame(h, 1010, unit(kUnitP, 20))[0]);
  for (uint16_t id = 1001; id < 1010; ++id) {
    EXPECT_EQ(video().frame_entry(id).in_use, 1) << id;
    EXPECT_EQ(video().frame_entry(id).created, made) << id;
  }
  step(300);
  EXPECT_EQ(video().next_frame_id(), 1001);  // not yet: 300 ms is not past
  step(1);
  EXPECT_EQ(video().next_frame_id(), 1002);  // dropped, one per call
}

TEST_F(FrameSide, DuplicatesWithin5000msAreStoredNowhere) {
  const MeetInfoHead h = head();
  const WireBytes first = video_piece(h, FecHead{40, 0, 2, 0}, 0, 0, 2, std::vector<uint8_t>(20, 1));
  send(first);
  EXPECT_EQ(video().current_slot(), -1);  // stored: the next packet takes a new slot
  const FrameEntry& e = video().frame_entry(0);
  const uint16_t slot = e.pieces[0];
  ticks.advance(4000);
  send(first);
  EXPECT_NE(video().current_slot(), -1);  // kept nowhere: its slot serves the next packet
  EXPECT_EQ(e.pieces[0], slot);
  EXPECT_EQ(e.pieces_held, 1);
  EXPECT_EQ(video().fec_group(40).data_held, 1);

  ticks.advance(1001);  // the group is older than 5000 ms: it starts again
  send(first);
  EXPECT_EQ(video().fec_group(40).created, ticks.now());
  EXPECT_EQ(video().fec_group(40).data_held, 1);
}

TEST_F(FrameSide, AnotherStreamIsRefusedWithin1000msOfASwitch) {
  send(video_frame(head(0, 7, 1, 100), 10, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 10);
  ticks.advance(500);
  send(video_frame(head(0, 7, 1, 200), 500, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 10);
  EXPECT_EQ(video().frame_entry(500).in_use, 0);
  ticks.advance(1000);
  send(video_frame(head(0, 7, 1, 200), 500, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 500);
  EXPECT_EQ(video().frame_entry(500).pieces_held, 1);
}

// A receiver told that its stream ended (its recorded stop) takes the next
// stream it meets at once, even within 1000 ms of the switch that bound the
// old one; a packet of the old stream after the stop means the stream goes
// on, and the guard holds again. Each switch starts the guard anew. For both
// receivers: the flag set or not, a stray packet of the old stream after
// the stop or none, the next packet of the same or another stream, at every
// side of the guard.
TEST_F(FrameSide, AReceiverWhoseStreamEndedTakesTheNextStreamAtOnce) {
  constexpr uint16_t kOld = 10, kNew = 500, kThird = 900;
  for (const bool sound : {false, true}) {
    for (const bool ended : {false, true}) {
      for (const bool stray : {false, true}) {
        for (const bool same : {false, true}) {
          for (const uint32_t after : {0u, 1u, 999u, 1000u, 5000u}) {
            const std::string what = std::string(sound ? "sound" : "camera") + (ended ? ", ended" : ", not ended") +
                                     (stray ? ", a stray packet" : "") + (same ? ", the same stream" : ", another stream") +
                                     " after " + std::to_string(after) + " ms";
            SCOPED_TRACE(what);
            MEET_MRConverTool t{ticks};
            const auto packet = [&](uint32_t word1, uint16_t frame) {
              const MeetInfoHead h = head(sound ? 1 : 0, 7, 1, word1);
              return sound ? audio_packet(h, frame, std::vector<uint8_t>(20, 1))
                           : video_frame(h, frame, sps_led_frame(kUnitIdr))[0];
            };
            const auto feed = [&](const WireBytes& m) {
              MediaRecordInfo info{0, 0, sound ? kMsgAudioPacket : kMsgVideoPacket, 0};
              t.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
            };
            feed(packet(100, kOld));
            ASSERT_NE(t.pair(7, 1), nullptr);
            msAgent_recvMediaBase& receiver = sound ? static_cast<msAgent_recvMediaBase&>(t.pair(7, 1)->audio)
                                                    : static_cast<msAgent_recvMediaBase&>(t.pair(7, 1)->video);
            ASSERT_EQ(receiver.next_frame_id(), kOld);
            const auto holds = [&](uint16_t frame) {
              return receiver.frame_entry(frame).in_use != 0 && receiver.frame_entry(frame).frame_id == frame;
            };
            uint32_t switched = ticks.now();
            if (ended) receiver.StreamEnded();
            if (stray) feed(packet(100, kOld + 1));
            ticks.advance(after);
            const uint16_t next = same ? kOld + 2 : kNew;
            feed(packet(same ? 100 : 200, next));
            const bool taken = same || after >= kStreamSwitchGuardMs || (ended && !stray);
            EXPECT_EQ(holds(next), taken);
            EXPECT_EQ(receiver.next_frame_id(), same || !taken ? kOld : kNew);
            if (!same && taken) switched = ticks.now();
            // A third stream a moment later meets the guard of the last switch.
            ticks.advance(1);
            const uint16_t bound = receiver.next_frame_id();
            feed(packet(300, kThird));
            const bool third_taken = ticks.now() - switched >= kStreamSwitchGuardMs;
            EXPECT_EQ(holds(kThird), third_taken);
            EXPECT_EQ(receiver.next_frame_id(), third_taken ? kThird : bound);
          }
        }
      }
    }
  }
}

// The ring starts small and takes its slots in turn from the second. A slot
// next in turn that still holds a piece of a frame not yet delivered is
// kept: the ring doubles instead, up to 4000 slots; at that cap the slot in
// turn is overwritten, and the frame that lost it reads as missing a piece.
TEST_F(FrameSide, TheRingGrowsRatherThanOverwriteAPendingPieceUpToItsCap) {
  const MeetInfoHead h = head();
  const std::vector<uint8_t> data(8, 3);
  // 4001 stored packets: pieces of frames 0..4 of 1000 pieces each, none
  // complete, so every piece stays pending.
  std::vector<uint16_t> slot_of(4001);
  for (uint32_t n = 0; n < 4001; ++n) {
    const uint16_t frame = static_cast<uint16_t>(n / 1000);
    const uint16_t piece = static_cast<uint16_t>(n % 1000);
    send(video_piece(h, FecHead{static_cast<uint16_t>(n), 0, 1, 0}, frame, piece, 1000, data));
    slot_of[n] = video().frame_entry(frame).pieces[piece];
    if (n == 0) {
      EXPECT_EQ(video().ring_size(), kVideoFirstSlots);
    }
  }
  EXPECT_EQ(slot_of[0], 1);
  EXPECT_EQ(slot_of[kVideoFirstSlots - 1], 0);  // the first slot is free on the first round
  EXPECT_EQ(slot_of[kVideoFirstSlots], kVideoFirstSlots);  // the second is pending: grown
  EXPECT_EQ(video().ring_size(), kVideoSlots);
  const std::set<uint16_t> distinct(slot_of.begin(), slot_of.begin() + kVideoSlots);
  EXPECT_EQ(distinct.size(), kVideoSlots);  // no pending piece was overwritten below the cap
  // At the cap the slot in turn is taken anyway: frame 0's piece there is lost.
  EXPECT_EQ(slot_of[4000], slot_of[kVideoFirstSlots - 1]);
  EXPECT_EQ(video().FrameCompleteness(video().frame_entry(0)), kFramePieceMissing);
  EXPECT_EQ(video().FrameCompleteness(video().frame_entry(4)), kFrameHeldDiffers);
}

TEST_F(FrameSide, ParityPacketsBindTheFramesTheyCoverButNotDeliveredOnes) {
  const MeetInfoHead h = head();
  send_all_frame(h, 0);
  step(1);
  ASSERT_EQ(video().next_frame_id(), 1);
  auto parity = [&](uint16_t group, uint16_t first, uint8_t count) {
    WireBytes m;
    put_meet_head(m, h);
    put_fec_head(m, FecHead{group, 1, 1, 1});
    put_video_check_ext(m, VideoCheckExt{0, first, count, 0});
    m.insert(m.end(), 40, 0x77);
    return m;
  };
  send(parity(300, 0, 1));  // frame 0 is out: nothing to bind
  EXPECT_EQ(video().frame_entry(0).in_use, 0);
  EXPECT_EQ(video().fec_group(300).parity_held, 1);
  send(parity(301, 1, 2));
  for (uint16_t id : {1, 2}) {
    const FrameEntry& e = video().frame_entry(id);
    EXPECT_EQ(e.in_use, 1);
    ASSERT_EQ(e.bound_count, 1);
    EXPECT_EQ(e.bound_list[0], 301);
    EXPECT_EQ(e.pieces_held, 0);
  }
}

// A parity packet names frame ids of its own stream. Before a data packet
// has bound the receiver to that stream (the first packet after a seek),
// or from another stream, it binds nothing: no empty frames that would
// hold delivery up, no error line; the frame's data then arrives whole.
TEST_F(FrameSide, AParityPacketBindsFramesOnlyInTheStreamItsReceiverTook) {
  const MeetInfoHead own = head(0, 7, 1, 100);
  const MeetInfoHead other = head(0, 7, 1, 200);
  auto parity = [](const MeetInfoHead& h, uint16_t first) {
    WireBytes m;
    put_meet_head(m, h);
    put_fec_head(m, FecHead{250, 1, 1, 1});
    put_video_check_ext(m, VideoCheckExt{0, first, 1, 0});
    m.insert(m.end(), 40, 0x77);
    return m;
  };
  struct Case {
    const char* what;
    bool bind_first;        // frame 25600 of the own stream comes before
    MeetInfoHead parity_of;
  } cases[] = {
      {"before any data packet", false, own},
      {"of another stream", true, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MEET_MRConverTool fresh{ticks};
    Collector seen;
    fresh.set_owner(&seen);
    auto feed = [&](const WireBytes& m) {
      MediaRecordInfo info{0, 0, kMsgVideoPacket, 0};
      fresh.InputMediaData(&info, m.data(), static_cast<uint32_t>(m.size()));
    };
    if (c.bind_first) {
      for (const auto& m : video_frame(own, 25600, sps_led_frame(kUnitIdr))) feed(m);
      ticks.advance(1);
      fresh.CheckTimeout();
    }
    const size_t delivered = seen.got.size();
    const uint64_t errors = g_error_lines.load();
    feed(parity(c.parity_of, 25627));
    const msAgent_mediaRecv_video& video = fresh.pair(7, 1)->video;
    for (uint16_t id = 25601; id <= 25627; ++id) {
      EXPECT_EQ(video.frame_entry(id).in_use, 0) << id;
    }
    EXPECT_EQ(g_error_lines.load(), errors);
    const uint16_t frame = c.bind_first ? 25601 : 25627;
    for (const auto& m : video_frame(own, frame, sps_led_frame(kUnitIdr), 2)) feed(m);
    ticks.advance(1);
    fresh.CheckTimeout();
    EXPECT_EQ(seen.got.size(), delivered + 3);  // parameter sets and the picture
    EXPECT_EQ(video.next_frame_id(), frame + 1);
  }
}

TEST_F(FrameSide, DelUserResourceStartsAFreshPair) {
  const MeetInfoHead h = head();
  send(video_frame(h, 77, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 77);
  tool.DelUserResource(7, 1);
  EXPECT_EQ(tool.pair(7, 1), nullptr);
  send(video_frame(h, 5, sps_led_frame(kUnitIdr))[0]);
  EXPECT_EQ(video().next_frame_id(), 5);
}

}  // namespace
}  // namespace recfeed_test
