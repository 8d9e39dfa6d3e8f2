// SnapWriter (libSnapWriter.so): what the annotation renders call to record
// their composed picture and to write snapshots.
//
// A record object composes the render's current picture and annotation
// layer on its own thread, at a fixed frame rate, into one I420 picture and
// hands it to a sink. The render pushes frames into one of two write
// buffers and commits them; the record thread takes committed buffers in
// turn. One producer thread (the render thread) and the record thread meet
// without a lock. Two hand-overs to the sink begin at least one period
// (1000 / frame rate ms, whole ms) apart, however long composing took.
//
// Pixel formats: pictures are I420 (width x height x 3/2 bytes); layers are
// 32-bit ARGB with straight alpha, one native-endian 0xAARRGGBB word a pixel,
// rows width x 4 bytes apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/zr_media_callback.h"

#if defined(SNAPWRITER_BUILDING)
#define SNAPWRITER_API __attribute__((visibility("default")))
#else
#define SNAPWRITER_API
#endif

// One frame pushed into a record: a picture (kind 0: `picture`, its size and
// `stretch` are read) or a layer (kind 1: `layer`, its size and the two
// rectangles are read). The pixels stay the caller's; a push copies them.
struct RecordFrame {
  const uint8_t* picture;  // I420
  uint16_t pictureWidth;
  uint16_t pictureHeight;
  float stretch;           // mix-rectangle units to picture pixels
  const uint8_t* layer;    // straight ARGB
  uint16_t layerWidth;
  uint16_t layerHeight;
  uint8_t unused28[12];
  int32_t mixLeft, mixTop, mixRight, mixBottom;      // where the layer goes
  int32_t clipLeft, clipTop, clipRight, clipBottom;  // part of the layer; 0 right/bottom = full
  uint8_t unused72[8];
};
static_assert(sizeof(RecordFrame) == 80);
static_assert(offsetof(RecordFrame, pictureWidth) == 8);
static_assert(offsetof(RecordFrame, stretch) == 12);
static_assert(offsetof(RecordFrame, layer) == 16);
static_assert(offsetof(RecordFrame, layerWidth) == 24);
static_assert(offsetof(RecordFrame, mixLeft) == 40);
static_assert(offsetof(RecordFrame, clipLeft) == 56);

enum RecordFrameKind : int32_t { kRecordPicture = 0, kRecordLayer = 1 };

// The record interface, in slot order. Control calls (InitRecord to
// SetRecordCallBack) come from the render's control threads; PushMediaFrame
// and CommitFrame only from its render thread.
class IZRRecord {
 public:
  virtual ~IZRRecord() = default;
  // Makes the stores of write buffer `index` (0 or 1) for `kind` at the
  // sizes last pushed; 0.
  virtual int InitRecord(int index, int kind) = 0;
  // Frees those stores; 0.
  virtual int ReleaseRecord(int index, int kind) = 0;
  // Starts the record thread (the frame rate must be set before); 0.
  virtual int Start() = 0;
  // Stops and joins the record thread; stores and sink are kept; 0.
  virtual int Stop() = 0;
  // 1 to 255 pictures a second; -1 for anything else.
  virtual int SetFrameRate(int fps) = 0;
  // No effect; 0.
  virtual int Reserved(int, int) = 0;
  // Copies `frame` into the current write buffer; -1 while the record
  // thread has not yet taken that buffer, or for a refused frame.
  virtual int PushMediaFrame(const RecordFrame* frame, int kind) = 0;
  // Hands the current write buffer to the record thread and switches to
  // the other one.
  virtual void CommitFrame() = 0;
  // Replaces the sink (null refused with -1; the old sink stays). The sink
  // is called on the record thread with OnMediaFrame(10, 0, picture,
  // length); the picture is valid only during that call.
  virtual int SetRecordCallBack(IZRMediaCallback* sink) = 0;
  // For a render whose picture has not changed since its last commit: the
  // record thread hands the picture it composed last to the sink again,
  // from the same store, at its next period; nothing is pushed, copied or
  // composed for it. 0 when there is such a picture (or a committed frame
  // still on its way, which then serves); -1 when nothing was composed
  // since Start, and the render has to push the frame again instead. From
  // the producer thread, like CommitFrame.
  virtual int RepeatLastFrame() = 0;
};

struct SnapshotRect {
  int32_t left, top, right, bottom;
};

extern "C" {

// Type 1 makes a record object (stopped, frame rate 1, no sink); anything
// else, or no memory, gives null. Release it only with DestroyRecord, after
// Stop.
SNAPWRITER_API IZRRecord* CreateRecord(int type);
SNAPWRITER_API void DestroyRecord(IZRRecord* record);

// Writes a snapshot to `path`: PNG when the extension is exactly ".png",
// JPEG otherwise.
// - Board snapshot (`picture` null, width and height 0): `up` is drawn
//   scaled into `rect` of `down` (so the caller's `down` pixels receive it)
//   and `down` is written.
// - Picture snapshot (picture, layers, sizes and a non-empty rect given):
//   the picture with `down` and then `up` laid over it at the layer size.
// 0 when the file was written; -1 for refused arguments, a failed
// composition or a file that could not be written (logged; no partial file
// is left).
SNAPWRITER_API int SaveSnapshot(const char* path, const uint8_t* picture, int pictureWidth,
                                int pictureHeight, uint8_t* down, const uint8_t* up,
                                int layerWidth, int layerHeight, SnapshotRect rect);

}  // extern "C"
