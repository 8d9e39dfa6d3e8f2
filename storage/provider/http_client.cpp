/*
 * Fetches a URL over one IPv4 TCP connection, with TLS beneath it for https, and hands the reply
 * body out piece by piece. connect() comes first and records which origin the connection reaches;
 * openUrl() then runs requestOnce() in a loop that follows redirects, while postUrl() runs it
 * once. requestOnce() sends the request, reads the header and picks one of three body modes (by
 * length, collected chunks, streamed chunks) by setting flags that read() later branches on.
 * Receives share deadline_ms_, which requestOnce() sets and armReceive() turns into the wait still
 * left. Socket failures travel as exceptions: requestOnce() and its helpers turn them into result
 * codes, but read() lets them through to the caller.
 */
#include "storage/provider/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_interval.h"
#include "platform/socket.h"
#include "platform/tcp_peer.h"
#include "storage/provider/provider_log.h"

namespace {

constexpr char kScheme[] = "http://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr char kTlsScheme[] = "https://";
constexpr size_t kTlsSchemeLength = sizeof kTlsScheme - 1;
// The longest chunk-size line readChunkSize() collects, its "\r\n" included.
constexpr size_t kMaxChunkLine = 31;

bool ends_with(const std::string& text, const char* tail) {
  // The size test must come first: without it the subtraction would wrap for a text shorter than
  // the tail.
  size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Digits only, 1 to 65535.
bool parse_port(const std::string& text, uint16_t& port) {
  // At most five digits keep the value at 99999 or below, so the sum cannot overflow. On any
  // failure `port` is left as it was.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // "65536" passes the digit checks and is refused only here.
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Dotted text is taken as written, without a lookup; a name gives the first address found. `ipv4`
// is written only on success.
bool resolve_ipv4(const std::string& host, std::string& ipv4) {
  in_addr number{};
  if (inet_pton(AF_INET, host.c_str(), &number) == 1) {
    ipv4 = host;
    return true;
  }
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  char text[INET_ADDRSTRLEN] = {};
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // The address lies inside the list, so it is turned into text before freeaddrinfo() releases it.
  bool ok = inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (ok) ipv4 = text;
  return ok;
}

// The host of a parsed URL without its port.
std::string host_name(const ParsedUrl& url) { return url.host_part.substr(0, url.host_part.find(':')); }

// The same scheme, host (without case) and port.
bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.tls == b.tls && a.port == b.port && strcasecmp(host_name(a).c_str(), host_name(b).c_str()) == 0;
}

// A result code in words, for lastError().
const char* result_text(int result) {
  switch (result) {
    case http_result::kBadUrl: return "unusable URL or request";
    case http_result::kNotConnected: return "not connected to this URL's host";
    case http_result::kTransfer: return "send or receive failed";
    case http_result::kHeaderTooLong: return "reply header too long";
    case http_result::kNoLocation: return "redirect without a Location";
    case http_result::kRedirectFailed: return "too many redirects";
    case http_result::kBadStatus: return "unexpected status";
    case http_result::kBodyTooLarge: return "body too large";
    case http_result::kTimedOut: return "no reply in time";
  }
  return "failed";
}

// The reason of a failed request: the status line of an unexpected status.
std::string result_reason(int result, const std::string& header) {
  // Only the first line is quoted, cut at 80 characters. With no line end find() gives npos, and
  // the minimum is 80 again.
  if (result == http_result::kBadStatus && !header.empty())
    return "unexpected reply \"" + header.substr(0, std::min(header.find("\r\n"), size_t(80))) + "\"";
  return result_text(result);
}

// The -1 also marks the end of the number for readChunkSize().
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr GMInterval kConnectWait{"provider.http_connect", 5000};
constexpr GMInterval kReplyWait{"provider.http_reply", 10000};

}  // namespace

// Milliseconds are rounded up to whole seconds: 5000 gives 5, and 200 gives 1. Rounding down would
// turn 200 into 0, which means a connect without a bound.
HttpClientLimits::HttpClientLimits()
    : connect_timeout_s(static_cast<int32_t>((kConnectWait.ms() + 999) / 1000)), reply_timeout_ms(kReplyWait.ms()) {}

bool httpHeaderValue(const std::string& header, std::string_view name, std::string& value) {
  // Field lines start after a line end; the first line is the status.
  size_t line = header.find("\r\n");
  while (line != std::string::npos) {
    line += 2;
    const size_t end = header.find("\r\n", line);
    const size_t stop = end == std::string::npos ? header.size() : end;
    // The strict ">" keeps the colon's index inside this line. For the name "Host" and the line
    // "Host: h", 7 > 4 holds and the character at offset 4 is the colon.
    if (stop - line > name.size() && header[line + name.size()] == ':' &&
        strncasecmp(header.data() + line, name.data(), name.size()) == 0) {
      // Both ends move inwards and stop where they meet, so a field with nothing but blanks yields
      // an empty value and still returns true.
      size_t from = line + name.size() + 1;
      size_t to = stop;
      while (from < to && (header[from] == ' ' || header[from] == '\t')) ++from;
      while (to > from && (header[to - 1] == ' ' || header[to - 1] == '\t')) --to;
      value.assign(header, from, to - from);
      return true;
    }
    // On the last line `end` is npos, which ends the loop.
    line = end;
  }
  return false;
}

// `parsed` may be partly filled when this returns false, so callers have to test the result before
// they use its fields.
bool parseUrl(const char* url, ParsedUrl& parsed) {
  if (url == nullptr) return false;
  // The scan stops one character past the limit: an overlong URL is copied as 260 characters and
  // refused by the next test, however long it is.
  std::string copy(url, strnlen(url, GMHttpClient::kMaxUrl + 1));
  if (copy.size() > GMHttpClient::kMaxUrl) return false;
  // Done before the scheme is compared, so "http:\\h\a" is accepted; backslashes later in the URL
  // are changed as well.
  std::replace(copy.begin(), copy.end(), '\\', '/');
  size_t scheme_length = 0;
  if (copy.size() >= kSchemeLength && strncasecmp(copy.c_str(), kScheme, kSchemeLength) == 0) {
    scheme_length = kSchemeLength;
    parsed.tls = false;
    parsed.port = 80;
  } else if (copy.size() >= kTlsSchemeLength && strncasecmp(copy.c_str(), kTlsScheme, kTlsSchemeLength) == 0) {
    scheme_length = kTlsSchemeLength;
    parsed.tls = true;
    parsed.port = 443;
  } else {
    return false;
  }

  size_t last_slash = copy.rfind('/');
  parsed.referrer = last_slash >= scheme_length ? copy.substr(0, last_slash) : copy;

  size_t slash = copy.find('/', scheme_length);
  parsed.host_part = copy.substr(scheme_length, slash == std::string::npos ? std::string::npos : slash - scheme_length);
  parsed.path = slash == std::string::npos ? "/" : copy.substr(slash);

  // A copy is cut, because host_part must keep its port for the Host line of the request. "h:8080"
  // leaves "h" here; "h:" fails, its port text being empty.
  std::string host = parsed.host_part;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (!parse_port(host.substr(colon + 1), parsed.port)) return false;
    host.resize(colon);
  }
  if (host.empty()) return false;
  return resolve_ipv4(host, parsed.ipv4);
}

