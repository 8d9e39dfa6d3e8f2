/*
 * Turns RTP packets into H.264 units with a start code and passes them to a callback.
 * RTPParseInput copies a fragment into the pending list until the set is complete, then feeds the
 * set to UnpackInput; a single unit goes there directly after the pending list is flushed. The
 * `synchronised` flag holds back pictures after a loss until an IDR arrives. UnpackInput rebuilds
 * the unit in the context's GrowBuffer and delivers it on the marker bit. The owner must set the
 * packet set's `ctx` before the first packet.
 */
#include "avcore/video/rtp_parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace avcore {

namespace {

constexpr int kRtpHeader = 12;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr int kNalFuA = 28;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

bool IsSingleUnit(int t) { return t == 1 || (t >= 5 && t <= 9); }

// Offset of the payload behind the fixed header and the CSRC list.
int PayloadOffset(const uint8_t* packet) { return kRtpHeader + 4 * (packet[0] & 0x0f); }

uint16_t Sequence(const uint8_t* p) { return uint16_t(p[2] << 8 | p[3]); }
uint32_t Timestamp(const uint8_t* p) { return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]; }

// The packet's length is checked against its CSRC list and payload header:
// a single unit needs its NAL header, anything else the FU indicator and
// header too.
bool LongEnough(const uint8_t* packet, int length) {
  if (length <= kRtpHeader) return false;
  // The CSRC count may be read now that the fixed header is known to be there. With a count of 2
  // the payload starts at 12 + 8 = 20, so a single unit needs 21 bytes and a fragment 22.
  const int payload = PayloadOffset(packet);
  if (length < payload + 1) return false;
  return IsSingleUnit(packet[payload] & 0x1f) || length >= payload + 2;
}

const uint8_t* Data(const mblk_t* m) { return m->b_rptr; }
int Length(const mblk_t* m) { return int(m->b_wptr - m->b_rptr); }

void ReleasePending(RTPPacketSet* set) {
  for (int i = 0; i < set->pendingCount; ++i) freemsg(set->pending[i]);
  set->pendingCount = 0;
}

bool PendingComplete(const RTPPacketSet* set) {
  if (set->pendingCount == 0) return false;
  const uint8_t* first = Data(set->pending[0]);
  const uint8_t* last = Data(set->pending[set->pendingCount - 1]);
  if (!(first[PayloadOffset(first) + 1] & kFuStart)) return false;
  if (!(last[PayloadOffset(last) + 1] & kFuEnd)) return false;
  // The 16-bit arithmetic survives the sequence wrap: first 65534 and last 1 give a span of 4,
  // matching the packets 65534, 65535, 0 and 1.
  const uint16_t span = uint16_t(Sequence(last) - Sequence(first) + 1);
  return span == set->pendingCount;
}

// Hands a complete set to the unpacker when it may pass; releases it either way.
void DeliverPending(RTPPacketSet* set) {
  const uint8_t* first = Data(set->pending[0]);
  // The low five bits of the FU header carry the type of the fragmented unit, where the indicator
  // says just that it is a fragment.
  const int t = first[PayloadOffset(first) + 1] & 0x1f;
  // Set before the test below, so that the IDR itself passes.
  if (t == kNalIdr) set->synchronised = 1;
  if (set->synchronised || t == kNalSps || t == kNalPps) {
    for (int i = 0; i < set->pendingCount; ++i)
      RTPParse::UnpackInput(set->ctx, Data(set->pending[i]), Length(set->pending[i]));
  }
  ReleasePending(set);
}

// Pending packets of an earlier frame: delivered when complete, otherwise
// given up, and then nothing but parameter sets passes until an IDR.
void FlushPending(RTPPacketSet* set) {
  if (set->pendingCount == 0) return;
  if (PendingComplete(set)) {
    DeliverPending(set);
  } else {
    ReleasePending(set);
    set->synchronised = 0;
  }
}

}  // namespace

bool GrowBuffer::Init(int32_t cap) {
  unused = INT64_MIN;
  length = 0;
  reserved = 0;
  data = cap > 0 ? static_cast<uint8_t*>(std::malloc(size_t(cap))) : nullptr;
  capacity = data ? cap : 0;
  return data != nullptr;
}

