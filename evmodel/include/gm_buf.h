// GMBUF: a plain buffer argument of the message model (length, pointer), in
// the order of a scatter/gather entry. The pointer is borrowed: whoever
// passes a GMBUF keeps the bytes alive for as long as the callee says.
#pragma once

#include <cstddef>
#include <cstdint>

struct GMBUF {
  uint32_t len = 0;
  char* buf = nullptr;
};

static_assert(sizeof(GMBUF) == 16);
static_assert(offsetof(GMBUF, buf) == 8);
