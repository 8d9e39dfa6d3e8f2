// The packet reader's checks and fields, and the writer that makes the
// packets of the other tests.
#include "avcore/video/video_packet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "avcore/core/tests/log_capture.h"
#include "avcore/video/tests/packet_builder.h"
#include "avcore/video/video_packet_writer.h"

using namespace avcore;

namespace {

using avcore::ReadVideoPacket;
using avcore::VideoPacketInfo;
using vrtest::Extension;
using vrtest::H264Unit;
using vrtest::HevcPrefixed;
using vrtest::Packet;

// One packet the reader must turn down. `line` is searched for as a substring of the captured log,
// so it may stop before a number the test does not want to pin.
struct RefusedCase {
  const char* name;
  std::vector<uint8_t> packet;
  const char* line;  // the log line that names the reason
};

// The packet header is four bytes: byte 0 is the extension length E, bytes 1 to 3 the data length
// L, low byte first. With L = 100 and E = 15 the reader computes 4 + 100 + 15 = 119 and compares
// that with the length it was given.
TEST(VideoPacketReader, RefusesBadPacketsWithTheirReason) {
  const auto idr = H264Unit(0x65, 95);  // L = 100
  const auto ext = Extension(320, 240, 0x00, 1000);
  std::vector<uint8_t> bit31 = Packet(idr, ext);
  // Sets the top bit of L. The total no longer adds up either, yet the expected reason is the data
  // length, so the reader has to check L before it compares lengths.
  bit31[3] |= 0x80;
  std::vector<uint8_t> shortByOne = Packet(idr, ext);
  shortByOne.pop_back();  // header says 119, 118 arrive

  // In the extension's third argument the high four bits are the codec index and the low four the
  // orientation index: 0x13 is codec index 1, 0x04 orientation index 4. Width is read as a signed
  // 16-bit value, so 0x8000 comes out as -32768. The limits are 4096 and 2160, hence 4097 and 2161
  // just past them. A declared length of 5000 gives 4 + 5000 + 15 = 5019.
  const RefusedCase cases[] = {
      {"empty", {}, "calclen : 4, receive len : 0"},
      {"header cut", {0x00, 0x05}, "calclen : 4, receive len : 2"},
      {"zero data length", Packet({}, {}), "invalid dataLen[0]"},
      {"data shorter than a unit header", Packet({0, 0, 0, 1}), "invalid dataLen[4]"},
      {"bit 31 set", bit31, "invalid dataLen["},
      {"one byte missing", shortByOne, "calclen : 119, receive len : 118"},
      {"one byte extra", [&] { auto p = Packet(idr, ext); p.push_back(0); return p; }(), "calclen : 119, receive len : 120"},
      {"data length beyond the packet", Packet(idr, ext, 5000), "calclen : 5019, receive len : 119"},
      {"extension of 14", Packet(idr, std::vector<uint8_t>(ext.begin(), ext.end() - 1)), "extension length : 14"},
      {"extension of 7", Packet(idr, std::vector<uint8_t>(ext.begin(), ext.begin() + 7)), "extension length : 7"},
      {"width 4097", Packet(idr, Extension(4097, 240, 0, 1)), "invalid width or height : 4097x240"},
      {"height 0", Packet(idr, Extension(320, 0, 0, 1)), "invalid width or height : 320x0"},
      {"height 2161", Packet(idr, Extension(320, 2161, 0, 1)), "invalid width or height : 320x2161"},
      {"negative width", Packet(idr, Extension(0x8000, 240, 0, 1)), "invalid width or height : -32768x240"},
      {"codec index 1", Packet(idr, Extension(320, 240, 0x13, 1)), "Only h264 h264_kp and hevc codec supported"},
      {"codec index 4", Packet(idr, Extension(320, 240, 0x40, 1)), "invalid codec index : 4"},
      {"orientation index 4", Packet(idr, Extension(320, 240, 0x04, 1)), "Receive error VideoOriention : 4"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a reason logged for an earlier packet cannot satisfy
    // the search below.
    avtest::LogCapture log;
    // A copy of exactly the packet's size, so that ASan sees any over-read.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size() + 1]);
    std::copy(c.packet.begin(), c.packet.end(), exact.get());
    VideoPacketInfo info;
    // The empty case passes a null pointer with length 0, so the reader must refuse on the length
    // before it touches the data.
    EXPECT_EQ(ReadVideoPacket(c.packet.empty() ? nullptr : exact.get(), static_cast<int>(c.packet.size()), 320,
                              240, &info),
              1);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
}

// A packet the reader must take, with the fields expected from it. The orientation is in degrees,
// not the index that the extension carries.
struct AcceptedCase {
  const char* name;
  std::vector<uint8_t> packet;
  int unitType, codec, width, height, orientation;
  int64_t timestamp;
};

TEST(VideoPacketReader, ReadsFieldsOfGoodPackets) {
  const auto sps = H264Unit(0x67, 10);
  const auto idr = H264Unit(0x65, 40);
  // The prefix byte 0x27 gives unit type 7 (its low five bits), so HEVC parameter sets are
  // reported under the H.264 number, whatever the HEVC units behind it say.
  const auto hevcParams = HevcPrefixed(0x27, {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01});
  // Packets without an extension take their size from the caller and their codec from the unit's
  // own bytes, as the HEVC parameter sets show with codec 8. In 0x33 the high 3 selects codec 9
  // and the low 3 is 3 * 90 = 270 degrees. The PPS case takes its size from the extension but not
  // its stamp: 55 is dropped and 0 reported.
  const AcceptedCase cases[] = {
      {"H.264 SPS without extension", Packet(sps), 7, 0, 640, 360, 0, 0},
      {"H.264 IDR", Packet(idr, Extension(1280, 720, 0x00, 123456789012)), 5, 0, 1280, 720, 0, 123456789012},
      {"largest size", Packet(idr, Extension(4096, 2160, 0x00, 7)), 5, 0, 4096, 2160, 0, 7},
      {"KP at 270 degrees", Packet(H264Unit(0x41), Extension(320, 240, 0x33, 9)), 1, 9, 320, 240, 270, 9},
      {"HEVC VPS and SPS without extension", Packet(hevcParams), 7, 8, 640, 360, 0, 0},
      {"HEVC key frame", Packet(HevcPrefixed(0x25, H264Unit(0x26, 4)), Extension(320, 240, 0x21, 40)), 5, 8, 320,
       240, 90, 40},
      {"PPS with an extension keeps stamp 0", Packet(H264Unit(0x68, 4), Extension(320, 240, 0, 55)), 8, 0, 320, 240,
       0, 0},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPacketInfo info;
    // The fallback of 640x360 differs from every extension size in the table, so a wrong source
    // for the size shows up.
    ASSERT_EQ(ReadVideoPacket(c.packet.data(), static_cast<int>(c.packet.size()), 640, 360, &info), 0);
    EXPECT_EQ(info.unitType, c.unitType);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.orientation, c.orientation);
    EXPECT_EQ(info.timestamp, c.timestamp);
    // The data pointer leads into the packet itself, right behind the header. Nothing is copied,
    // so the packet must outlive the info.
    EXPECT_EQ(info.data, c.packet.data() + 4);
  }
}

TEST(VideoPacketWriter, WritesWhatTheReaderReads) {
  // A three-byte start code gets its zero byte; SPS has no extension.
  const std::vector<uint8_t> sps{0, 0, 1, 0x67, 0x42, 0x00, 0x1e};
  // The stamp 999 is given on purpose: a parameter set has nowhere to carry it, and the read below
  // must report 0.
  auto packet = avcore::WriteVideoPacket(sps.data(), sps.size(), {320, 240, 0, 0, 999});
  // Seven bytes go in, the added zero makes L = 8, and the header brings the packet to 12.
  ASSERT_EQ(packet.size(), 4u + 8u);
  EXPECT_EQ(packet[0], 0x00);  // E = 0
  EXPECT_EQ(packet[1], 8);     // L = 8
  VideoPacketInfo info;
  ASSERT_EQ(ReadVideoPacket(packet.data(), static_cast<int>(packet.size()), 320, 240, &info), 0);
  EXPECT_EQ(info.unitType, 7);
  EXPECT_EQ(info.timestamp, 0);

  const auto idr = H264Unit(0x65, 20);
  // The third value is the codec index, 3 here, which the reader turns into the codec constant
  // checked below.
  packet = avcore::WriteVideoPacket(idr.data(), idr.size(), {1280, 720, 3, 0, 4242});
  ASSERT_EQ(packet.size(), 4u + idr.size() + 15u);
  ASSERT_EQ(ReadVideoPacket(packet.data(), static_cast<int>(packet.size()), 320, 240, &info), 0);
  EXPECT_EQ(info.codec, avcore::kCodecH264Kp);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.timestamp, 4242);
}

// Pictures without their own stamp take the one given (the record time),
// stamped ones keep theirs, and nothing that does not add up is touched.
TEST(VideoPacketWriter, StampsOnlyUnstampedPictures) {
  std::vector<uint8_t> withLayout = Extension(640, 480, 0, 0);
  // Makes the extension 15 + 12 = 27 bytes long; the stamp must still be found in its first 15.
  withLayout.insert(withLayout.end(), 12, 0x5c);  // a document picture's layout behind the extension
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    // The expected return value: true when a stamped copy was written to the output.
    bool stamped;
    int64_t timestampAfter;  // as ReadVideoPacket sees the result (-1: not read)
  } cases[] = {
      {"unstamped picture", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 0)), true, 1700000012345},
      {"unstamped key frame", Packet(H264Unit(0x65, 20), Extension(640, 480, 0, 0)), true, 1700000012345},
      {"sender's stamp kept", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 777)), false, 777},
      {"parameter set", Packet(H264Unit(0x67, 8), Extension(640, 480, 0, 0)), false, 0},
      {"no extension", Packet(H264Unit(0x41, 20)), false, -1},
      {"document picture with layout", Packet(H264Unit(0x41, 20), withLayout), true, -1},
      {"declared data longer than the packet", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 0), 40), false, -1},
      {"extension cut short", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 0), -1, 14), false, -1},
      {"header only", std::vector<uint8_t>{0x0f, 0x14, 0, 0}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker byte that no real packet equals, so a refused call that clears or fills the output
    // is noticed.
    std::vector<uint8_t> stamped{0xee};
    ASSERT_EQ(avcore::StampUnstampedVideoPacket(c.packet.data(), static_cast<int>(c.packet.size()), 1700000012345,
                                                &stamped),
              c.stamped);
    if (!c.stamped) {
      EXPECT_EQ(stamped, std::vector<uint8_t>{0xee}) << "untouched";
      // From here the checks run on the packet as it came, which shows that a stamp it already had
      // is still read.
      stamped = c.packet;
    }
    // Must stop the test on a mismatch, as the byte comparison below indexes both buffers by one
    // size.
    ASSERT_EQ(stamped.size(), c.packet.size());
    if (c.timestampAfter >= 0) {
      VideoPacketInfo info;
      ASSERT_EQ(ReadVideoPacket(stamped.data(), static_cast<int>(stamped.size()), 320, 240, &info), 0);
      EXPECT_EQ(info.timestamp, c.timestampAfter);
    }
    if (c.stamped) {
      // Only the eight stamp bytes differ.
      int differing = 0;
      for (size_t i = 0; i < stamped.size(); ++i) differing += stamped[i] != c.packet[i];
      // The stamp 1700000012345 needs 41 bits, so its top two bytes stay zero and fewer than eight
      // bytes change. The lower bound catches a call that returns true without writing a stamp.
      EXPECT_LE(differing, 8);
      EXPECT_GE(differing, 1);
    }
  }
}

