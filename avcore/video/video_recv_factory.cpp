/*
 * Ties VIDEO_RECV to a maker that ignores the request's content and returns a null pointer when
 * the stream object cannot be allocated.
 */
#include "avcore/video/video_recv_factory.h"

#include <new>

#include "avcore/core/stream_manager.h"
#include "avcore/video/video_recv_stream.h"

namespace avcore {

void InstallVideoRecvStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIDEO_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) VideoRecvStream(avcore::FrameworkVideoRecvEnv()));
  });
}

}  // namespace avcore
