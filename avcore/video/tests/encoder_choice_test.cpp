// The send streams' encoder tables and fall-back codes.
#include "avcore/video/encoder_choice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace avcore;

namespace {

// Unpacks a code with its highest byte first, so 0x32363473 reads "264s" and the tables below can
// hold plain text.
std::string Code(uint32_t c) {
  return {char(c >> 24), char(c >> 16 & 0xff), char(c >> 8 & 0xff), char(c & 0xff)};
}

struct Row {
  int codecID, type;
  const char* code;
  const char* rate;
  int igop;  // -1: left as it was (the record starts with 7)
};

// In these rows an even type means CBR and an odd one CRF. For codecID 0, types from 8 on also set
// igop to 1; for codecID 2, types 8, 9, 11 and 13 still give 0.
TEST(EncoderChoice, FullTableEveryValidRow) {
  const Row rows[] = {
      {0, 0, "264s", "CBR ", 0},  {0, 1, "264s", "CRF ", 0},  {0, 2, "264h", "CBR ", 0},
      {0, 3, "264h", "CRF ", 0},  {0, 4, "264I", "CBR ", 0},  {0, 5, "264I", "CRF ", 0},
      {0, 6, "264N", "CBR ", 0},  {0, 7, "264N", "CRF ", 0},  {0, 8, "264s", "CBR ", 1},
      {0, 9, "264s", "CRF ", 1},  {0, 10, "264I", "CBR ", 1}, {0, 11, "264I", "CRF ", 1},
      {0, 12, "264N", "CBR ", 1}, {0, 13, "264N", "CRF ", 1}, {2, 0, "VP8i", "CBR ", 0},
      {2, 1, "VP8i", "CRF ", 0},  {2, 8, "VP8i", "CBR ", 0},  {2, 9, "VP8i", "CRF ", 0},
      {2, 2, "VP8j", "CBR ", -1}, {2, 3, "VP8j", "CRF ", -1}, {2, 4, "265I", "CBR ", 0},
      {2, 11, "265I", "CRF ", 0}, {2, 6, "265N", "CBR ", 0},  {2, 13, "265N", "CRF ", 0},
      {3, 0, "264+", "CBR ", -1}, {3, 1, "264+", "CRF ", -1}, {3, 2, "inl+", "CBR ", -1},
      {3, 3, "inl+", "CRF ", -1},
  };
  for (const Row& r : rows) {
    VideoCodecParam p{};
    // Seven is a value no row writes, which tells an untouched igop from one set to 0 or 1.
    p.igop = 7;
    ASSERT_EQ(ChooseEncoder(r.codecID, r.type, &p), EncoderChoice::kOk) << r.codecID << "/" << r.type;
    EXPECT_EQ(Code(p.type), r.code) << r.codecID << "/" << r.type;
    EXPECT_EQ(Code(p.rateControl), r.rate) << r.codecID << "/" << r.type;
    EXPECT_EQ(p.igop, r.igop < 0 ? 7 : r.igop) << r.codecID << "/" << r.type;
  }
}

// Runs each pair through both tables. They part at type 8 and above: 0/8 and 2/13 are accepted by
// the full table and refused by the short one.
TEST(EncoderChoice, RefusalsLeaveTheRecordAndShortTableStopsAtSeven) {
  struct Case {
    int codecID, type;
    EncoderChoice full, shortTable;
  } cases[] = {
      {0, 14, EncoderChoice::kBadType, EncoderChoice::kBadType},
      {0, -1, EncoderChoice::kBadType, EncoderChoice::kBadType},
      {0, 8, EncoderChoice::kOk, EncoderChoice::kBadType},
      {2, 13, EncoderChoice::kOk, EncoderChoice::kBadType},
      {3, 4, EncoderChoice::kBadType, EncoderChoice::kBadType},
      {1, 0, EncoderChoice::kBadCodecID, EncoderChoice::kBadCodecID},
      {0, 7, EncoderChoice::kOk, EncoderChoice::kOk},
  };
  for (const Case& c : cases) {
    VideoCodecParam p{};
    // A marker rather than an encoder code: if it is still there after a refusal, the short table
    // wrote no type.
    p.type = 0x1234;
    p.igop = 5;
    EXPECT_EQ(ChooseEncoder(c.codecID, c.type, &p), c.full) << c.codecID << "/" << c.type;
    VideoCodecParam q{};
    q.type = 0x1234;
    q.igop = 5;
    EXPECT_EQ(ChooseEncoderShort(c.codecID, c.type, &q), c.shortTable) << c.codecID << "/" << c.type;
    if (c.shortTable != EncoderChoice::kOk) {
      EXPECT_EQ(q.type, 0x1234u);
    }
    // Checked for accepted pairs too, such as 0/7, not just for refusals.
    EXPECT_EQ(q.igop, 5) << "the short table never writes igop";
  }
}

// Applies each override value to the same starting record, once by the full path and once by the
// short one. Starting from Intel HEVC, CBR and igop 3 makes a changed field stand out from one
// left alone.
TEST(EncoderChoice, OverrideRowsByPath) {
  // Indexed by the override value. Entries 7 to 9 repeat the codes of 0, 1 and 5; what sets them
  // apart is igop 1.
  const char* codes[] = {"264s", "264h", "VP8i", "VP8j", "264+", "264N", "265N", "264s", "264h", "264N"};
  // Goes one step past both ends, as -1 and 10 must change nothing.
  for (int v = -1; v <= 10; ++v) {
    VideoCodecParam full{};
    full.type = kEncHevcIntel;
    full.rateControl = kRateCbr;
    full.igop = 3;
    VideoCodecParam shortPath = full;
    ApplyEncoderOverride(v, true, &full);
    ApplyEncoderOverride(v, false, &shortPath);
    if (v < 0 || v > 9) {
      EXPECT_EQ(full.type, kEncHevcIntel) << v;
      EXPECT_EQ(full.igop, 3) << v;
      continue;
    }
    EXPECT_EQ(Code(full.type), codes[v]) << v;
    EXPECT_EQ(full.rateControl, kRateCrf) << v;
    EXPECT_EQ(full.igop, v >= 7 ? 1 : 0) << v;
    // The short path knows values 0 to 6 only. For 7 to 9 the "265I" seen here is the starting
    // encoder, left in place.
    EXPECT_EQ(Code(shortPath.type), v <= 6 ? codes[v] : "265I") << v;
    EXPECT_EQ(shortPath.igop, 3) << v;
  }
}

// Covers three ways out of a failing encoder: the other vendor's, the software one after an
// update, and the one for a capture size. They do not agree on the target: for codecID 2
// UpdateFallback gives "264s", while CaptureSizeFallback gives kEncHevcSoft.
TEST(EncoderChoice, FallBackCodes) {
  EXPECT_EQ(OtherVendorEncoder(0, kEnc264Intel), kEnc264Nvidia);
  EXPECT_EQ(OtherVendorEncoder(0, kEnc264Hard), kEnc264Nvidia);
  EXPECT_EQ(OtherVendorEncoder(0, kEnc264Nvidia), kEnc264Intel);
  EXPECT_EQ(OtherVendorEncoder(2, kEncHevcIntel), kEncHevcNvidia);
  EXPECT_EQ(OtherVendorEncoder(2, kEncHevcNvidia), kEncHevcIntel);
  EXPECT_EQ(SoftwareEncoderOf(2), kEnc264Soft) << "an HEVC stream ends on software H.264";
  EXPECT_EQ(SoftwareEncoderOf(3), kEncKpSoft);
  EXPECT_FALSE(IsVendorEncoder(kEncKpIntel)) << "'inl+' is not retried with another vendor";

  // Hardware types are retried in software with the type's own rate mode: 0/5 stays CRF, 3/2 stays
  // CBR. Types 1 and 8 of codecID 0 are software already, so there is nothing to fall back to and
  // their last two fields go unread.
  struct Update {
    int codecID, type;
    bool retried;
    const char* code;
    uint32_t rate;
  } updates[] = {{3, 2, true, "264+", kRateCbr}, {0, 5, true, "264s", kRateCrf}, {2, 7, true, "264s", kRateCrf},
                 {0, 1, false, "", 0},           {0, 8, false, "", 0}};
  for (const Update& u : updates) {
    VideoCodecParam p{};
    EXPECT_EQ(UpdateFallback(u.codecID, u.type, &p), u.retried) << u.codecID << "/" << u.type;
    if (!u.retried) continue;
    EXPECT_EQ(Code(p.type), u.code);
    EXPECT_EQ(p.rateControl, u.rate);
  }

  VideoCodecParam hw{};
  hw.type = kEncHevcHard;
  // Set to CRF although type 2 means CBR, so the CBR expected below shows that the rate follows
  // the type and not the record.
  hw.rateControl = kRateCrf;
  EXPECT_TRUE(CaptureSizeFallback(2, 2, &hw));
  EXPECT_EQ(hw.type, kEncHevcSoft);
  EXPECT_EQ(hw.rateControl, kRateCbr);
  VideoCodecParam soft{};
  soft.type = kEnc264Soft;
  EXPECT_FALSE(CaptureSizeFallback(0, 0, &soft));
}

// The replacement keeps the rate mode of the configured type and treats igop as the full table
// does: 0/13 sets 1, while 2/3 and 3/2 leave the 9. For codecID 2 it picks "VP8i", unlike
// UpdateFallback.
TEST(EncoderChoice, WatchdogReplacements) {
  struct Case {
    int codecID, type;
    const char* code;
    uint32_t rate;
    int igop;
  } cases[] = {{0, 6, "264s", kRateCbr, 0}, {0, 13, "264s", kRateCrf, 1}, {2, 5, "VP8i", kRateCrf, 0},
               {2, 3, "VP8i", kRateCrf, 9},  {3, 2, "264+", kRateCbr, 9}};
  for (const Case& c : cases) {
    VideoCodecParam p{};
    p.type = kEncKpIntel;
    p.rateControl = kRateCbr;
    p.igop = 9;
    ASSERT_TRUE(WatchdogFallback(c.codecID, c.type, &p));
    EXPECT_EQ(Code(p.type), c.code) << c.codecID << "/" << c.type;
    EXPECT_EQ(p.rateControl, c.rate) << c.codecID << "/" << c.type;
    EXPECT_EQ(p.igop, c.igop) << c.codecID << "/" << c.type;
    // Guards the rule behind the table: whatever the row, a replacement must not be another
    // hardware encoder.
    EXPECT_TRUE(IsSoftwareEncoder(p.type));
  }
  VideoCodecParam p{};
  EXPECT_FALSE(WatchdogFallback(5, 0, &p));
}

// The packet codec numbers match the codecID values used above: 0, 2 and 3.
TEST(EncoderChoice, PacketCodecAndReportNames) {
  EXPECT_EQ(PacketCodecOf(kEncKpSoft), 3);
  EXPECT_EQ(PacketCodecOf(kEncKpIntel), 3);
  EXPECT_EQ(PacketCodecOf(kEnc264Soft), 0);
  EXPECT_EQ(PacketCodecOf(kEnc264Nvidia), 0);
  EXPECT_EQ(PacketCodecOf(kEncHevcIntel), 2);
  // The name says crf although CBR is passed in: for this encoder the text does not follow the
  // rate argument.
  EXPECT_STREQ(EncoderReportName(kEncKpSoft, kRateCbr), "Soft 264+ crf");
  EXPECT_STREQ(EncoderReportName(kEnc264Intel, kRateCbr), "Intel Hard H264 cbr");
  EXPECT_STREQ(EncoderReportName(kEncHevcSoft, kRateCrf), "Soft HEVC crf");
  // A null name is a valid answer; WriteEncoderQos then keeps the text the caller had.
  EXPECT_EQ(EncoderReportName(kEncKpIntel, kRateCbr), nullptr);
}

}  // namespace