// Pictures that lead the decoder to a seek point are marked in their
// extension; the reader tells them apart, and nothing else is marked.
TEST(VideoPacketWriter, MarksPicturesDecodeOnly) {
  // A document picture's extension says "layout follows" with 2 where the
  // marker lies: not decode-only.
  std::vector<uint8_t> withLayout = Extension(640, 480, 0, 777);
  // The extension's first byte holds the marker, so it has to be compared by value: testing it for
  // non-zero would take this 2 for decode-only.
  withLayout[0] = 2;
  withLayout.insert(withLayout.end(), 12, 0x5c);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool marked;
  } cases[] = {
      {"picture", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 777)), true},
      {"key frame", Packet(H264Unit(0x65, 20), Extension(640, 480, 0, 777)), true},
      {"parameter set", Packet(H264Unit(0x67, 8), Extension(640, 480, 0, 0)), false},
      {"no extension", Packet(H264Unit(0x41, 20)), false},
      {"extension cut short", Packet(H264Unit(0x41, 20), Extension(640, 480, 0, 0), -1, 14), false},
      {"document picture with layout", Packet(H264Unit(0x41, 20), withLayout), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoPacketInfo plain;
    // Some cases are refused by the reader, so a failed read is no error here. A case with
    // `marked` true must be readable, though, because its bytes in `plain` are compared at the end
    // of the loop.
    if (ReadVideoPacket(c.packet.data(), static_cast<int>(c.packet.size()), 320, 240, &plain,
                        PacketExtension::kWithLayout) == 0) {
      EXPECT_FALSE(plain.decodeOnly);
    }
    std::vector<uint8_t> marked{0xee};
    ASSERT_EQ(avcore::MarkVideoPacketDecodeOnly(c.packet.data(), static_cast<int>(c.packet.size()), &marked), c.marked);
    if (!c.marked) {
      EXPECT_EQ(marked, std::vector<uint8_t>{0xee}) << "untouched";
      continue;
    }
    VideoPacketInfo info;
    ASSERT_EQ(ReadVideoPacket(marked.data(), static_cast<int>(marked.size()), 320, 240, &info), 0);
    EXPECT_TRUE(info.decodeOnly);
    // Marking must leave stamp, size and picture bytes alone. The figures are fixed, so any new
    // case with `marked` true has to be built with 640 and 777 as well.
    EXPECT_EQ(info.timestamp, 777);
    EXPECT_EQ(info.width, 640);
    // Compared by content, since the two data pointers lie in different buffers.
    EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length),
              std::vector<uint8_t>(plain.data, plain.data + plain.length));
  }
}

