// The annotation library's interface (libInkGeo.so): plain C functions
// beginning with GEO_, all working on one process-wide engine.
//
// The player's road: GEO_InkGeometryInit (a copy of its AvCore start record,
// no data callback, local user id 1), GEO_AddStreamInfo with {no window,
// user 2, the AvCore stream id} for each whiteboard or document stream
// (each call replaces the table, so the engine draws on the stream added
// last), GEO_SetGraphicManagerActor(1) for a whiteboard, GEO_PushCmdData
// for every recorded command packet, GEO_RemoveStreamInfo when the stream
// ends, and GEO_InkGeometryUninit at stop, after the host deleted the
// stream in AvCore. "MediaDrawConfig.ini" beside the program, section
// "DrawConfig", key "IsPlayer" = "true" selects player mode: only the draw
// thread runs.
//
// Every function may be called from any host thread, except that
// GEO_InkGeometryInit and GEO_InkGeometryUninit must not run concurrently
// with the others. With no engine each function logs its error and returns
// the value its comment gives. Packets handed in are copied before the call
// returns; nothing the engine hands out outlives the callback it is given
// to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/avcore_init.h"

#if defined(INKGEO_BUILDING)
#define INKGEO_API __attribute__((visibility("default")))
#else
#define INKGEO_API
#endif

// One annotated stream: the display window (0: none), the participant who
// shares it, and its AvCore stream id.
struct GEO_StreamInfo {
  uint64_t hwnd;
  int32_t userId;
  int32_t streamId;
};
static_assert(sizeof(GEO_StreamInfo) == 16);
static_assert(offsetof(GEO_StreamInfo, userId) == 8 && offsetof(GEO_StreamInfo, streamId) == 12);

// The host's exit for outgoing packets: userId 0 means every participant.
// Called on the engine's threads; `data` lives for the call only.
using GEO_DataCallBack = void (*)(int32_t userId, const char* data, int32_t len, int32_t flag, int32_t wait);

// A host record for GEO_DrawContext: cmd 7 (a text edit, declared size 48)
// or 24 (a background picture, declared size 40), then the fields of that
// command.
struct GEO_DrawContextParam {
  int32_t cmd;
  int32_t size;
};

// GEO_DrawContext command 7: a text edit at window point (x, y); `style`
// is the font code.
struct GEO_DrawTextParam {
  int32_t cmd;   // 7
  int32_t size;  // 48
  const char* text;
  int32_t textLen;
  int32_t colour;
  int32_t textSize;
  int32_t x;
  int32_t y;
  int32_t style;
};
static_assert(offsetof(GEO_DrawTextParam, text) == 8 && offsetof(GEO_DrawTextParam, style) == 36);

// GEO_DrawContext command 24: a background picture, by the name every
// participant knows it and the file this participant has.
struct GEO_DrawBackGroundParam {
  int32_t cmd;  // 24
  int32_t size;  // 40
  const char* remotePath;
  int32_t remoteLen;
  const char* localPath;
  int32_t localLen;
};
static_assert(sizeof(GEO_DrawBackGroundParam) == 40);

using GEO_DrawContextCallBack = void (*)(int32_t cmd, const void* data, int32_t len);
using GEO_ScreenStyleCallback = void (*)(int32_t sourceId, int32_t style);

extern "C" {

// 0; -1 when an engine exists already (it is left running), the engine
// cannot be made, or AvCore refuses to start (the engine then stays
// installed: stop it with GEO_InkGeometryUninit).
INKGEO_API int32_t GEO_InkGeometryInit(const AvCoreInitParam* param, GEO_DataCallBack dataCb, int32_t localUserId);
// Stops the engine's threads; packets not yet drawn are dropped.
INKGEO_API void GEO_InkGeometryUninit();

// Copies the packet for the draw thread: 0, or -1 for no engine, a null
// packet, a length of 0 or less, or a full queue.
INKGEO_API int32_t GEO_PushCmdData(const char* data, int32_t len);

// The stream table (0; -1 without an engine).
INKGEO_API int32_t GEO_AddStreamInfo(const GEO_StreamInfo* infos, int32_t count);
INKGEO_API int32_t GEO_RemoveStreamInfo(const GEO_StreamInfo* infos, int32_t count);
INKGEO_API int32_t GEO_UpdateStreamInfo(const GEO_StreamInfo* infos, int32_t count);
// Copies at most `max` entries, in ascending user id, into the array whose
// address `infos` holds; `count` receives the number copied.
INKGEO_API int32_t GEO_GetStreamInfo(GEO_StreamInfo** infos, int32_t max, int32_t* count);
// Actor 1 (the whiteboard) lets packets be drawn before a render reports
// ready. 0 (also without an engine).
INKGEO_API int32_t GEO_SetGraphicManagerActor(int32_t actor);
// AvCore's RegisterScreenStyleCallBack result; -1 without an engine.
INKGEO_API int32_t GEO_RegisterScreenStyle(int32_t streamId, GEO_ScreenStyleCallback cb);

// Local input and editing of a live conference. Without an engine:
// GEO_OperateSelect, GEO_DeleteGeometrys, GEO_JoinRozidov and
// GEO_LeaveRozidov -1, the others 0.
INKGEO_API int32_t GEO_OperateSelect(int32_t operateType, int32_t colour, int32_t width);
INKGEO_API void GEO_OperateCancel();
INKGEO_API int32_t GEO_DeleteGeometrys();
INKGEO_API int32_t GEO_JoinRozidov(const int32_t* userIds, int32_t count);
INKGEO_API int32_t GEO_LeaveRozidov(const int32_t* userIds, int32_t count);
INKGEO_API int32_t GEO_EditText(const char* text, int32_t len, int32_t colour, int32_t size, int32_t x, int32_t y);
INKGEO_API int32_t GEO_DrawCommand(int32_t type);
INKGEO_API int32_t GEO_ImageOperate(int32_t type, const char* path, int32_t len);
INKGEO_API int32_t GEO_DrawContext(const GEO_DrawContextParam* param, int32_t size);
INKGEO_API int32_t GEO_ChangeState(int32_t type, int32_t value);
INKGEO_API int32_t GEO_GetDrawState(int32_t type, int32_t* value);
INKGEO_API int32_t GEO_SetDrawContextCallBack(GEO_DrawContextCallBack cb);

}  // extern "C"
