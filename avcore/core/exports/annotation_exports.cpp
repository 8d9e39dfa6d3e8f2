// Annotation exports (avcore_annotation.h). The draw exports run for every
// stroke: they log only failures to find the stream.
#include "avcore/core/exports/export_frame.h"
#include "avcore/include/avcore_annotation.h"

using namespace avcore;

namespace {

constexpr int kNotServed = -1;
constexpr std::initializer_list<int> kDrawStreams = {VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, WHITE_BOARD, VIDEO_SEND};

// Holds the stream and answers op's result; -9991 with the export's line
// when there is no registry or no such stream (the two are not told apart).
template <class Op>
int OnHeldStream(const char* name, int id, Op&& op) {
  if (StreamManager* registry = FrameworkRegistry()) {
    HeldStream held(registry, id);
    if (held.stream() != nullptr) return op(held.stream());
  }
  LogError("[AvCore] : %s %s streamID[%d] is not exist", name, StreamClassOfId(id), id);
  return kNoStream;
}

}  // namespace

extern "C" {

int DrawElement(int streamID, DrawElementParam* param) {
  if (!IdIn(streamID, kDrawStreams)) {
    LogError("DrawElement Invalid streamid : %d", streamID);
    return kNotServed;
  }
  return OnHeldStream("DrawElement ", streamID, [&](IIStream* s) { return s->DrawElement(param); });
}

int DrawCommand(int streamID, DrawCommandParam* param) {
  if (!IdIn(streamID, kDrawStreams)) return kNotServed;
  return OnHeldStream("DrawCommand ", streamID, [&](IIStream* s) { return s->DrawCommand(param); });
}

int RegisterLayoutCallBack(int streamID, LayoutCallback cb) {
  if (!IdIn(streamID, kDrawStreams)) {
    LogError("[AvCore] : RegisterLayoutCallBack stream %d does not support", streamID);
    return kNotServed;
  }
  const char* cls = StreamClassOfId(streamID);
  return OnHeldStream("RegisterLayoutCallBack", streamID, [&](IIStream* s) {
    int ret = s->RegisterLayoutStateCallBack(cb);
    if (ret == 0)
      LogMessage("[AvCore] : RegisterLayoutCallBack %s streamID[%d] Success!", cls, streamID);
    else
      LogError("[AvCore] : RegisterLayoutCallBack %s streamID[%d] Failed, ret[%d]", cls, streamID, ret);
    return ret;
  });
}

int RegisterScreenStyleCallBack(int streamID, ScreenStyleCallback cb) {
  if (!IdIn(streamID, {VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV})) return kNotServed;
  return OnHeldStream("RegisterScreenStyleCallBack", streamID, [&](IIStream* s) {
    s->RegisterScreenStyleCallBack(cb);
    return 0;
  });
}

}  // extern "C"
