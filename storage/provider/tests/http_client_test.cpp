// GMHttpClient and parseUrl against our loopback meta-server stand-in.
#include <gtest/gtest.h>

#include <string>

#include "base/gmhelper/gm_exception.h"
#include "storage/provider/http_client.h"
#include "storage/provider/tests/stub_server.h"

namespace {

// Checks how the HTTP client splits URLs, finds header fields and fetches bodies. The two table
// tests call the parsing functions directly and need no network. The others start a StubServer in
// the mode they need and mostly go through open(), which connects and then sends the request with
// openUrl. After a good openUrl the client holds the reply's state, so isChunked and contentLength
// can be asked before read takes the body. Limits are passed when a client is built, and
// fast_limits keeps the time-out cases short.
HttpClientLimits fast_limits() {
  HttpClientLimits limits;
  limits.reply_timeout_ms = 1500;  // only the stalled server gets near it
  return limits;
}

// Connects, opens `path` and returns openUrl's result.
int open(GMHttpClient& client, const StubServer& server, const std::string& path, std::string* header = nullptr) {
  // The connection has to come first: openUrl on a client that never connected gives
  // kNotConnected, as StatusAndRedirects checks.
  if (!client.connect(server.url("").c_str())) return 1;
  return client.openUrl(server.url(path).c_str(), false, 0, 0, header);
}

}  // namespace

TEST(ParseUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host_part = "";
    const char* path = "";
    const char* ipv4 = "";
    uint16_t port = 0;
    const char* referrer = "";
    bool tls = false;
  } cases[] = {
      {"http://10.0.0.1:8080/bootstrap_info", true, "10.0.0.1:8080", "/bootstrap_info", "10.0.0.1", 8080,
       "http://10.0.0.1:8080"},
      {"http://10.0.0.1/a/b", true, "10.0.0.1", "/a/b", "10.0.0.1", 80, "http://10.0.0.1/a"},
      {"HTTP://127.0.0.1", true, "127.0.0.1", "/", "127.0.0.1", 80, "HTTP://127.0.0.1"},
      {"http:\\\\127.0.0.1:81\\x\\y", true, "127.0.0.1:81", "/x/y", "127.0.0.1", 81, "http://127.0.0.1:81/x"},
      {"http://localhost:9/", true, "localhost:9", "/", "127.0.0.1", 9, "http://localhost:9"},
      {"https://10.0.0.1/a/b", true, "10.0.0.1", "/a/b", "10.0.0.1", 443, "https://10.0.0.1/a", true},
      {"HTTPS://localhost:8443", true, "localhost:8443", "/", "127.0.0.1", 8443, "HTTPS://localhost:8443", true},
      {"https:\\\\127.0.0.1\\x", true, "127.0.0.1", "/x", "127.0.0.1", 443, "https://127.0.0.1", true},
      {"ftp://10.0.0.1/", false},
      {"https://", false},
      {"https://:443/", false},
      {"httpss://10.0.0.1/", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://10.0.0.1:/", false},
      {"http://10.0.0.1:0/", false},
      {"http://10.0.0.1:65536/", false},
      {"http://10.0.0.1:8o/", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    ParsedUrl parsed;
    ASSERT_EQ(parseUrl(c.url, parsed), c.ok) << (c.url ? c.url : "null");
    // After a refused URL the contents of `parsed` are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(parsed.host_part, c.host_part) << c.url;
    EXPECT_EQ(parsed.path, c.path) << c.url;
    EXPECT_EQ(parsed.ipv4, c.ipv4) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.referrer, c.referrer) << c.url;
    EXPECT_EQ(parsed.tls, c.tls) << c.url;
  }
  ParsedUrl parsed;
  // The prefix is 17 characters, so the URL has 17 + 250 = 267, past the limit of 259. It is well
  // formed otherwise, so only its length can refuse it.
  EXPECT_FALSE(parseUrl(("http://127.0.0.1/" + std::string(250, 'a')).c_str(), parsed)) << "over 259 characters";
}

