#include "inkgeo/engine/geometry_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/shapes/draw_curve.h"
#include "inkgeo/shapes/draw_flag.h"
#include "inkgeo/shapes/draw_laser.h"
#include "inkgeo/shapes/draw_line.h"
#include "inkgeo/shapes/draw_rect.h"
#include "inkgeo/shapes/draw_text.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kEraseMargin = 6;
constexpr int32_t kWorkSlack = 512;
constexpr int32_t kMaxSnapshotPath = 1000;
constexpr int32_t kLayerBoth = 2;
// What a list command's work buffer gets beyond the command when it grows.
constexpr int32_t kListSlack = 50;

bool IsStampSelectedOnPlacing(int32_t geoType) { return geoType >= 13 && geoType <= 15; }

// The geo types whose steps repaint their dirty region and flush the up
// layer: every kind drawn by dragging (the dashed rectangle too, or a
// received one would keep showing its first drag step).
bool RepaintsDirtyRegion(int32_t geoType) {
  switch (geoType) {
    case 1: case 2: case 3: case 4: case 5: case 18: case 19: case 20: case 21: case 22: return true;
    default: return false;
  }
}

bool IsStartStep(int32_t mouseStatus) { return mouseStatus == GEO_MOUSE_DOWN || mouseStatus == GEO_MOUSE_PLACE; }

// Geo types whose shapes are finished as soon as they are made.
bool CountsAsFinishedWhenMade(int32_t geoType) {
  switch (geoType) {
    case 7: case 8: case 9: case 10: case 11: case 12: case 16: case 17: return true;
    default: return false;
  }
}

// The memory a stored shape holds, estimated: the object and its history,
// and its points or text (held about four times over as its record: the
// point blocks, their backup and the record's packing).
constexpr size_t kShapeFixedBytes = 1024;
constexpr size_t kBytesPerRecordByte = 4;
size_t EstimatedBytes(MediaDrawBase& s) {
  const int32_t record = s.GetSerlizeDataLen();
  return kShapeFixedBytes + kBytesPerRecordByte * static_cast<size_t>(record > 0 ? record : 0);
}

size_t OwnerSlot(int32_t ownerId) {
  return inkgeo::limits::OwnerIdInRange(ownerId) ? static_cast<size_t>(ownerId) : inkgeo::limits::kOwnerSlots;
}

// The owner share the store's bounds count a shape of `ownerId` in: each
// id the sharer hands out its own, every other id the last one.
size_t OwnerShare(int32_t ownerId) {
  namespace lim = inkgeo::limits;
  return ownerId >= 0 && ownerId < lim::kHandedOutOwnerIds ? static_cast<size_t>(ownerId) : lim::kOwnerShares - 1;
}

size_t ShareShapeLimit(size_t share) {
  namespace lim = inkgeo::limits;
  return share + 1 == lim::kOwnerShares ? lim::kMaxShapesUnassigned : lim::kMaxShapesPerOwner;
}

size_t ShareByteLimit(size_t share) {
  namespace lim = inkgeo::limits;
  return share + 1 == lim::kOwnerShares ? lim::kMaxShapeBytesUnassigned : lim::kMaxShapeBytesPerOwner;
}

std::unique_ptr<uint8_t[]> Allocate(int32_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
}

}  // namespace

InkGeometryManager::InkGeometryManager() = default;

InkGeometryManager::~InkGeometryManager() = default;

int32_t InkGeometryManager::Init(const AvCoreInitParam* param, DrawDataCallBackClass* callback,
                                 int32_t localUserId) {
  m_localUserId = localUserId;
  if (param) std::memcpy(&m_initParam, param, sizeof m_initParam);
  m_dataCallBack = callback;
  int32_t ret = AvCoreInit(param);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]GeoManager::Init framework failed,ret:%d", ret);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (!m_work && (m_work = Allocate(kWorkBufferSize))) m_workLen = kWorkBufferSize;
  if (!m_wholeBuff && (m_wholeBuff = Allocate(kWholeBufferSize))) m_wholeCap = kWholeBufferSize;
  if (!m_whole2Buff && (m_whole2Buff = Allocate(kWhole2BufferSize))) m_whole2Cap = kWhole2BufferSize;
  GEO_LOG_WARNING("[GEO]GeoManager::Init success speakerId:%d", localUserId);
  return 0;
}

void InkGeometryManager::ReleaseAll() {
  std::vector<ShapePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    dropped.swap(m_shapeList);
    for (const ShapePtr& s : dropped)
      if (s) unstore(*s);
    m_shapeMap.clear();
    storeShrank();
    m_selectGeoList.clear();
    m_lastShapeByOwner.clear();
    for (auto& open : m_openByOwner) open.clear();
    m_drawOptList.clear();
    m_undoOptList.clear();
    m_editShape.reset();
    m_work.reset();
    m_workLen = 0;
    m_wholeBuff.reset();
    m_wholeCap = 0;
    m_whole2Buff.reset();
    m_whole2Cap = 0;
  }
  // The shapes log as they go; outside the lock.
  dropped.clear();
}

// ------------------------------------------------------------ ids and context

uint16_t InkGeometryManager::getGeoManageId() {
  uint16_t id = static_cast<uint16_t>(m_geoIdCounter.load());
  GEO_LOG_WARNING("[GEO][TEST_SQUENCE]GeoManager::getGeoManageId:%d", id);
  return id;
}

void InkGeometryManager::takeFreeGeoId(const GEO_DrawActionParam& a) {
  constexpr int32_t kGeoIds = 0xffff;  // 0 to 0xfffe
  int32_t id = m_geoIdCounter.load();
  for (int32_t tried = 0; tried < kGeoIds; ++tried) {
    GEO_GeoIndent key;
    key.Set(a.geoType, a.streamId, static_cast<int16_t>(a.sourceId), static_cast<int16_t>(a.ownerId),
            static_cast<uint16_t>(id));
    ShapePtr held = findLastOptGeoSptr(key);
    if (!held || held->GetGeoStatus() < GEO_STATUS_FINISH) {
      if (id != m_geoIdCounter.load())
        GEO_LOG_WARNING("[GEO]GeoManager::takeFreeGeoId geoId:%d taken, next free:%d", m_geoIdCounter.load(), id);
      m_geoIdCounter.store(id);
      return;
    }
    id = id + 1 >= kGeoIds ? 0 : id + 1;
  }
  GEO_LOG_ERROR("[GEO]GeoManager::takeFreeGeoId no free geoId ownerId:%d", a.ownerId);
}

void InkGeometryManager::upGeoMangeId() {
  int32_t next = m_geoIdCounter.load() + 1;
  if (next >= 0xffff) {
    GEO_LOG_ERROR("[GEO]GeoManager::upGeoMangeId geoId loop:%d", next);
    next = 0;
  }
  m_geoIdCounter.store(next);
  GEO_LOG_WARNING("[GEO][TEST_SQUENCE]GeoManager::upGeoMangeId geoId:%d", next);
}

int32_t InkGeometryManager::OnSetShareUserInfo(int32_t userId, int32_t streamId) {
  m_shareUserId.store(userId);
  m_shareStreamId.store(streamId);
  GEO_LOG_ERROR("[GEO]GeoManager::OnSetShareUserInfo Change Share Client(userId:%d,streamId:%d)", userId, streamId);
  return 0;
}

// ------------------------------------------------------------ the store

InkGeometryManager::ShapePtr InkGeometryManager::findLastOptGeoSptr(const GEO_GeoIndent& indent) {
  auto it = m_shapeMap.find(indent);
  return it == m_shapeMap.end() ? nullptr : it->second;
}

