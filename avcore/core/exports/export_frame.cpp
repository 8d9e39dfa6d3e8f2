/*
 * Turns stream codes into class names for log lines and decides whether an identifier belongs to
 * the kinds an export serves.
 */
#include "avcore/core/exports/export_frame.h"

namespace avcore {

// An unknown code gives an empty text and not null, so the result can go straight to a %s.
const char* StreamClassName(int code) {
  switch (code) {
    case VIDEO_SEND: return "VideoSendStream";
    case VIDEO_RECV: return "VideoRecvStream";
    case AUDIO_SEND: return "AudioSendStream";
    case AUDIO_RECV: return "AudioRecvStream";
    case SOUND_BLEND_SEND: return "SoundBlendSendStream";
    case SOUND_BLEND_RECV: return "SoundBlendRecvStream";
    case LIVE: return "LiveStream";
    case VIDEO_SENDMR: return "VideoSendMRStream";
    case VIRTUAL_LAYER_SEND: return "VirtualLayerSendStream";
    case VIRTUAL_LAYER_RECV: return "VirtualLayerRecvStream";
    case WHITE_BOARD: return "WhiteBoardStream";
    default: return "";
  }
}

bool IdIn(int id, std::initializer_list<int> codes) {
  int code = StreamCodeOfId(id);
  // A code without a list is refused even when the caller names it in codes.
  if (!CodeHasList(code)) return false;
  for (int served : codes)
    if (served == code) return true;
  return false;
}

}  // namespace avcore