// A failed create() is not reported here: connect() finds the socket invalid and tries again.
GMHttpClient::GMHttpClient(const HttpClientLimits& limits) : limits_(limits) {
  tcp_.connect_timeout = limits_.connect_timeout_s;
  if (tcp_.create()) tcp_.set_no_delay();
}

GMHttpClient::~GMHttpClient() = default;  // the TCP client closes its socket

bool GMHttpClient::connect(const char* url) {
  // A connected client returns before the URL is parsed, so close() has to come first to reach
  // another host.
  if (connected_) return true;
  error_.clear();
  const std::string text = url ? url : "";
  ParsedUrl parsed;
  if (!parseUrl(url, parsed)) {
    error_ = text + ": unusable URL (not http:// or https://, or the host does not resolve)";
    return false;
  }
  // Covers a constructor whose create() failed as well as a socket no longer valid after an
  // earlier close().
  if (!tcp_.isValid()) {
    if (!tcp_.create()) {
      error_ = text + ": no socket";
      return false;
    }
    tcp_.set_no_delay();
  }
  if (!tcp_.connect(parsed.ipv4.c_str(), parsed.port)) {
    error_ = text + ": cannot connect to " + parsed.ipv4 + ":" + std::to_string(parsed.port);
    return false;
  }
  // A server on this machine is trusted only when it runs as our user.
  if (std::string why; !plat::admit_tcp_server(tcp_.socket(), why)) {
    provider_log(3, "GMHttpClient::connect", "refused %s:%u: %s", parsed.ipv4.c_str(), parsed.port, why.c_str());
    error_ = text + ": refused, " + why + " (not a server of this program's user on this machine)";
    tcp_.close();
    return false;
  }
  // The handshake starts only after the admission check above, so a refused server is sent
  // nothing.
  if (parsed.tls) {
    // The handshake waits on the server's answers as a reply does: it has
    // the reply's bound (else a read's), and never less than the connect's.
    const uint64_t connect_ms = limits_.connect_timeout_s > 0 ? uint64_t(limits_.connect_timeout_s) * 1000u : 0;
    const uint64_t answer_ms = limits_.reply_timeout_ms != 0 ? limits_.reply_timeout_ms : limits_.read_timeout_ms;
    const uint64_t wait_ms = std::max(connect_ms, answer_ms);  // 0: neither has a bound
    std::string why;
    // The wait is passed as an absolute time on the GMMonotonicMs() clock, or 0 for none. With the
    // unscaled defaults it is the larger of 5000 and 10000, so now + 10000.
    if (!tls_.start(tcp_.socket(), host_name(parsed), limits_.ca_file, wait_ms == 0 ? 0 : GMMonotonicMs() + wait_ms,
                    why)) {
      error_ = text + ": " + why;
      provider_log(3, "GMHttpClient::connect", "%s", error_.c_str());
      tcp_.close();
      return false;
    }
  }
  // Recorded only once every check has passed; requestOnce() compares later URLs with these
  // values.
  origin_tls_ = parsed.tls;
  origin_host_ = host_name(parsed);
  origin_port_ = parsed.port;
  connected_ = true;
  return true;
}

