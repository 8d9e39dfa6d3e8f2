// ITU-T G.711 conversions between 16-bit linear PCM and A-law or µ-law
// codes, computed without tables. Each converts `count` items and returns
// 0, or -1 for a null input or output or a count of 0 or less. Pure.
#pragma once

#include <cstdint>

namespace g711plug {

int g711_ulaw_to_linear(const uint8_t* codes, int16_t* samples, int count);
int g711_alaw_to_linear(const uint8_t* codes, int16_t* samples, int count);
int g711_linear_to_ulaw(const int16_t* samples, uint8_t* codes, int count);
int g711_linear_to_alaw(const int16_t* samples, uint8_t* codes, int count);

}  // namespace g711plug
