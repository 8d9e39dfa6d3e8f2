// The GEO_ functions over the process's engine.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/include/inkgeo_api.h"
#include "inkgeo/shapes/geo_log.h"
#include "platform/module.h"

namespace {

// Player mode, once seen in a process, stays.
std::atomic<bool> g_isPlayer{false};

// Stopped engines are kept: a host call or an AvCore callback that read the
// engine pointer just before the stop still finds a valid object. UnInit
// leaves them small (no threads, shapes or buffers), and each gives back
// the log it opened, so that the last stop closes the log's files.
std::mutex g_stoppedMutex;
// Hold g_stoppedMutex around each use of the returned vector. It sits on the heap behind a local
// static, so the first use creates it and process exit runs no destructors on the engines in it.
std::vector<std::unique_ptr<MouseActionListen>>& Stopped() {
  static auto* stopped = new std::vector<std::unique_ptr<MouseActionListen>>;  // never destroyed
  return *stopped;
}

// Cuts the module path at its last slash: /opt/app/bin/host gives /opt/app/bin. A failed lookup or
// a path without a slash gives the current directory instead of an error.
std::string ProgramDirectory() {
  std::string path;
  if (!plat::module_path(nullptr, path)) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Logs the given text when there is no engine and leaves the fallback value to the export, -1 for
// some and 0 for others. The text goes through %s so that a percent sign in it is not taken as a
// format. The pointer is borrowed: a caller must not delete it, and GEO_InkGeometryUninit keeps
// the object for callers that still hold it.
MouseActionListen* EngineOr(const char* noEngineText) {
  MouseActionListen* engine = inkgeo::CurrentEngine();
  if (engine == nullptr) GEO_LOG_ERROR("%s", noEngineText);
  return engine;
}

}  // namespace

extern "C" {

int32_t GEO_InkGeometryInit(const AvCoreInitParam* param, GEO_DataCallBack dataCb, int32_t localUserId) {
  // One engine at a time: a second init changes nothing and returns -1 until GEO_InkGeometryUninit
  // has cleared the current pointer. The next init then makes a new object; a stopped engine is
  // not reused.
  if (inkgeo::CurrentEngine() != nullptr) {
    GEO_LOG_ERROR("[GEO]GEO_InkGeometryInit 重复 初始化");
    return -1;
  }
  MouseActionListen* engine = new (std::nothrow) MouseActionListen;
  if (engine == nullptr) {
    GEO_LOG_ERROR("[GEO]GEO_InkGeometryInit new MouseActionListen failed");
    return -1;
  }
  inkgeo::SetCurrentEngine(engine);
  // Only a true result is stored. If one start reads player mode and a later one does not, the
  // flag is still true and the later engine also runs as kPlayer.
  if (inkgeo::ReadDrawConfig(ProgramDirectory())) g_isPlayer.store(true);
  // Init gets the address of this local copy, or null when the host passed null. The copy ends
  // with this function, so Init must not keep the pointer.
  AvCoreInitParam copy{};
  const AvCoreInitParam* handed = nullptr;
  if (param) {
    copy = *param;
    handed = &copy;
  }
  return engine->Init(handed, dataCb, localUserId, g_isPlayer.load() ? GeoEngineMode::kPlayer : GeoEngineMode::kLive);
}

void GEO_InkGeometryUninit() {
  MouseActionListen* engine = EngineOr("[GEO]GEO_InkGeometryUninit failed manager no init");
  if (engine == nullptr) return;
  // UnInit runs while the engine is still current, so work it finishes can still look the engine
  // up. Once the pointer is cleared, the other exports log their error and return their fallback,
  // and a new init is accepted.
  engine->UnInit();
  inkgeo::SetCurrentEngine(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_stoppedMutex);
    try {
      Stopped().emplace_back(engine);
    } catch (const std::bad_alloc&) {
      // Kept alive by leaking it: still valid for a late caller.
    }
  }
  GEO_LOG_WARNING("[GEO]GEO_InkGeometryUninit success");
  // The pointer is still good here, because the object is either in the stopped list or leaked.
  // The success line is written first, since this call gives back the engine's log.
  engine->CloseLog();
}

int32_t GEO_PushCmdData(const char* data, int32_t len) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_pushCmdData failed manager no init");
  return engine ? engine->PushRecvCmdData(reinterpret_cast<const uint8_t*>(data), len) : -1;
}

int32_t GEO_AddStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_AddStreamInfo failed manager no init");
  return engine ? engine->OnAddStreamInfo(infos, count) : -1;
}

int32_t GEO_RemoveStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_RemoveStreamInfo failed manager no init");
  return engine ? engine->OnRemoveStreamInfo(infos, count) : -1;
}

int32_t GEO_UpdateStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_ResetStreamInfo failed manager no init");
  return engine ? engine->OnResetStreamInfo(infos, count) : -1;
}

int32_t GEO_GetStreamInfo(GEO_StreamInfo** infos, int32_t max, int32_t* count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_GetStreamInfo failed manager no init");
  return engine ? engine->OnGetStreamInfo(infos, max, count) : -1;
}