namespace {

// The two-encoder table differs from the full table in four rows only.
TEST(EncoderChoice, TwoEncoderTableDiffersInFourRows) {
  struct Special {
    int codecID, type;
    const char* code;
    const char* rate;
    int igop;
  };
  // The codecID 2 rows differ from the full table by igop alone, 0 instead of untouched. The
  // codecID 3 rows differ by code, "264h" instead of "inl+", and leave the 7.
  const Special special[] = {
      {2, 2, "VP8j", "CBR ", 0}, {2, 3, "VP8j", "CRF ", 0}, {3, 2, "264h", "CBR ", 7}, {3, 3, "264h", "CRF ", 7}};
  // The ranges reach past the valid pairs on both sides, so refusals are compared as well.
  for (int codecID = -1; codecID <= 4; ++codecID) {
    for (int type = -1; type <= 14; ++type) {
      SCOPED_TRACE(std::to_string(codecID) + "/" + std::to_string(type));
      VideoCodecParam mr{}, full{};
      mr.igop = full.igop = 7;
      const EncoderChoice got = ChooseMREncoder(codecID, type, &mr);
      const Special* row = nullptr;
      for (const Special& s : special)
        if (s.codecID == codecID && s.type == type) row = &s;
      if (row == nullptr) {
        EXPECT_EQ(got, ChooseEncoder(codecID, type, &full));
        // Compares whole records, which catches a field that only one table writes, also when both
        // refuse the pair.
        EXPECT_EQ(std::memcmp(&mr, &full, sizeof mr), 0);
        continue;
      }
      ASSERT_EQ(got, EncoderChoice::kOk);
      EXPECT_EQ(Code(mr.type), row->code);
      EXPECT_EQ(Code(mr.rateControl), row->rate);
      EXPECT_EQ(mr.igop, row->igop);
    }
  }
}

TEST(EncoderChoice, OverrideIdentityRewritesTheEncodeBlock) {
  // Each row is the codecID and type for one override value. The types are all odd, the CRF ones,
  // in keeping with the rate mode ApplyEncoderOverride sets.
  const int expected[10][2] = {{0, 1}, {0, 3}, {2, 1}, {2, 3}, {3, 1}, {0, 7}, {2, 7}, {0, 9}, {0, 11}, {0, 13}};
  for (int configured = 0; configured < 10; ++configured) {
    int codecID = -5, type = -5;
    ASSERT_TRUE(EncoderOverrideIdentity(configured, &codecID, &type)) << configured;
    EXPECT_EQ(codecID, expected[configured][0]) << configured;
    EXPECT_EQ(type, expected[configured][1]) << configured;
  }
  for (int configured : {-1, 10, 100}) {
    // Minus five appears in no expected row, so finding it afterwards proves a refused value wrote
    // neither output.
    int codecID = -5, type = -5;
    EXPECT_FALSE(EncoderOverrideIdentity(configured, &codecID, &type));
    EXPECT_EQ(codecID, -5);
    EXPECT_EQ(type, -5);
  }
}

}  // namespace
