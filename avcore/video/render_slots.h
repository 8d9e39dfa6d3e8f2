// The two local renders of a send stream, one per display window: the
// window each slot shows, the aspect pair they share, and the render made
// for a slot together with the loader calls that destroy it.
//
// How a stream makes and ends a slot's render differs from stream to
// stream and stays in the stream (Owner); this class keeps the bookkeeping,
// the hand-over of a render to the frame threads, its end, and the window
// calls every send stream answers alike (SetDisplayWindow,
// RemoveDisplayWindow, SetIsMirror), which log with the stream's name.
//
// Threads: windows, aspect, Install, End and StopStarted belong to the
// stream's control thread (serialised by the stream). The render and its
// started flag are also guarded by the slot's own mutex, which the frame
// threads take through Each, DrawElement and DrawCommand; state a stream
// keeps per slot beside the render may be guarded by Mutex(slot) too.
// Lock order: the stream's control lock, then a slot's mutex.
#pragma once

#include <functional>
#include <mutex>

#include "avcore/include/zr_media_render.h"
#include "avcore/video/video_recv_env.h"

namespace avcore {

class RenderSlots {
 public:
  static constexpr int kCount = 2;

  // Which renders Each visits.
  enum class Walk {
    kStarted,  // started and holding a render (the picture paths)
    kHeld,     // holding a render, started or stopped
  };

  RenderSlots() = default;
  RenderSlots(const RenderSlots&) = delete;
  RenderSlots& operator=(const RenderSlots&) = delete;
  // A render still held is destroyed by the stream before this goes (End).
  ~RenderSlots() = default;

  // --- Windows and aspect (control thread). ---
  ZRWindowHandle Window(int slot) const { return windows_[slot]; }
  void SetWindow(int slot, ZRWindowHandle window) { windows_[slot] = window; }
  // Both windows as one array (slot 0, slot 1): what a capture that draws
  // its own previews is handed. Valid as long as this object.
  const ZRWindowHandle* Windows() const { return windows_; }
  // The slot showing `window` (not 0), -1 when none does.
  int Find(ZRWindowHandle window) const;
  // Whether `window` is already shown with this aspect pair (a repeated
  // SetDisplayWindow, which changes nothing).
  bool Shows(ZRWindowHandle window, int aspx, int aspy) const;
  void SetAspect(int aspx, int aspy) {
    aspx_ = aspx;
    aspy_ = aspy;
  }
  int Aspx() const { return aspx_; }
  int Aspy() const { return aspy_; }
  // The window of slot 0, else slot 1's, else 0, and the aspect pair;
  // -10001 (kInvalid) for a null output, which writes nothing.
  int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) const;

  // --- Renders (control thread). ---
  // Hands a made and started render to `slot`, which holds none; the frame
  // threads see it from now on. `calls` destroys it later and must outlive
  // this object.
  void Install(int slot, IZRMediaRender* render, const VideoRenderCalls& calls);
  // The loader calls the slot's render was made with; null without one.
  const VideoRenderCalls* MadeWith(int slot) const { return calls_[slot]; }
  // Takes the slot's render out of service: taken out under the slot's
  // mutex (so no frame thread still uses it), then `beforeStop` (when
  // given), Stop and destroy. 0 when the slot held none, else Stop's
  // result; the render is destroyed either way. The window stays.
  int End(int slot, void (*beforeStop)(IZRMediaRender* render) = nullptr);
  // Stops every started render and keeps it, not started: what a start
  // that failed after the renders came up leaves.
  void StopStarted();
  // The slot showing `window` loses its render through `end(slot)` (the
  // stream's End with its own logging; 0 or a code) and its window; end's
  // result. *found is false (nothing done, 0) when no slot shows it.
  template <class EndFn>
  int Forget(ZRWindowHandle window, EndFn&& end, bool* found) {
    const int slot = Find(window);
    *found = slot >= 0;
    if (slot < 0) return 0;
    const int ret = end(slot);
    SetWindow(slot, 0);
    return ret;
  }
  // Makes the render of every slot showing a window again (a changed mirror
  // flag): `end(slot)` ends the old one, `make(slot)` makes, starts and
  // installs the new one (each 0 or a code). The first failure ends the
  // walk and is returned; *makeFailed says whether `make` gave it.
  template <class EndFn, class MakeFn>
  int RemakeShown(EndFn&& end, MakeFn&& make, bool* makeFailed) {
    *makeFailed = false;
    for (int i = 0; i < kCount; ++i) {
      if (windows_[i] == 0) continue;
      int ret = end(i);
      if (ret != 0) return ret;
      ret = make(i);
      if (ret != 0) {
        *makeFailed = true;
        return ret;
      }
    }
    return 0;
  }

