// Display, picture and notice exports (avcore_display.h).
#include <cstring>

#include "avcore/core/exports/export_frame.h"
#include "avcore/include/avcore_display.h"

using namespace avcore;

namespace {

// The kinds of stream whose picture can be mirrored. The window list below has the same kinds and
// WHITE_BOARD as well, so a whiteboard takes windows but no mirroring.
constexpr std::initializer_list<int> kMirrorStreams = {VIDEO_SEND, VIDEO_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND,
                                                       VIRTUAL_LAYER_RECV};
constexpr std::initializer_list<int> kWindowStreams = {VIDEO_SEND,         VIDEO_RECV,         VIDEO_SENDMR,
                                                       VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, WHITE_BOARD};
// The longest path accepted, in bytes without the terminator: 255 passes, 256 is refused.
constexpr int kDefaultPictureMax = 255;

}  // namespace

extern "C" {

int SetIsMirror(int streamID, int mirror) {
  return StreamExport("SetIsMirror", streamID, kMirrorStreams, [&](IIStream* s) { return s->SetIsMirror(mirror); });
}

// Hands StreamExport the name of the stream method, SetDisplayWindow, and not that of this export.
int AddDisplayWindow(int streamID, ZRWindowHandle window, int aspx, int aspy) {
  return StreamExport("SetDisplayWindow", streamID, kWindowStreams,
                      [&](IIStream* s) { return s->SetDisplayWindow(window, aspx, aspy); });
}

int RemoveDisplayWindow(int streamID, ZRWindowHandle window, int a, int b) {
  return StreamExport("RemoveDisplayWindow", streamID, kWindowStreams,
                      [&](IIStream* s) { return s->RemoveDisplayWindow(window, a, b); });
}

int NotifyStopReceiving(int streamID, int reason) {
  if (!IdIn(streamID, {AUDIO_RECV, SOUND_BLEND_RECV, VIDEO_RECV, VIRTUAL_LAYER_RECV})) {
    LogMessage("The stream %d does not support NotifyStopReceiving", streamID);
    return 1;
  }
  // Only an AUDIO_RECV stream has its own result passed to the caller. The other three kinds
  // answer 0 once they have been called, whatever they returned.
  bool passResult = StreamCodeOfId(streamID) == AUDIO_RECV;
  return QuietDispatch(streamID, 1, [&](IIStream* s) {
    int ret = s->NotifyStopReceiving(reason);
    return passResult ? ret : 0;
  });
}

// A LIVE identifier is answered with 0 and nothing is registered. An unsupported kind and a
// missing stream both fall through to the last log line and kNoStream, so the caller cannot tell
// them apart.
int SetStreamTimeCB(int streamID, TimePointCallback cb) {
  if (StreamCodeOfId(streamID) == LIVE) return 0;
  int ret = kNoStream;
  if (IdIn(streamID, {VIDEO_SEND, VIDEO_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV, AUDIO_SEND,
                      AUDIO_RECV, SOUND_BLEND_SEND, SOUND_BLEND_RECV})) {
    // The return value tells whether the stream was there and ret carries its answer, so a
    // stream's own failure code is returned from inside this branch and not replaced by kNoStream.
    if (CallIfPresent(streamID, &ret, [&](IIStream* s) { return s->SetTimeCallBack(cb); })) {
      if (ret == 0)
        LogMessage("[AvCore]: SetTimeCallBack streamID[%d] success", streamID);
      else
        LogError("[AvCore]: SetTimeCallBack streamID[%d] failed", streamID);
      return ret;
    }
  }
  LogError("[AvCore] : SetStreamTimeCB streamID[%d] is not exist", streamID);
  return kNoStream;
}

// A null callback is refused before the stream is looked up, so this export cannot be used to take
// a registered callback away.
int RegisterAudioDBCallback(int streamID, AudioDBCallback cb) {
  if (cb == nullptr) {
    LogError("RegisterAudioDBCallback Invalid callback");
    return 1;
  }
  if (!IdIn(streamID, {AUDIO_SEND, SOUND_BLEND_SEND, AUDIO_RECV, SOUND_BLEND_RECV})) {
    LogError("The stream %d dose not support RegisterAudioDBCallback", streamID);
    return 1;
  }
  return QuietDispatch(streamID, 1, [&](IIStream* s) { return s->RegisterAudioDBCallback(cb); });
}

int SetVideoZoomScale(int streamID, float x, float y, float scale) {
  LogMessage("[AvCore] : SetVideoZoomScale streamID[%d], x_position[%f], y_position[%f], scalefactor[%f]", streamID,
             static_cast<double>(x), static_cast<double>(y), static_cast<double>(scale));
  return 0;
}

int SetVideoMove(int streamID, float tx, float ty) {
  LogMessage("[AvCore] : SetVideoMove streamID[%d], tx[%f], ty[%f]", streamID, static_cast<double>(tx),
             static_cast<double>(ty));
  return 0;
}

int GetActualVideoZoomScale(int streamID, float* scale) { return 0; }

int SetVideoZoomInterval(int streamID, float minScale, float maxScale) { return 0; }

int SetDefaultPicture(int kind, const char* path) {
  // Indexed by kind, so the order of the texts is part of the interface: 0 is no data, 1 a poor
  // local network, 2 a poor remote one.
  static const char* const kTexts[] = {
      "[AvCore] SetDefaultPicture default picture when no data : %s",
      "[AvCore] SetDefaultPicture default picture when local network poor : %s",
      "[AvCore] SetDefaultPicture default picture when remote network poor : %s",
  };
  if (path == nullptr) {
    LogError("[AvCore] SetDefaultPicture invalid image path");
    return -1;
  }
  // Looking one byte past the limit is enough to tell a path that fits from a longer one: a path
  // of 300 bytes gives 256 here, while the log line reports the full 300.
  size_t length = strnlen(path, kDefaultPictureMax + 1);
  if (length > kDefaultPictureMax) {
    LogError("[AvCore] SetDefaultPicture image path too long : %d", static_cast<int>(std::strlen(path)));
    return -1;
  }
  // Keeps kind inside the three entries of kTexts, so it has to come before the lookup below.
  if (kind < 0 || kind > 2) {
    LogError("[AvCore] SetDefaultPicture unknown picture type");
    return -1;
  }
  SetDefaultPicturePath(kind, path);
  LogMessage(kTexts[kind], path);
  return 0;
}

}  // extern "C"
