// BootstrapInfo: what a cluster's meta server says about the cluster (its
// ZooKeeper servers, its time and its private-to-public address mapping).
// The namespace provider fills it from the bootstrap request and hands it to
// the cluster access library's start, which copies it. Plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct BootstrapInfo {
  std::map<std::string, int32_t> meta_nodes;             // host text -> port
  int64_t server_time = 0;                               // the cluster's time in ms
  std::map<std::string, std::string> private_to_public;  // address text -> address text
  std::map<std::string, std::string> public_to_private;

  // "host:port" of every meta node in map order, joined by ",".
  std::string host_list() const { return join(false); }
  // The same with each host that has a public counterpart replaced by it.
  std::string mapped_host_list() const { return join(true); }

 private:
  std::string join(bool mapped) const {
    std::string out;
    for (const auto& [host, port] : meta_nodes) {
      if (!out.empty()) out += ',';
      auto found = mapped ? private_to_public.find(host) : private_to_public.end();
      out += found == private_to_public.end() ? host : found->second;
      out += ':' + std::to_string(port);
    }
    return out;
  }
};
