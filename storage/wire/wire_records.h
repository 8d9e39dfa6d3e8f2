// Fixed records that storage-service messages copy as their whole in-memory
// image. The peer lays them out identically, so every size and offset is
// pinned with static_asserts. Bytes that no field names are zero when built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "storage/common/addr_record.h"

// An opaque record of N bytes (statistics images, bit fields) carried as is.
template <std::size_t N>
using WireBytes = std::array<uint8_t, N>;

// 16-byte per-file attribute area kept by the service with the file.
using InlineAttr = WireBytes<16>;

// Storage strategy of a new file ("DefaultStorageStrategy" or the caller's).
struct StorageStrategy {
  uint8_t only_in_cache = 0;
  uint8_t expired_access = 0;
  uint8_t pad2[2] = {};
  uint32_t expire_type = 0;
  int64_t expire_period = 0;
  uint32_t reserved = 0;
  uint8_t pad20[4] = {};
};
static_assert(sizeof(StorageStrategy) == 24);
static_assert(offsetof(StorageStrategy, expire_type) == 4 && offsetof(StorageStrategy, expire_period) == 8 &&
              offsetof(StorageStrategy, reserved) == 16);

// A shared block lent by the local service.
struct BlockDesc {
  uint8_t numa_node = 0;
  uint8_t pad1[7] = {};
  uint64_t block_address = 0;   // the service's id of the block, given back in a release
  uint64_t view_offset = 0;     // offset of the block's view inside the section
  uint64_t section_handle = 0;  // 0: no shared block lent
  uint32_t block_size = 0;
  uint8_t pad36[4] = {};
};
static_assert(sizeof(BlockDesc) == 40);
static_assert(offsetof(BlockDesc, block_address) == 8 && offsetof(BlockDesc, view_offset) == 16 &&
              offsetof(BlockDesc, section_handle) == 24 && offsetof(BlockDesc, block_size) == 32);

// The 72-byte file attribute record. It travels field by field (64 bytes),
// see FileGetAttrResp.
struct FileAttr {
  uint8_t entry_flag = 0;  // not 0: the length query reports error 2
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  uint8_t pad3[5] = {};
  uint64_t length = 0;
  uint64_t value16 = 0;
  uint64_t value24 = 0;
  uint64_t value32 = 0;
  uint64_t value40 = 0;
  uint8_t flag48 = 0;
  InlineAttr inline_attr = {};
  uint8_t pad65[3] = {};
  uint32_t value68 = 0;
};
static_assert(sizeof(FileAttr) == 72);
static_assert(offsetof(FileAttr, length) == 8 && offsetof(FileAttr, value40) == 40 &&
              offsetof(FileAttr, flag48) == 48 && offsetof(FileAttr, inline_attr) == 49 &&
              offsetof(FileAttr, value68) == 68);

// A disk of the service (run information).
struct DiskEntry {
  uint8_t disk_number = 0;
  int8_t state = 0;
  uint8_t pad2[6] = {};
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};
static_assert(sizeof(DiskEntry) == 24);
static_assert(offsetof(DiskEntry, total_bytes) == 8 && offsetof(DiskEntry, free_bytes) == 16);

// Speed figures of one disk (run information).
struct DiskDetailEntry {
  uint32_t read_speed = 0;
  uint32_t write_speed = 0;
  uint8_t unnamed8[8] = {};
  uint32_t read_iops = 0;
  uint32_t write_iops = 0;
  uint8_t unnamed24[8] = {};
  uint32_t value32 = 0;
  uint32_t value36 = 0;
  uint8_t disk_number = 0;
  uint8_t pad41[3] = {};
};
static_assert(sizeof(DiskDetailEntry) == 44);
static_assert(offsetof(DiskDetailEntry, read_iops) == 16 && offsetof(DiskDetailEntry, value32) == 32 &&
              offsetof(DiskDetailEntry, disk_number) == 40);

// The whole storage's figures in the run information: two u32 and a detail
// entry.
struct ServiceSummary {
  uint32_t value0 = 0;
  uint32_t value4 = 0;
  DiskDetailEntry total;
};
static_assert(sizeof(ServiceSummary) == 52);

// One mapping record of GetFMResp.
struct MappingRecord {
  uint64_t numa_word = 0;  // low byte: NUMA node of the view
  uint64_t section_handle = 0;
};
static_assert(sizeof(MappingRecord) == 16);

// One pair of a block release.
struct ReleasePair {
  uint64_t handle = 0;
  uint64_t block_address = 0;
};
static_assert(sizeof(ReleasePair) == 16);
