// Fuzz target for the video frame packet reader: any input is either
// refused or read into fields that lie inside the input.
#include <cstdint>
#include <cstdlib>

#include "avcore/video/video_packet.h"

using namespace avcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  avcore::VideoPacketInfo info;
  const int length = static_cast<int>(size);
  if (avcore::ReadVideoPacket(data, length, 320, 240, &info) != 0) return 0;
  if (info.data < data || info.length < 5 || info.data + info.length > data + size) abort();
  if (info.width < 1 || info.width > 4096 || info.height < 1 || info.height > 2160) abort();
  if (info.codec != 0 && info.codec != 8 && info.codec != 9) abort();
  if (info.orientation % 90 != 0 || info.orientation > 270 || info.unitType > 31) abort();
  return 0;
}
