// The AMD codecs' rules: the encoder's windowed output split with its
// delivery filter, and the decoder's plane copy.
#include "amd_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "amd_encode_rules.h"
#include "codec/codec_types.h"

using namespace amdplug;
using x264plug::NalSyntax;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The expected units carry no start code: the split hands out the bytes from the unit header on,
// whether the code before it had three or four bytes.
TEST(AmdRules, OutputSplit) {
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xf0}, sps = {0, 0, 0, 1, 0x67, 0x42, 0x1f},
              pps = {0, 0, 0, 1, 0x68, 0xce}, sei = {0, 0, 0, 1, 0x06, 0x05},
              idr = {0, 0, 0, 1, 0x65, 0x88}, p = {0, 0, 1, 0x41, 0x9a};
  Bytes long_idr = {0, 0, 0, 1, 0x65};
  long_idr.resize(200, 0x11);
  // Plants a start code and a slice header 146 bytes into the unit. The split must not cut there:
  // the case expects one unit of 196 bytes reaching to the end of the data.
  long_idr[150] = 0, long_idr[151] = 0, long_idr[152] = 1, long_idr[153] = 0x41;
  // HEVC keeps the unit type in bits 1 to 6 of the first byte, so 0x40 >> 1 = 32 is a VPS, 0x42
  // gives 33 (SPS), 0x44 gives 34 (PPS), 0x4e gives 39 (SEI), 0x2a gives 21 (CRA) and 0x02 gives 1
  // (a trailing picture).
  const Bytes vps = {0, 0, 0, 1, 0x40, 0x01}, hsps = {0, 0, 0, 1, 0x42, 0x01},
              hpps = {0, 0, 0, 1, 0x44, 0x01}, hsei = {0, 0, 0, 1, 0x4e, 0x01},
              cra = {0, 0, 0, 1, 0x2a, 0x01}, trail = {0, 0, 0, 1, 0x02, 0x01};
  struct Case {
    const char* shows;
    NalSyntax syntax;
    bool key;
    Bytes data;
    std::vector<Bytes> units;
    // Set when a unit is too short for its header: HEVC needs two bytes and that case supplies
    // only 0x42. Units found earlier are still delivered. In the last case the data does not begin
    // with a start code, so nothing is delivered although one follows later, and this is not
    // counted as a bad unit.
    bool bad_unit;
  } cases[] = {
      {"IDR access unit: sets and slice, no delimiter or SEI", NalSyntax::h264, true,
       join({aud, sps, pps, sei, idr}), {{0x67, 0x42, 0x1f}, {0x68, 0xce}, {0x65, 0x88}}, false},
      {"other access units: only type-1 slices (3-byte code)", NalSyntax::h264, false,
       join({aud, sei, p}), {{0x41, 0x9a}}, false},
      {"a unit longer than the window takes the rest", NalSyntax::h264, true,
       join({sps, long_idr}), {{0x67, 0x42, 0x1f}, Bytes(long_idr.begin() + 4, long_idr.end())},
       false},
      {"HEVC key: VPS, SPS, PPS and IRAP; SEI dropped", NalSyntax::hevc, true,
       join({vps, hsps, hpps, hsei, cra}),
       {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x2a, 0x01}}, false},
      {"HEVC: trailing pictures without the key flag", NalSyntax::hevc, false, join({hsps, trail}),
       {{0x02, 0x01}}, false},
      {"a unit shorter than its header ends the split", NalSyntax::hevc, true,
       join({vps, {0, 0, 1, 0x42}}), {{0x40, 0x01}}, true},
      {"no start code: nothing", NalSyntax::h264, true, {0x67, 0x42, 0, 0, 1, 0x68}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    std::vector<Bytes> got;
    SplitResult result = split_amd_output(c.syntax, c.data.data(), c.data.size(), c.key,
                                          [&](const uint8_t* unit, size_t size) {
                                            got.emplace_back(unit, unit + size);
                                          });
    EXPECT_EQ(got, c.units);
    EXPECT_EQ(result.delivered, int(c.units.size()));
    EXPECT_EQ(result.bad_unit, c.bad_unit);
  }
}