namespace {

// A shape of `geoType` on its own, not yet stored or counted; null for the
// geo types that make no shape, or when memory runs out. With `make` false
// only the kind's name and size are told.
std::shared_ptr<MediaDrawBase> NewShapeOf(int32_t geoType, const char*& name, size_t& size, bool make = true) {
  std::shared_ptr<MediaDrawBase> shape;
  switch (geoType) {
    case GEO_TYPE_CURVE:
      if (make) shape = std::shared_ptr<MediaDrawCurv>(new (std::nothrow) MediaDrawCurv);
      name = "MediaDrawCurv";
      size = sizeof(MediaDrawCurv);
      break;
    case GEO_TYPE_ARROW_LINE:
    case GEO_TYPE_LINE:
      if (make) shape = std::shared_ptr<MediaDrawLineClass>(new (std::nothrow) MediaDrawLineClass);
      name = "MediaDrawLineClass";
      size = sizeof(MediaDrawLineClass);
      break;
    case GEO_TYPE_RECT:
    case GEO_TYPE_ELLIPSE:
    case GEO_TYPE_FILLED_RECT:
    case GEO_TYPE_MOSAIC_RECT:
    case GEO_TYPE_TRIANGLE:
    case GEO_TYPE_DASH_RECT:
      if (make) shape = std::shared_ptr<MediaDrawRectClass>(new (std::nothrow) MediaDrawRectClass);
      name = "MediaDrawRectClass";
      size = sizeof(MediaDrawRectClass);
      break;
    case GEO_TYPE_TEXT:
      if (make) shape = std::shared_ptr<MediaDrawText>(new (std::nothrow) MediaDrawText);
      name = "MediaDrawText";
      size = sizeof(MediaDrawText);
      break;
    case GEO_TYPE_ICON:
    case GEO_TYPE_ICON + 1:
    case GEO_TYPE_ICON + 2:
    case GEO_TYPE_ICON + 3:
    case GEO_TYPE_ICON + 4:
    case GEO_TYPE_STAMP:
    case GEO_TYPE_STAMP + 1:
    case GEO_TYPE_STAMP + 2:
    case GEO_TYPE_STAMP + 3:
    case GEO_TYPE_STAMP + 4:
      if (make) shape = std::shared_ptr<MediaDrawFlagClass>(new (std::nothrow) MediaDrawFlagClass);
      name = "MediaDrawFlagClass";
      size = sizeof(MediaDrawFlagClass);
      break;
    case GEO_TYPE_LASER:
      if (make) shape = std::shared_ptr<MediaDrawLaserPen>(new (std::nothrow) MediaDrawLaserPen);
      name = "MediaDrawLaserPen";
      size = sizeof(MediaDrawLaserPen);
      break;
    default:
      return nullptr;  // geo types 0, 6 and above 22 make no shape
  }
  return shape;
}

}  // namespace

InkGeometryManager::ShapePtr InkGeometryManager::createOptGeoSptr(const GEO_GeoIndent& indent) {
  ShapePtr shape = newShapeAside(indent);
  if (shape) noteShapeMade(indent, *shape);
  return shape;
}

InkGeometryManager::ShapePtr InkGeometryManager::newShapeAside(const GEO_GeoIndent& indent) {
  const char* name = nullptr;
  size_t size = 0;
  ShapePtr shape = NewShapeOf(indent.geoType, name, size);
  if (!shape && name != nullptr)
    GEO_LOG_ERROR("[GEO]GeoManager::createOptGeoSptr new %s failed (geoType:%d)", name, indent.geoType);
  return shape;
}

void InkGeometryManager::noteShapeMade(const GEO_GeoIndent& indent, const MediaDrawBase& shape) {
  const char* name = nullptr;
  size_t size = 0;
  NewShapeOf(indent.geoType, name, size, false);
  if (CountsAsFinishedWhenMade(indent.geoType))
    ++m_finishedCount;
  else
    ++m_editCount;
  GEO_LOG_WARNING(
      "[GEO]GeoManager::createOptGeoSptr new %s(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,geoType:%d),geo "
      "Addr:%p,size:%d",
      name, indent.streamId, indent.sourceId, indent.ownerId, indent.geoId, indent.geoType,
      static_cast<const void*>(&shape), static_cast<int32_t>(size));
}

bool InkGeometryManager::refusesStep(const GEO_DrawActionParam& a) {
  GEO_GeoIndent indent;
  indent.Set(a.geoType, a.streamId, static_cast<int16_t>(a.sourceId), static_cast<int16_t>(a.ownerId),
             static_cast<uint16_t>(a.geoId));
  ShapePtr shape = findLastOptGeoSptr(indent);
  // A first step is weighed whole (the shape it makes with what the step
  // gives it) before its owner's earlier shape is finished or its sequence
  // taken, so that a refused one leaves everything as it was.
  if (!shape) return !StepIdentityInRange(a) || !storeTakesNewShape(a);
  if (shape->GetGeoType() != a.geoType) {
    GEO_LOG_ERROR(
        "[GEO]GeoManager::DrawGeoElement refused a step of geo type %d for %s, a shape of another kind "
        "(mouseStatus:%d)",
        a.geoType, shape->getGeoDescribe().c_str(), a.mouseStatus);
    return true;
  }
  return !storeTakesStep(*shape, a);
}

bool InkGeometryManager::storeTakesStep(MediaDrawBase& shape, const GEO_DrawActionParam& a) {
  // A shape closed to steps (finished, or deleted: a laser takes steps
  // until deleted) refuses the step itself and grows by nothing; it is not
  // asked of the share, whose count leaves a deleted shape out.
  const int32_t closedFrom = shape.GetGeoType() == GEO_TYPE_LASER ? GEO_STATUS_DELETE : GEO_STATUS_FINISH;
  if (shape.GetGeoStatus() >= closedFrom) return true;
  // A step that adds nothing (a line's or a laser's, any step of a shape
  // of fixed size) always fits: the shape is counted at its size already.
  return storeTakesGrowth(shape, shape.GrowthOfStep(a));
}

bool InkGeometryManager::storeTakesNewShape(const GEO_DrawActionParam& a) {
  const char* name = nullptr;
  size_t size = 0;
  // Weighed on a shape of its kind made aside: what the step makes it hold.
  std::shared_ptr<MediaDrawBase> aside = NewShapeOf(a.geoType, name, size);
  if (!aside) return true;  // makes no shape; refused as such when applied
  if (m_tallyStale) recountStore();
  const size_t share = OwnerShare(a.ownerId);
  const int32_t record = aside->GrowthOfStep(a);
  const size_t charge = kShapeFixedBytes + kBytesPerRecordByte * static_cast<size_t>(record > 0 ? record : 0);
  const bool room = m_tally.ownerShapes[share] < ShareShapeLimit(share) &&
                    m_tally.ownerBytes[share] + charge <= ShareByteLimit(share);
  if (room) {
    m_storeFullNoted &= ~(1u << share);
  } else if ((m_storeFullNoted & (1u << share)) == 0) {
    m_storeFullNoted |= 1u << share;
    GEO_LOG_ERROR(
        "[GEO]GeoManager::storeTakesNewShape owner %d has its whole share of the board, a new shape of geo type %d "
        "holding %d bytes of record is refused (shapes:%d,bytes:%lld)",
        a.ownerId, a.geoType, record, static_cast<int32_t>(m_tally.ownerShapes[share]),
        static_cast<long long>(m_tally.ownerBytes[share]));
  }
  return room;
}

