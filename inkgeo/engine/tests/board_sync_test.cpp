// The drawing manager's board work between participants: manage ids,
// sequence tracking, whole data with retransmission, remote list and sync
// commands, selection, undo and redo, background pictures. Two or three
// managers in one process stand for the participants (the manager is an
// ordinary object; only the engine is one per process), joined by their
// recording exits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/testing/resident_size.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordingExit;
using inkgeo::testing::SentPacket;
using namespace inkgeo::testing::shape_fixture;

constexpr int32_t kSharerUser = 1;
constexpr int32_t kOtherUser = 2;

void IgnoreReport(int, const char*) {}

struct Member {
  InkGeometryManager manager;
  RecordingExit exit;

  void Start(int32_t localUser, int32_t manageId) {
    AvCoreInitParam p{};
    p.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(manager.Init(&p, &exit, localUser), 0);
    manager.OnSetShareUserInfo(kSharerUser, kBoard);
    if (manageId >= 0) manager.SetGeoManagContext(manageId, -1, -1);
  }
  // The packets of one command type sent so far.
  std::vector<SentPacket> Sent(uint8_t type) const {
    std::vector<SentPacket> out;
    for (const SentPacket& s : exit.sent)
      if (!s.bytes.empty() && s.bytes[0] == type) out.push_back(s);
    return out;
  }
  SentPacket Last(uint8_t type) const {
    std::vector<SentPacket> all = Sent(type);
    EXPECT_FALSE(all.empty()) << "no command " << int{type};
    return all.empty() ? SentPacket{} : all.back();
  }
  // What the engine's intake does with a packet of another participant.
  int32_t Feed(const std::vector<uint8_t>& p) {
    const int32_t len = static_cast<int32_t>(p.size());
    switch (p[0]) {
      case GEO_CMD_WHOLE_DATA:
        return manager.OnPushGeoData(p.data() + 1, len - 1, kBoard);
      case GEO_CMD_RETRANS_REQUEST:
        return manager.OnAnalysisRetransCmdRequest(p.data() + 1, len - 1);
      case GEO_CMD_SYNC_GEO:
        return manager.OnRecvSynGeoDataMsg(p.data() + 1, len - 1);
      case GEO_CMD_WHOLE_DATA2:
        return manager.OnPushWholeData_other(p.data() + 1, len - 1, kBoard);
      default:
        return manager.OnListCommand(p[0], p.data(), len, kBoard);
    }
  }
  // A local click at source point (x, y) with the select tool.
  int32_t ClickAt(int32_t x, int32_t y) {
    GEO_OperateParam click;
    click.point = {kSourceWindow.left + x, kSourceWindow.top + y};
    click.sourceId = kSource;
    return manager.OnSelectGeometry(click, false);
  }
  InkGeometryManager::ShapePtr Find(int32_t owner, uint16_t geoId) {
    GEO_GeoIndent id;
    id.Set(0, kBoard, kSource, static_cast<int16_t>(owner), geoId);
    return manager.findShape(id);
  }
  int32_t Status(int32_t owner, uint16_t geoId) {
    auto s = Find(owner, geoId);
    return s ? s->GetGeoStatus() : -1;
  }
};

// A flag placed by `owner` in one received step.
void PlaceFlag(InkGeometryManager& m, int32_t owner, uint16_t geoId, GEO_Rect rect, uint16_t sequence = 1) {
  GEO_CmdDrawFlag c;
  c.sourceId = kSource;
  c.geoType = GEO_TYPE_ICON;
  c.ownerId = static_cast<uint8_t>(owner);
  c.geoId = geoId;
  c.rect = rect;
  c.optSequence = sequence;
  GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard);
  ASSERT_EQ(m.DrawGeoElement(&a), 0);
}

// A freehand curve of `owner` through `points`, received segment by segment.
void DrawCurve(InkGeometryManager& m, int32_t owner, uint16_t geoId, const std::vector<GEO_Point>& points) {
  for (size_t i = 1; i < points.size(); ++i) {
    GEO_CmdDrawCurv c;
    c.sourceId = kSource;
    c.ownerId = static_cast<uint8_t>(owner);
    c.geoId = geoId;
    c.colorIndex = 22;
    c.penCode = 4;
    c.cmdStatus =
        i == 1 ? GEO_CMD_STATUS_START : (i + 1 == points.size() ? GEO_CMD_STATUS_END : GEO_CMD_STATUS_CONTINUE);
    c.firstPoint = points[i - 1];
    c.secondPoint = points[i];
    c.optSequence = static_cast<uint16_t>(i);
    GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard, m);
    a.mouseStatus = c.cmdStatus == GEO_CMD_STATUS_START ? GEO_MOUSE_DOWN
                    : c.cmdStatus == GEO_CMD_STATUS_END ? GEO_MOUSE_UP
                                                        : GEO_MOUSE_MOVE;
    ASSERT_EQ(m.DrawGeoElement(&a), 0);
  }
}

std::vector<uint8_t> ListPacket(uint8_t type, uint8_t sender, uint16_t sequence,
                                const std::vector<GEO_CmdGeoItem>& items) {
  GEO_CmdSelectGeo c(type);
  c.ownerId = sender;
  c.optSequence = sequence;
  for (const auto& i : items) c.AddItem(i);
  std::vector<uint8_t> out(static_cast<size_t>(c.GetSerlizeLen()));
  EXPECT_GT(c.Serlize(out.data(), static_cast<int32_t>(out.size())), 0);
  return out;
}

class BoardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ShowSource(); }
};

// ------------------------------------------------------------ manage ids

