// The command packets byte by byte: golden vectors written and read back,
// length and content checks, and the identity key.
#include "inkgeo/engine/geo_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One packet in both forms. The two factories build a new record at every call, so a test may read
// into or spoil one without touching the next case.
struct Golden {
  const char* name;
  // A record as its constructor leaves it, the target for reading the bytes back.
  std::function<std::unique_ptr<GEO_CmdBase>()> fresh;
  // A record already holding the values that the bytes encode.
  std::function<std::unique_ptr<GEO_CmdBase>()> filled;
  Bytes bytes;
};

// The order of the entries matters: other tests pick them by index (0 is the curve, 7 the move, 10
// the laser) and cast the record to the type expected there. Append new entries at the end, or
// adjust those indices.
std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  g.push_back({"curve",
               [] { return std::make_unique<GEO_CmdDrawCurv>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawCurv>();
                 // Owner 2 and pen 4 share a byte as 0x24; source 3 and status 2 give 3 << 2 | 2 =
                 // 0x0e.
                 c->ownerId = 2, c->penCode = 4, c->sourceId = 3, c->cmdStatus = 2, c->colorIndex = 22;
                 // Words go out low byte first and negative ones in two's complement: -5 is fb ff,
                 // 300 (0x012c) is 2c 01.
                 c->firstPoint = {100, -5}, c->secondPoint = {300, 200};
                 c->geoId = 0x1234, c->optSequence = 0xabcd;
                 return c;
               },
               // owner high / pen low; source << 2 | status
               {0x01, 0x24, 0x0e, 0x16, 0x64, 0x00, 0xfb, 0xff, 0x2c, 0x01, 0xc8, 0x00, 0x34, 0x12, 0xcd, 0xab}});
  g.push_back({"line",
               [] { return std::make_unique<GEO_CmdDrawLine>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawLine>();
                 // Owner 15, source 63 and status 3 fill their bits completely, giving 0xf2 with
                 // pen 2 and 63 << 2 | 3 = 0xff.
                 c->geoType = 1, c->ownerId = 15, c->penCode = 2, c->sourceId = 63, c->cmdStatus = 3;
                 c->colorIndex = 1, c->startPoint = {0, 0}, c->endPoint = {0x3fff, 1};
                 c->geoId = 1, c->optSequence = 2;
                 return c;
               },
               {0x02, 0x01, 0xf2, 0xff, 0x01, 0x00, 0x00, 0x00, 0x00, 0xff, 0x3f, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00}});
  g.push_back({"rect",
               [] { return std::make_unique<GEO_CmdDrawRect>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawRect>();
                 c->geoType = 19, c->ownerId = 1, c->penCode = 6, c->sourceId = 0, c->cmdStatus = 1;
                 // The ids precede the rectangle here, while curve and line put them last. The
                 // rectangle is initialised as left, top, right, bottom but sent as left, right,
                 // top, bottom, so 20 and 30 change places in the bytes.
                 c->colorIndex = 28, c->geoId = 0x0102, c->optSequence = 0x0304, c->rect = {10, 20, 30, 40};
                 return c;
               },
               // edges left, right, top, bottom
               {0x03, 0x13, 0x16, 0x01, 0x1c, 0x02, 0x01, 0x04, 0x03, 0x0a, 0x00, 0x1e, 0x00, 0x14, 0x00, 0x28, 0x00}});
  g.push_back({"flag",
               [] { return std::make_unique<GEO_CmdDrawFlag>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawFlag>();
                 c->geoType = 13, c->ownerId = 3, c->sourceId = 9, c->geoId = 0x00ff, c->optSequence = 0xff00;
                 // 171 and 172 go out as ab 00 and ac 00: a low byte with its top bit set must not
                 // turn the whole word negative.
                 c->rect = {5, 6, 171, 172};
                 return c;
               },
               // source high / owner low
               {0x04, 0x0d, 0x93, 0xff, 0x00, 0x00, 0xff, 0x05, 0x00, 0xab, 0x00, 0x06, 0x00, 0xac, 0x00}});
  g.push_back({"text",
               [] { return std::make_unique<GEO_CmdDrawText>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawText>();
                 c->ownerId = 4, c->sourceId = 2, c->fontCode = 4, c->colorIndex = 12, c->geoId = 7;
                 c->optSequence = 8, c->textSize = 24, c->rect = {1, 2, 3, 4};
                 // EXPECT rather than ASSERT, because a fatal assertion returns void and this
                 // lambda returns a record. The two characters go between the length word at
                 // offset 9 and the rectangle.
                 EXPECT_EQ(c->SetText("Hi", 2), 0);
                 return c;
               },
               {0x05, 0x04, 0x24, 0x0c, 0x07, 0x00, 0x08, 0x00, 0x18, 0x02, 0x00,
                'H',  'i',  0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00}});
  g.push_back({"delete list",
               [] { return std::make_unique<GEO_CmdSelectGeo>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdSelectGeo>(GEO_CMD_DELETE);
                 // One class serves several list commands, so the type is given here. The fresh
                 // record is built without it and must take it from byte 0, or writing it again
                 // would not start with 0x09.
                 c->ownerId = 5, c->optSequence = 0x0a0b;
                 // The head takes 6 bytes, its last two being the item count, and each item takes
                 // 3: 6 + 2 * 3 = 12 bytes in all.
                 c->AddItem({1, 2, 0x0304});
                 c->AddItem({15, 0, 0xffff});
                 return c;
               },
               // items: owner high / source low
               {0x09, 0x05, 0x0b, 0x0a, 0x02, 0x00, 0x12, 0x04, 0x03, 0xf0, 0xff, 0xff}});
  g.push_back({"find back, empty",
               [] { return std::make_unique<GEO_CmdSelectGeo>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdSelectGeo>(GEO_CMD_FIND_BACK);
                 // An empty list is a valid packet: the head alone, with a count of 0.
                 c->ownerId = 1;
                 return c;
               },
               {0x0a, 0x01, 0x00, 0x00, 0x00, 0x00}});
  g.push_back({"move",
               [] { return std::make_unique<GEO_CmdMoveGeo>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdMoveGeo>();
                 c->ownerId = 1, c->optSequence = 3, c->moveStatus = 3;
                 // The second point is the current one. An item takes 11 bytes, one for owner and
                 // source, two for the geo id and eight for the points, so the packet has 6 + 11 =
                 // 17.
                 c->AddItem({2, 1, 0x10, {100, 100}, {-5, 7}});
                 return c;
               },
               // byte 4: count << 2 | status
               {0x08, 0x01, 0x03, 0x00, 0x07, 0x00, 0x21, 0x10, 0x00, 0x64, 0x00, 0x64, 0x00, 0xfb, 0xff, 0x07, 0x00}});
  g.push_back({"context request",
               [] { return std::make_unique<GEO_CmdRequestContext>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdRequestContext>();
                 // Request and response share command type 0x0d; the second byte, 1 or 2, tells
                 // them apart. The user id takes four bytes, lowest first.
                 c->userId = 0x12345678;
                 return c;
               },
               {0x0d, 0x01, 0x78, 0x56, 0x34, 0x12}});
  g.push_back({"context response",
               [] { return std::make_unique<GEO_CmdResponseContext>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdResponseContext>();
                 c->userId = 42, c->lastGeoId = 0x0102, c->optVersion = 0x0304, c->manageId = 3;
                 return c;
               },
               {0x0d, 0x02, 0x2a, 0x00, 0x00, 0x00, 0x02, 0x01, 0x04, 0x03, 0x03}});
  g.push_back({"laser",
               [] { return std::make_unique<GEO_CmdLaserPen>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdLaserPen>();
                 c->cmdStatus = 2, c->laserSize = 12, c->sourceId = 1, c->ownerId = 3, c->geoId = 0x0506;
                 c->optSequence = 0x0708, c->point = {0x3fff, 0};
                 return c;
               },
               // source high / owner low
               {0x0e, 0x02, 0x0c, 0x13, 0x06, 0x05, 0x08, 0x07, 0xff, 0x3f, 0x00, 0x00}});
  g.push_back({"background",
               [] { return std::make_unique<GEO_CmdDrawBackGround>(); },
               [] {
                 auto c = std::make_unique<GEO_CmdDrawBackGround>();
                 c->ownerId = 2, c->optSequence = 9, c->pathLength = 6;
                 // The path travels without a terminator: pathLength alone says where it ends.
                 memcpy(c->path, "/a.png", 6);
                 return c;
               },
               {0x10, 0x02, 0x09, 0x00, 0x06, 0x00, '/', 'a', '.', 'p', 'n', 'g'}});
  return g;
}

