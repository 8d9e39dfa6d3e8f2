// The frame sink through which captures, codecs and hosts hand frames to a
// stream, and the device-lost notice. Shared by AvCore and its plug-ins.
#pragma once

#include <cstdint>

// Frame sink. Called on the producer's thread; the data stays the caller's
// and is valid only during the call. Media type: 0 video, 1 size, 2 audio.
class IZRMediaCallback {
 public:
  virtual void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) = 0;
  virtual void OnMRMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) = 0;

 protected:
  ~IZRMediaCallback() = default;
};

// The host's device-lost notice: called on the thread that found the loss.
using DeviceLostCallback = void (*)(int streamID, const char* description, int needRestart);
