/*
 * Creates, controls and removes whiteboard and virtual-layer streams kept in the framework's
 * registry. A creation gets a stream object from the registry, configures it while the local
 * unique_ptr is its owner, and only then hands it over with AddStream. A failure before that point
 * just returns, and the unique_ptr deletes the unregistered stream. Start and stop share
 * WhiteBoardControl, which holds the stream during the call and returns its result; deletion takes
 * the stream out of the registry before stopping it.
 */
#include "avcore/core/exports/board_layer_streams.h"

#include <cstring>

#include "avcore/core/exports/export_frame.h"

namespace avcore {

namespace {

constexpr int kFailed = -1;

bool IsWhiteBoardId(int id) { return StreamCodeOfId(id) == WHITE_BOARD; }

// Applies the parts of a virtual-layer send record that are present; 0 or
// the first failing setter's code (logged with its name).
int ConfigureLayerSend(IIStream* s, const VirtualLayerSendParam& p) {
  // Logs the setter's name and hands the code back, so each step below can report and leave in one
  // statement. Steps already applied are not undone; the caller discards the whole stream.
  auto failed = [](const char* setter, int ret) {
    LogError("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream pVSS->%s Failed, ret[%d]!", setter, ret);
    return ret;
  };
  int ret = 0;
  if (p.source.source != nullptr) {
    // The record is const, so reserved is cleared in a copy, whatever the caller left there. The
    // copy lives only to the end of this block, and SetSource gets a pointer to it.
    StreamSource source = p.source;
    source.reserved = 0;
    if ((ret = s->SetSource(&source)) != 0) return failed("SetSource", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream source is NULL");
  }
  if (p.camParam != nullptr) {
    // The window to capture travels beside the record; the stream keeps it
    // for a "DesktopCaptureEx" source only.
    const VideoCaptureParamEx capture{*p.camParam, p.capHwnd};
    if ((ret = s->SetVideoCaptureParamEx(&capture)) != 0) return failed("SetVideoCaptureParam", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream camParam is NULL");
  }
  if (p.encHDParam != nullptr) {
    // The second argument selects the encoder: 0 for the HD parameters, 1 for the SD ones below.
    if ((ret = s->SetVideoEncodeParam(p.encHDParam, 0)) != 0) return failed("SetVideoEncodeParam HD", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream encHDParam is NULL");
  }
  if (p.encSDParam != nullptr) {
    if ((ret = s->SetVideoEncodeParam(p.encSDParam, 1)) != 0) return failed("SetVideoEncodeParam SD", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream encSDParam is NULL");
  }
  if (p.displayWindow != 0) {
    if ((ret = s->SetDisplayWindow(p.displayWindow, p.aspx, p.aspy)) != 0) return failed("SetDisplayWindow", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream displayWindow is NULL");
  }
  // The callbacks are registered as a pair. With only one of them set, neither is registered; that
  // is logged and does not count as a failure.
  if (p.frmHDSendType != nullptr && p.frmSDSendType != nullptr) {
    if ((ret = s->RegisterMRFrameSendTypeFunc(p.frmHDSendType, p.frmSDSendType)) != 0)
      return failed("RegisterMRFrameSendTypeFunc", ret);
  } else {
    LogMessage("[AvCore] : CreateVirtualLayerStream VirtualLayerSendStream frame send callback is NULL");
  }
  return 0;
}

// Absent parts are skipped without a log line, unlike on the send side. The && chain reads the
// record only when it is not null and calls the setter only for a nonzero window; synID is applied
// even without a record.
int ConfigureLayerRecv(IIStream* s, const char* synID, const VideoRecvStreamParam* p) {
  int ret = 0;
  if (p != nullptr && p->displayWindow != 0 && (ret = s->SetDisplayWindow(p->displayWindow, p->aspx, p->aspy)) != 0) {
    LogError("[AvCore] : CreateVirtualLayerStream VirtualLayerRecvStream pVRS->SetDisplayWindow Failed, ret[%d]!", ret);
    return ret;
  }
  if (synID != nullptr && (ret = s->SetSynID(synID)) != 0) {
    LogError("[AvCore] : CreateVirtualLayerStream VirtualLayerRecvStream pVRS->SetSynID Failed, ret[%d]!", ret);
    return ret;
  }
  return 0;
}

}  // namespace

int CreateWhiteBoardStream(int type, const ZRWindowHandle* window) {
  // Both types lead to the same WHITE_BOARD stream; the type plays no part after this check.
  if (type != 8 && type != 9) {
    LogError("CreateWhiteBoardStream invalid stream type : %d", type);
    return kFailed;
  }
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) {
    LogError("CreateWhiteBoardStream no stream manager instance");
    return kFailed;
  }
  std::unique_ptr<IIStream> stream = registry->MakeStream(StreamCreateRequest{WHITE_BOARD, nullptr, window});
  if (!stream) {
    LogError("CreateWhiteBoardStream out of memory");
    return kFailed;
  }
  // Done before registration, so no other caller can reach a stream whose window failed.
  if (window != nullptr && stream->SetDisplayWindow(*window, 0, 0) != 0) {
    LogError("CreateWhiteBoardStream SetDisplayWindow failed");
    return kFailed;
  }
  int id = registry->AddStream(WHITE_BOARD, std::move(stream));
  // Any answer of AddStream that is not positive becomes -1 here, while CreateVirtualLayerStream
  // returns it as it came.
  return id > 0 ? id : kFailed;
}

int CreateVirtualLayerStream(int type, const char* synID, const void* record) {
  if (type != 10 && type != 11) return kFailed;
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return kFailed;
  bool send = type == 10;
  int code = send ? VIRTUAL_LAYER_SEND : VIRTUAL_LAYER_RECV;
  std::unique_ptr<IIStream> stream = registry->MakeStream(StreamCreateRequest{code, synID, record});
  if (!stream) {
    LogError("[AvCore] : CreateVirtualLayerStream new %s Failed!", StreamClassName(code));
    return kNoMemory;
  }
  int ret = 0;
  // The record is untyped and `type` alone picks the cast, so type 10 must come with a
  // VirtualLayerSendParam and type 11 with a VideoRecvStreamParam; a mismatch would read the wrong
  // layout. A null send record skips configuration altogether, but the receiving side is
  // configured even then, because synID may still have to be set.
  if (send && record != nullptr)
    ret = ConfigureLayerSend(stream.get(), *static_cast<const VirtualLayerSendParam*>(record));
  else if (!send)
    ret = ConfigureLayerRecv(stream.get(), synID, static_cast<const VideoRecvStreamParam*>(record));
  if (ret != 0) return ret;
  int id = registry->AddStream(code, std::move(stream));
  if (id > 0) LogMessage("[AvCore] : CreateVirtualLayerStream %s Success StreamID[%d].", StreamClassName(code), id);
  return id;
}

int DeleteWhiteBoardStream(int streamID) {
  if (!IsWhiteBoardId(streamID)) {
    LogError("DeleteWhiteBoardStream invalid stream id : %d", streamID);
    return kFailed;
  }
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) {
    LogError("DeleteWhiteBoardStream no stream manager instance");
    return kFailed;
  }
  LogMessage("DeleteWhiteBoardStream : %d", streamID);
  // Ownership moves out of the registry here, so this function alone stops and destroys the
  // stream.
  std::unique_ptr<IIStream> stream = registry->RemoveStream(streamID);
  if (!stream) {
    LogError("DeleteWhiteBoardStream could not find white board stream with stream id : %d", streamID);
    return kFailed;
  }
  stream->StopStream();
  // Destroyed here rather than at the end of the scope, so the success line is logged only after
  // the destructor has finished.
  stream.reset();
  LogMessage("DeleteWhiteBoardStream : %d success", streamID);
  return 0;
}

namespace {

// Runs op on the whiteboard stream with this identifier and returns op's result. A wrong kind of
// identifier, a missing registry and a missing stream each log their own line under `name` and
// answer -1, so a stream result of -1 can be told from them only by the log.
template <class Op>
int WhiteBoardControl(const char* name, int streamID, Op&& op) {
  if (!IsWhiteBoardId(streamID)) {
    LogError("%s invalid stream id : %d", name, streamID);
    return kFailed;
  }
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) {
    LogError("%s no stream manager instance", name);
    return kFailed;
  }
  // Stays in scope until op has returned, so the hold covers the whole call.
  HeldStream held(registry, streamID);
  if (held.stream() == nullptr) {
    LogError("%s white board stream with stream id %d not found", name, streamID);
    return kFailed;
  }
  return op(held.stream());
}

}  // namespace

int StartWhiteBoardStream(int streamID) {
  return WhiteBoardControl("StartWhiteBoardStream", streamID, [](IIStream* s) { return s->StartStream(); });
}

int StopWhiteBoardStream(int streamID) {
  return WhiteBoardControl("StopWhiteBoardStream", streamID, [](IIStream* s) { return s->StopStream(); });
}

}  // namespace avcore
