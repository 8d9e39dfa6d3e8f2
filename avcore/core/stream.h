// What the registry and the exports need of every stream class of AvCore.
//
// IIStream is the base through which the registry owns streams. Beside
// starting and stopping it carries the identifier the registry hands out,
// the quality figures for the report, and the audio/video pairing hooks
// (receive streams only). A stream's operations may run on several threads
// at once (every export holds the stream through the registry's shared
// lock); each stream class guards its own state.
#pragma once

#include <cstdint>

// Pairing interface of video and virtual-layer receive streams, called by
// the paired audio receive stream on its threads.
class IAVSyn {
 public:
  // Time of the audio being played (ms): 0 when paired, INT64_MIN when the
  // pairing ends or the audio stops.
  virtual void SetAudioTime(int64_t time) = 0;
  // The video's lateness behind the audio in ms (negative or -1 for none);
  // the first call with both times set records them.
  virtual int GetVideoTimeDiff(int64_t* diff, int64_t firstFrameTime, int64_t firstSysTime) = 0;

 protected:
  ~IAVSyn() = default;
};

// The figures a stream gives the quality report; each class fills the
// fields of its kind and leaves the others zero.
struct StreamQosInfo {
  int streamID = 0;
  int captureFps = 0;
  int encodeFps = 0;
  int decodeFps = 0;
  int renderFps = 0;
  int width = 0;
  int height = 0;
  char codec[128] = {};
  int bitrate = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int channels = 0;
  int echoTail = 0;
  int emptyPacketsRemove = 0;
  int audioDiscardTimes = 0;
  int emptyPacketsInsert = 0;
  int oneEmptyPacket = 0;
  int twoEmptyPackets = 0;
  int threeEmptyPackets = 0;
  int fourToTenEmptyPackets = 0;
  int moreThanTenEmptyPackets = 0;
  double emptyPacketsRate = 0;
};

class IIStream {
 public:
  virtual ~IIStream() = default;
  virtual int StartStream() = 0;  // 0 success
  virtual int StopStream() = 0;   // 0 success

  // Set by the registry when it registers the stream; read by anyone.
  virtual void SetStreamID(int id) = 0;
  virtual int GetStreamID() const = 0;

  // Quality figures; `encoderIndex` 0 HD, 1 SD for two-encoder streams.
  // 0 on success; non-zero when the stream has no figures now.
  virtual int GetQos(StreamQosInfo* info, int encoderIndex) { return -1; }

  // Pairing. Receive streams that take part return their synchronisation
  // text (fixed at creation); video and virtual-layer receive streams
  // return their IAVSyn; audio receive streams accept a partner (null
  // clears it). The partner is valid until it is cleared.
  virtual const char* GetSynID() const { return nullptr; }
  virtual IAVSyn* GetAVSyn() { return nullptr; }
  virtual void SetAVSyn(IAVSyn* partner) {}
};
