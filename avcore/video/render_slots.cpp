/*
 * Keeps the windows, aspect pair and renders of two slots, and answers a stream's window calls on
 * top of them. SetDisplayWindow, RemoveDisplayWindow and SetIsMirror choose the slot and the order
 * of steps, while the stream's `end` and `make` callbacks do the work on the render. Install and
 * End publish and withdraw a render under the slot's mutex, the same one the drawing calls take
 * through Each. Windows and aspect have no lock and rely on the control thread.
 */
#include "avcore/video/render_slots.h"

#include "avcore/tracelog/trace_log.h"

namespace avcore {
namespace {

constexpr int kNoMemory = -10000;
constexpr int kInvalid = -10001;
constexpr int kNoRender = -9996;

void Changed(const RenderSlots::Owner& owner) {
  // Calling an empty std::function throws, so a stream may leave `changed` unset.
  if (owner.changed) owner.changed();
}

void* Shown(ZRWindowHandle window) { return reinterpret_cast<void*>(window); }

}  // namespace

// An empty slot holds 0, so Find(0) gives the first empty slot; SetDisplayWindow uses it that way
// for a stopped stream.
int RenderSlots::Find(ZRWindowHandle window) const {
  for (int i = 0; i < kCount; ++i)
    if (windows_[i] == window) return i;
  return -1;
}

bool RenderSlots::Shows(ZRWindowHandle window, int aspx, int aspy) const {
  return Find(window) >= 0 && aspx == aspx_ && aspy == aspy_;
}

int RenderSlots::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) const {
  if (window == nullptr || aspx == nullptr || aspy == nullptr) return kInvalid;
  *window = windows_[0] != 0 ? windows_[0] : windows_[1];
  *aspx = aspx_;
  *aspy = aspy_;
  return 0;
}

void RenderSlots::Install(int slot, IZRMediaRender* render, const VideoRenderCalls& calls) {
  std::lock_guard<std::mutex> lock(mutex_[slot]);
  render_[slot] = render;
  calls_[slot] = &calls;
  started_[slot] = true;
}

int RenderSlots::End(int slot, void (*beforeStop)(IZRMediaRender* render)) {
  IZRMediaRender* render;
  const VideoRenderCalls* calls;
  {
    // Taking the mutex waits for a walk in progress on this slot. Stop and destroy then run
    // without it, so frame threads are not held up meanwhile.
    std::lock_guard<std::mutex> lock(mutex_[slot]);
    render = render_[slot];
    // Copied before the slot is cleared, because destroy below still needs it.
    calls = calls_[slot];
    render_[slot] = nullptr;
    calls_[slot] = nullptr;
    started_[slot] = false;
  }
  if (render == nullptr) return 0;
  if (beforeStop != nullptr) beforeStop(render);
  // Also runs for a render that StopStarted has stopped already; the started flag is not consulted
  // here.
  const int ret = render->Stop();
  calls->destroy(render);
  return ret;
}

void RenderSlots::StopStarted() {
  for (int i = 0; i < kCount; ++i) {
    // The render stays in its slot, so Stop runs under the mutex to keep frame threads off it.
    // Afterwards a kStarted walk skips it, while a kHeld walk still visits it.
    std::lock_guard<std::mutex> lock(mutex_[i]);
    if (render_[i] != nullptr && started_[i]) {
      render_[i]->Stop();
      started_[i] = false;
    }
  }
}

int RenderSlots::DrawElement(DrawElementParam* param) {
  int result = -1;
  Each(Walk::kStarted, [&](int, IZRMediaRender* render) {
    result = render->DrawElement(param);
    // Returning 0 keeps Each walking, so an error from slot 0 does not keep the record from slot
    // 1. With results 5 and then 0, the caller gets 0.
    return 0;
  });
  return result;
}

int RenderSlots::DrawCommand(DrawCommandParam* param) {
  int result = -1;
  Each(Walk::kStarted, [&](int, IZRMediaRender* render) {
    result = render->DrawCommand(param);
    return 0;
  });
  return result;
}

