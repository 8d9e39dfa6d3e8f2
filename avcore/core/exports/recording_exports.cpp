// Recording exports of live streams (avcore_recording.h).
#include "avcore/core/exports/live_export.h"
#include "avcore/core/live/url_mask.h"
#include "avcore/include/avcore_recording.h"

using namespace avcore;

namespace {

bool IsLiveId(int id) { return StreamCodeOfId(id) == LIVE; }

// The exports without a line of their own for a missing registry answer
// -9991 then, as for a missing stream.
template <class Op>
int LiveExportOrMissing(const char* name, int id, Op&& op) {
  // Has to come before LiveExport, whose dispatch would log a line and answer -9975 for a missing
  // registry.
  if (FrameworkRegistry() == nullptr) return kNoStream;
  return LiveExport(name, id, op);
}

template <class Op>
int Checked(const char* name, int id, bool argumentsOk, Op&& op) {
  // Arguments are judged before the registry, so a bad identifier or a null pointer gives -10001
  // even when no registry exists. Each caller works out `argumentsOk` itself, and `op` may rely on
  // it.
  if (!IsLiveId(id) || !argumentsOk) {
    LogError("[AvCore] : %s streamID[%d] invalid or param is NULL", name, id);
    return kBadArgument;
  }
  return LiveExportOrMissing(name, id, op);
}

// LiveLayoutExport, answering -9991 (after the argument checks) while there
// is no registry.
template <class Entry, class Log, class Op>
int PictureExport(const char* name, int id, const Entry* items, int count, Log&& log, Op&& op) {
  // Repeats the checks of LiveLayoutExport and must stay equal to them. Only a call that would
  // pass them answers -9991 here; a count of -1 without a registry falls through to
  // LiveLayoutExport, which logs it and gives -10001.
  bool argumentsOk = IsLiveId(id) && items != nullptr && count >= 0 && count <= kLiveMaxStreams;
  if (argumentsOk && FrameworkRegistry() == nullptr) return kNoStream;
  // `leaving` stays at kNone, so no sources are let go of and the layout mutex is not taken. The
  // entries are logged before the stream is looked up, so they appear even if it turns out to be
  // missing.
  return LiveLayoutExport(name, id, items, count, log, op);
}

// Needs an entry type with a `streamID` member to print as the source;
// UpdateLiveStreamPictureInfoEX writes its own line without one.
template <class Entry>
void LogPicture(const char* name, int id, const Entry& e) {
  LogMessage("[AvCore] : %s streamID[%d] source[%d] width[%d] height[%d] x[%d] y[%d]", name, id, e.streamID, e.width,
             e.height, e.xPos, e.yPos);
}

}  // namespace

