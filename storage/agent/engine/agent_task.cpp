/*
 * Turns connection handles and channel keys into text for the log and gives channel keys their
 * order. The header's operator== is built on operator<, so a field left out of the comparison
 * would make two different keys count as equal.
 */
#include "storage/agent/engine/agent_task.h"

#include <cinttypes>
#include <cstdio>
#include <tuple>

std::string ConnHandle::text() const {
  char out[48];
  const char* prefix = kind == kConnTcp ? "TCP" : kind == kConnPipe ? "PIPE" : "IB";
  std::snprintf(out, sizeof out, "%s:%" PRId64, prefix, static_cast<int64_t>(id));
  return out;
}

const char* ChannelKey::text(char (&out)[64]) const {
  switch (protocol) {
    case kKeyPipe:
      std::snprintf(out, sizeof out, "pipe:%s", pipe_name);
      break;
    case kKeyIb:
      std::snprintf(out, sizeof out, "ib:%s", service.toText().c_str());
      break;
    case kKeyTcp:
      std::snprintf(out, sizeof out, "tcp:%s", service.toText().c_str());
      break;
    default:
      std::snprintf(out, sizeof out, "unknown protocol");
  }
  return out;
}

std::string ChannelKey::name() const {
  char out[64];
  return text(out);
}

bool operator<(const ChannelKey& a, const ChannelKey& b) {
  if (a.protocol != b.protocol) return a.protocol < b.protocol;
  if (a.local != b.local) return a.local < b.local;
  if (a.service != b.service) return a.service < b.service;
  if (a.connection_number != b.connection_number) return a.connection_number < b.connection_number;
  // Reached only when all other fields match. The array size bounds the comparison, and equal
  // names answer false, as a strict order requires.
  return std::strncmp(a.pipe_name, b.pipe_name, sizeof a.pipe_name) < 0;
}