int32_t InkGeometryManager::DrawGeoElement(GEO_DrawActionParam* a) {
  if (a == nullptr) return -1;
  const bool local = a->fromRemote == 0;
  // A received step holds the shape lock from its owner's share's answer
  // until it is applied: were the lock let go in between, another thread
  // could take the room after the step had already ended its owner's last
  // shape and taken its sequence. A refused step changes nothing.
  std::unique_lock<std::mutex> lock(m_shapeMutex, std::defer_lock);
  if (!local) {
    lock.lock();
    if (refusesStep(*a)) return -2;
    if (IsStartStep(a->mouseStatus)) endOwnersLastShape(a->ownerId, static_cast<uint16_t>(a->optSequence));
  } else {
    proGeoStatus(a);
  }
  if (local) {
    a->optSequence = GetPacketId();
    a->ownerId = m_manageId.load();
    if (IsStartStep(a->mouseStatus)) {
      std::lock_guard<std::mutex> lock(m_shapeMutex);
      takeFreeGeoId(*a);
    }
    a->geoId = getGeoManageId();
    if (a->mouseStatus == GEO_MOUSE_UP || a->mouseStatus == GEO_MOUSE_PLACE) upGeoMangeId();
  }
  OnUpdateSquence(a->ownerId, static_cast<uint16_t>(a->optSequence), static_cast<uint16_t>(a->geoId), false);

  GEO_GeoIndent indent;
  indent.Set(a->geoType, a->streamId, static_cast<int16_t>(a->sourceId), static_cast<int16_t>(a->ownerId),
             static_cast<uint16_t>(a->geoId));
  if (!lock.owns_lock()) lock.lock();
  ShapePtr shape = findLastOptGeoSptr(indent);
  if (shape && shape->GetGeoType() != a->geoType) return -2;  // see refusesStep
  const bool made = !shape && (IsStartStep(a->mouseStatus) || !local || a->geoType == GEO_TYPE_LASER);
  if (made) {
    shape = createOptGeoSptr(indent);
    if (shape) {
      shape->SetCallbackFun(m_dataCallBack, this, m_shareUserId.load(), m_localUserId, m_manageId.load());
      GEO_LOG_WARNING(
          "[GEO]GeoManager::DrawGeoElement createOptGeoSptr success(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
          "geoType:%d)mouseStatus:%d,geo Addr:%p,from:%d,status:%d",
          a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType, a->mouseStatus,
          static_cast<void*>(shape.get()), a->fromRemote, shape->GetGeoStatus());
    }
  } else if (shape && IsStartStep(a->mouseStatus)) {
    GEO_LOG_ERROR(
        "[GEO]GeoManager::DrawGeoElement local start findLastOptGeoSptr success(streaid:%d,sourceid:%d,ownderId:%d,"
        "geoId:%d,geoType:%d)mouseStatus:%d,geo Addr:%p,from:%d,status:%d",
        a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType, a->mouseStatus, static_cast<void*>(shape.get()),
        a->fromRemote, shape->GetGeoStatus());
  }
  if (!shape) {
    GEO_LOG_ERROR(
        "[GEO]GeoManager::DrawGeoElement failed find/new element error(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
        "geoType:%d)mouseStatus:%d,geo Addr:%p",
        a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType, a->mouseStatus, nullptr);
    return -2;
  }

  // A received step grew a stored shape only within its owner's share
  // (refusesStep, under this lock). The local participant's own drawing is
  // never refused.
  // Where the shape was drawn before the step: the step's repaint erases it
  // there, whatever the shape reports of its own old bounds.
  const bool repaintsArea =
      RepaintsDirtyRegion(a->geoType) && (a->geoType != GEO_TYPE_CURVE || a->mouseStatus == GEO_MOUSE_UP);
  const GEO_Rect drawnBefore = repaintsArea && !made ? PaintedExtent(*shape) : kUnsetRect;
  int32_t ret = shape->DrawGeoElement(a);
  if (!made) recharge(*shape);  // grown by the step
  if (ret == 0 && local) m_lastLocalGeoId = static_cast<uint16_t>(a->geoId);
  if (ret != 0) {
    GEO_LOG_ERROR(
        "[GEO]GeoManager::DrawGeoElement failed new element error(stream:%d,sourceId:%d,ownerId:%d,geoId:%d,"
        "geoType:%d),ret:%d",
        a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType, ret);
    if (ret == -20) return -20;
    // A received shape whose first step the renders refused is not kept.
    // (Every kind but the laser pointer counts as drawn on a source not
    // shown now, and is kept for when it shows: MediaDrawBase::DrawOnSource.)
    if (made && !local) return ret;
  }

  if (local && IsStampSelectedOnPlacing(a->geoType)) {
    shape->SetSelect(m_manageId.load(), true);
    shape->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_UP, __LINE__);
    shape->DrawSelectedFlage(1);
    m_selectGeoList.push_back(shape);
    fluseSource(a->streamId, a->sourceId, kLayerBoth);
  }

  // Only a shape made by this step joins the store: a stored shape is never
  // appended a second time. It joins before the step's repaint, which
  // paints it again in its place among the others.
  if (made) {
    std::vector<std::pair<GEO_GeoIndent, GEO_Rect>> ended;
    if (!local && shape->GetGeoStatus() < GEO_STATUS_FINISH) ended = limitOpenShapes(a->ownerId, indent);
    adoptShape(indent, shape);
    m_lastShapeByOwner[a->ownerId] = indent;
    // The shapes it ended leave the up layer; the new one, stored now, is
    // painted again where they meet.
    for (const auto& [id, area] : ended) {
      rePaintRegion(id.streamId, id.sourceId, area, nullptr, __LINE__, LAYER_UP);
      fluseSource(id.streamId, id.sourceId, LAYER_UP);
    }
    GEO_LOG_ERROR(
        "[GEO]GeoManager::DrawGeoElement success ,push geo to manager back(streaid:%d,sourceid:%d,ownderId:%d,"
        "geoId:%d,geoType:%d)mouseStatus:%d,geo Addr:%p",
        a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType, a->mouseStatus, static_cast<void*>(shape.get()));
  }

  if (RepaintsDirtyRegion(a->geoType)) {
    int32_t flushLayer = LAYER_UP;
    if (repaintsArea) {
      // The shape's old and new area, each with all its pen reaches: a
      // curve's last segment, drawn on the up layer, lies outside its
      // bounds before the step; a first stretch drawn by the shape itself
      // is painted again in its place among the others (a laser or a later
      // shape in progress stays over it). Where it was and where it is are
      // repainted apart when they do not meet: a laser dot jumping across
      // the board repaints two spots, not every shape between them. A shape
      // the step ended for good (a laser switched off) is drawn nowhere
      // now.
      GEO_Rect areas[3] = {kUnsetRect, drawnBefore, kUnsetRect};
      if (a->previousRect.IsValid())
        eraseRectRegion(a->streamId, a->sourceId, a->previousRect, shape->PaintReach(), &areas[0], LAYER_UP);
      if (shape->GetGeoStatus() < GEO_STATUS_DELETE) areas[2] = PaintedExtent(*shape);
      GEO_LOG_MESSAGE("[GEO]GeoManager::DrawGeoElement eraseRectRegion + rePaint:rect:%s,%s,%s",
                      FormatRect(areas[0]).c_str(), FormatRect(areas[1]).c_str(), FormatRect(areas[2]).c_str());
      repaintApart(a->streamId, a->sourceId, areas, 3, LAYER_UP);
    }
    if (a->mouseStatus == GEO_MOUSE_UP && a->geoType != GEO_TYPE_LASER) {
      flushLayer = kLayerBoth;
      shape->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    }
    GEO_GeoIndent id = shape->GetGeoIndent();
    if (id.streamId >= 0 || id.sourceId >= 0) {
      GEO_LOG_MESSAGE("[GEO]GeoManager::DrawGeoElement fluseSource: %s rect:%s,layInfo:%d",
                      shape->getGeoDescribe().c_str(), FormatRect(a->previousRect).c_str(), flushLayer);
      fluseSource(a->streamId, a->sourceId, flushLayer);
    }
  }

  if (local && IsStartStep(a->mouseStatus) && a->geoType != GEO_TYPE_LASER) recordCreation(shape->GetGeoIndent());
  if (a->mouseStatus == GEO_MOUSE_UP || a->mouseStatus == GEO_MOUSE_PLACE) {
    ++m_finishedCount;
    GEO_LOG_ERROR("[GEO]GeoManager::DrawGeoElement sucess end (stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d)",
                  a->streamId, a->sourceId, a->ownerId, a->geoId, a->geoType);
  }
  // A local laser use deletes itself at its end: its mark counts like any
  // local delete's, and nothing received may come to count the store again.
  if (local) forgetDeletedPastBound();
  SetChanged(true);
  return ret;
}

