// The NVIDIA decoder's rules: parameter sets from key frames, surface
// counts, and the copy out of a pitched surface.
#include "nv_rules.h"

#include <gtest/gtest.h>

#include <vector>

using namespace nvplug;
using x264plug::NalSyntax;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a unit of exactly `total` bytes, with the four-byte start code counted in. The filler
// 0x5a is not zero, so it cannot form another start code by accident.
Bytes unit(uint8_t header, size_t total, bool hevc = false) {
  Bytes bytes{0, 0, 0, 1, header};
  if (hevc) bytes.push_back(0x01);
  bytes.resize(total, 0x5a);
  return bytes;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(NvRules, ParameterSetScan) {
  // H.264 keeps the unit type in the low five bits of the header: 0x67 gives 7 (SPS), 0x68 gives 8
  // (PPS) and 0x65 gives 5 (IDR slice).
  const Bytes sps = unit(0x67, 12), pps = unit(0x68, 8), idr = unit(0x65, 40);
  // HEVC keeps it in the six bits above the lowest one: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS),
  // 0x44 gives 34 (PPS), and the 0x26 used below gives 19, an IDR picture.
  const Bytes vps = unit(0x40, 10, true), hsps = unit(0x42, 14, true), hpps = unit(0x44, 9, true);
  struct Case {
    const char* shows;
    NalSyntax syntax;
    std::vector<Bytes> frames;  // key frames in order
    std::vector<SetScan> results;
    // Lengths after the last frame, start codes included, hence the 12 and 8 of the units above.
    // In the HEVC case without a VPS the SPS takes the whole frame, 14 + 9 = 23 bytes. A refused
    // SPS leaves both at 0, even with a usable PPS behind it.
    size_t sps_length, pps_length;
  } cases[] = {
      {"SPS, PPS and slice in one frame", NalSyntax::h264, {join({sps, pps, idr})},
       {SetScan::complete}, 12, 8},
      {"SPS and PPS in separate key frames", NalSyntax::h264, {sps, pps},
       {SetScan::incomplete, SetScan::complete}, 12, 8},
      {"delimiter first: nothing taken", NalSyntax::h264, {join({unit(0x09, 6), sps, pps})},
       {SetScan::incomplete}, 0, 0},
      {"HEVC without VPS stays incomplete (an SPS first is the whole frame)", NalSyntax::hevc,
       {join({hsps, hpps})}, {SetScan::incomplete}, 23, 0},
      {"HEVC VPS, SPS, PPS", NalSyntax::hevc, {join({vps, hsps, hpps, unit(0x26, 30, true)})},
       {SetScan::complete}, 14, 9},
      {"a set of 124 bytes is taken", NalSyntax::h264, {join({unit(0x67, 124), pps})},
       {SetScan::complete}, 124, 8},
      {"a set of 125 bytes is refused", NalSyntax::h264, {join({unit(0x67, 125), pps})},
       {SetScan::too_long}, 0, 0},
      {"a PPS alone longer than 124 bytes is refused", NalSyntax::h264, {unit(0x68, 300)},
       {SetScan::too_long}, 0, 0},
      {"no start code", NalSyntax::h264, {Bytes{0x67, 1, 2}}, {SetScan::incomplete}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // New for each case but kept over its frames, so a PPS can complete an SPS taken from an
    // earlier key frame.
    ParameterSets sets;
    for (size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(take_parameter_sets(c.syntax, c.frames[i].data(), c.frames[i].size(), sets),
                c.results[i])
          << i;
    EXPECT_EQ(sets.sps_length, c.sps_length);
    EXPECT_EQ(sets.pps_length, c.pps_length);
  }
}

// For HEVC the count falls as the picture grows: 20, 16, then 10 surfaces. The other codecs have
// one size each here, so the table does not pin how their counts depend on size.
TEST(NvRules, DecodeSurfaces) {
  struct Case {
    NvCodec codec;
    int width, height, surfaces;
  } cases[] = {
      {NvCodec::h264, 1920, 1088, 20}, {NvCodec::hevc, 3840, 2160, 20},
      {NvCodec::hevc, 4096, 4096, 16}, {NvCodec::hevc, 8192, 4320, 10},
      {NvCodec::vp9, 1280, 720, 12},   {NvCodec::other, 640, 480, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_surface_count(c.codec, c.width, c.height), c.surfaces)
        << c.width << "x" << c.height;
}

TEST(NvRules, PitchedSurfaceCopy) {
  // A 1920x1088 surface of pitch 2048: luma rows carry their row number,
  // chroma rows (from row 1088) 200 + theirs.
  const size_t pitch = 2048;
  // Rows in the decoder's surface, not in the picture. Chroma begins after these 1088 rows,
  // although only 1080 luma rows are delivered.
  const int target = 1088;
  Bytes surface(size_t(target) * pitch * 3 / 2);
  for (int row = 0; row < target; ++row)
    std::fill_n(surface.begin() + row * pitch, pitch, uint8_t(row));
  for (int row = 0; row < target / 2; ++row)
    std::fill_n(surface.begin() + (target + row) * pitch, pitch, uint8_t(200 + row));
  Bytes out(1920 * 1080 * 3 / 2, 0);
  ASSERT_TRUE(copy_pitched_nv12(surface.data(), surface.size(), pitch, target, 1920, 1080,
                                out.data()));
  // The output has no padding, so the last luma row starts at 1079 x 1920. Its value wraps to a
  // byte: 1079 - 1024 = 55.
  EXPECT_EQ(out[1079 * 1920], uint8_t(1079));
  // A copy that looked for chroma right after the picture's 1080 rows would find luma row 1080
  // here, with the value 56.
  EXPECT_EQ(out[1920 * 1080], 200);                          // chroma row 0 from row 1088
  // The last of the 540 chroma rows: 200 + 539 = 739, which wraps to 227.
  EXPECT_EQ(out[1920 * 1080 + 539 * 1920], uint8_t(200 + 539));
  // Pictures that do not fit the surface are refused.
  EXPECT_FALSE(copy_pitched_nv12(surface.data(), surface.size(), pitch, target, 2050, 1080,
                                 out.data()));
  // 1090 rows are more than the 1088 of the surface.
  EXPECT_FALSE(copy_pitched_nv12(surface.data(), surface.size(), pitch, target, 1920, 1090,
                                 out.data()));
  // The copy itself would end in row 1628 of 1632, well before the missing byte. The refusal shows
  // that the whole surface has to be there, not just the bytes that are read.
  EXPECT_FALSE(copy_pitched_nv12(surface.data(), surface.size() - 1, pitch, target, 1920, 1080,
                                 out.data()));
}

}  // namespace

namespace {

TEST(NvRules, OutputSplitterResendsParameterSetsBeforeKeyUnits) {
  using nvplug::OutputSplitter;
  struct Case {
    const char* shows;
    x264plug::NalSyntax syntax;
    std::vector<Bytes> frames;
    // Units come without start codes. The frames mix three-byte and four-byte ones, so this also
    // checks that the extra zero of a longer code is not left on the end of the unit before it.
    std::vector<Bytes> units;  // handed on, over all frames
  } cases[] = {
      {"H.264: SPS and PPS cached, sent before each IDR; SEI dropped, P kept",
       x264plug::NalSyntax::h264,
       {{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x06, 9, 0, 0, 1, 0x65, 3},
        {0, 0, 0, 1, 0x41, 4},
        {0, 0, 0, 1, 0x65, 5}},
       {{0x67, 1}, {0x68, 2}, {0x65, 3}, {0x41, 4}, {0x67, 1}, {0x68, 2}, {0x65, 5}}},
      {"H.264: an IDR before any PPS goes alone", x264plug::NalSyntax::h264,
       {{0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 3}}, {{0x65, 3}}},
      {"HEVC: VPS, SPS, PPS before IRAP; SEI dropped", x264plug::NalSyntax::hevc,
       {{0, 0, 0, 1, 0x40, 1, 7, 0, 0, 1, 0x42, 1, 8, 0, 0, 1, 0x44, 1, 9, 0, 0, 1, 0x4e, 1, 0,
         0, 0, 1, 0x26, 1, 10},
        {0, 0, 1, 0x02, 1, 11}},
       {{0x40, 1, 7}, {0x42, 1, 8}, {0x44, 1, 9}, {0x26, 1, 10}, {0x02, 1, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // One splitter for all frames of a case, as the cached sets have to last: the third H.264
    // frame holds a bare IDR and still gets the SPS and PPS of the first.
    OutputSplitter splitter(c.syntax);
    std::vector<Bytes> units;
    for (const Bytes& frame : c.frames)
      splitter.split(frame.data(), frame.size(),
                     [&](const uint8_t* unit, size_t size) { units.emplace_back(unit, unit + size); });
    // Compares the full list, so a wrong order, a repeated set or an SEI that slips through fails
    // as well.
    EXPECT_EQ(units, c.units);
  }
}

}  // namespace
