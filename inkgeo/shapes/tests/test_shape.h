// A minimal shape for the base class's tests: a box whose first point is
// the top-left corner of its bounds. It moves by the base's vector, swaps
// its bounds and angle with a history entry, and counts what the base
// asks of it. Also an outgoing-packet exit that keeps every packet.
#pragma once

#include <cstdint>
#include <vector>

#include "inkgeo/engine/draw_data_callback.h"
#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/testing/fake_avcore.h"

namespace inkgeo::testing {

// The board, source and participants the shape tests draw with.
namespace shape_fixture {
constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;
constexpr GEO_Rect kSourceWindow{100, 50, 4000, 4000};
constexpr uint32_t kBlack = 0xff000000;  // palette index 22
constexpr int32_t kLocal = 2;
constexpr int32_t kRemoteOwner = 3;

// A fresh fake framework showing the board with the source at `window`.
inline FakeAvCore& ShowSource(const GEO_Rect& window = kSourceWindow) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 1);
  av.AddSource(kBoard, kSource, window);
  return av;
}

// A local drawing step of the pen at source point (x, y), as the local
// input hands it to the drawing manager (window coordinates).
inline GEO_DrawActionParam LocalStep(int32_t geoType, int32_t mouseStatus, int32_t x, int32_t y) {
  GEO_DrawActionParam a;
  a.streamId = kBoard;
  a.sourceId = kSource;
  a.geoType = geoType;
  a.fromRemote = 0;
  a.mouseStatus = mouseStatus;
  a.color = kBlack;
  a.lineWidth = 3;
  a.currentPoint = {x + kSourceWindow.left, y + kSourceWindow.top};
  return a;
}
}  // namespace shape_fixture

// A shape whose clock, status, handles and sequence a test may set.
template <class Shape>
class OpenShape : public Shape {
 public:
  void Age(int64_t ms) { this->m_lastActivity -= ms; }
  void SetStatus(int32_t s) { this->m_geoStatus = s; }
  void SetOptSequenceForTest(uint16_t s) { this->m_optSequence = s; }
  void SetEditHandle(int32_t h) { this->m_editHandle = h; }
  void SetAngle(float a) { this->m_angle = a; }
  void SetDeleteUser(uint8_t u) { this->m_deleteUserId = u; }
};

class TestShape : public MediaDrawBase {
 public:
  TestShape() = default;

  void Place(int32_t stream, int32_t source, int32_t owner, int32_t geoId, int32_t geoType, GEO_Rect bounds,
             int32_t status = GEO_STATUS_FINISH) {
    m_streamId = stream, m_sourceId = source, m_ownerId = static_cast<int8_t>(owner), m_geoId = geoId;
    m_geoType = geoType, m_geoRect = bounds, m_geoStatus = status;
  }
  void SetAngle(float angle) { m_angle = angle; }
  void SetPen(uint32_t color, int16_t width) { m_penColor = color, m_lineWidth = width; }
  void SetLastSourcePoint(GEO_Point p) { m_lastSourcePoint = p; }
  void SetRepaintCount(int32_t n) { m_repaintCount = n; }
  void SetDeleteUser(uint8_t user) { m_deleteUserId = user; }
  GEO_Rect bounds() const { return m_geoRect; }
  int32_t cmdBufferCapacity() const { return m_cmdBuffCap; }
  const int8_t& ownerField() const { return m_ownerId; }

  int32_t DrawGeoElement(GEO_DrawActionParam*) override { return 0; }
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override {
    ++moves;
    GEO_Point first, vector;
    int32_t ret = getMoveVector(action, &first, &vector);
    if (ret != 0) return ret;
    lastMoveVector = vector;
    offsetGeoRect(&m_geoRect, &vector);
    SetGeoStatus(GEO_STATUS_MOVE, 1);
    return 0;
  }
  int32_t RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t, int32_t) override { return 0; }
  bool CheckeSelected(GEO_Point*, void*, int32_t) override { return false; }
  int32_t SerlizeDataInfo(uint8_t*, int32_t, int32_t) override { return 0; }
  int32_t UnSerlizeDataInfo(int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, GEO_Rect*, GeoLostSet*, uint16_t,
                            uint8_t*) override {
    return 0;
  }
  void SetForceFinish(uint8_t user) override {
    forceFinishedBy.push_back(user);
    SetGeoStatus(GEO_STATUS_FINISH, 2);
  }
  int32_t GetSerlizeDataLen() override { return 4; }
  void SynGeoDataToOther() override {}
  int32_t EditeGeoData(int32_t, uint32_t, int32_t, GEO_Point, GEO_Rect*, int32_t) override { return 0; }
  int32_t getFirstPoint(GEO_Point* out) override { return boxFirstPoint(out); }
  int32_t swapOptData(GEO_OptData* entry) override { return swapBoxOptData(entry); }

  int moves = 0;
  GEO_Point lastMoveVector = kUnsetPoint;
  std::vector<uint8_t> forceFinishedBy;
};

struct SentPacket {
  int32_t user;
  std::vector<uint8_t> bytes;
  int32_t flag, wait, kind;
};

class RecordingExit : public DrawDataCallBackClass {
 public:
  int32_t OnDrawCmdCallBack(int32_t user, const uint8_t* data, int32_t len, int32_t flag, int32_t wait,
                            int32_t kind) override {
    sent.push_back({user, std::vector<uint8_t>(data, data + len), flag, wait, kind});
    return 0;
  }
  std::vector<SentPacket> sent;
};

}  // namespace inkgeo::testing
