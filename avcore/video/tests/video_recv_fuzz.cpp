// Fuzz target for the video receive stream's intake: frame packets from the
// input go through OnMediaFrame into a started stream (fake codec hub, no
// renders, a fake clock) whose decode loop the target steps after each
// record. The input is a run of records
//   u8 operation | u16 LE length | length bytes
// operation 0 pushes the bytes as a video frame packet (source 6, type 0),
// 1 pushes them with another source, 2 hands the stream an audio time (the
// first eight bytes, LE), 3 moves the fake clock on by the first two bytes
// in ms. Every packet lies in a heap block of exactly its size, so a read
// past a packet is caught in the sanitizer builds. The stream must start
// and stop, and the decoder must only ever get a non-empty frame that fits
// the stream's frame buffer. (The frame's key flag comes from its first
// unit's bytes, which the input chooses, so it says nothing about the
// stream's own key-frame rule.)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_recv_stream.h"
#include "cmake/fuzz/fuzz_seeds.h"

using namespace avcore;

namespace {

// What the inputs reached, for fuzz_report.
struct Reach {
  long packets = 0, decoders = 0, pushes = 0, keyPushes = 0, waits = 0;
} g_reach;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "video recv fuzz: %s\n", what);
  abort();
}

uint64_t ReadLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void Push(VideoRecvStream& stream, int source, const uint8_t* data, size_t size) {
  auto exact = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(exact.get(), data, size);
  stream.OnMediaFrame(source, 0, exact.get(), static_cast<int>(size));
  ++g_reach.packets;
}

// Steps the decode loop until its queue is empty or a frame waits; the
// queue is bounded, so this ends.
void Drain(VideoRecvStream& stream) {
  VideoRecvStream::StepResult step;
  while ((step = stream.DecodeStep()) == VideoRecvStream::StepResult::kConsumed) {
  }
  if (step == VideoRecvStream::StepResult::kWaiting) ++g_reach.waits;
}

void Check(vrtest::FakeWorld& world) {
  for (const auto& decoder : world.decoders) {
    if (decoder->pushes.empty()) continue;
    ++g_reach.decoders;
    for (const vrtest::PushedFrame& push : decoder->pushes) {
      if (push.bytes.empty()) Fail("the decoder got an empty frame");
      if (push.bytes.size() > size_t{VideoRecvStream::kFrameBufferBytes}) Fail("a frame past the frame buffer");
      ++g_reach.pushes;
      if (push.keyFrame) ++g_reach.keyPushes;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  vrtest::FakeWorld world;
  {
    VideoRecvStream stream(world.Env());
    stream.SetStreamID(101);
    if (stream.StartStream() != 0) Fail("the stream does not start");
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t op = data[at];
      const size_t n = std::min<size_t>(ReadLe(data + at + 1, 2), size - at - 3);
      const uint8_t* bytes = data + at + 3;
      at += 3 + n;
      switch (op & 3) {
        case 0:
          Push(stream, 6, bytes, n);
          break;
        case 1:
          Push(stream, op >> 2, bytes, n);
          break;
        case 2:
          if (n >= 8) stream.SetAudioTime(static_cast<int64_t>(ReadLe(bytes, 8)));
          break;
        default:
          if (n >= 2) world.clock += static_cast<int64_t>(ReadLe(bytes, 2));
          break;
      }
      Drain(stream);
    }
    if (stream.StopStream() != 0) Fail("the stream does not stop");
  }
  Check(world);
  return 0;
}

void fuzz_report() {
  printf("video recv fuzz: %ld packets, %ld decoders fed, %ld frames decoded (%ld key), %ld waits\n",
         g_reach.packets, g_reach.decoders, g_reach.pushes, g_reach.keyPushes, g_reach.waits);
}
