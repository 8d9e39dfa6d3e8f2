// GMHttpClient: the provider's small blocking HTTP/1.1 client, for
// "http://" and "https://" URLs. One TCP connection, one request at a time;
// the reply header is read byte-exactly up to its empty line, the body
// either by its length (read) or, for a chunked reply, collected whole
// inside openUrl (or streamed by read, when the limits ask for it).
//
// An "https://" URL is fetched over TLS 1.2 or newer (TlsChannel,
// tls_channel.h), put beneath the same reading code: the server's
// certificate chain is checked against the system's trusted certificates
// and the limits' CA file, and its name against the URL's host; any failed
// check fails connect() with the URL and the reason in lastError(). There
// is no way to skip the checks.
//
// Every wait is bounded: the connect (and a TLS handshake) by a time-out,
// and the whole reply (header, chunked body, and every read of a
// length-delimited body) by one deadline per request, so a stalled server
// cannot hold the caller. Chunked bodies are capped; redirects are followed
// a bounded number of times, each on a new connection, and never from
// https to anything else.
//
// Thread-safety: one client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/gmhelper/tcp_client.h"
#include "storage/provider/tls_channel.h"

// Results of GMHttpClient::openUrl.
namespace http_result {
inline constexpr int kOk = 0;               // a reply 200 to 206 was read
inline constexpr int kBadUrl = -1;          // URL unusable or host not resolved
inline constexpr int kNotConnected = -2;    // connect() did not succeed first (for this URL's scheme, host and port)
inline constexpr int kTransfer = -3;        // send or receive failed, or a malformed reply framing
inline constexpr int kHeaderTooLong = -4;   // reply header longer than kMaxHeader bytes
inline constexpr int kNoLocation = -5;      // redirect without "Location: "
inline constexpr int kRedirectFailed = -6;  // redirect target unreachable or refused, or too many redirects
inline constexpr int kBadStatus = -7;       // any other status
inline constexpr int kBodyTooLarge = -8;    // chunked body (or one chunk) above the body cap
inline constexpr int kTimedOut = -9;        // the reply did not arrive within the reply time-out
}  // namespace http_result

// The parts of an "http[s]://host[:port][/path]" URL.
struct ParsedUrl {
  std::string host_part;  // as written: host with its port, if any
  std::string path;       // from the first "/" after the host; "/" when none
  std::string ipv4;       // dotted text of the host (resolved when it is a name)
  uint16_t port = 80;     // 80, or 443 for https, when the URL names none
  std::string referrer;   // the URL cut at its last "/"
  bool tls = false;       // "https://"
};

// Parses `url` ("\" separators count as "/"). False when it is null, longer
// than 259 characters, does not start with "http://" or "https://" (any
// case), has an empty host, a port that is not a number from 1 to 65535, or
// a host that is neither a dotted IPv4 address nor a name that resolves to
// one.
bool parseUrl(const char* url, ParsedUrl& parsed);

// The value of the header field `name` (given without its colon) in a
// reply header text ("HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\n"):
// the first line whose whole field name equals `name` without regard to
// case, its value with blanks around it removed. False when no line names
// it. A field whose name merely contains `name` ("X-Content-Length") or
// the status line never matches.
bool httpHeaderValue(const std::string& header, std::string_view name, std::string& value);

struct HttpClientLimits {
  // Defaults: 5 s to connect, 10 s for the reply (both fixed intervals
  // that tests may scale), a 10240-byte body cap, 5 redirects.
  HttpClientLimits();

  int32_t connect_timeout_s;  // 0: plain blocking connect
  uint32_t reply_timeout_ms;  // the whole reply of one request; 0: no limit
  // Without a reply time-out, how long one receive (one read() of the
  // body, or the header) may take in all, however the bytes trickle in (a
  // long download has no overall limit, but a stalled or trickling peer
  // still ends it); 0: no limit.
  uint32_t read_timeout_ms = 0;
  uint32_t body_cap = 10240;  // largest chunked body collected
  int redirect_cap = 5;       // redirects followed per openUrl
  // A chunked body is decoded as read() asks for it, in constant memory,
  // instead of collected whole inside openUrl (no body_cap: the caller
  // caps what it reads); contentLength() stays 0, the length being unknown.
  bool stream_chunked = false;
  // Redirects are followed only to the scheme, host and port that were
  // asked. (An https request is never redirected to another scheme.)
  bool same_origin_redirects = false;
  // A PEM file of CA certificates trusted for https besides the system's
  // (private deployments, tests); empty: the system's only. A file that
  // cannot be read fails every https connect.
  std::string ca_file;
};

class GMHttpClient {
 public:
  static constexpr size_t kMaxUrl = 259;
  static constexpr size_t kMaxRequest = 999;
  static constexpr size_t kMaxHeader = 1999;
  static constexpr size_t kMaxPostRequest = 4095;

