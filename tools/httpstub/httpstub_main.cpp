// httpstub: a loopback stand-in for the meta server's bootstrap endpoint.
// See README.md for the switches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Mode { kOk, kChunked, kOversized, kRedirect, kMoved, kNotFound, kMalformed, kStalled, kDripping, kLowerCase };

struct Options {
  uint16_t port = 0;
  std::string port_file;
  Mode mode = Mode::kOk;
  std::string body;
  // Chunk sizes in bytes, in sending order, read only in chunked mode; empty means the whole body
  // goes as one chunk.
  std::vector<size_t> chunks;
  bool trickle = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "httpstub: %s\nusage: httpstub [--port N] [--port-file F] "
               "[--mode ok|chunked|oversized|redirect|moved|404|malformed|stalled|dripping|lowercase] "
               "[--body TEXT | --body-file F] [--chunks N,N,...] [--trickle]\n",
               why);
  std::exit(2);
}

// Leaves `mode` untouched when the name is unknown.
bool parse_mode(const std::string& text, Mode& mode) {
  static const struct {
    const char* name;
    Mode mode;
  } kModes[] = {{"ok", Mode::kOk},           {"chunked", Mode::kChunked},     {"oversized", Mode::kOversized},
                {"redirect", Mode::kRedirect}, {"moved", Mode::kMoved},       {"404", Mode::kNotFound},     {"malformed", Mode::kMalformed},
                {"stalled", Mode::kStalled}, {"dripping", Mode::kDripping},
                {"lowercase", Mode::kLowerCase}};
  for (const auto& entry : kModes) {
    if (text == entry.name) {
      mode = entry.mode;
      return true;
    }
  }
  return false;
}

// Called once, while the switches are parsed, so server_time is the start-up time in milliseconds
// and stays the same in every reply.
std::string default_body() {
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "{\"meta_node_list\":[\"127.0.0.1:2181\"],\"ip_mapping_list\":[],\"server_time\":\"" +
         std::to_string(now) + "\"}";
}

Options parse(int argc, char** argv) {
  Options options;
  bool have_body = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps `i` onto the value, so the loop's own ++i then lands on the next switch. usage() does
    // not return, so a missing value never reads past argv.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") {
      const std::string text = value();  // `end` points into it
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      // Port 0 is accepted: the kernel then picks a free port, which main reads back after
      // binding.
      if (*end != '\0' || port < 0 || port > 65535) usage("bad port");
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--port-file") {
      options.port_file = value();
    } else if (arg == "--mode") {
      if (!parse_mode(value(), options.mode)) usage("unknown mode");
    } else if (arg == "--body") {
      options.body = value();
      have_body = true;
    } else if (arg == "--body-file") {
      std::ifstream file(value(), std::ios::binary);
      if (!file) usage("cannot read the body file");
      std::stringstream text;
      text << file.rdbuf();
      options.body = text.str();
      have_body = true;
    } else if (arg == "--chunks") {
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        unsigned long size = std::strtoul(item.c_str(), &end, 10);
        // A zero size is refused because a zero-length chunk is the end mark of a chunked body. An
        // empty item, as in "4,,5", is refused too.
        if (item.empty() || *end != '\0' || size == 0) usage("bad chunk size");
        options.chunks.push_back(size);
      }
    } else if (arg == "--trickle") {
      options.trickle = true;
    } else {
      usage(("unknown switch " + arg).c_str());
    }
  }
  // The flag, not an empty body, decides this, so --body "" really serves an empty body.
  if (!have_body) options.body = default_body();
  return options;
}

