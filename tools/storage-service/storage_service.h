// StorageService: our storage service. It serves the storage wire protocol
// over TCP on a loopback address and over the local socket of a connection
// name (platform/local_socket.h), with the same framing on both, keeps file
// data in its FileStore, and creates and signals its readiness events
// ("Global\StorageAccessStartSucEvent" and the same followed by the
// connection name) once it accepts connections. It measures its disks for
// the run information (disk_set.h), writes bad-file reports
// (bad_file_log.h) and publishes the monitor block (monitor_block.h).
//
// Design: one accept thread per listener and one thread per connection,
// blocking I/O; a connection answers its requests in order. Only peers of
// the service's own uid are served: on the local socket by SO_PEERCRED, on
// the loopback TCP port by the owner of the peer's socket in the kernel's
// socket table (platform/tcp_peer.h); others are closed unanswered.
// Shared blocks are lent and released only over the local socket. Fault switches
// (ServiceFaults) make it misbehave on purpose for tests.
//
// start/stop and the queries may be called from any thread; stop (or the
// destructor) closes the listeners and every connection and joins all
// threads before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "storage/common/addr_record.h"

struct ServiceFaults {
  uint32_t late_reply_ms = 0;       // wait this long before each reply
  bool wrong_tag = false;           // reply with a passwd that is not the request's
  bool close_mid_body = false;      // send the header and half the body, then close
  bool oversized_body = false;      // announce a body far longer than the reply
  bool refuse_connections = false;  // close every connection as soon as it is accepted
  uint32_t restart_after = 0;       // after this many requests: drop all connections, new instance
  int only_cmd = -1;                // reply faults only for this request code (-1: all)
  uint32_t fail_write_backs = 0;    // the first this many write-backs of shared blocks fail (EIO)
  // Stored files taken as damaged at start: reported (all their 1 MiB
  // slices missing on disk 0) in the run's bad-file report.
  std::vector<std::string> damaged_files;
};

struct ServiceOptions {
  bool tcp = true;
  std::string tcp_host = "127.0.0.1";  // must be a loopback address
  uint16_t tcp_port = 0;               // 0: any free port
  std::string pipe_name;               // empty: no local socket
  std::string data_dir;                // the data root
  uint64_t instance = 0;               // 0: a random value
  uint32_t list_buffer = 65536;        // bytes of one listing reply
  std::vector<AddrRecord> extra_addresses;
  bool readiness_events = true;
  // Base of the fixed folders (storage/wire/ss_roots.h): the disks mounted
  // under <base>/ss_mnt/<n> and the bad-file reports. Empty: the agent's
  // own choice (ss_roots::base_dir()).
  std::string ss_base;
  // Publish the monitor block (tools/storage-service/monitor_block.h).
  bool monitor_block = true;
  // Shared memory lent to local agents (with a local socket only):
  // sections of blocks of 1 MiB of file data each.
  uint32_t shm_sections = 4;
  uint16_t shm_slots = 16;
  ServiceFaults faults;
  // Tests: sees every whole request (header and body) before it is handled,
  // on the connection's thread.
  std::function<void(const uint8_t* message, uint32_t length)> on_request;
};

class StorageService {
 public:
  // Opens the store, listens and starts serving; null with `error` set when
  // any of it fails (nothing is left running then).
  static std::unique_ptr<StorageService> start(const ServiceOptions& options, plat::Error& error);
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  void stop();

  // The bound TCP port (0 without TCP).
  uint16_t tcp_port() const;
  uint64_t instance() const;
  uint64_t requests() const;
  // Shared blocks lent and not given back yet (0 without a local socket).
  uint32_t lent_blocks() const;
  // Drops every connection and takes a new instance value, as a restarted
  // service would.
  void restart();

 private:
  struct Impl;
  explicit StorageService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
