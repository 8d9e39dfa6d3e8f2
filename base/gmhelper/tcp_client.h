// CTcpClient: the blocking TCP client of the base helpers, and the socket
// mode switch setBlocking. Connect with an optional time-out, then send or
// receive exact byte counts; failures of a send or receive are thrown as
// GMSocketException, time-outs as GMTimeOutException (gm_exception.h).
//
// Ownership: unlike its base GMSocketBase, a client owns its connection and
// closes the socket it holds when destroyed.
//
// Thread-safety: one client is used by one thread at a time; close() may
// come from another thread to end a blocked receive (see GMSocketBase).
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_socket_base.h"

class CTcpClient : public GMSocketBase {
 public:
  // Seconds that connect() waits; 0 or less: a plain blocking connect.
  int32_t connect_timeout = 0;
  // Milliseconds that one send or receive may wait for the peer before
  // GMTimeOutException; 0: wait as long as the system lets it.
  uint32_t io_timeout_ms = 0;
  // A point of GMMonotonicMs() (gm_clock.h) at which every send and receive
  // ends with GMTimeOutException, however the bytes trickle in: it bounds the
  // whole call, where io_timeout_ms bounds one wait. 0: none.
  uint64_t deadline_ms = 0;

  CTcpClient() = default;
  ~CTcpClient() override;

  // Makes an IPv4 stream socket (a socket already held is closed first);
  // true when one was made.
  bool create();
  using GMSocketBase::create;

  // Connects the socket to the dotted IPv4 text (or IPv6 text when the
  // socket is IPv6) and port. False, with the socket left open, when there
  // is no valid socket, the text is not an address, the peer refuses, or
  // the time-out passes; the socket is back in blocking mode on return,
  // except when switching back failed (then it is closed).
  bool connect(const char* address, uint16_t port);

  // Receives exactly `n` bytes into `buffer` and returns n (0 for n <= 0).
  // Throws GMSocketException "Tcp Socket has closed by Remote" when the peer
  // ends the stream, "Socket exception: Error occured while Recv Data.
  // errcode: %d" on an error, GMTimeOutException "Timeout Exception: Recv
  // Data Timeout" when io_timeout_ms passes without data or deadline_ms
  // passes before all n bytes came. Bytes received
  // before a throw are in the buffer but not reported.
  int recv_data(void* buffer, int n);

  // Sends all `n` bytes in pieces of at most 4096 and returns n. Throws
  // GMSocketException "Socket exception: Error occured while sending Data.
  // errCode: %d" or GMTimeOutException "Timeout Exception: send Data
  // Timeout" (io_timeout_ms without progress, or deadline_ms passed).
  int send_data(const void* data, int n);

  // connect_timeout = 3.
  void set_default_timeout() { connect_timeout = 3; }

  // TCP_NODELAY on; false without a valid socket or when refused.
  bool set_no_delay();
};

// Sets the socket of `socket` to blocking (true) or non-blocking mode;
// false without a valid socket or when the mode cannot be set.
bool setBlocking(GMSocketBase& socket, bool blocking);
