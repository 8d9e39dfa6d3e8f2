/*
 * Compares addresses and converts them to and from text. IPv4 numbers are kept in host order and
 * IPv6 bytes in network order, so only the IPv4 side swaps bytes when parsing. toText uses the
 * same IPv4 formatter that callers can use directly.
 */
#include "base/gmhelper/gm_addr_ex.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

bool operator<(const GMAddrEx& a, const GMAddrEx& b) {
  if (a.is_ipv4 != b.is_ipv4) return a.is_ipv4 < b.is_ipv4;
  if (a.port != b.port) return a.port < b.port;
  // The markers are equal by now, so testing one side is enough.
  if (a.is_ipv4) return a.ipv4 < b.ipv4;
  return std::memcmp(a.ipv6, b.ipv6, sizeof a.ipv6) < 0;
}

bool operator==(const GMAddrEx& a, const GMAddrEx& b) {
  if (a.is_ipv4 != b.is_ipv4 || a.port != b.port) return false;
  return a.is_ipv4 ? a.ipv4 == b.ipv4 : std::memcmp(a.ipv6, b.ipv6, sizeof a.ipv6) == 0;
}

GMAddrExText GMAddrEx::toText() const {
  GMAddrExText printable{*this, {}};
  char host[INET6_ADDRSTRLEN] = "";
  if (is_ipv4)
    GMIPv4NumberToText(ipv4, host);
  else if (!inet_ntop(AF_INET6, ipv6, host, sizeof host))
    host[0] = '\0';
  std::snprintf(printable.text, sizeof printable.text, "%s:%u", host, unsigned(port));
  return printable;
}

uint32_t GMIPv4TextToNumber(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return 0xFFFFFFFFu;
  return ntohl(address.s_addr);
}

const char* GMIPv4NumberToText(uint32_t number, char* text) {
  std::snprintf(text, 16, "%u.%u.%u.%u", number >> 24, (number >> 16) & 0xFF, (number >> 8) & 0xFF,
                number & 0xFF);
  return text;
}

const char* GMIPv6BytesToText(const uint8_t bytes[16], char* text, size_t size) {
  // Formed in a local buffer first, so `text` is untouched when the result does not fit.
  char formed[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, formed, sizeof formed)) return nullptr;
  size_t length = std::strlen(formed);
  if (length >= size) return nullptr;
  std::memcpy(text, formed, length + 1);
  return text;
}

int GMIPv6TextToBytes(const char* text, uint8_t bytes[16]) {
  // strnlen reads at most 66 characters, enough to tell that a text is too long.
  if (text == nullptr || strnlen(text, kGMIPv6TextMax + 1) > kGMIPv6TextMax) return -1;
  in6_addr address{};
  if (inet_pton(AF_INET6, text, &address) != 1) return 0;
  std::memcpy(bytes, &address, 16);
  return 1;
}

GMIPv6Bytes GMIPv6FromText(const char* text) {
  GMIPv6Bytes result{};
  if (GMIPv6TextToBytes(text, result.bytes) != 1) std::memset(result.bytes, 0, sizeof result.bytes);
  return result;
}