TEST_F(BoardSyncTest, ManageIdsAreHandedOutOncePerPresentSpeaker) {
  Member s;
  s.Start(kSharerUser, -1);
  uint16_t geo = 0, seq = 0;
  uint8_t id = 0;
  s.manager.OnJoinRozidov(-1, &geo, &seq, &id);
  EXPECT_EQ(id, 255);  // not a speaker: nothing assigned
  EXPECT_TRUE(s.manager.manageContexts().empty());

  // Speakers 100..107 take 0-4 first, then 5-7; the ninth gets none and
  // stays a viewer instead of sharing an id with a present speaker.
  for (int32_t user = 100; user < 109; ++user) {
    s.manager.OnJoinRozidov(user, &geo, &seq, &id);
    EXPECT_EQ(id, user < 108 ? user - 100 : 255) << user;
    if (user < 108) {
      EXPECT_EQ(geo, 0);
      EXPECT_EQ(seq, 0xffff);
    }
  }
  // Traffic of speaker 102 (manage id 2), then it leaves and joins again:
  // same id, numbering after what the sharer saw.
  s.manager.OnUpdateSquence(2, 40, 9, false);
  uint8_t released = 0;
  s.manager.releaseManageContext(102, &released);
  EXPECT_EQ(released, 2);
  s.manager.OnJoinRozidov(102, &geo, &seq, &id);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(geo, 9);
  EXPECT_EQ(seq, 40);
  // A newcomer takes over a released id with its numbering.
  s.manager.releaseManageContext(103, &released);
  s.manager.OnJoinRozidov(200, &geo, &seq, &id);
  EXPECT_EQ(id, 3);
  // An unknown id from traffic is held too; ids of 8 and more are ignored.
  s.manager.OnUpdateSquence(9, 1, 1, false);
  EXPECT_EQ(s.manager.manageContexts().count(9), 0u);

  // A participant takes its context once: numbering continues after it.
  Member p;
  p.Start(kOtherUser, -1);
  p.manager.SetGeoManagContext(2, 9, 40);
  EXPECT_EQ(p.manager.manageId(), 2);
  EXPECT_EQ(p.manager.GetPacketId(), 41);
  EXPECT_EQ(p.manager.getGeoManageId(), 10);
  p.manager.SetGeoManagContext(4, 0, 0);  // a repeat answer
  EXPECT_EQ(p.manager.manageId(), 2);
  p.manager.SetGeoManagContext(-1, -1, -1);  // back to unset
  EXPECT_EQ(p.manager.manageId(), -1);
  p.manager.SetGeoManagContext(1, 0, 0xffff);  // a fresh entry
  EXPECT_EQ(p.manager.getGeoManageId(), 1);
  EXPECT_EQ(p.manager.GetPacketId(), 0);
}

// Packet ids wrap from 0xfffe to 0; the sharer's entry must keep following
// a participant past 0x7fff and the wrap, and 0xffff (none) is older than
// every id.
TEST_F(BoardSyncTest, SequenceTrackingFollowsPastHalfTheRangeAndTheWrap) {
  Member s;
  s.Start(kSharerUser, 0);
  uint16_t id = 0;
  for (int32_t i = 0; i < 70000; ++i) {
    s.manager.OnUpdateSquence(1, id, 0xffff, false);
    ASSERT_EQ(s.manager.manageContexts()[1].squence, id) << i;
    id = static_cast<uint16_t>(id + 1);
    if (id == 0xffff) id = 0;
  }
  const uint16_t held = s.manager.manageContexts()[1].squence;
  s.manager.OnUpdateSquence(1, static_cast<uint16_t>(held - 5), 0xffff, false);  // late
  s.manager.OnUpdateSquence(1, 0xffff, 0xffff, false);                           // none
  EXPECT_EQ(s.manager.manageContexts()[1].squence, held);

  struct Case {
    uint16_t a, b;
    int sign;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{0x8000, 0x7fff, 1}, Case{0, 0xfffe, 1}, Case{0, 0xffff, 1},
                        Case{0xffff, 0x7fff, -1}, Case{5, 5, 0}}) {
    const int32_t d = GlobalSourceManage::SerialDiff(c.a, c.b);
    EXPECT_EQ((d > 0) - (d < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// ------------------------------------------------------------ whole data

TEST_F(BoardSyncTest, AParticipantConvergesOnTheSharersBoardAndAsksForWhatItLacks) {
  Member s, p;
  s.Start(kSharerUser, 0);
  p.Start(kOtherUser, 1);
  PlaceFlag(s.manager, 2, 5, {200, 200, 240, 240});
  DrawCurve(s.manager, 2, 6, {{10, 10}, {20, 30}, {40, 35}, {60, 80}});
  // A shape the sharer no longer has disappears at the participant.
  PlaceFlag(p.manager, 3, 1, {10, 10, 40, 40});

  int32_t wait = 0;
  ASSERT_EQ(s.manager.OnBroadcastWholeData(&wait), 0);
  EXPECT_EQ(wait, 1000);
  SentPacket whole = s.Last(GEO_CMD_WHOLE_DATA);
  EXPECT_EQ(whole.user, 0);
  EXPECT_EQ(whole.kind, 1);
  ASSERT_EQ(p.Feed(whole.bytes), 0);
  EXPECT_EQ(p.Status(2, 5), GEO_STATUS_FINISH);
  ASSERT_NE(p.Find(2, 6), nullptr);
  EXPECT_EQ(p.Status(3, 1), GEO_STATUS_DELETE);
  // The curve came as a summary: the participant asks for it in full.
  SentPacket request = p.Last(GEO_CMD_RETRANS_REQUEST);
  EXPECT_EQ(request.user, kSharerUser);
  GeoRetransRequest r;
  ASSERT_GT(ReadRetransRequest(request.bytes.data(), static_cast<int32_t>(request.bytes.size()), &r), 0);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].geoId, 6);
  EXPECT_TRUE(r.hasTrailer);
  EXPECT_EQ(r.ownerId, 1);

  ASSERT_EQ(s.Feed(request.bytes), 0);
  ASSERT_EQ(s.manager.OnBroadcastWholeData(&wait), 0);
  ASSERT_EQ(p.Feed(s.Last(GEO_CMD_WHOLE_DATA).bytes), 0);
  auto mine = std::dynamic_pointer_cast<MediaDrawCurv>(p.Find(2, 6));
  auto theirs = std::dynamic_pointer_cast<MediaDrawCurv>(s.Find(2, 6));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->points(), theirs->points());
  EXPECT_EQ(p.manager.wholeDataApplied(), 2);

  // The sharer deletes the flag: the participant follows.
  ASSERT_EQ(s.Feed(ListPacket(GEO_CMD_DELETE, 2, 9, {{2, kSource, 5}})), 0);
  ASSERT_EQ(s.manager.OnBroadcastWholeData(&wait), 0);
  ASSERT_EQ(p.Feed(s.Last(GEO_CMD_WHOLE_DATA).bytes), 0);
  EXPECT_EQ(p.Status(2, 5), GEO_STATUS_DELETE);
}

