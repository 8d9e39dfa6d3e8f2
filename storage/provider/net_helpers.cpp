/*
 * Finds this machine's IPv4 address by asking the kernel which source address it would use on a
 * route, and cuts a UTF-8 text so that its end fits a byte limit.
 */
#include "storage/provider/net_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Any routable address serves: only the route is looked up.
constexpr char kProbeTarget[] = "198.51.100.1";
constexpr uint16_t kProbePort = 9;

bool route_source(const char* target, in_addr& source) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  if (target == nullptr || inet_pton(AF_INET, target, &to.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // For a datagram socket connect() just fixes the route, and with it the source address that
  // getsockname() then reads.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  if (ok) source = local.sin_addr;
  return ok;
}

}  // namespace

bool local_ipv4_address(uint32_t& address) {
  in_addr source{};
  if (!route_source(kProbeTarget, source)) return false;
  address = ntohl(source.s_addr);
  return true;
}

bool local_address_towards(const char* target, char text[16]) {
  in_addr source{};
  if (!route_source(target, source)) return false;
  return inet_ntop(AF_INET, &source, text, 16) != nullptr;
}

int utf8_lead_length(uint8_t lead) {
  if (lead >= 252) return 6;
  if (lead >= 248) return 5;
  if (lead >= 240) return 4;
  if (lead >= 224) return 3;
  if (lead >= 192) return 2;
  return 1;
}

int utf8_tail_start(const char* text, size_t length, int limit) {
  if (limit < 1 || text == nullptr || length == 0) return -1;
  size_t at = 0;
  // Steps over whole characters: the 4 bytes of "aéb" with limit 2 go from 0 to 1 to 3, since
  // stopping at 2 would cut the two-byte character.
  while (length - at > static_cast<size_t>(limit)) {
    // Clamped so that a sequence cut off at the end cannot make length - at wrap.
    at = std::min(length, at + static_cast<size_t>(utf8_lead_length(static_cast<uint8_t>(text[at]))));
  }
  return static_cast<int>(at);
}
