// ChannelHost: what the channel layer needs of the request engine (the
// agent implements it). Calls go down from the channels to the engine's
// transports and completions; no lock of the channel layer is held across
// any of these calls except where noted.
#pragma once

#include <cstdint>

#include "storage/agent/engine/agent_task.h"

class CnnMixer;

class ChannelHost {
 public:
  virtual CnnMixer& mixer() = 0;
  // Completes the task with `error` on the calling thread and frees it,
  // with its send buffer unless a write in flight owns that.
  virtual void fail_task(uint32_t error, AgentTask* task) = 0;
  // Rewrites the request's header into the send buffer with a fresh send
  // tick, enters the task in the doing table and sends it on `connection`.
  virtual void send_task(const ConnHandle& connection, AgentTask* task) = 0;
  // Sends the handshake of a remote channel through the engine.
  virtual void send_handshake(const ChannelKey& key) = 0;
  // A fresh receive buffer of kRecvBufferSize bytes, or null.
  virtual char* alloc_recv_buffer(const char* tag) = 0;
  virtual void release_recv_buffer(char* buffer) = 0;

 protected:
  ~ChannelHost() = default;
};

// Every connection's receive buffer: a whole message must fit.
inline constexpr uint32_t kRecvBufferSize = 0x100200;