TEST_F(BoardSyncTest, AnUnchangedBoardResendsTheStoredPacket) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 2, 5, {200, 200, 240, 240});
  int32_t wait = 0;
  s.manager.OnBroadcastWholeData(&wait);
  s.manager.OnBroadcastWholeData(&wait);
  auto sent = s.Sent(GEO_CMD_WHOLE_DATA);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, sent[1].bytes);
  PlaceFlag(s.manager, 2, 6, {300, 300, 340, 340}, 2);
  s.manager.OnBroadcastWholeData(&wait);
  sent = s.Sent(GEO_CMD_WHOLE_DATA);
  GeoWholeDataHead a, b;
  ASSERT_GT(ReadWholeDataHead(sent[1].bytes.data(), static_cast<int32_t>(sent[1].bytes.size()), &a), 0);
  ASSERT_GT(ReadWholeDataHead(sent[2].bytes.data(), static_cast<int32_t>(sent[2].bytes.size()), &b), 0);
  EXPECT_EQ(b.wholeDataId, a.wholeDataId + 1);
  EXPECT_GT(sent[2].bytes.size(), sent[1].bytes.size());
}

TEST_F(BoardSyncTest, BadWholeDataIsRefusedAndKeepsWhatWasApplied) {
  Member s, p;
  s.Start(kSharerUser, 0);
  p.Start(kOtherUser, 1);
  PlaceFlag(s.manager, 2, 5, {200, 200, 240, 240});
  PlaceFlag(s.manager, 2, 6, {300, 300, 340, 340});
  int32_t wait = 0;
  s.manager.OnBroadcastWholeData(&wait);
  const std::vector<uint8_t> good = s.Last(GEO_CMD_WHOLE_DATA).bytes;

  // The length word must name exactly the bytes that arrived.
  std::vector<uint8_t> shortened(good.begin(), good.end() - 1);
  EXPECT_EQ(p.Feed(shortened), -1);
  EXPECT_EQ(p.manager.shapeCount(), 0u);
  EXPECT_EQ(p.manager.wholeDataApplied(), 0);
  // A second record with source id 10 stops the packet after the first.
  std::vector<uint8_t> bad = good;
  const size_t second = bad.size() - 16;
  bad[second + 1] = static_cast<uint8_t>((bad[second + 1] & 0x0f) | 10 << 4);
  const int32_t before = p.manager.wholeDataApplied();
  EXPECT_EQ(p.Feed(bad), -1);
  EXPECT_EQ(p.manager.shapeCount(), 1u);
  EXPECT_EQ(p.manager.lastWholeDataId(), 0xffff);  // not taken: the next one applies in full
  EXPECT_EQ(p.manager.wholeDataApplied(), before + 1);
  // A record of a shape new here that is cut short leaves no shape behind.
  std::vector<uint8_t> cut(good.begin(), good.end() - 4);
  const uint32_t total = static_cast<uint32_t>(cut.size());
  for (int i = 0; i < 4; ++i) cut[1 + i] = static_cast<uint8_t>(total >> (8 * i));
  EXPECT_EQ(p.Feed(cut), -1);
  EXPECT_EQ(p.manager.shapeCount(), 1u);
  // The good packet applies; the same packet again is a repeat.
  ASSERT_EQ(p.Feed(good), 0);
  EXPECT_EQ(p.manager.shapeCount(), 2u);
  const int32_t applied = p.manager.wholeDataApplied();
  ASSERT_EQ(p.Feed(good), 0);
  EXPECT_EQ(p.manager.wholeDataApplied(), applied);
  // Once we sent something the sharer has not seen, the same packet is
  // applied again and tells the sharer our packet id; when the sharer has
  // caught up, repeats are dropped again.
  p.manager.UpdatePacketId();
  p.exit.sent.clear();
  ASSERT_EQ(p.Feed(good), 0);
  EXPECT_EQ(p.manager.wholeDataApplied(), applied + 1);
  GeoRetransRequest r;
  auto req = p.Last(GEO_CMD_RETRANS_REQUEST);
  ASSERT_GT(ReadRetransRequest(req.bytes.data(), static_cast<int32_t>(req.bytes.size()), &r), 0);
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.optSequence, p.manager.GetPacketId());
  ASSERT_EQ(s.Feed(req.bytes), 0);
  EXPECT_EQ(s.manager.manageContexts()[1].squence, p.manager.GetPacketId());
  s.manager.OnBroadcastWholeData(&wait);
  const std::vector<uint8_t> caughtUp = s.Last(GEO_CMD_WHOLE_DATA).bytes;
  ASSERT_EQ(p.Feed(caughtUp), 0);
  const int32_t once = p.manager.wholeDataApplied();
  ASSERT_EQ(p.Feed(caughtUp), 0);
  EXPECT_EQ(p.manager.wholeDataApplied(), once);
}

// A participant's own shape that the sharer lacks: sent again once the
// sharer has seen the packet that made it, kept otherwise.
TEST_F(BoardSyncTest, OwnShapesTheSharerLacksAreSentAgainOnlyWhenItShouldHaveThem) {
  struct Case {
    const char* what;
    uint16_t opt;  // the sharer's last packet id of ours
    bool resent;
  };
  for (const Case& c : {Case{"sharer saw it", 7, true}, Case{"still on its way", 6, false}}) {
    SCOPED_TRACE(c.what);
    Member p;
    p.Start(kOtherUser, 1);
    PlaceFlag(p.manager, 1, 3, {50, 50, 90, 90});
    p.Find(1, 3)->SetOptSquence(7);
    // Whole data with no shapes and the sequence table {1: opt}.
    uint8_t packet[64];
    int32_t n = WriteWholeDataHead(packet, sizeof packet, 4);
    n += WriteSequenceTable(packet + n, static_cast<int32_t>(sizeof packet) - n, {{1, c.opt}});
    SetWholeDataLength(packet, sizeof packet, static_cast<uint32_t>(n));
    p.exit.sent.clear();
    ASSERT_EQ(p.Feed(std::vector<uint8_t>(packet, packet + n)), 0);
    EXPECT_EQ(p.Sent(GEO_CMD_SYNC_GEO).size(), c.resent ? 1u : 0u);
    EXPECT_EQ(p.Status(1, 3), GEO_STATUS_FINISH);
  }
}

