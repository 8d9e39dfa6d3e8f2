// WhiteBoardStream: a whiteboard (identifiers 1401-1500). It carries no
// media of its own: it owns up to two whiteboard renders (BoardPaint), one
// per display window, each a 1920 x 1080 board at 25 frames per second with
// one full-size RGBA layer (source 1); it hands the annotation engine's
// records to both, tells the engine once per slot that the slot's render is
// ready (the layout callback with {0, 0}), and forwards the composed record
// pictures of slot 0's render to live streams while any is registered.
//
// Threads: control calls from the framework's exports (serialised by
// control_); DrawElement and DrawCommand from the annotation engine's
// drawing thread; OnMediaFrame from the record thread of slot 0's render.
// A slot's render is used and replaced only under that slot's mutex, so a
// draw never reaches a render being destroyed; renders are stopped and
// destroyed after they left their slot. The layout callback is called with
// control_ held and must not call back into this stream.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "avcore/core/stream.h"
#include "avcore/include/live_params.h"
#include "avcore/layer/live_record_list.h"
#include "avcore/video/video_recv_env.h"

namespace avcore {

struct WhiteBoardEnv {
  VideoRenderCalls render;  // whiteboard renders
  // Hands one record picture to live stream `liveID` (OnLiveFrame, source 10).
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length)> liveRecordFrame;
};

// The framework's whiteboard render loader and live streams.
WhiteBoardEnv FrameworkWhiteBoardEnv();

class WhiteBoardStream final : public IIStream, public IZRMediaCallback {
 public:
  static constexpr int kBoardWidth = 1920;
  static constexpr int kBoardHeight = 1080;
  static constexpr int kBoardFps = 25;

  explicit WhiteBoardStream(WhiteBoardEnv env);
  ~WhiteBoardStream() override;  // stops first

  // Makes and starts a render for each slot holding a window and gives the
  // due ready notices. 0 (also without windows, and for a running stream,
  // which is left as it is); -1 when a render cannot be made or started,
  // the render's own Start result when that says why (kRenderNoOpenGl):
  // the failed render is destroyed, a failure in slot 1 also releases slot
  // 0's render, and the stream stays stopped.
  int StartStream() override;
  // Record output off, every render stopped and destroyed; windows, live
  // identifiers and given notices stay. 0.
  int StopStream() override;
  void SetStreamID(int id) override { streamID_.store(id); }
  int GetStreamID() const override { return streamID_.load(); }

  // Only source 10 (record pictures of slot 0's render) with data.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // 0; -1 for a null window or a render that cannot be made or started
  // (its own Start result when that says why, as StartStream).
  // Stopped: the first free slot takes the window (slot 1's is replaced
  // when both are taken). Running: the same, with a render for it and its
  // slot's due ready notice.
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) override;
  // The first slot holding the window loses it and its render; its ready
  // notice is due again. 0, also for a window in no slot.
  int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) override;

  // Each render in slot order gets the record; the last render's result, -1
  // when there is none.
  int DrawElement(DrawElementParam* param) override;
  int DrawCommand(DrawCommandParam* param) override;
  int RegisterLayoutStateCallBack(LayoutCallback cb) override;  // 0; -1 null
  int RegisterLiveStreamID(int liveID) override;                // 0; -10001 listed
  int UnRegisterLiveStreamID(int liveID) override;              // 0

 private:
  struct Slot {
    std::mutex mutex;
    IZRMediaRender* render = nullptr;  // guarded by mutex; written under control_ too
    ZRWindowHandle window = 0;         // guarded by control_
    bool notified = false;             // guarded by control_
  };

  // With control_ held. A started render for the slot's window (logged and
  // null on failure, nothing left behind, `*failure` then -1 or the
  // render's own Start result); `what` names the caller for logs.
  IZRMediaRender* MakeRender(int slot, const char* what, int* failure);
  void InstallRender(int slot, IZRMediaRender* render);
  void ReleaseRender(int slot);  // stops and destroys the slot's render, if any
  void NotifyReady(int slot);
  // Slot 0's render (if any) records while live identifiers are listed.
  void SyncRecordOutput();
  void FollowRecordList(IZRMediaRender* render);  // slot 0's mutex held
  template <class Call>
  int DrawOnRenders(Call&& call);

  const WhiteBoardEnv env_;
  std::atomic<int> streamID_{0};
  std::mutex control_;
  bool started_ = false;  // guarded by control_
  int aspx_ = 0, aspy_ = 0;  // guarded by control_
  Slot slots_[2];
  std::atomic<LayoutCallback> layoutCB_{nullptr};
  LiveRecordList live_;
};

class StreamManager;
// Installs the class behind stream type code WHITE_BOARD.
void InstallWhiteBoardStreamFactory(StreamManager* registry);

}  // namespace avcore