// ------------------------------------------------------------ renders

int32_t InkGeometryManager::fluseSource(int32_t streamId, int32_t sourceId, int32_t layer) {
  DrawCommandParam cmd = MakeDrawCommand(CMD_SYNC_SOURCE);
  cmd.head.reserved = 1;
  cmd.head.layerPos = layer;
  const int32_t ids[1] = {sourceId};
  cmd.syncSource.sourceIds = ids;
  cmd.syncSource.count = 1;
  int32_t ret = DrawCommand(streamId, &cmd);
  if (ret == 0) {
    GEO_LOG_WARNING("[GEO]InkGeometryManager::fluseSource success streamId:%d,sourceId:%d,ret:%d,flusIndex:%d",
                    streamId, sourceId, ret, layer);
    SetChanged(true);
  } else {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::fluseSource failed 1 streamId:%d,sourceId:%d,ret:%d,flusIndex:%d",
                  streamId, sourceId, ret, layer);
  }
  return ret;
}

int32_t InkGeometryManager::eraseRectRegion(int32_t, int32_t, const GEO_Rect& rect, int32_t lineWidth, GEO_Rect* out,
                                            int32_t layer) {
  int64_t start = GetTickMs();
  const int32_t m = lineWidth + kEraseMargin;
  GEO_Rect r{rect.left - m, rect.top - m, rect.right + m, rect.bottom + m};
  if (out) *out = r;
  GEO_LOG_MESSAGE("[GEO]GeoManager::eraseRectRegion rect:%s,userTime:%d,bitMapIndex:%d", FormatRect(r).c_str(),
                  static_cast<int32_t>(GetTickMs() - start), layer);
  return 0;
}

int32_t InkGeometryManager::rePaintRegion(int32_t streamId, int32_t sourceId, const GEO_Rect& rect,
                                          const GEO_GeoIndent* indent, int32_t line, int32_t layer) {
  GEO_GeoIndent none;
  const GEO_GeoIndent& id = indent ? *indent : none;
  const bool area = rect.IsValid();
  if (layer == LAYER_DOWN || layer == kLayerBoth) {
    if (area)
      rePaintDownArea(streamId, sourceId, rect, line);
    else
      rePaintDownLayer(streamId, sourceId, rect, id, line);
  }
  if (layer == LAYER_UP || layer == kLayerBoth) {
    if (area)
      rePaintUpArea(streamId, sourceId, rect, line);
    else
      rePaintUpLayer(streamId, sourceId, rect, id, line);
  }
  return 0;
}

void InkGeometryManager::clearBoard(int32_t streamId, int32_t sourceId, int32_t layer) {
  GEO_LOG_MESSAGE("[GEO]GeometryManager::clearBoard index:%d", layer);
  DrawCommandParam cmd = MakeDrawCommand(CMD_CLEAR_BOARD);
  cmd.head.sourceId = sourceId;
  cmd.head.layerPos = layer;
  cmd.clearBoard.transFlag = 1;
  DrawCommand(streamId, &cmd);
}

void InkGeometryManager::paintShape(MediaDrawBase& shape, int32_t layer, int32_t line, const char* walkText,
                                    const char* afterText, bool afterList) {
  int32_t ret = shape.RePaintGeoElement(m_work.get(), m_workLen, 0, layer, line);
  if (ret != -5) return;
  // The shape needs more room than the work buffer has: grow it once.
  int32_t size = shape.GetSerlizeDataLen() + kWorkSlack;
  m_work.reset();
  m_workLen = 0;
  if ((m_work = Allocate(size))) m_workLen = size;
  GEO_LOG_WARNING(afterList ? afterText : walkText, shape.getGeoDescribe().c_str());
  if (m_work) shape.RePaintGeoElement(m_work.get(), m_workLen, 0, layer, line);
}

void InkGeometryManager::removeInvalid() {
  const size_t removed = std::erase_if(m_shapeList, [this](const ShapePtr& s) {
    if (!s || s->GetGeoStatus() != GEO_STATUS_INVALID) return false;
    m_shapeMap.erase(s->GetGeoIndent());
    unstore(*s);
    return true;
  });
  if (removed > 0) storeShrank();
}

void InkGeometryManager::paintOrDefer(MediaDrawBase& s, std::vector<MediaDrawBase*>& after,
                                      std::atomic<int32_t>& counter, int32_t layer, int32_t line,
                                      const char* walkText) {
  if (s.GetSelect()) {
    after.insert(after.begin(), &s);
  } else if (s.GetGeoType() == GEO_TYPE_LASER) {
    after.push_back(&s);
  } else {
    ++counter;
    paintShape(s, layer, line, walkText, nullptr, false);
  }
}

void InkGeometryManager::finishWalk(const std::vector<MediaDrawBase*>& after, std::atomic<int32_t>& counter,
                                    int32_t layer, int32_t line, const char* afterText, const char* doneText,
                                    int32_t counted, int64_t start) {
  // Selected shapes (at the front) and laser pointers (at the back) go over
  // everything else; a selected one gets its frame.
  for (MediaDrawBase* s : after) {
    ++counter;
    paintShape(*s, layer, line, nullptr, afterText, true);
    if (s->GetSelect()) s->DrawSelectedFlage(0);
  }
  removeInvalid();
  GEO_LOG_MESSAGE(doneText, counted, static_cast<int32_t>(GetTickMs() - start));
}

void InkGeometryManager::rePaintDownLayer(int32_t streamId, int32_t sourceId, const GEO_Rect&, const GEO_GeoIndent&,
                                          int32_t line) {
  const int64_t start = GetTickMs();
  std::vector<MediaDrawBase*> after;
  int32_t counted = 0;
  bool first = true;
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    if (first) {
      m_finishedCount = 0;
      clearBoard(streamId, sourceId, LAYER_DOWN);
      first = false;
    }
    const int64_t now = GetTickMs();
    if (s->GetGeoStatus() == GEO_STATUS_MOVE && now - s->lastActivity() > kMoveStatusTimeoutMs) {
      s->SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      GEO_LOG_WARNING("[GEO]GeoManager::rePaintDownLayer geo Is move status last 150s %s,now:%lld,proTime:%lld",
                      s->getGeoDescribe().c_str(), static_cast<long long>(now),
                      static_cast<long long>(s->lastActivity()));
    }
    GEO_GeoIndent id = s->GetGeoIndent();
    if (s->GetGeoStatus() == GEO_STATUS_FINISH && id.streamId == streamId && id.sourceId == sourceId) {
      ++counted;
      paintOrDefer(*s, after, m_finishedCount, LAYER_DOWN, line, "[GEO][TEST]GeoManager::rePaintDownLayer:%s 1");
    }
  }
  finishWalk(after, m_finishedCount, LAYER_DOWN, line, "[GEO]GeoManager::rePaintDownLayer select error repain 2:%s",
             "[GEO]GeoManager::rePaintDownLayer repaint cout:%d,userTime:%d", counted, start);
}

void InkGeometryManager::rePaintUpLayer(int32_t streamId, int32_t sourceId, const GEO_Rect&, const GEO_GeoIndent&,
                                        int32_t line) {
  const int64_t start = GetTickMs();
  std::vector<MediaDrawBase*> after;
  int32_t counted = 0;
  bool first = true;
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    if (first) {
      m_editCount = 0;
      clearBoard(streamId, sourceId, LAYER_UP);
      first = false;
    }
    GEO_GeoIndent id = s->GetGeoIndent();
    const int32_t status = s->GetGeoStatus();
    if (id.streamId != streamId || id.sourceId != sourceId || status >= GEO_STATUS_DELETE) continue;
    if (!s->GetSelect() && status == GEO_STATUS_FINISH) continue;
    ++counted;
    paintOrDefer(*s, after, m_editCount, LAYER_UP, line, "[GEO][TEST]GeoManager::rePaintUpLayer:%s 1");
  }
  finishWalk(after, m_editCount, LAYER_UP, line, "[GEO]GeoManager::rePaintUpLayer select error repain 2:%s",
             "[GEO]GeoManager::rePaintUpLayer repaint cout:%d,userTime:%d", counted, start);
}