// ------------------------------------------------------------ remote commands

TEST_F(BoardSyncTest, SyncPacketsCreateUpdateAndAreRefusedForDeletedShapes) {
  Member a, s;
  a.Start(kOtherUser, 2);
  s.Start(kSharerUser, 0);
  PlaceFlag(a.manager, 2, 8, {100, 100, 150, 150});
  a.Find(2, 8)->SynGeoDataToOther();
  const std::vector<uint8_t> sync = a.Last(GEO_CMD_SYNC_GEO).bytes;
  ASSERT_EQ(a.Feed(sync), 0);  // its own shape coming back changes nothing
  ASSERT_EQ(s.Feed(sync), 0);
  ASSERT_NE(s.Find(2, 8), nullptr);
  EXPECT_EQ(s.Status(2, 8), GEO_STATUS_FINISH);
  EXPECT_EQ(s.manager.manageContexts().count(2), 1u);
  // Deleted at the sharer: the sync is dropped and the deletion told again.
  ASSERT_EQ(s.Feed(ListPacket(GEO_CMD_DELETE, 3, 1, {{2, kSource, 8}})), 0);
  s.exit.sent.clear();
  ASSERT_EQ(s.Feed(sync), 0);
  EXPECT_EQ(s.Status(2, 8), GEO_STATUS_DELETE);
  GEO_CmdSelectGeo del(GEO_CMD_DELETE);
  auto sent = s.Last(GEO_CMD_DELETE);
  ASSERT_GT(del.UnSerlize(sent.bytes.data(), static_cast<int32_t>(sent.bytes.size())), 0);
  ASSERT_EQ(del.items.size(), 1u);
  EXPECT_EQ(del.items[0].geoId, 8);
  // Short or unreadable sync packets are refused.
  EXPECT_EQ(s.Feed({GEO_CMD_SYNC_GEO, 1, 0, 3}), -1);
}

TEST_F(BoardSyncTest, ReceivedListCommandsSelectReleaseMoveDeleteAndFindBack) {
  Member p;
  p.Start(kOtherUser, 1);
  PlaceFlag(p.manager, 2, 5, {200, 200, 240, 240});
  PlaceFlag(p.manager, 2, 6, {300, 300, 340, 340});
  ASSERT_EQ(p.Feed(ListPacket(GEO_CMD_SELECT, 2, 3, {{2, kSource, 5}, {2, kSource, 99}})), 0);
  EXPECT_TRUE(p.Find(2, 5)->GetSelect());
  EXPECT_TRUE(p.manager.selectedShapes().empty());  // not ours
  ASSERT_EQ(p.Feed(ListPacket(GEO_CMD_RELEASE, 2, 4, {{2, kSource, 5}})), 1);
  EXPECT_FALSE(p.Find(2, 5)->GetSelect());

  GEO_CmdMoveGeo move;
  move.ownerId = 2;
  move.moveStatus = GEO_MOUSE_UP;
  move.optSequence = 5;
  move.AddItem({2, kSource, 6, {300, 300}, {10, 20}});
  std::vector<uint8_t> mp(static_cast<size_t>(move.GetSerlizeLen()));
  ASSERT_GT(move.Serlize(mp.data(), static_cast<int32_t>(mp.size())), 0);
  ASSERT_EQ(p.Feed(mp), 0);
  GEO_Rect moved;
  p.Find(2, 6)->GetGeoRect(&moved);
  EXPECT_EQ(moved, (GEO_Rect{310, 320, 350, 360}));

  ASSERT_EQ(p.Feed(ListPacket(GEO_CMD_DELETE, 2, 6, {{2, kSource, 5}, {2, kSource, 6}})), 0);
  EXPECT_EQ(p.Status(2, 5), GEO_STATUS_DELETE);
  EXPECT_EQ(p.Status(2, 6), GEO_STATUS_DELETE);
  ASSERT_EQ(p.Feed(ListPacket(GEO_CMD_FIND_BACK, 2, 7, {{2, kSource, 6}})), 0);
  EXPECT_EQ(p.Status(2, 6), GEO_STATUS_FINISH);
  EXPECT_EQ(p.manager.manageContexts()[2].squence, 7);

  // Empty and unreadable packets change nothing.
  for (uint8_t type : {GEO_CMD_SELECT, GEO_CMD_RELEASE, GEO_CMD_MOVE, GEO_CMD_DELETE, GEO_CMD_FIND_BACK}) {
    SCOPED_TRACE(int{type});
    EXPECT_EQ(p.manager.OnListCommand(type, nullptr, 0, kBoard), -1);
    const uint8_t cut[] = {type, 2, 0, 0, 5, 0};  // announces 5 items, holds none
    EXPECT_EQ(p.manager.OnListCommand(type, cut, sizeof cut, kBoard), -2);
  }
  EXPECT_EQ(p.Status(2, 6), GEO_STATUS_FINISH);
}

// ------------------------------------------------------------ local selection and history

TEST_F(BoardSyncTest, LocalSelectDeleteUndoAndRedoSendTheirCommands) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 0, 1, {200, 200, 240, 240});
  PlaceFlag(s.manager, 0, 2, {210, 210, 250, 250});  // newer, overlapping
  s.exit.sent.clear();
  ASSERT_EQ(s.ClickAt(220, 220), 0);  // over both
  auto selected = s.manager.selectedShapes();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]->GetGeoIndent().geoId, 2);  // the newest one only
  EXPECT_EQ(s.Last(GEO_CMD_SELECT).user, 0);

  GEO_OperateParam local;
  local.sourceId = kSource;
  ASSERT_EQ(s.manager.OnDeleteSelectedGeo(local), 0);
  EXPECT_EQ(s.Status(0, 2), GEO_STATUS_DELETE);
  EXPECT_EQ(s.Sent(GEO_CMD_DELETE).size(), 1u);
  EXPECT_EQ(s.manager.historySize(), 1u);
  // Undo of a deletion finds the shape back; redo deletes it again.
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  EXPECT_EQ(s.Status(0, 2), GEO_STATUS_FINISH);
  EXPECT_EQ(s.Sent(GEO_CMD_FIND_BACK).size(), 1u);
  s.manager.OnDrawCommand(GEO_HISTORY_REDO);
  EXPECT_EQ(s.Status(0, 2), GEO_STATUS_DELETE);
  EXPECT_EQ(s.Sent(GEO_CMD_DELETE).size(), 2u);
  // Nothing left to redo: nothing sent.
  s.manager.OnDrawCommand(GEO_HISTORY_REDO);
  EXPECT_EQ(s.Sent(GEO_CMD_DELETE).size(), 2u);
  EXPECT_EQ(s.manager.historySize(), 1u);
  EXPECT_EQ(s.manager.undoneSize(), 0u);
  // Deleting with nothing selected sends nothing.
  ASSERT_EQ(s.manager.OnDeleteSelectedGeo(local), 0);
  EXPECT_EQ(s.Sent(GEO_CMD_DELETE).size(), 2u);
}

