// Channel, administration and diagnostic messages: keep-alive and handshake
// (42 to 44), disk administration (35 to 40, 69, 70), service queries (45 to
// 50, 63 to 68) and memory-usage diagnostics (53 to 62).
//
// Responses that end in a list carry a completeness flag before it: 1 when
// the list is whole, 0 when the service left records out to fit its buffer.
// Statistics records are opaque images carried unchanged. A message object
// is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/wire/cmd_codes.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/wire_fields.h"
#include "storage/wire/wire_records.h"

// Written straight into a 512-byte buffer by the channels, `cmd_id` 0, never
// answered.
class KeepConnetionAlive : public FieldMessage<KeepConnetionAlive> {
 public:
  // The constructor's code matters for sending only: unserialize() replaces `cmd_type` with the
  // word it receives. The same holds for the other messages here.
  KeepConnetionAlive() { cmd_type = SA_KEEP_CON_ALIVE; }
  uint64_t instance_id = 0;
  // The order of the calls is the wire order of the body. The parameter is a template so that one
  // list can serve both writing and reading, which keeps the two directions from drifting apart.
  template <class F> void fields(F& f) { f(instance_id); }
};

class ShakeHandReq : public FieldMessage<ShakeHandReq> {
 public:
  ShakeHandReq() { cmd_type = SA_SHAKE_HAND_REQ; }
  AddrRecord service;  // as the channel knows it
  AddrRecord unused;   // left empty
  // `unused` is still listed because its bytes hold a place in the message; leaving it out would
  // change the layout the service expects.
  template <class F> void fields(F& f) { f(service); f(unused); }
};

class ShakeHandResp : public FieldMessage<ShakeHandResp> {
 public:
  ShakeHandResp() { cmd_type = SA_SHAKE_HAND_RESP; }
  AddrRecord key;     // the service's key address
  AddrRecord second;  // not read by the agent
  // Ends the message without a completeness flag, so nothing in the reply itself tells whether the
  // list was cut.
  std::vector<AddrRecord> addresses;  // all the service's addresses
  template <class F> void fields(F& f) { f(key); f(second); f(addresses); }
};

class DiskRemoveCmd : public FieldMessage<DiskRemoveCmd> {
 public:
  // The code is a parameter because the body has the same form whichever disk-removal command
  // carries it. Without an argument the object is the request.
  explicit DiskRemoveCmd(uint32_t code = SA_REMOVE_DISK_REQ) { cmd_type = code; }
  // Stays 300 until it is set or parsed, so an object that was never filled does not show a result
  // of 0. The other messages with a `result` start the same way.
  uint32_t result = 300;
  std::string disk_name;
  template <class F> void fields(F& f) { f(result); f(disk_name); }
};

class DiskAddCmd : public FieldMessage<DiskAddCmd> {
 public:
  // Works like DiskRemoveCmd: the code selects the command while the body, result first and then
  // the disk name, stays the same.
  explicit DiskAddCmd(uint32_t code = SA_ADD_DISK_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string disk_name;
  template <class F> void fields(F& f) { f(result); f(disk_name); }
};

// Unlike the remove and add commands, this one identifies the disk by number and not by name.
class DiskReplaceCmd : public FieldMessage<DiskReplaceCmd> {
 public:
  explicit DiskReplaceCmd(uint32_t code = SA_REPLACE_DISK_REQ) { cmd_type = code; }
  uint32_t result = 300;
  uint32_t disk_number = 0;
  template <class F> void fields(F& f) { f(result); f(disk_number); }
};

class MakeDisksNormalReq : public FieldMessage<MakeDisksNormalReq> {
 public:
  MakeDisksNormalReq() { cmd_type = SA_MAKE_DISKS_NORMAL_REQ; }
  // One byte per disk entry, so a single entry cannot exceed 255.
  std::vector<uint8_t> disks;
  template <class F> void fields(F& f) { f(disks); }
};

class MakeDisksNormalResp : public FieldMessage<MakeDisksNormalResp> {
 public:
  MakeDisksNormalResp() { cmd_type = SA_MAKE_DISKS_NORMAL_RESP; }
  uint32_t result = 300;
  template <class F> void fields(F& f) { f(result); }
};

// Requests without fields.
template <uint32_t Code>
class EmptyRequest : public CmdHead {
 public:
  // The code is part of the type, so each alias below is a distinct class. CmdHead's own
  // write_fields() and body_extra() add nothing, which makes the message exactly the 32 header
  // bytes with a `body_length` of 0.
  EmptyRequest() { cmd_type = Code; }
};
using GetLocalSvrKeyListenAddrReq = EmptyRequest<SA_GET_SVR_KEY_ADDR_REQ>;
using GetServerRunInfoReq = EmptyRequest<SA_QUERY_SVR_RUNINFO_REQ>;
using GetBadReportReq = EmptyRequest<SA_GET_BAD_REPORT_REQ>;
using GetStorageTypeReq = EmptyRequest<SA_GET_STORAGE_TYPE_REQ>;

// Carries no result: the completion receives 0 with it.
class GetLocalSvrKeyListenAddrResp : public FieldMessage<GetLocalSvrKeyListenAddrResp> {
 public:
  // With no result word, the body begins directly with the address record; a reader that expected
  // a result first would take its bytes from the address.
  GetLocalSvrKeyListenAddrResp() { cmd_type = SA_GET_SVR_KEY_ADDR_RESP; }
  AddrRecord key;
  template <class F> void fields(F& f) { f(key); }
};

// The service's run information. The two entry tables travel with u8
// counts (at most 255 each); the rest is passed through unchanged.
struct RunInfo {
  // The members stand in wire order, except that the counts of `disks` and `details` travel right
  // after `free_bytes`, well ahead of the entries. A new member needs a matching line in both
  // write() and read().
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;
  uint8_t flag_c = 0;
  uint32_t value = 0;
  ServiceSummary summary;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  std::array<uint32_t, 5> values = {};
  WireBytes<92> record1 = {};
  WireBytes<92> record2 = {};
  uint64_t value3 = 0;
  AddrRecord address;
  std::vector<DiskEntry> disks;
  std::vector<DiskDetailEntry> details;
  // The three per-command tables have a fixed length of SA_CMD_COUNT and no count on the wire.
  // Changing that constant changes the message layout, so both ends must agree on it.
  std::array<uint64_t, SA_CMD_COUNT> per_cmd1 = {};
  std::array<uint32_t, SA_CMD_COUNT> per_cmd2 = {};
  std::array<uint32_t, SA_CMD_COUNT> per_cmd3 = {};

