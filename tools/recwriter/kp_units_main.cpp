// kpunits: encodes raw I420 pictures into the units of a KP stream with the
// software KP encoder (SoftKPEncode over BaseEncPlug), the way a presenter's
// shared document is coded, for the recording writer's document stream.
//
//   kpunits --in doc.yuv --width 640 --height 360 --fps 5 --encoder BaseEncPlug.so --out doc.kpu
//
// The output is the units in coding order, each a u32 little-endian length
// and the unit (Annex B, start code first). Lengths rather than start codes
// separate them: a KP unit may end in a zero index byte, which a start-code
// splitter would give to the next unit.
//
// Each picture is finished by the encoder before the next goes in, and the
// encoder's frame-rate gate runs on a clock stepped by one frame interval
// per picture, so every picture is coded whatever the machine's load.
//
// Exit status 0, 1 on failure, 2 on bad usage.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_types.h"
#include "soft_kp_encode.h"
#include "tools/recwriter/media_cutter.h"

namespace {

int quiet(const char*, ...) { return 0; }

int usage() {
  std::fprintf(stderr,
               "usage: kpunits --in FILE.yuv --width W --height H [--fps N] --encoder BaseEncPlug.so --out FILE\n");
  return 2;
}

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> units;
  int done = 0;
  uint64_t clock = 100000;
};

void on_unit(void* user, const VCodecBuffer* frame, uint8_t) {
  auto* c = static_cast<Collected*>(user);
  if (frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  std::lock_guard lock(c->mutex);
  c->units.emplace_back(frame->data, frame->data + frame->length);
}

bool positive(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 4096) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, encoder_path;
  int width = 0, height = 0, fps = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--in") {
      in = value;
    } else if (option == "--out") {
      out = value;
    } else if (option == "--encoder") {
      encoder_path = value;
    } else if (option == "--width") {
      if (!positive(value, width)) return usage();
    } else if (option == "--height") {
      if (!positive(value, height)) return usage();
    } else if (option == "--fps") {
      if (!positive(value, fps) || fps > 60) return usage();
    } else {
      return usage();
    }
  }
  if (in.empty() || out.empty() || encoder_path.empty() || width == 0 || height == 0 || width % 2 != 0 ||
      height % 2 != 0) {
    return usage();
  }
  std::vector<uint8_t> raw;
  std::string error;
  if (!recwriter::read_file(in, raw, error)) {
    std::fprintf(stderr, "kpunits: %s\n", error.c_str());
    return 1;
  }
  const size_t picture_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  const size_t pictures = raw.size() / picture_bytes;
  if (pictures == 0 || raw.size() % picture_bytes != 0) {
    std::fprintf(stderr, "kpunits: %s holds %zu bytes, not whole %dx%d I420 pictures\n", in.c_str(), raw.size(),
                 width, height);
    return 1;
  }

  codec::CodecLogger log;
  log.set_writers(quiet, quiet, quiet, quiet);
  Collected collected;
  softkpplug::SoftKPEncode::Timing timing{[&] {
                                            std::lock_guard lock(collected.mutex);
                                            return collected.clock;
                                          },
                                          false, nullptr, [&] {
                                            {
                                              std::lock_guard lock(collected.mutex);
                                              ++collected.done;
                                            }
                                            collected.changed.notify_all();
                                          }};
  softkpplug::SoftKPEncode encoder(&collected, log, timing,
                                   softkpplug::KpEncodeEngine::Options{encoder_path, nullptr});
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.rateControl = codec::kRateCrf;
  param.width = width;
  param.height = height;
  param.fps = fps;
  param.bitrate = 1000000;
  param.pix_fmt = codec::kPixI420;
  param.desktop = 0;  // no byte budget: every picture is coded
  encoder.SetCodecParam(&param);
  encoder.SetMediaCallback(on_unit, nullptr);
  if (const int e = encoder.Init(&param); e != 0) {
    std::fprintf(stderr, "kpunits: the KP encoder did not start (%d); is %s its library?\n", e,
                 encoder_path.c_str());
    return 1;
  }
  bool ok = true;
  // The first push opens the encoder's frame-rate gate and is refused.
  for (long n = -1; n < static_cast<long>(pictures) && ok; ++n) {
    const size_t index = n < 0 ? 0 : static_cast<size_t>(n);
    if (n >= 0) {
      std::lock_guard lock(collected.mutex);
      collected.clock += static_cast<uint64_t>(1000 / fps);
    }
    VCodecBuffer frame{raw.data() + index * picture_bytes, static_cast<int32_t>(picture_bytes),
                       static_cast<int32_t>(n), static_cast<uint64_t>(n < 0 ? 0 : n) * 1000 / static_cast<uint64_t>(fps),
                       0};
    encoder.PushVideoFrame(&frame);
    if (n < 0) continue;
    std::unique_lock lock(collected.mutex);
    // The limit only guards against a hung encoder.
    if (!collected.changed.wait_for(lock, std::chrono::seconds(120), [&] { return collected.done > n; })) {
      std::fprintf(stderr, "kpunits: the encoder did not finish picture %ld\n", n);
      ok = false;
    }
  }
  if (encoder.Release() != 0) ok = false;
  if (!ok) return 1;

  std::vector<uint8_t> bytes;
  for (const auto& unit : collected.units) {
    const uint32_t length = static_cast<uint32_t>(unit.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), unit.begin(), unit.end());
  }
  FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::fprintf(stderr, "kpunits: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    if (file != nullptr) std::fclose(file);
    return 1;
  }
  if (std::fclose(file) != 0) {
    std::fprintf(stderr, "kpunits: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "kpunits: %zu pictures, %zu units\n", pictures, collected.units.size());
  return 0;
}