TEST(AmdRules, PlaneCopy) {
  // A 16 x 8 picture: luma 16 x 8 of 1-byte pixels, chroma 8 x 4 of 2-byte
  // pixels, each in rows of 48 bytes.
  Bytes memory(48 * 8);
  // Each byte holds the number of its 48-byte row, so a copy that uses the wrong stride shows up
  // as a wrong value.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i / 48);
  struct Case {
    const char* shows;
    PlaneView plane;
    // Luma needs 16 * 8 * 1 = 128 bytes and chroma 8 * 4 * 2 = 64. The refusals sit just outside
    // the limits: column 40 + 16 pixels = 56 passes the 48-byte pitch, row 2 + 8 = 10 passes the 8
    // rows, and 127 is one byte short.
    size_t out_bytes;
    bool copied;
  } cases[] = {
      {"luma", {memory.data(), 1, 0, 0, 16, 8, 48, 8}, 128, true},
      {"interleaved chroma", {memory.data(), 2, 0, 0, 8, 4, 48, 8}, 64, true},
      {"a plane of another width", {memory.data(), 1, 0, 0, 14, 8, 48, 8}, 128, false},
      {"a plane of another height", {memory.data(), 1, 0, 0, 16, 6, 48, 8}, 128, false},
      {"offset past the pitch", {memory.data(), 1, 40, 0, 16, 8, 48, 8}, 128, false},
      {"rows past the plane", {memory.data(), 1, 0, 2, 16, 8, 48, 8}, 128, false},
      {"output too small", {memory.data(), 1, 0, 0, 16, 8, 48, 8}, 127, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Bytes out(c.out_bytes, 0xee);
    EXPECT_EQ(copy_amd_plane(c.plane, 16, 8, out.data(), out.size()), c.copied);
    if (!c.copied) {
      // The 0xee fill must be intact: a refused copy writes nothing, not even the rows that would
      // have fitted.
      EXPECT_EQ(out, Bytes(c.out_bytes, 0xee));
      continue;
    }
    // Output rows are packed to 16 bytes for both planes, as 16 pixels of 1 byte and 8 pixels of 2
    // bytes come to the same width.
    for (int row = 0; row < c.plane.height; ++row) EXPECT_EQ(out[size_t(row) * 16], row);
  }
}

TEST(AmdRules, EncoderSetup) {
  struct Case {
    const char* shows;
    uint32_t type;
    int width, height;
    const wchar_t* component;
    const wchar_t* level;  // the level property, null when not set
    // The two codecs scale the level differently: 5.1 is 51 in H.264 (times 10) and 153 in HEVC
    // (times 30).
    int64_t level_value;
  } cases[] = {
      {"H.264 at 3840 x 2160: level 5.1", codec::kType264Hard, 3840, 2160,
       L"AMFVideoEncoderVCE_AVC", L"ProfileLevel", 51},
      {"H.264 at 3840 x 2000: no level", codec::kType264Hard, 3840, 2000,
       L"AMFVideoEncoderVCE_AVC", nullptr, 0},
      {"HEVC at 3840 x 2160: level 5.1", codec::kTypeHevcHard, 3840, 2160,
       L"AMFVideoEncoderHW_HEVC", L"HevcProfileLevel", 153},
      {"another type code: no component", codec::kType264KpHard, 640, 480, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    VideoCodecParam param{};
    param.type = c.type;
    param.width = c.width;
    param.height = c.height;
    param.fps = 30;
    param.bitrate = 4000000;
    EncoderSetup setup = encoder_setup(param);
    // Handled first because building a std::wstring from a null pointer is undefined.
    if (c.component == nullptr) {
      EXPECT_EQ(setup.component, nullptr);
      continue;
    }
    EXPECT_EQ(std::wstring(setup.component), c.component);
    // The level is appended after everything else, so looking at the last property is enough; when
    // no level is set, the rate control method is last.
    const EncoderProperty& last = setup.properties.back();
    if (c.level != nullptr) {
      EXPECT_EQ(std::wstring(last.name), c.level);
      EXPECT_EQ(last.value.int64, c.level_value);
    } else {
      EXPECT_EQ(std::wstring(last.name), L"RateControlMethod");
    }
    for (const EncoderProperty& property : setup.properties) {
      const std::wstring name = property.name;
      if (name == L"IDRPeriod" || name == L"HevcGOPSize") {
        // With 30 frames per second the key frame interval is 30 frames, that is, one second.
        EXPECT_EQ(property.value.int64, 30);
      }
    }
  }
}

}  // namespace
