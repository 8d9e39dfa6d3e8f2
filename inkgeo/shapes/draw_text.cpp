/*
 * Holds a text box: its text, font size (kept in m_lineWidth), rectangle and angle. A draw step
 * adds its text and finishes the box at once; locally the render measures the box, and one command
 * then carries everything to the others. Records have two forms, a detail with the text and whole
 * rectangle and a summary with the text's length and the top-left corner; a reader that lacks the
 * text answers a summary by asking for the detail. The size forecasts follow the same rules as the
 * drawing and reading code, so they must change together.
 */
#include "inkgeo/shapes/draw_text.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kCmdWaitMs = 800;
constexpr int32_t kSyncWaitMs = 600;
constexpr int32_t kCmdBufferSlack = 30;

// The drawn copy: at most `limit` bytes, not cutting a UTF-8 sequence.
std::string DrawnCopy(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // The loop below backs up over continuation bytes. With limit 5 and four ASCII letters followed
  // by a two-byte character, text[5] is a continuation byte, so the cut moves to 4 and the
  // character is left out whole.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

MediaDrawText::~MediaDrawText() {
  GEO_LOG_WARNING("DrawText::~MediaDrawText 销毁对象:%s", getGeoDescribe().c_str());
}

GeoDescribeText MediaDrawText::getGeoDescribe() {
  GeoDescribeText t;
  snprintf(t.text, sizeof t.text,
           "LmangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d,color:%d,lineWidth:%d,fType:%d",
           m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, static_cast<int32_t>(m_penColor),
           m_lineWidth, m_fType);
  return t;
}

// The code is not the family itself: 4 gives 3, while 3 is unlisted and gives 0.
int32_t MediaDrawText::FontFamily(int32_t fType) {
  switch (fType) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    default: return 0;
  }
}

// The font size goes in as the wanted one and comes back as what the draw left in the element; out
// likewise receives the element's rectangle. Both are written even on failure, so callers test the
// result before using them.
int32_t MediaDrawText::drawText(int32_t mode, const GEO_Rect& rect, GEO_Rect* out, uint32_t color, int32_t* fontSize,
                                int32_t translate, int32_t layer) {
  // The element holds a bare pointer into this string, so it has to live until DrawOnSource
  // returns. m_text itself stays whole.
  const std::string drawn = DrawnCopy(m_text, kMaxDrawnBytes);
  DrawElementParam e = MakeDrawElement(ELEMENT_TEXT);
  e.sourceId = m_sourceId;
  e.drawFlag = mode;
  e.transFlag = translate;
  e.color = color;
  e.layerPos = layer;
  e.angle = m_angle;
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  e.text.rect = rect;
  e.text.fontSize = *fontSize;
  e.text.text = drawn.c_str();
  e.text.fontFamily = FontFamily(m_fType);
  e.text.fontStyle = 0;
  int32_t ret = DrawOnSource(&e);
  if (out) *out = e.text.transRect;
  *fontSize = static_cast<int16_t>(e.text.fontSize);
  if (m_sourceId < 0 || m_streamId < 0)
    GEO_LOG_WARNING("[GEO]DrawText::drawText param is error  %s ", getGeoDescribe().c_str());
  return ret;
}

// Forecasts the record size after the step. A step for a finished box, or one that would make the
// text too long, adds nothing. The sum is made in 64 bits so that a huge textLength cannot wrap.
int32_t MediaDrawText::GrowthOfStep(const GEO_DrawActionParam& p) {
  const int64_t adding = p.text != nullptr && p.textLength > 0 ? p.textLength : 0;
  if (m_geoStatus >= GEO_STATUS_FINISH || static_cast<int64_t>(m_text.size()) + adding > kMaxTextLength)
    return GetSerlizeDataLen();
  return GetSerlizeDataLen() + static_cast<int32_t>(adding);
}