bool send_all(int fd, const std::string& data, bool trickle) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Trickling passes one byte per send; TCP_NODELAY, set on accept, keeps the kernel from
    // holding those bytes back to join them.
    size_t piece = trickle ? 1 : data.size() - sent;
    ssize_t put = ::send(fd, data.data() + sent, piece, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

// Reads the request header; the path of its GET line, or empty.
std::string read_request(int fd) {
  std::string request;
  char c;
  // Reading byte by byte stops exactly at the blank line. A header that reaches 8192 bytes without
  // one is parsed as far as it came.
  while (request.size() < 8192 && request.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return "";
    request.push_back(c);
  }
  if (request.compare(0, 4, "GET ") != 0) return "";
  size_t end = request.find(' ', 4);
  // For "GET /hop/2 HTTP/1.1" the second space is at 10, so 6 characters from position 4 give
  // "/hop/2".
  return end == std::string::npos ? "" : request.substr(4, end - 4);
}

// `headers` is pasted in as it is, so each field in it must end with its own "\r\n".
std::string reply(int status, const char* reason, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void serve(int fd, const Options& options, uint16_t port) {
  std::string path = read_request(fd);
  std::string host = "http://127.0.0.1:" + std::to_string(port);
  bool trickle = options.trickle;
  // Only the header obeys --trickle; the body follows in full-sized sends, and is skipped if the
  // header could not be sent. `text` must contain the blank line, as everything made by reply()
  // does.
  auto send_reply = [&](const std::string& text) {
    size_t split = text.find("\r\n\r\n") + 4;
    if (send_all(fd, text.substr(0, split), trickle)) send_all(fd, text.substr(split), false);
  };
  if (path.compare(0, 5, "/hop/") == 0) {
    // Counts down one redirect at a time: /hop/2 leads to /hop/1, then /hop/0, then
    // /bootstrap_info, three redirects in all. Text that is not a number counts as 0.
    int n = std::atoi(path.c_str() + 5);
    std::string next = n <= 0 ? "/bootstrap_info" : "/hop/" + std::to_string(n - 1);
    send_reply(reply(302, "Found", "Location: " + host + next + "\r\n", ""));
  } else if (path == "/moved/bootstrap_info") {
    send_reply(reply(200, "OK", "Content-Type: application/json\r\n", options.body));
  } else if (path != "/bootstrap_info") {
    // Also the answer when read_request returned an empty path.
    send_reply(reply(404, "Not Found", "", ""));
  } else {
    switch (options.mode) {
      case Mode::kOk:
        send_reply(reply(200, "OK", "Content-Type: application/json\r\n", options.body));
        break;
      case Mode::kMalformed:
        // Content-Length matches the cut text, so the transfer itself is complete and only the
        // JSON is broken.
        send_reply(reply(200, "OK", "Content-Type: application/json\r\n", "{\"meta_node_list\": [\"127.0.0.1:"));
        break;
      case Mode::kOversized:
        send_reply(reply(200, "OK", "", std::string(10241, ' ')));
        break;
      case Mode::kNotFound:
        send_reply(reply(404, "Not Found", "", ""));
        break;
      case Mode::kMoved:
        send_reply(reply(302, "Found", "Location: " + host + "/moved/bootstrap_info\r\n", ""));
        break;
      case Mode::kRedirect:
        // Points back at the same path, so a client that follows it is redirected again each time.
        send_reply(reply(302, "Found", "Location: " + host + "/bootstrap_info\r\n", ""));
        break;
      case Mode::kChunked: {
        std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        std::string body;
        size_t at = 0;
        std::vector<size_t> sizes = options.chunks.empty() ? std::vector<size_t>{options.body.size()} : options.chunks;
        for (size_t size : sizes) {
          // Cuts the last chunk to what is left: a 26-byte body with sizes 16,20 goes out as
          // chunks of 16 and 10, whose hexadecimal size lines read "10" and "a".
          size = std::min(size, options.body.size() - at);
          // Writing a zero size here would end the body early; an empty body gets just the end
          // mark below.
          if (size == 0) break;
          char line[32];
          std::snprintf(line, sizeof line, "%zx\r\n", size);
          body += line + options.body.substr(at, size) + "\r\n";
          at += size;
        }
        body += "0\r\n\r\n";
        if (send_all(fd, header, trickle)) send_all(fd, body, false);
        break;
      }
      case Mode::kDripping: {
        // The header at once, then one body byte every 100 ms, never a wait
        // long enough to end a single receive.
        const std::string text = reply(200, "OK", "Content-Type: application/json\r\n", options.body);
        const size_t split = text.find("\r\n\r\n") + 4;
        if (!send_all(fd, text.substr(0, split), trickle)) break;
        for (size_t at = split; at < text.size(); ++at) {
          if (::send(fd, text.data() + at, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        break;
      }
      // Unlike send_reply, one send_all carries header and body, so --trickle slows both.
      case Mode::kLowerCase:
        // Field names in another case, and a field whose name only ends in
        // the one that counts.
        send_all(fd,
                 "HTTP/1.1 200 OK\r\nX-Old-Content-Length: 3\r\ncontent-length: " +
                     std::to_string(options.body.size()) + "\r\nconnection: close\r\n\r\n" + options.body,
                 trickle);
        break;
      case Mode::kStalled: {
        // Holds the connection without a word until the client gives up.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        break;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends, so closing sends no reset.
  char c;
  // The write side is already shut, so the client sees the end of the reply; this thread then
  // waits until the client closes or the connection fails.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_port = htons(options.port);
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  // getsockname replaces the requested port in `name` with the bound one, which matters when port
  // 0 was asked for.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&name), length) != 0 ||
      ::listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
    std::perror("httpstub: cannot listen on 127.0.0.1");
    return 1;
  }
  uint16_t port = ntohs(name.sin_port);
  if (!options.port_file.empty()) {
    // Written aside and renamed, so a process polling for the port file never finds it half
    // written. The temporary stream closes at the end of its statement, before the rename.
    std::string temporary = options.port_file + ".tmp";
    std::ofstream(temporary) << port << "\n";
    if (std::rename(temporary.c_str(), options.port_file.c_str()) != 0) {
      std::perror("httpstub: cannot write the port file");
      return 1;
    }
  }
  std::printf("listening 127.0.0.1:%u\n", port);
  // Output to a pipe is buffered, so a starter waiting for this line would not see it without the
  // flush.
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that left before being accepted is no reason to stop; other errors
      // end the program.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("httpstub: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A thread per connection keeps a stalled or dripping one from holding up the rest. The
    // threads borrow `options` by reference, so it must not change from here on.
    std::thread(serve, fd, std::cref(options), port).detach();
  }
}
