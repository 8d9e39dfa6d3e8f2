// VideoRecvStream: one remote participant's video (identifiers 101-200).
//
// Road of a frame: PushFrame hands a video frame packet (video_packet.h) to
// OnMediaFrame on the host's thread, which checks it, copies it into a
// pooled buffer and queues it. The decode thread keeps the latest parameter
// sets, starts at a key frame, holds frames back against the paired audio
// time (audio_clock_pacer.h; in the player, against the shared record
// clock of every participant, avcore/core/record_clock.h, once it runs;
// the player shows the stream's first picture at once when no sound runs
// that clock yet), (re)creates the decoder through the codec hub when
// the codec, size or parameter sets change, and pushes each frame with its
// parameter sets in front of key frames. The decoder calls back on its
// worker thread with each picture, which is converted to I420 when the
// decoder gives NV12 and handed to the raw-frame callbacks, to up to two
// renders (one per display window) and to registered live streams.
//
// Threads: host pushing threads (OnMediaFrame), the decode thread, the
// decoder's worker (pictures), host control threads (every other
// operation, possibly several at once: the registry only holds the stream
// shared), the audio partner's thread (IAVSyn). Control operations are
// serialised by one mutex; each render slot has its own mutex, held while
// its render takes a picture, so a render is replaced only between two
// pictures. StopStream joins the decode thread and releases the decoder
// (which joins its worker), so no picture arrives after it returns. The
// raw-frame callback list is copy-on-write and may change while pictures
// flow.
//
// Results are 0 for success or the codes each operation names.
//
// The document stream (avcore/layer/layer_recv_stream.h) is this stream with
// a layout after the packet extension, virtual-layer renders and a few
// protected hooks; the class is built for that one heir, which must stop the
// stream in its own destructor (StopStream calls the hooks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "avcore/core/media_buffer.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"
#include "avcore/video/audio_clock_pacer.h"
#include "avcore/video/picture_lead.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_recv_env.h"
#include "avcore/video/video_time_diff.h"

namespace avcore {

class VideoRecvStream : public IIStream, public IZRMediaCallback, public IAVSyn {
 public:
  static constexpr int kFrameBufferBytes = 1048576;
  static constexpr int kSynIDChars = 103;
  static constexpr int kVpsSpsStoreBytes = 256;
  static constexpr int kParamStoreBytes = 100;
  static constexpr int kStartWidth = 320;
  static constexpr int kStartHeight = 240;
  // Decode-only frames come in a burst (tens of pictures from a key frame
  // to a seek point) while a decoder holds only a few queued frames and
  // throws away what passes them (the software decoder keeps 10, then
  // discards up to the next key frame, which is past the seek point). So a
  // decode-only frame waits while kDecodeOnlyInFlight of them have given no
  // picture yet; each picture that comes back wakes the decode thread. A
  // decoder that gives no picture for kDecodeOnlyStallMs is not waited for.
  static constexpr size_t kDecodeOnlyInFlight = 6;
  static constexpr int64_t kDecodeOnlyStallMs = 200;
  // The most bytes of frames the receive queue holds. The feed reads about
  // a second ahead and a seek's lead-in is a group of pictures, far below
  // this; frames pile up beyond it only behind a clock that does not reach
  // them, and a frame that would pass it is refused (logged once until the
  // queue has emptied).
  static constexpr size_t kMaxQueuedBytes = size_t{32} << 20;

  explicit VideoRecvStream(avcore::VideoRecvEnv env);
  // Stops the stream if it runs.
  ~VideoRecvStream() override;

  // --- Life (control threads). ---
  // Creates the renders of the held windows (when rendering is on), a
  // 320x240 decoder (unless one survived a failed stop) and the decode
  // thread. 0; already started 0; QosInit's result; -9996 a render that
  // cannot be made; a render's SetTimePointCallback or Start result; -9997
  // no decoder; the hub's SetCallBack or Init result; 1 no picture buffer
  // or no frame buffer. A failed start leaves the stream stopped.
  int StartStream() override;
  // Joins the decode thread, releases the decoder, stops and destroys the
  // renders. 0; not started 0; the hub's Release result (the decoder kept,
  // the stream stopped); -9974 a render or the counters failed to stop.
  // Windows, queued frames, parameter sets and callbacks survive.
  int StopStream() override;

  void SetStreamID(int id) override { streamID_.store(id); }
  int GetStreamID() const override { return streamID_.load(); }

