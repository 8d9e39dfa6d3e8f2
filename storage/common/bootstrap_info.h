// BootstrapInfo: what the cluster's meta server says about the cluster: its
// meta nodes (the ZooKeeper servers), its clock, and how its private
// addresses map to public ones. The namespace provider fills it from the
// bootstrap reply and hands it to the cluster access library at start.
// A plain value; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct BootstrapInfo {
  // Host text to port, one entry per host (the first port of a repeated
  // host stays); iterated in byte order of the host text.
  std::map<std::string, int32_t> meta_nodes;
  // The cluster's time in ms since 1970; 0 when the server sent none.
  int64_t server_time = 0;
  // Private to public address and back; a repeated key keeps its first value.
  std::map<std::string, std::string> private_to_public;
  std::map<std::string, std::string> public_to_private;

  // "host:port,host:port" in map order; empty without meta nodes.
  std::string host_list() const;
  // The same with every host that has a public address replaced by it.
  std::string mapped_host_list() const;
  // The record for the log: time, meta nodes and the mappings.
  std::string to_string() const;
};