extern "C" {

// Logged before the checks, so refused calls leave a trace too; the "(null)" text is there because
// a null pointer must not reach %s.
int StartMp4Sink(int streamID, const char* path) {
  LogMessage("[AvCore] : StartMp4Sink streamID[%d] path[%s]", streamID, path ? path : "(null)");
  return Checked("StartMp4Sink", streamID, path != nullptr, [&](LiveStream* l) { return l->StartMp4Sink(path); });
}

int StopMp4Sink(int streamID) {
  return Checked("StopMp4Sink", streamID, true, [](LiveStream* l) { return l->StopMp4Sink(); });
}

// MaskUrl is handed `url` before Checked tests it for null. The string it returns lives until the
// end of the statement, long enough for the c_str() pointer.
int StartLiveRecord(int streamID, const char* url) {
  LogMessage("[AvCore] : StartLiveRecord streamID[%d] url[%s]", streamID, MaskUrl(url).c_str());
  return Checked("StartLiveRecord", streamID, url != nullptr, [&](LiveStream* l) { return l->StartLiveRecord(url); });
}

int StopLiveRecord(int streamID) {
  return Checked("StopLiveRecord", streamID, true, [](LiveStream* l) { return l->StopLiveRecord(); });
}

// A null callback gives -10001, so it cannot be cleared here. The function pointer travels as
// void* and has to be cast back to Mp4SinkCallback before it is called.
int SetMp4SinkCallback(int streamID, Mp4SinkCallback callback) {
  return Checked("SetMp4SinkCallback", streamID, callback != nullptr, [&](LiveStream* l) {
    return l->SetMp4SinkCallback(reinterpret_cast<void*>(callback));
  });
}

// The range must not be empty: from 1000 to 1000 gives -10001, from 1000 to 1001 is passed on.
// `leftMs` goes to the stream unchecked.
int SetMp4SinkRange(int streamID, int64_t fromMs, int64_t toMs, int64_t leftMs) {
  LogMessage("[AvCore] : SetMp4SinkRange streamID[%d] from[%lld] to[%lld] left[%lld]", streamID,
             static_cast<long long>(fromMs), static_cast<long long>(toMs), static_cast<long long>(leftMs));
  return Checked("SetMp4SinkRange", streamID, fromMs < toMs,
                 [&](LiveStream* l) { return l->SetMp4SinkRange(fromMs, toMs, leftMs); });
}

int SetMp4SinkRangeAfterMark(int streamID, int64_t fromMs, int64_t toMs) {
  LogMessage("[AvCore] : SetMp4SinkRangeAfterMark streamID[%d] from[%lld] to[%lld]", streamID,
             static_cast<long long>(fromMs), static_cast<long long>(toMs));
  return Checked("SetMp4SinkRangeAfterMark", streamID, fromMs < toMs,
                 [&](LiveStream* l) { return l->SetMp4SinkRangeAfterMark(fromMs, toMs); });
}

int UpdateLiveStreamPictureInfo(int streamID, const LiveStreamVideoInfo* items, int count) {
  return PictureExport(
      "UpdateLiveStreamPictureInfo", streamID, items, count,
      [&](const LiveStreamVideoInfo& e) { LogPicture("UpdateLiveStreamPictureInfo", streamID, e); },
      [&](LiveStream* l) { return l->UpdateLiveStreamPictureInfo(items, count); });
}

int UpdateLiveStreamPictureInfoEX(int streamID, const LiveStreamPictureInfoEX* items, int count) {
  return PictureExport(
      "UpdateLiveStreamPictureInfoEX", streamID, items, count,
      [&](const LiveStreamPictureInfoEX& e) {
        LogMessage("[AvCore] : UpdateLiveStreamPictureInfoEX streamID[%d] width[%d] height[%d] x[%d] y[%d]", streamID,
                   e.width, e.height, e.xPos, e.yPos);
      },
      [&](LiveStream* l) { return l->UpdateLiveStreamPictureInfoEX(items, count); });
}

int UpdateLiveStreamPictureInfo2(int streamID, const LiveStreamVideoInfo2* items, int count) {
  return PictureExport(
      "UpdateLiveStreamPictureInfo2", streamID, items, count,
      [&](const LiveStreamVideoInfo2& e) { LogPicture("UpdateLiveStreamPictureInfo2", streamID, e); },
      [&](LiveStream* l) { return l->UpdateLiveStreamPictureInfo2(items, count); });
}

// Unlike the exports built on Checked, this one and the two after it refuse a foreign identifier
// without a line, and answer -9975 with a line when there is no registry.
int SetLiveFrameParam(int streamID, int borderColour, int borderWidth) {
  if (!IsLiveId(streamID)) return kBadArgument;
  return LiveExport("SetLiveFrameParam", streamID,
                    [&](LiveStream* l) { return l->SetLiveFrameParam(borderColour, borderWidth); });
}

int SetLiveCodecParam(int streamID, int videoCodecId, int videoCodecType, int audioCodecId) {
  if (!IsLiveId(streamID)) return kBadArgument;
  return LiveExport("SetLiveCodecParam", streamID,
                    [&](LiveStream* l) { return l->SetLiveCodecParam(videoCodecId, videoCodecType, audioCodecId); });
}

int SetLiveFps(int streamID, int fps) {
  if (!IsLiveId(streamID)) return kBadArgument;
  return LiveExport("SetLiveFps", streamID, [&](LiveStream* l) { return l->SetLiveFps(fps); });
}

}  // extern "C"
