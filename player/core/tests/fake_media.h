// A media framework and annotation engine table for the coordinator's
// tests: every call is logged as one line ("CreateStream:3:42"), results
// come from the knobs, stream ids count up per stream type.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "player/core/media_api.h"

namespace fake_media {

struct Knobs {
  int av_init = 0;
  int geo_init = 0;
  int device_list = 0;
  int device_count = 1;
  int create_stream = 0;   // non-zero: CreateStream answers this
  int set_display = 0;
  int start_stream = 0;
  int set_audio_render = 0;
  int set_mp4_callback = 0;
  int start_mp4_sink = 0;
  int stop_mp4_sink = 0;
  int update_video = 0;
  // Runs inside AvCoreInit on the caller's thread (a test holds the
  // set-up there).
  std::function<void()> during_init;
};

// Runs after every call is logged, on the calling thread, with its line
// (a stand-in for what the framework does meanwhile); reset() clears it.
void set_after_call(std::function<void(const std::string&)> hook);
// Clears the log, the knobs and the id counters.
void reset();
Knobs& knobs();
// The calls since the last reset (or take), in order.
std::vector<std::string> take_calls();
// Only the calls whose line starts with one of `names` (comma-separated).
std::vector<std::string> take_calls(const std::string& names);
// The bytes of the last PushFrame.
std::vector<uint8_t> last_frame();
// What GetRecordClockTime answers: not running until set (reset() stops it).
void set_clock(int64_t record_ms, int32_t master = 1, uint32_t anchorings = 1);
// Whether the record clock and the sound's ticks are held, as the last
// SetRecordClockHeld left them (the framework's hold is the whole
// process's; reset() lets it go).
bool clock_held();
// How often GetRecordClockTime was asked since the start: a test tells by it
// that a coordinator's thread reached a wait on the clock.
uint64_t clock_reads();
// Waits until the clock has been asked `count` times since the start (true),
// or gives up after a minute (false).
bool wait_for_clock_reads(uint64_t count);
// Waits until a call logged as `call` has been made (true), or gives up
// after a minute (false): for calls made by the coordinator's own threads.
bool wait_for_call(const std::string& call);
// The callback of the last SetMp4SinkCallback (null before one; reset()
// clears it): a test calls it as the framework would.
Mp4SinkCallback mp4_callback();
const MediaApi& api();

}  // namespace fake_media