// A flag placed by the local user at source point (x, y).
void PlaceLocalFlag(InkGeometryManager& m, int32_t x, int32_t y) {
  GEO_DrawActionParam a;
  a.streamId = kBoard;
  a.sourceId = kSource;
  a.geoType = GEO_TYPE_ICON;
  a.mouseStatus = GEO_MOUSE_PLACE;
  a.currentPoint = {x + kSourceWindow.left, y + kSourceWindow.top};
  ASSERT_EQ(m.DrawGeoElement(&a), 0);
}

// Undo, a new drawing, then redo: the undone drawing comes back and is the
// newest operation again, above the new drawing.
TEST_F(BoardSyncTest, RedoAfterANewDrawingRestoresTheUndoneOneFirst) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceLocalFlag(s.manager, 200, 200);  // geo id 0
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  EXPECT_EQ(s.Status(0, 0), GEO_STATUS_DELETE);
  ASSERT_EQ(s.Sent(GEO_CMD_DELETE).size(), 1u);
  PlaceLocalFlag(s.manager, 400, 400);  // geo id 1
  s.manager.OnDrawCommand(GEO_HISTORY_REDO);
  EXPECT_EQ(s.Status(0, 0), GEO_STATUS_FINISH);
  ASSERT_EQ(s.Sent(GEO_CMD_FIND_BACK).size(), 1u);
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  EXPECT_EQ(s.Status(0, 0), GEO_STATUS_DELETE);
  EXPECT_EQ(s.Status(0, 1), GEO_STATUS_FINISH);
  GEO_CmdSelectGeo del(GEO_CMD_DELETE);
  auto last = s.Last(GEO_CMD_DELETE);
  ASSERT_GT(del.UnSerlize(last.bytes.data(), static_cast<int32_t>(last.bytes.size())), 0);
  ASSERT_EQ(del.items.size(), 1u);
  EXPECT_EQ(del.items[0].geoId, 0);
}

// Hover finds a handle of a selected shape; a drag on it edits the shape,
// records one history entry and sends the shape when the button goes up;
// undoing the edit sends the shape again and no list command.
TEST_F(BoardSyncTest, AnEditGestureOnAHandleIsRecordedSentAndUndone) {
  FakeAvCore& av = FakeAvCore::Instance();
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 0, 1, {200, 200, 240, 240});
  av.ClearRecords();
  EXPECT_EQ(s.manager.OncheckIsCanEdite(kSource, {300, 250}), 0);
  EXPECT_TRUE(av.commands(CMD_COORD_TRANSLATE).empty());  // nothing selected: the renders are not asked

  ASSERT_EQ(s.ClickAt(220, 220), 0);
  ASSERT_EQ(s.manager.selectedShapes().size(), 1u);
  const int32_t handle = s.manager.OncheckIsCanEdite(kSource, {100 + 240, 50 + 240});
  EXPECT_EQ(handle, GEO_HANDLE_BOTTOM_RIGHT);
  const size_t history = s.manager.historySize();
  s.exit.sent.clear();
  s.manager.OnLocalEditGeoData({kSource, 1, 1, {100 + 240, 50 + 240}, 0, GEO_MOUSE_DOWN});
  s.manager.OnLocalEditGeoData({kSource, 1, 1, {100 + 280, 50 + 290}, 0, GEO_MOUSE_MOVE});
  EXPECT_TRUE(s.Sent(GEO_CMD_SYNC_GEO).empty());
  s.manager.OnLocalEditGeoData({kSource, 1, 1, {100 + 280, 50 + 290}, 0, GEO_MOUSE_UP});
  EXPECT_EQ(s.Sent(GEO_CMD_SYNC_GEO).size(), 1u);
  EXPECT_EQ(s.manager.historySize(), history + 1);
  GEO_Rect edited;
  s.Find(0, 1)->GetGeoRect(&edited);
  EXPECT_NE(edited, (GEO_Rect{200, 200, 240, 240}));

  s.exit.sent.clear();
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  EXPECT_EQ(s.Sent(GEO_CMD_SYNC_GEO).size(), 1u);
  EXPECT_TRUE(s.Sent(GEO_CMD_DELETE).empty());
  EXPECT_TRUE(s.Sent(GEO_CMD_FIND_BACK).empty());
  GEO_Rect back;
  s.Find(0, 1)->GetGeoRect(&back);
  EXPECT_EQ(back, (GEO_Rect{200, 200, 240, 240}));
}