namespace {

bool Overlaps(const GEO_Rect& a, const GEO_Rect& b) {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

}  // namespace

GEO_Rect PaintedExtent(MediaDrawBase& s) {
  GEO_Rect r;
  s.GetGeoRect(&r);
  if (!r.IsValid()) return r;
  if (std::fabs(s.GetAngle()) > MediaDrawBase::kNoTurnAngle) {
    const double w = r.right - r.left, h = r.bottom - r.top;
    const int32_t half = static_cast<int32_t>(std::ceil(std::sqrt(w * w + h * h) / 2));
    const GEO_Point c = MediaDrawBase::getRectCenter(&r);
    r = {c.x - half, c.y - half, c.x + half, c.y + half};
  }
  int32_t m = s.PaintReach() + kEraseMargin;
  if (s.GetSelect()) m += MediaDrawBase::kRotateHandleLift + MediaDrawBase::kNearDistance * 2;
  return {r.left - m, r.top - m, r.right + m, r.bottom + m};
}

namespace {

bool Contains(const GEO_Rect& outer, const GEO_Rect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// Passes over the store that may widen a repaint area before the whole
// layer is cheaper to repaint than to chase the shapes it reaches.
constexpr int32_t kAreaPasses = 4;

}  // namespace

bool InkGeometryManager::paintsOn(MediaDrawBase& s, int32_t streamId, int32_t sourceId, int32_t layer) {
  GEO_GeoIndent id = s.GetGeoIndent();
  if (id.streamId != streamId || id.sourceId != sourceId) return false;
  const int32_t status = s.GetGeoStatus();
  if (layer == LAYER_DOWN) return status == GEO_STATUS_FINISH;
  return status < GEO_STATUS_DELETE && (s.GetSelect() || status != GEO_STATUS_FINISH);
}

GEO_Rect InkGeometryManager::closedArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer) {
  // A shape reaching into the area is painted again whole, so the area
  // grows until it holds every shape it reaches: painted in store order
  // over a cleared area, those shapes then leave each pixel as a repaint
  // of the whole layer would, and nothing outside the area is touched.
  GEO_Rect r = area;
  for (int32_t pass = 0; pass < kAreaPasses; ++pass) {
    bool grew = false;
    for (const ShapePtr& s : m_shapeList) {
      if (!s || !paintsOn(*s, streamId, sourceId, layer)) continue;
      const GEO_Rect e = PaintedExtent(*s);
      if (!e.IsValid() || !Overlaps(e, r) || Contains(r, e)) continue;
      r = {std::min(r.left, e.left), std::min(r.top, e.top), std::max(r.right, e.right), std::max(r.bottom, e.bottom)};
      grew = true;
    }
    if (!grew) {
      // Source coordinates start at 0; the renders stop the rest at the
      // layer's edges.
      r.left = std::max(r.left, 0);
      r.top = std::max(r.top, 0);
      return r;
    }
  }
  return kUnsetRect;
}

bool InkGeometryManager::clearArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer,
                                   const char* name, DrawCommandType type) {
  DrawCommandParam cmd = MakeDrawCommand(type);
  cmd.head.sourceId = sourceId;
  cmd.head.layerPos = layer;
  cmd.clipRegion.rectA = area;
  cmd.clipRegion.transFlag = 1;
  cmd.clipRegion.drawFlag = 0;
  const int32_t cleared = DrawCommand(streamId, &cmd);
  if (cleared >= 0) return true;
  // The release goes out after a refused keep as well (another render of
  // the stream may hold the clip); a render that knows no release refuses
  // it on every area repaint, which is expected and not worth a line.
  if (type == CMD_RELEASE_CLIP_REGION) return false;
  GEO_LOG_WARNING("[GEO]GeoManager::%s clipped clear refused (source:%d,rect:%s,type:%d,ret:%d)", name, sourceId,
                  FormatRect(area).c_str(), static_cast<int>(type), cleared);
  return false;
}

void InkGeometryManager::paintArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer,
                                   int32_t line) {
  const bool up = layer == LAYER_UP;
  std::atomic<int32_t>& counter = up ? m_editCount : m_finishedCount;
  const int64_t start = GetTickMs();
  std::vector<MediaDrawBase*> after;
  int32_t counted = 0;
  for (const ShapePtr& s : m_shapeList) {
    if (!s || !paintsOn(*s, streamId, sourceId, layer)) continue;
    if (!Overlaps(PaintedExtent(*s), area)) continue;
    ++counted;
    paintOrDefer(*s, after, counter, layer, line,
                 up ? "[GEO][TEST]GeoManager::rePaintUpArea:%s 1" : "[GEO][TEST]GeoManager::rePaintDownArea:%s 1");
  }
  finishWalk(after, counter, layer, line,
             up ? "[GEO]GeoManager::rePaintUpArea select error repain 2:%s"
                : "[GEO]GeoManager::rePaintDownArea select error repain 2:%s",
             up ? "[GEO]GeoManager::rePaintUpArea repaint cout:%d,userTime:%d"
                : "[GEO]GeoManager::rePaintDownArea repaint cout:%d,userTime:%d",
             counted, start);
}

void InkGeometryManager::rePaintArea(int32_t streamId, int32_t sourceId, const GEO_Rect& wanted, int32_t layer,
                                     int32_t line) {
  const char* name = layer == LAYER_UP ? "rePaintUpArea" : "rePaintDownArea";
  auto whole = [&] {
    if (layer == LAYER_UP)
      rePaintUpLayer(streamId, sourceId, kUnsetRect, GEO_GeoIndent{}, line);
    else
      rePaintDownLayer(streamId, sourceId, kUnsetRect, GEO_GeoIndent{}, line);
  };
  // Source coordinates start at 0; the renders stop the rest at the
  // layer's edges.
  GEO_Rect area = wanted;
  area.left = std::max(area.left, 0);
  area.top = std::max(area.top, 0);
  if (!wanted.IsValid() || !area.IsValid()) {
    whole();
    return;
  }
  // The area erased and kept as the layer's clip: every shape reaching
  // into it is painted again in store order, clipped, so the pixels inside
  // are those of a whole repaint and those outside stay as they were,
  // however far the shapes reach and however many overlap.
  if (clearArea(streamId, sourceId, area, layer, name, CMD_KEEP_CLIP_REGION)) {
    paintArea(streamId, sourceId, area, layer, line);
    clearArea(streamId, sourceId, area, layer, name, CMD_RELEASE_CLIP_REGION);
    return;
  }
  // Renders that keep no clip: a shape painted again is painted whole, so
  // the area grows until it holds every shape that reaches into it.
  clearArea(streamId, sourceId, area, layer, name, CMD_RELEASE_CLIP_REGION);
  const GEO_Rect grown = closedArea(streamId, sourceId, area, layer);
  if (!grown.IsValid() || !clearArea(streamId, sourceId, grown, layer, name, CMD_SET_CLIP_REGION)) {
    whole();
    return;
  }
  paintArea(streamId, sourceId, grown, layer, line);
}

void InkGeometryManager::rePaintUpArea(int32_t streamId, int32_t sourceId, const GEO_Rect& wanted, int32_t line) {
  rePaintArea(streamId, sourceId, wanted, LAYER_UP, line);
}

