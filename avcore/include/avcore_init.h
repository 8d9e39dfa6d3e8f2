// Start and end of the media framework: the host's start record and the two
// exports that every host calls first and last.
#pragma once

#include <cstddef>

#include "avcore/include/avcore_export.h"

// The host's report callback; kept, never called by AvCore.
using AvCoreReportCallback = void (*)(int code, const char* text);

// The host's start record (776 bytes). The host zeroes it and fills it.
struct AvCoreInitParam {
  char RozidovConfigPath[256];  // configuration directory ("AvCore.txt"); not empty
  char TraceLogPath[256];       // log directory handed to LogOpen; not empty
  char reserved[256];           // not read
  AvCoreReportCallback reportFunCallBack;  // must not be null
};

static_assert(sizeof(AvCoreInitParam) == 776);
static_assert(offsetof(AvCoreInitParam, TraceLogPath) == 256);
static_assert(offsetof(AvCoreInitParam, reserved) == 512);
static_assert(offsetof(AvCoreInitParam, reportFunCallBack) == 768);

extern "C" {

// Opens the trace log, reads the plug-in directory ("AvCore.txt" in the
// configuration directory) and the switches ("AvCorecfg.ini" beside the
// program), creates the stream registry and enters the codec hub.
// 0 on success and when already initialised (then nothing is read);
// -10001 for a bad record (null, a directory empty or of 256 characters or
// more, a null report callback); -9975 when the registry cannot be made.
// Not thread-safe: the host serialises it with every other export.
AVCORE_API int AvCoreInit(const AvCoreInitParam* param);

// Stops and deletes every registered stream, leaves the codec hub and closes
// the log. 0 on success and when not initialised; otherwise the registry's
// code, and the framework stays initialised.
AVCORE_API int AvCoreRelease();

}  // extern "C"