bool GrowBuffer::Reserve(int64_t need) {
  if (need <= capacity) return true;
  if (need > kMaxCapacity) return false;
  // Doubles in 64 bits, so the loop cannot overflow: from 2 MiB, a need of 5 MiB gives 8 MiB. The
  // cap below still covers `need`, which was checked against it.
  int64_t grown = capacity > 0 ? capacity : 1;
  while (grown < need) grown *= 2;
  if (grown > kMaxCapacity) grown = kMaxCapacity;
  // Kept in a separate pointer, because a failed realloc leaves the old block valid and still
  // owned by `data`.
  auto* p = static_cast<uint8_t*>(std::realloc(data, size_t(grown)));
  if (!p) return false;
  data = p;
  capacity = int32_t(grown);
  return true;
}

int32_t GrowBuffer::Append(const void* bytes, int32_t count) {
  // The sum is taken in 64 bits, so it cannot wrap before Reserve compares it with the limit.
  if (count < 0 || !Reserve(int64_t(length) + count)) return -1;
  if (count > 0) std::memcpy(data + length, bytes, size_t(count));
  length += count;
  return length;
}

void GrowBuffer::Free() {
  std::free(data);
  data = nullptr;
  length = capacity = 0;
}

RTPUnpackContext* RTPParse::UnpackInit(RTPUnpackContext* ctx, int32_t mode, RTPFrameCallback callback,
                                       uint64_t userData) {
  if (!ctx) return nullptr;
  ctx->mode = mode;
  ctx->timestamp = 0;
  ctx->lastTimestamp = 0;
  ctx->callback = callback;
  ctx->userData = userData;
  ctx->reserved32 = 0;
  ctx->reserved16 = 0;
  ctx->payloadType = 96;
  // Width, height and the owner pointers are not touched here; they stay as the owner set them.
  ctx->frame = new (std::nothrow) GrowBuffer;
  if (!ctx->frame) return nullptr;
  if (!ctx->frame->Init(mode == 0 ? 2 * 1024 * 1024 : 2048)) {
    delete ctx->frame;
    ctx->frame = nullptr;
    return nullptr;
  }
  return ctx;
}

int RTPParse::UnpackInput(RTPUnpackContext* ctx, const uint8_t* packet, int length) {
  if (!ctx || ctx->mode != 0 || !ctx->frame || !packet || !LongEnough(packet, length)) return -1;
  GrowBuffer& frame = *ctx->frame;
  const int h = PayloadOffset(packet);
  const uint8_t* payload = packet + h;
  const int payloadLength = length - h;
  const int t = payload[0] & 0x1f;
  bool ok = true;
  if (IsSingleUnit(t)) {
    // Drops whatever an unfinished fragmented unit left in the buffer.
    frame.length = 0;
    ok = frame.Append(kStartCode, 4) >= 0 && frame.Append(payload, payloadLength) >= 0;
  } else if (t == kNalFuA) {
    if (payload[1] & kFuStart) {
      frame.length = 0;
      // Rebuilds the NAL header that fragmentation split: the top three bits come from the
      // indicator, the type from the FU header. Indicator 0x7C and FU header 0x85 give 0x65.
      const uint8_t nal = uint8_t((payload[0] & 0xe0) | (payload[1] & 0x1f));
      ok = frame.Append(kStartCode, 4) >= 0 && frame.Append(&nal, 1) >= 0;
    }
    // A continuation with no unit begun has nothing to continue.
    if (ok && frame.length > 0) ok = frame.Append(payload + 2, payloadLength - 2) >= 0;
  }
  if (!ok) {
    // Discards the partial unit, so later continuations find an empty buffer and are not appended
    // to it.
    frame.length = 0;
    return -1;
  }
  const bool marker = packet[1] & 0x80;
  if (!marker || frame.length == 0) return 0;

  const uint32_t ts = Timestamp(packet);
  // The 32-bit difference carries the extended stamp across the wrap: from 0xFFFFFF00 to
  // 0x00000100 adds 512. Both stamps start at 0, so the first frame's stamp is its RTP stamp.
  ctx->timestamp += uint32_t(ts - ctx->lastTimestamp);
  ctx->lastTimestamp = ts;
  // The rebuilt unit's type decides: a fragmented SPS or PPS gets no
  // trailer either.
  const int unitType = frame.data[4] & 0x1f;
  if (unitType != kNalSps && unitType != kNalPps) {
    // Low byte first: 1920 x 1080 becomes 80 07 38 04 in hex.
    const uint8_t size[4] = {uint8_t(ctx->width), uint8_t(ctx->width >> 8), uint8_t(ctx->height),
                             uint8_t(ctx->height >> 8)};
    if (frame.Append(size, 4) < 0) {
      frame.length = 0;
      return -1;
    }
  }
  // `frame.data` is read after the last Append, which may have moved the block.
  if (ctx->callback) ctx->callback(frame.data, uint32_t(frame.length), ctx->timestamp, ctx);
  frame.length = 0;
  return 0;
}

