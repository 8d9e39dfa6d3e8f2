// The records of the live stream (type 4): its parameters and the layouts a
// host gives it, and the description that comes with every frame a source
// stream hands it. Shared by AvCore and its hosts.
#pragma once

#include <cstddef>
#include <cstdint>

// The most entries of every live layout table (video, audio, pictures).
constexpr int kLiveMaxStreams = 20;

struct LiveParam {
  char url[256];     // first live-push address
  char url2[256];    // second live-push address
  char filepath[256];  // MP4 path
  int32_t width, height, vBitrate;
  int32_t samplerate, channels, bitspersample, aBitrate;
  int32_t isLive, isRecord;
};
static_assert(sizeof(LiveParam) == 804);
static_assert(offsetof(LiveParam, width) == 768);

struct LiveStreamVideoInfo {
  int32_t xPos, yPos, width, height, streamID;
  int32_t keepAspect;  // not 0: fit the source keeping its aspect ratio
};
static_assert(sizeof(LiveStreamVideoInfo) == 24);

struct LiveStreamVideoInfo2 {
  int32_t xPos, yPos, width, height, streamID;
  int32_t zOrder, mixValue;
  char label[100];
  char path[1024];
  int32_t keepAspect;
};
static_assert(sizeof(LiveStreamVideoInfo2) == 1156);
static_assert(offsetof(LiveStreamVideoInfo2, label) == 28);
static_assert(offsetof(LiveStreamVideoInfo2, keepAspect) == 1152);

struct LiveStreamPictureInfoEX {
  int32_t xPos, yPos, width, height;
  int32_t unused1, unused2;  // not read
  char path[1024];
};
static_assert(sizeof(LiveStreamPictureInfoEX) == 1048);

struct LiveStreamAudioInfo {
  int32_t samplerate, channels, bitspersample, streamID;
};
static_assert(sizeof(LiveStreamAudioInfo) == 16);

// The recording-state callback a host gives a live stream: (live stream
// id, state). The framework calls it when the MP4 file failed while it was
// recording: state is then the negated system error of the write, flush or
// close that failed (-ENOSPC, -EFBIG, -EIO, ...), once per file, on the
// recorder's encoder thread or in the StopMp4Sink that met it. The file
// takes no more frames after it, and StopMp4Sink answers its failure.
// A file given a range (SetMp4SinkRange) gets kMp4RangeOpen once when the
// first of its range goes into it, and kMp4RangeOver once when what is
// heard has passed the range's end (the file then takes nothing more and
// waits for StopMp4Sink to finish it), both on a mixer's thread.
using Mp4SinkCallback = void (*)(int32_t streamID, int32_t state);
constexpr int32_t kMp4RangeOver = 1;
constexpr int32_t kMp4RangeOpen = 2;
constexpr int64_t kMp4NothingHeard = INT64_MIN;

// Comes with every frame a source stream hands a live stream; audio sources
// put their sample rate, channels and bits per sample in the last three.
struct LiveSourceInfo {
  int32_t streamID;
  char synID[16];  // not read by the live stream
  int32_t width;
  int32_t height;
  int32_t fps;
};
static_assert(sizeof(LiveSourceInfo) == 32);
static_assert(offsetof(LiveSourceInfo, width) == 20);
