// Makes VideoSendStream the class behind stream type code VIDEO_SEND.
#pragma once

namespace avcore {

class StreamManager;

// Installs the factory in `registry`: every video send stream it makes uses
// the framework's environment (FrameworkVideoSendEnv).
void InstallVideoSendStreamFactory(StreamManager* registry);

}  // namespace avcore