// Fills the buffer with 0xee before writing, so bytes the record left alone can be recognised. The
// record's return value goes to result, and the buffer comes back cut to the capacity the record
// was told.
Bytes Write(const GEO_CmdBase& c, int32_t capacity, int32_t* result) {
  Bytes out(static_cast<size_t>(capacity) + 4, 0xee);
  *result = c.Serlize(out.data(), capacity);
  out.resize(static_cast<size_t>(capacity));
  return out;
}

// Takes each golden both ways: the filled record must produce the bytes, and a fresh one reading
// them must produce the same bytes again, so no field is lost in between.
TEST(GeoCmdGolden, EveryRecordWritesItsBytesAndReadsThemBack) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    auto record = g.filled();
    int32_t size = static_cast<int32_t>(g.bytes.size());
    // The length is asserted first, since it is the exact capacity handed to the write below.
    ASSERT_EQ(record->GetSerlizeLen(), size);
    int32_t written = 0;
    Bytes out = Write(*record, size, &written);
    ASSERT_EQ(written, size);
    EXPECT_EQ(out, g.bytes);

    auto read = g.fresh();
    ASSERT_EQ(read->UnSerlize(g.bytes.data(), size), size);
    EXPECT_EQ(read->GetSerlizeLen(), size);
    Bytes again = Write(*read, size, &written);
    EXPECT_EQ(again, g.bytes);
    // Bytes after the packet are not part of it.
    Bytes longer = g.bytes;
    // With one byte more than the packet, the reader still returns the packet's own size, so a
    // caller learns where the packet ended.
    longer.push_back(0x55);
    EXPECT_EQ(g.fresh()->UnSerlize(longer.data(), size + 1), size);
  }
}

