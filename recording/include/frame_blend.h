// FrameBlend (libFrameBlend.so): the video mixer of the recording
// composition. It composes up to 20 tiles (video tiles fed with frames of
// one stream each, picture tiles showing a still picture) into one I420
// canvas at a fixed frame rate and hands every composed picture to a sink,
// stamped with the mixer's monotonic clock in milliseconds; each picture's
// stamp is greater than the one before (a mixer running late composes the
// pictures it owes back to back, 1 ms apart at least).
//
// The tile records are those that the media framework hands the session
// recorder (avcore/include/session_rec.h); the names below are the mixer's
// names for them.
//
// Thread-safety: every IFrameBlend operation may be called from any thread
// while the mixer runs. Start/Stop and DestroyFrameBlend must not race one
// another. The sink is called on the mixing thread with no lock held; the
// canvas it receives stays the mixer's and is valid only for the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/session_rec.h"

#if defined(FRAMEBLEND_BUILDING)
#define FRAMEBLEND_API __attribute__((visibility("default")))
#else
#define FRAMEBLEND_API
#endif

// The mixer's parameters. The canvas is `width` x `height` (positive, even);
// `fps` is at least 1 and also bounds each tile's frame queue (fps / 2).
struct BlendParam {
  int32_t fps;
  int32_t width;
  int32_t height;
  int32_t borderWidth;   // 0 or less: no border
  uint32_t borderColor;  // 0xRRGGBBAA; the low byte is not used
};
static_assert(sizeof(BlendParam) == 20);
static_assert(offsetof(BlendParam, borderColor) == 16);

// One tile's layout: {frameRate, width, height, tileWidth, tileHeight, x, y,
// fitMode (1 fit, else fill), streamId, reserved, name}; the second form
// carries zOrder after y.
using BlendStreamInfo = VideoStreamInfo;
using BlendStreamInfo2 = VideoStreamInfo2;
// {path (empty: the built-in picture), tile layout}.
using BlendPictureInfo = PictureStreamInfo;
using BlendPictureInfo2 = PictureStreamInfo2;
// {count, entries}: the argument of the four updates.
using BlendStreamList = StreamInfoSet;

// Where composed pictures (and the recorder's other media) go.
// mediaSource: 0 encoder, 1 mixer; mediaType: 0 video, 1 audio.
class IMediaCallback {
 public:
  virtual void OnMediaFrame(int32_t mediaSource, int32_t mediaType, const uint8_t* data, int32_t length,
                            int64_t timestamp) = 0;

 protected:
  ~IMediaCallback() = default;
};

// Where a mixer tells the record time of what it hands its sink next: the
// call comes on the mixer's thread right before OnMediaFrame(1, mediaType,
// ..., stamp) with the same stamp. A video mixer's picture shows the record
// time of the newest frame in it; a sound mixer's block starts at the
// record time of its first stream's samples. kNoRecordTime: nothing with a
// record time is in it.
//
// A sound mixer also tells where a new position begins (ISoundBlend's
// PositionBegins): OnPositionBegins(1, stamp) comes right before the
// OnRecordTime of the first block that holds nothing pushed before the
// mark, on the mixer's thread. A sink that does not care ignores it.
class IRecordTimeSink {
 public:
  static constexpr int64_t kNoRecordTime = INT64_MIN;
  virtual void OnRecordTime(int32_t mediaType, int64_t stamp, int64_t recordMs) = 0;
  virtual void OnPositionBegins(int32_t /*mediaType*/, int64_t /*stamp*/) {}

 protected:
  ~IRecordTimeSink() = default;
};

// The mixer. Results: 0 success, -1 failure (logged through TraceLog).
class IFrameBlend {
 public:
  virtual ~IFrameBlend() = default;
  // Copies the parameters. -1 for null.
  virtual int32_t FrameBlendInit(const BlendParam* param) = 0;
  virtual int32_t Reserved() = 0;  // does nothing, 0
  // Allocates the canvas, paints the background and starts the mixing
  // thread; 0 when already running. -1 for parameters that make no canvas.
  virtual int32_t Start() = 0;
  // Stops and joins the mixing thread and frees the canvas; -1 when not
  // running. Tiles and queued frames stay.
  virtual int32_t Stop() = 0;
  // Queues a copy of the frame for the first tile announced with the same
  // frameRate, width, height and streamId. -1 when no tile matches, for a
  // frame shorter than its size says, or for a 180-degree frame larger than
  // the canvas. The data is copied before the call returns.
  virtual int32_t PushFrame(const BlendFrame* frame) = 0;
  // Copies the parameters. While running the canvas size cannot change
  // (-1, nothing changed); the frame rate and the border can.
  virtual int32_t SetMixParam(const BlendParam* param) = 0;
  virtual int32_t GetMixParam(BlendParam* param) = 0;
  // Replace the video (picture) tiles with the list's; the second forms
  // then sort all tiles by zOrder. Equal tiles are kept with their queues.
  // -1 for null, or when the tiles would be more than 20 (nothing changed).
  virtual int32_t UpdateVideoStreamInfo(const BlendStreamList* list) = 0;
  virtual int32_t UpdateVideoStreamInfo2(const BlendStreamList* list) = 0;
  virtual int32_t UpdatePictureStreamInfo(const BlendStreamList* list) = 0;
  virtual int32_t UpdatePictureStreamInfo2(const BlendStreamList* list) = 0;
  // The sink; it must outlive the mixer's running. -1 for null.
  virtual int32_t SetMediaCallback(IMediaCallback* sink) = 0;
  // After the specified operations: where the record time of each picture
  // is told (null: nowhere); it must outlive the mixer's running. A frame's
  // record time is the stamp it was pushed with. 0.
  virtual int32_t SetRecordTimeSink(IRecordTimeSink* sink) = 0;
};

extern "C" {
// A mixer with `param` copied in; null for a null param or when it cannot
// be made. Destroy it with DestroyFrameBlend after Stop.
FRAMEBLEND_API IFrameBlend* CreateFrameBlend(const BlendParam* param);
FRAMEBLEND_API void DestroyFrameBlend(IFrameBlend* blend);
}