// TLS ends first, while its socket is still open. The body state is left alone, so chunks already
// collected can still be read after a close.
bool GMHttpClient::close() {
  connected_ = false;
  tls_.end();
  return tcp_.close();
}

// Hands `result` back so that a caller can record the reason and return in one statement.
int GMHttpClient::fail(const std::string& url, int result, const std::string& reason, bool log) {
  error_ = url + ": " + reason;
  if (log) provider_log(3, "GMHttpClient::openUrl", "%s", error_.c_str());
  return result;
}

int GMHttpClient::openUrl(const char* url, bool keep_alive, uint32_t range_start, uint32_t range_length,
                          std::string* header) {
  // Nothing of an earlier reply may remain: requestOnce() adds chunk sizes onto content_length_,
  // and read() chooses its mode by these flags.
  chunks_.clear();
  chunked_ = false;
  streaming_ = false;
  content_length_ = 0;
  body_consumed_ = 0;
  error_.clear();
  std::string target = url ? url : "";
  // `redirects` counts those already followed, and the cap is tested only after a reply. With a
  // cap of 5 up to six requests go out, and a redirect in the sixth reply fails.
  for (int redirects = 0;; ++redirects) {
    ParsedUrl parsed;
    if (!parseUrl(target.c_str(), parsed))
      return fail(target, redirects == 0 ? http_result::kBadUrl : http_result::kRedirectFailed, "unusable URL");
    std::string reply_header;
    std::string location;
    int result = requestOnce(parsed, keep_alive, range_start, range_length, nullptr, reply_header, location);
    // The caller sees the header of the reply whose body it reads: after
    // redirects, the last one.
    if (header != nullptr) *header = reply_header;
    if (result == http_result::kOk) return result;
    // A result of 1 is the private redirect mark of requestOnce(); every other result ends the
    // loop here.
    if (result != 1) return error_.empty() ? fail(target, result, result_reason(result, reply_header)) : result;
    if (redirects >= limits_.redirect_cap) return fail(target, http_result::kRedirectFailed, "too many redirects");
    ParsedUrl next;
    // parseUrl() demands a scheme, so a relative Location such as "/x" counts as unusable.
    const bool usable = parseUrl(location.c_str(), next);
    // Nothing asked over https is fetched without it; and, when asked,
    // nothing from another origin.
    const char* refused = nullptr;
    if (parsed.tls && (!usable || !next.tls))
      refused = "redirect from https to a URL that is not https refused: ";
    else if (limits_.same_origin_redirects && (!usable || !same_origin(next, parsed)))
      refused = "redirect to another scheme, host or port refused: ";
    if (refused != nullptr) {
      // The client is left unconnected after a refusal, so another openUrl() needs a connect()
      // before it.
      close();
      return fail(target, http_result::kRedirectFailed, refused + location, true);
    }
    // Every redirect goes out on a connection of its own.
    close();
    if (!connect(location.c_str())) {
      // connect() has replaced error_ with its own reason, so that text is wrapped with the URL
      // that sent the redirect.
      error_ = target + ": redirect failed: " + (error_.empty() ? location : error_);
      return http_result::kRedirectFailed;
    }
    // The next round parses and reports the new URL; the range and keep_alive go out again
    // unchanged.
    target = location;
  }
}

