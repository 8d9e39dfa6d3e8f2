// The recording feed's exports ("rec_feed_2.0", loaded by name): the player
// sets two callbacks, starts a recording by its address, controls playback
// and stops. Every export may be called from any thread; callbacks arrive on
// the feed's own threads and never after dp_stop has returned. Payloads are
// valid only during a callback.
#pragma once

#include <cstdint>
#include <cstddef>

#if defined(RECFEED_BUILDING)
#define RECFEED_API extern "C" __attribute__((visibility("default")))
#else
#define RECFEED_API extern "C"
#endif

// Passed to the data callback with one frame or draw command. The feed clears
// the whole record before filling it.
struct DpFrameInfo {
  int32_t user_id;
  int32_t resource_id;
  int32_t media_type;  // 1 video, 2 audio, 3 shared document, 4 whiteboard
  int32_t data_type;   // 0 media frame; draw commands: the record's data type;
                       // camera video kDpFrameDecodeOnly only for a player
                       // that asked (dp_mark_decode_only_frames)
  int32_t tick_time;
  uint64_t record_time;  // ms
};
static_assert(offsetof(DpFrameInfo, tick_time) == 16);
static_assert(offsetof(DpFrameInfo, record_time) == 24);
static_assert(sizeof(DpFrameInfo) == 32);

// data_type of a camera video frame that only prepares the decoder: one of
// the pictures between the key frame and the position a seek went to, fed
// at once so that the position's own picture can be decoded. Decode it; do
// not show it. Only a player that opted in with dp_mark_decode_only_frames
// gets these pictures; the others get, after a seek, the key frames that
// lead to the position and then the frames from the position on.
inline constexpr int32_t kDpFrameDecodeOnly = 2;

// Payload of commands 0, 1 and 4.
struct DpStreamState {
  int32_t meeting_id;
  uint32_t user_id;
  int32_t resource_id;  // always 0
  int32_t media_type;
  int32_t state;  // 0 started, 1 stopped, 4 all streams ended
};
static_assert(sizeof(DpStreamState) == 20);

// Payload of commands 2, 3 (followed by a third u64 of 0) and 8.
struct DpTimeRange {
  uint64_t start;
  uint64_t end;
};
static_assert(sizeof(DpTimeRange) == 16);

// Argument of the big-stream and single-window exports.
struct DpWindowKey {
  int32_t user_id;
  int32_t window_type;  // 1 camera window, 2 data window
};
static_assert(sizeof(DpWindowKey) == 8);

// Command codes of the command callback.
enum DpCommand : int {
  kDpStreamStarted = 0,
  kDpStreamStopped = 1,
  kDpPlayTime = 2,
  kDpTotalTime = 3,
  kDpAllStreamsEnded = 4,
  kDpBufferingBegins = 5,
  kDpBufferingEnds = 6,
  kDpStartFailed = 7,  // payload: const std::string* failure text
  kDpBufferProgress = 8,
  kDpLayoutChanged = 10,
};

typedef void (*DpCmdCallback)(int code, void* payload);
typedef void (*DpDataCallback)(const DpFrameInfo* info, const void* data, int length);

RECFEED_API void dp_set_cmd_callback(DpCmdCallback callback);
RECFEED_API void dp_set_data_callback(DpDataCallback callback);
// Optional, beside the ten: a player that can tell decode-only frames
// from others asks for their mark (kDpFrameDecodeOnly) here; set with the
// callbacks, before dp_start (dp_stop forgets it).
RECFEED_API void dp_mark_decode_only_frames(bool on);
// True when the start thread runs; false on every failure (reported as
// command 7) and when already started.
RECFEED_API bool dp_start(const char* address);
RECFEED_API void dp_stop();
RECFEED_API void dp_pause();
RECFEED_API void dp_resume();
RECFEED_API bool dp_set_palytime(int seconds);
RECFEED_API bool dp_set_big_stream_window_mode(const DpWindowKey* key);
RECFEED_API bool dp_set_small_stream_window_mode();
RECFEED_API bool dp_set_single_window_mode(const DpWindowKey* key);
