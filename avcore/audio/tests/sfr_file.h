// Test support: reads recording files (".sfr": a 32-bit little-endian
// length, then that many bytes of one encoded frame, again and again) and
// checks the tones they decode to (the codec hub must have been entered).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "avcore/audio/tests/speex_decode.h"
#include "avcore/include/avcore_audio_settings.h"
#include "base/testing/tone.h"

namespace avcore::audio {

// The frames of a ".sfr" file; empty and a test failure for a malformed one.
inline std::vector<std::vector<uint8_t>> ReadSfr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    uint32_t n = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    at += 4;
    if (n == 0 || at + n > bytes.size()) {
      ADD_FAILURE() << path << ": bad record at " << at;
      return {};
    }
    frames.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
  }
  EXPECT_EQ(at, bytes.size()) << path;
  return frames;
}

// Waits (bounded: false after 30 s) until each named file in `dir` holds
// its first frame. Frames still queued in an encoder when a stream stops
// are not written, so a test that stops streams early waits for this
// first.
inline bool WaitFirstFrames(const std::string& dir, const std::vector<std::string>& names) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::string& name : names) {
    for (;;) {
      std::error_code error;
      if (std::filesystem::file_size(dir + "/" + name, error) > 4 && !error) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// A request item recording stream `id` into `dir`/`name` for `seconds`.
inline AudioRecordParam RecordItem(int id, const std::string& dir, const std::string& name, int seconds) {
  AudioRecordParam p{};
  p.streamID = id;
  std::snprintf(p.fileName, sizeof(p.fileName), "%s", (dir + "/" + name).c_str());
  p.duration = seconds;
  return p;
}

// One recorded file: its name, the tone it must hold, and one it must not.
struct RecordedTone {
  const char* name;
  double hz;
  double otherHz;
};

// Each file in `dir` holds `frames` Speex frames at 8 kHz whose sound
// (after its first 200 ms) is the file's tone by more than `minShare`,
// and the other tone by less than 5 %. The shares are judged in 100 ms
// windows: a mixer that found no packet in time records a tick of silence
// and plays the rest a tick later, which shifts the phase of all that
// follows, and a sum over the whole file takes a tone heard throughout for
// a weak one.
inline void ExpectRecordedTones(const std::string& dir, const std::vector<RecordedTone>& files, size_t frames,
                                double minShare) {
  constexpr size_t kWindow = 800;
  for (const RecordedTone& file : files) {
    SCOPED_TRACE(file.name);
    auto encoded = ReadSfr(dir + "/" + file.name);
    EXPECT_EQ(encoded.size(), frames);
    std::vector<int16_t> pcm = DecodeSpeexFrames(encoded, 8000);
    ASSERT_GT(pcm.size(), 8000u);
    const int16_t* sound = pcm.data() + 1600;
    const size_t length = pcm.size() - 1600;
    EXPECT_GT(tone_test::windowed_tone_share(sound, length, file.hz, 8000, kWindow), minShare);
    EXPECT_LT(tone_test::windowed_tone_share(sound, length, file.otherHz, 8000, kWindow), 0.05);
  }
}

}  // namespace avcore::audio
