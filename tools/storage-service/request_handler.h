// RequestHandler: turns one framed request of the storage wire protocol into
// its reply, against a FileStore.
//
// A reply echoes the request's `cmd_id` and `passwd`, carries the request's
// code plus one and the service's receive and send ticks. A request that
// does not parse is answered with result 74 where its response has a result
// field; keep-alive (42), block release (41) and codes that name no request
// get no reply.
//
// A write or open that names further targets (a cluster write, a cluster
// open) makes this service their proxy: the target with one of our own
// addresses is served here, every other one is passed on as a plain write
// or open of its own handle through PeerLinks, all at once; the reply
// carries one result (and for an open one handle) per target, in the
// order of the request.
//
// Nothing a peer sends can make the handler read outside the message or
// crash.
//
// Diagnostics (all little-endian, zero-padded; the agent passes them on):
// - 53: value = blocks the service can lend; 16-byte records per block in
//   use {u64 block address, u32 holds, u32 bytes it holds}.
// - 55: summary {u64 blocks in use, u64 holds}; 280-byte records per file
//   {u64 device, u64 inode, u32 blocks, u32 holds}.
// - 57 (handle): summary = that file's 280-byte record; 288-byte records
//   per block {u64 file block, u64 block address, u32 holds, u32 modified
//   ranges, u32 bytes it holds}.
// - 59 (path): result, value = blocks in use; 16-byte records {u64 file
//   block, u32 holds, u32 modified ranges}.
// - 61 (block number, path): result, holds, bytes it holds; one 24-byte
//   record {u64 block address, u32 modified ranges, u32 bytes, u64 file
//   block} when the block is in use.
// - 63 (begin block, path): bit i of the valid bits is set when 1 MiB block
//   begin + i holds file data.
// - 67 (handle, path): result 9 for an unknown handle, value = holds;
//   16-byte records per held block {u64 file block, u64 block address}.
// A list that does not fit one reply is cut with its completeness flag 0.
//
// Thread-safe: connections call it concurrently (the store has its own
// lock; the identity is read-only but for the instance value).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "storage/common/addr_record.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/bad_file_log.h"
#include "tools/storage-service/block_lender.h"
#include "tools/storage-service/disk_set.h"
#include "tools/storage-service/file_store.h"
#include "tools/storage-service/peer_links.h"

struct ServiceIdentity {
  uint32_t pid = 0;
  std::atomic<uint64_t> instance{0};  // changes when the service restarts
  AddrRecord key_address;             // the TCP listen address
  std::vector<AddrRecord> extra_addresses;  // listed in the handshake too
  uint32_t list_buffer = 65536;       // bytes of one listing reply
};

// Who sent a request. Shared blocks are lent and taken back only over the
// local socket, whose peer's uid and pid the kernel vouches for
// (SO_PEERCRED); the holds of lent blocks are counted per peer process.
struct RequestPeer {
  bool local = false;  // over the local socket
  uint32_t pid = 0;    // the peer process (local only)
};

// The bytes of one reply. Growing it leaves the new bytes unset instead of
// zeroing them: every byte of a reply is written before it is sent, and a
// 1 MiB read must not pay for clearing its buffer on every request.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
using ReplyBytes = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

class RequestHandler {
 public:
  // `store`, `identity` and `lender` (null: no shared blocks are lent;
  // local writes without data then get 95) must outlive the handler, and
  // so must `disks` and `bad_files` (null: run information without disks,
  // disk commands answer 2, no damaged files) and `peers` (null: the other
  // targets of a cluster write or open get 95).
  RequestHandler(FileStore& store, const ServiceIdentity& identity, BlockLender* lender = nullptr,
                 DiskSet* disks = nullptr, BadFileLog* bad_files = nullptr, PeerLinks* peers = nullptr);

  // Handles one whole message (header and body, `length` bytes) from
  // `peer`. Returns false when no reply is due; else `reply` holds the
  // whole reply. A request that asks for a shared block from a peer that is
  // not local is served as a remote one (its data in the messages); a
  // release from such a peer, or of a block the peer does not hold, is
  // refused (logged).
  bool handle(const uint8_t* message, uint32_t length, uint32_t receive_tick, ReplyBytes& reply,
              const RequestPeer& peer = {});

 private:
  // Local reads and writes in place (the request's local flag set).
  void lend_read(const FileReadReq& request, FileReadResp& response, uint32_t holder);
  void lend_write(const FileWriteReq& request, FileWriteResp& response, uint32_t holder);
  // A pending write-back error of the handle's file (0: none).
  uint32_t unwritten_of(uint64_t handle);
  // A remote write of the request's first handle on this service.
  uint32_t write_here(const FileWriteReq& request);
  bool is_self(const AddrRecord& address) const;
  // serve(index, self) for every target: ours on the calling thread, the
  // others at once on threads of their own; returns when all are served.
  template <class Serve>
  void for_each_target(const std::vector<AddrRecord>& targets, Serve serve);
  // This service is the proxy: one result (and handle) per target.
  void cluster_write(const FileWriteReq& request, FileWriteResp& response);
  void cluster_open(const FileOpenCmd& request, FileOpenCmd& response);

  FileStore& store_;
  BlockLender* lender_;
  DiskSet* disks_;
  BadFileLog* bad_files_;
  PeerLinks* peers_;
  const ServiceIdentity& identity_;
  uint32_t read_fields_size_;  // size of a read reply without its data
};
