/*
 * Builds a started board render for each window, puts it in its slot and takes it out again as
 * windows, starts and stops require. StartStream and SetDisplayWindow share one path, MakeRender,
 * then InstallRender, then NotifyReady; ReleaseRender undoes it for stops, removals, replacements
 * and a start that fails halfway. These steps run under control_, which is taken before a slot's
 * mutex. Drawing and live registration skip control_ and take slot mutexes alone, and record
 * pictures come back through OnMediaFrame to be handed to the listed identifiers.
 */
#include "avcore/layer/white_board_stream.h"

#include <new>
#include <utility>

#include "avcore/core/live/live_frame.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

WhiteBoardEnv FrameworkWhiteBoardEnv() {
  WhiteBoardEnv env;
  env.render = {&ZRMediaRenderFactory::CreateWhiteBoardRender, &ZRMediaRenderFactory::DestroyWhiteBoardRender};
  env.liveRecordFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length) {
    OnLiveFrame(liveID, info, 10, 0, picture, length);
  };
  return env;
}

WhiteBoardStream::WhiteBoardStream(WhiteBoardEnv env) : env_(std::move(env)) {}

WhiteBoardStream::~WhiteBoardStream() { StopStream(); }

// --- Renders (control_ held) ---

IZRMediaRender* WhiteBoardStream::MakeRender(int slot, const char* what, int* failure) {
  *failure = -1;
  VideoRenderCreateParam param{};
  param.width = kBoardWidth;
  param.height = kBoardHeight;
  param.frameRate = kBoardFps;
  param.displayWindow = slots_[slot].window;
  param.streamID = streamID_.load();
  param.aspx = aspx_;
  param.aspy = aspy_;
  IZRMediaRender* render = env_.render.create(&param);
  if (render == nullptr) {
    LogError("[WhiteBoardStream] : %s create video render %d failed", what, slot);
    return nullptr;
  }
  VirtualLayerInfo board{};
  board.sourceid = 1;
  board.srcW = kBoardWidth;
  board.srcH = kBoardHeight;
  board.fmt = 5;
  board.dstW = kBoardWidth;
  board.dstH = kBoardHeight;
  board.order = 1;
  render->SetVirtualLayerInfo(kBoardWidth, kBoardHeight, &board, 1);
  // Only kRenderNoOpenGl gets through to the caller; another Start failure, such as 3, is reported
  // as -1. The render has not entered a slot yet, so it can be destroyed without the slot's mutex.
  if (const int ret = render->Start(); ret != 0) {
    LogError("[WhiteBoardStream] : %s start video render %d failed, ret %d", what, slot, ret);
    if (ret == kRenderNoOpenGl) *failure = ret;
    env_.render.destroy(render);
    return nullptr;
  }
  return render;
}

// The slot must be empty, since the old pointer is overwritten and not destroyed. The render comes
// here already started, so no draw can reach it earlier.
void WhiteBoardStream::InstallRender(int slot, IZRMediaRender* render) {
  std::lock_guard<std::mutex> lock(slots_[slot].mutex);
  slots_[slot].render = render;
  // A render made while live identifiers are listed records from the start.
  if (slot == 0 && !live_.Empty()) render->SetCallback(this);
}

void WhiteBoardStream::ReleaseRender(int slot) {
  IZRMediaRender* render = nullptr;
  {
    std::lock_guard<std::mutex> lock(slots_[slot].mutex);
    // Once the pointer is out, neither a draw nor SyncRecordOutput can find the render, so the
    // callback cleared below stays cleared and Stop runs without holding the slot's mutex.
    render = std::exchange(slots_[slot].render, nullptr);
  }
  if (render == nullptr) return;
  if (slot == 0) render->SetCallback(nullptr);
  if (render->Stop() != 0) LogWarrning("[WhiteBoardStream] : StopStream stop render %d failed\n", slot);
  env_.render.destroy(render);
}

// Slots are told as 1 and 2. Without a callback the notice stays due and is tried again at the
// next start, or at the next window the slot gets while running; registering a callback later does
// not send it by itself.
void WhiteBoardStream::NotifyReady(int slot) {
  if (slots_[slot].notified) return;
  LayoutCallback cb = layoutCB_.load();
  if (cb == nullptr) {
    LogWarrning("[WhiteBoardStream] : layout callback is NULL");
    return;
  }
  const LayoutState ready{0, 0};
  cb(slot + 1, &ready, 1);
  LogMessage("[WhiteBoardStream][%d]Notify GEO module render ready : %d", streamID_.load(), slot + 1);
  slots_[slot].notified = true;
}

// --- Life ---

int WhiteBoardStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_);
  if (started_) {
    LogMessage("[WhiteBoardStream] : StartStream the stream is already start");
    return 0;
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (slots_[slot].window == 0) continue;
    int failure = 0;
    IZRMediaRender* render = MakeRender(slot, "StartStream", &failure);
    if (render == nullptr) {
      // Slot 0 may already run; it is taken down so that a failed start leaves no render. Its
      // ready notice, if given, is not given again on the next try.
      if (slot == 1) ReleaseRender(0);
      return failure;
    }
    InstallRender(slot, render);
    NotifyReady(slot);
  }
  // Set even when both slots are empty, so that a window set later gets its render at once.
  started_ = true;
  LogMessage("[WhiteBoardStream] : StartStream success");
  return 0;
}

int WhiteBoardStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_);
  for (int slot = 0; slot < 2; ++slot) ReleaseRender(slot);
  started_ = false;
  LogMessage("[WhiteBoardStream] : StopStream success");
  return 0;
}

// --- Record pictures ---