// A drag of the selection: nothing moves inside a 4-by-4 box, the first
// step that moves goes out as a start, the end with status 3; undoing the
// move sends a move back with status 3.
TEST_F(BoardSyncTest, MovingTheSelectionSendsStepsAndUndoMovesItBack) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 0, 1, {200, 200, 240, 240});
  ASSERT_EQ(s.ClickAt(220, 220), 0);
  s.exit.sent.clear();
  auto drag = [&](int32_t status, int32_t x, int32_t y) {
    GEO_DrawActionParam a;
    a.streamId = kBoard;
    a.sourceId = kSource;
    a.mouseStatus = status;
    a.currentPoint = {100 + x, 50 + y};
    ASSERT_EQ(s.manager.OnMoveGeo(&a), 0);
  };
  drag(GEO_MOUSE_DOWN, 220, 220);
  drag(GEO_MOUSE_MOVE, 222, 221);  // within the box: nothing
  EXPECT_TRUE(s.Sent(GEO_CMD_MOVE).empty());
  drag(GEO_MOUSE_MOVE, 240, 230);
  drag(GEO_MOUSE_UP, 250, 240);
  auto moves = s.Sent(GEO_CMD_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  GEO_CmdMoveGeo first, last;
  ASSERT_GT(first.UnSerlize(moves[0].bytes.data(), static_cast<int32_t>(moves[0].bytes.size())), 0);
  ASSERT_GT(last.UnSerlize(moves[1].bytes.data(), static_cast<int32_t>(moves[1].bytes.size())), 0);
  EXPECT_EQ(first.moveStatus, GEO_MOUSE_DOWN);
  EXPECT_EQ(last.moveStatus, GEO_MOUSE_UP);
  EXPECT_EQ(moves[1].wait, 800);
  // The shape follows the pointer from the first step that moved.
  GEO_Rect moved;
  s.Find(0, 1)->GetGeoRect(&moved);
  EXPECT_EQ(moved, (GEO_Rect{210, 210, 250, 250}));

  s.exit.sent.clear();
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  GEO_CmdMoveGeo back;
  auto sent = s.Last(GEO_CMD_MOVE);
  ASSERT_GT(back.UnSerlize(sent.bytes.data(), static_cast<int32_t>(sent.bytes.size())), 0);
  EXPECT_EQ(back.moveStatus, GEO_MOUSE_UP);
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].currentPoint, (GEO_Point{-10, -10}));
  GEO_Rect restored;
  s.Find(0, 1)->GetGeoRect(&restored);
  EXPECT_EQ(restored, (GEO_Rect{200, 200, 240, 240}));
}

// A shape whose own history has nothing to undo (it was drawn elsewhere)
// is left out of the command: the others must not apply a change that did
// not happen here.
TEST_F(BoardSyncTest, UndoListsOnlyShapesWhoseHistoryChangedAndTheHistoryKeeps201) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 2, 5, {200, 200, 240, 240});
  {
    auto lock = s.manager.LockShapes();
    GEO_GeoIndent id;
    id.Set(0, kBoard, kSource, 2, 5);
    s.manager.pushBackGeoIndent(GEO_OPT_DELETE, id);
  }
  s.manager.OnDrawCommand(GEO_HISTORY_UNDO);
  EXPECT_TRUE(s.Sent(GEO_CMD_FIND_BACK).empty());
  EXPECT_EQ(s.manager.undoneSize(), 1u);  // the record still moved

  {
    auto lock = s.manager.LockShapes();
    GEO_GeoIndent id;
    id.Set(0, kBoard, kSource, 0, 1);
    for (int i = 0; i < 250; ++i) s.manager.pushBackGeoIndent(GEO_OPT_CREATE, id);
    id.sourceId = -1;  // names no shape: not recorded
    s.manager.pushBackGeoIndent(GEO_OPT_CREATE, id);
    s.manager.pushBackGeoIndent(GEO_OPT_CREATE, std::vector<GEO_DrawOptItem>{});
  }
  EXPECT_EQ(s.manager.historySize(), 201u);
  // An operation undone earlier can still be redone after new ones.
  EXPECT_EQ(s.manager.undoneSize(), 1u);
}

TEST_F(BoardSyncTest, ClearAndDeleteAllKeepLaserPointersAndResetEmptiesTheLayers) {
  Member s;
  s.Start(kSharerUser, 0);
  PlaceFlag(s.manager, 0, 1, {200, 200, 240, 240});
  PlaceFlag(s.manager, 3, 1, {300, 300, 340, 340});
  GEO_CmdLaserPen laser;
  laser.sourceId = kSource;
  laser.ownerId = 3;
  laser.geoId = 2;
  laser.cmdStatus = GEO_CMD_STATUS_START;
  laser.point = {50, 50};
  GEO_DrawActionParam a = DrawActionFromCmd(laser, kBoard);
  a.mouseStatus = GEO_MOUSE_DOWN;
  s.manager.DrawGeoElement(&a);
  s.exit.sent.clear();
  s.manager.OnDeleteAllGeoData(1);  // the other owners'
  EXPECT_EQ(s.Status(0, 1), GEO_STATUS_FINISH);
  EXPECT_EQ(s.Status(3, 1), GEO_STATUS_DELETE);
  EXPECT_LT(s.Status(3, 2), GEO_STATUS_DELETE);
  EXPECT_EQ(s.Sent(GEO_CMD_DELETE).size(), 1u);

  FakeAvCore::Instance().ClearRecords();
  s.exit.sent.clear();
  s.manager.OnDeleteAllGeoData(3);
  EXPECT_EQ(s.manager.shapeCount(), 0u);
  EXPECT_TRUE(s.exit.sent.empty());
  EXPECT_EQ(s.manager.historySize(), 0u);
  int cleared = 0;
  for (const auto& c : FakeAvCore::Instance().commands(CMD_CLEAR_BOARD)) cleared += c.command.head.sourceId == kSource;
  EXPECT_EQ(cleared, 2);  // both layers of the source that held shapes
  EXPECT_FALSE(FakeAvCore::Instance().commands(CMD_SYNC_SOURCE).empty());
}

// ------------------------------------------------------------ background pictures

