// ZRWinVideoRender: the video render of the plug-in. It shows the I420
// pictures handed to it in one X window through OpenGL (video_gl.h),
// paced by the pictures' own timestamps (timestamp_pacer.h), fitted by its
// aspect mode and orientation (viewport.h), and shows a notice or the
// default picture while no video arrives.
//
// Lifecycle: Create (the window checked; nothing drawn) -> Start (the
// drawing thread "VideoRender" runs and sets OpenGL up on the window; Start
// returns when it knows whether that worked, kNoOpenGl when not, so the
// stream that starts the render can say its window will stay empty) ->
// Stop (joined) -> Destroy. Start may follow Stop again. Pictures may be
// input before Start; they queue up, in order. The drawing thread sleeps
// until a picture, an X event for the window or Stop: a window without
// video, or whose video paused, costs nothing while it waits.
//
// Threads: inputs, NotifyStopReceiving, SetTimePointCallback and
// SetDefaultPicture come from the host's threads, Start and Stop from its
// control thread; everything here is safe to call concurrently except
// Destroy, which the host calls once nothing else runs on the render.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/include/zr_media_render.h"
#include "platform/wake_signal.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/winrender/frame_queue.h"
#include "plugin/winrender/i420_picture.h"

namespace winrender {

class VideoGl;

class ZRWinVideoRender final : public IZRMediaRender {
 public:
  // Largest picture taken by any input.
  static constexpr int kMaxWidth = 4096;
  static constexpr int kMaxHeight = 2160;
  // Start's code when OpenGL cannot be set up on the window: nothing could
  // be drawn, so the render does not run.
  static constexpr int kNoOpenGl = kRenderNoOpenGl;

  // Makes a render for the record's window (width and height already
  // checked by the export). Null, after logging why, for a null or dead
  // window. The OpenGL set-up, on the drawing thread, is Start's: a failure
  // is logged and Start answers kNoOpenGl.
  static ZRWinVideoRender* Create(const VideoRenderCreateParam& param);
  // Stops the drawing thread if the host did not, and frees everything.
  static void Destroy(ZRWinVideoRender* render);

  int InputNewestMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width,
                            int height) override;
  int InputMediaFrame(const uint8_t* picture, int length, int width, int height,
                      int16_t cursorShape, int16_t cursorX, int16_t cursorY) override;
  int InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width,
                      int height) override;
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override;
  int Start() override;
  int Stop() override;
  void SetAudioTimeStamp(int64_t playTime) override;
  int SetVideoOrientation(int orientation, int value) override;
  int SetFrameRate(int fps) override;
  int SetTimePointCallback(TimePointCallback callback, int streamID) override;
  int NotifyStopReceiving(int reason) override;
  int SetVirtualLayerInfo(int canvasWidth, int canvasHeight, const VirtualLayerInfo* items,
                          int count) override;
  int DrawElement(DrawElementParam* element) override;
  int DrawCommand(DrawCommandParam* command) override;
  int SetCallback(IZRMediaCallback* sink) override;
  int SetDefaultPicture(int kind, const char* path) override;
  // 1: queued pictures are drawn as they come (the caller paced them); 0:
  // by their time stamps. 0.
  int SetCallerPaced(int paced) override;
  // The running mean of the time from a picture's input to its drawing.
  int GetDrawDelayMs(int64_t* ms) override;

  // For tests: pictures waiting in the queue.
  size_t QueuedCount() { return queue_.size(); }

 private:
  ZRWinVideoRender(const VideoRenderCreateParam& param, std::unique_ptr<VideoGl> surface);
  ~ZRWinVideoRender();

  // The checks every input makes; 0 or 1 (refused, logged).
  int CheckUpperSize(int width, int height);
  int CheckPicture(const uint8_t* picture, int length, int width, int height, int trailer);
  int StoreNewest(const uint8_t* picture, int width, int height);
  void ReportTimePoint(int64_t timestamp, int stage);

  // `ready` is told whether OpenGL could be set up on the window; the loop
  // only runs when it could.
  void DrawLoop(const glx::SetUpDone& ready);
  // Waits for work: up to `ms` (negative: no limit), woken early by X events
  // for the window, inputs and Stop.
  void Pause(int ms);
  // A picture once waiting this long counts as this long in the mean.
  static constexpr int64_t kLongestDrawDelayMs = 200;
  void NoteDrawn(const I420Picture& picture);  // drawing thread
  void Wake();
  std::shared_ptr<const I420Picture> IdlePicture(int stop_reason);

  const int stream_id_;
  const int aspx_;
  const int aspy_;
  std::unique_ptr<VideoGl> surface_;
  FrameQueue queue_;
  std::atomic<int> orientation_{0};
  std::atomic<bool> caller_paced_{false};
  // Written by the drawing thread only (NoteDrawn); -1 before the first
  // picture drawn.
  std::atomic<int64_t> draw_delay_x16_{-1};

  std::mutex newest_mutex_;
  std::vector<uint8_t> newest_;  // guarded by newest_mutex_; slots 0 and 1

  std::mutex time_point_mutex_;
  TimePointCallback time_point_ = nullptr;  // guarded by time_point_mutex_

  std::mutex default_mutex_;
  std::string default_path_;                      // guarded by default_mutex_
  std::shared_ptr<const I420Picture> default_;   // guarded by default_mutex_

  std::mutex control_mutex_;  // Start and Stop
  std::thread thread_;        // guarded by control_mutex_
  std::atomic<bool> running_{false};

  plat::WakeSignal wake_;
};

}  // namespace winrender
