#include "storage/provider/tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_exception.h"

namespace {

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `fd` has `events`: at most `io_timeout_ms` (0: no limit), cut
// to what is left before `deadline_ms` (0: none).
Wait wait_for(int fd, short events, uint32_t io_timeout_ms, uint64_t deadline_ms) {
  uint32_t limit = io_timeout_ms;
  if (deadline_ms != 0) {
    const uint64_t now = GMMonotonicMs();
    if (now >= deadline_ms) return Wait::kTimedOut;
    const uint64_t left = deadline_ms - now;
    if (limit == 0 || left < limit) limit = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
  }
  pollfd probe{fd, events, 0};
  const int timeout = limit == 0 ? -1 : static_cast<int>(std::min<uint32_t>(limit, 0x7FFFFFFF));
  for (;;) {
    const int ready = ::poll(&probe, 1, timeout);
    if (ready > 0) return Wait::kReady;
    if (ready == 0) return Wait::kTimedOut;
    if (errno != EINTR) return Wait::kFailed;
  }
}

// The first error of OpenSSL's queue for this thread as text (the queue is
// emptied); `fallback` when the queue is empty.
std::string queued_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own socket BIO
// writes with write(), which raises SIGPIPE when the peer has gone. The
// socket is non-blocking; EAGAIN becomes a retry for the TLS layer.
int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = ::send(fd_of(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bio_read(BIO* bio, char* out, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = ::recv(fd_of(bio), out, static_cast<size_t>(length), 0);
    if (got >= 0) return static_cast<int>(got);  // 0: the peer ended the stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once for the process and kept for its life.
const BIO_METHOD* socket_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "replayer socket");
    if (made == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(made, bio_write);
    BIO_meth_set_read(made, bio_read);
    BIO_meth_set_puts(made, bio_puts);
    BIO_meth_set_ctrl(made, bio_ctrl);
    return made;
  }();
  return method;
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

}  // namespace

TlsChannel::~TlsChannel() { end(); }

bool TlsChannel::start(int fd, const std::string& host, const std::string& ca_file, uint64_t deadline_ms,
                       std::string& why) {
  end();
  ERR_clear_error();
  auto fail = [&](std::string reason) {
    why = std::move(reason);
    end();
    return false;
  };
  if (host.empty()) return fail("no host name to check the certificate against");
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return fail("TLS context: " + queued_error("cannot be made"));
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // The system's trusted certificates; a missing system store is no error
  // of its own (then only the CA file can vouch for a server).
  SSL_CTX_set_default_verify_paths(context_);
  ERR_clear_error();
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) != 1)
    return fail("CA file " + ca_file + " unusable: " + queued_error("no certificate in it"));

  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr) return fail("TLS session: " + queued_error("cannot be made"));
  // A host written as an IPv4 address is checked against the certificate's
  // IP addresses, and sent no SNI (a name only, RFC 6066); a name against
  // its DNS names, without partial wildcards.
  in_addr number{};
  if (inet_pton(AF_INET, host.c_str(), &number) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
      return fail("TLS: cannot check against address " + host);
  } else {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, host.c_str()) != 1) return fail("TLS: cannot check against name " + host);
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) return fail("TLS: cannot send name " + host);
  }

  const BIO_METHOD* method = socket_method();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return fail("TLS: " + queued_error("no socket layer"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO
  if (!set_non_blocking(fd)) return fail("TLS: cannot switch the socket to non-blocking mode");
  fd_ = fd;

  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result == 1) break;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 0, deadline_ms);
      if (waited == Wait::kTimedOut) return fail("TLS handshake timed out");
      if (waited == Wait::kFailed) return fail("TLS handshake: the socket failed");
      continue;
    }
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK)
      return fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
      return fail("TLS handshake: " + queued_error("the server closed the connection"));
    return fail("TLS handshake failed: " + queued_error("unknown reason"));
  }
  // Belt and braces: a session is only used with a checked certificate.
  if (SSL_get0_peer_certificate(ssl_) == nullptr) return fail("the server sent no certificate");
  const long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK)
    return fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
  return true;
}

int TlsChannel::recv_data(void* buffer, int n, uint32_t io_timeout_ms, uint64_t deadline_ms) {
  if (n <= 0) return 0;
  if (ssl_ == nullptr) throw GMSocketException("Socket exception: no TLS session");
  auto* bytes = static_cast<char*>(buffer);
  int received = 0;
  while (received < n) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, bytes + received, n - received);
    if (got > 0) {
      received += got;
      continue;
    }
    const int error = SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, io_timeout_ms, deadline_ms);
      if (waited == Wait::kTimedOut) throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
      if (waited == Wait::kFailed)
        throw GMFormatException<GMSocketException>("Socket exception: Error occured while Recv Data. errcode: %d",
                                                   errno);
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) throw GMSocketException("Tcp Socket has closed by Remote");
    const std::string reason = queued_error("the connection ended");
    throw GMFormatException<GMSocketException>("Socket exception: TLS receive failed: %s", reason.c_str());
  }
  return n;
}

int TlsChannel::send_data(const void* data, int n, uint32_t io_timeout_ms, uint64_t deadline_ms) {
  if (n <= 0) return 0;
  if (ssl_ == nullptr) throw GMSocketException("Socket exception: no TLS session");
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < n) {
    ERR_clear_error();
    // Without partial writes a write is whole or retried with the same
    // bytes, as the TLS layer requires.
    const int put = SSL_write(ssl_, bytes + sent, n - sent);
    if (put > 0) {
      sent += put;
      continue;
    }
    const int error = SSL_get_error(ssl_, put);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, io_timeout_ms, deadline_ms);
      if (waited == Wait::kTimedOut) throw GMTimeOutException("Timeout Exception: send Data Timeout");
      if (waited == Wait::kFailed)
        throw GMFormatException<GMSocketException>(
            "Socket exception: Error occured while sending Data. errCode: %d", errno);
      continue;
    }
    const std::string reason = queued_error("the connection ended");
    throw GMFormatException<GMSocketException>("Socket exception: TLS send failed: %s", reason.c_str());
  }
  return sent;
}

void TlsChannel::end() {
  if (ssl_ != nullptr) {
    // One try at the closing alert: the socket is non-blocking, nothing
    // waits for the peer's.
    if (fd_ >= 0 && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  fd_ = -1;
  ERR_clear_error();
}