int32_t GEO_SetGraphicManagerActor(int32_t actor) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_SetInkGeometryActor failed manager no init");
  // Without an engine the answer is 0, where the stream functions above give -1, so a zero alone
  // does not show that the call reached an engine.
  return engine ? engine->OnSetGraphicManagerActor(actor) : 0;
}

int32_t GEO_RegisterScreenStyle(int32_t streamId, GEO_ScreenStyleCallback cb) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_RegisterScreenStyle failed manager no init");
  return engine ? engine->RegisterScreenStyle(streamId, cb) : -1;
}

int32_t GEO_OperateSelect(int32_t operateType, int32_t colour, int32_t width) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_OperateSelect failed manager no init");
  return engine ? engine->OnOperateSelect(operateType, colour, width) : -1;
}

void GEO_OperateCancel() {
  MouseActionListen* engine = EngineOr("[GEO]GEO_ReleasOperate failed manager no init");
  if (engine) engine->OnOperateCancel();
}

int32_t GEO_DeleteGeometrys() {
  MouseActionListen* engine = EngineOr("[GEO]GEO_DeleteGeometrys failed manager no init");
  return engine ? engine->OnDeleteGeometrys() : -1;
}

int32_t GEO_JoinRozidov(const int32_t* userIds, int32_t count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_JoinRozidov failed manager no init");
  return engine ? engine->OnJoinRozidov(userIds, count) : -1;
}

int32_t GEO_LeaveRozidov(const int32_t* userIds, int32_t count) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_LeaveRozidov failed manager no init");
  return engine ? engine->OnLeaveRozidov(userIds, count) : -1;
}

int32_t GEO_EditText(const char* text, int32_t len, int32_t colour, int32_t size, int32_t x, int32_t y) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_EditText failed manager no init");
  // The 0 in fifth place is the style, which GEO_DrawContext takes from its parameter; this
  // shorter form has no way to set one.
  return engine ? engine->OnPushTextCmdData(text, len, colour, size, 0, x, y) : 0;
}

int32_t GEO_DrawCommand(int32_t command) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_DrawCommand failed manager no init");
  if (engine == nullptr) return 0;
  return engine->OnDrawCommand(command);
}

int32_t GEO_ImageOperate(int32_t type, const char* path, int32_t len) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_ImageOperate failed manager no init");
  return engine ? engine->OnImageOperate(type, path, len) : 0;
}

int32_t GEO_DrawContext(const GEO_DrawContextParam* param, int32_t size) {
  if (param == nullptr) {
    GEO_LOG_ERROR("[GEO]GEO_EditText failed _text is NULL");
    return 0;
  }
  MouseActionListen* engine = EngineOr("[GEO]GEO_EditText failed manager no init");
  if (engine == nullptr) return 0;
  GEO_LOG_MESSAGE("[GEO]GEO_DrawContext recv DrawCmd cmdId：%d", param->cmd);
  // The casts below read fields particular to each struct, so cmd and size must match first. Text
  // needs 7 and 48 in the struct itself. A picture needs 24 and 40, and the 40 may come from the
  // struct or the argument: cmd 24 with param->size 0 and size 40 passes, while cmd 7 with
  // param->size 0 and size 48 returns 0.
  const bool text = param->cmd == 7 && param->size == 48;
  const bool picture = param->cmd == 24 && (param->size == 40 || size == 40);
  if (!text && !picture) {
    GEO_LOG_ERROR("[GEO]GEO_DrawContext param is error cmd:%d,strlen:%d", param->cmd, param->size);
    return 0;
  }
  if (picture) {
    const auto* p = reinterpret_cast<const GEO_DrawBackGroundParam*>(param);
    return engine->OnDrawBackGround(p->remotePath, p->remoteLen, p->localPath, p->localLen);
  }
  const auto* t = reinterpret_cast<const GEO_DrawTextParam*>(param);
  return engine->OnPushTextCmdData(t->text, t->textLen, t->colour, t->textSize, t->style, t->x, t->y);
}

int32_t GEO_ChangeState(int32_t type, int32_t value) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_ChangeState failed manager no init");
  return engine ? engine->ChangeState(type, value) : 0;
}

int32_t GEO_GetDrawState(int32_t type, int32_t* value) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_GetDrawState failed manager no init");
  // Without an engine *value is not written, so the caller should set it beforehand.
  return engine ? engine->GetDrawState(type, value) : 0;
}

int32_t GEO_SetDrawContextCallBack(GEO_DrawContextCallBack cb) {
  MouseActionListen* engine = EngineOr("[GEO]GEO_SetDrawContextCallBack failed manager no init");
  if (engine == nullptr) return 0;
  engine->SetDrawContextCallBack(cb);
  GEO_LOG_MESSAGE("[GEO]MouseActionListen::OnSetDrawContextCallBack set address:%p", reinterpret_cast<void*>(cb));
  return 0;
}

}  // extern "C"