int RenderSlots::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy, bool running, const Owner& owner,
                                  const ShowRules& rules) {
  if (window == 0) {
    LogError("[%s] : SetDisplayWindow Invalid param, displayWindow is NULL", owner.tag);
    return kInvalid;
  }
  if (Shows(window, aspx, aspy)) {
    LogMessage("[%s] : StreamID[%d] SetDisplayWindow[%p] is exist, aspx[%d],aspy[%d]", owner.tag, owner.streamID,
               Shown(window), aspx, aspy);
    return 0;
  }
  const int held = rules.reshow ? Find(window) : -1;
  if (held >= 0) {
    // The stream handles this case entirely: neither the window nor the aspect pair is stored
    // here.
    const int ret = rules.reshow(held);
    if (ret != 0) return ret;
  } else if (!running) {
    const int empty = Find(0);
    if (empty >= 0) {
      SetWindow(empty, window);
      Changed(owner);
      SetAspect(aspx, aspy);
    }
  } else {
    // Slot 0 when it is empty or shows the window, else slot 1.
    const int target = windows_[0] == 0 || windows_[0] == window ? 0 : 1;
    // The old render goes first, since Install expects an empty slot. With windows A and B shown,
    // a new window C replaces B in slot 1.
    int ret = owner.end(target);
    if (ret != 0 && rules.endFailure == EndFailure::kGiveUp) return ret;
    // Window and aspect are stored before `make`, which builds the render for the slot's window.
    SetWindow(target, window);
    Changed(owner);
    SetAspect(aspx, aspy);
    ret = owner.make(target);
    if (ret != 0) {
      LogError("[%s] : SetDisplayWindow CreateVideoRender Failed!ret=%d", owner.tag, ret);
      if (rules.makeFailure == MakeFailure::kForgetWindow) {
        SetWindow(target, 0);
        Changed(owner);
      }
      return ret == kNoRender ? kNoMemory : ret;
    }
  }
  LogMessage("[%s] : streamID[%d] SetDisplayWindow Success,DisplayWindow[%p],aspx[%d],aspy[%d]!", owner.tag,
             owner.streamID, Shown(window), aspx, aspy);
  return 0;
}

int RenderSlots::RemoveDisplayWindow(ZRWindowHandle window, const Owner& owner) {
  if (window == 0) {
    LogError("[%s] : RemoveDisplayWindow Invalid param, displayWindow is NULL", owner.tag);
    return kInvalid;
  }
  bool found = false;
  const int ret = Forget(window, owner.end, &found);
  if (!found) {
    LogError("[%s] : StreamID[%d] RemoveDisplayWindow[%p] is not exist!", owner.tag, owner.streamID, Shown(window));
    return kInvalid;
  }
  // Forget clears the window even when `end` fails, so the change is reported before the code is
  // checked.
  Changed(owner);
  if (ret != 0) return ret;
  LogMessage("[%s] : StreamID[%d] RemoveDisplayWindow[%p] Success!", owner.tag, owner.streamID, Shown(window));
  return 0;
}

int RenderSlots::SetIsMirror(int mirror, bool running, const Owner& owner) {
  if (running) {
    bool makeFailed = false;
    const int ret = RemakeShown(owner.end, owner.make, &makeFailed);
    // Tells a failing end from a failing make: the end's code goes back unchanged, the make's
    // -9996 becomes -10000.
    if (ret != 0 && !makeFailed) {
      LogError("[%s] : SetIsMirror Stop mVideoRender  Failed!ret=%d", owner.tag, ret);
      return ret;
    }
    if (ret != 0) {
      LogError("[%s] : SetIsMirror CreateVideoRender Failed!ret=%d", owner.tag, ret);
      return ret == kNoRender ? kNoMemory : ret;
    }
  }
  LogMessage("[%s] : StreamID[%d] SetIsMirror[%d]!", owner.tag, owner.streamID, mirror);
  return 0;
}

}  // namespace avcore
