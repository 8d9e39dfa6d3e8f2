#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "recfeed/record_format.h"
#include "tools/recwriter/media_packets.h"
#include "tools/recwriter/recording_writer.h"

namespace recwriter {
namespace {

const MediaSources& media() {
  static const MediaSources loaded = [] {
    recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
    MediaSources m;
    std::string error;
    EXPECT_TRUE(load_media(paths, m, error)) << error;
    return m;
  }();
  return loaded;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return u16(p) | (static_cast<uint32_t>(u16(p + 2)) << 16); }

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[e.path().string().substr(root.size())] = avtest::read_file(e.path().string());
    }
  }
  return files;
}

TEST(RecWriter, CutsH264IntoRecordedUnits) {
  const auto& frames = media().big_video;
  ASSERT_EQ(frames.size(), 250u);
  int keys = 0;
  for (const auto& f : frames) {
    ASSERT_GE(f.bytes.size(), 9u);
    // Every unit starts with its length above the length of its extension
    // (the picture size) and a 4-byte start code.
    EXPECT_EQ(u32(f.bytes.data()) & 0xff, 15u);
    EXPECT_EQ(u16(f.bytes.data() + f.bytes.size() - (f.key ? 15 + 4 : 15) + 2), 320u);
    EXPECT_EQ((u32(f.bytes.data()) >> 8) + 4 + 15, f.key ? u16(f.bytes.data() + f.bytes.size() - 4)
                                             : f.bytes.size());
    EXPECT_EQ(u32(f.bytes.data() + 4), 0x01000000u);
    int type = f.bytes[8] & 0x1f;
    if (!f.key) {
      EXPECT_EQ(type, 1);
      continue;
    }
    ++keys;
    EXPECT_EQ(type, 7);
    size_t sps = u16(f.bytes.data() + f.bytes.size() - 4);
    size_t pps = u16(f.bytes.data() + f.bytes.size() - 2);
    EXPECT_EQ(f.bytes[sps + 8] & 0x1f, 8);
    EXPECT_EQ(f.bytes[sps + pps + 8] & 0x1f, 5);
    EXPECT_GT(f.bytes.size(), sps + pps + 4 + 8);
  }
  EXPECT_EQ(keys, 10);  // one key picture a second
  EXPECT_EQ(media().aac_rate, 16000u);
  EXPECT_GT(media().aac.size(), 100u);
  EXPECT_EQ(media().g711.size(), 500u);
}

// One unit of a recorded frame at `at`: its NAL type and its extension.
struct UnitView {
  int type = -1;
  const uint8_t* extension = nullptr;
  size_t extension_length = 0;
  size_t size = 0;  // the whole unit
};
UnitView view_unit(const std::vector<uint8_t>& bytes, size_t at) {
  UnitView v;
  if (bytes.size() - at < 9) return v;
  const uint32_t head = u32(bytes.data() + at);
  v.size = 4 + (head >> 8) + (head & 0xff);
  if (v.size > bytes.size() - at) return UnitView{};
  v.type = bytes[at + 8] & 0x1f;
  v.extension = bytes.data() + at + 4 + (head >> 8);
  v.extension_length = head & 0xff;
  return v;
}

