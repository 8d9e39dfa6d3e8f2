// The record steps shared by the shapes whose records are a geo header
// alone while unfinished or deleted and a fixed-size detail otherwise.
#include <memory>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/shapes/geo_log.h"

// Zero tells the caller to go on to the body; kGeoHeaderSize means the record ends at its header
// and is fully handled; a negative value refuses it. The repaint area is unset first, so callers
// can test it later to see whether an area was chosen.
int32_t MediaDrawBase::ReadRecordHead(const char* name, const uint8_t* buffer, int32_t length, int32_t needed,
                                      GEO_Rect* repaintArea, uint16_t remoteSequence, uint8_t* localDelete,
                                      RecordHead* out) {
  *repaintArea = kUnsetRect;
  // Room for the header is enough here, since an unfinished or deleted shape sends no more. The
  // needed length merely feeds the log; the caller checks the body's length itself.
  if (buffer == nullptr || length < kGeoHeaderSize) {
    GEO_LOG_ERROR("[GEO]%s::UnSerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d", name,
                  getGeoDescribe().c_str(), length, needed);
    return -1;
  }
  bool selected = false;
  int32_t state = 0;
  if (S_UnSerlizeGeoHeaderInfo(buffer, length, &out->header, &selected, &state) < 0) {
    GEO_LOG_ERROR("[GEO]%s::SerlizeGeoHeaderInfo failed no enough buff draw:%s,(_pBuff:%p,len:%d)", name,
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    return -3;
  }
  const GEO_GeoIndent& h = out->header;
  if (m_streamId > 0 && (h.geoId != static_cast<uint16_t>(m_geoId) || h.sourceId != m_sourceId)) {
    GEO_LOG_ERROR("[GEO]%s::UnSerlizeDataInfo SerlizeGeoHeaderInfo failed data error:%s,(uSourceId:%d,rGeoId:%d)",
                  name, getGeoDescribe().c_str(), h.sourceId, h.geoId);
    return -1;
  }
  // Both answers go into out because the caller needs them again for the body. A sequence
  // difference of zero counts as not older.
  out->authority = hasLocalAuthority();
  out->notOlder = SequenceDiff(remoteSequence, m_optSequence) >= 0;
  // Without authority the remote selection wins and the status follows it between MOVE and FINISH.
  // With authority the local selection stays, and a record that is not older is answered with the
  // shape's own.
  if (selected != m_selected) {
    if (!out->authority) {
      *repaintArea = m_geoRect;
      m_selected = selected;
      GEO_LOG_WARNING("[GEO]%s::UnSerlizeDataInfo selected status is error:%s,(uSourceId:%d,rGeoId:%d),status:%d,sleceted:%d",
                      name, getGeoDescribe().c_str(), h.sourceId, h.geoId, m_geoStatus, selected ? 1 : 0);
      if (m_geoStatus == GEO_STATUS_MOVE && !selected) SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      else if (m_geoStatus == GEO_STATUS_FINISH && selected) SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    } else if (out->notOlder) {
      SynGeoDataToOther();
      GEO_LOG_WARNING("[GEO]%s::UnSerlizeDataInfo SynGeoDataToOther success :%s,(uSourceId:%d,rGeoId:%d),sleceted:%d",
                      name, getGeoDescribe().c_str(), h.sourceId, h.geoId, selected ? 1 : 0);
    }
  }
  if (state == GEO_HEADER_DRAWING) {
    // The sender is still drawing what this side may have finished. A shape without a sequence
    // keeps silent; otherwise a finished or moved shape is sent back, and a deleted one is
    // reported through localDelete.
    if (m_optSequence != kNoOptSequence && out->notOlder) {
      if (m_geoStatus == GEO_STATUS_DELETE && localDelete) *localDelete = 1;
      if (m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) SynGeoDataToOther();
      GEO_LOG_WARNING("[GEO]%s::SerlizeGeoHeaderInfo local finish recv no finish :%s,Squen(L:%d,R:%d),geoStatus:%d",
                      name, getGeoDescribe().c_str(), m_optSequence, remoteSequence, m_geoStatus);
    }
    return kGeoHeaderSize;
  }
  if (state == GEO_HEADER_DELETED) {
    if (out->notOlder && m_geoStatus < GEO_STATUS_DELETE) {
      *repaintArea = m_geoRect;
      SetGeoStatus(GEO_STATUS_DELETE, __LINE__);
      GEO_LOG_ERROR("[GEO]%s::UnSerlizeDataInfo success geo is deleted buff draw:%s,(_pBuff:%p,len:%d)", name,
                    getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    }
    return kGeoHeaderSize;
  }
  return 0;
}

// Runs before the caller compares bodies: a shape deleted by another user goes back to FINISH
// here, so the caller's next status test sees it as live. One deleted by the local user stays
// deleted and is only reported.
void MediaDrawBase::MeetRecordWhileDeleted(const char* name, uint16_t remoteSequence, GEO_Rect* repaintArea,
                                           uint8_t* localDelete) {
  if (m_geoStatus != GEO_STATUS_DELETE) return;
  if (m_deleteUserId == static_cast<uint8_t>(m_manageId)) {
    if (localDelete) *localDelete = 1;
    GEO_LOG_ERROR("[GEO]%s::UnSerlizeDataInfo local have delete:%s,optSquen(L:%u,R:%u)", name,
                  getGeoDescribe().c_str(), m_optSequence, remoteSequence);
    return;
  }
  *repaintArea = m_geoRect;
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  GEO_LOG_ERROR("[GEO]%s::UnSerlizeDataInfo local delete recv no:%s,optSquen(L:%u,R:%u)", name,
                getGeoDescribe().c_str(), m_optSequence, remoteSequence);
}

void MediaDrawBase::FinishWhenIdle(const char* name, int64_t idleMs) {
  // MOVE is let through with the unfinished states, so a shape left in the middle of a move
  // settles too. Idle time must exceed idleMs: with 300000, a wait of exactly 300000 changes
  // nothing.
  if (m_geoStatus >= GEO_STATUS_FINISH && m_geoStatus != GEO_STATUS_MOVE) return;
  if (GetTickMs() - m_lastActivity <= idleMs) return;
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  RePaintGeoElement(nullptr, 0, 0, LAYER_DOWN, __LINE__);
  GEO_LOG_ERROR("[GEO]%s::SerlizeDataInfo no finish draw:%s,geoStatus:%d", name, getGeoDescribe().c_str(),
                m_geoStatus);
}

int32_t MediaDrawBase::WriteRecordHead(const char* name, uint8_t* buffer, int32_t length, int32_t needed,
                                       int64_t idleMs, const char* sizeName) {
  // Room for the whole record is demanded even for an unfinished shape, because FinishWhenIdle
  // below can finish it and the caller then writes the body as well.
  if (buffer == nullptr || length < needed) {
    GEO_LOG_ERROR("[GEO]%s::SerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d",
                  sizeName != nullptr ? sizeName : name, getGeoDescribe().c_str(), length, needed);
    return -5;
  }
  // This must come before the header is written and before the caller tests the status, so that
  // header and body describe the same state.
  FinishWhenIdle(name, idleMs);
  if (SerlizeGeoHeaderInfo(buffer, length) < 0) {
    GEO_LOG_ERROR("[GEO]%s::SerlizeGeoHeaderInfo failed no enough buff draw:%s,(_pBuff:%p,len:%d)", name,
                  getGeoDescribe().c_str(), static_cast<void*>(buffer), length);
    return -5;
  }
  return 0;
}

void MediaDrawBase::SendSyncRecord(const char* name, int32_t wait) {
  // The slack has to cover at least the 3 bytes in front of the record, as WriteRecordHead refuses
  // a buffer shorter than the needed length.
  const int32_t size = GetSerlizeDataLen() + kSyncSlackBytes;
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!packet) {
    GEO_LOG_WARNING("[GEO]%s::SynGeoDataToOther faile new space error:%s,%s", name, getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
    return;
  }
  packet[0] = GEO_CMD_SYNC_GEO;
  // The id follows the command byte, low byte first: 0x1234 becomes 0x34, 0x12. Without a source
  // manager it is 0.
  uint16_t id = m_sourceManage ? m_sourceManage->GetPacketId() : 0;
  packet[1] = static_cast<uint8_t>(id);
  packet[2] = static_cast<uint8_t>(id >> 8);
  // Detail 1 asks for the full form. A result of 0, as for a deleted shape, or a negative one
  // sends nothing.
  int32_t n = SerlizeDataInfo(packet.get() + 3, size - 3, 1);
  if (n > 0) dataCallBack(packet.get(), 3 + n, 1, GEO_CMD_STATUS_END, wait);
  GEO_LOG_WARNING("[GEO]%s::SynGeoDataToOther success :%s,%s", name, getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str());
}

// Cuts the longer side to the shorter one while the anchor's edge stays put. With anchor (0,0) and
// a box 0,0 to 100,60 the right edge becomes 60; with the anchor at x 100 the left edge becomes
// 40.
void MediaDrawBase::adjustSquareRect(const GEO_Point& anchor, GEO_Rect* r) {
  const int32_t w = r->right - r->left, h = r->bottom - r->top;
  if (h < w) {
    if (r->left == anchor.x)
      r->right = r->left + h;
    else
      r->left = r->right - h;
  } else {
    if (r->top == anchor.y)
      r->bottom = r->top + w;
    else
      r->top = r->bottom - w;
  }
}

// A resize works in two frames: edit.editRect is the box as spanned from the anchor, m_geoRect the
// same box shifted by edit.centerOffset. A step takes the old shift off the pointer, resizes, then
// computes a new shift.
int32_t MediaDrawBase::EditFrame(FrameEdit& edit, GEO_Point point, GEO_Rect* repaintArea, int32_t mouseStatus,
                                 const char* name, bool square) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  // Handles 1-8 resize and 9 turns; any other (none, inside, a stray
  // value) changes nothing.
  if (m_editHandle < GEO_HANDLE_TOP_LEFT || m_editHandle > GEO_HANDLE_ROTATE) return 0;
  if (mouseStatus == GEO_MOUSE_DOWN) {
    edit.editRect = m_geoRect;
    pushOptRect(GEO_OPT_EDIT, &edit.editRect, m_angle);
  }
  if (!edit.editRect.IsValid()) edit.editRect = m_geoRect;
  if (m_editHandle == GEO_HANDLE_ROTATE) {
    GEO_Point c = getRectCenter(&edit.editRect);
    float angle = getRotateAngle({c.x, c.y - kRotateReferenceLift}, c, point);
    if (angle != m_angle) {
      m_angle = angle;
      *repaintArea = m_geoRect;
      SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    }
    return 0;
  }
  if (mouseStatus == GEO_MOUSE_DOWN || !edit.orgCenter.IsValid()) {
    m_editAnchor = kUnsetPoint;
    edit.centerOffset = {0, 0};
    edit.orgCenter = getRectCenter(&edit.editRect);
  }
  GEO_Point center = getRectCenter(&m_geoRect);
  GEO_Point p;
  int32_t ret = getRotateAfterPos(m_streamId, m_sourceId, &center, &point, m_angle, &p);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]%s::EditeGeoData failed ,getRotateAfterPos eror:%s,Center:%s,angle:%f,ret:%d",
                  name, getGeoDescribe().c_str(), FormatPoint(center).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  // The pointer is now in m_geoRect's frame; taking off the shift brings it into editRect's. With
  // an offset of (3,-2), (53,38) becomes (50,40).
  p.Offset(-edit.centerOffset.x, -edit.centerOffset.y);
  const GEO_Rect w0 = edit.editRect;
  const int32_t L = w0.left, T = w0.top, R = w0.right, B = w0.bottom;
  GEO_Point anchor = kUnsetPoint;
  // The anchor is the corner that stays. Side handles also pin the pointer's other coordinate: for
  // the top handle on 10,20 to 110,80, a pointer at (55,5) becomes (10,5), and with anchor
  // (110,80) the box becomes 10,5 to 110,80.
  switch (m_editHandle) {
    case GEO_HANDLE_TOP_LEFT: anchor = {R, B}; break;
    case GEO_HANDLE_TOP: p.x = L, anchor = {R, B}; break;
    case GEO_HANDLE_TOP_RIGHT: anchor = {L, B}; break;
    case GEO_HANDLE_RIGHT: p.y = B, anchor = {L, T}; break;
    case GEO_HANDLE_BOTTOM_RIGHT: anchor = {L, T}; break;
    case GEO_HANDLE_BOTTOM: p.x = R, anchor = {L, T}; break;
    case GEO_HANDLE_BOTTOM_LEFT: anchor = {R, T}; break;
    default: p.y = T, anchor = {R, B}; break;  // GEO_HANDLE_LEFT
  }
  // The first step's anchor holds for the whole drag, since opposite edges trade places once the
  // pointer crosses it.
  if (!m_editAnchor.IsValid()) m_editAnchor = anchor;
  *repaintArea = w0;
  edit.editRect = getRectFromTwoPoint(m_editAnchor, p);
  if (square) adjustSquareRect(m_editAnchor, &edit.editRect);
  GEO_LOG_WARNING("[GEO]%s::EditeGeoData %s rect:%s,angle:%f", name, getGeoDescribe().c_str(),
                  FormatRect(edit.editRect).c_str(), static_cast<double>(m_angle));
  GEO_Point c = getRectCenter(&edit.editRect);
  GEO_Point q;
  ret = getCenterMoveVector(m_streamId, m_sourceId, &edit.orgCenter, &c, m_angle, &q);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]%s::EditeGeoData failed ,getCenterMoveVector eror:%s,Center:%s,angle:%f,ret:%d",
                  name, getGeoDescribe().c_str(), FormatPoint(edit.orgCenter).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  edit.centerOffset = {q.x - c.x, q.y - c.y};
  m_geoRect = edit.editRect;
  m_geoRect.Offset(edit.centerOffset.x, edit.centerOffset.y);
  if (m_geoRect != w0) {
    if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  }
  return 0;
}

