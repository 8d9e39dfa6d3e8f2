// Test and benchmark support: KP streams made by BaseEncPlug.so, driven
// directly (no encoder queue or gate), one access unit per picture with
// SEI left out, and the test pictures they are made of.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base_enc_plug.h"
#include "codec/codec_types.h"
#include "platform/module.h"
#include "soft_kp_encode.h"
#include "x264_settings.h"

namespace kp_test {

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;  // an IDR picture (with its parameter sets)
};

// A moving gradient in `format` ('i420', 'yv12', 'nv12', 'nv21'). The
// chroma planes run across each other, so a swapped plane is far off.
inline std::vector<uint8_t> make_picture(uint32_t format, int w, int h, int index) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bytes[static_cast<size_t>(y) * w + x] = uint8_t((x + y) / 2 + 3 * index);
  uint8_t* chroma = bytes.data() + static_cast<size_t>(w) * h;
  const size_t quarter = static_cast<size_t>(w) * h / 4;
  const size_t cw = static_cast<size_t>(w) / 2, ch = static_cast<size_t>(h) / 2;
  for (size_t i = 0; i < quarter; ++i) {
    const size_t cx = i % cw, cy = i / cw;
    const uint8_t u = uint8_t(40 + 80 * cx / cw + index % 8);
    const uint8_t v = uint8_t(140 + 60 * cy / ch - index % 8);
    if (format == codec::kPixNv12 || format == codec::kPixNv21) {
      chroma[2 * i] = format == codec::kPixNv12 ? u : v;
      chroma[2 * i + 1] = format == codec::kPixNv12 ? v : u;
    } else {
      chroma[i] = format == codec::kPixYv12 ? v : u;
      chroma[quarter + i] = format == codec::kPixYv12 ? u : v;
    }
  }
  return bytes;
}

// The picture as packed I420 (Y, U, V), whatever its format.
inline std::vector<uint8_t> as_i420(uint32_t format, const std::vector<uint8_t>& bytes, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h, quarter = luma / 4;
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(luma));
  out.resize(luma + 2 * quarter);
  const uint8_t* chroma = bytes.data() + luma;
  for (size_t i = 0; i < quarter; ++i) {
    uint8_t u, v;
    if (format == codec::kPixNv12 || format == codec::kPixNv21) {
      u = chroma[2 * i + (format == codec::kPixNv12 ? 0 : 1)];
      v = chroma[2 * i + (format == codec::kPixNv12 ? 1 : 0)];
    } else {
      u = chroma[(format == codec::kPixYv12 ? quarter : 0) + i];
      v = chroma[(format == codec::kPixYv12 ? 0 : quarter) + i];
    }
    out[luma + i] = u;
    out[luma + quarter + i] = v;
  }
  return out;
}

// Peak signal-to-noise ratio of `b` against `a` over [from, to), in dB
// (99 when equal).
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from,
                   size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(to - from) / sum);
}

// Encodes `pictures` test pictures of w x h in `format` with an IDR every
// `keyint` pictures, as SoftKPEncode's normal mode sets BaseEncPlug up.
// Empty when the library cannot be used.
inline std::vector<AccessUnit> standin_stream(const std::string& library, int w, int h,
                                              int pictures, int keyint,
                                              uint32_t format = codec::kPixI420) {
  plat::Error error;
  plat::Module module = plat::Module::load(library, error);
  auto create = module.function<CreateX264EncoderExtentionFn>("Create_x264_encoder_extention");
  auto destroy = module.function<DestroyX264EncoderExtentionFn>("Destroy_x264_encoder_extention");
  if (create == nullptr || destroy == nullptr) return {};
  baseenc::X264EncoderExtention* encoder = create();
  auto block = std::make_unique<baseenc::X264BasedParamBlock>();
  encoder->x264_based_param_default(block.get());
  encoder->x264_based_param_default_preset(block.get(), "veryfast", "zerolatency");
  softkpplug::apply_kp_normal_settings(block->x264, {w, h, 25, 2000000, keyint});
  block->kp_switch = 1;
  int32_t source = 0;
  baseenc::X264BasedPicture in{}, out{};
  const int32_t csp = format == codec::kPixYv12   ? baseenc::kCspYv12
                      : format == codec::kPixNv12 ? baseenc::kCspNv12
                      : format == codec::kPixNv21 ? baseenc::kCspNv21
                                                  : baseenc::kCspI420;
  std::vector<AccessUnit> units;
  if (encoder->x264_encoder_extention_init(block.get()) >= 0 &&
      encoder->x264_encoder_open_extention(block.get(), &source) >= 0 &&
      encoder->x264_based_picture_alloc(&in, csp, w, h) == 0) {
    for (int i = 0; i < pictures; ++i) {
      std::vector<uint8_t> picture = make_picture(format, w, h, i);
      x264plug::point_x264_picture(in, picture.data(), w, h,
                                   csp == baseenc::kCspNv12 || csp == baseenc::kCspNv21);
      in.i_pts = i;
      baseenc::X264BasedNal* nals = nullptr;
      int32_t count = 0;
      if (encoder->x264_based_encoder_encode(&nals, &count, &in, &out, block.get()) <= 0) continue;
      AccessUnit unit;
      unit.key = out.i_type == baseenc::kTypeIdr;
      for (int32_t n = 0; n < count; ++n) {
        if (nals[n].i_type == 6) continue;
        unit.bytes.insert(unit.bytes.end(), nals[n].p_payload, nals[n].p_payload + nals[n].i_payload);
      }
      units.push_back(std::move(unit));
    }
    encoder->x264_based_picture_clean(&in);
  }
  encoder->x264_based_param_clean(block.get());
  encoder->x264_based_encoder_extention_release();
  destroy(encoder);
  return units;
}

}  // namespace kp_test
