// GetQos: the quality report of every registered stream (avcore_qos.h).
#include <atomic>
#include <cstring>
#include <string>

#include "avcore/core/exports/export_frame.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/stream_qos.h"
#include "avcore/include/avcore_qos.h"

using namespace avcore;

namespace {

// The sections of the report, in order; live and whiteboard are not reported.
constexpr int kSections[] = {VIDEO_SEND, VIDEO_SENDMR,     VIRTUAL_LAYER_SEND, VIDEO_RECV,      VIRTUAL_LAYER_RECV,
                             AUDIO_SEND, AUDIO_RECV,       SOUND_BLEND_SEND,   SOUND_BLEND_RECV};

// When the report was last written to the log (wall-clock ms).
std::atomic<int64_t> g_lastLogged{0};

QosEntryKind KindOf(int code) {
  switch (code) {
    case VIDEO_SEND: return QosEntryKind::kVideoSend;
    case VIDEO_RECV:
    case VIRTUAL_LAYER_RECV: return QosEntryKind::kVideoRecv;
    case AUDIO_SEND:
    case SOUND_BLEND_SEND: return QosEntryKind::kAudioSend;
    default: return QosEntryKind::kAudioRecv;
  }
}

// Appends the entries of one stream; a negative result ends the report
// (two-encoder streams only).
int AppendEntries(IIStream* s, int code, std::string* text) {
  StreamQosInfo hd;
  if (code == VIDEO_SENDMR) {
    int ret = s->GetQos(&hd, 0);
    if (ret < 0) {
      LogError("[AvCore] : GetQos HDQos Failed,ret=%d!", ret);
      return ret;
    }
    *text += TwoEncoderQosEntry(hd, "HD") + ",";
    StreamQosInfo sd;
    ret = s->GetQos(&sd, 1);
    if (ret < 0) {
      LogError("[AvCore] : GetQos SDQos Failed,ret=%d!", ret);
      return ret;
    }
    *text += TwoEncoderQosEntry(sd, "SD") + ",";
    return 0;
  }
  if (code == VIRTUAL_LAYER_SEND) {
    StreamQosInfo sd;
    bool hasHd = s->GetQos(&hd, 0) == 0;
    bool hasSd = s->GetQos(&sd, 1) == 0;
    if (hasHd && hasSd)
      *text += TwoEncoderQosEntry(hd, "HD") + "," + TwoEncoderQosEntry(sd, "SD") + ",";
    else if (hasHd || hasSd)
      *text += QosEntry(QosEntryKind::kVideoSend, hasHd ? hd : sd) + ",";
    return 0;
  }
  if (s->GetQos(&hd, 0) != 0) return 0;  // not running: no entry
  if (code == AUDIO_SEND || code == SOUND_BLEND_SEND) hd.echoTail = Settings().echoTail;
  *text += QosEntry(KindOf(code), hd) + ",";
  return 0;
}

}  // namespace

extern "C" {

int GetQos(char* qos, int maxlen) {
  if (qos == nullptr || maxlen <= 0) {
    LogError("[AvCore] : qos is NULL or maxlen[%d] is error!", maxlen);
    return kBadArgument;
  }
  // The text grows as needed; only the caller's buffer bounds it.
  std::string text = "{\"StreamQos\" : [";
  size_t opening = text.size();
  if (StreamManager* registry = FrameworkRegistry()) {
    for (int code : kSections) {
      std::vector<IIStream*> streams = registry->LockStreamList(code);
      for (IIStream* s : streams) {
        int ret = AppendEntries(s, code, &text);
        if (ret < 0) {
          registry->UnlockStreamList(code);
          return ret;
        }
      }
      registry->UnlockStreamList(code);
    }
  }
  if (text.size() > opening) text.pop_back();  // the last comma
  text += "]}";
  if (text.size() > static_cast<size_t>(maxlen) - 1) {
    LogError("[AvCore] :strlen(tmpQos)[%d] > maxlen[%d] is error!", static_cast<int>(text.size()), maxlen);
    return -1;
  }
  std::memcpy(qos, text.c_str(), text.size() + 1);
  int64_t now = GetTimeOfDayMs();
  int64_t last = g_lastLogged.load();
  if (now - last >= 1000 && g_lastLogged.compare_exchange_strong(last, now)) LogMessage("%s", text.c_str());
  return static_cast<int>(text.size());
}

}  // extern "C"
