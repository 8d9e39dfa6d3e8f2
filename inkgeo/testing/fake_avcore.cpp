/*
 * Stands in for the drawing engine in memory: the C functions at the end forward to one shared
 * instance that holds streams, their sources with window areas, callbacks and a record of the
 * calls. Element and Command copy the incoming record, pass it through RenderElement or
 * RenderCommand once per render, and return the last render's result. A test calls Reset, adds a
 * stream and then its sources, and reads the records afterwards. One mutex guards this state and
 * is held while a hook runs, so a hook must not call back into the instance.
 */
#include "inkgeo/testing/fake_avcore.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace inkgeo::testing {

namespace {

constexpr int32_t kRefused = -1;
// These two limits bound only what is copied into the records; the conversion of a curve in
// RenderElement still covers its full pointCount.
constexpr int32_t kMaxCopiedPoints = 1 << 20;
constexpr size_t kMaxCopiedText = 4096;

bool InBlock(int32_t id, int32_t first, int32_t last) { return id >= first && id <= last; }

// All four edges belong to the rectangle, so windows that share an edge both contain the points on
// it.
bool Contains(const GEO_Rect& r, const GEO_Point& p) {
  return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}

GEO_Point ToSource(const GEO_Rect& window, const GEO_Point& p) { return {p.x - window.left, p.y - window.top}; }

GEO_Rect ToSource(const GEO_Rect& window, const GEO_Rect& r) {
  return {r.left - window.left, r.top - window.top, r.right - window.left, r.bottom - window.top};
}

// Questions are answered once per record, by the first render, whereas other commands run on each
// render.
bool IsQuestion(uint32_t type) {
  return type == CMD_CHECK_SELECT || type == CMD_BOUND_CHECK || type == CMD_COORD_TRANSLATE;
}

// Keeps what fits a 16-bit answer field: -1 stays -1, but 70000 would become 4464.
int16_t Low16(int32_t v) { return static_cast<int16_t>(v & 0xffff); }

}  // namespace

bool IsAnnotationStreamId(int32_t id) {
  return InBlock(id, 1, 100) || InBlock(id, 1201, 1300) || InBlock(id, 1301, 1400) || InBlock(id, 1401, 1500);
}

// The angle is in degrees and is negated, so with y growing downwards a positive angle turns the
// point counterclockwise on screen. Turning (20,10) by 90 about (10,10) gives (10,0). Adding a
// half before truncating rounds non-negative results to the nearest integer.
GEO_Point ReversePoint(float angle, GEO_Point point, GEO_Point center) {
  double t = -static_cast<double>(angle) * 3.14159265358979323846 / 180.0;
  double dx = double(point.x) - center.x, dy = double(point.y) - center.y;
  double x = center.x + dx * std::cos(t) - dy * std::sin(t);
  double y = center.y + dx * std::sin(t) + dy * std::cos(t);
  return {static_cast<int32_t>(std::trunc(x + 0.5)), static_cast<int32_t>(std::trunc(y + 0.5))};
}

FakeAvCore& FakeAvCore::Instance() {
  static FakeAvCore* instance = new FakeAvCore;  // never destroyed: exports may run at exit
  return *instance;
}

// Callbacks go too, since they are kept in the streams. A test that wants to keep its streams and
// hooks uses ClearRecords instead.
void FakeAvCore::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.clear();
  elements_.clear();
  commands_.clear();
  element_hook_ = nullptr;
  command_hook_ = nullptr;
  init_result_ = 0;
  init_calls_ = 0;
}

// A stream with 0 renders exists but refuses elements and commands, because no render runs to
// change the starting result.
void FakeAvCore::AddStream(int32_t streamId, int renders) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back({streamId, std::clamp(renders, 0, 2), {}});
}

void FakeAvCore::RemoveStream(int32_t streamId) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(streams_, [streamId](const Stream& s) { return s.id == streamId; });
}

void FakeAvCore::AddSource(int32_t streamId, int32_t sourceId, GEO_Rect windowArea) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown stream is passed over silently, so AddStream has to come first.
  if (Stream* s = FindStream(streamId)) s->sources.push_back({sourceId, windowArea});
}

void FakeAvCore::SetElementHook(ElementHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  element_hook_ = std::move(hook);
}

void FakeAvCore::SetCommandHook(CommandHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_hook_ = std::move(hook);
}

void FakeAvCore::SetInitResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_result_ = result;
}

// Returns a copy made under the lock, so later calls or ClearRecords do not disturb a caller that
// is still reading it.
std::vector<RecordedElement> FakeAvCore::elements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elements_;
}

std::vector<RecordedCommand> FakeAvCore::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<RecordedCommand> FakeAvCore::commands(uint32_t cmdType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedCommand> out;
  for (const RecordedCommand& c : commands_)
    if (c.command.head.cmdType == cmdType) out.push_back(c);
  return out;
}

