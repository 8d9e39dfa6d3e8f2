// The shared-document depacketiser: RTP packets of an H.264 stream (single
// NAL unit packets and FU-A fragments) in, complete NAL units out, each with
// a start code in front and, behind every unit that is not a parameter set,
// the picture's width and height as two 16-bit little-endian values.
//
// Two C-style layers used through an empty RTPParse member of the owning
// stream:
//   - the packet set (RTPParseInit / RTPParseInput / RTPParseRelease) keeps
//     the fragments of one time stamp until they are complete (first has the
//     start bit, last the end bit, the sequence span equals their count),
//     gives up an incomplete frame when another time stamp or a single unit
//     arrives, and after such a loss passes nothing but SPS and PPS until an
//     IDR picture arrives;
//   - the unpack context (UnpackInit / UnpackInput / UnpackRelease) rebuilds
//     the unit in a growable buffer and calls the frame callback on the
//     marker bit.
// Packets are network input: every read is checked against the length that
// arrived; a refused packet leaves the state as it was.
//
// Not thread-safe: one packet set and its context are driven by one thread
// at a time; the frame callback runs on that thread, inside RTPParseInput.
#pragma once

#include <ortp/str_utils.h>

#include <cstdint>

namespace avcore {

// A byte buffer that doubles its capacity as needed (never shrinks).
struct GrowBuffer {
  int64_t unused = INT64_MIN;
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;
  int32_t reserved = 0;

  static constexpr int32_t kMaxCapacity = 1 << 30;

  // Allocates `capacity` bytes, length 0. False when the allocation failed
  // (the buffer is then empty with capacity 0).
  bool Init(int32_t capacity);
  // True when capacity covers `need` afterwards; false (buffer unchanged)
  // when `need` is above kMaxCapacity or the reallocation failed.
  bool Reserve(int64_t need);
  // Appends `count` bytes; the new length, or -1 (nothing appended) when
  // the buffer could not grow.
  int32_t Append(const void* bytes, int32_t count);
  void Free();
};

struct RTPUnpackContext;

// (frame data, frame length, extended time stamp, context). The data lives
// only for the call.
using RTPFrameCallback = void (*)(const uint8_t* frame, uint32_t length, uint64_t timestamp, RTPUnpackContext* ctx);

// Zeroed by its owner before UnpackInit.
struct RTPUnpackContext {
  int32_t mode;  // 0 unpacks; any other value refuses every packet
  GrowBuffer* frame;
  uint64_t timestamp;       // extended: keeps rising across the 2^32 wrap
  uint32_t lastTimestamp;   // RTP time stamp of the last delivered frame
  RTPFrameCallback callback;
  uint64_t userData;
  int32_t reserved32;
  int16_t reserved16;
  uint8_t payloadType;  // 96; not compared with the packets
  uint32_t width;       // set by the owner; low 16 bits go behind frames
  uint32_t height;
  int32_t ready;        // set by the owner's callback once it saw IDR + SPS + PPS
  void* owner;          // the owning stream, for its callback
  void* mrOwner;        // the multi-resolution owner, for its callback
};

// Pending packets of one time stamp at most; a frame that reaches it is
// given up.
inline constexpr int kRTPMaxPending = 500;

struct RTPPacketSet {
  msgb_allocator_t allocator;
  mblk_t* pending[kRTPMaxPending];
  int32_t pendingCount;
  int32_t synchronised;  // an IDR picture passed since the last loss
  RTPUnpackContext* ctx;
};

class RTPParse {
 public:
  // Fills the zeroed `ctx`, makes its frame buffer (2 MiB in mode 0, 2048
  // bytes otherwise). Returns ctx; null when ctx is null or the buffer
  // could not be made (ctx then holds no buffer).
  static RTPUnpackContext* UnpackInit(RTPUnpackContext* ctx, int32_t mode, RTPFrameCallback callback, uint64_t userData);
  // One packet: 0; -1 for a null context, a non-zero mode, a packet of 12
  // bytes or less, or one too short for its CSRC list and payload header.
  static int UnpackInput(RTPUnpackContext* ctx, const uint8_t* packet, int length);
  // Frees the frame buffer; the context itself belongs to its owner.
  static void UnpackRelease(RTPUnpackContext* ctx);

  // A new zeroed packet set with an empty allocator; null ("malloc RTPParse
  // failed" on the standard output) when it could not be made.
  static RTPPacketSet* RTPParseInit();
  // 0; 1 with a text on the standard output: "RTPParse instance is NULL",
  // "Invalid rtp data" (no data, or too short for its header, CSRC list and
  // payload header), "alloc mblk failed".
  static int RTPParseInput(RTPPacketSet* set, const uint8_t* packet, int length);
  // Releases the pending blocks and the allocator, frees the set; null is
  // ignored.
  static void RTPParseRelease(RTPPacketSet* set);
  // Ends a stream's packet set and its calloc'ed unpack context (either
  // may be null) and clears both pointers.
  static void ReleaseDocInput(RTPPacketSet** set, RTPUnpackContext** ctx);
};

}  // namespace avcore