  // The synchronisation text (cut to 103 characters); -10001 for null.
  int SetSynID(const char* synID) override;
  const char* GetSynID() const override { return synID_; }
  IAVSyn* GetAVSyn() override { return this; }
  IZRMediaCallback* GetMediaCallback() override { return this; }

  // --- Frame input (host pushing threads). ---
  // Source 6, type 0 is a video frame packet; anything else is ignored
  // (out-of-range values logged). Ignored while stopped. The data is copied.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // --- Pairing (audio partner's thread). ---
  void SetAudioTime(int64_t time) override;
  int GetVideoTimeDiff(int64_t* diff, int64_t firstFrameTime, int64_t firstSysTime) override;

  // --- Outputs and display (control threads). ---
  // 0; -10001 null window; -10000 a render that cannot be made; -9977 a
  // render that cannot be started or stopped (the window stays recorded).
  // Windows go to the free slot, or replace the same window (new aspect
  // pair), or replace slot 1's window.
  int SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) override;
  // The first window held (0 when none) and the aspect pair; -10001 for a
  // null out pointer.
  int GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) override;
  // 0; -10001 null or not held; a render's Stop result.
  int RemoveDisplayWindow(ZRWindowHandle window, int a, int b) override;
  // Re-creates the renders of the held windows with the new flag while
  // started. 0; -10000; a render's Stop or Start result.
  int SetIsMirror(int mirror) override;
  // The render switch: pictures reach renders only while it is on. Stored
  // as given while stopped, as 0 or 1 while started. 0.
  int SetIsRenderVideo(int flag) override;
  int GetIsRenderVideo(int* flag) override;  // 0; -10001 for null
  // 0; -10001 for a null pointer; -1 not started.
  int GetQos(StreamQosInfo* info, int encoderIndex) override;
  int RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;    // 0; -10001 null
  int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) override;  // 0; -10001 not listed
  int RegisterLiveStreamID(int liveID) override;    // 0; -10001 already listed
  int UnRegisterLiveStreamID(int liveID) override;  // 0
  int NotifyStopReceiving(int reason) override;     // 0
  int SetTimeCallBack(TimePointCallback cb) override;  // 0 (null refused, logged)
  int SetVideoEffect(int, void*) override { return 0; }
  int GetVideoEffect(int, void*) override { return 0; }

  // --- Decode loop. ---
  enum class StepResult { kIdle, kWaiting, kConsumed };
  // One pass of the decode loop: looks at the head of the queue and stores
  // a parameter set, holds a frame back (kWaiting) or takes it (drops it,
  // or decodes it). Only for DecodeDriver::kCaller streams, from one thread,
  // while started.
  StepResult DecodeStep();
  // After kWaiting: how long the held frame may wait before the loop looks
  // again, ms (it is woken earlier by a packet, a new audio time or a
  // decoded picture); kUntilWoken while the paused player holds the shared
  // clock, which then wakes the loop when it is let go or set anew.
  int64_t WaitAfterStep() const { return waitMs_; }
  // The longest such wait: the shared clock may jump (a seek, a stall) with
  // no word to the stream, and an audio time not renewed is seen stale
  // this much late at most.
  static constexpr int64_t kLongestWaitMs = 100;
  static constexpr int64_t kUntilWoken = -1;

  // For tests: frames waiting in the receive queue.
  size_t QueuedFrames();
  // For tests: passes the own decode thread made (a paused one stays asleep).
  uint64_t DecodeLoopPasses() const { return loopPasses_.load(std::memory_order_relaxed); }

 protected:
  // What the document stream changes.
  struct Variant {
    // The class word of the stream's log texts.
    const char* tag = "VideoRecvStream";
    // Packets may carry a layout after the 15-byte extension.
    PacketExtension extension = PacketExtension::kPlain;
    // A held window given a new aspect pair keeps its render, and every
    // render is told the pair as its render mode (InputMediaFrame form 1
    // without a picture), instead of the slot's render being re-created.
    bool aspectToRenders = false;
    // The longest synchronisation text; a longer one is refused (-10001)
    // instead of cut.
    int synIDChars = kSynIDChars;
    bool refuseLongSynID = false;
  };
  VideoRecvStream(avcore::VideoRecvEnv env, Variant variant);

  // A checked packet that is not a parameter set, on the pushing thread,
  // before it is queued. Pushing threads may overlap: the heir guards what
  // it keeps.
  virtual void OnFramePacket(const uint8_t* packet, int length, const VideoPacketInfo& info) {}
  // A slot's render is about to be stopped and destroyed (its slot mutex is
  // not held; the render is no longer reachable through the slot).
  virtual void BeforeRenderStop(int slot, IZRMediaRender* render) {}
  // A slot's render was made and started and is now reachable through the
  // slot; called with the slot's mutex held (f must not call slot
  // operations), before any picture reaches it.
  virtual void AfterRenderStart(int slot, IZRMediaRender* render) {}

  // Runs f(render) under slot `slot`'s mutex; `render` is null unless the
  // slot is active with a render. f must not call back into slot operations.
  template <class F>
  void WithSlot(int slot, F&& f) {
    std::lock_guard<std::mutex> lock(slots_[slot].mutex);
    Slot& s = slots_[slot];
    f(s.active && s.render != nullptr ? s.render : nullptr);
  }
  // Runs f(render) for every slot holding a render, active or not.
  template <class F>
  void ForEachRender(F&& f) {
    for (Slot& slot : slots_) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.render != nullptr) f(slot.render);
    }
  }
  const avcore::VideoRecvEnv& Env() const { return env_; }
  const char* Tag() const { return variant_.tag; }
  bool SlotHasWindow(int slot) const { return slots_[slot].window.load() != 0; }
  const char* SynIDText() const { return synID_; }
  int CurrentWidth() const { return width_.load(); }
  int CurrentHeight() const { return height_.load(); }

 private:
  struct QueueItem {
    MediaBufferPtr buffer;
    int unitType = 0;
    int codec = 0;
    int width = 0;
    int height = 0;
    int orientation = 0;
    int64_t timestamp = 0;
    bool decodeOnly = false;  // decoded at once, unpaced; its picture is not shown
  };
  struct Slot {
    std::mutex mutex;                  // guards render and active while pictures flow
    IZRMediaRender* render = nullptr;  // written under control_ and mutex
    std::atomic<ZRWindowHandle> window{0};  // written under control_; read by intake
    bool active = false;               // written under control_ and mutex
  };
  using RawCallbacks = std::vector<RawMediaFrameCallback>;

  // Intake.
  int AnalysisVideo(const uint8_t* packet, int length);
  void ReportTimePoint(int64_t timestamp, int stage);

  // The shared record clock's time in player mode; RecordClock::kUnset
  // without one or before it runs.
  int64_t SharedClockNow() const;

  // Decode thread.
  void DecodeLoop();
  // In player mode, when the head frame waits: drops the frames before the
  // first one that starts a new position (a seek) in the queue, where there
  // is one; true when it did. A new position starts with a frame more than
  // a second from the one before it, or with a lead-in: a decode-only frame
  // after frames that are not (those were queued for the position left,
  // however near the seek point lies).
  bool DropLeftPosition();
  void StoreParameterSet(const QueueItem& item);
  bool PrepareDecoder(const QueueItem& item);  // false: drop the frame
  int CreateDecoder();                         // 0 or a failure code (logged)
  int ReleaseDecoder();                        // 0 or the hub's result
  void UpdateOrientation(int orientation);
  void PushToDecoder(const QueueItem& item);
  bool ParameterSetsComplete() const;

  // Decoder worker.
  static void DecodeCallback(void* user, const VCodecBuffer* frame, uint8_t kind);
  static void CodecErrorCallback(void* user, int32_t event, intptr_t value);
  void OnPicture(const VCodecBuffer& frame);
  void RenderFrame(const uint8_t* picture, int width, int height, int64_t timestamp, int value);

  // Renders (control_ held).
  // Which size a new render is made with: 320x240, the current picture
  // size, or what the last creation used (mirror changes).
  enum class RenderSize { kStart, kCurrent, kKeep };
  enum class RenderFailure { kNone, kCreate, kTimePoint, kStart };
  // Makes, starts and activates the render of a slot holding a window. 0,
  // or the failing call's result with *failure set (-1 for kCreate); a
  // render that failed is destroyed and the slot left without one.
  int CreateSlotRender(int slot, RenderSize size, bool timePoint, RenderFailure* failure);
  // Deactivates the slot and stops and destroys its render (if any). 0 or
  // the render's Stop result (the render is destroyed either way).
  int StopSlotRender(int slot);
  void SetSlotActive(int slot, bool active);
  // A window change on a started stream: the slot's render replaced by one
  // for `window`. 0, -10000 or -9977.
  int ReplaceSlotRender(int slot, ZRWindowHandle window, int aspx, int aspy);
  void DestroyAllRenders();

  const avcore::VideoRecvEnv env_;
  const Variant variant_;
  std::atomic<int> streamID_{0};
  char synID_[kSynIDChars + 1] = {};
  ZRRozidovQosData qosCalc_;

  // Control state.
  std::mutex control_;
  std::atomic<bool> started_{false};
  std::thread decodeThread_;               // guarded by control_
  Slot slots_[2];
  int aspx_ = 0, aspy_ = 0;                // guarded by control_
  std::atomic<int> mirror_{0};
  std::atomic<int> renderSwitch_{1};
  VideoRenderCreateParam createParam_{};   // guarded by control_
  int64_t lastQosMs_ = 0;                  // guarded by control_

  // Guards the counters' life against pushes: pushes hold it shared, start
  // and stop exclusively.
  std::shared_mutex runLock_;
  QosData* qos_ = nullptr;  // made at start, released at stop

  // Intake and the receive queue.
  std::mutex intake_;                    // serialises pushes (pool, copy)
  MediaBufferPool pool_;                 // guarded by intake_
  std::mutex queueMutex_;
  std::condition_variable queueWake_;
  std::deque<QueueItem> queue_;          // guarded by queueMutex_
  size_t queuedBytes_ = 0;               // guarded by queueMutex_: the bytes of queue_'s buffers
  bool overBoundLogged_ = false;         // guarded by queueMutex_; until the queue empties
  bool wakeRequested_ = false;           // guarded by queueMutex_

  // Pairing.
  std::atomic<int64_t> audioTime_{avcore::kNoAudioTime};
  avcore::VideoTimeDiff timeDiff_;

  // Decode thread's state (and StartStream/StopStream's while it is not
  // running).
  avcore::AudioClockPacer pacer_{&audioTime_};
  // Decode thread notes releases, the decoder worker pictures shown.
  avcore::PictureLead lead_;
  std::atomic<int64_t> drawDelayMs_{0};  // what the render said its drawing takes
  // Time stamps of the decode-only frames handed to the decoder whose
  // pictures have not come back, in the order pushed: the decode thread
  // adds, the decoder worker takes. At most kDecodeOnlyKept (the oldest go).
  static constexpr size_t kDecodeOnlyKept = 1024;
  std::mutex decodeOnlyMutex_;
  std::deque<int64_t> decodeOnly_;  // guarded by decodeOnlyMutex_
  void NoteDecodeOnly(int64_t timestamp);
  // Decode thread: whether the decode-only frame at the head must wait.
  bool DecoderBusyWithDecodeOnly(int64_t nowMs);
  int64_t decodeOnlyWaitSince_ = -1;  // decode thread; -1: not waiting
  // Decode thread: decode-only frames went to the decoder since the last
  // picture shown, so the next picture is the seek point they lead to.
  bool seekPoint_ = false;
  int64_t waitMs_ = kLongestWaitMs;    // decode thread; see WaitAfterStep
  std::atomic<uint64_t> loopPasses_{0};
  uint64_t clockWatch_ = 0;            // control_: the shared clock's watch while started
  // Wakes the decode loop to look again.
  void WakeDecodeLoop();
  // Whether the picture stamped `timestamp` is one of a decode-only frame
  // (taken off the list with the entries before it, whose frames gave no
  // picture).
  bool TakeDecodeOnly(int64_t timestamp);
  std::vector<uint8_t> vpsSps_, sps_, pps_;
  bool keyReceived_ = false;
  bool paramChanged_ = false;
  std::unique_ptr<uint8_t[]> frameBuffer_;  // kFrameBufferBytes; null without memory
  IVideoCodec* decoder_ = nullptr;
  VideoCodecParam decoderParam_{};

  // Read by the decoder worker and the control threads.
  std::atomic<int> width_{kStartWidth};
  std::atomic<int> height_{kStartHeight};
  std::atomic<int> codec_{0};
  std::atomic<uint32_t> decoderType_{0};
  std::atomic<uint32_t> pixFmt_{0};
  std::atomic<int> orientation_{0};
  std::vector<uint8_t> i420_;  // current size; replaced only while no decoder worker runs

  // Outputs.
  std::atomic<TimePointCallback> timePoint_{nullptr};
  std::mutex rawMutex_;
  std::shared_ptr<const RawCallbacks> raw_;  // guarded by rawMutex_; copy-on-write
  std::atomic<bool> hasRaw_{false};
  std::mutex liveMutex_;                     // a leaf: never held while a live stream is called
  std::vector<int> liveIDs_;                 // guarded by liveMutex_
};

}  // namespace avcore
