#include "avcore/video/video_send_factory.h"

#include <new>

#include "avcore/core/stream_manager.h"
#include "avcore/video/video_send_stream.h"

namespace avcore {

void InstallVideoSendStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIDEO_SEND, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) VideoSendStream(FrameworkVideoSendEnv()));
  });
}

}  // namespace avcore