// Too little room, too few bytes and a null buffer all give -1; content that cannot be carried
// gives -2 in the tests further down.
TEST(GeoCmdGolden, ShortBuffersAreRefusedAndNothingChanges) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    auto record = g.filled();
    int32_t size = static_cast<int32_t>(g.bytes.size());
    int32_t written = 0;
    Bytes out = Write(*record, size - 1, &written);
    EXPECT_EQ(written, -1);
    // Every byte is still 0xee: the room is checked before the first byte is stored, so a refusal
    // leaves no half-written packet.
    EXPECT_EQ(out, Bytes(static_cast<size_t>(size - 1), 0xee));
    EXPECT_EQ(record->Serlize(nullptr, 4096), -1);

    // The written form stands in for the record's state. A refused read that first cleared the
    // record or emptied its list would show as a difference.
    Bytes before = Write(*record, size, &written);
    // Tries every cut of the packet, from no bytes at all to one byte short.
    for (int32_t n = 0; n < size; ++n) {
      EXPECT_EQ(record->UnSerlize(g.bytes.data(), n), -1) << "length " << n;
      EXPECT_EQ(Write(*record, size, &written), before);
    }
    EXPECT_EQ(record->UnSerlize(nullptr, size), -1);
  }
}

TEST(GeoCmdRead, CoordinatesAreSignExtended) {
  GEO_CmdDrawCurv c;
  Bytes bytes = Goldens()[0].bytes;
  ASSERT_EQ(c.UnSerlize(bytes.data(), 16), 16);
  // The bytes fb ff would read as 65531 if taken as unsigned.
  EXPECT_EQ(c.firstPoint, (GEO_Point{100, -5}));
  EXPECT_EQ(c.ownerId, 2);
  EXPECT_EQ(c.penCode, 4);
  EXPECT_EQ(c.sourceId, 3);
  EXPECT_EQ(c.cmdStatus, 2);
  GEO_CmdMoveGeo m;
  Bytes move = Goldens()[7].bytes;
  ASSERT_EQ(m.UnSerlize(move.data(), 17), 17);
  // Asserted, so that a failed read stops the test before items[0] is touched.
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.moveStatus, 3);
  EXPECT_EQ(m.items[0].currentPoint, (GEO_Point{-5, 7}));
  EXPECT_EQ(m.items[0].ownerId, 2);
  EXPECT_EQ(m.items[0].sourceId, 1);
}

