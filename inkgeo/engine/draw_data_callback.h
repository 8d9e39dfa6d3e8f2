// DrawDataCallBackClass: the exit for the annotation engine's outgoing
// packets. The drawing manager and the shapes hand every packet they
// originate to it; the engine passes it to the host's data callback.
#pragma once

#include <cstdint>

class DrawDataCallBackClass {
 public:
  virtual ~DrawDataCallBackClass() = default;

  // Sends one packet to `userId` (0: every participant) with the transport
  // hints `flag` and `wait` (milliseconds) and the statistics kind (0
  // commands, 1 whole data, 2 relayed). `data` is borrowed for the call;
  // the callee copies what it keeps. Called on the engine's threads, under
  // the drawing manager's shape lock when a shape sends. Returns 0.
  virtual int32_t OnDrawCmdCallBack(int32_t userId, const uint8_t* data, int32_t len, int32_t flag, int32_t wait,
                                    int32_t kind) = 0;
};
