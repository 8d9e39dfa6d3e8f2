// Small network and text helpers of the provider: this machine's IPv4
// address as others see it (kept in user records), and the UTF-8 steps used
// to keep the end of a path in a fixed-width name field. No state;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// The local IPv4 address (host order) of the route towards a fixed public
// address. A datagram socket is connected, which sends nothing; false when
// there is no socket or no route. The socket is always closed.
bool local_ipv4_address(uint32_t& address);

// The local IPv4 address (dotted text into `text`, 16 bytes) of the route
// towards `target` (a dotted IPv4 text); false for a target that is not an
// address, no socket or no route.
bool local_address_towards(const char* target, char text[16]);

// Bytes of the UTF-8 sequence that `lead` starts: 6 from 252, 5 from 248,
// 4 from 240, 3 from 224, 2 from 192, else 1.
int utf8_lead_length(uint8_t lead);

// The smallest offset on a character boundary from which the rest of
// `text` (`length` bytes) fits into `limit` bytes; -1 for a limit below 1
// or an empty text.
int utf8_tail_start(const char* text, size_t length, int limit);