// A stamp lands in the picture unit's extension only: behind the parameter
// sets of a key frame, at the end of any other; units without an extension
// (and the parameter sets) keep every byte.
TEST(RecWriter, StampsThePictureUnitOnly) {
  constexpr uint64_t kStamp = 0x0123456789abcdefull;
  std::vector<uint8_t> raw;
  std::vector<MediaFrame> bare;
  std::string error;
  ASSERT_TRUE(read_file(std::string(RECWRITER_MEDIA_DIR) + "/big.h264", raw, error)) << error;
  ASSERT_TRUE(cut_h264(raw, bare, error)) << error;
  struct Case {
    const char* what;
    MediaFrame frame;
    bool stamped;
  };
  const Case cases[] = {
      {"key frame with extensions", media().big_video[0], true},
      {"other frame with extensions", media().big_video[1], true},
      {"key frame without extensions", bare[0], false},
      {"other frame without extensions", bare[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaFrame frame = c.frame;
    stamp_picture(frame, kStamp);
    ASSERT_EQ(frame.bytes.size(), c.frame.bytes.size());
    size_t at = 0;
    const uint8_t* end = frame.bytes.data() + frame.bytes.size();
    if (frame.key) at = size_t{u16(end - 4)} + u16(end - 2);  // behind the parameter sets
    const UnitView picture = view_unit(frame.bytes, at);
    ASSERT_TRUE(picture.type == 5 || picture.type == 1);
    size_t from = frame.bytes.size(), to = frame.bytes.size();
    if (c.stamped) {
      ASSERT_EQ(picture.extension_length, 15u);
      from = static_cast<size_t>(picture.extension + 7 - frame.bytes.data());
      to = from + 8;
      uint64_t read = 0;
      for (int i = 7; i >= 0; --i) read = read << 8 | frame.bytes[from + static_cast<size_t>(i)];
      EXPECT_EQ(read, kStamp);
    }
    for (size_t i = 0; i < frame.bytes.size(); ++i) {
      if (i < from || i >= to) {
        ASSERT_EQ(frame.bytes[i], c.frame.bytes[i]) << "byte " << i;
      }
    }
  }
}

TEST(RecWriter, CutsKpUnitsIntoDocumentUnitsWithTheLayout) {
  const auto& frames = media().doc_video;
  ASSERT_EQ(frames.size(), 25u);  // one unit per picture of doc.yuv
  const std::vector<avcore::LayerItem> layout = document_layout(PictureSize{640, 360});
  ASSERT_TRUE(frames.front().key);
  std::set<int> types;
  for (const MediaFrame& f : frames) {
    size_t at = 0;
    if (f.key) {
      // SPS and PPS units lead, their lengths trail.
      const size_t sps = u16(f.bytes.data() + f.bytes.size() - 4);
      const size_t pps = u16(f.bytes.data() + f.bytes.size() - 2);
      ASSERT_EQ(view_unit(f.bytes, 0).type, 7);
      ASSERT_EQ(view_unit(f.bytes, 0).size, sps);
      ASSERT_EQ(view_unit(f.bytes, sps).type, 8);
      ASSERT_EQ(view_unit(f.bytes, sps).size, pps);
      at = sps + pps;
    }
    const UnitView picture = view_unit(f.bytes, at);
    ASSERT_GT(picture.size, 0u);
    EXPECT_EQ(at + picture.size + (f.key ? 4 : 0), f.bytes.size());
    types.insert(picture.type);
    // The KP codec (index 3) and the layout behind the 15 bytes.
    ASSERT_EQ(picture.extension_length, 15u + static_cast<size_t>(avcore::LayoutBytes(2)));
    EXPECT_EQ(picture.extension[0], 2);       // kind: with layout
    EXPECT_EQ(picture.extension[6] >> 4, 3);  // codec index
    EXPECT_EQ(u16(picture.extension + 2), 640u);
    avcore::LayerItem items[avcore::kMaxLayoutItems];
    int count = 0;
    ASSERT_EQ(avcore::ReadLayout(picture.extension, static_cast<int>(picture.extension_length), items, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(items[0], layout[0]);
    EXPECT_EQ(items[1], layout[1]);
  }
  // An IDR picture, the KP frame that follows it and ordinary pictures.
  EXPECT_EQ(types, (std::set<int>{1, 5, 23}));
}

TEST(RecWriter, RefusesBrokenKpUnitFiles) {
  auto record = [](const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> r(4 + unit.size(), 0);
    r[0] = static_cast<uint8_t>(unit.size());
    std::copy(unit.begin(), unit.end(), r.begin() + 4);
    return r;
  };
  const std::vector<uint8_t> sps = record({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e});
  const std::vector<uint8_t> pps = record({0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80});
  const std::vector<uint8_t> idr = record({0, 0, 1, 0x65, 0x88, 0x84, 0x00});
  const std::vector<uint8_t> p = record({0, 0, 0, 1, 0x41, 0x9a, 0x02});
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  std::vector<uint8_t> overrun = join({sps, pps, idr});
  overrun[overrun.size() - idr.size()] = 200;  // the IDR record claims more than there is
  std::vector<uint8_t> cut = join({sps, pps, idr});
  cut.push_back(3);  // half a length
  cut.push_back(0);
  const std::vector<uint8_t> no_code = join({sps, pps, record({0x65, 0x88, 0x84, 0x00})});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"empty", {}},
      {"no key picture first", join({p, sps, pps, idr})},
      {"IDR without parameter sets", join({idr, p})},
      {"record beyond the file", overrun},
      {"length cut short", cut},
      {"unit without a start code", no_code},
  };
  const std::vector<avcore::LayerItem> layout = document_layout(PictureSize{64, 64});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MediaFrame> frames;
    std::string error;
    EXPECT_FALSE(cut_kp_units(c.file, frames, error, PictureSize{64, 64}, layout));
    EXPECT_FALSE(error.empty());
  }
  // The well-formed file: the IDR picture led by its parameter sets, its
  // last byte (a zero index) kept.
  std::vector<MediaFrame> frames;
  std::string error;
  ASSERT_TRUE(cut_kp_units(join({sps, pps, idr, p}), frames, error, PictureSize{64, 64}, layout)) << error;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  const size_t at = u16(frames[0].bytes.data() + frames[0].bytes.size() - 4) +
                    u16(frames[0].bytes.data() + frames[0].bytes.size() - 2);
  const UnitView picture = view_unit(frames[0].bytes, at);
  ASSERT_EQ(picture.type, 5);
  EXPECT_EQ(*(picture.extension - 1), 0x00);
  EXPECT_EQ(*(picture.extension - 2), 0x84);
}

TEST(RecWriter, VideoPacketsReassembleAndCarryParity) {
  StreamIdentity id{1001, 123456, 77, 1, 100, kCodeCameraVideo};
  VideoPacketizer packetizer(id, 2, 65530);  // frame ids wrap
  for (size_t n = 0; n < 30; ++n) {
    const MediaFrame& frame = media().big_video[n];
    std::vector<bool> is_data;
    auto messages = packetizer.packetize(frame, &is_data);
    std::vector<uint8_t> joined;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> group_data;
    for (size_t m = 0; m < messages.size(); ++m) {
      const uint8_t* p = messages[m].data();
      const uint8_t* end = p + messages[m].size();
      ASSERT_LE(messages[m].size() - kMeetHeadSize, kVideoPayloadLimit);
      EXPECT_EQ(u32(p), 1001u);
      EXPECT_EQ(u16(p + 14), 100u);
      const uint8_t* fec = p + kMeetHeadSize;
      uint16_t group = u16(fec);
      uint8_t index = fec[2], k = fec[3], parity = fec[4];
      EXPECT_LE(k, 10);
      EXPECT_EQ(parity, 2);
      EXPECT_EQ(is_data[m], index < k);
      if (index < k) {
        const uint8_t* piece = fec + 7;
        EXPECT_EQ(u16(piece + 2), static_cast<uint16_t>(65530 + n));
        EXPECT_EQ(u16(piece + 8), messages[m].size() - kMeetHeadSize - 19);
        joined.insert(joined.end(), piece + 12, end);
        group_data[group].emplace_back(fec + 7, end);
      } else {
        // The parity is the XOR of the group's data payloads.
        std::vector<uint8_t> expect;
        for (const auto& d : group_data[group]) {
          if (expect.size() < d.size()) expect.resize(d.size());
          for (size_t i = 0; i < d.size(); ++i) expect[i] ^= d[i];
        }
        EXPECT_EQ(std::vector<uint8_t>(fec + 12, end), expect);
      }
    }
    EXPECT_EQ(joined, frame.bytes);
  }
}

TEST(RecWriter, AudioPacketsHoldWholeFrames) {
  StreamIdentity id{1001, 5, 9, 1, 200, kCodeCameraAudio};
  AudioPacketizer packetizer(id, 1);
  size_t parity = 0;
  for (size_t n = 0; n < 20; ++n) {
    auto messages = packetizer.packetize(media().aac[n]);
    const uint8_t* fec = messages[0].data() + kMeetHeadSize;
    EXPECT_EQ(fec[2], n % 5);
    EXPECT_EQ(u16(fec + 7), n);  // sequence = frame id
    EXPECT_EQ(u16(fec + 9), media().aac[n].bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(fec + 13, static_cast<const uint8_t*>(messages[0].data() + messages[0].size())),
              media().aac[n].bytes);
    parity += messages.size() - 1;
    for (const auto& m : messages) EXPECT_LE(m.size() - kMeetHeadSize, kAudioPayloadLimit);
  }
  EXPECT_EQ(parity, 4u);  // one per group of five
}

TEST(RecWriter, SameSeedSameBytes) {
  RecordingPlan plan;
  plan.seed = 42;
  plan.participants = 3;
  plan.duration_ms = 12000;
  plan.max_data_bytes = 256 * 1024;
  avtest::TempDir a, b, c;
  WrittenRecording wa, wb, wc;
  std::string error;
  ASSERT_TRUE(write_recording(a.path(), plan, media(), wa, error)) << error;
  ASSERT_TRUE(write_recording(b.path(), plan, media(), wb, error)) << error;
  plan.seed = 43;
  ASSERT_TRUE(write_recording(c.path(), plan, media(), wc, error)) << error;
  auto ta = tree(a.path());
  EXPECT_EQ(ta, tree(b.path()));
  EXPECT_NE(ta, tree(c.path()));
  // Rotation made several file pairs of the big streams.
  bool rotated = false;
  for (const auto& s : wa.streams) rotated |= s.files > 1;
  EXPECT_TRUE(rotated);
}

TEST(RecWriter, OneToNineParticipants) {
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    RecordingPlan plan;
    plan.seed = static_cast<uint64_t>(n);
    plan.participants = n;
    plan.duration_ms = 10000;
    avtest::TempDir dir;
    WrittenRecording w;
    std::string error;
    ASSERT_TRUE(write_recording(dir.path(), plan, media(), w, error)) << error;
    EXPECT_EQ(w.directory, "/V2.0/64/123456");
    EXPECT_EQ(w.streams.size(), static_cast<size_t>(3 * n + 2));
    std::set<uint32_t> users;
    for (const auto& s : w.streams) {
      users.insert(s.key.user_id);
      // Every index record points at a header with its time.
      for (uint32_t file = 1; file <= s.files; ++file) {
        std::string base = w.local_dir + "/" + recfeed::make_stream_dir_name(s.key) + "/" +
                           std::to_string(file);
        std::string data = avtest::read_file(base + ".data");
        std::string index = avtest::read_file(base + ".idx");
        ASSERT_EQ(index.size() % recfeed::kIndexRecordSize, 0u);
        uint64_t chain_time = 0;  // record time of the key frame being indexed
        for (size_t at = 0; at < index.size(); at += recfeed::kIndexRecordSize) {
          auto r = recfeed::decode_index_record(reinterpret_cast<const uint8_t*>(index.data() + at));
          ASSERT_LE(r.offset + recfeed::kDataHeaderSize, data.size());
          auto h = recfeed::decode_data_header(reinterpret_cast<const uint8_t*>(data.data() + r.offset));
          EXPECT_EQ(h.record_time, r.record_time);
          EXPECT_EQ(h.message_id, r.message_id);
          if (s.key.media_type != recfeed::kMediaWhiteboard) {
            EXPECT_EQ(h.user_id, s.key.user_id);
          }
          if (at == 0 && file == 1 && s.key.media_type == recfeed::kMediaVideo) {
            EXPECT_TRUE(r.key_point && r.first);
          }
          // A key frame's packets are key points that follow their first one.
          if (r.first) chain_time = r.record_time;
          if (r.key_point && !r.first) {
            EXPECT_EQ(r.record_time, chain_time);
          }
        }
      }
    }
    EXPECT_EQ(users.size(), static_cast<size_t>(n + 1));  // and user 0 of the draw commands
  }
}

