// The session recorder as the live stream drives it: the recorder interface
// and the records it takes. The recorder library (SessionRec) implements it;
// the mixer's tile records have the same layouts.
//
// Thread-safety: the live stream calls the layout operations under its own
// table locks and the frame operations from its sources' threads; the
// recorder guards its own state.
#pragma once

#include <cstddef>
#include <cstdint>

struct SessionRecParam {
  int32_t width, height, fps, vBitrate;
  int32_t samplerate, channels, bitspersample, aBitrate;
  int32_t borderWidth;
  uint32_t borderColor;   // 0xRRGGBBAA
  int32_t audioCodec;     // 0 A-law, 1 mu-law, 2 Speex, 3 Opus, other AAC
  int32_t videoCodec;     // 0 H.264, 2 HEVC, 3 H.264 KP
  int32_t videoCodecType; // 0-3
  char filepath[1024];
  char url[2][256];
  uint8_t isRecord;
  uint8_t isLive;
};
static_assert(offsetof(SessionRecParam, filepath) == 52);
static_assert(offsetof(SessionRecParam, url) == 1076);
static_assert(offsetof(SessionRecParam, isRecord) == 1588);

// {count, pointer to the first of count records}.
struct StreamInfoSet {
  int32_t count;
  void* info;
};

// One mixer tile.
struct VideoStreamInfo {
  int32_t fps, srcWidth, srcHeight, width, height, xPos, yPos;
  int32_t keepAspect;  // 1: fit keeping the aspect ratio
  int32_t streamID, mixValue;
  char label[100];
};
static_assert(sizeof(VideoStreamInfo) == 140);

struct VideoStreamInfo2 {
  int32_t fps, srcWidth, srcHeight, width, height, xPos, yPos;
  int32_t zOrder;
  int32_t keepAspect;
  int32_t streamID, mixValue;
  char label[100];
};
static_assert(sizeof(VideoStreamInfo2) == 144);

struct PictureStreamInfo {
  char path[1024];
  VideoStreamInfo* info;
};

struct PictureStreamInfo2 {
  char path[1024];
  VideoStreamInfo2* info;
};

struct AudioStreamInfo {
  int32_t samplerate, channels, bitspersample, streamID;
};

struct BlendFrame {
  int32_t fps, width, height, streamID, length;
  int64_t timestamp;  // ms
  int32_t rotation;   // 2: 180 degrees, else 0
  const uint8_t* data;
};
static_assert(offsetof(BlendFrame, timestamp) == 24);
static_assert(offsetof(BlendFrame, data) == 40);

struct SoundBlendFrame {
  int32_t samplerate, channels, bitspersample, streamID, length;
  int64_t timestamp;  // ms
  const uint8_t* data;
};
static_assert(offsetof(SoundBlendFrame, timestamp) == 24);

// 18 slots in this order. Results: 0 success, -1 failure.
class ISessionRec {
 public:
  virtual ~ISessionRec() = default;
  virtual int SessionRecInit(const SessionRecParam* param) = 0;
  virtual int Reserved() { return 0; }
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int SetLiveParam(const SessionRecParam* param) = 0;
  virtual int GetLiveParam(SessionRecParam* param) = 0;
  virtual int FileRecordEnable(const char* path) = 0;
  virtual int FileRecordDisable() = 0;
  virtual int LiveEnable(const char* url) = 0;
  virtual int LiveDisable() = 0;
  virtual int UpdateLiveStreamVideoInfo(const StreamInfoSet* tiles) = 0;   // VideoStreamInfo
  virtual int UpdateLiveStreamVideoInfo2(const StreamInfoSet* tiles) = 0;  // VideoStreamInfo2
  virtual int UpdateLiveStreamPictureInfo(const StreamInfoSet* pictures) = 0;   // PictureStreamInfo
  virtual int UpdateLiveStreamPictureInfo2(const StreamInfoSet* pictures) = 0;  // PictureStreamInfo2
  virtual int UpdateLiveStreamAudioInfo(const StreamInfoSet* entries) = 0;      // AudioStreamInfo
  virtual int PushVideoFrame(const BlendFrame* frame) = 0;
  virtual int PushAudioFrame(const SoundBlendFrame* frame) = 0;

  // After the 18 slots: where a failed file is told. The recorder calls
  // `callback(context, error)` once per file enabled, as soon as a write,
  // flush or close of the file failed (error: the system error, an errno
  // value such as ENOSPC, EFBIG or EIO); the file takes no more frames
  // then and FileRecordDisable answers -1. The call comes on the thread
  // that met the failure (an encoder's, or the one disabling the file),
  // with no lock of the recorder held; `context` must outlive the
  // recorder. A null callback clears it. 0; -1 from a recorder that cannot
  // tell (the file's failure then shows only in FileRecordDisable).
  using FileFailureCallback = void (*)(void* context, int32_t error);
  virtual int SetFileFailureCallback(FileFailureCallback, void*) { return -1; }

  // The next file enabled holds only the range [fromMs, toMs) of record
  // time (the stamps the pushed frames carry): each mixed picture and sound
  // block goes to the encoders only when the record time it shows lies in
  // the range, from the first sound block in the range on. `leftMs` (the
  // record time heard before the seek, or kNoRecordTime) decides nothing:
  // it is only logged. SetFileRangeAfterMark is the same range for a
  // caller that marks where the position after its seek begins: nothing
  // goes to the file before the PositionBegins that follows the call (the
  // position left, still sounding through the range, opens nothing);
  // without one the range waits. PositionBegins is taken as the moment
  // the caller's seek was taken up: should its mark not have come through
  // the sound mixer 2 s after that call, the range is cut by record time
  // alone.
  // The callback of SetFileFailureCallback is called (on a
  // mixer's thread, no lock of the recorder held) once with kFileRangeOpen
  // when the first of them goes to the file, and once with kFileRangeOver
  // when what is heard has passed the range's end; the file then takes
  // nothing more.
  // Set before FileRecordEnable; a later call replaces the range, armed
  // anew. While a range is set the live output gets only what the file
  // gets. 0; -1 from a recorder without ranges (its file holds everything
  // composed while it is on) or for fromMs >= toMs.
  static constexpr int64_t kNoRecordTime = INT64_MIN;
  // Not errno values.
  static constexpr int32_t kFileRangeOver = -1;
  static constexpr int32_t kFileRangeOpen = -2;
  virtual int SetFileRange(int64_t /*fromMs*/, int64_t /*toMs*/, int64_t /*leftMs*/) { return -1; }
  virtual int SetFileRangeAfterMark(int64_t /*fromMs*/, int64_t /*toMs*/) { return -1; }
  // A new position begins: the frames pushed from here on are of it, and
  // the sound pushed before is of the position left (it still goes through
  // the mixer, in order). Call it on the thread that pushes the sound, in
  // order with its pushes. 0; -1 from a recorder without ranges.
  virtual int PositionBegins() { return -1; }
};
