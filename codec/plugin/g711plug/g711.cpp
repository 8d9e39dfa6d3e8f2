/*
 * Converts between 16-bit samples and one-byte logarithmic codes, one sample at a time. A code
 * holds a sign bit, a three-bit segment and a four-bit step, with some bits inverted. The public
 * functions choose a per-sample converter at compile time and run it through convert_all, which
 * checks the arguments. No state is kept between calls.
 */
#include "g711.h"

namespace g711plug {
namespace {

// Position (1..7) of the highest set bit of v, for 2 <= v < 256.
int segment_of(int v) {
  int s = 0;
  while (v > 1) {
    v >>= 1;
    ++s;
  }
  return s;
}

int16_t ulaw_sample(uint8_t u) {
  const int v = ~u & 0xFF;
  const int q = v & 0x0F, s = (v >> 4) & 7;
  // For 0x80 the complement gives q = 15 and s = 7, so t = 252 << 7 = 32256 and the sample is
  // 32256 - 132 = 32124.
  const int t = (q * 8 + 132) << s;
  return static_cast<int16_t>((u & 0x80) ? t - 132 : 132 - t);
}

int16_t alaw_sample(uint8_t c) {
  const int v = (c ^ 0x55) & 0x7F;
  const int q = v & 0x0F, s = v >> 4;
  const int magnitude = s == 0 ? q * 16 + 8 : (q * 16 + 264) << (s - 1);
  return static_cast<int16_t>((c & 0x80) ? magnitude : -magnitude);
}

uint8_t ulaw_code(int16_t x) {
  int b = x < 0 ? 132 - x : x + 132;
  // Keeps loud samples out of segment 8, which does not fit in three bits: 32899 >> 7 is 257,
  // while 32767 >> 7 is 255 and gives segment 7.
  if (b > 32767) b = 32767;
  const int s = (b >> 7) <= 1 ? 0 : segment_of(b >> 7);
  const int code = (s << 4) | ((b >> (s + 3)) & 0x0F);
  return static_cast<uint8_t>(x < 0 ? code ^ 0x7F : code ^ 0xFF);
}

uint8_t alaw_code(int16_t x) {
  int m = x < 0 ? (x == -32768 ? 32767 : -x) : x;
  int code;
  // Segment 0 has steps of 16 and bypasses segment_of, which needs at least 2; from 256 up, m >> 7
  // meets that.
  if (m < 256) {
    code = m >> 4;
  } else {
    const int s = segment_of(m >> 7);
    code = (s << 4) | ((m >> (s + 3)) & 0x0F);
  }
  return static_cast<uint8_t>(x < 0 ? code ^ 0x55 : code ^ 0xD5);
}

template <typename In, typename Out, Out (*convert)(In)>
int convert_all(const In* in, Out* out, int count) {
  if (in == nullptr || out == nullptr || count <= 0) return -1;
  for (int i = 0; i < count; ++i) out[i] = convert(in[i]);
  return 0;
}

}  // namespace

int g711_ulaw_to_linear(const uint8_t* codes, int16_t* samples, int count) {
  return convert_all<uint8_t, int16_t, ulaw_sample>(codes, samples, count);
}
int g711_alaw_to_linear(const uint8_t* codes, int16_t* samples, int count) {
  return convert_all<uint8_t, int16_t, alaw_sample>(codes, samples, count);
}
int g711_linear_to_ulaw(const int16_t* samples, uint8_t* codes, int count) {
  return convert_all<int16_t, uint8_t, ulaw_code>(samples, codes, count);
}
int g711_linear_to_alaw(const int16_t* samples, uint8_t* codes, int count) {
  return convert_all<int16_t, uint8_t, alaw_code>(samples, codes, count);
}

}  // namespace g711plug