void InkGeometryManager::rePaintDownArea(int32_t streamId, int32_t sourceId, const GEO_Rect& wanted, int32_t line) {
  bool background = false;
  {
    std::lock_guard<std::mutex> bg(m_bgMutex);
    background = m_bgShown.count({streamId, sourceId}) != 0;
  }
  // A clipped clear would erase the background picture under the board; a
  // path known without a picture drawn, or a picture on another source,
  // leaves nothing to erase here.
  rePaintArea(streamId, sourceId, background ? kUnsetRect : wanted, LAYER_DOWN, line);
}

int32_t InkGeometryManager::getPointRelativePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out) {
  DrawCommandParam cmd = MakeDrawCommand(CMD_COORD_TRANSLATE);
  cmd.head.sourceId = sourceId;
  cmd.coordTranslate.point = point;
  int32_t ret = DrawCommand(streamId, &cmd);
  if (out) *out = cmd.coordTranslate.transPoint;
  return ret;
}

int32_t InkGeometryManager::OnScreenCapture(const char* path, int32_t length, const GEO_Rect*) {
  GEO_LOG_MESSAGE("[GEO]GeoManager::OnScreenCapture path:%s", path ? path : "");
  if (path == nullptr || length < 0 || length >= kMaxSnapshotPath) {
    GEO_LOG_ERROR("[GEO]GeoManager::OnScreenCapture failed path:%s,inPraram is too lenth:%d", path ? path : "",
                  length);
    return 0;
  }
  DrawCommandParam cmd = MakeDrawCommand(CMD_SAVE_SNAPSHOT);
  m_finishedCount = 0;
  m_editCount = 0;
  std::memcpy(cmd.path.path, path, static_cast<size_t>(length));
  return DrawCommand(m_shareStreamId.load(), &cmd);
}

int32_t InkGeometryManager::updateMoveRect(const GEO_Point& p, int32_t mouseStatus) {
  if (mouseStatus == GEO_MOUSE_DOWN) {
    m_moveRect = {p.x, p.y, p.x, p.y};
    return 0;
  }
  m_moveRect.left = std::min(m_moveRect.left, p.x);
  m_moveRect.top = std::min(m_moveRect.top, p.y);
  m_moveRect.right = std::max(m_moveRect.right, p.x);
  m_moveRect.bottom = std::max(m_moveRect.bottom, p.y);
  return 0;
}

// ------------------------------------------------------------ shared steps of board operations

void GeoDirtyRegions::Merge(int32_t sourceId, const GEO_Rect& rect, int32_t width) {
  maxWidth = std::max(maxWidth, width);
  if (sourceId < 0 || sourceId >= kSources || !rect.IsValid()) return;
  auto join = [](GEO_Rect& into, const GEO_Rect& r) {
    into.left = std::min(into.left, r.left);
    into.top = std::min(into.top, r.top);
    into.right = std::max(into.right, r.right);
    into.bottom = std::max(into.bottom, r.bottom);
  };
  GEO_Rect& r = rects[static_cast<size_t>(sourceId)];
  if (!IsSet(r))
    r = rect;
  else
    join(r, rect);
  std::array<GEO_Rect, kAreas>& list = areas[static_cast<size_t>(sourceId)];
  size_t& n = areaCount[static_cast<size_t>(sourceId)];
  GEO_Rect added = rect;
  for (bool joined = true; joined;) {
    joined = false;
    for (size_t i = 0; i < n; ++i) {
      if (!Overlaps(list[i], added)) continue;
      join(added, list[i]);
      list[i] = list[--n];
      joined = true;
      break;
    }
  }
  if (n == kAreas) {
    for (size_t i = 0; i < n; ++i) join(added, list[i]);
    n = 0;
  }
  list[n++] = added;
}

void GeoDirtyRegions::MergeShape(MediaDrawBase& s) {
  Merge(s.GetGeoIndent().sourceId, PaintedExtent(s), 0);
}

bool GeoDirtyRegions::Any() const {
  return std::any_of(rects.begin(), rects.end(), [](const GEO_Rect& r) { return IsSet(r); });
}

bool InkGeometryManager::ensureWork(int32_t size, int32_t slack) {
  if (m_work && m_workLen >= size) return true;
  const int32_t want = size + slack;
  std::unique_ptr<uint8_t[]> fresh = Allocate(want);
  if (!fresh) {
    GEO_LOG_ERROR("[GEO]GeoManager::ensureWork failed new buff len:%d", want);
    return false;
  }
  m_work = std::move(fresh);
  m_workLen = want;
  return true;
}

int32_t InkGeometryManager::sendListCmd(GEO_CmdBase& cmd, uint32_t cmdType, int32_t waitMs) {
  if (!ensureWork(cmd.GetSerlizeLen(), kListSlack)) return 0;
  cmd.optSequence = GetPacketId();
  const int32_t n = cmd.Serlize(m_work.get(), m_workLen);
  if (n <= 0) {
    GEO_LOG_ERROR("[GEO]GeoManager::sendListCmd Serlize failed cmd:%u,ret:%d", cmdType, n);
    return 0;
  }
  dataCallBack(m_work.get(), n, cmdType, waitMs);
  return n;
}

void InkGeometryManager::refreshDirty(int32_t streamId, const GeoDirtyRegions& dirty, int32_t layer) {
  for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
    if (!GeoDirtyRegions::IsSet(dirty.rects[static_cast<size_t>(source)])) continue;
    repaintAreas(streamId, source, dirty, layer);
    fluseSource(streamId, source, layer);
  }
}

void InkGeometryManager::repaintAreas(int32_t streamId, int32_t sourceId, const GeoDirtyRegions& dirty,
                                      int32_t layer) {
  if (sourceId < 0 || sourceId >= GeoDirtyRegions::kSources) return;
  const size_t s = static_cast<size_t>(sourceId);
  std::array<GEO_Rect, GeoDirtyRegions::kAreas> widened{};
  for (size_t i = 0; i < dirty.areaCount[s]; ++i)
    eraseRectRegion(streamId, sourceId, dirty.areas[s][i], dirty.maxWidth, &widened[i], layer);
  repaintApart(streamId, sourceId, widened.data(), dirty.areaCount[s], layer);
}

void InkGeometryManager::repaintApart(int32_t streamId, int32_t sourceId, GEO_Rect* areas, size_t count,
                                      int32_t layer) {
  // Areas that overlap are repainted as one: each pixel is repainted once
  // per operation, and what another hand drew over one area after its
  // repaint is not painted over again by the next. Areas apart stay apart,
  // so nothing between them is painted again.
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    GEO_Rect w = areas[i];
    if (!w.IsValid()) continue;
    for (bool joined = true; joined;) {
      joined = false;
      for (size_t k = 0; k < n; ++k) {
        if (!Overlaps(areas[k], w)) continue;
        w = {std::min(w.left, areas[k].left), std::min(w.top, areas[k].top), std::max(w.right, areas[k].right),
             std::max(w.bottom, areas[k].bottom)};
        areas[k] = areas[--n];
        joined = true;
        break;
      }
    }
    areas[n++] = w;
  }
  for (size_t i = 0; i < n; ++i) rePaintRegion(streamId, sourceId, areas[i], nullptr, __LINE__, layer);
}

int32_t InkGeometryManager::readRemoteList(const uint8_t* packet, int32_t len, GEO_CmdBase& cmd, const char* name) {
  if (packet == nullptr || len <= 0) {
    GEO_LOG_ERROR("[GEO]GeoManager::%s remote param is NULL(Buff:%p,BuffLen:%d)", name,
                  static_cast<const void*>(packet), len);
    return -1;
  }
  if (cmd.UnSerlize(packet, len) < 0) {
    GEO_LOG_ERROR("[GEO]GeoManager::%s remote param UnSerlize select data failed(Buff:%p,BuffLen:%d)", name,
                  static_cast<const void*>(packet), len);
    return -2;
  }
  return 0;
}