// A field name must match as a whole, from the start of a line after the status line. Blanks
// around the value are dropped, so ":12 \t" gives "12", and the first of two equal names wins.
TEST(HttpHeaderValue, WholeNamesWithoutCase) {
  struct Case {
    const char* what;
    const char* header;
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "Content-Length", "12"},
      {"other case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:12 \t\r\n\r\n", "Content-Length", "12"},
      {"longer name ending in it", "HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\nContent-Length: 5\r\n\r\n",
       "Content-Length", "5"},
      {"only the longer name", "HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\n\r\n", "Content-Length", nullptr},
      {"name as a prefix", "HTTP/1.1 302 Found\r\nLocationHint: /a\r\nLocation: /b\r\n\r\n", "Location", "/b"},
      {"in a value", "HTTP/1.1 302 Found\r\nLink: Location: /a\r\n\r\n", "Location", nullptr},
      {"status line", "Location: /a\r\n\r\n", "Location", nullptr},
      {"empty value", "HTTP/1.1 200 OK\r\nLocation:\r\n\r\n", "Location", ""},
      {"first of two", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "Content-Length",
       "1"},
  };
  for (const Case& c : cases) {
    // The marker tells a found but empty value from one that was never written: the "empty value"
    // row must turn "unset" into "".
    std::string value = "unset";
    EXPECT_EQ(httpHeaderValue(c.header, c.name, value), c.value != nullptr) << c.what;
    if (c.value != nullptr) {
      EXPECT_EQ(value, c.value) << c.what;
    }
  }
}

