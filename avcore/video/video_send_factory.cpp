/*
 * Registers the makers of the two video send streams with a StreamManager; each stream made gets a
 * newly built environment of its own.
 */
#include "avcore/video/video_send_factory.h"

#include <new>

#include "avcore/core/stream_manager.h"
#include "avcore/video/video_send_mr_stream.h"
#include "avcore/video/video_send_stream.h"

namespace avcore {

void InstallVideoSendStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIDEO_SEND, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) VideoSendStream(FrameworkVideoSendEnv()));
  });
}

void InstallVideoSendMRStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIDEO_SENDMR, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    std::unique_ptr<VideoSendMRStream> stream(new (std::nothrow) VideoSendMRStream(FrameworkMRSendEnv()));
    // The nothrow new gives null when memory runs out, so the pointer is tested before Usable() is
    // called.
    if (stream == nullptr || !stream->Usable()) return nullptr;
    return stream;
  });
}

}  // namespace avcore