int32_t MediaDrawText::DrawGeoElement(GEO_DrawActionParam* p) {
  if (int32_t ret = CheckDrawAction("DrawText", p, GEO_STATUS_FINISH); ret != 0) return ret;
  const int32_t adding = p->text != nullptr && p->textLength > 0 ? p->textLength : 0;
  if (static_cast<int64_t>(m_text.size()) + adding > kMaxTextLength) {
    // A record could not carry it: refuse rather than send a wrong length.
    SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawText::DrawGeoElement failed,text too long:%s,len:%d", getGeoDescribe().c_str(), adding);
    return -2;
  }
  if (m_streamId < 0 || m_sourceId < 0) {
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
    m_geoType = p->geoType;
  }
  m_fType = p->fontType;
  m_lastActivity = GetTickMs();
  // Text has no drawing phase: the first step already finishes the box.
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  // The text must be added before drawing, because drawText reads m_text and not the step.
  if (adding > 0) m_text.append(p->text, static_cast<size_t>(adding));
  int32_t size = p->lineWidth;
  const bool local = p->fromRemote == 0;
  if (local) {
    // The local box begins as a single point; the render, called with translate 0, hands back the
    // box the text fills.
    p->rect = {p->currentPoint.x, p->currentPoint.y, p->currentPoint.x, p->currentPoint.y};
    GEO_Rect drawnRect = kUnsetRect;
    int32_t ret = drawText(1, p->rect, &drawnRect, p->color, &size, 0, LAYER_DOWN);
    // Clearing the text as well as marking the box invalid keeps it out of records, which are not
    // written for an empty text.
    if (ret != p->sourceId) {
      m_text.clear();
      SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
      GEO_LOG_ERROR("[GEO]DrawText::DrawGeoElement failed,drawText error:%s,ret:%d", getGeoDescribe().c_str(), ret);
      return -2;
    }
    pushOptPos(GEO_OPT_CREATE, m_angle, kUnsetPoint);
    // Size, box and sequence must be stored before serlizeDrawCmd, which sends them.
    m_lineWidth = static_cast<int16_t>(size);
    m_geoRect = drawnRect;
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
    serlizeDrawCmd(m_geoRect);
    return 0;
  }
  int32_t ret = drawText(1, p->rect, nullptr, p->color, &size, 1, LAYER_DOWN);
  // Unlike the local case the text stays, so a later summary can bring the box back with it.
  if (ret != p->sourceId) {
    SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawText::DrawGeoElement failed,recv drawText error:%s,ret:%d", getGeoDescribe().c_str(), ret);
    return -2;
  }
  m_geoRect = p->rect;
  m_lastActivity = GetTickMs();
  return 0;
}