// The announced count is checked against the bytes present before items are read. Two select items
// need 6 + 2 * 3 = 12 bytes and 9 are there; a text of 3 needs 19 + 3 = 22 and 21 are there. A
// move whose byte 4 is 0x03 has count 0 and status 3, so its 6 bytes are complete.
TEST(GeoCmdRead, ListsAndTextsMustHoldWhatTheyAnnounce) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<GEO_CmdBase>()> fresh;
    Bytes bytes;
    int32_t result;
  } table[] = {
      {"select announcing 2 items, holding 1",
       [] { return std::make_unique<GEO_CmdSelectGeo>(); },
       {0x06, 0x01, 0x00, 0x00, 0x02, 0x00, 0x12, 0x04, 0x03},
       -1},
      {"select announcing 65535 items",
       [] { return std::make_unique<GEO_CmdSelectGeo>(); },
       {0x06, 0x01, 0x00, 0x00, 0xff, 0xff, 0x12, 0x04, 0x03},
       -1},
      {"move announcing 1 item, holding 10 bytes",
       [] { return std::make_unique<GEO_CmdMoveGeo>(); },
       {0x08, 0x01, 0x00, 0x00, 0x06, 0x00, 0x21, 0x10, 0x00, 0x64, 0x00, 0x64, 0x00, 0xfb, 0xff, 0x07},
       -1},
      {"move with status only",
       [] { return std::make_unique<GEO_CmdMoveGeo>(); },
       {0x08, 0x01, 0x00, 0x00, 0x03, 0x00},
       6},
      {"text announcing 3 bytes, holding 2",
       [] { return std::make_unique<GEO_CmdDrawText>(); },
       {0x05, 0x04, 0x24, 0x0c, 0x07, 0x00, 0x08, 0x00, 0x18, 0x03, 0x00,
        'H',  'i',  0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00},
       -1},
      {"text announcing 65535 bytes",
       [] { return std::make_unique<GEO_CmdDrawText>(); },
       {0x05, 0x04, 0x24, 0x0c, 0x07, 0x00, 0x08, 0x00, 0x18, 0xff, 0xff,
        'H',  'i',  0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00},
       -1},
      {"background announcing 7 path bytes, holding 6",
       [] { return std::make_unique<GEO_CmdDrawBackGround>(); },
       {0x10, 0x02, 0x09, 0x00, 0x07, 0x00, '/', 'a', '.', 'p', 'n', 'g'},
       -1},
  };
  for (const Case& c : table) {
    auto record = c.fresh();
    EXPECT_EQ(record->UnSerlize(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.result) << c.name;
  }
}