TEST_F(BoardSyncTest, BackgroundPicturesDrawTravelAndAskTheHost) {
  static std::vector<std::string> asked;
  asked.clear();
  Member s, p;
  s.Start(kSharerUser, 0);
  p.Start(kOtherUser, 1);
  p.manager.OnSetDrawContextCallBack([](int32_t type, const void* data, int32_t len) {
    ASSERT_EQ(type, 1);
    ASSERT_EQ(len, 16);
    const auto* rec = static_cast<const GEO_DrawContextPath*>(data);
    asked.emplace_back(rec->path, static_cast<size_t>(rec->length));
  });
  FakeAvCore& av = FakeAvCore::Instance();
  EXPECT_EQ(s.manager.onDrawBackGround("", "/tmp/a.png", 1), -1);
  EXPECT_EQ(s.manager.onDrawBackGround("pic-1", "/tmp/a.png", 1), 1);
  EXPECT_EQ(av.commands(CMD_SETBLACKGROUND).size(), 1u);
  EXPECT_EQ(std::string(av.commands(CMD_SETBLACKGROUND)[0].command.path.path), "/tmp/a.png");
  EXPECT_EQ(s.Sent(GEO_CMD_BACKGROUND).size(), 1u);                    // the sharer tells everybody
  EXPECT_EQ(s.manager.onDrawBackGround("pic-1", "/tmp/a.png", 1), 0);  // known, same file
  EXPECT_EQ(s.manager.onDrawBackGround("pic-1", "/tmp/b.png", 1), 1);  // known, new file
  EXPECT_EQ(s.Sent(GEO_CMD_BACKGROUND).size(), 1u);
  EXPECT_EQ(av.commands(CMD_SETBLACKGROUND).size(), 2u);
  // The renders' path field holds 1023 bytes and a terminator.
  EXPECT_EQ(s.manager.onDrawBackGround("pic-2", std::string(1024, 'x').c_str(), 1), -1);
  // A remote name too long for command 16 is drawn but not sent.
  EXPECT_EQ(s.manager.onDrawBackGround(std::string(1025, 'r').c_str(), "/tmp/c.png", 1), 1);
  EXPECT_EQ(s.Sent(GEO_CMD_BACKGROUND).size(), 1u);
  EXPECT_EQ(s.manager.backgrounds().size(), 1u);  // a new picture replaces the old
  EXPECT_EQ(s.manager.onDrawBackGround("pic-3", "/tmp/d.png", 1), 1);

  // Whole data 2 carries the picture's name; the participant asks its host.
  ASSERT_EQ(s.manager.OnBroadcastWholeData_Other(), 0);
  const std::vector<uint8_t> w2 = s.Last(GEO_CMD_WHOLE_DATA2).bytes;
  EXPECT_GT(p.Feed(w2), 0);
  ASSERT_EQ(asked, std::vector<std::string>{"pic-3"});
  EXPECT_EQ(p.Feed(w2), 0);  // a repeat
  EXPECT_EQ(asked.size(), 1u);
  // The host fetched it: drawn from the file, nothing asked again.
  EXPECT_EQ(p.manager.onDrawBackGround("pic-3", "/tmp/fetched.png", 1), 1);
  EXPECT_EQ(asked.size(), 1u);
  // A cut packet stops reading and is not applied beyond the cut.
  std::vector<uint8_t> cut(w2.begin(), w2.end() - 2);
  const uint32_t shorter = static_cast<uint32_t>(cut.size() - 1);
  std::memcpy(cut.data() + 2, &shorter, 4);
  cut[7] = 0x33;  // a new id
  EXPECT_GE(p.Feed(cut), 0);
  EXPECT_EQ(asked.size(), 1u);
  // Whole data 2 ids go ..., 0xfffe, 0, 0, 1.
  Member t;
  t.Start(kSharerUser, 0);
  t.manager.onDrawBackGround("pic", "/tmp/e.png", 1);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 65538; ++i) {
    t.exit.sent.clear();
    ASSERT_EQ(t.manager.OnBroadcastWholeData_Other(), 0);
    GeoWholeDataHead h;
    auto b = t.Last(GEO_CMD_WHOLE_DATA2).bytes;
    ASSERT_GT(ReadWholeData2Head(b.data(), static_cast<int32_t>(b.size()), &h), 0);
    if (i >= 65532) ids.push_back(h.wholeDataId);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{0xfffc, 0xfffd, 0xfffe, 0, 0, 1}));
}

