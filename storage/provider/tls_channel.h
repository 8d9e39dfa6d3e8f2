// TlsChannel: the TLS client layer beneath GMHttpClient's reading code, over
// a socket that is already connected. OpenSSL's libssl; TLS 1.2 or newer.
//
// start() runs the handshake and checks the server: its certificate chain
// against the system's trusted certificates (the default verify paths) and,
// when named, a CA file of ours, and the certificate against the host name
// (DNS name, or the address of an IP literal), with SNI for names. There is
// no way to skip a check: any failure ends start() with the reason.
//
// After start(), recv_data and send_data keep CTcpClient's contract (exact
// byte counts; GMSocketException on a failure or the peer's end,
// GMTimeOutException when `io_timeout_ms` passes without progress or
// `deadline_ms` passes), so the HTTP code reads and writes through either
// the same way. The socket is switched to non-blocking mode and every wait
// is a poll bounded by those limits. Writes never raise SIGPIPE.
//
// Ownership: the channel borrows the socket; end() (or destruction) frees
// the TLS state and leaves the socket to its owner to close.
// Thread-safety: one channel is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class TlsChannel {
 public:
  TlsChannel() = default;
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Handshake over `fd` for `host` (a name or a dotted IPv4 address, as in
  // the URL). `ca_file`: a PEM file of further trusted CA certificates
  // (empty: the system's only; unreadable: a failure). `deadline_ms`: a
  // point of GMMonotonicMs() that ends the handshake (0: none). False with
  // the reason in `why` (e.g. "certificate verify failed: certificate has
  // expired"); the channel is then not active.
  bool start(int fd, const std::string& host, const std::string& ca_file, uint64_t deadline_ms, std::string& why);

  bool active() const { return ssl_ != nullptr; }

  // As CTcpClient::recv_data / send_data, with its time-outs passed in.
  int recv_data(void* buffer, int n, uint32_t io_timeout_ms, uint64_t deadline_ms);
  int send_data(const void* data, int n, uint32_t io_timeout_ms, uint64_t deadline_ms);

  // Sends the closing alert when it can go out at once, and frees the TLS
  // state; the socket stays open.
  void end();

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};