int GMHttpClient::postUrl(const char* url, const std::string& body, std::string* header) {
  // The same reset as in openUrl(), needed because the reply is read through the same flags and
  // counters.
  chunks_.clear();
  chunked_ = false;
  streaming_ = false;
  content_length_ = 0;
  body_consumed_ = 0;
  error_.clear();
  const std::string text = url ? url : "";
  ParsedUrl parsed;
  if (!parseUrl(url, parsed) || body.empty()) return fail(text, http_result::kBadUrl, "unusable URL or empty body");
  std::string reply_header;
  std::string location;
  int result = requestOnce(parsed, false, 0, 0, &body, reply_header, location);
  if (header != nullptr) *header = reply_header;
  // The redirect mark 1 is not an http_result code, so it is translated before it can reach the
  // caller.
  if (result == 1) return fail(text, http_result::kBadStatus, "redirect of a form post not followed: " + location);
  if (result != http_result::kOk && error_.empty()) return fail(text, result, result_reason(result, reply_header));
  return result;
}

// 0 or a negative code as openUrl; 1 for a redirect with its Location.
int GMHttpClient::requestOnce(const ParsedUrl& url, bool keep_alive, uint32_t range_start, uint32_t range_length,
                              const std::string* post_body, std::string& reply_header, std::string& location) {
  // Both ends of a byte range are inclusive, hence the -1. Start 100 with length 50 asks for
  // "100-149", length 50 alone for "0-49", and start 100 alone for "100-".
  char range[215] = "";
  if (range_start != 0 && range_length != 0)
    std::snprintf(range, sizeof range, "Range: bytes=%u-%u\r\n", range_start, range_start + range_length - 1);
  else if (range_start != 0)
    std::snprintf(range, sizeof range, "Range: bytes=%u-\r\n", range_start);
  else if (range_length != 0)
    std::snprintf(range, sizeof range, "Range: bytes=0-%u\r\n", range_length - 1);
  // One byte more than the limit, for the terminating zero of snprintf().
  char head[kMaxRequest + 1];
  char post_head[100] = "";
  if (post_body != nullptr)
    std::snprintf(post_head, sizeof post_head,
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n", post_body->size());
  // `range` and `post_head` are each empty or end in their own "\r\n", so they can stand side by
  // side; the Connection line then brings the empty line that ends the head.
  int length = std::snprintf(head, sizeof head,
                             "%s %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nReferer: %s\r\n"
                             "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
                             "Pragma: no-cache\r\nCache-Control: no-cache\r\n%s%s%s",
                             post_body != nullptr ? "POST" : "GET", url.path.c_str(), url.host_part.c_str(),
                             url.referrer.c_str(), range, post_head,
                             keep_alive ? "Connection: Keep-Alive\r\n\r\n" : "Connection: close\r\n\r\n");
  // snprintf() returns the length it needed, so a value of sizeof head or more means the text was
  // cut. Such a request is refused rather than sent in part.
  if (length < 0 || static_cast<size_t>(length) >= sizeof head) return http_result::kBadUrl;
  std::string request(head, static_cast<size_t>(length));
  if (post_body != nullptr) {
    // The limit covers head and body together: a head of 300 bytes leaves room for a body of 3795.
    if (request.size() + post_body->size() > kMaxPostRequest) return http_result::kBadUrl;
    request += *post_body;
  }
  length = static_cast<int>(request.size());
  if (!connected_) return http_result::kNotConnected;
  // The connection was made (and for https its certificate checked) for
  // one scheme, host and port: a request for another does not use it.
  if (url.tls != origin_tls_ ||
      (url.tls && (url.port != origin_port_ || strcasecmp(host_name(url).c_str(), origin_host_.c_str()) != 0)))
    return http_result::kNotConnected;

  // Without a reply time-out, the request, its header and a collected
  // chunked body still have one read time-out in all; a length-delimited or
  // streamed chunked body then has it per read().
  const uint32_t head_ms = limits_.reply_timeout_ms != 0 ? limits_.reply_timeout_ms : limits_.read_timeout_ms;
  // An absolute time, so sending, the header and collected chunks all draw on the same allowance.
  deadline_ms_ = head_ms == 0 ? 0 : GMMonotonicMs() + head_ms;
  tcp_.io_timeout_ms = head_ms;
  tcp_.deadline_ms = deadline_ms_;
  try {
    send(request.data(), length);
  } catch (const GMTimeOutException&) {
    return http_result::kTimedOut;
  } catch (const GMGeneralException&) {
    return http_result::kTransfer;
  }

  int result = readHeader(reply_header);
  if (result != http_result::kOk) return result;

  // "HTTP/1.x NNN": the status is the three digits at offset 9.
  if (reply_header.size() < 13 || reply_header.compare(0, 7, "HTTP/1.") != 0 || !isdigit(reply_header[9]) ||
      !isdigit(reply_header[10]) || !isdigit(reply_header[11]) || reply_header[12] != ' ')
    return http_result::kBadStatus;
  // The checks above ensure three digits and then a space, where atoi() stops: "HTTP/1.1 200 OK"
  // gives 200.
  int status = std::atoi(reply_header.c_str() + 9);

  if (status >= 200 && status <= 206) {
    std::string value;
    // Looked up before Content-Length, so the chunk framing wins when a reply carries both.
    if (httpHeaderValue(reply_header, "Transfer-Encoding", value) && strncasecmp(value.c_str(), "chunked", 7) == 0) {
      if (limits_.stream_chunked) {
        chunked_ = true;
        streaming_ = true;
        // openUrl() and postUrl() do not reset these two, so a new streamed body has to start them
        // afresh.
        chunk_left_ = 0;
        chunks_ended_ = false;
        // A streamed body may be as long as a download: it is bounded per
        // read, not by the time left from its header.
        if (limits_.reply_timeout_ms == 0) deadline_ms_ = 0;
        return http_result::kOk;
      }
      result = collectChunks();
      if (result != http_result::kOk) return result;
      chunked_ = true;
      // The sum stays fixed while read() releases chunks: it tells the size of the whole body, not
      // what is left.
      for (const std::string& chunk : chunks_) content_length_ += chunk.size();
      return http_result::kOk;
    }
    if (httpHeaderValue(reply_header, "Content-Length", value)) {
      // An unusable length counts as none: the caller's own check refuses it.
      char* end = nullptr;
      unsigned long long number = std::strtoull(value.c_str(), &end, 10);
      // The number must fill the whole value, so "12abc" gives 0. The sign is tested by itself
      // because strtoull() accepts "-5" and wraps it to a huge number.
      content_length_ = end == value.c_str() || *end != '\0' || value[0] == '-' ? 0 : number;
    }
    // With no deadline left, armReceive() gives each later read() a fresh read time-out.
    if (limits_.reply_timeout_ms == 0) deadline_ms_ = 0;
    return http_result::kOk;
  }
  // 304, 306 and 308 are not in this list and end as kBadStatus.
  if ((status >= 300 && status <= 303) || status == 305 || status == 307) {
    if (!httpHeaderValue(reply_header, "Location", location)) return http_result::kNoLocation;
    return 1;
  }
  return http_result::kBadStatus;
}

bool GMHttpClient::armReceive() {
  // The deadline bounds the whole receive, not each wait inside it: a peer
  // that trickles a byte at a time gains nothing.
  if (deadline_ms_ == 0) {
    // Without a request deadline each receive gets the full read time-out, counted from now.
    tcp_.io_timeout_ms = limits_.read_timeout_ms;
    tcp_.deadline_ms = limits_.read_timeout_ms == 0 ? 0 : GMMonotonicMs() + limits_.read_timeout_ms;
    return true;
  }
  uint64_t now = GMMonotonicMs();
  // Tested before the subtraction, which would wrap once the deadline is past, and give a wait of
  // 0 exactly at it. With the deadline at 12000 and the clock at 11500, 500 ms remain.
  if (now >= deadline_ms_) return false;
  tcp_.io_timeout_ms = static_cast<uint32_t>(deadline_ms_ - now);
  tcp_.deadline_ms = deadline_ms_;
  return true;
}

// Callers count all `n` bytes as received once this returns; failures leave it as exceptions.
void GMHttpClient::receive(void* buffer, int n) {
  if (!armReceive()) throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
  // The TLS layer, when there is one, lies beneath the same reading code.
  if (tls_.active())
    tls_.recv_data(buffer, n, tcp_.io_timeout_ms, tcp_.deadline_ms);
  else
    tcp_.recv_data(buffer, n);
}

// Does not arm the wait itself: requestOnce() sets the time-out and deadline on tcp_ just before
// calling it.
void GMHttpClient::send(const void* data, int n) {
  if (tls_.active())
    tls_.send_data(data, n, tcp_.io_timeout_ms, tcp_.deadline_ms);
  else
    tcp_.send_data(data, n);
}

int GMHttpClient::readHeader(std::string& header) {
  header.clear();
  // Never read past the empty line: the body belongs to the caller.
  while (!ends_with(header, "\r\n\r\n")) {
    // Asks for the fewest bytes that could still complete the empty line. After "...OK\r\n" at
    // least two more must come; if they are "Da" instead of "\r\n", at least four are needed
    // again.
    int want = ends_with(header, "\r\n\r") ? 1 : ends_with(header, "\r\n") ? 2 : ends_with(header, "\r") ? 3 : 4;
    // Checked before the bytes are taken, so the header does not grow beyond kMaxHeader.
    if (header.size() + static_cast<size_t>(want) > kMaxHeader) return http_result::kHeaderTooLong;
    char piece[4];
    try {
      receive(piece, want);
    } catch (const GMTimeOutException&) {
      return http_result::kTimedOut;
    } catch (const GMGeneralException&) {
      return http_result::kTransfer;
    }
    header.append(piece, static_cast<size_t>(want));
  }
  return http_result::kOk;
}

// Receive failures leave as exceptions, and a malformed or oversized line as a negative code, so
// callers have to handle both.
int64_t GMHttpClient::readChunkSize() {
  // The size line, byte by byte once it ends in "\r", so nothing past its
  // "\r\n" is taken.
  std::string line;
  while (!ends_with(line, "\r\n")) {
    if (line.size() >= kMaxChunkLine) return http_result::kTransfer;
    char piece[2];
    // "1a5\r\n" arrives as "1a", "5\r", "\n". Close to the limit single bytes are read as well: at
    // 30 characters two more would make 32, above kMaxChunkLine.
    int want = ends_with(line, "\r") || line.size() + 2 > kMaxChunkLine ? 1 : 2;
    receive(piece, want);
    line.append(piece, static_cast<size_t>(want));
  }
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && hex_digit(line[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<uint64_t>(hex_digit(line[digits]));
    // Tested after every digit, so the next multiplication by 16 starts from at most 2^40 and
    // cannot overflow 64 bits. "1a" gives 1 * 16 + 10 = 26.
    if (size > (1ull << 40)) return http_result::kBodyTooLarge;
  }
  // Hex digits, then an extension (";...") or the line's end.
  if (digits == 0 || (line[digits] != ';' && line[digits] != '\r')) return http_result::kTransfer;
  return static_cast<int64_t>(size);
}

// Takes one byte at a time, so nothing after the empty line is consumed.
bool GMHttpClient::readTrailer() {
  // Header lines up to an empty one (usually just that).
  size_t trailer = 0;
  for (;;) {
    std::string line;
    while (!ends_with(line, "\r\n")) {
      // The limit is for all trailer lines together: `trailer` holds the finished ones, `line` the
      // current one.
      if (trailer + line.size() >= kMaxHeader) return false;
      char c;
      receive(&c, 1);
      line.push_back(c);
    }
    if (line == "\r\n") return true;
    trailer += line.size();
  }
}

int GMHttpClient::collectChunks() {
  uint64_t total = 0;
  try {
    for (;;) {
      const int64_t size = readChunkSize();
      if (size < 0) return static_cast<int>(size);
      // Both cap tests come before the chunk is allocated, so a huge announced size costs no
      // memory. With a cap of 10240, chunks of 6000 and 5000 each pass here, but the second fails
      // the test on the total, 11000.
      if (static_cast<uint64_t>(size) > limits_.body_cap) return http_result::kBodyTooLarge;
      // A size of 0 marks the end of the data; only the trailer follows.
      if (size == 0) break;
      if (total + static_cast<uint64_t>(size) > limits_.body_cap) return http_result::kBodyTooLarge;
      std::string chunk(static_cast<size_t>(size), '\0');
      receive(chunk.data(), static_cast<int>(size));
      char end[2];
      // Each chunk's data is followed by "\r\n"; anything else means the announced size did not
      // match the data.
      receive(end, 2);
      if (end[0] != '\r' || end[1] != '\n') return http_result::kTransfer;
      total += static_cast<uint64_t>(size);
      chunks_.push_back(std::move(chunk));
    }
    if (!readTrailer()) return http_result::kTransfer;
  } catch (const GMTimeOutException&) {
    chunks_.clear();
    return http_result::kTimedOut;
  } catch (const GMGeneralException&) {
    chunks_.clear();
    return http_result::kTransfer;
  }
  return http_result::kOk;
}

// Gives bytes of at most one chunk per call. For a chunk of 100 bytes, a read of 60 returns 60 and
// the next one the remaining 40.
uint32_t GMHttpClient::readStreamed(char* out, uint32_t length) {
  uint32_t copied = 0;
  while (copied < length && !chunks_ended_) {
    if (chunk_left_ == 0) {
      const int64_t size = readChunkSize();
      // read() can only return a count, so the negative code becomes an exception here.
      if (size < 0) throw GMSocketException("Socket Exception: malformed chunk");
      if (size == 0) {
        if (!readTrailer()) throw GMSocketException("Socket Exception: malformed trailer");
        // Set only after the trailer is consumed; from then on reads return 0 without touching the
        // connection.
        chunks_ended_ = true;
        break;
      }
      chunk_left_ = static_cast<uint64_t>(size);
    }
    // The last bound is there because receive() takes its count as an int.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({length - copied, chunk_left_, 0x7FFFFFFFu}));
    receive(out + copied, static_cast<int>(want));
    copied += want;
    chunk_left_ -= want;
    body_consumed_ += want;
    // The line end is taken together with the chunk's last byte, so chunk_left_ == 0 means that a
    // size line comes next.
    if (chunk_left_ == 0) {
      char end[2];
      receive(end, 2);
      if (end[0] != '\r' || end[1] != '\n') throw GMSocketException("Socket Exception: malformed chunk end");
    }
    // Hand back what a chunk gave rather than wait for the next one.
    if (copied > 0) break;
  }
  return copied;
}

uint32_t GMHttpClient::read(void* buffer, uint32_t length) {
  auto* out = static_cast<char*>(buffer);
  if (streaming_) return readStreamed(out, length);
  if (chunked_) {
    uint32_t copied = 0;
    size_t used = 0;
    // With chunks of 10, 20 and 50 bytes and a buffer of 40, this copies the first two and returns
    // 30. The next read finds the 50 too large, gives 40 of it below and keeps 10.
    for (; used < chunks_.size() && chunks_[used].size() <= length - copied; ++used) {
      std::memcpy(out + copied, chunks_[used].data(), chunks_[used].size());
      copied += static_cast<uint32_t>(chunks_[used].size());
    }
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(used));
    if (used == 0 && !chunks_.empty() && length > 0) {
      // A chunk larger than the whole buffer comes in parts; else it could
      // never be read.
      std::memcpy(out, chunks_.front().data(), length);
      chunks_.front().erase(0, length);
      copied = length;
    }
    return copied;
  }
  // Cannot wrap, as each read takes at most what is left.
  uint64_t left = content_length_ - body_consumed_;
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({length, left, 0x7FFFFFFFu}));
  // At the end of the body this returns without a receive, which would otherwise wait for bytes
  // that do not belong to this reply.
  if (want == 0) return 0;
  receive(out, static_cast<int>(want));
  // Advanced only after the receive succeeded; an exception leaves the count as it was.
  body_consumed_ += want;
  return want;
}
