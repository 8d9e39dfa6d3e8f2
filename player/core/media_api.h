// The media framework and annotation engine calls the coordinator makes, as
// one table: real_media_api() holds the exports of libAvCore.so and
// libInkGeo.so; tests hand the coordinator a table of their own to see the
// order of calls and to make a call fail on demand.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_init.h"
#include "avcore/include/live_params.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/window_handle.h"
#include "avcore/include/zr_media_callback.h"
#include "inkgeo/include/inkgeo_api.h"

struct MediaApi {
  int (*AvCoreInit)(const AvCoreInitParam* param);
  int (*AvCoreRelease)();
  int32_t (*GEO_InkGeometryInit)(const AvCoreInitParam* param, GEO_DataCallBack cb, int32_t local_user);
  void (*GEO_InkGeometryUninit)();
  int (*GetAudioRenderDeviceList)(char** names, int list_size, int* count);
  int (*CreateStream)(int type, const char* sync_id, const StreamParam* param);
  int (*DeleteStream)(int stream_id);
  int (*StartStream)(int stream_id);
  int (*StopStream)(int stream_id);
  int (*SetDisplayWindow)(int stream_id, ZRWindowHandle window, int aspx, int aspy);
  int (*RemoveDisplayWindow)(int stream_id, ZRWindowHandle window, int a, int b);
  int (*SetAudioRender)(int stream_id, const char* device);
  int (*SetDeviceLostCallback)(int stream_id, DeviceLostCallback cb);
  void (*PushFrame)(int stream_id, int frame_type, const uint8_t* frame, int length);
  int (*GetQos)(char* qos, int max_length);
  int (*GetSoundBlendRecvQueueSize)(int stream_id, int* size);
  int32_t (*GEO_AddStreamInfo)(const GEO_StreamInfo* infos, int32_t count);
  int32_t (*GEO_RemoveStreamInfo)(const GEO_StreamInfo* infos, int32_t count);
  int32_t (*GEO_SetGraphicManagerActor)(int32_t actor);
  int32_t (*GEO_PushCmdData)(const char* data, int32_t length);
  // The export's live stream.
  int (*SetMp4SinkCallback)(int stream_id, Mp4SinkCallback callback);
  int (*StartMp4Sink)(int stream_id, const char* path);
  int (*StopMp4Sink)(int stream_id);
  int (*UpdateLiveStreamVideoInfo)(int stream_id, const LiveStreamVideoInfo* info, int count);
  int (*UpdateLiveStreamAudioInfo)(int stream_id, const LiveStreamAudioInfo* info, int count);
  int (*SetAVSyncRegion)(int left, int right);
  // The record clock the draw commands are paced on.
  int (*GetRecordClockTime)(RecordClockTime* time);
  // Holds the record clock while paused.
  int (*SetRecordClockHeld)(int held);
  // Drops the sound held for the position a seek leaves.
  int (*LeavePlayPosition)();
  // The feed took the seek up: from here on the sound is the new position's
  // (an export's range opens only after this).
  int (*PlayPositionBegins)();
  // What the export's file holds, in record time, opened only after the
  // next PlayPositionBegins.
  int (*SetMp4SinkRangeAfterMark)(int stream_id, int64_t from_ms, int64_t to_ms);
};

const MediaApi& real_media_api();
