// LogHost: the log host stand-in. Listens for the datagrams of log_sink
// writers on one UDP address, prints one line per datagram on standard
// output, and sends the host's control datagrams to the last writer that
// registered, as told on standard input (one command a line).
//
//   LogHost [--listen IP:PORT] [--detach] [other arguments are accepted and ignored]
//   (default 127.0.0.1:63333; port 0 picks a free one)
//   --detach: once the address is bound, the host goes on in a process of
//   its own and the started one ends (status 0; 1 when the address cannot
//   be bound), so that the writer that started it has no child to reap.
// SIGTERM, SIGINT and SIGHUP end the host at once (status 0), whatever
// signal mask or ignored signals it inherited from its starter.
//
// Output lines:
//   LISTEN ip:port
//   REG ip:port name head=h1,h2,h3,h4 masks=16 masks, level-major (M,D,W,E by word 1..4)
//   REC ip:port size=n kind=k level=bit sub=s src=id tid=t len=L line=<line, "\n" as \n>
//   BAD ip:port size=n
//   SENT kind | NOCLIENT | ERROR text
// Commands:
//   filter h1 h2 h3 h4 m1 .. m16      (masks level-major as above)
//   include t1 t2 ... | exclude t1 ... | ids TEXT | ids2 TEXT | off | on
//   raw HEX                           (any bytes, for tests)
//   quit
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/gmhelper/gm_exception.h"
#include "log/log_datagram.h"
#include "log/log_socket.h"

namespace {

using namespace log_sink;

struct Client {
  std::string ip;
  uint16_t port = 0;
};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string escaped(const char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      out += "\\n";
    } else if (data[i] == '\\') {
      out += "\\\\";
    } else {
      out += data[i];
    }
  }
  return out;
}

void report(const uint8_t* data, std::size_t size, const std::string& from, Client& client, const Client& sender) {
  std::string name;
  LogFilter filter{};
  LogMsg msg{};
  if (decode_registration(data, size, name, filter)) {
    client = sender;
    std::ostringstream line;
    line << "REG " << from << " " << name << " head=" << int(filter.head[0]) << "," << int(filter.head[1]) << ","
         << int(filter.head[2]) << "," << int(filter.head[3]) << " masks=";
    for (int level = 0; level < 4; ++level)
      for (int w = 0; w < 4; ++w) line << (level + w ? "," : "") << filter.masks[level][w];
    say(line.str());
  } else if (decode_record(data, size, msg)) {
    std::ostringstream line;
    line << "REC " << from << " size=" << size << " kind=" << uint32_t(msg.kind) << " level=" << msg.level_bit
         << " sub=" << msg.sub_type << " src=" << msg.source_id << " tid=" << msg.thread_id << " len=" << msg.length
         << " line=" << escaped(msg.line, msg.length);
    say(line.str());
  } else {
    say("BAD " + from + " size=" + std::to_string(size));
  }
}

std::vector<uint8_t> command_datagram(const std::string& command_line, bool& ok) {
  std::istringstream in(command_line);
  std::string command;
  in >> command;
  ok = true;
  DatagramWriter out;
  auto header = [&](HostKind kind) {
    out.put_u8(1);
    out.put_u32(static_cast<uint32_t>(kind));
  };
  if (command == "filter") {
    LogFilter filter{};
    for (auto& h : filter.head) {
      unsigned v = 0;
      in >> v;
      h = static_cast<uint8_t>(v);
    }
    for (auto& level : filter.masks)
      for (auto& mask : level) in >> mask;
    ok = !in.fail();
    encode_filter_block(filter, static_cast<uint32_t>(HostKind::filter), out);
  } else if (command == "include" || command == "exclude") {
    header(command == "include" ? HostKind::include_texts : HostKind::exclude_texts);
    for (std::string text; in >> text;) {
      out.put_u8(static_cast<uint8_t>(std::min<std::size_t>(text.size(), 255)));
      out.put(text.data(), std::min<std::size_t>(text.size(), 255));
    }
  } else if (command == "ids" || command == "ids2") {
    header(command == "ids" ? HostKind::source_ids : HostKind::second_ids);
    std::string text;
    in >> text;
    out.put(text.c_str(), text.size() + 1);
  } else if (command == "off" || command == "on") {
    header(command == "off" ? HostKind::sending_off : HostKind::sending_on);
  } else if (command == "raw") {
    std::string hex;
    in >> hex;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.put_u8(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  } else {
    ok = false;
  }
  return out.bytes();
}

// The ending signals end the host at once, wherever it waits (a full
// standard output included). They are unblocked and given a handler here:
// a starter that blocked or ignored them would otherwise pass that on.
void end_on_signal(int) { _exit(0); }

bool watch_ending_signals() {
  struct sigaction action {};
  action.sa_handler = end_on_signal;
  sigemptyset(&action.sa_mask);
  sigset_t ending;
  sigemptyset(&ending);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(number, &action, nullptr) != 0) return false;
    sigaddset(&ending, number);
  }
  return sigprocmask(SIG_UNBLOCK, &ending, nullptr) == 0;
}

bool parse_listen(const std::string& text, std::string& ip, uint16_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  ip = text.substr(0, colon);
  port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  uint16_t port = 63333;
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc && !parse_listen(argv[++i], ip, port)) {
      std::fprintf(stderr, "LogHost: --listen wants IP:PORT\n");
      return 2;
    }
    if (std::strcmp(argv[i], "--detach") == 0) detach = true;
  }
  LogSocket socket;
  GMAddrEx address = addrFromText(ip.c_str(), port, true);
  try {
    if (!socket.create(SOCK_DGRAM, true)) throw GMSocketException("cannot make a socket");
    socket.bind(address);
  } catch (const GMGeneralException& e) {
    std::fprintf(stderr, "LogHost: %s\n", e.what());
    return 1;
  }
  if (detach) {
    pid_t host = fork();
    if (host < 0) return 1;
    if (host > 0) _exit(0);
    setsid();
  }
  if (!watch_ending_signals()) {
    std::fprintf(stderr, "LogHost: cannot take the ending signals\n");
    return 1;
  }
  say("LISTEN " + ip + ":" + std::to_string(address.port));

  Client client;
  bool input_open = true;
  uint8_t buffer[kDatagramCapacity + 1];
  std::string pending_input;
  for (;;) {
    pollfd fds[2] = {{socket.socket(), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, input_open ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char from_ip[64] = {};
      uint16_t from_port = 0;
      try {
        int n = socket.recvDgramFrom(buffer, sizeof buffer, from_ip, sizeof from_ip, &from_port);
        std::string from = std::string(from_ip) + ":" + std::to_string(from_port);
        if (n >= 0) report(buffer, static_cast<std::size_t>(n), from, client, Client{from_ip, from_port});
      } catch (const GMGeneralException& e) {
        say(std::string("BAD ") + e.what());
      }
    }
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        input_open = false;  // started without commands: keep listening
        continue;
      }
      pending_input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_input.find('\n')) != std::string::npos;) {
        std::string line = pending_input.substr(0, end);
        pending_input.erase(0, end + 1);
        if (line == "quit") return 0;
        bool ok = false;
        std::vector<uint8_t> datagram = command_datagram(line, ok);
        if (!ok) {
          say("ERROR unknown command: " + line);
        } else if (client.port == 0) {
          say("NOCLIENT");
        } else {
          try {
            socket.sendDgramTo(datagram.data(), datagram.size(), client.ip.c_str(), client.port);
            say("SENT " + line.substr(0, line.find(' ')));
          } catch (const GMGeneralException& e) {
            say(std::string("ERROR ") + e.what());
          }
        }
      }
    }
  }
}
