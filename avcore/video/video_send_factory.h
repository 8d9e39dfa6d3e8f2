// Makes VideoSendStream the class behind stream type code VIDEO_SEND and
// VideoSendMRStream the one behind VIDEO_SENDMR.
#pragma once

namespace avcore {

class StreamManager;

// Installs the factory in `registry`: every video send stream it makes uses
// the framework's environment (FrameworkVideoSendEnv).
void InstallVideoSendStreamFactory(StreamManager* registry);
// The same for VIDEO_SENDMR (FrameworkMRSendEnv); a stream whose buffers
// could not be made is not handed out.
void InstallVideoSendMRStreamFactory(StreamManager* registry);

}  // namespace avcore
