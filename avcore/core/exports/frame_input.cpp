// PushFrame and the callback registrations (avcore_frame_input.h).
#include <atomic>

#include "avcore/core/exports/export_frame.h"
#include "avcore/include/avcore_frame_input.h"

using namespace avcore;

namespace {

// Media source codes of IZRMediaCallback::OnMediaFrame.
constexpr int kSourceRtp = 5;
// Serves the four receive classes and also frame type 1 of the send and live classes, so a sink
// cannot tell from this code which class a frame was pushed to.
constexpr int kSourceNetwork = 6;
constexpr int kSourceLive = 9;
constexpr int kMediaVideo = 0;
constexpr int kMediaAudio = 2;

// kIgnore and kInvalid both drop the frame; the difference is that PushFrame logs an error line
// for kInvalid. The export returns nothing, so that line is the host's one sign of a wrong frame
// type.
enum class Routing { kDeliver, kIgnore, kInvalid };

// `source` and `mediaType` count only with kDeliver. The other two routings fill them with 0,
// which is also kMediaVideo, so `routing` has to be tested first.
struct Route {
  Routing routing;
  int source;
  int mediaType;
};

// The routing table by registry code and frame type; codes outside it are
// dropped before the stream is looked up.
Route RouteOf(int code, int frameType) {
  // The same frame type means different things per class: 0 is ignored on VIDEO_SEND but delivered
  // with source 9 on LIVE, and 2 is delivered with source 5 on VIDEO_SEND but invalid on LIVE. The
  // receive classes do not look at the frame type.
  switch (code) {
    case VIDEO_SEND:
    case VIDEO_SENDMR:
      if (frameType == 0) return {Routing::kIgnore, 0, 0};
      if (frameType == 1) return {Routing::kDeliver, kSourceNetwork, kMediaVideo};
      if (frameType == 2) return {Routing::kDeliver, kSourceRtp, kMediaVideo};
      return {Routing::kInvalid, 0, 0};
    case VIDEO_RECV:
    case VIRTUAL_LAYER_RECV:
      return {Routing::kDeliver, kSourceNetwork, kMediaVideo};
    case AUDIO_RECV:
    case SOUND_BLEND_RECV:
      return {Routing::kDeliver, kSourceNetwork, kMediaAudio};
    case LIVE:
      if (frameType == 0) return {Routing::kDeliver, kSourceLive, kMediaVideo};
      if (frameType == 1) return {Routing::kDeliver, kSourceNetwork, kMediaVideo};
      return {Routing::kInvalid, 0, 0};
    default:
      return {Routing::kIgnore, 0, 0};
  }
}

// Must name the same codes as the cases of RouteOf. A code added only there would be dropped by
// PushFrame before its route is asked for; one added only here would be held and then ignored by
// the default case.
bool Routed(int code) {
  return code == VIDEO_SEND || code == VIDEO_SENDMR || code == VIDEO_RECV || code == VIRTUAL_LAYER_RECV ||
         code == AUDIO_RECV || code == SOUND_BLEND_RECV || code == LIVE;
}

// Only feeds the throttled log line.
std::atomic<unsigned> g_pushCount{0};

// The common frame of the registrations: `fn` null or the identifier not
// served gives -10001 with the lines the export names (a null text: no line).
template <class Fn, class Op>
int Registration(const char* name, int id, Fn fn, std::initializer_list<int> served, const char* nullText,
                 const char* notServedText, Op&& op) {
  // A null `nullText` switches off the whole null test, not just its line: a null callback then
  // goes on to `op`. Both texts are format strings whose one argument is `id`, so they may hold at
  // most one %d.
  if (fn == nullptr && nullText != nullptr) {
    LogError(nullText, id);
    return kBadArgument;
  }
  if (!IdIn(id, served)) {
    if (notServedText != nullptr) LogError(notServedText, id);
    return kBadArgument;
  }
  return DispatchToStream(ExportFrame{name}, id, op);
}

// An initializer_list only refers to its elements. At namespace scope the array behind it lives as
// long as the program, so copies may be passed down the frame freely.
constexpr std::initializer_list<int> kSendStreams = {VIDEO_SEND, AUDIO_SEND, SOUND_BLEND_SEND};
constexpr std::initializer_list<int> kRawPictureStreams = {VIDEO_SEND, VIDEO_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND,
                                                           VIRTUAL_LAYER_RECV};

// Send-callback registrations also refuse identifiers above 700 as "invalid".
template <class Fn, class Op>
int SendRegistration(const char* name, int id, Fn fn, bool logNotServed, Op&& op) {
  // The name is joined in here while %d stays for LogError to fill. Both strings are locals that
  // outlive the Registration call below, which gets a bare pointer into `notServed`.
  std::string invalid = std::string("[AvCore] : ") + name + " streamID[%d] invalid or fun is NULL";
  std::string notServed = std::string("[AvCore] : ") + name + " streamID[%d] is not exist";
  // This range is wider than the served classes. Identifier 650, in the live block, passes here
  // and is refused by the class test in Registration; 701 is refused here with the "invalid" line.
  if (fn == nullptr || id < 1 || id > 700) {
    LogError(invalid.c_str(), id);
    return kBadArgument;
  }
  return Registration(name, id, fn, kSendStreams, nullptr, logNotServed ? notServed.c_str() : nullptr, op);
}

}  // namespace

