// The request engine's records: ConnHandle (one transport connection),
// ChannelKey (one channel to one storage service, and inside a channel one
// service address) and AgentTask (one request in flight).
//
// Plain values except AgentTask, which is owned by exactly one place at a
// time: the caller of dotask while it is being sent, a channel's waiting
// queue, the doing-task table, or the thread that took it out of one of
// them (take-and-remove decides who completes it).
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "base/gmhelper/gm_addr_ex.h"
#include "storage/wire/cmd_head.h"
#include "storage/agent/sa_callbacks.h"

// Kinds of connection.
enum ConnKind : uint32_t { kConnIb = 0, kConnPipe = 1, kConnTcp = 2 };

struct ConnHandle {
  uint32_t kind = kConnTcp;
  uint64_t id = 0;  // 0: no connection

  bool empty() const { return id == 0; }
  friend bool operator==(const ConnHandle& a, const ConnHandle& b) { return a.kind == b.kind && a.id == b.id; }
  friend bool operator<(const ConnHandle& a, const ConnHandle& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  }
  // "TCP:%lld", "PIPE:%lld" or "IB:%lld".
  std::string text() const;
};

// Protocol numbers of a key.
enum KeyProtocol : int32_t { kKeyPipe = 0, kKeyIb = 1, kKeyTcp = 2, kKeyNone = 3 };

struct ChannelKey {
  int32_t protocol = kKeyNone;
  char pipe_name[40] = {};
  GMAddrEx local;
  GMAddrEx service;
  uint32_t connection_number = 0;

  // "pipe:%s", "ib:%s", "tcp:%s" or "unknown protocol", into `out` (64).
  const char* text(char (&out)[64]) const;
  std::string name() const;
  friend bool operator<(const ChannelKey& a, const ChannelKey& b);
  friend bool operator==(const ChannelKey& a, const ChannelKey& b) { return !(a < b) && !(b < a); }
};

// Key of the doing-task table: (cmd_id, passwd).
inline uint64_t doing_key(uint32_t cmd_id, uint32_t passwd) { return (uint64_t{cmd_id} << 32) | passwd; }

struct AgentTask {
  CmdHead* request = nullptr;  // owned; deleted after the completion
  char* send_buf = nullptr;    // XMemPool; serialized request
  bool owns_send_buf = true;   // false while the buffer belongs to a write in flight
  uint32_t send_buf_size = 0;
  void* completion = nullptr;  // the ISA... interface of the request's code, or null
  void* context = nullptr;
  uint32_t serialized_length = 0;
  uint32_t timeout = 0;
  ChannelKey key;
  std::set<ChannelKey> tried;  // groups (by address key) the task was given a connection of
  bool all_tried = false;
  char drive = 0;
  GMBUF* buffers = nullptr;  // XMemPool: entry 0 the send buffer, then the caller's
  uint32_t buffer_count = 0;
  bool local = false;
  uint32_t enqueue_tick = 0;
  ConnHandle sent_on;  // the connection of the last send

  uint64_t doing_key() const { return ::doing_key(request->cmd_id, request->passwd); }
};
