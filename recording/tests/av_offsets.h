// Sound against pictures in an MP4 file, as a player of the file presents
// them: the moments (the decoded frames' time stamps, in ms) at which the
// picture turns bright and at which a tone starts, and the offset of each
// tone's start from the nearest flash. ffprobe reads the frames' stamps,
// ffmpeg decodes the pictures (each to its mean brightness) and the sound
// (mono 16-bit); programs are started by path with an argument vector and
// write into files of a work folder. Header-only, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording/tests/media_tools.h"

namespace avoffsets {

struct Onsets {
  std::vector<double> flashes;  // ms of the file's time line
  std::vector<double> tones;
  std::string error;  // empty when the file was read
};

namespace detail {

inline bool Run(const std::string& program, const std::vector<std::string>& args) {
  plat::Error error;
  const pid_t pid = plat::spawn_program(program, args, "", error);
  return pid > 0 && mediatools::WaitExit(pid, 300);
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames of one stream of `file`: their stamps (s) and sample counts
// (0 for pictures), in decoding order.
struct Frame {
  double pts = 0;
  long samples = 0;
};
inline std::vector<Frame> Frames(const std::string& file, const char* stream, const std::string& out) {
  std::vector<Frame> frames;
  if (!Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                "frame=pts_time,nb_samples", "-of", "csv=p=0", "-o", out, file}))
    return frames;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Frame f;
    f.pts = std::strtod(line.c_str(), nullptr);
    const size_t comma = line.find(',');
    if (comma != std::string::npos) f.samples = std::strtol(line.c_str() + comma + 1, nullptr, 10);
    frames.push_back(f);
  }
  return frames;
}

// Starts of the runs of `high` values that follow at least `quiet` low ones
// (the first run counts when it is preceded by `quiet` low values too).
template <class High>
std::vector<size_t> RunStarts(size_t count, size_t quiet, High high) {
  std::vector<size_t> starts;
  size_t low = 0;
  for (size_t k = 0; k < count; ++k) {
    if (!high(k)) {
      ++low;
      continue;
    }
    if (low >= quiet) starts.push_back(k);
    low = 0;
  }
  return starts;
}

}  // namespace detail

// Flashes: pictures brighter than halfway between the file's darkest and
// brightest picture, after at least 300 ms of darker ones. Tones: the first
// millisecond whose loudest sample passes a third of the file's loudest,
// after at least 300 ms below that. `work` is a folder for the programs'
// output files.
inline Onsets Read(const std::string& file, const std::string& work) {
  Onsets onsets;
  const std::string video_times = work + "/video_frames.csv", audio_times = work + "/audio_frames.csv";
  const std::string luma = work + "/luma.raw", pcm = work + "/pcm.raw";
  const std::vector<detail::Frame> pictures = detail::Frames(file, "v:0", video_times);
  const std::vector<detail::Frame> blocks = detail::Frames(file, "a:0", audio_times);
  if (pictures.empty() || blocks.empty()) {
    onsets.error = "ffprobe found no video or no audio frames in " + file;
    return onsets;
  }
  // One byte a picture: its mean brightness. Every decoded picture, none
  // added or dropped, so the bytes pair with the stamps.
  if (!detail::Run("/usr/bin/ffmpeg", {"-v", "error", "-y", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough",
                                       "-vf", "scale=1:1:flags=area,format=gray", "-f", "rawvideo", luma}) ||
      !detail::Run("/usr/bin/ffmpeg", {"-v", "error", "-y", "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "s16le",
                                       "-acodec", "pcm_s16le", pcm})) {
    onsets.error = "ffmpeg could not decode " + file;
    return onsets;
  }
  const std::vector<uint8_t> bright = detail::ReadAll(luma);
  const std::vector<uint8_t> bytes = detail::ReadAll(pcm);
  if (bright.size() != pictures.size()) {
    onsets.error = "decoded " + std::to_string(bright.size()) + " pictures, ffprobe listed " +
                   std::to_string(pictures.size());
    return onsets;
  }
  long total = 0;
  for (const detail::Frame& b : blocks) total += b.samples;
  const size_t samples = bytes.size() / 2;
  if (samples != size_t(total) || total <= 0) {
    onsets.error = "decoded " + std::to_string(samples) + " samples, ffprobe listed " + std::to_string(total);
    return onsets;
  }

  const auto [dark, light] = std::minmax_element(bright.begin(), bright.end());
  const int middle = (int(*dark) + int(*light)) / 2;
  const double picture_ms =
      pictures.size() > 1 ? (pictures.back().pts - pictures.front().pts) * 1000 / double(pictures.size() - 1) : 40;
  const size_t quiet_pictures = size_t(std::max(1.0, std::ceil(300 / std::max(picture_ms, 1.0))));
  if (*light - *dark >= 64) {
    for (size_t k : detail::RunStarts(bright.size(), quiet_pictures, [&](size_t i) { return bright[i] > middle; }))
      onsets.flashes.push_back(pictures[k].pts * 1000);
  }

  // The stamp of every sample: its frame's stamp plus its place in it.
  const int rate = int(std::lround(double(blocks.front().samples) /
                                   std::max(1e-6, blocks.size() > 1 ? blocks[1].pts - blocks[0].pts : 0.064)));
  std::vector<int16_t> wave(samples);
  for (size_t k = 0; k < samples; ++k) wave[k] = int16_t(uint16_t(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
  int loudest = 0;
  for (int16_t s : wave) loudest = std::max(loudest, std::abs(int(s)));
  const size_t per_ms = size_t(std::max(1, rate / 1000));
  std::vector<int> peaks(samples / per_ms, 0);
  for (size_t k = 0; k < peaks.size() * per_ms; ++k) peaks[k / per_ms] = std::max(peaks[k / per_ms], std::abs(int(wave[k])));
  std::vector<double> sample_ms(samples);
  size_t at = 0;
  for (const detail::Frame& b : blocks)
    for (long i = 0; i < b.samples && at < samples; ++i) sample_ms[at++] = b.pts * 1000 + double(i) * 1000 / rate;
  if (loudest >= 1000) {
    for (size_t ms : detail::RunStarts(peaks.size(), 300, [&](size_t i) { return peaks[i] * 3 > loudest; })) {
      // The first sample of that millisecond that passes the level.
      size_t k = ms * per_ms;
      while (k + 1 < (ms + 1) * per_ms && std::abs(int(wave[k])) * 3 <= loudest) ++k;
      onsets.tones.push_back(sample_ms[k]);
    }
  }
  return onsets;
}

// For each tone, its start less the nearest flash's (within `window` ms);
// tones without a flash that near are left out.
inline std::vector<double> ToneMinusFlash(const Onsets& onsets, double window = 400) {
  std::vector<double> offsets;
  for (double tone : onsets.tones) {
    double best = NAN;
    for (double flash : onsets.flashes)
      if (std::fabs(tone - flash) < window && (std::isnan(best) || std::fabs(tone - flash) < std::fabs(best)))
        best = tone - flash;
    if (!std::isnan(best)) offsets.push_back(best);
  }
  return offsets;
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, size_t(std::lround(p * double(values.size() - 1))));
  return values[at];
}

}  // namespace avoffsets