TEST(GeoCmdRead, BackgroundPathIsAtMost1024Bytes) {
  for (int32_t n : {1024, 1025}) {
    // The length word is built low byte first: 1024 gives 00 04, 1025 gives 01 04.
    Bytes bytes = {0x10, 0x01, 0x00, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    bytes.resize(6 + static_cast<size_t>(n), 'x');
    GEO_CmdDrawBackGround b;
    // All announced bytes are present in both cases, so 1025 is refused for its content, with -2.
    // The accepted packet measures 6 + 1024 = 1030.
    EXPECT_EQ(b.UnSerlize(bytes.data(), static_cast<int32_t>(bytes.size())), n == 1024 ? 1030 : -2) << n;
    EXPECT_EQ(b.pathLength, n == 1024 ? 1024 : 0);
    // The longest path is still a string of its own length.
    EXPECT_EQ(strnlen(b.path, sizeof b.path), n == 1024 ? 1024u : 0u) << n;
  }
  GEO_CmdDrawBackGround b;
  // The writer keeps the same bound. The buffer would hold the 1031 bytes, so the refusal is not
  // for lack of room.
  b.pathLength = 1025;
  uint8_t out[2048];
  EXPECT_EQ(b.Serlize(out, sizeof out), -2);
}

// A stroke whose last step added no point ends with its last point twice:
// only the end status may carry equal points.
TEST(GeoCmdWrite, ACurveSegmentOfOnePointIsWrittenOnlyAsTheEnd) {
  for (uint8_t status : {GEO_CMD_STATUS_START, GEO_CMD_STATUS_CONTINUE, GEO_CMD_STATUS_END}) {
    GEO_CmdDrawCurv c;
    c.ownerId = 2, c.sourceId = 1, c.cmdStatus = status, c.geoId = 7;
    c.firstPoint = c.secondPoint = {40, 50};
    uint8_t out[GEO_CmdDrawCurv::kSize];
    const int32_t n = c.Serlize(out, sizeof out);
    // The status is converted to int so that a failure prints a number and not a control
    // character.
    EXPECT_EQ(n, status == GEO_CMD_STATUS_END ? GEO_CmdDrawCurv::kSize : -2) << int{status};
    // A refused segment left nothing to read back.
    if (n < 0) continue;
    GEO_CmdDrawCurv read;
    ASSERT_EQ(read.UnSerlize(out, n), GEO_CmdDrawCurv::kSize);
    EXPECT_EQ(read.cmdStatus, GEO_CMD_STATUS_END);
    EXPECT_EQ(read.firstPoint, read.secondPoint);
  }
}

TEST(GeoCmdWrite, ContentThePacketCannotCarryIsNotWritten) {
  struct Case {
    const char* name;
    // Changes one thing in a valid record. Fields of the base, such as sourceId and cmdType, need
    // no cast.
    std::function<void(GEO_CmdBase&)> spoil;
    // Index into Goldens(). It must name a record of the type that spoil casts to, otherwise the
    // static_cast is undefined behaviour.
    size_t golden;
  } table[] = {
      {"curve with equal points",
       [](GEO_CmdBase& c) {
         // Equal points are refused here because the golden's status is 2, not the end status.
         auto& r = static_cast<GEO_CmdDrawCurv&>(c);
         r.secondPoint = r.firstPoint;
       },
       0},
      {"curve owner above 15", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawCurv&>(c).ownerId = 16; }, 0},
      {"curve source above 63", [](GEO_CmdBase& c) { c.sourceId = 64; }, 0},
      {"curve x beyond i16", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawCurv&>(c).firstPoint.x = 40000; }, 0},
      {"line with equal points",
       [](GEO_CmdBase& c) {
         auto& r = static_cast<GEO_CmdDrawLine&>(c);
         r.endPoint = r.startPoint;
       },
       1},
      {"line pen code above 15", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawLine&>(c).penCode = 16; }, 1},
      {"rect of one point",
       [](GEO_CmdBase& c) {
         static_cast<GEO_CmdDrawRect&>(c).rect = {5, 5, 5, 5};
       },
       2},
      {"rect bottom above 0x3fff", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawRect&>(c).rect.bottom = 0x4000; }, 2},
      {"rect left beyond i16", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawRect&>(c).rect.left = -40000; }, 2},
      {"flag unset rect", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawFlag&>(c).rect = kUnsetRect; }, 3},
      {"flag source above 15", [](GEO_CmdBase& c) { c.sourceId = 16; }, 3},
      {"text right above 0x3fff", [](GEO_CmdBase& c) { static_cast<GEO_CmdDrawText&>(c).rect.right = 0x4000; }, 4},
      {"list of another type", [](GEO_CmdBase& c) { c.cmdType = GEO_CMD_MOVE; }, 5},
      {"list item source above 15", [](GEO_CmdBase& c) { static_cast<GEO_CmdSelectGeo&>(c).items[0].sourceId = 16; },
       5},
      {"move status above 3", [](GEO_CmdBase& c) { static_cast<GEO_CmdMoveGeo&>(c).moveStatus = 4; }, 7},
      {"laser unset point", [](GEO_CmdBase& c) { static_cast<GEO_CmdLaserPen&>(c).point = kUnsetPoint; }, 10},
      {"laser y above 0x3fff", [](GEO_CmdBase& c) { static_cast<GEO_CmdLaserPen&>(c).point.y = 0x4000; }, 10},
  };
  // Limits follow the packed widths: four bits hold at most 15, six bits 63, two bits 3. So source
  // 16 is too large for a flag, while a curve takes up to 63.
  std::vector<Golden> goldens = Goldens();
  for (const Case& c : table) {
    auto record = goldens[c.golden].filled();
    c.spoil(*record);
    // Far more room than any golden packet needs, so only the content can be the cause of a
    // refusal.
    Bytes out(4096, 0xee);
    EXPECT_EQ(record->Serlize(out.data(), 4096), -2) << c.name;
    // Not even the command type is stored before the content has been checked.
    EXPECT_EQ(out[0], 0xee) << c.name;
  }
}

TEST(GeoCmdText, EmptyTextAndTheLengthWordsLimit) {
  GEO_CmdDrawText t;
  t.rect = {1, 2, 3, 4};
  ASSERT_EQ(t.SetText("", 0), 0);
  uint8_t out[19];
  // An empty text takes 19 bytes: 11 up to and including the length word, then 8 for the
  // rectangle.
  ASSERT_EQ(t.Serlize(out, 19), 19);
  EXPECT_EQ(out[11], 0x01);  // the rectangle starts at offset 11
  // 0xffff is the most the two-byte length word can express; 0x10000 would wrap to 0 there, so
  // SetText refuses it.
  std::string longest(0xffff, 'a');
  EXPECT_EQ(t.SetText(longest.data(), 0xffff), 0);
  EXPECT_EQ(t.GetSerlizeLen(), 19 + 0xffff);
  std::string tooLong(0x10000, 'a');
  EXPECT_EQ(t.SetText(tooLong.data(), 0x10000), -2);
  EXPECT_EQ(t.SetText(nullptr, 3), -2);
  EXPECT_EQ(t.SetText("x", -1), -2);
  EXPECT_EQ(t.textLength(), 0xffff);  // the refusals changed nothing
  // Release empties the text and unsets the rectangle but keeps the command type, and text() is
  // then an empty string rather than null.
  t.Release();
  EXPECT_EQ(t.textLength(), 0);
  EXPECT_STREQ(t.text(), "");
  EXPECT_EQ(t.rect, kUnsetRect);
  EXPECT_EQ(t.cmdType, GEO_CMD_DRAW_TEXT);
}