  // --- The stream's window calls (control thread). ---
  // What they need of the stream: its name in the log and its identifier,
  // how it ends a slot's render (0 or a code; the window stays) and makes,
  // starts and installs one for the slot's window (0 or a code; -9996: no
  // render could be made, answered with -10000). `changed`, when set, hears
  // of every change of the windows.
  struct Owner {
    const char* tag;
    int streamID;
    std::function<int(int slot)> end, make;
    std::function<void()> changed;
  };
  // What a running stream does when the slot a new window goes to cannot
  // end its render: go on (the new one replaces it) or give up (its code).
  enum class EndFailure { kGoOn, kGiveUp };
  // Whether a window whose render could not be made stays in its slot (to
  // be made at the next start) or is forgotten.
  enum class MakeFailure { kKeepWindow, kForgetWindow };
  struct ShowRules {
    EndFailure endFailure = EndFailure::kGoOn;
    MakeFailure makeFailure = MakeFailure::kKeepWindow;
    // When set, a window a slot already shows with another aspect pair is
    // the stream's own (its slot given; 0 or a code); otherwise it is taken
    // as a new window.
    std::function<int(int slot)> reshow;
  };

  // -10001 (kInvalid) for window 0; 0 when it is shown with this aspect
  // pair already. A stopped stream keeps the window in the first empty
  // slot (none when both are taken) for its next start. A running one puts
  // it in slot 0 when that is empty or shows it, else in slot 1, ending
  // the render there and making the new one: 0, or the code of the step
  // that failed as `rules` say.
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy, bool running, const Owner& owner,
                       const ShowRules& rules);
  // The slot showing `window` ends its render and forgets the window: 0 or
  // the end's code (the window is forgotten either way); -10001 (kInvalid)
  // for window 0 or one no slot shows.
  int RemoveDisplayWindow(ZRWindowHandle window, const Owner& owner);
  // A running stream makes the render of every shown window again, with
  // the mirror flag it now holds (RemakeShown): 0, the failing end's code,
  // or the failing make's (-10000 for -9996). A stopped one changes nothing.
  int SetIsMirror(int mirror, bool running, const Owner& owner);

  // --- Any thread. ---
  // fn(int slot, IZRMediaRender* render) -> int for each slot that `walk`
  // selects among the first `count`, slot 0 first, under that slot's
  // mutex. The first non-zero result ends the walk and is returned; 0
  // otherwise. fn must not call back into this object.
  template <class Fn>
  int Each(Walk walk, Fn&& fn, int count = kCount) {
    for (int i = 0; i < count && i < kCount; ++i) {
      std::lock_guard<std::mutex> lock(mutex_[i]);
      if (render_[i] == nullptr || (walk == Walk::kStarted && !started_[i])) continue;
      const int ret = fn(i, render_[i]);
      if (ret != 0) return ret;
    }
    return 0;
  }
  // An annotation record to every started render; the last render's
  // result, -1 when none got it.
  int DrawElement(DrawElementParam* param);
  int DrawCommand(DrawCommandParam* param);
  // The slot's mutex, for per-slot state a stream keeps beside the render.
  std::mutex& Mutex(int slot) { return mutex_[slot]; }

 private:
  ZRWindowHandle windows_[kCount] = {0, 0};          // control thread
  int aspx_ = 0, aspy_ = 0;                          // control thread
  std::mutex mutex_[kCount];
  IZRMediaRender* render_[kCount] = {nullptr, nullptr};  // written under control and mutex_[slot]
  bool started_[kCount] = {false, false};                // written under control and mutex_[slot]
  const VideoRenderCalls* calls_[kCount] = {nullptr, nullptr};  // as render_
};

}  // namespace avcore
