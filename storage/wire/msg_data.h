// Messages of the data path: reads (17, 18), writes (19, 20), the one-way
// block release (41) and the mapping handles of the service's shared memory
// (51, 52). A message object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "storage/wire/cmd_codes.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/wire_fields.h"
#include "storage/wire/wire_records.h"

// Longest read or write of one request (1 MiB).
inline constexpr uint32_t kMaxIoLength = 1048576;
// Most shared-block descriptors a write response may carry.
inline constexpr uint32_t kMaxWriteBlocks = 129;

class FileReadReq : public FieldMessage<FileReadReq> {
 public:
  FileReadReq() { cmd_type = SA_READ_FILE_REQ; }
  uint8_t local = 0;  // 1: to the local service over the local socket
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t length = 0;  // 1 .. 1 MiB
  uint8_t numa_node = 0;
  uint8_t cache = 1;
  uint32_t preread_block_size = 0;
  uint32_t priority = 2;
  uint8_t force_check = 0;
  template <class F> void fields(F& f) {
    f(local); f(handle); f(offset); f(length); f(numa_node); f(cache); f(preread_block_size); f(priority); f(force_check);
  }
};

// Eighteen u64 timing values of the service, only logged by the agent.
using ServiceTiming = std::array<uint64_t, 18>;

// A read's answer. Unless a shared block is lent (section handle not 0), the
// returned bytes follow the fields inside the message and are counted in the
// body length: a writer sets `data_length` to that count and sends the bytes
// behind the fields; a reader checks returned_length against the requested
// length and the bytes that remain, and points `data` at them (no copy).
class FileReadResp : public CmdHead {
 public:
  // Timing offsets 0, 72, 96, 112 and 128 start at the 64-bit tick count.
  FileReadResp();
  uint32_t result = 300;
  uint8_t release = 0;
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t requested_length = 0;
  uint32_t returned_length = 0;
  uint32_t service_pid = 0;
  uint16_t slots_per_view = 0;
  uint64_t service_instance = 0;
  BlockDesc block;
  ServiceTiming timing = {};

  // Writer: bytes sent behind the fields. Reader: where they are.
  uint32_t data_length = 0;
  const uint8_t* data = nullptr;

  template <class F> void fields(F& f) {
    f(result); f(release); f(handle); f(offset); f(requested_length); f(returned_length);
    f(service_pid); f(slots_per_view); f(service_instance); f(block); f(timing);
  }

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
  uint32_t body_extra() const override { return data_length; }
};

// A write. A remote write is followed inside the same message by
// `data_length` bytes of data (counted in the body length); a reader points
// `data` at the bytes behind the fields (all that remain of the message).
class FileWriteReq : public CmdHead {
 public:
  FileWriteReq() { cmd_type = SA_WRITE_FILE_REQ; }
  uint8_t local = 0;
  uint64_t offset = 0;
  uint8_t numa_node = 0;
  uint32_t total_length = 0;  // 1 .. 1 MiB
  uint32_t write_option = 0xFFFFFFFFu;
  uint8_t cluster = 0;
  std::vector<uint64_t> handles;
  std::vector<AddrRecord> targets;
  uint8_t caller_flag = 1;

  uint32_t data_length = 0;
  const uint8_t* data = nullptr;

  template <class F> void fields(F& f) {
    f(local); f(offset); f(numa_node); f(total_length); f(write_option); f(cluster); f(handles); f(targets); f(caller_flag);
  }

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
  uint32_t body_extra() const override { return data_length; }
};

// A write's answer; more than 129 descriptors are refused by the reader.
class FileWriteResp : public CmdHead {
 public:
  FileWriteResp() { cmd_type = SA_WRITE_FILE_RESP; }
  std::vector<uint32_t> results;  // one per target; the first is the write's
  uint8_t shared = 0;
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t requested_length = 0;
  uint32_t actual_length = 0;
  uint32_t service_pid = 0;
  uint16_t slots_per_view = 0;
  uint64_t service_instance = 0;
  std::vector<BlockDesc> blocks;  // the block count travels before the pid

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
};

// One-way: gives lent blocks back. The u64 count is taken from `pairs`.
class ReleaseBlockCmd : public CmdHead {
 public:
  ReleaseBlockCmd() { cmd_type = SA_RELEASE_BLOCK; }
  uint64_t instance_id = 0;
  std::vector<ReleasePair> pairs;

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
};

class GetFMReq : public FieldMessage<GetFMReq> {
 public:
  GetFMReq() { cmd_type = SA_GET_MAPPING_HANDLES_REQ; }
  uint64_t resume_section = 0;
  template <class F> void fields(F& f) { f(resume_section); }
};

class GetFMResp : public FieldMessage<GetFMResp> {
 public:
  GetFMResp() { cmd_type = SA_GET_MAPPING_HANDLES_RESP; }
  uint8_t finished = 0;
  uint64_t service_instance = 0;
  uint32_t service_pid = 0;
  std::vector<MappingRecord> records;
  uint16_t slots_per_view = 0;
  template <class F> void fields(F& f) { f(finished); f(service_instance); f(service_pid); f(records); f(slots_per_view); }
};
