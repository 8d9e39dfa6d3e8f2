// The two local renders of a send stream, one per display window: the
// window each slot shows, the aspect pair they share, and the render made
// for a slot together with the loader calls that destroy it.
//
// What a stream does with a new window or a changed mirror flag differs
// from stream to stream and stays in the stream; this class keeps the
// bookkeeping, the hand-over of a render to the frame threads, and its end.
// It logs nothing: results are returned and each stream logs its own texts.
//
// Threads: windows, aspect, Install, End and StopStarted belong to the
// stream's control thread (serialised by the stream). The render and its
// started flag are also guarded by the slot's own mutex, which the frame
// threads take through Each, DrawElement and DrawCommand; state a stream
// keeps per slot beside the render may be guarded by Mutex(slot) too.
// Lock order: the stream's control lock, then a slot's mutex.
#pragma once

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
