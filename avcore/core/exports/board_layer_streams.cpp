#include "avcore/core/exports/board_layer_streams.h"

#include "avcore/core/exports/export_frame.h"

namespace avcore {

int CreateWhiteBoardStream(int type, const ZRWindowHandle* window) {
  StreamManager* registry = FrameworkRegistry();
  if ((type != 8 && type != 9) || registry == nullptr) return -1;
  std::unique_ptr<IIStream> stream = registry->MakeStream(StreamCreateRequest{WHITE_BOARD, nullptr, window});
  if (!stream) return -1;
  if (window != nullptr && stream->SetDisplayWindow(*window, 0, 0) != 0) return -1;
  int id = registry->AddStream(WHITE_BOARD, std::move(stream));
  return id > 0 ? id : -1;
}

int CreateVirtualLayerStream(int type, const char* synID, const void* record) {
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return kNotInitialised;
  int code = type == 10 ? VIRTUAL_LAYER_SEND : VIRTUAL_LAYER_RECV;
  std::unique_ptr<IIStream> stream = registry->MakeStream(StreamCreateRequest{code, synID, record});
  if (!stream) return kNoMemory;
  if (code == VIRTUAL_LAYER_RECV) {
    if (record != nullptr) {
      const auto* vr = static_cast<const VideoRecvStreamParam*>(record);
      int ret = stream->SetDisplayWindow(vr->displayWindow, vr->aspx, vr->aspy);
      if (ret != 0) return ret;
    }
    if (synID != nullptr) {
      int ret = stream->SetSynID(synID);
      if (ret != 0) return ret;
    }
  }
  return registry->AddStream(code, std::move(stream));
}

int DeleteWhiteBoardStream(int streamID) {
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return kNotInitialised;
  std::unique_ptr<IIStream> stream = registry->RemoveStream(streamID);
  if (!stream) return kNoStream;
  return stream->StopStream();
}

int StartWhiteBoardStream(int streamID) {
  return QuietDispatch(streamID, FrameworkRegistry() ? kNoStream : kNotInitialised,
                       [](IIStream* s) { return s->StartStream(); });
}

int StopWhiteBoardStream(int streamID) {
  return QuietDispatch(streamID, FrameworkRegistry() ? kNoStream : kNotInitialised,
                       [](IIStream* s) { return s->StopStream(); });
}

}  // namespace avcore