// Reads the raw bytes of a fixture. A file that cannot be opened gives an empty vector and no
// error, so the caller has to check for that.
std::vector<uint8_t> ReadFixture(const char* name) {
  std::ifstream file(std::string(VIDEO_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(VideoPacketWriter, CutsElementaryStreamsIntoSendOrder) {
  struct Case {
    const char* file;
    avcore::ElementaryStream kind;
    int codec;
  } cases[] = {{"h264_320x240.h264", avcore::ElementaryStream::kH264, avcore::kCodecH264},
               {"hevc_320x240.hevc", avcore::ElementaryStream::kHevc, avcore::kCodecHevc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto stream = ReadFixture(c.file);
    ASSERT_FALSE(stream.empty());
    // Stamps start at 1000 and go up by 40 a picture.
    auto packets = avcore::PacketizeElementaryStream(stream, c.kind, {320, 240, 1000, 40, 0});
    int pictures = 0, keys = 0;
    std::vector<int> headTypes;
    int64_t lastStamp = -1;
    for (const auto& packet : packets) {
      VideoPacketInfo info;
      ASSERT_EQ(ReadVideoPacket(packet.data(), static_cast<int>(packet.size()), 320, 240, &info), 0);
      EXPECT_EQ(info.codec, c.codec);
      // Keeps the types of the first three packets, to check that the parameter sets go out ahead
      // of the first key frame.
      if (headTypes.size() < 3) headTypes.push_back(info.unitType);
      // Parameter sets read back with stamp 0 and would break the rising order checked below.
      if (info.unitType == 7 || info.unitType == 8) continue;
      ++pictures;
      if (info.unitType == 5) ++keys;
      // Strictly greater, so a picture split over two packets with one stamp would fail.
      EXPECT_GT(info.timestamp, lastStamp);
      lastStamp = info.timestamp;
    }
    EXPECT_EQ(pictures, 50);  // the fixtures hold 50 pictures, a key frame every 25
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(headTypes, (std::vector<int>{7, 8, 5}));
    // The 50th picture is 49 steps after the first: 1000 + 1960 = 2960.
    EXPECT_EQ(lastStamp, 1000 + 49 * 40);
  }
}

}  // namespace
