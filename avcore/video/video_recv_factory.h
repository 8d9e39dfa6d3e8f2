// Makes VideoRecvStream the class behind stream type code VIDEO_RECV.
#pragma once

namespace avcore {

class StreamManager;

// Installs the factory in `registry`: every video receive stream it makes
// uses the framework's environment (FrameworkVideoRecvEnv).
void InstallVideoRecvStreamFactory(StreamManager* registry);

}  // namespace avcore