TEST(GeoCmdFresh, RecordsStartClearedWithUnsetGeometry) {
  GEO_CmdDrawCurv c;
  // Unset is a value of its own, because {0, 0} is a real point: the golden line starts there.
  EXPECT_EQ(c.firstPoint, kUnsetPoint);
  EXPECT_EQ(c.secondPoint, kUnsetPoint);
  // Combined with or, the fields give 0 only if each of them is 0.
  EXPECT_EQ(c.ownerId | c.penCode | c.cmdStatus | c.colorIndex | c.geoId | c.sourceId | c.optSequence, 0);
  GEO_CmdDrawRect r;
  EXPECT_EQ(r.rect, kUnsetRect);
  GEO_CmdDrawBackGround b;
  // The background's owner starts at 255, unlike the curve's, which starts at 0.
  EXPECT_EQ(b.ownerId, 255);
  EXPECT_EQ(b.pathLength, 0);
  EXPECT_EQ(b.GetSerlizeLen(), 6);
}

// The type is the first byte alone, and its upper two bits must be clear. 0x41 is refused instead
// of being masked down to 1, while 0x3f, the largest value left, gives 63.
TEST(GeoPacketType, Bits6And7AndEmptyPacketsAreRefused) {
  struct Case {
    Bytes bytes;
    int32_t type;
  } table[] = {{{}, -1}, {{0x01}, 1}, {{0x3f}, 63}, {{0x41}, -1}, {{0x81}, -1}, {{0x11, 0xff}, 17}};
  for (const Case& c : table) EXPECT_EQ(GeoPacketCmdType(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.type);
  uint8_t one = 1;
  EXPECT_EQ(GeoPacketCmdType(&one, 0), -1);
  EXPECT_EQ(GeoPacketCmdType(nullptr, 1), -1);
}

TEST(GeoIndent, OrderedByStreamSourceOwnerGeoIdButNotType) {
  GEO_GeoIndent a, b;
  // Arguments are type, stream, source, owner and geo id; the two identities differ in type only.
  a.Set(4, 1401, 1, 2, 3);
  b.Set(7, 1401, 1, 2, 3);
  EXPECT_TRUE(a == b);
  // Neither sorts before the other, so an ordered set or map using this order treats them as one
  // key.
  EXPECT_FALSE(a < b || b < a);
  struct Case {
    GEO_GeoIndent smaller, larger;
  };
  auto id = [](int32_t stream, int16_t source, int16_t owner, uint16_t geo) {
    GEO_GeoIndent i;
    i.Set(0, stream, source, owner, geo);
    return i;
  };
  // The smaller side has larger values in the fields that rank lower, so comparing in the wrong
  // order fails. In the last pair 0xffff would be -1 and sort first if the geo id were compared as
  // signed.
  Case table[] = {
      {id(1301, 9, 9, 0xffff), id(1401, 0, 0, 0)},  // stream first
      {id(1401, -1, 9, 9), id(1401, 0, 0, 0)},      // source, signed
      {id(1401, 1, -1, 9), id(1401, 1, 0, 0)},      // owner, signed
      {id(1401, 1, 1, 1), id(1401, 1, 1, 0xffff)},  // geo id, unsigned
  };
  for (const Case& c : table) {
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
  }
  GEO_GeoIndent fresh;
  // Stream, source and owner start at -1, which no set identity with non-negative values equals;
  // the geo id is unsigned and starts at 0.
  EXPECT_EQ(fresh.streamId, -1);
  EXPECT_EQ(fresh.sourceId, -1);
  EXPECT_EQ(fresh.ownerId, -1);
  EXPECT_EQ(fresh.geoId, 0);
}

}  // namespace
