// Fuzz target for the shared-document depacketiser. The input's first byte
// picks the context: its top bit a mode other than 0 (which refuses every
// packet), its low three bits the frame buffer's first capacity (16 << n
// bytes instead of 2 MiB, so that ordinary frames reach the buffer's
// growth). Then a run of packets, each a 16-bit big-endian length and its
// bytes; every packet goes through the packet set in a heap block of
// exactly its size. Any frame that comes out starts with a start code and
// carries a unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "avcore/video/rtp_parse.h"

using namespace avcore;

namespace {

void OnFrame(const uint8_t* data, uint32_t length, uint64_t, RTPUnpackContext*) {
  if (length < 5 || std::memcmp(data, "\0\0\0\1", 4) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t pick = data[0];
  ++data, --size;
  RTPUnpackContext ctx{};
  if (!RTPParse::UnpackInit(&ctx, pick & 0x80 ? 1 : 0, OnFrame, 0)) return 0;
  ctx.frame->Free();
  if (!ctx.frame->Init(16 << (pick & 7))) abort();
  ctx.width = 1280;
  ctx.height = 720;
  RTPPacketSet* set = RTPParse::RTPParseInit();
  if (!set) abort();
  set->ctx = &ctx;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]), size - at - 2);
    at += 2;
    auto exact = std::make_unique<uint8_t[]>(n ? n : 1);
    std::memcpy(exact.get(), data + at, n);
    RTPParse::RTPParseInput(set, exact.get(), int(n));
    if (set->pendingCount < 0 || set->pendingCount >= kRTPMaxPending) abort();
    at += n;
  }
  RTPParse::RTPParseRelease(set);
  RTPParse::UnpackRelease(&ctx);
  return 0;
}
