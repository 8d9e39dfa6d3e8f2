// GMSocketBase: the socket wrapper of the base helpers, with the count of
// socket-library users (kept for the callers' balance; Linux has no library
// to start).
//
// Ownership: the wrapper holds a descriptor but does not close it on
// destruction, because callers hand the descriptor on (to a completion
// port, for example); close() is the way to end it. -1 means none;
// descriptor 0 is a valid socket.
//
// Thread-safety: one object is used by its owner, except that close() may
// be called from another thread while a receive is blocked on the socket:
// the socket is shut down first, which ends that receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"

class GMSocketBase {
 public:
  static constexpr int kNoSocket = -1;

  // No socket, IPv4; takes one reference of the socket library.
  GMSocketBase();
  // Gives the reference back; the socket, if any, is not closed.
  virtual ~GMSocketBase();
  GMSocketBase(const GMSocketBase&) = delete;
  GMSocketBase& operator=(const GMSocketBase&) = delete;

  // Count one more / one fewer user of the socket library. startup returns
  // true.
  static bool startup();
  static void cleanup();
  static int32_t libraryUsers();

  // Keeps the family and makes a datagram socket of it; true when one was
  // made. A socket already held is forgotten, not closed.
  bool createUdp(bool ipv4);

  // Makes an IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM) and sets the
  // IPv4 flag; true when one was made. A socket already held is forgotten,
  // not closed.
  bool create(int type);

  // False for no socket; otherwise whether the system still knows the
  // descriptor as open.
  bool isValid() const;

  // Shuts both directions down (ending receives blocked in other threads)
  // and closes; the field is none afterwards. False, changing nothing, when
  // there is no valid socket; false also when close itself fails (the
  // descriptor is released all the same).
  bool close();

  // The bound local address as text into `text` (`size` bytes: 16 for
  // IPv4, 32 for IPv6) and its port; false when the name cannot be read or
  // the text does not fit.
  bool getLocalAddr(char* text, size_t size, uint16_t& port) const;

  // The bound local address; false when the name cannot be read.
  bool getLocalAddrEx(GMAddrEx& address) const;

  // Binds to `address` and writes the bound address back (a port of 0
  // becomes the chosen port; number 0 stays the any-address). Throws
  // GMSocketException:
  //   no valid socket  "Socket Exception: bind addr %s error, ErrCode: %d."
  //   bind failed      "Socket Exception: bind addr %s error, ErrCode: %d. please check."
  //   name unreadable  "GMSocketBase::bind->fail to call getsockname. LastError:%d"
  //                    (the socket is closed and forgotten)
  void bind(GMAddrEx& address);

  // Binds to `port` on the address text: the any-address for a null or
  // empty text, otherwise exactly that address (127.0.0.1 stays loopback);
  // true, or throws GMSocketException as bind(GMAddrEx&) does, and
  // "GMSocketBase::bind->fail to inet_pton addr:%s,lasterror:%d" for a text
  // that is not an address of the socket's family.
  bool bind(uint16_t port, const char* address);

  // Reports of unreachable ports cannot reach an unconnected datagram socket
  // on Linux, so there is nothing to switch off: returns true.
  static bool disableConnReset(int socket);

  // The calling thread's last socket error (errno).
  static int lastError();

  int socket() const { return socket_.load(std::memory_order_acquire); }
  bool isIPv4() const { return ipv4_; }

 protected:
  std::atomic<int> socket_{kNoSocket};
  bool ipv4_ = true;
  int32_t buffer_size_ = 4096;
};
