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
//
// Built with VIDEO_RECV_FUZZ_RECORD_CLOCK (the target video_clock_fuzz) the
// stream runs as the player's, its pictures paced on a record clock that
// runs on the fake clock, and operation 2 works that clock instead, by bits
// 2-4 of the operation: 0 the master reports the first eight bytes (LE) as
// heard, 1 the player holds the clock, 2 lets it go, 3 the master falls
// silent, 4 leaves, 5 the clock is reset, 6 the stream gets the bytes as
// its audio time, 7 another stream reports them (not the master).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "avcore/core/record_clock.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_recv_stream.h"
#include "cmake/fuzz/fuzz_records.h"
#include "cmake/fuzz/fuzz_seeds.h"

using namespace avcore;

namespace {

// What the inputs reached, for fuzz_report.
struct Reach {
  long packets = 0, decoders = 0, pushes = 0, keyPushes = 0, waits = 0, reports = 0, anchored = 0;
} g_reach;

#ifdef VIDEO_RECV_FUZZ_RECORD_CLOCK
constexpr bool kOnRecordClock = true;
#else
constexpr bool kOnRecordClock = false;
#endif

// Operation 2 on the record clock (see the top of the file).
void WorkClock(RecordClock& clock, VideoRecvStream& stream, uint8_t op, const uint8_t* bytes, size_t n) {
  constexpr int kMaster = 1, kOther = 2;
  const int64_t value = n >= 8 ? static_cast<int64_t>(FuzzLe(bytes, 8)) : 0;
  switch ((op >> 2) & 7) {
    case 0:
    case 7: {
      const int source = ((op >> 2) & 7) == 0 ? kMaster : kOther;
      clock.TakeMaster(kMaster);
      ++g_reach.reports;
      const RecordClock::Report report = clock.MasterReport(source, value);
      if (report == RecordClock::Report::kAnchored || report == RecordClock::Report::kReanchored)
        ++g_reach.anchored;
      break;
    }
    case 1:
      clock.Hold(true);
      break;
    case 2:
      clock.Hold(false);
      break;
    case 3:
      clock.Silent(kMaster);
      break;
    case 4:
      clock.Leave(kMaster);
      break;
    case 5:
      clock.Reset();
      break;
    default:
      if (n >= 8) stream.SetAudioTime(value);
      break;
  }
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "video recv fuzz: %s\n", what);
  abort();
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
  RecordClock clock([&world] { return world.clock.load(); });
  avcore::VideoRecvEnv env = world.Env();
  if (kOnRecordClock) {
    world.isPlayer = 1;
    env.recordClock = &clock;
  }
  {
    VideoRecvStream stream(env);
    stream.SetStreamID(101);
    if (stream.StartStream() != 0) Fail("the stream does not start");
    FuzzRecords records(data, size);
    FuzzRecord record;
    while (records.Next(record)) {
      const uint8_t op = record.op;
      const size_t n = record.size;
      const uint8_t* bytes = record.bytes;
      switch (op & 3) {
        case 0:
          Push(stream, 6, bytes, n);
          break;
        case 1:
          Push(stream, op >> 2, bytes, n);
          break;
        case 2:
          if (kOnRecordClock)
            WorkClock(clock, stream, op, bytes, n);
          else if (n >= 8)
            stream.SetAudioTime(static_cast<int64_t>(FuzzLe(bytes, 8)));
          break;
        default:
          if (n >= 2) world.clock += static_cast<int64_t>(FuzzLe(bytes, 2));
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
  printf("video recv fuzz%s: %ld packets, %ld decoders fed, %ld frames decoded (%ld key), %ld waits, "
         "%ld clock reports (%ld anchored the clock)\n",
         kOnRecordClock ? " on the record clock" : "", g_reach.packets, g_reach.decoders, g_reach.pushes,
         g_reach.keyPushes, g_reach.waits, g_reach.reports, g_reach.anchored);
}
