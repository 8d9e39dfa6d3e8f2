// NodeRecord: the 112-byte record a storage node keeps in ZooKeeper under
// "/nodes_<cluster id>" (little-endian integers), read by the cluster access
// library and handed to its users. Plain value with a fixed layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"

inline constexpr uint32_t kNodeRecordMagic = 0xAACD8DEF;
inline constexpr uint32_t kNodeRecordVersion = 0x20181121;

struct NodeRecord {
  uint32_t magic = kNodeRecordMagic;
  uint32_t version = kNodeRecordVersion;
  uint8_t node_id[16] = {};  // 128-bit id, four u32 words, word 0 most significant
  uint64_t start_stamp = 0;  // changes when the node's storage service restarts
  GMAddrEx storage_address;  // where every storage request for the node goes
  GMAddrEx proxy_address;    // where a cluster write enters when this node is first
  uint8_t unused80[4] = {};
  uint8_t disk_io_used_rate = 0;  // percent; above 80 is overloaded
  uint8_t cpu_used_rate = 0;      // percent; above 70 is overloaded
  uint8_t unused86[2] = {};
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  uint8_t disk_full = 0;
  uint8_t node_flag = 0;  // not 0: addressed without its storage address
  uint8_t unused106 = 0;
  uint8_t free_space_rate = 0;
  uint32_t node_number = 0;

  bool overloaded() const { return disk_io_used_rate > 80 || cpu_used_rate > 70; }
};

static_assert(sizeof(NodeRecord) == 112);
static_assert(offsetof(NodeRecord, node_id) == 8 && offsetof(NodeRecord, start_stamp) == 24 &&
              offsetof(NodeRecord, storage_address) == 32 && offsetof(NodeRecord, proxy_address) == 56 &&
              offsetof(NodeRecord, disk_io_used_rate) == 84 && offsetof(NodeRecord, cpu_used_rate) == 85 &&
              offsetof(NodeRecord, free_bytes) == 88 && offsetof(NodeRecord, total_bytes) == 96 &&
              offsetof(NodeRecord, disk_full) == 104 && offsetof(NodeRecord, node_flag) == 105 &&
              offsetof(NodeRecord, free_space_rate) == 107 && offsetof(NodeRecord, node_number) == 108);
