// Fuzz target for the KP decoder's push rules: the input is cut into units
// (a length byte, then that many bytes, flags from the length byte's top
// bit) and pushed into a small decoder; the caller's bytes must come back
// unchanged and nothing may read or write past a unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec_types.h"
#include "codec/common/tests/fuzz_log.h"
#include "soft_kp_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  softkpplug::SoftKPDecode decoder(nullptr, codec_test::FuzzLog());
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.width = 16;  // a picture of 384 bytes bounds every unit
  param.height = 16;
  if (decoder.Init(&param) != 0) abort();
  std::vector<uint8_t> unit;
  size_t at = 0;
  int pushes = 0;
  while (at < size && pushes++ < 64) {
    const uint8_t head = data[at++];
    size_t length = head & 0x7f;
    if (length > size - at) length = size - at;
    unit.assign(data + at, data + at + length);
    const std::vector<uint8_t> before = unit;
    VCodecBuffer frame{unit.empty() ? nullptr : unit.data(), static_cast<int32_t>(unit.size()), 0, 0,
                       static_cast<uint8_t>(head >> 7)};
    static uint8_t none = 0;
    if (frame.data == nullptr) frame.data = &none;
    decoder.PushVideoFrame(&frame);
    if (unit != before || frame.length != static_cast<int32_t>(length)) abort();
    at += length;
  }
  decoder.Release();
  return 0;
}