  // Raises XS_BadFieldException when either table has more than 255 entries. The check comes
  // before the first field, but serialize() has already written the header by then, so the buffer
  // must be discarded.
  void write(XS_Buffer& writer) const;
  // Raises XS_BadFieldException when the counts claim more table bytes than remain. The members
  // ahead of the tables have then been overwritten, while `disks` and `details` keep their former
  // contents.
  void read(XS_Buffer& reader);
};

// Overrides the two field methods directly instead of offering a fields() list, because RunInfo
// checks its tables and places their counts itself.
class GetServerRunInfoResp : public CmdHead {
 public:
  GetServerRunInfoResp() { cmd_type = SA_QUERY_SVR_RUNINFO_RESP; }
  uint32_t result = 300;
  RunInfo info;

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
};

class GetBadReportResp : public FieldMessage<GetBadReportResp> {
 public:
  GetBadReportResp() { cmd_type = SA_GET_BAD_REPORT_RESP; }
  uint32_t result = 300;
  // Like the address list of ShakeHandResp, this list has no completeness flag in front of it.
  std::vector<std::string> names;
  template <class F> void fields(F& f) { f(result); f(names); }
};

class GetSvrOverallMemUsageReq : public FieldMessage<GetSvrOverallMemUsageReq> {
 public:
  GetSvrOverallMemUsageReq() { cmd_type = SA_SVR_OVERALL_MEM_USAGE_REQ; }
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  template <class F> void fields(F& f) { f(value1); f(value2); }
};

class GetSvrOverallMemUsageResp : public FieldMessage<GetSvrOverallMemUsageResp> {
 public:
  GetSvrOverallMemUsageResp() { cmd_type = SA_SVR_OVERALL_MEM_USAGE_RESP; }
  uint32_t value = 0;
  // Starts as 1, so a sender that leaves records out has to clear it before serializing. The other
  // memory-usage responses with this flag behave the same way.
  uint8_t complete = 1;
  // The record size is part of the wire layout: each entry is a 16-byte image, and a different
  // size would shift everything behind the first record.
  std::vector<WireBytes<16>> records;
  template <class F> void fields(F& f) { f(value); f(complete); f(records); }
};

class GetSvrMemUsageByProcessReq : public FieldMessage<GetSvrMemUsageByProcessReq> {
 public:
  GetSvrMemUsageByProcessReq() { cmd_type = SA_PROCESS_MEM_USAGE_REQ; }
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  template <class F> void fields(F& f) { f(value1); f(value2); f(value3); }
};

class GetMemUsageByProcessResp : public FieldMessage<GetMemUsageByProcessResp> {
 public:
  GetMemUsageByProcessResp() { cmd_type = SA_PROCESS_MEM_USAGE_RESP; }
  WireBytes<16> summary = {};
  uint8_t complete = 1;
  std::vector<WireBytes<280>> records;
  // The flag sits between the fixed summary and the list, so a reader knows whether the list is
  // whole before it reaches the records.
  template <class F> void fields(F& f) { f(summary); f(complete); f(records); }
};

class GetMemUsageByHandleReq : public FieldMessage<GetMemUsageByHandleReq> {
 public:
  GetMemUsageByHandleReq() { cmd_type = SA_HANDLE_MEM_USAGE_REQ; }
  uint64_t handle = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  template <class F> void fields(F& f) { f(handle); f(value1); f(value2); }
};

class GetMemUsageByHandleResp : public FieldMessage<GetMemUsageByHandleResp> {
 public:
  GetMemUsageByHandleResp() { cmd_type = SA_HANDLE_MEM_USAGE_RESP; }
  // The summary has the same size as one record of GetMemUsageByProcessResp, 280 bytes, while the
  // records of this message are 288 bytes. The two are not interchangeable.
  WireBytes<280> summary = {};
  uint8_t complete = 1;
  std::vector<WireBytes<288>> records;
  template <class F> void fields(F& f) { f(summary); f(complete); f(records); }
};

class GetMemUsageByFileReq : public FieldMessage<GetMemUsageByFileReq> {
 public:
  GetMemUsageByFileReq() { cmd_type = SA_FILE_MEM_USAGE_REQ; }
  std::string path;
  template <class F> void fields(F& f) { f(path); }
};

class GetMemUsageByFileResp : public FieldMessage<GetMemUsageByFileResp> {
 public:
  GetMemUsageByFileResp() { cmd_type = SA_FILE_MEM_USAGE_RESP; }
  uint32_t result = 300;
  uint32_t value = 0;
  std::string path;
  uint8_t complete = 1;
  std::vector<WireBytes<16>> records;
  // `result` comes first and the path is returned ahead of the flag and the records. The whole
  // body is listed whatever the result, so a failed reply still has to carry an empty path and
  // list.
  template <class F> void fields(F& f) { f(result); f(value); f(path); f(complete); f(records); }
};

class GetMemUsageByBlockReq : public FieldMessage<GetMemUsageByBlockReq> {
 public:
  GetMemUsageByBlockReq() { cmd_type = SA_BLOCK_MEM_USAGE_BY_REQ; }
  uint32_t value = 0;
  std::string path;
  // The number precedes the path, the reverse of an order by importance; the response likewise
  // puts its numbers ahead of the path.
  template <class F> void fields(F& f) { f(value); f(path); }
};

class GetMemUsageByBlockResp : public FieldMessage<GetMemUsageByBlockResp> {
 public:
  GetMemUsageByBlockResp() { cmd_type = SA_BLOCK_MEM_USAGE_BY_RESP; }
  uint32_t result = 300;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::string path;
  uint8_t complete = 1;
  std::vector<WireBytes<24>> records;
  template <class F> void fields(F& f) { f(result); f(value1); f(value2); f(path); f(complete); f(records); }
};

class QueryBlockValidInfoReq : public FieldMessage<QueryBlockValidInfoReq> {
 public:
  QueryBlockValidInfoReq() { cmd_type = SA_QUERY_BLOCK_VALID_INFO_REQ; }
  // The response has a `begin_block` and a `path` too, so an answer can be matched to the range it
  // describes as well as by `cmd_id` and `passwd`.
  uint32_t begin_block = 0;
  std::string path;
  template <class F> void fields(F& f) { f(begin_block); f(path); }
};

class QueryBlockValidInfoResp : public FieldMessage<QueryBlockValidInfoResp> {
 public:
  QueryBlockValidInfoResp() { cmd_type = SA_QUERY_BLOCK_VALID_INFO_RESP; }
  uint32_t result = 300;
  uint32_t begin_block = 0;
  std::string path;
  // A single byte, so one response can report at most eight flags.
  uint8_t valid_bits = 0;
  template <class F> void fields(F& f) { f(result); f(begin_block); f(path); f(valid_bits); }
};

class GetStorageTypeResp : public FieldMessage<GetStorageTypeResp> {
 public:
  GetStorageTypeResp() { cmd_type = SA_GET_STORAGE_TYPE_RESP; }
  uint32_t result = 300;
  uint8_t storage_type = 0;
  template <class F> void fields(F& f) { f(result); f(storage_type); }
};

class GetBlockRefsByHandleReq : public FieldMessage<GetBlockRefsByHandleReq> {
 public:
  GetBlockRefsByHandleReq() { cmd_type = SA_QUERY_BLOCK_REFS_REQ; }
  uint64_t handle = 0;
  std::string path;
  template <class F> void fields(F& f) { f(handle); f(path); }
};

class GetBlockRefsByHandleResp : public FieldMessage<GetBlockRefsByHandleResp> {
 public:
  GetBlockRefsByHandleResp() { cmd_type = SA_QUERY_BLOCK_REFS_RESP; }
  uint32_t result = 300;
  uint64_t value = 0;
  std::string path;
  uint8_t complete = 1;
  std::vector<WireBytes<16>> records;
  // `value` is 64 bits wide here, unlike the 32-bit values of the memory-usage responses, so a
  // reader must not share their field lists.
  template <class F> void fields(F& f) { f(result); f(value); f(path); f(complete); f(records); }
};
