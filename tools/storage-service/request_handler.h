// RequestHandler: turns one framed request of the storage wire protocol into
// its reply, against a FileStore.
//
// A reply echoes the request's `cmd_id` and `passwd`, carries the request's
// code plus one and the service's receive and send ticks. A request that
// does not parse is answered with result 74 where its response has a result
// field; keep-alive (42), block release (41) and codes that name no request
// get no reply. Nothing a peer sends can make the handler read outside the
// message or crash.
//
// Thread-safe: connections call it concurrently (the store has its own
// lock; the identity is read-only but for the instance value).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "storage/agent/addr_record.h"
#include "storage/agent/msg_data.h"
#include "tools/storage-service/block_lender.h"
#include "tools/storage-service/file_store.h"

struct ServiceIdentity {
  uint32_t pid = 0;
  std::atomic<uint64_t> instance{0};  // changes when the service restarts
  AddrRecord key_address;             // the TCP listen address
  std::vector<AddrRecord> extra_addresses;  // listed in the handshake too
  uint32_t list_buffer = 65536;       // bytes of one listing reply
};

class RequestHandler {
 public:
  // `store`, `identity` and `lender` (null: no shared blocks are lent;
  // local writes without data then get 95) must outlive the handler.
  RequestHandler(FileStore& store, const ServiceIdentity& identity, BlockLender* lender = nullptr);

  // Handles one whole message (header and body, `length` bytes). Returns
  // false when no reply is due; else `reply` holds the whole reply.
  bool handle(const uint8_t* message, uint32_t length, uint32_t receive_tick, std::vector<uint8_t>& reply);

 private:
  // Local reads and writes in place (the request's local flag set).
  void lend_read(const FileReadReq& request, FileReadResp& response);
  void lend_write(const FileWriteReq& request, FileWriteResp& response);

  FileStore& store_;
  BlockLender* lender_;
  const ServiceIdentity& identity_;
  uint32_t read_fields_size_;  // size of a read reply without its data
};