  explicit GMHttpClient(const HttpClientLimits& limits = HttpClientLimits());
  ~GMHttpClient();
  GMHttpClient(const GMHttpClient&) = delete;
  GMHttpClient& operator=(const GMHttpClient&) = delete;

  // Connects to the URL's host and port, and for https runs the TLS
  // handshake with its checks (bounded by the connect time-out, else the
  // reply or read time-out); true when connected (at once when already
  // connected). False for an unusable URL, a refused or timed-out
  // connection, a server on this machine's loopback that does not run as
  // our user, or a failed TLS handshake or check; the client stays
  // unconnected and lastError() tells the URL and the reason.
  bool connect(const char* url);

  // Sends one GET for `url` and reads the reply header. A range is asked
  // when `range_start` or `range_length` is not 0. `header`, when not null,
  // receives the last reply's header text with its empty line (after
  // redirects, the one that describes the body). Returns an
  // http_result code; on kOk contentLength() and isChunked() describe the
  // body. Redirects (300-303, 305, 307) close this connection and repeat
  // the request on a new one to the Location; after redirect_cap of them,
  // or to a Location refused (an https request to any other scheme; with
  // same_origin_redirects, another scheme, host or port): kRedirectFailed.
  // The URL must have the scheme, host and port connected to, else
  // kNotConnected. Any result but kOk leaves its reason in lastError().
  int openUrl(const char* url, bool keep_alive, uint32_t range_start, uint32_t range_length,
              std::string* header);

  // Sends one form POST ("application/x-www-form-urlencoded") of `body`
  // for `url` and reads the reply header, as openUrl does without ranges;
  // a redirect is not followed (kBadStatus). kBadUrl also for an empty body
  // or a request longer than kMaxPostRequest bytes.
  int postUrl(const char* url, const std::string& body, std::string* header);

  // Copies body bytes into `buffer`, at most `length` and never beyond the
  // body's length; returns the count. A streamed chunked body is received
  // from the connection (0 only after its last chunk; a broken or malformed
  // body throws as below). A collected chunked body comes from the
  // collected chunks (those that fit wholly are copied, in order, and
  // released; a first chunk larger than `length` gives its first `length`
  // bytes and keeps the rest for the next read). A length-delimited body is received exactly: throws
  // GMSocketException when the connection fails and GMTimeOutException when
  // the reply's deadline passes.
  uint32_t read(void* buffer, uint32_t length);

  // Shuts the connection down and closes it; true when a socket was closed.
  bool close();

  bool isConnected() const { return connected_; }
  // Why the last connect, openUrl or postUrl failed, naming the URL (e.g.
  // "https://h/p: certificate verify failed: certificate has expired");
  // empty after a success.
  const std::string& lastError() const { return error_; }
  bool isChunked() const { return chunked_; }
  uint64_t contentLength() const { return content_length_; }

 private:
  enum class Step { kDone, kRedirect };
  // `post_body` null: a GET.
  int requestOnce(const ParsedUrl& url, bool keep_alive, uint32_t range_start, uint32_t range_length,
                  const std::string* post_body, std::string& reply_header, std::string& location);
  int readHeader(std::string& header);
  int collectChunks();
  // Reads one chunk-size line: the size, or a negative http_result code.
  int64_t readChunkSize();
  // Reads the trailer up to its empty line; false when it is malformed.
  bool readTrailer();
  uint32_t readStreamed(char* out, uint32_t length);
  // Arms the socket's wait for the next receive from the reply deadline;
  // false when the deadline has passed.
  bool armReceive();
  void receive(void* buffer, int n);
  void send(const void* data, int n);
  // Records `reason` for `url` in error_ (and logs it when `log`); returns
  // `result`.
  int fail(const std::string& url, int result, const std::string& reason, bool log = false);

  HttpClientLimits limits_;
  CTcpClient tcp_;
  TlsChannel tls_;  // active on an https connection; ends before tcp_ closes
  bool connected_ = false;
  // What the connection reaches: scheme, host (as in the URL) and port.
  bool origin_tls_ = false;
  std::string origin_host_;
  uint16_t origin_port_ = 0;
  std::string error_;
  bool chunked_ = false;
  uint64_t content_length_ = 0;
  uint64_t body_consumed_ = 0;
  uint64_t deadline_ms_ = 0;  // 0: none
  std::vector<std::string> chunks_;  // collected chunked body, in arrival order
  bool streaming_ = false;           // chunked body read from the connection
  uint64_t chunk_left_ = 0;          // bytes of the current streamed chunk still to read
  bool chunks_ended_ = false;        // the streamed body's last chunk was read
};