extern "C" {

void PushFrame(int streamID, int frameType, const uint8_t* frame, int frameLen) {
  if (frame == nullptr || frameLen <= 0) {
    LogError("[AvCore] : PushFrame  pFrame is NULL or frameLen[%d] is error", frameLen);
    return;
  }
  // fetch_add returns the count before the addition, so the line comes with the 500th, 1000th, ...
  // push that passed the argument test, counted over all streams together. Relaxed order is enough
  // because nothing else is published through the counter.
  if (g_pushCount.fetch_add(1, std::memory_order_relaxed) % 500 == 499)
    LogMessage("[AvCore] : PushFrame Data streamID[%d], FrameType[%d], pFrame[%p], frameLen[%d]", streamID, frameType,
               static_cast<const void*>(frame), frameLen);
  int code = StreamCodeOfId(streamID);
  // The drops from here to the route are silent, and the stream is held directly instead of
  // through DispatchToStream, which would write a Success line for every frame.
  if (!Routed(code)) return;
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return;
  // The hold lasts until the function returns, so OnMediaFrame runs inside it: a slow sink keeps
  // the stream's list locked and delays a deletion.
  HeldStream held(registry, streamID);
  if (held.stream() == nullptr) return;
  Route route = RouteOf(code, frameType);
  if (route.routing == Routing::kInvalid) {
    LogError("[AvCore] : PushFrame FrameType[%d] Invalid ", frameType);
    return;
  }
  if (route.routing != Routing::kDeliver) return;
  if (IZRMediaCallback* sink = held.stream()->GetMediaCallback())
    sink->OnMediaFrame(route.source, route.mediaType, frame, frameLen);
}

int RegisterFrameSendFunc(int streamID, FrameSendFunc fn) {
  return SendRegistration("RegisterFrameSendFunc", streamID, fn, true,
                          [&](IIStream* s) { return s->RegisterFrameSendFunc(fn); });
}

int UnRegisterFrameSendFunc(int streamID, FrameSendFunc fn) {
  return SendRegistration("UnRegisterFrameSendFunc", streamID, fn, true,
                          [&](IIStream* s) { return s->UnRegisterFrameSendFunc(fn); });
}

// Passes false for `logNotServed`: an identifier within 1-700 but outside the three send classes
// gets -10001 without a line, where RegisterFrameSendFunc logs one.
int RegisterFrameSendTypeFunc(int streamID, FrameSendTypeFunc fn) {
  return SendRegistration("RegisterFrameSendTypeFunc", streamID, fn, false,
                          [&](IIStream* s) { return s->RegisterFrameSendTypeFunc(fn); });
}

int UnRegisterFrameSendTypeFunc(int streamID, FrameSendTypeFunc fn) {
  return SendRegistration("UnRegisterFrameSendTypeFunc", streamID, fn, false,
                          [&](IIStream* s) { return s->UnRegisterFrameSendTypeFunc(fn); });
}

// The export takes `sd` first while the stream's operation takes `hd` first, so the swap in the
// call below is needed.
int SetMRStreamMediaCallback(int streamID, FrameSendTypeFunc sd, FrameSendTypeFunc hd) {
  // The stream refuses a null callback itself.
  return Registration("SetMRStreamMediaCallback", streamID, hd, {VIDEO_SENDMR, VIRTUAL_LAYER_SEND}, nullptr,
                      "[AvCore] : SetMRStreamMediaCallback streamID[%d] is not exist",
                      [&](IIStream* s) { return s->RegisterMRFrameSendTypeFunc(hd, sd); });
}

int RegisterRawMediaFrameCallback(int streamID, RawMediaFrameCallback cb) {
  return Registration("RegisterRawMediaFrameCallback", streamID, cb, kRawPictureStreams,
                      "[AvCore] : RegisterRawMediaFrameCallback cb is NULL",
                      "[AvCore] : RegisterRawMediaFrameCallback streamID[%d] is not exist",
                      [&](IIStream* s) { return s->RegisterRawMediaFrameCallback(cb); });
}

int UnRegisterRawMediaFrameCallback(int streamID, RawMediaFrameCallback cb) {
  return Registration("UnRegisterRawMediaFrameCallback", streamID, cb, kRawPictureStreams, nullptr,
                      "[AvCore] : UnRegisterRawMediaFrameCallback streamID[%d] is not exist",
                      [&](IIStream* s) { return s->UnRegisterRawMediaFrameCallback(cb); });
}

// A null callback is refused before the stream is reached, so this export cannot be used to clear
// one.
int SetDeviceLostCallback(int streamID, DeviceLostCallback cb) {
  return Registration("SetDeviceLostCallback", streamID, cb,
                      {VIDEO_SEND, AUDIO_SEND, SOUND_BLEND_SEND, AUDIO_RECV, SOUND_BLEND_RECV, VIDEO_SENDMR,
                       VIRTUAL_LAYER_SEND},
                      "[AvCore] : SetDeviceLostCallback devLostCB is NULL",
                      "[AvCore] : SetDeviceLostCallback streamID[%d] is not exist",
                      [&](IIStream* s) { return s->SetDeviceLostCallback(cb); });
}

}  // extern "C"
