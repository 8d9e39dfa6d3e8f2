// PeerLinks: this service's connections to the other storage services of a
// cluster write. When this service is the first target (the proxy) of a
// cluster write or open, it serves its own copy itself and passes the
// request on, as a plain one, to every other target through a link.
//
// A link is a blocking TCP connection to a loopback address; the service
// at its other end must run as our own user (checked by the owner of its
// socket, platform/tcp_peer.h), else nothing is sent. A reply is used only
// when it answers the request that was sent (code plus one, `cmd_id` and
// `passwd` echoed) and its announced length is whole and bounded. Idle
// links are kept per address for the next request; a link that failed is
// closed.
//
// Thread-safe: connection threads call concurrently; each call holds its
// link alone. stop() (or the destructor) cuts the links in use, so a
// request waiting on a peer ends at once with 107.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "storage/common/addr_record.h"
#include "storage/wire/cmd_head.h"

class PeerLinks {
 public:
  // `timeout_ms` bounds each send and each wait for a reply.
  explicit PeerLinks(uint32_t timeout_ms);
  ~PeerLinks();
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // Sends `request` (numbered here), with `length` bytes of `data` behind
  // its fields, to the service at `address` and parses the reply into
  // `response`. 0 with `response` filled; else the error number and
  // `response` unusable: 107 no connection (not loopback, refused, another
  // user's service, stopped), 110 no reply in time, 71 a reply that is not
  // this request's or does not parse.
  uint32_t call(const AddrRecord& address, CmdHead& request, const uint8_t* data, uint32_t length,
                CmdHead& response);

  void stop();

 private:
  int take(const AddrRecord& address, uint32_t& error);
  void give_back(const AddrRecord& address, int fd);
  void drop(int fd);

  const uint32_t timeout_ms_;
  std::mutex mutex_;
  std::multimap<uint64_t, int> idle_;  // guarded by mutex_; key: address << 16 | port
  std::set<int> busy_;                 // guarded by mutex_
  bool stopped_ = false;               // guarded by mutex_
};
