// The records and callback types of the stream exports: what a host passes to
// CreateStream, CreateMRStream, UpdateStream and the parameter exports, and
// the callbacks it registers on streams. Shared by AvCore, the player and the
// stream classes. Streams copy every record they are given; the caller's
// records are never kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/window_handle.h"

// Stream types, the first argument of CreateStream (5, 6 and 7 are refused
// there; 7 is the only type of CreateMRStream).
enum StreamType : int {
  STREAM_TYPE_VIDEO_SEND = 0,
  STREAM_TYPE_VIDEO_RECV = 1,
  STREAM_TYPE_AUDIO_SEND = 2,
  STREAM_TYPE_AUDIO_RECV = 3,
  STREAM_TYPE_LIVE = 4,
  STREAM_TYPE_VIDEO_SENDMR = 7,
  STREAM_TYPE_WHITE_BOARD_SEND = 8,
  STREAM_TYPE_WHITE_BOARD = 9,
  STREAM_TYPE_VIRTUAL_LAYER_SEND = 10,
  STREAM_TYPE_VIRTUAL_LAYER_RECV = 11,
};

// Where a send stream's media comes from: a device, window or file name.
struct StreamSource {
  int32_t type;          // kind of source; validated by the stream
  const char* source;    // NUL-terminated text, or null
  int32_t sourceLen;     // length of the text
  int32_t reserved;      // 0
};
static_assert(sizeof(StreamSource) == 24);
static_assert(offsetof(StreamSource, source) == 8);
static_assert(offsetof(StreamSource, sourceLen) == 16);

struct VideoCaptureParam {
  int32_t aspx, aspy, width, height, fps, colorSpace;
};
static_assert(sizeof(VideoCaptureParam) == 24);

struct VideoEncodeParam {
  int32_t width, height, fps, bitrate, level, codecID, codecType;
};
static_assert(sizeof(VideoEncodeParam) == 28);

// One encoder block of a two-encoder send stream (HD or SD).
struct MRVideoEncodeParam {
  int32_t width, height, fps, bitrate;
  int32_t state;      // 0 idle, 1 running
  int32_t level;
  int32_t codecID;    // 0 H.264, 2 HEVC, 3 H.264 KP
  int32_t codecType;  // encoder type 0-13
};
static_assert(sizeof(MRVideoEncodeParam) == 32);

struct AudioCaptureParam {
  int32_t samplerate, channels, bitspersample;
};
static_assert(sizeof(AudioCaptureParam) == 12);

struct AudioEncodeParam {
  int32_t samplerate, channels, bitspersample, bitrate;
  int32_t codecID;  // 0 ALAW, 1 ULAW, 2 SPEEX, 3 OPUS, 4 AAC
};
static_assert(sizeof(AudioEncodeParam) == 20);

// Send callbacks: called on the stream's own threads (codec workers, mixer
// timers), never inside the export that registered them. The packet lives
// only for the call.
using FrameSendFunc = void (*)(int streamID, const uint8_t* packet, int length);
// frameType: 0 SPS, 1 PPS, 2 IDR, 3 other slice, 4 IDR of a KP stream,
// 5 STAP-A, -1 anything else (audio always -1).
using FrameSendTypeFunc = void (*)(int streamID, const uint8_t* packet, int length, int frameType);
// A raw I420 picture; `value` is the calling stream's (the receive stream
// passes the picture orientation).
using RawMediaFrameCallback = void (*)(int streamID, const uint8_t* picture, int width, int height,
                                       int length, int value);
// The level of an audio frame in dB (-90.0 for silence).
using AudioDBCallback = void (*)(int streamID, int channels, double level, double level2);

struct LiveParam;
struct VirtualLayerSendParam;

// The longest playback device name a receive stream keeps (bytes with the
// terminating NUL); the inline name of arParam is read up to this bound.
constexpr int kAudioDeviceNameBytes = 260;