void FakeAvCore::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  elements_.clear();
  commands_.clear();
}

int FakeAvCore::initCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_calls_;
}

LayoutCallback FakeAvCore::layoutCallback(int32_t streamId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(streamId);
  return s ? s->layout : nullptr;
}

ScreenStyleCallback FakeAvCore::screenStyleCallback(int32_t streamId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(streamId);
  return s ? s->screenStyle : nullptr;
}

int FakeAvCore::NotifyRenderReady(int32_t streamId, int32_t renderIndex) {
  // The lookup releases the mutex before the callback runs, so the callback may itself draw or
  // register.
  LayoutCallback cb = layoutCallback(streamId);
  if (cb == nullptr) return -1;
  const LayoutState ready{0, 0};
  return cb(renderIndex, &ready, 1);
}

int FakeAvCore::NotifyScreenStyle(int32_t streamId, int32_t sourceId, int32_t style) {
  ScreenStyleCallback cb = screenStyleCallback(streamId);
  if (cb == nullptr) return -1;
  cb(sourceId, style);
  return 0;
}

FakeAvCore::Stream* FakeAvCore::FindStream(int32_t id) {
  for (Stream& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

const FakeAvCore::Stream* FakeAvCore::FindStream(int32_t id) const {
  for (const Stream& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

int FakeAvCore::Init(const AvCoreInitParam* param) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the checks, so refused calls show up in initCalls() as well.
  ++init_calls_;
  if (param == nullptr || param->reportFunCallBack == nullptr) return kAvBadRecord;
  return init_result_;
}

int FakeAvCore::RegisterLayout(int32_t streamId, LayoutCallback cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is judged before the lookup: an id outside the known blocks is refused, while a valid
  // id without a stream gives kAvNoStream.
  if (cb == nullptr || !IsAnnotationStreamId(streamId)) return kRefused;
  Stream* s = FindStream(streamId);
  if (s == nullptr) return kAvNoStream;
  s->layout = cb;
  return 0;
}

int FakeAvCore::RegisterScreenStyle(int32_t streamId, ScreenStyleCallback cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids 1401 to 1500 are refused here although RegisterLayout takes them. Unlike there, a null
  // callback is accepted and clears the old one.
  if (!InBlock(streamId, 1201, 1400)) return kRefused;
  Stream* s = FindStream(streamId);
  if (s == nullptr) return kAvNoStream;
  s->screenStyle = cb;
  return 0;
}

// ------------------------------------------------------------ elements

int FakeAvCore::Element(int32_t streamId, DrawElementParam* e) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordedElement rec;
  rec.streamId = streamId;
  if (e != nullptr) {
    // Copied before rendering, so the record shows what the caller sent and not the converted
    // coordinates. Points and text are copied separately because the caller's pointers may not
    // outlive the call.
    rec.element = *e;
    if (e->elementType == ELEMENT_CURVE_PATH && e->curve.points != nullptr && e->curve.pointCount > 0)
      rec.curvePoints.assign(e->curve.points, e->curve.points + std::min(e->curve.pointCount, kMaxCopiedPoints));
    if (e->elementType == ELEMENT_TEXT && e->text.text != nullptr)
      rec.text.assign(e->text.text, strnlen(e->text.text, kMaxCopiedText));
  }
  int32_t result = kRefused;
  const Stream* s = FindStream(streamId);
  if (!IsAnnotationStreamId(streamId) || e == nullptr)
    result = kRefused;
  else if (s == nullptr)
    result = kAvNoStream;
  else
    for (int render = 0; render < s->renders; ++render) result = RenderElement(*s, render, e);
  rec.result = result;
  elements_.push_back(std::move(rec));
  return result;
}

// The hook is asked first and on each render; without an answer from it, the element is matched to
// a source, its converted coordinates are filled in and the source id is returned.
int32_t FakeAvCore::RenderElement(const Stream& s, int render, DrawElementParam* e) {
  if (element_hook_) {
    if (std::optional<int32_t> answer = element_hook_(s.id, render, e)) {
      // Zero means not yet answered, so the first non-zero answer stays in the record.
      if (e->result == 0) e->result = Low16(*answer);
      return *answer;
    }
  }
  if (e->layerPos != LAYER_DOWN && e->layerPos != LAYER_UP) return kRefused;
  // A second render takes the first one's conversion from window coordinates.
  if (e->transFlag != 1 && e->result != 0) return e->result;

  const Source* source = nullptr;
  GEO_Rect window{0, 0, 0, 0};
  // With transFlag 1 the coordinates are already the source's and the id names it. Otherwise they
  // are window coordinates and the source must be found by position.
  if (e->transFlag == 1) {
    for (const Source& src : s.sources)
      if (src.id == e->sourceId) source = &src;
    if (source == nullptr) return kRefused;
  } else {
    // The source under the element's anchor: the start point, the first
    // point of a path, the centre of a laser dot, else the top-left corner.
    GEO_Point anchor = kUnsetPoint;
    switch (e->elementType) {
      case ELEMENT_LINE: anchor = e->line.startPt; break;
      case ELEMENT_CURVE_PATH:
        if (e->curve.points && e->curve.pointCount > 0) anchor = e->curve.points[0];
        break;
      case ELEMENT_LASER_POINT: anchor = e->laser.centerPt; break;
      // Rectangles, pictures and texts are read through the ellipse member too, as in the
      // conversion below, so their records must keep rect and transRect in the same place.
      default: anchor = e->ellipse.rect.TopLeft(); break;
    }
    // There is no break, so where windows overlap the source added last wins.
    for (const Source& src : s.sources)
      if (Contains(src.window, anchor)) source = &src;
    if (source == nullptr) return kRefused;
    window = source->window;
    // A line must lie in one source with both ends; one that starts inside and ends outside is
    // refused.
    if (e->elementType == ELEMENT_LINE && !Contains(window, e->line.endPt)) return kRefused;
  }

  switch (e->elementType) {
    case ELEMENT_LINE:
      e->line.transStartPt = e->transFlag == 1 ? e->line.startPt : ToSource(window, e->line.startPt);
      e->line.transEndPt = e->transFlag == 1 ? e->line.endPt : ToSource(window, e->line.endPt);
      break;
    case ELEMENT_CURVE_PATH:
      // transPoints belongs to the caller and must have room for pointCount points. A null array
      // skips the conversion but not the answer.
      if (e->transFlag != 1 && e->curve.transPoints != nullptr && e->curve.points != nullptr)
        for (int32_t i = 0; i < e->curve.pointCount; ++i)
          e->curve.transPoints[i] = ToSource(window, e->curve.points[i]);
      break;
    case ELEMENT_RECTANGLES:
    case ELEMENT_ELLIPSE:
    case ELEMENT_PICTURE:
    case ELEMENT_TEXT:
      e->ellipse.transRect = e->transFlag == 1 ? e->ellipse.rect : ToSource(window, e->ellipse.rect);
      break;
    case ELEMENT_LASER_POINT: {
      GEO_Point c = e->transFlag == 1 ? e->laser.centerPt : ToSource(window, e->laser.centerPt);
      int32_t w = e->penWidth;
      // A square reaching one pen width to each side: centre (50,10) with width 3 gives
      // 47,7,53,13.
      e->laser.laserRect = {c.x - w, c.y - w, c.x + w, c.y + w};
      break;
    }
    default: return kRefused;
  }
  if (e->result == 0) e->result = Low16(source->id);
  return source->id;
}

// ------------------------------------------------------------ commands

int FakeAvCore::Command(int32_t streamId, DrawCommandParam* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordedCommand rec;
  rec.streamId = streamId;
  if (c != nullptr) {
    // Taken before any render, so answer, answerCount and converted points appear here as the
    // caller set them.
    rec.command = *c;
    if (c->head.cmdType == CMD_CHECK_SELECT && c->checkSelect.points != nullptr && c->checkSelect.pointCount > 0)
      rec.points.assign(c->checkSelect.points,
                        c->checkSelect.points + std::min(c->checkSelect.pointCount, kMaxCopiedPoints));
    if (c->head.cmdType == CMD_SYNC_SOURCE && c->syncSource.sourceIds != nullptr && c->syncSource.count > 0)
      rec.sourceIds.assign(c->syncSource.sourceIds,
                           c->syncSource.sourceIds + std::min(c->syncSource.count, kMaxCopiedPoints));
  }
  int32_t result = kRefused;
  const Stream* s = FindStream(streamId);
  if (!IsAnnotationStreamId(streamId) || c == nullptr)
    result = kRefused;
  else if (s == nullptr)
    result = kAvNoStream;
  else
    for (int render = 0; render < s->renders; ++render) result = RenderCommand(*s, render, c);
  rec.result = result;
  commands_.push_back(std::move(rec));
  return result;
}

int32_t FakeAvCore::RenderCommand(const Stream& s, int render, DrawCommandParam* c) {
  DrawCommandHead& head = c->head;
  if (IsQuestion(head.cmdType)) {
    // The count decides, not the answer, because 0 is a real answer, for instance for no hit. A
    // record used for a second question needs its answerCount set back to 0.
    if (head.answerCount != 0) return head.answer;  // answered by the first render
    std::optional<int32_t> answer;
    if (command_hook_) answer = command_hook_(s.id, render, c);
    // A hook's answer replaces AnswerQuestion entirely, so a hook for CMD_COORD_TRANSLATE has to
    // fill transPoint itself.
    int32_t value = answer ? *answer : AnswerQuestion(s, c);
    head.answer = Low16(value);
    ++head.answerCount;
    return value;
  }
  if (command_hook_) {
    if (std::optional<int32_t> answer = command_hook_(s.id, render, c)) return *answer;
  }
  auto known = [&s](int32_t id) -> const Source* {
    for (const Source& src : s.sources)
      if (src.id == id) return &src;
    return nullptr;
  };
  switch (head.cmdType) {
    case CMD_CLEAR_BOARD: {
      // Counted on each render and before the lookup, so two renders leave 2 even when the command
      // is refused.
      ++head.answerCount;
      if (c->clearBoard.transFlag == 1) return known(head.sourceId) ? head.sourceId : kRefused;
      for (const Source& src : s.sources)
        if (Contains(src.window, c->clearBoard.point)) return src.id;
      return kRefused;
    }
    case CMD_SET_CLIP_REGION:
    case CMD_KEEP_CLIP_REGION:
    case CMD_RELEASE_CLIP_REGION:
      // Only source coordinates: the engine clears the areas it knows.
      if (c->clipRegion.transFlag != 1 || !c->clipRegion.rectA.IsValid()) return kRefused;
      // The area is in source coordinates already, so the converted one is a plain copy.
      c->clipRegion.transRect = c->clipRegion.rectA;
      return known(head.sourceId) ? head.sourceId : kRefused;
    case CMD_SYNC_SOURCE:
      if (c->syncSource.sourceIds == nullptr || c->syncSource.count < 1) return kRefused;
      ++head.answerCount;
      return 0;
    case CMD_REVERSE_POINT:
      if (head.sourceId < 1 || known(head.sourceId) == nullptr) return kRefused;
      c->reversePoint.transPoint = ReversePoint(c->reversePoint.angle, c->reversePoint.point,
                                                c->reversePoint.centralPt);
      return 0;
    case CMD_SAVE_SNAPSHOT: return 0;
    case CMD_SETBLACKGROUND:
      // Only a whiteboard knows a background; it needs the file.
      if (!InBlock(s.id, 1401, 1500) || access(c->path.path, R_OK) != 0) return kRefused;
      // A board without sources still succeeds, with 0 in place of a source id.
      return s.sources.empty() ? 0 : s.sources.front().id;
    default: return kRefused;
  }
}

int32_t FakeAvCore::AnswerQuestion(const Stream& s, DrawCommandParam* c) {
  const DrawCommandHead& head = c->head;
  const Source* source = nullptr;
  for (const Source& src : s.sources)
    if (src.id == head.sourceId) source = &src;
  switch (head.cmdType) {
    case CMD_COORD_TRANSLATE:
      // The point must lie inside the window of the named source; other sources are not tried.
      if (head.sourceId <= 0 || source == nullptr || !Contains(source->window, c->coordTranslate.point))
        return kRefused;
      c->coordTranslate.transPoint = ToSource(source->window, c->coordTranslate.point);
      return 0;
    case CMD_BOUND_CHECK:
      // In source coordinates the rectangle itself is not checked, and an unknown source gives 0,
      // not a refusal.
      if (c->boundCheck.transFlag == 1) return source ? head.sourceId : 0;
      // Both corners must lie in the same window, so a rectangle spanning two sources is refused.
      // The first match wins here, unlike in RenderElement.
      for (const Source& src : s.sources)
        if (Contains(src.window, c->boundCheck.rectA.TopLeft()) &&
            Contains(src.window, c->boundCheck.rectA.BottomRight()))
          return src.id;
      return kRefused;
    case CMD_CHECK_SELECT: return 0;  // not hit unless a hook says so
    default: return kRefused;
  }
}

}  // namespace inkgeo::testing

using inkgeo::testing::FakeAvCore;

extern "C" {

// Null records are passed on as they are, since the methods behind these functions check for them.
int AvCoreInit(const AvCoreInitParam* param) { return FakeAvCore::Instance().Init(param); }
int DrawElement(int streamID, DrawElementParam* param) { return FakeAvCore::Instance().Element(streamID, param); }
int DrawCommand(int streamID, DrawCommandParam* param) { return FakeAvCore::Instance().Command(streamID, param); }
int RegisterLayoutCallBack(int streamID, LayoutCallback cb) {
  return FakeAvCore::Instance().RegisterLayout(streamID, cb);
}
int RegisterScreenStyleCallBack(int streamID, ScreenStyleCallback cb) {
  return FakeAvCore::Instance().RegisterScreenStyle(streamID, cb);
}

}  // extern "C"
