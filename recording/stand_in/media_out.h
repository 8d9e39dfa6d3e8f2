// Mp4Sink and LivePush: where the session recorder writes encoded frames (a
// small stand-in of ours for the two outside libraries, over libavformat).
// Mp4Sink writes an MP4 file, LivePush an FLV stream to an RTMP address.
//
// Video comes as Annex-B NAL units (H.264 or HEVC, told apart by their
// parameter sets), one or more per call; one picture's units make one
// access unit: a new time stamp, a picture's first slice, or a unit that
// leads a picture (parameter sets, delimiter, prefix SEI) after a slice
// begins the next. Bytes outside units are not written. A picture whose
// stamp does not grow is written 1 ms after the one before. Audio comes as
// AAC frames with ADTS headers. Nothing is written before the first key
// access unit that brings its parameter sets: they become the video's
// extradata, the audio's AudioSpecificConfig is made from MediaOutAudio.
// Time stamps are milliseconds of one clock; the first key access unit's
// becomes 0 and earlier audio is dropped.
//
// Thread-safety: Start, Stop and WriteFrame may come from any thread; one
// lock inside serialises them. Destroy only after the last call returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recording {

struct MediaOutVideo {
  int32_t bitrate, width, height, fps, reserved;
};
struct MediaOutAudio {
  int32_t bitrate, samplerate, channels, bitspersample, reserved;
};
static_assert(sizeof(MediaOutVideo) == 20 && sizeof(MediaOutAudio) == 20);

class IMediaOut {
 public:
  virtual ~IMediaOut() = default;
  // Opens the file or connects to the address. 0, or -1 (logged).
  virtual int32_t Start() = 0;
  // Writes what is pending and closes. 0, or -1 when it was not started, a
  // write failed, or no key picture ever arrived (nothing playable: an MP4
  // file is then removed).
  virtual int32_t Stop() = 0;
  // One encoded frame (mediaType 0 video, 1 audio). 0 when taken (also
  // when held back until the first key frame), -1 when refused or the
  // write failed.
  virtual int32_t WriteFrame(const uint8_t* data, int32_t length, int32_t mediaType, uint64_t timestamp) = 0;
  // Why the output can write no more: the system error (an errno value:
  // ENOSPC, EFBIG, EIO, ...) of the first write, flush or close of the
  // file or connection that failed since Start, kept after a failed Stop;
  // 0 while every write went through. A refused frame (a damaged one)
  // leaves it 0: the output goes on with the next. A failure that is no
  // system error (the muxer refused a packet) reads as EIO.
  virtual int32_t Failure() = 0;
};

// Null for a null or empty path/address or null records. A record's path
// is a local file path, whatever it looks like ("tcp://h:1/x.mp4" is a file
// in the folder "tcp:/h:1").
IMediaOut* CreateRecord(const char* path, const MediaOutVideo* video, const MediaOutAudio* audio);
void DestroyRecord(IMediaOut* record);
IMediaOut* CreateLive(const char* url, const MediaOutVideo* video, const MediaOutAudio* audio);
void DestroyLive(IMediaOut* live);

}  // namespace recording