void RTPParse::UnpackRelease(RTPUnpackContext* ctx) {
  if (!ctx || !ctx->frame) return;
  ctx->frame->Free();
  delete ctx->frame;
  ctx->frame = nullptr;
}

void RTPParse::ReleaseDocInput(RTPPacketSet** set, RTPUnpackContext** ctx) {
  // The set goes first, as it points to the context; releasing it leaves the context alone.
  if (*set != nullptr) RTPParseRelease(*set);
  *set = nullptr;
  if (*ctx != nullptr) {
    UnpackRelease(*ctx);
    std::free(*ctx);
    *ctx = nullptr;
  }
}

RTPPacketSet* RTPParse::RTPParseInit() {
  // The zeroed set starts with `synchronised` 0, so pictures are held back until the first IDR.
  auto* set = static_cast<RTPPacketSet*>(std::calloc(1, sizeof(RTPPacketSet)));
  if (!set) {
    std::puts("malloc RTPParse failed");
    return nullptr;
  }
  msgb_allocator_init(&set->allocator);
  return set;
}

int RTPParse::RTPParseInput(RTPPacketSet* set, const uint8_t* packet, int length) {
  if (!set || !set->ctx) {
    std::puts("RTPParse instance is NULL");
    return 1;
  }
  if (!packet || !LongEnough(packet, length)) {
    std::puts("Invalid rtp data");
    return 1;
  }
  // Fragments wait beyond this call, so they need a copy of the caller's bytes.
  mblk_t* m = msgb_allocator_alloc(&set->allocator, size_t(length));
  if (!m) {
    std::puts("alloc mblk failed");
    return 1;
  }
  // Copies from the base of the data block, wherever the read pointer stood.
  m->b_rptr = m->b_datap ? dblk_base(m->b_datap) : m->b_rptr;
  std::memcpy(m->b_rptr, packet, size_t(length));
  m->b_wptr = m->b_rptr + length;

  const int t = packet[PayloadOffset(packet)] & 0x1f;
  if (IsSingleUnit(t)) {
    FlushPending(set);
    // Must follow the flush, which clears the flag when it gives up an incomplete set.
    if (t == kNalIdr) set->synchronised = 1;
    if (set->synchronised || t == kNalSps || t == kNalPps) UnpackInput(set->ctx, packet, length);
    freemsg(m);
    return 0;
  }
  if (set->pendingCount > 0 && Timestamp(packet) != Timestamp(Data(set->pending[0]))) FlushPending(set);
  // The index stays in range because the list is emptied below as soon as it reaches
  // kRTPMaxPending.
  set->pending[set->pendingCount++] = m;
  // Tested before the limit, so a set completed by its 500th packet is still delivered.
  if (PendingComplete(set)) {
    DeliverPending(set);
  } else if (set->pendingCount == kRTPMaxPending) {
    // A frame this long is given up like a lost one.
    ReleasePending(set);
    set->synchronised = 0;
  }
  return 0;
}

void RTPParse::RTPParseRelease(RTPPacketSet* set) {
  if (!set) return;
  // The pending blocks came from the allocator, so they are freed before it is torn down.
  ReleasePending(set);
  msgb_allocator_uninit(&set->allocator);
  std::free(set);
}

}  // namespace avcore