InkGeometryManager::ShapePtr InkGeometryManager::findItemShape(int32_t streamId, uint8_t sourceId, uint8_t ownerId,
                                                               uint16_t geoId, const char* name, const char* what) {
  GEO_GeoIndent id;
  id.Set(0, streamId, sourceId, ownerId, geoId);
  ShapePtr s = findLastOptGeoSptr(id);
  if (!s)
    GEO_LOG_WARNING("[GEO]GeoManager::%s remote geo is %s,no find this geo(stream:%d,sourceId:%d,ownerId:%d,geoId:%d)",
                    name, what, streamId, sourceId, ownerId, geoId);
  return s;
}

void InkGeometryManager::adoptShape(const GEO_GeoIndent& indent, const ShapePtr& shape) {
  shape->SetCallbackFun(m_dataCallBack, this, m_shareUserId.load(), m_localUserId, m_manageId.load());
  m_shapeList.push_back(shape);
  m_shapeMap[indent] = shape;
  shape->storeCharge() = MediaDrawBase::StoreCharge{};
  shape->storeCharge().stored = true;
  recharge(*shape);
  m_emptyRecordNoted = false;
}

void InkGeometryManager::noteEmptyRecord(const GEO_GeoIndent& id, const char* road) {
  if (m_emptyRecordNoted) return;
  m_emptyRecordNoted = true;
  GEO_LOG_ERROR(
      "[GEO]GeoManager::%s a record of a new shape made none (no identity or geometry), it and the like are dropped "
      "(stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d)",
      road, id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
}

void InkGeometryManager::recharge(MediaDrawBase& s) {
  MediaDrawBase::StoreCharge& c = s.storeCharge();
  if (!c.stored) return;
  if (c.counted && c.live) {
    --m_tally.shapes, --m_tally.ownerShapes[c.slot];
    m_tally.bytes -= c.bytes, m_tally.ownerBytes[c.slot] -= c.bytes;
  } else if (c.counted) {
    --m_tally.deletedShapes;
    m_tally.deletedBytes -= c.bytes;
  }
  c.counted = true;
  c.live = s.GetGeoStatus() < GEO_STATUS_DELETE;
  c.slot = OwnerShare(s.GetOwnerId());
  c.bytes = EstimatedBytes(s);
  if (c.live) {
    ++m_tally.shapes, ++m_tally.ownerShapes[c.slot];
    m_tally.bytes += c.bytes, m_tally.ownerBytes[c.slot] += c.bytes;
  } else {
    ++m_tally.deletedShapes;
    m_tally.deletedBytes += c.bytes;
    m_deletedPeak = std::max(m_deletedPeak, m_tally.deletedShapes);
    // Past their bound the oldest marks go at the next new shape (not
    // here: the caller may be walking the store), or once the whole data
    // being applied is.
    if ((!m_holdMarks || m_pinnedMarks) && (m_tally.deletedShapes > inkgeo::limits::kMaxDeletedShapes ||
                         m_tally.deletedBytes > inkgeo::limits::kMaxDeletedBytes))
      storeShrank();
  }
}

void InkGeometryManager::unstore(MediaDrawBase& s) {
  // Counted afresh before the next new shape (storeShrank); the shape's own
  // mark keeps a later status change of it out of the tally.
  s.storeCharge().stored = false;
  storeShrank();
}

void InkGeometryManager::recountStore() {
  namespace lim = inkgeo::limits;
  m_tally = StoreTally{};
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    s->storeCharge() = MediaDrawBase::StoreCharge{};
    s->storeCharge().stored = true;
    recharge(*s);
  }
  m_tallyStale = false;
  if (m_holdMarks && !m_pinnedMarks) return;
  if (m_tally.deletedShapes <= lim::kMaxDeletedShapes && m_tally.deletedBytes <= lim::kMaxDeletedBytes) return;
  // Forget the oldest marks down to three quarters of the bounds, so that
  // a stream of deletes pays for this walk once in many.
  const int32_t manage = m_manageId.load();
  size_t shapes = m_tally.deletedShapes, bytes = m_tally.deletedBytes;
  const size_t keepShapes = lim::kMaxDeletedShapes / 4 * 3, keepBytes = lim::kMaxDeletedBytes / 4 * 3;
  size_t forgotten = 0;
  // Other owners' marks go first; the local participant's own (which its
  // undo can still find back) only when those are not enough, so that its
  // deletes are bounded too.
  for (const bool own : {false, true}) {
    std::erase_if(m_shapeList, [&](const ShapePtr& s) {
      if (shapes <= keepShapes && bytes <= keepBytes) return false;
      if (!s || s->GetGeoStatus() < GEO_STATUS_DELETE) return false;
      if (!own && manage >= 0 && s->GetOwnerId() == manage) return false;
      if (m_pinnedMarks && m_pinnedMarks->count(s->GetGeoIndent()) != 0) return false;
      const MediaDrawBase::StoreCharge& c = s->storeCharge();
      --shapes, bytes -= c.bytes;
      --m_tally.deletedShapes, m_tally.deletedBytes -= c.bytes;
      s->storeCharge().stored = false;
      m_shapeMap.erase(s->GetGeoIndent());
      ++forgotten;
      return true;
    });
  }
  GEO_LOG_WARNING("[GEO]GeoManager::recountStore forgot the %d oldest deleted shapes (kept:%d,bytes:%lld)",
                  static_cast<int32_t>(forgotten), static_cast<int32_t>(m_tally.deletedShapes),
                  static_cast<long long>(m_tally.deletedBytes));
}

size_t InkGeometryManager::deletedMarksPeak() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_deletedPeak;
}

bool InkGeometryManager::storeHasRoom(int32_t ownerId) {
  if (m_tallyStale) recountStore();
  const size_t share = OwnerShare(ownerId);
  // Counted before the shape joins: one more must fit, and so must the
  // bytes every shape holds at the least (what its record adds is asked
  // of storeTakesGrowth before it is applied).
  const bool room = m_tally.ownerShapes[share] < ShareShapeLimit(share) &&
                    m_tally.ownerBytes[share] + kShapeFixedBytes <= ShareByteLimit(share);
  // Room for the least of shapes is not room for this one: only a check
  // that finds room for the whole charge clears the noted bit.
  if (!room && (m_storeFullNoted & (1u << share)) == 0) {
    m_storeFullNoted |= 1u << share;
    GEO_LOG_ERROR(
        "[GEO]GeoManager::storeHasRoom owner %d has its whole share of the board, its new shapes are refused "
        "(shapes:%d,bytes:%lld; board shapes:%d,bytes:%lld)",
        ownerId, static_cast<int32_t>(m_tally.ownerShapes[share]), static_cast<long long>(m_tally.ownerBytes[share]),
        static_cast<int32_t>(m_tally.shapes), static_cast<long long>(m_tally.bytes));
  }
  return room;
}

bool InkGeometryManager::storeOverShare(int32_t ownerId) {
  if (m_tallyStale) recountStore();
  const size_t share = OwnerShare(ownerId);
  return m_tally.ownerShapes[share] > ShareShapeLimit(share) || m_tally.ownerBytes[share] > ShareByteLimit(share);
}

bool InkGeometryManager::storeTakesGrowth(MediaDrawBase& s, int32_t serialisedBytes) {
  return storeTakesGrowth(s, serialisedBytes, s.GetOwnerId());
}