// On success p->currentPoint comes back as a translation, not a position, and p->previousRect as
// the box before the move.
int32_t MediaDrawBase::MoveFrame(GEO_DrawActionParam* p, const char* name) {
  if (p == nullptr) {
    GEO_LOG_ERROR("[GEO]%s::MoveGeoElement failed,_param is NULL", name);
    return -1;
  }
  m_lastActivity = GetTickMs();
  const bool local = p->fromRemote == 0;
  if (local && p->mouseStatus == GEO_MOUSE_DOWN) m_moveStepCount = 0;
  p->previousRect = m_geoRect;
  GEO_Point first = kUnsetPoint, vector;
  if (getMoveVector(p, &first, &vector) != 0) {
    // A release that yields no vector still ends the move normally and is reported as no
    // translation.
    if (p->mouseStatus == GEO_MOUSE_UP) {
      p->currentPoint = {0, 0};
      getFirstPoint(&p->firstPoint);
      return 0;
    }
    return -6;
  }
  p->currentPoint = vector;
  p->firstPoint = first;
  if (vector.x == 0 && vector.y == 0) {
    GEO_LOG_ERROR("[GEO]%s::MoveGeoElement failed,pos is no change %s,from:%d,trans:%s", name,
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return 0;
  }
  int32_t check = checkMoveRectValid(&vector);
  if (check == 0) {
    GEO_LOG_ERROR("[GEO]%s::MoveGeoElement failed,pos is invalid %s,from:%d,trans:%s", name,
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return 0;
  }
  // A result of -1 drops the horizontal part and -2 the vertical: (12,5) with -1 moves by (0,5).
  if (check == -1) vector.x = 0;
  if (check == -2) vector.y = 0;
  // Steps are counted only once they really move the shape, so a drag leaves one undo entry and a
  // plain click none. The entry is pushed before the box shifts.
  if (local && ++m_moveStepCount == 1) pushOptPos(GEO_OPT_MOVE, m_angle, first);
  p->currentPoint = vector;
  offsetGeoRect(&m_geoRect, &vector);
  SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  if (p->mouseStatus == GEO_MOUSE_UP)
    GEO_LOG_WARNING("[GEO]%s::MoveGeoElement success,move nd:optUser:%d,%s", name, p->ownerId,
                    getGeoDescribe().c_str());
  return 0;
}

void MediaDrawBase::ChangePen(uint32_t color, int32_t width, GEO_Rect* repaintArea) {
  if (color != 0 && color != m_penColor) {
    if (repaintArea) *repaintArea = m_geoRect;
    m_penColor = color;
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  }
  if (width > 0 && width != m_lineWidth) {
    if (repaintArea) *repaintArea = m_geoRect;
    m_lineWidth = static_cast<int16_t>(width);
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  }
}

// On a hit q holds the point turned back into the box's own frame, which a caller's finer test
// needs. m_lastSourcePoint keeps the original point and changes on a hit only.
bool MediaDrawBase::HitInFrame(GEO_Point* point, GEO_Point* q, const char* name) {
  if (m_geoStatus != GEO_STATUS_FINISH && m_geoStatus != GEO_STATUS_MOVE) {
    GEO_LOG_ERROR("[GEO]%s::CheckeSelected failed,rect is no finish error:%s,geoStatus:%d", name,
                  getGeoDescribe().c_str(), m_geoStatus);
    return false;
  }
  if (point == nullptr || !m_geoRect.IsValid()) {
    GEO_LOG_ERROR("[GEO]%s::CheckeSelected failed ,no point %s,outRect:%s", name, getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str());
    return false;
  }
  if (!TurnBackIntoFrame(point, q, "CheckeSelected") || !checkPointInRect(q)) return false;
  m_lastSourcePoint = *point;
  return true;
}