TEST_F(BoardSyncTest, FullRepaintClearsEverySourceWithShapesAndRefreshesTheShownOnes) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.AddSource(kBoard, 3, {0, 0, 1000, 1000});
  av.AddSource(kBoard, 12, {0, 0, 1000, 1000});
  Member s;
  s.Start(kSharerUser, 0);
  for (int16_t source : {3, 12}) {
    GEO_CmdDrawFlag c;
    c.sourceId = static_cast<uint8_t>(source);
    c.geoType = GEO_TYPE_ICON;
    c.ownerId = 2;
    c.geoId = static_cast<uint16_t>(source);
    c.rect = {10, 10, 50, 50};
    GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard);
    s.manager.DrawGeoElement(&a);
  }
  // A received shape on a source beyond 9 is refused: no board holds one.
  EXPECT_EQ(s.manager.shapeCount(), 1u);
  av.ClearRecords();
  s.manager.FlushAllData(kBoard);
  std::vector<int32_t> cleared, shown;
  for (const auto& c : av.commands(CMD_CLEAR_BOARD)) cleared.push_back(c.command.head.sourceId);
  for (const auto& c : av.commands(CMD_SYNC_SOURCE)) shown.insert(shown.end(), c.sourceIds.begin(), c.sourceIds.end());
  EXPECT_EQ(cleared, (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(shown, std::vector<int32_t>{3});
  EXPECT_TRUE(s.manager.IsNeedSave());
  s.manager.OnScreenCapture("/tmp/snap.png", 13, nullptr);
  EXPECT_FALSE(s.manager.IsNeedSave());
}

// The sharer hands a speaker an id that only traffic took once nothing of
// its owner is left on the board; never one whose owner still draws, and
// never a present speaker's.
TEST_F(BoardSyncTest, IdsThatOnlyTrafficTookGoToSpeakersOnceTheirOwnersLeftNothing) {
  Member s;
  s.Start(kSharerUser, -1);
  // Owners 0-3 draw; 4-7 only send (empty selections): all eight are held.
  for (uint8_t owner = 0; owner < 4; ++owner) PlaceFlag(s.manager, owner, 1, {10, 10 + 40 * owner, 40, 40 + 40 * owner});
  for (uint8_t owner = 4; owner < 8; ++owner) s.Feed(ListPacket(GEO_CMD_SELECT, owner, 5, {}));
  ASSERT_EQ(s.manager.manageContexts().size(), 8u);
  uint16_t geo = 0, seq = 0;
  uint8_t id = 0;
  struct Case {
    int32_t speaker;
    uint8_t id;
  } cases[] = {{100, 4}, {101, 5}, {102, 6}, {103, 7}, {104, 255}, {100, 4}};
  for (const Case& c : cases) {
    s.manager.OnJoinRozidov(c.speaker, &geo, &seq, &id);
    EXPECT_EQ(id, c.id) << c.speaker;
  }
  // The numbering continues after what the traffic showed.
  s.manager.OnJoinRozidov(101, &geo, &seq, &id);
  EXPECT_EQ(seq, 5);
  // Owner 0's shape goes: its id is free for the next speaker.
  ASSERT_EQ(s.Feed(ListPacket(GEO_CMD_DELETE, 4, 6, {{0, kSource, 1}})), 0);
  s.manager.OnJoinRozidov(104, &geo, &seq, &id);
  EXPECT_EQ(id, 0);
}

// Local geo ids wrap past 0xfffe to the first id that no finished shape of
// the participant holds, instead of refusing every new shape after the wrap.
TEST_F(BoardSyncTest, LocalGeoIdsWrapToTheFirstFreeId) {
  Member m;
  m.Start(kOtherUser, 1);
  auto place = [&](int32_t x) {
    GEO_DrawActionParam a = LocalStep(GEO_TYPE_ICON, GEO_MOUSE_PLACE, x, 100);
    const int32_t ret = m.manager.DrawGeoElement(&a);
    EXPECT_EQ(ret, 0) << x;
    return static_cast<uint16_t>(a.geoId);
  };
  EXPECT_EQ(place(100), 0);
  EXPECT_EQ(place(200), 1);
  // The sharer's answer after a long session: numbering goes on near the end.
  m.manager.SetGeoManagContext(-1, -1, -1);
  m.manager.SetGeoManagContext(1, 0xfffd, 40);
  EXPECT_EQ(place(300), 0xfffe);
  EXPECT_EQ(place(400), 2);  // 0 and 1 are held
  EXPECT_EQ(place(500), 3);
  EXPECT_EQ(m.manager.shapeCount(), 5u);
  for (uint16_t geo : {0, 1, 0xfffe, 2, 3}) EXPECT_EQ(m.Status(1, geo), GEO_STATUS_FINISH) << geo;
}

// A curve holds what its record counts (32,767 points): the whole data that
// carries it in full is read to its end, with the shapes after it.
TEST_F(BoardSyncTest, ALongCurveTravelsInWholeDataWithTheShapesAfterIt) {
  Member s, p;
  s.Start(kSharerUser, 0);
  p.Start(kOtherUser, 1);
  std::vector<GEO_Point> points;
  for (int32_t i = 0; i < 32770; ++i) points.push_back({10 + i % 2000, 10 + i / 2000});
  DrawCurve(s.manager, 2, 6, points);
  FakeAvCore::Instance().ClearRecords();
  int32_t wait = 0;
  ASSERT_EQ(s.manager.OnBroadcastWholeData(&wait), 0);
  ASSERT_EQ(p.Feed(s.Last(GEO_CMD_WHOLE_DATA).bytes), 0);
  // The curve came as a summary: asked for in full, it comes with a flag
  // placed after it.
  ASSERT_FALSE(p.Sent(GEO_CMD_RETRANS_REQUEST).empty());
  ASSERT_EQ(s.Feed(p.Last(GEO_CMD_RETRANS_REQUEST).bytes), 0);
  PlaceFlag(s.manager, 2, 7, {200, 200, 240, 240});
  ASSERT_EQ(s.manager.OnBroadcastWholeData(&wait), 0);
  ASSERT_EQ(p.Feed(s.Last(GEO_CMD_WHOLE_DATA).bytes), 0);
  auto mine = std::dynamic_pointer_cast<MediaDrawCurv>(p.Find(2, 6));
  auto theirs = std::dynamic_pointer_cast<MediaDrawCurv>(s.Find(2, 6));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(theirs->pointCount(), MediaDrawCurv::kMaxPoints);
  EXPECT_EQ(mine->points(), theirs->points());
  EXPECT_EQ(p.Status(2, 7), GEO_STATUS_FINISH);
}

// A sync packet whose record cannot be read leaves nothing behind: no
// shape, no manage id; a flood of them keeps memory where it was.
TEST_F(BoardSyncTest, UnreadableSyncPacketsLeaveNoShapeAndTakeNoId) {
  Member a, s;
  a.Start(kOtherUser, 2);
  s.Start(kSharerUser, 0);
  DrawCurve(a.manager, 2, 8, {{10, 10}, {20, 30}, {40, 35}});
  a.Find(2, 8)->SynGeoDataToOther();
  const std::vector<uint8_t> sync = a.Last(GEO_CMD_SYNC_GEO).bytes;
  constexpr size_t kHead = 1 + 2 + MediaDrawBase::kGeoHeaderSize;  // command, sequence, geo header
  struct Case {
    const char* what;
    size_t keep;  // bytes of the good packet kept
  } cases[] = {
      {"a finished curve without its record", kHead + 6},
      {"a detail record without its last point", sync.size() - 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> cut(sync.begin(), sync.begin() + static_cast<std::ptrdiff_t>(c.keep));
    EXPECT_EQ(s.Feed(cut), -1) << c.what;
    EXPECT_EQ(s.manager.shapeCount(), 0u) << c.what;
    EXPECT_TRUE(s.manager.manageContexts().count(2) == 0) << c.what;
  }
  // Source ids beyond the board's are refused too.
  std::vector<uint8_t> foreign = sync;
  foreign[4] = static_cast<uint8_t>(0xa0 | (foreign[4] & 0x0f));  // source 10
  EXPECT_EQ(s.Feed(foreign), -1);
  EXPECT_EQ(s.manager.shapeCount(), 0u);

  // A flood, every packet another identity.
  const size_t before = resident_test::ResidentBytes();
  std::vector<uint8_t> cut(sync.begin(), sync.begin() + static_cast<std::ptrdiff_t>(kHead + 6));
  for (uint32_t i = 0; i < 200000; ++i) {
    cut[5] = static_cast<uint8_t>(i), cut[6] = static_cast<uint8_t>(i >> 8);
    cut[4] = static_cast<uint8_t>((cut[4] & 0xf0) | (2 + (i >> 16)));  // owners 2-5
    s.Feed(cut);
  }
  EXPECT_EQ(s.manager.shapeCount(), 0u);
  ASSERT_GT(before, 0u);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LT(resident_test::ResidentBytes(), before + (32u << 20));
  }

  // The whole packet is taken.
  ASSERT_EQ(s.Feed(sync), 0);
  auto theirs = std::dynamic_pointer_cast<MediaDrawCurv>(s.Find(2, 8));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->pointCount(), 3);
  EXPECT_EQ(s.manager.manageContexts().count(2), 1u);
}

}  // namespace