void WhiteBoardStream::OnMediaFrame(int mediaSource, int, const uint8_t* data, int length) {
  if (mediaSource != 10) {
    LogError("[WhiteBoardStream] : OnMediaFrame Invalid mediaSource[%d]", mediaSource);
    return;
  }
  if (data == nullptr || length <= 0) {
    LogError("[WhiteBoardStream] : OnMediaFrame pFrame is NULL or frameLen[%d] is error", length);
    return;
  }
  const std::vector<int> liveIDs = live_.Copy();
  LiveSourceInfo info{};
  info.streamID = streamID_.load();
  info.width = kBoardWidth;
  info.height = kBoardHeight;
  info.fps = kBoardFps;
  for (int liveID : liveIDs)
    if (env_.liveRecordFrame) env_.liveRecordFrame(liveID, &info, data, length);
}

// --- Windows ---

int WhiteBoardStream::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) {
  if (window == 0) {
    LogError("[WhiteBoardStream] : SetDisplayWindow failed, displayWindow is NULL");
    return -1;
  }
  std::lock_guard<std::mutex> lock(control_);
  // With A in slot 0 and B in slot 1, a third window C goes to slot 1 and replaces B. Replacing
  // leaves notified as it is, so a slot already told is not told again until RemoveDisplayWindow
  // makes the notice due.
  const int slot = slots_[0].window == 0 ? 0 : 1;
  if (started_) ReleaseRender(slot);
  slots_[slot].window = window;
  aspx_ = aspx;
  aspy_ = aspy;
  if (started_) {
    int failure = 0;
    IZRMediaRender* render = MakeRender(slot, "SetDisplayWindow", &failure);
    // The slot keeps the window without a render and started_ stays true, so it takes StopStream
    // and then StartStream to try this window again.
    if (render == nullptr) return failure;
    InstallRender(slot, render);
    NotifyReady(slot);
  }
  LogMessage("[WhiteBoardStream] : SetDisplayWindow success");
  return 0;
}

int WhiteBoardStream::RemoveDisplayWindow(ZRWindowHandle window, int, int) {
  std::lock_guard<std::mutex> lock(control_);
  for (int slot = 0; slot < 2; ++slot) {
    if (window == 0 || slots_[slot].window != window) continue;
    ReleaseRender(slot);
    slots_[slot].window = 0;
    slots_[slot].notified = false;
    break;
  }
  return 0;
}

// --- Annotations ---

template <class Call>
int WhiteBoardStream::DrawOnRenders(Call&& call) {
  // Locks one slot at a time and not control_, so a draw does not wait for a render being made,
  // started or stopped. If slot 0's render returns 11 and slot 1's returns 21, the result is 21.
  int result = -1;
  for (Slot& slot : slots_) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.render != nullptr) result = call(slot.render);
  }
  return result;
}

int WhiteBoardStream::DrawElement(DrawElementParam* param) {
  return DrawOnRenders([param](IZRMediaRender* render) { return render->DrawElement(param); });
}

int WhiteBoardStream::DrawCommand(DrawCommandParam* param) {
  return DrawOnRenders([param](IZRMediaRender* render) { return render->DrawCommand(param); });
}

int WhiteBoardStream::RegisterLayoutStateCallBack(LayoutCallback cb) {
  if (cb == nullptr) {
    LogError("[WhiteBoardStream]:RegisterLayoutStateCallBack LyoutCB is NULL.");
    return -1;
  }
  layoutCB_.store(cb);
  LogMessage("WhiteBoardStream::RegisterLayoutStateCallBack : 0x%p", reinterpret_cast<void*>(cb));
  return 0;
}

// --- Live streams ---

int WhiteBoardStream::RegisterLiveStreamID(int liveID) {
  const int id = streamID_.load();
  const LiveRecordList::Change change = live_.Add(liveID);
  if (change == LiveRecordList::Change::kPresent) {
    LogError("[WhiteBoardStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", id, liveID);
    return -10001;
  }
  // A second identifier changes nothing here, as the output already follows the list. With no
  // render in slot 0 the call does nothing and InstallRender sets the callback later.
  if (change == LiveRecordList::Change::kFirst) SyncRecordOutput();
  LogMessage("[WhiteBoardStream] : streamID[%d] RegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int WhiteBoardStream::UnRegisterLiveStreamID(int liveID) {
  const int id = streamID_.load();
  const LiveRecordList::Change change = live_.Remove(liveID);
  if (change == LiveRecordList::Change::kAbsent) {
    LogError("[WhiteBoardStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", id, liveID);
    return 0;
  }
  LogMessage("[WhiteBoardStream] : streamID[%d] UnRegisterLiveStreamID[%d] Success!", id, liveID);
  if (change == LiveRecordList::Change::kLast) SyncRecordOutput();
  return 0;
}

void WhiteBoardStream::SyncRecordOutput() {
  std::lock_guard<std::mutex> lock(slots_[0].mutex);
  if (slots_[0].render != nullptr) FollowRecordList(slots_[0].render);
}

void WhiteBoardStream::FollowRecordList(IZRMediaRender* render) {
  // Read under the slot's mutex, so that a registration racing a removal
  // leaves the render as the list ends up.
  render->SetCallback(live_.Empty() ? nullptr : this);
}

void InstallWhiteBoardStreamFactory(StreamManager* registry) {
  // If the stream's memory cannot be allocated, the caller gets a null stream instead of an
  // exception.
  registry->SetStreamFactory(WHITE_BOARD, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) WhiteBoardStream(FrameworkWhiteBoardEnv()));
  });
}

}  // namespace avcore
