#include "adts.h"

namespace aacplug {

int adts_rate_index(int sample_rate) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < int(sizeof kRates / sizeof kRates[0]); ++i)
    if (kRates[i] == sample_rate) return i;
  return -1;
}

bool write_adts_header(uint8_t* out, int sample_rate, int channels, size_t payload_bytes) {
  const int rate_index = adts_rate_index(sample_rate);
  const size_t frame = payload_bytes + kAdtsHeaderBytes;
  if (rate_index < 0 || channels < 1 || channels > 7 || frame > kAdtsMaxFrameBytes) return false;
  constexpr int kProfileLc = 1;  // audio object type 2 minus one
  out[0] = 0xFF;
  out[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
  out[2] = uint8_t((kProfileLc << 6) | (rate_index << 2) | ((channels >> 2) & 1));
  out[3] = uint8_t(((channels & 3) << 6) | ((frame >> 11) & 3));
  out[4] = uint8_t((frame >> 3) & 0xFF);
  out[5] = uint8_t(((frame & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
  out[6] = 0xFC;                                // ... and one raw data block
  return true;
}

}  // namespace aacplug