void MediaDrawText::serlizeDrawCmd(const GEO_Rect& rect) {
  GEO_CmdDrawText cmd;
  cmd.cmdType = static_cast<uint8_t>(getCmdType(GEO_TYPE_TEXT));
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.textSize = static_cast<uint8_t>(m_lineWidth);
  cmd.fontCode = static_cast<uint8_t>(m_fType);
  cmd.colorIndex = m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0;
  cmd.rect = rect;
  if (cmd.SetText(m_text.data(), static_cast<int32_t>(m_text.size())) != 0) {
    GEO_LOG_WARNING("[GEO]DrawText::serlizeDrawCmd failed SetText %s,len:%d", getGeoDescribe().c_str(),
                    static_cast<int32_t>(m_text.size()));
    return;
  }
  const int32_t need = cmd.GetSerlizeLen();
  // The buffer grows on demand with some room to spare: a need of 200 asks for 230. If that fails,
  // nothing is sent.
  if (m_cmdBuffCap < need && !EnsureCmdBuffer(need + kCmdBufferSlack)) {
    GEO_LOG_ERROR("[GEO]DrawText::serlizeDrawCmd failed SerLize buff is NULLerror %s,string:%s,len:%d",
                  getGeoDescribe().c_str(), cmd.text(), cmd.textLength());
    return;
  }
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_WARNING("[GEO]DrawText::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  dataCallBack(m_cmdBuff.get(), n, 1, GEO_CMD_STATUS_END, kCmdWaitMs);
}

int32_t MediaDrawText::RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t layer, int32_t tag) {
  const int64_t start = GetTickMs();
  // A box that has so far met only a summary has no text yet; this is not a failed paint, so the
  // result is 0.
  if (m_text.empty() || m_lineWidth <= 0) {
    GEO_LOG_ERROR("[GEO]DrawText::RePaintGeoElement failed,no text:%s,line:%d", getGeoDescribe().c_str(), tag);
    return 0;
  }
  int32_t size = m_lineWidth;
  GEO_Rect out = kUnsetRect;
  // The size is a copy, so a repaint leaves the stored font size alone although it may move the
  // box.
  int32_t ret = drawText(0, m_geoRect, &out, m_penColor, &size, 1, layer);
  if (ret != m_sourceId) {
    GEO_LOG_ERROR("[GEO]DrawText::RePaintGeoElement draw failed:%s,ret:%d,LayerPos:%d,line:%d",
                  getGeoDescribe().c_str(), ret, layer, tag);
    return -3;
  }
  // The renders hand back where the text went; a render that leaves it
  // unset keeps the box where it is.
  if (out.IsValid()) m_geoRect = out;
  if (layer != m_lastLayer) {
    GEO_LOG_WARNING("[GEO]DrawText::RePaintGeoElement change layer:%s,LayerPos:%d,proLayer:%d,pCount:%d,line:%d",
                    getGeoDescribe().c_str(), layer, m_lastLayer, m_repaintCount, tag);
    m_repaintCount = 0;
    m_lastLayer = layer;
  }
  ++m_repaintCount;
  const int64_t used = GetTickMs() - start;
  if (used > 3)
    GEO_LOG_ERROR("[GEO]DrawText::RePaintGeoElement %s,userTime:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(used));
  return 0;
}

int32_t MediaDrawText::MoveGeoElement(GEO_DrawActionParam* p) { return MoveFrame(p, "DrawText"); }

// No outline test follows, so a point anywhere in the turned box is a hit.
bool MediaDrawText::CheckeSelected(GEO_Point* point, void*, int32_t) {
  GEO_Point q;
  return HitInFrame(point, &q, "DrawText");
}

// Nothing is sent and the user does not matter, since DrawGeoElement puts the whole text into one
// command.
void MediaDrawText::SetForceFinish(uint8_t) {
  if (m_geoStatus >= GEO_STATUS_FINISH) {
    GEO_LOG_WARNING("[GEO]:DrawText SetForceFinish failed %s m_geoGeoStatus is error:%d", getGeoDescribe().c_str(),
                    m_geoStatus);
    return;
  }
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  GEO_LOG_WARNING("[GEO]:DrawText SetForceFinish %s,rect:%s", getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str());
}

// Kind, colour and width are ignored, so the handle alone decides what a valid point does.
int32_t MediaDrawText::EditeGeoData(int32_t, uint32_t, int32_t, GEO_Point point, GEO_Rect* repaintArea,
                                    int32_t mouseStatus) {
  m_lastActivity = GetTickMs();
  if (!point.IsValid()) return 0;
  return EditFrame(m_edit, point, repaintArea, mouseStatus, "DrawText");
}

// ------------------------------------------------------------ records

int32_t MediaDrawText::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) {
  // An empty text means the box may still wait for its detail record, so it has nothing to pass
  // on.
  if (m_geoStatus >= GEO_STATUS_DELETE || m_sourceId < 0 || m_text.empty()) return 0;
  if (m_text.size() > static_cast<size_t>(kMaxTextLength)) {
    GEO_LOG_ERROR("[GEO]DrawText::SerlizeDataInfo text too long:%s,len:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(m_text.size()));
    return 0;
  }
  // The length is that of the detail form, so a summary too needs a buffer able to hold the whole
  // text.
  const int32_t need = GetSerlizeDataLen();
  if (WriteRecordHead("DrawText", buffer, length, need, kFinishAfterMs) != 0) return -5;
  if (m_geoStatus < GEO_STATUS_FINISH) return kGeoHeaderSize;
  const int32_t n = static_cast<int32_t>(m_text.size());
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  uint32_t angleBits;
  std::memcpy(&angleBits, &m_angle, sizeof angleBits);
  w.U32(angleBits);
  w.U8(m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0);
  w.U8(static_cast<uint8_t>(m_fType));
  w.U8(static_cast<uint8_t>(m_lineWidth));
  // The length takes the upper 15 bits and the form the lowest: 5 bytes of text give 11 in a
  // detail and 10 in a summary. kMaxTextLength must therefore not exceed 32767.
  w.U16(static_cast<uint16_t>(n << 1 | (detail ? 1 : 0)));
  if (detail) {
    w.I16(static_cast<int16_t>(m_geoRect.left));
    w.I16(static_cast<int16_t>(m_geoRect.right));
    w.I16(static_cast<int16_t>(m_geoRect.top));
    w.I16(static_cast<int16_t>(m_geoRect.bottom));
    // The text starts 17 bytes past the header: 4 for the angle, 3 for the codes, 2 for the length
    // word and 8 for the rectangle. The reader finds it through kRecordFixedSize and kDetailExtra,
    // which have to agree with this.
    std::memcpy(buffer + kGeoHeaderSize + w.position(), m_text.data(), m_text.size());
    return kRecordFixedSize + kDetailExtra + n;
  }
  w.I16(static_cast<int16_t>(m_geoRect.left));
  w.I16(static_cast<int16_t>(m_geoRect.top));
  return kRecordFixedSize + kSummaryExtra;
}

void MediaDrawText::SynGeoDataToOther() { SendSyncRecord("DrawText", kSyncWaitMs); }

// A summary knows no right or bottom edge, so only its corner and angle count; colour and size are
// compared for a detail.
bool MediaDrawText::differsFrom(const GEO_Rect& rect, bool summary, uint32_t color, int32_t size,
                                float angle) const {
  const bool place = summary ? (rect.left != m_geoRect.left || rect.top != m_geoRect.top) : rect != m_geoRect;
  return place || angle != m_angle || (!summary && (color != m_penColor || size != m_lineWidth));
}

namespace {

// The text length a readable record of a box states, and whether it is the
// detail form; false for a record that reads no text (too short, or a
// header of a box being drawn or deleted: those stop at the header).
bool StatedText(const uint8_t* buffer, int32_t length, int32_t* textLength, bool* detail) {
  GEO_GeoIndent header;
  bool selected = false;
  int32_t state = 0;
  if (buffer == nullptr || length < MediaDrawText::kRecordFixedSize ||
      MediaDrawBase::S_UnSerlizeGeoHeaderInfo(buffer, length, &header, &selected, &state) < 0 ||
      state == GEO_HEADER_DRAWING || state == GEO_HEADER_DELETED)
    return false;
  // The length word closes the fixed part, low byte first. Bytes 0x0B 0x00 give 11, which is 5
  // bytes of text in detail form.
  const int32_t at = MediaDrawText::kRecordFixedSize - 2;
  const uint16_t word = static_cast<uint16_t>(buffer[at] | (buffer[at + 1] << 8));
  *textLength = word >> 1;
  *detail = (word & 1) != 0;
  return true;
}

}  // namespace

// Foretells the two revivals in UnSerlizeDataInfo: MeetRecordWhileDeleted for the local
// participant's boxes, the reset to FINISH for the others. A change to either belongs here too.
bool MediaDrawText::broughtBackByRecord() const {
  if (m_geoStatus < GEO_STATUS_DELETE) return false;
  // A box of the local participant's comes back only where another user
  // deleted it.
  return !hasLocalAuthority() ||
         (m_geoStatus == GEO_STATUS_DELETE && m_deleteUserId != static_cast<uint8_t>(m_manageId));
}

// Returns the size the box will have once the record is applied, not the increase; 0 means nothing
// is to be kept, and recordLength is then left untouched. A box with 20 bytes of text meeting a
// 50-byte detail counts 20, an empty one 50, plus the fixed parts.
int32_t MediaDrawText::GrowthOfRecord(const uint8_t* buffer, int32_t length, int32_t* recordLength) const {
  int32_t n = 0;
  bool detail = false;
  if (!StatedText(buffer, length, &n, &detail) || n == 0) return 0;  // a record without text
  // A box that is not live and that the record leaves so (our own, deleted
  // here) keeps nothing more, whatever the record's form.
  if (m_geoStatus >= GEO_STATUS_DELETE && !broughtBackByRecord()) return 0;
  if (!detail) {
    // A summary gives a live box nothing to keep; one that brings back a
    // box that is not live (deleted, or refused by its render) brings back
    // the text the box kept, and the box costs its owner all of it again.
    if (!broughtBackByRecord()) return 0;
    *recordLength = kRecordFixedSize + kSummaryExtra;
    return static_cast<int32_t>(m_text.size()) + kRecordFixedSize + kDetailExtra;
  }
  *recordLength = kRecordFixedSize + kDetailExtra + n;
  // A box that has its text keeps it (the record only places and styles
  // it): it holds what it holds now, whatever text the record carries.
  const int32_t kept = m_text.empty() ? n : static_cast<int32_t>(m_text.size());
  return kept + kRecordFixedSize + kDetailExtra;  // GetSerlizeDataLen once applied
}

// Tells what the box will cost once its detail arrives: a summary announcing 50 bytes yields 50
// plus the fixed parts, though the summary itself carries none of the text.
int32_t MediaDrawText::WholeSizeOfSummary(const uint8_t* buffer, int32_t length, int32_t* recordLength) const {
  int32_t n = 0;
  bool detail = false;
  if (!StatedText(buffer, length, &n, &detail) || n == 0 || detail) return 0;
  *recordLength = kRecordFixedSize + kSummaryExtra;
  return n + kRecordFixedSize + kDetailExtra;  // GetSerlizeDataLen with the text it announces
}

int32_t MediaDrawText::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                                         int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                                         uint16_t remoteSequence, uint8_t* localDelete) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  RecordHead head;
  int32_t ret = ReadRecordHead("DrawText", buffer, length, kRecordFixedSize - kGeoHeaderSize, repaintArea,
                               remoteSequence, localDelete, &head);
  if (ret != 0) return ret;
  const GEO_GeoIndent& h = head.header;
  if (length < kRecordFixedSize) {
    GEO_LOG_ERROR("[GEO]DrawText::UnSerlizeDataInfo buff is not enough 2:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordFixedSize);
    return -2;
  }
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  uint32_t angleBits = r.U32();
  float angle;
  std::memcpy(&angle, &angleBits, sizeof angle);
  const uint8_t colorIndex = r.U8();
  const uint32_t color = m_sourceManage ? m_sourceManage->GetColor(colorIndex) : 0xff000000;
  m_fType = r.U8();
  const int32_t size = r.U8();
  const uint16_t word = r.U16();
  const int32_t n = word >> 1;
  const bool detail = (word & 1) != 0;
  // SerlizeDataInfo does not write a length of zero; such a record ends with its fixed part.
  if (n == 0) return kRecordFixedSize;
  const int32_t need = kRecordFixedSize + (detail ? kDetailExtra + n : kSummaryExtra);
  if (length < need) {
    GEO_LOG_ERROR("[GEO]DrawText::UnSerlizeDataInfo recv detail bufflen error:%s,bufflen:%d,needLen:%d %s",
                  getGeoDescribe().c_str(), length, need, detail ? "detail" : "summary");
    return -3;
  }
  // In a summary right and bottom stay unset, so below only left and top may be used from it.
  GEO_Rect rect = kUnsetRect;
  rect.left = r.I16();
  if (detail) {
    rect.right = r.I16();
    rect.top = r.I16();
    rect.bottom = r.I16();
  } else {
    rect.top = r.I16();
  }
  const char* textBytes = reinterpret_cast<const char*>(buffer + kRecordFixedSize + kDetailExtra);

  if (head.authority) {
    if (!head.notOlder) return need;
    // This may revive the box, so the comparison has to come after it.
    MeetRecordWhileDeleted("DrawText", remoteSequence, repaintArea, localDelete);
    if ((m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) &&
        differsFrom(rect, !detail, color, size, angle))
      SynGeoDataToOther();
    return need;
  }
  if (m_geoStatus >= GEO_STATUS_DELETE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  }
  const bool fresh = m_text.empty();
  if (fresh) {
    // Noted before the identity is overwritten, as the repaint area below depends on whether the
    // box was placed already.
    const bool unplaced = m_sourceId < 0;
    m_streamId = streamId;
    m_sourceId = h.sourceId;
    m_geoId = h.geoId;
    m_geoType = h.geoType;
    m_ownerId = static_cast<int8_t>(h.ownerId);
    // A summary for a box without text stops here, after the identity, and asks for the detail.
    // The text stays empty, so another summary asks again.
    if (!detail) {
      // Only the detail record has the text: ask for it.
      if (lostSet) {
        try {
          lostSet->insert(GetGeoIndent());
        } catch (const std::bad_alloc&) {
          // A failed insert loses this one request; the record still counts as read.
          GEO_LOG_ERROR("[GEO]DrawText::UnSerlizeDataInfo lost set full:%s", getGeoDescribe().c_str());
        }
      }
      GEO_LOG_WARNING("[GEO]DrawText::UnSerlizeDataInfo 设置补发请求:%s", getGeoDescribe().c_str());
      return need;
    }
    m_text.assign(textBytes, static_cast<size_t>(n));
    if (unplaced) *repaintArea = rect;
  }
  if (detail) {
    // A box that already has text keeps it and takes only style and place from a detail. An area
    // chosen further up is kept.
    if (color != m_penColor || size != m_lineWidth) {
      if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
      m_penColor = color;
      m_lineWidth = static_cast<int16_t>(size);
    }
    if (rect != m_geoRect || angle != m_angle) {
      if (!repaintArea->IsValid()) *repaintArea = m_geoRect.IsValid() ? m_geoRect : rect;
      m_geoRect = rect;
      m_angle = angle;
      m_penColor = color;
      m_lineWidth = static_cast<int16_t>(size);
    }
    if (m_geoStatus < GEO_STATUS_FINISH) {
      SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      *repaintArea = m_geoRect;
    }
    return need;
  }
  // Now the record is a summary for a box that has its text. Only the corner and the angle are
  // taken from it, not colour or size.
  if (rect.left == m_geoRect.left && rect.top == m_geoRect.top && angle == m_angle) return need;
  m_angle = angle;
  const bool wasValid = m_geoRect.IsValid();
  GEO_Rect old = m_geoRect;
  // The corner's shift moves the whole box and its size stays: 10,20 to 90,50 with a summary at
  // 15,18 shifts by (5,-2) and becomes 15,18 to 95,48.
  const int32_t dx = rect.left - m_geoRect.left, dy = rect.top - m_geoRect.top;
  m_geoRect.Offset(dx, dy);
  *repaintArea = wasValid ? old : m_geoRect;
  // The old area goes back to the caller, while the text is painted at its new place here unless
  // checkSkipRePaint says to skip it. A box that was unset is left to the caller.
  if (wasValid && !checkSkipRePaint(repaintArea)) RePaintGeoElement(work, workLength, 0, LAYER_DOWN, __LINE__);
  return need;
}