TEST(GMHttpClient, TrickledHeaderIsReadWithoutTakingTheBody) {
  StubServer server({"--mode", "ok", "--body", "BODY-0123456789", "--trickle"});
  GMHttpClient client(fast_limits());
  std::string header;
  ASSERT_EQ(open(client, server, "/bootstrap_info", &header), http_result::kOk);
  EXPECT_EQ(header.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  // The header must stop exactly at its blank line. Body bytes read along with it would show up
  // here and be lost to read().
  EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n");
  EXPECT_FALSE(client.isChunked());
  ASSERT_EQ(client.contentLength(), 15u);
  // The zeros end the string for EXPECT_STREQ, since read() is given 32 bytes of room and fills
  // only 15.
  char body[32] = {};
  EXPECT_EQ(client.read(body, sizeof body), 15u) << "never beyond the body";
  EXPECT_STREQ(body, "BODY-0123456789");
}

TEST(GMHttpClient, ChunkedBodyIsCollectedInOrder) {
  StubServer server({"--mode", "chunked", "--body", "helloabc", "--chunks", "5,3"});
  GMHttpClient client(fast_limits());
  ASSERT_EQ(open(client, server, "/bootstrap_info"), http_result::kOk);
  EXPECT_TRUE(client.isChunked());
  // For a chunked reply the length is the sum of the chunks, 5 + 3 = 8, and it is known before the
  // first read.
  ASSERT_EQ(client.contentLength(), 8u);
  char body[8];
  // A buffer that holds only the first chunk takes just that one.
  EXPECT_EQ(client.read(body, 6), 5u);
  EXPECT_EQ(std::string(body, 5), "hello");
  // There is room for 8 bytes but only the second chunk's 3 are left.
  EXPECT_EQ(client.read(body, 8), 3u);
  EXPECT_EQ(std::string(body, 3), "abc");
}

TEST(GMHttpClient, ChunkLargerThanTheBufferComesInParts) {
  StubServer server({"--mode", "chunked", "--body", "0123456789ab", "--chunks", "10,2"});
  GMHttpClient client(fast_limits());
  ASSERT_EQ(open(client, server, "/bootstrap_info"), http_result::kOk);
  char body[4];
  std::string got;
  // The sizes of the pieces are left open. What counts is that the joined bytes are complete and
  // in order, and that a read of 0 marks the end.
  for (uint32_t n; (n = client.read(body, sizeof body)) != 0;) got.append(body, n);
  EXPECT_EQ(got, "0123456789ab");
}

TEST(GMHttpClient, StatusAndRedirects) {
  StubServer server({"--mode", "ok", "--body", "{}"});
  {
    GMHttpClient client(fast_limits());
    // A reply with an error status is a failed openUrl, not a body to read.
    EXPECT_EQ(open(client, server, "/nothing-here"), http_result::kBadStatus);
  }
  {
    // Three redirects, each on a new connection, then the body.
    GMHttpClient client(fast_limits());
    std::string header;
    // The path /hop/N leads through N + 1 redirects, so 2 stands for three here, and /hop/4 and
    // /hop/5 in the next test for five and six.
    ASSERT_EQ(open(client, server, "/hop/2", &header), http_result::kOk);
    EXPECT_EQ(header.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "the header of the body's reply";
    ASSERT_EQ(client.contentLength(), 2u);
    char body[2];
    EXPECT_EQ(client.read(body, 2), 2u);
    EXPECT_EQ(std::string(body, 2), "{}");
  }
  {
    GMHttpClient client(fast_limits());
    // No connect was made, so a well-formed URL gets as far as the connection check. The malformed
    // one below fails earlier, which shows that the URL is parsed first.
    EXPECT_EQ(client.openUrl(server.url("/bootstrap_info").c_str(), false, 0, 0, nullptr), http_result::kNotConnected);
    EXPECT_EQ(client.openUrl("http://", false, 0, 0, nullptr), http_result::kBadUrl);
  }
}

TEST(GMHttpClient, CapsAndTimeOut) {
  {
    StubServer loop({"--mode", "redirect"});
    GMHttpClient client(fast_limits());
    // This server keeps redirecting, so only the cap on redirects ends the request.
    EXPECT_EQ(open(client, loop, "/bootstrap_info"), http_result::kRedirectFailed);
  }
  {
    // Five redirects are followed, the sixth is refused.
    StubServer ok({"--mode", "ok", "--body", "{}"});
    GMHttpClient five(fast_limits());
    EXPECT_EQ(open(five, ok, "/hop/4"), http_result::kOk);
    GMHttpClient six(fast_limits());
    EXPECT_EQ(open(six, ok, "/hop/5"), http_result::kRedirectFailed);
  }
  {
    // No single chunk is above the cap here, so the running total has to trip it. The body sent as
    // one chunk below must be refused for its own size.
    StubServer chunked({"--mode", "chunked", "--body", std::string(10241, 'x'), "--chunks", "4000,4000,4000"});
    GMHttpClient client(fast_limits());
    EXPECT_EQ(open(client, chunked, "/bootstrap_info"), http_result::kBodyTooLarge);
    StubServer one_chunk({"--mode", "chunked", "--body", std::string(10241, 'x')});
    GMHttpClient big(fast_limits());
    EXPECT_EQ(open(big, one_chunk, "/bootstrap_info"), http_result::kBodyTooLarge) << "chunk size above the cap";
  }
  {
    StubServer stalled({"--mode", "stalled"});
    GMHttpClient client(fast_limits());
    // Nothing useful arrives within the 1500 ms of fast_limits, and openUrl reports that as a
    // result code rather than an exception.
    EXPECT_EQ(open(client, stalled, "/bootstrap_info"), http_result::kTimedOut);
  }
}

// A body that drips in a byte at a time ends at the read's bound, with or
// without a reply deadline: the bound is on the whole read, not on each
// wait inside it.
TEST(GMHttpClient, DrippingBodyEndsAtTheReadBound) {
  StubServer server({"--mode", "dripping", "--body", std::string(200, 'x')});
  struct Case {
    const char* what;
    uint32_t reply_ms;
    uint32_t read_ms;
  } cases[] = {{"reply deadline", 1500, 0}, {"per read, as a download", 0, 1500}};
  // Each row sets one limit and leaves the other at 0, so the bound that ends the read can only
  // come from the one that is set.
  for (const Case& c : cases) {
    HttpClientLimits limits;
    limits.reply_timeout_ms = c.reply_ms;
    limits.read_timeout_ms = c.read_ms;
    GMHttpClient client(limits);
    ASSERT_EQ(open(client, server, "/bootstrap_info"), http_result::kOk) << c.what;
    // The length comes from the header, so it is known while most of the body is still to arrive.
    ASSERT_EQ(client.contentLength(), 200u) << c.what;
    char body[200];
    // If each byte restarted the wait, all 200 would arrive in the end and nothing would be
    // thrown. Unlike openUrl, read() reports the time-out by an exception.
    EXPECT_THROW(client.read(body, sizeof body), GMTimeOutException) << c.what;
  }
}