bool InkGeometryManager::storeTakesGrowth(MediaDrawBase& s, int32_t serialisedBytes, int32_t ownerId) {
  if (m_tallyStale) recountStore();
  const size_t share = OwnerShare(ownerId);
  const MediaDrawBase::StoreCharge& c = s.storeCharge();
  const size_t now = c.stored && c.counted && c.live && c.slot == share ? c.bytes : 0;
  const size_t then =
      kShapeFixedBytes + kBytesPerRecordByte * static_cast<size_t>(serialisedBytes > 0 ? serialisedBytes : 0);
  if (then <= now) return true;
  if (m_tally.ownerBytes[share] - now + then <= ShareByteLimit(share)) {
    if (m_tally.ownerShapes[share] < ShareShapeLimit(share)) m_storeFullNoted &= ~(1u << share);
    return true;
  }
  if ((m_storeFullNoted & (1u << share)) == 0) {
    m_storeFullNoted |= 1u << share;
    GEO_LOG_ERROR("[GEO]GeoManager::storeTakesGrowth owner %d has its whole share of the board, %s does not grow "
                  "to %d bytes of record (bytes:%lld)",
                  ownerId, s.getGeoDescribe().c_str(), serialisedBytes,
                  static_cast<long long>(m_tally.ownerBytes[share]));
  }
  return false;
}

bool InkGeometryManager::storeTakesBack(MediaDrawBase& mark) {
  return storeHasRoom(mark.GetOwnerId()) && storeTakesGrowth(mark, mark.GetSerlizeDataLen());
}

std::vector<std::pair<GEO_GeoIndent, GEO_Rect>> InkGeometryManager::limitOpenShapes(int32_t ownerId,
                                                                                    const GEO_GeoIndent& started) {
  std::vector<std::pair<GEO_GeoIndent, GEO_Rect>> ended;
  std::deque<GEO_GeoIndent>& open = m_openByOwner[OwnerSlot(ownerId)];
  std::erase_if(open, [this](const GEO_GeoIndent& id) {
    ShapePtr s = findLastOptGeoSptr(id);
    return !s || s->GetGeoStatus() >= GEO_STATUS_FINISH;
  });
  // The oldest go first.
  while (open.size() >= inkgeo::limits::kMaxOpenShapesPerOwner) {
    ShapePtr s = findLastOptGeoSptr(open.front());
    open.pop_front();
    GEO_LOG_WARNING("[GEO]GeoManager::limitOpenShapes owner %d has too many shapes in progress, finishing %s", ownerId,
                    s->getGeoDescribe().c_str());
    // As when an owner's next shape finishes its last one: drawn into the
    // down layer at once, and gone from the up layer where it was drawn
    // with all its reach. A laser use ends (deleted): its dot goes, and it
    // leaves nothing on the down layer.
    const GEO_Rect drawn = PaintedExtent(*s);
    s->SetForceFinish(MediaDrawBase::kNoUser);
    const GEO_GeoIndent id = s->GetGeoIndent();
    if (drawn.IsValid()) ended.emplace_back(id, drawn);
    if (s->GetGeoType() == GEO_TYPE_LASER) continue;
    s->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    fluseSource(id.streamId, id.sourceId, LAYER_DOWN);
  }
  open.push_back(started);
  return ended;
}

void InkGeometryManager::onRecordedPacket(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  const int64_t gap = m_lastRecordedPacket < 0 ? 0 : nowMs - m_lastRecordedPacket;
  m_lastRecordedPacket = nowMs;
  if (gap <= inkgeo::limits::kRecordGapMs) return;
  const int64_t paused = gap - inkgeo::limits::kRecordGapMs;
  for (const ShapePtr& s : m_shapeList)
    if (s && s->GetGeoStatus() < GEO_STATUS_FINISH && s->GetGeoStatus() != GEO_STATUS_NONE) s->deferActivity(paused);
  GEO_LOG_MESSAGE("[GEO]GeoManager::onRecordedPacket no packet for %lld ms: a pause, strokes in progress wait",
                  static_cast<long long>(gap));
}

int64_t InkGeometryManager::idleClock(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (m_lastRecordedPacket < 0) return nowMs;
  return std::min(nowMs, m_lastRecordedPacket + inkgeo::limits::kRecordGapMs);
}

int64_t InkGeometryManager::nextIdleFinishMs() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  const int32_t manage = m_manageId.load();
  int64_t due = -1;
  for (const ShapePtr& s : m_shapeList) {
    if (!s || s->GetGeoStatus() >= GEO_STATUS_FINISH || s->GetGeoStatus() == GEO_STATUS_NONE) continue;
    if (manage >= 0 && s->GetOwnerId() == manage) continue;
    const int64_t at = std::max(s->lastActivity() + inkgeo::limits::kRemoteIdleFinishMs + 1,
                                m_lastIdleCheck + inkgeo::limits::kIdleCheckMs);
    if (due < 0 || at < due) due = at;
  }
  // On record time nothing falls due while no packet comes.
  if (m_lastRecordedPacket >= 0 && due > m_lastRecordedPacket + inkgeo::limits::kRecordGapMs) due = -1;
  return due;
}

int32_t InkGeometryManager::finishIdleRemote(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (nowMs - m_lastIdleCheck < inkgeo::limits::kIdleCheckMs) return 0;
  m_lastIdleCheck = nowMs;
  const int32_t manage = m_manageId.load();
  int32_t count = 0;
  for (const ShapePtr& s : m_shapeList) {
    if (!s || s->GetGeoStatus() >= GEO_STATUS_FINISH || s->GetGeoStatus() == GEO_STATUS_NONE) continue;
    if (manage >= 0 && s->GetOwnerId() == manage) continue;
    if (nowMs - s->lastActivity() <= inkgeo::limits::kRemoteIdleFinishMs) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    GEO_Rect area = PaintedExtent(*s);
    if (s->GetGeoType() == GEO_TYPE_LASER) {
      GEO_Rect ended = kUnsetRect;
      s->DeleteGeoElement(1, &ended, MediaDrawBase::kNoUser);
    } else {
      s->SetForceFinish(MediaDrawBase::kNoUser);
      s->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    }
    GEO_LOG_WARNING("[GEO]GeoManager::finishIdleRemote no step for %lld ms, finished %s",
                    static_cast<long long>(nowMs - s->lastActivity()), s->getGeoDescribe().c_str());
    if (area.IsValid()) rePaintRegion(id.streamId, id.sourceId, area, nullptr, __LINE__, LAYER_UP);
    fluseSource(id.streamId, id.sourceId, kLayerBoth);
    ++count;
  }
  if (count > 0) SetChanged(true);
  return count;
}

void InkGeometryManager::dropInvalid(const char* text) {
  const size_t removed = std::erase_if(m_shapeList, [&](const ShapePtr& s) {
    if (!s || s->GetGeoStatus() != GEO_STATUS_INVALID) return false;
    GEO_GeoIndent id = s->GetGeoIndent();
    GEO_LOG_WARNING(text, id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType, static_cast<void*>(s.get()));
    m_shapeMap.erase(id);
    unstore(*s);
    return true;
  });
  if (removed > 0) storeShrank();
}

// ------------------------------------------------------------ diagnostics

size_t InkGeometryManager::shapeCount() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_shapeList.size();
}

size_t InkGeometryManager::liveShapesOf(int32_t ownerId) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (m_tallyStale) recountStore();
  return m_tally.ownerShapes[OwnerShare(ownerId)];
}

size_t InkGeometryManager::liveBytesOf(int32_t ownerId) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (m_tallyStale) recountStore();
  return m_tally.ownerBytes[OwnerShare(ownerId)];
}

size_t InkGeometryManager::storeBytes() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  size_t bytes = 0;
  for (const ShapePtr& s : m_shapeList)
    if (s) bytes += EstimatedBytes(*s);
  return bytes;
}

InkGeometryManager::ShapePtr InkGeometryManager::findShape(const GEO_GeoIndent& indent) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return findLastOptGeoSptr(indent);
}

std::vector<InkGeometryManager::ShapePtr> InkGeometryManager::shapes() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_shapeList;
}

std::vector<InkGeometryManager::ShapePtr> InkGeometryManager::selectedShapes() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_selectGeoList;
}

std::map<uint8_t, GeoManageContext> InkGeometryManager::manageContexts() {
  std::lock_guard<std::mutex> lock(m_seqMutex);
  return m_manageContexts;
}
