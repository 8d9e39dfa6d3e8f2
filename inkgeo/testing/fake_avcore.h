// A fake of the media framework's annotation exports for the annotation
// engine's tests: it defines AvCoreInit, DrawElement, DrawCommand,
// RegisterLayoutCallBack and RegisterScreenStyleCallBack, so a test program
// links it in place of AvCore. It keeps AvCore's rules for stream ids (-1
// outside the annotation ranges, -9991 for a stream that does not exist,
// -1 when a stream has no render), hands each record to the stream's fake
// renders in turn, and records every call with a copy of what it was given
// (including the points, text and ids behind the record's pointers, which
// live only for the call).
//
// The fake renders answer as the real ones do for sources placed in a
// window at 1:1 scale: draw elements in source coordinates land on a known
// source, window coordinates are converted through the source's window
// rectangle, questions (commands 3, 4, 5) are answered once per record and
// the second render returns the stored answer, command 9 turns points
// exactly. A test changes any answer with a hook.
//
// One instance per process (the exports are C functions). Thread-safe: the
// engine's threads may draw while a test reads the records; hooks run under
// the fake's lock and must not call the exports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "avcore/include/avcore_annotation.h"
#include "avcore/include/avcore_init.h"
#include "avcore/include/draw_records.h"

namespace inkgeo::testing {

constexpr int32_t kAvNoStream = -9991;
constexpr int32_t kAvBadRecord = -10001;

// One DrawElement call: the record as it was handed over, the copied data
// behind its pointers, and the result.
struct RecordedElement {
  int32_t streamId = 0;
  DrawElementParam element{};
  std::vector<GEO_Point> curvePoints;  // ELEMENT_CURVE_PATH
  std::string text;                    // ELEMENT_TEXT
  int32_t result = 0;
};

// One DrawCommand call, likewise.
struct RecordedCommand {
  int32_t streamId = 0;
  DrawCommandParam command{};
  std::vector<GEO_Point> points;   // CMD_CHECK_SELECT
  std::vector<int32_t> sourceIds;  // CMD_SYNC_SOURCE
  int32_t result = 0;
};

// A hook may answer for render `renderIndex` (0 or 1) in place of the
// fake render; nullopt lets the fake render answer. For questions the
// answer-once rule still applies: the hook is asked only by the render
// that answers first.
using ElementHook = std::function<std::optional<int32_t>(int32_t streamId, int renderIndex, DrawElementParam* e)>;
using CommandHook = std::function<std::optional<int32_t>(int32_t streamId, int renderIndex, DrawCommandParam* c)>;

class FakeAvCore {
 public:
  static FakeAvCore& Instance();

  // Forgets streams, records, hooks and callbacks; AvCoreInit answers 0.
  void Reset();

  // A stream with `renders` (0 to 2) fake renders. Ids outside the
  // annotation ranges are accepted here and still refused by the exports.
  void AddStream(int32_t streamId, int renders = 1);
  void RemoveStream(int32_t streamId);
  // A source of the stream, shown at `windowArea` of the window at 1:1:
  // source point = window point - top-left of the area.
  void AddSource(int32_t streamId, int32_t sourceId, GEO_Rect windowArea);

  void SetElementHook(ElementHook hook);
  void SetCommandHook(CommandHook hook);
  void SetInitResult(int32_t result);

  std::vector<RecordedElement> elements() const;
  std::vector<RecordedCommand> commands() const;
  // The commands of one type, in call order.
  std::vector<RecordedCommand> commands(uint32_t cmdType) const;
  void ClearRecords();

  // What a stream does when a render starts (render index 1 or 2: one item
  // {0, 0}) or a frame's layout gives a screen style: calls the registered
  // callback on the calling thread, outside the fake's lock. The callback's
  // result, or -1 when none is registered.
  int NotifyRenderReady(int32_t streamId, int32_t renderIndex);
  int NotifyScreenStyle(int32_t streamId, int32_t sourceId, int32_t style);

  int initCalls() const;
  LayoutCallback layoutCallback(int32_t streamId) const;
  ScreenStyleCallback screenStyleCallback(int32_t streamId) const;

  // The exports' bodies.
  int Init(const AvCoreInitParam* param);
  int Element(int32_t streamId, DrawElementParam* e);
  int Command(int32_t streamId, DrawCommandParam* c);
  int RegisterLayout(int32_t streamId, LayoutCallback cb);
  int RegisterScreenStyle(int32_t streamId, ScreenStyleCallback cb);

 private:
  struct Source {
    int32_t id;
    GEO_Rect window;
  };
  struct Stream {
    int32_t id;
    int renders;
    std::vector<Source> sources;
    LayoutCallback layout = nullptr;
    ScreenStyleCallback screenStyle = nullptr;
  };

  FakeAvCore() = default;
  Stream* FindStream(int32_t id);
  const Stream* FindStream(int32_t id) const;
  int32_t RenderElement(const Stream& s, int render, DrawElementParam* e);
  int32_t RenderCommand(const Stream& s, int render, DrawCommandParam* c);
  int32_t AnswerQuestion(const Stream& s, DrawCommandParam* c);

  mutable std::mutex mutex_;
  std::vector<Stream> streams_;             // guarded by mutex_
  std::vector<RecordedElement> elements_;   // guarded by mutex_
  std::vector<RecordedCommand> commands_;   // guarded by mutex_
  ElementHook element_hook_;                // guarded by mutex_
  CommandHook command_hook_;                // guarded by mutex_
  int32_t init_result_ = 0;                 // guarded by mutex_
  int init_calls_ = 0;                      // guarded by mutex_
};

// The stream-id blocks of the annotation exports.
bool IsAnnotationStreamId(int32_t streamId);

// Command 9 as the renders compute it: `point` turned back by `angle`
// degrees around `center`, each coordinate rounded by adding 0.5 and
// truncating toward zero.
GEO_Point ReversePoint(float angle, GEO_Point point, GEO_Point center);

}  // namespace inkgeo::testing
