// GMAddrEx: an IPv4 or IPv6 address with its port, 24 bytes, stored and
// passed as is in records of several libraries (hence the fixed layout),
// and the address text conversions of the base helpers. Plain values, no
// shared state.
#pragma once

#include <cstddef>
#include <cstdint>

struct GMAddrExText;

struct GMAddrEx {
  uint32_t ipv4 = 0;       // host byte order: 127.0.0.1 is 0x7F000001
  uint16_t port = 0;       // host byte order
  uint8_t is_ipv4 = 1;     // 1 IPv4, 0 IPv6
  uint8_t ipv6[16] = {};   // network order
  uint8_t unused = 0;

  // The empty address: IPv4 0.0.0.0, port 0.
  GMAddrEx() = default;
  // IPv4 any-address with `port`.
  explicit GMAddrEx(uint16_t port) : port(port) {}

  // "127.0.0.1:5000"; IPv6 without brackets ("::1:5000").
  GMAddrExText toText() const;
};

// Order of every table keyed by addresses: the marker (IPv6 before IPv4),
// then the port, then the IPv4 number or the IPv6 bytes from the first.
bool operator<(const GMAddrEx& a, const GMAddrEx& b);
bool operator==(const GMAddrEx& a, const GMAddrEx& b);
inline bool operator!=(const GMAddrEx& a, const GMAddrEx& b) { return !(a == b); }

static_assert(sizeof(GMAddrEx) == 24);
static_assert(offsetof(GMAddrEx, ipv4) == 0);
static_assert(offsetof(GMAddrEx, port) == 4);
static_assert(offsetof(GMAddrEx, is_ipv4) == 6);
static_assert(offsetof(GMAddrEx, ipv6) == 7);
static_assert(offsetof(GMAddrEx, unused) == 23);

// The printable form: the address and its text, ready for "%s".
struct GMAddrExText {
  GMAddrEx address;
  char text[48];
  const char* c_str() const { return text; }
};

// Host-order number of a dotted IPv4 text; 0xFFFFFFFF when it is not one
// (or null).
uint32_t GMIPv4TextToNumber(const char* text);

// Dotted text of a host-order number into `text` (16 bytes); returns text.
const char* GMIPv4NumberToText(uint32_t number, char* text);

constexpr size_t kGMIPv6TextSize = 32;
// Text of an IPv6 address into `text` (`size` bytes, kGMIPv6TextSize
// usual); null when it does not fit.
const char* GMIPv6BytesToText(const uint8_t bytes[16], char* text, size_t size);

constexpr size_t kGMIPv6TextMax = 65;
// Parses an IPv6 text into `bytes`: 1 success, 0 not an address (bytes left
// alone), -1 a null or over-long (more than 65 characters) text.
int GMIPv6TextToBytes(const char* text, uint8_t bytes[16]);

// The 16 bytes of an IPv6 text, all 0 when it does not parse.
struct GMIPv6Bytes {
  uint8_t bytes[16];
};
GMIPv6Bytes GMIPv6FromText(const char* text);