// The members of StreamParam's union, one per stream type.
struct VideoSendStreamParam {  // type 0
  VideoCaptureParam* capParam;
  VideoEncodeParam* encParam;
  ZRWindowHandle displayWindow;  // local preview
  int32_t aspx, aspy;
  FrameSendFunc frmSend;
  FrameSendTypeFunc frmSendType;
};
struct VideoRecvStreamParam {  // types 1 and 11
  ZRWindowHandle displayWindow;
  int32_t aspx, aspy;
};
struct AudioSendStreamParam {  // type 2
  AudioCaptureParam* capParam;
  AudioEncodeParam* encParam;
  FrameSendFunc frmSend;
  FrameSendTypeFunc frmSendType;
  int32_t isMix;  // not 0: the mixed-mode stream
};
struct AudioRecvStreamParam {  // type 3
  int32_t isMix;                           // not 0: the mixed-mode stream
  char deviceName[kAudioDeviceNameBytes];  // playback device, inline
};
struct LiveStreamParam {  // type 4
  LiveParam* param;
};

// The record of CreateStream and UpdateStream. The union member is chosen by
// the stream type.
struct StreamParam {
  StreamSource source;
  union {
    VideoSendStreamParam vsParam;
    VideoRecvStreamParam vrParam;
    AudioSendStreamParam asParam;
    AudioRecvStreamParam arParam;
    LiveStreamParam lvParam;
    ZRWindowHandle wbWindow;   // types 8 and 9: the display window
    const VirtualLayerSendParam* vlSendParam;  // type 10
  } param;
};
static_assert(offsetof(StreamParam, param) == 24);

// The record of CreateMRStream and MRStreamAdjust.
struct MRStreamParam {
  StreamSource source;  // its text is the capture device name
  VideoCaptureParam* camParam;
  MRVideoEncodeParam* encSDParam;
  MRVideoEncodeParam* encHDParam;
  ZRWindowHandle displayWindow;
  int32_t aspx, aspy;
  FrameSendTypeFunc frmSDSendType;
  FrameSendTypeFunc frmHDSendType;
};
static_assert(offsetof(MRStreamParam, camParam) == 24);
static_assert(offsetof(MRStreamParam, aspx) == 56);
static_assert(offsetof(MRStreamParam, frmHDSendType) == 72);

// The capture parameters of a virtual-layer send stream whose source text is
// "DesktopCaptureEx": the plain record followed by the window to capture. The
// stream reads the 32 bytes only for that source.
struct VideoCaptureParamEx {
  VideoCaptureParam capture;
  uint64_t capHwnd;
};
static_assert(sizeof(VideoCaptureParamEx) == 32);
static_assert(offsetof(VideoCaptureParamEx, capHwnd) == 24);

// The record of CreateStream type 10 (StreamParam::param.vlSendParam points
// to one): a virtual-layer send stream. Every pointer may be null (that part
// is skipped).
struct VirtualLayerSendParam {
  StreamSource source;              // its text names the capture source
  VideoCaptureParam* camParam;
  MRVideoEncodeParam* encSDParam;
  MRVideoEncodeParam* encHDParam;
  ZRWindowHandle displayWindow;     // 0: none
  int32_t aspx, aspy;
  FrameSendTypeFunc frmSDSendType;
  FrameSendTypeFunc frmHDSendType;
  uint64_t capHwnd;                 // the window to capture ("DesktopCaptureEx")
};
static_assert(offsetof(VirtualLayerSendParam, camParam) == 24);
static_assert(offsetof(VirtualLayerSendParam, encHDParam) == 40);
static_assert(offsetof(VirtualLayerSendParam, displayWindow) == 48);
static_assert(offsetof(VirtualLayerSendParam, aspy) == 60);
static_assert(offsetof(VirtualLayerSendParam, frmHDSendType) == 72);
static_assert(sizeof(VirtualLayerSendParam) == 88);

// A rectangle of a send stream's picture painted as mosaic (luma samples).
struct MosaicRegionParam {
  int32_t x, y, width, height;
};
static_assert(sizeof(MosaicRegionParam) == 16);
