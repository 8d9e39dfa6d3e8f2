// LogSocket: the datagram members the logging library adds to the base
// helpers' GMSocketBase: socket creation with a chosen type, time-out and
// buffer setters, and the blocking datagram send and receive that report
// failures with the base exceptions (GMSocketException, GMTimeOutException).
// Plus the address conversions of this library, which differ from the base
// ones in what they give for a text that is not an address.
//
// Linux specifics: a would-block and a time-out are the same errno; a
// failure is "would block" (-1) on a non-blocking socket and a time-out
// (GMTimeOutException) otherwise. An empty datagram is received as 0 bytes,
// which cannot be told from a socket shut down by close(): the receive
// returns 0 for both and the caller decides by its own state.
//
// Thread-safety: as GMSocketBase; sends may come from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/gm_socket_base.h"

namespace log_sink {

class LogSocket : public GMSocketBase {
 public:
  LogSocket() = default;

  // Keeps the family and makes a socket of it with `type` (SOCK_DGRAM...).
  bool create(int type, bool ipv4);

  // Shuts both directions down without closing: a receive blocked in
  // another thread returns 0. Close once that thread is done with it.
  bool shutdown();

  // Receive time-out in ms / s (0: none); send time-out in ms; receive
  // buffer size. False when the option cannot be set.
  bool setRecvTimeoutMs(uint32_t ms);
  bool setRecvTimeout(uint32_t seconds);
  bool setSendTimeoutMs(uint32_t ms);
  bool setRecvBufferSize(int bytes);

  // Receives one datagram into `buffer`. Returns its size (0: empty or the
  // socket shut down), -1 would block. Writes the sender's address text
  // into `address` (`address_size` bytes; may be null) and its port.
  // Throws GMTimeOutException "Timeout Exception: recv Data Timeout", or
  // GMSocketException "Socket Exception: Error occured while receiving
  // Data. ErrCode:%d" on failure, also for a datagram longer than
  // `capacity` (EMSGSIZE; the datagram is consumed).
  int recvDgramFrom(void* buffer, std::size_t capacity, char* address, std::size_t address_size,
                    uint16_t* port);

  // The error number behind the last exception of recvDgramFrom (EMSGSIZE
  // for an over-long datagram); 0 before any. For the one receiving thread.
  int lastRecvError() const { return recv_error_; }

  // Sends one datagram to `address`:`port`. Returns the bytes sent, -1
  // would block. Throws GMTimeOutException "Timeout Exception: send Data
  // Timeout", or GMSocketException "Socket Exception: Error occured while
  // sending Data. ErrCode: %d".
  int sendDgramTo(const void* data, std::size_t length, const char* address, uint16_t port);

 private:
  int recv_error_ = 0;  // the receiving thread only
};

// Host-order number of an IPv4 text; 0 when it is none.
uint32_t ipv4TextToNumber(const char* text);

// An address from text: port set, marker = `ipv4`; IPv4: the number of the
// text (0 when it is none); IPv6: the bytes of the text and number 0.
GMAddrEx addrFromText(const char* text, uint16_t port, bool ipv4);

}  // namespace log_sink