// Each participant's sound is stamped on its own clock, the offset away
// from the record times, which stay the recorder's; a gap in the sound
// holds no sound at all.
TEST(RecWriter, SoundIsStampedOnEachSendersClockAndKeepsItsGap) {
  RecordingPlan plan;
  plan.participants = 3;
  plan.duration_ms = 4000;
  plan.join_step_ms = 4000;  // everyone from the beginning
  plan.sender_offsets_ms = {5000, -180000};  // the third participant: none
  plan.sound_gap_from_ms = 1000;
  plan.sound_gap_ms = 1500;
  avtest::TempDir dir;
  WrittenRecording w;
  std::string error;
  ASSERT_TRUE(write_recording(dir.path(), plan, media(), w, error)) << error;
  std::map<uint32_t, int64_t> offsets;  // user: stamp less record time, all the same
  std::map<uint32_t, std::set<bool>> before_after;  // user: sound before the gap (true), after it
  for (const auto& s : w.streams) {
    if (s.key.media_type != recfeed::kMediaAudio) continue;
    const std::string data =
        avtest::read_file(w.local_dir + "/" + recfeed::make_stream_dir_name(s.key) + "/1.data");
    const std::string index =
        avtest::read_file(w.local_dir + "/" + recfeed::make_stream_dir_name(s.key) + "/1.idx");
    for (size_t at = 0; at < index.size(); at += recfeed::kIndexRecordSize) {
      const auto r = recfeed::decode_index_record(reinterpret_cast<const uint8_t*>(index.data() + at));
      const auto* record = reinterpret_cast<const uint8_t*>(data.data() + r.offset);
      const auto h = recfeed::decode_data_header(record);
      if (h.message_id != kMsgAudio) continue;  // the end mark
      const uint64_t at_ms = h.record_time - w.begin;
      ASSERT_TRUE(at_ms < 1000 || at_ms >= 2500) << "sound at " << at_ms << " ms, in the gap";
      before_after[s.key.user_id].insert(at_ms < 1000);
      // The record's body: the message head, the frame's FEC framing (13
      // bytes), then the sound packet, whose last 8 bytes are its stamp.
      ASSERT_LE(r.offset + recfeed::kDataHeaderSize + h.body_length, data.size());
      const uint8_t* stamp_at = record + recfeed::kDataHeaderSize + h.body_length - 8;
      const int64_t stamp = static_cast<int64_t>(u32(stamp_at) | uint64_t{u32(stamp_at + 4)} << 32);
      const int64_t offset = stamp - static_cast<int64_t>(h.record_time);
      const auto known = offsets.emplace(s.key.user_id, offset).first;
      ASSERT_EQ(known->second, offset) << "user " << s.key.user_id;
    }
  }
  ASSERT_EQ(offsets.size(), 3u);
  std::vector<int64_t> seen;
  for (const auto& [user, offset] : offsets) seen.push_back(offset);  // ids rise with the participant's place
  EXPECT_EQ(seen, (std::vector<int64_t>{5000, -180000, 0}));
  for (const auto& [user, sides] : before_after) EXPECT_EQ(sides.size(), 2u) << "user " << user;
}

TEST(RecWriter, RefusesBadSpecs) {
  avtest::TempDir dir;
  WrittenRecording w;
  std::string error;
  RecordingPlan plan;
  for (int n : {0, 10}) {
    plan.participants = n;
    EXPECT_FALSE(write_recording(dir.path(), plan, media(), w, error));
  }
  plan.participants = 1;
  // A sender clock whose stamps would fall before time zero, or beyond
  // what a stamp holds.
  for (int64_t offset : {int64_t{-1000001}, int64_t{1} << 50}) {
    plan.begin_time_ms = 1000000;
    plan.sender_offsets_ms = {offset};
    EXPECT_FALSE(write_recording(dir.path(), plan, media(), w, error));
    EXPECT_NE(error.find("sender clock offset"), std::string::npos) << error;
  }
  plan.sender_offsets_ms.clear();
  plan.version = "v2";
  EXPECT_FALSE(write_recording(dir.path(), plan, media(), w, error));
  std::vector<MediaFrame> frames;
  EXPECT_FALSE(cut_h264({0, 0, 0, 1, 0x41, 0x9a}, frames, error));  // no key picture first
}

}  // namespace
}  // namespace recwriter
