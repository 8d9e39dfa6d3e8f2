// The process-wide state of the media framework and its start and end.
//
// Not thread-safe as a whole: the host serialises InitFramework and
// ReleaseFramework with every other export. The switches and the registry
// pointer may be read from any thread at any time.
#pragma once

#include <atomic>
#include <string>

#include "avcore/include/avcore_init.h"

namespace avcore {

class StreamManager;

// The five switches of "AvCorecfg.ini" (each 0 or 1).
struct FrameworkSwitches {
  std::atomic<int> enableAEC{1};
  std::atomic<int> enableCNG{0};
  std::atomic<int> renderAudio{1};
  std::atomic<int> renderVideo{1};
  std::atomic<int> isPlayer{0};
};

// Where the host program lies ("AvCorecfg.ini" is read beside it); tests
// give their own.
struct InitEnvironment {
  std::string programDir;  // empty: unknown (the switches keep their values)
};

InitEnvironment DefaultEnvironment();

// The steps of AvCoreInit and AvCoreRelease (avcore_init.h gives results).
int InitFramework(const AvCoreInitParam* param, const InitEnvironment& environment);
int ReleaseFramework();

bool FrameworkInitialised();
FrameworkSwitches& Switches();

// The registry made by the first successful AvCoreInit; null before.
StreamManager* FrameworkRegistry();

// The default picture paths (kind 0 no data, 1 local network poor, 2 remote
// network poor); AvCoreInit empties them. Empty for another kind.
void SetDefaultPicturePath(int kind, const std::string& path);
std::string DefaultPicturePath(int kind);

// The configuration and log directories of the last AvCoreInit.
std::string ConfigDirectory();
std::string LogDirectory();

}  // namespace avcore
