/*
 * Gathers the free functions of the avcore and GEO libraries into one table of entries, so that
 * code holding a MediaApi reference calls the media engine through the table instead of naming
 * those functions itself.
 */
#include "player/core/media_api.h"

#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_devices.h"
#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_qos.h"
#include "avcore/include/avcore_recording.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"

const MediaApi& real_media_api() {
  // Entries are matched by position, so their order must follow MediaApi's declaration; two
  // swapped functions of the same signature would still compile. Built on the first call, once
  // even when threads race, and the reference stays valid until static destruction.
  static const MediaApi api = {
      AvCoreInit,        AvCoreRelease,        GEO_InkGeometryInit,       GEO_InkGeometryUninit,
      GetAudioRenderDeviceList, CreateStream,  DeleteStream,              StartStream,
      StopStream,        SetDisplayWindow,     RemoveDisplayWindow,       SetAudioRender,
      SetDeviceLostCallback, PushFrame,        GetQos,                    GetSoundBlendRecvQueueSize,
      GEO_AddStreamInfo, GEO_RemoveStreamInfo, GEO_SetGraphicManagerActor, GEO_PushCmdData,
      SetMp4SinkCallback, StartMp4Sink,       StopMp4Sink,               UpdateLiveStreamVideoInfo,
      UpdateLiveStreamAudioInfo, SetAVSyncRegion, GetRecordClockTime, SetRecordClockHeld,
      LeavePlayPosition,
      PlayPositionBegins,
      SetMp4SinkRangeAfterMark,
  };
  return api;
}
