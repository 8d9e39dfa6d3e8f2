/*
 * Composes pushed pictures and layers into I420 frames on a thread of its own and hands them to a
 * sink no faster than the set rate. The caller fills one of two buffers with PushMediaFrame, and
 * CommitFrame marks it ready and turns to the other; the thread takes them in the same alternation
 * and clears the mark once composed. That ready flag decides which side may touch a buffer. Pushes
 * and commits share no lock, so they must come from one thread at a time. The composed frame stays
 * in output_, from where RepeatLastFrame can have it sent again.
 */
#include "plugin/snapwriter/win_soft_record.h"

#include <chrono>
#include <cstring>
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "plugin/drawing/picture_compose.h"

namespace snapwriter {

namespace {

constexpr uint64_t kReportPeriodMs = 1000;
constexpr uint64_t kSlowSinkMs = 5;

// Zero passes here because a picture size of zero means "no picture"; layers are checked for zero
// separately.
bool fits(int width, int height) {
  return width >= 0 && height >= 0 && width <= kMaxRecordWidth && height <= kMaxRecordHeight;
}

// The part of a layer a frame asks for; 0 right or bottom means the full
// width or height.
draw::PixelRect clip_of(const RecordFrame& f) {
  // With a layer 1920 wide, clipLeft 100 and clipRight 0 give x 100 and width 1820.
  const int right = f.clipRight == 0 ? f.layerWidth : f.clipRight;
  const int bottom = f.clipBottom == 0 ? f.layerHeight : f.clipBottom;
  return {f.clipLeft, f.clipTop, right - f.clipLeft, bottom - f.clipTop};
}

draw::PixelRect mix_of(const RecordFrame& f) {
  // Position and size are scaled and truncated separately. Left 8 and right 24 at stretch 2 give x
  // 16, width 32; left 3 and right 6 at stretch 1.5 give x 4, width 4, so the right edge lands at
  // 8, not 9.
  const float s = f.stretch;
  return {static_cast<int>(static_cast<float>(f.mixLeft) * s),
          static_cast<int>(static_cast<float>(f.mixTop) * s),
          static_cast<int>(static_cast<float>(f.mixRight - f.mixLeft) * s),
          static_cast<int>(static_cast<float>(f.mixBottom - f.mixTop) * s)};
}

}  // namespace

ZRWinSoftRecord::ZRWinSoftRecord() = default;

// Converts the layer in place, and only when it is not yet in the wanted form. The flag must stay
// true to the pixels: premultiplying twice would darken every partly transparent one.
void ZRWinSoftRecord::set_premultiplied(WriteBuffer& b, bool to) {
  if (b.premultiplied == to) return;
  auto* row = reinterpret_cast<uint32_t*>(b.layer.data());
  for (int y = 0; y < b.layer_height; ++y, row += b.layer_width) {
    if (to)
      draw::premultiply_row(row, row, static_cast<size_t>(b.layer_width));
    else
      draw::unpremultiply_row(row, row, static_cast<size_t>(b.layer_width));
  }
  b.premultiplied = to;
}

// The thread has to be joined before the buffers it reads are released.
ZRWinSoftRecord::~ZRWinSoftRecord() {
  Stop();
  for (int i = 0; i < 2; ++i) {
    ReleaseRecord(i, kRecordPicture);
    ReleaseRecord(i, kRecordLayer);
  }
}

// Makes the stores for the sizes already noted in the buffer's frame, and only where none exists,
// so a change of size needs ReleaseRecord first. It returns 0 even when memory runs out; users of
// a store check its size or validity instead.
int ZRWinSoftRecord::InitRecord(int index, int kind) {
  LogMessage("ZRWinSoftRecord InitRecord Entry, WriteSeril(%d).", index);
  if (index != 0 && index != 1) return 0;
  WriteBuffer& b = buffers_[index];
  const RecordFrame& f = b.frame;
  if (kind == kRecordPicture) {
    const int w = f.pictureWidth;
    const int h = f.pictureHeight;
    if (b.picture.empty() && w > 0 && h > 0) {
      try {
        b.picture.assign(draw::i420_size(w, h), 0);
        LogMessage("ZRWinSoftRecord::InitRecord mStreamData new Success. Media(W%d H%d) "
                   "mWriteSeril(%d) Layer(%d).", w, h, index, kind);
      } catch (const std::bad_alloc&) {
        LogError("ZRWinSoftRecord::InitRecord mStreamData new failed. Media(W%d H%d) "
                 "mWriteSeril(%d) Layer(%d).", w, h, index, kind);
      }
    }
    if (!b.image.valid() && w > 0 && h > 0) {
      b.image = draw::ArgbSurface(w, h);
      if (b.image.valid()) {
        LogMessage("ZRWinSoftRecord::InitRecord mImageData new Success. Media(W%d H%d) "
                   "mWriteSeril(%d) Layer(%d).", w, h, index, kind);
      } else {
        LogError("ZRWinSoftRecord::InitRecord mImageData new failed. Media(W%d H%d) "
                 "mWriteSeril(%d) Layer(%d).", w, h, index, kind);
      }
    }
  } else if (kind == kRecordLayer) {
    const int w = f.layerWidth;
    const int h = f.layerHeight;
    if (b.layer.empty() && w > 0 && h > 0) {
      try {
        b.layer.assign(static_cast<size_t>(w) * h * 4, 0);
        // Set only after the allocation succeeded, so these sizes describe a store that really
        // exists.
        b.layer_width = w;
        b.layer_height = h;
        LogMessage("ZRWinSoftRecord InitRecord LayerSize(W%d H%d) mBmpData[%d][0] new Success.",
                   w, h, index);
      } catch (const std::bad_alloc&) {
        LogError("ZRWinSoftRecord InitRecord LayerSize(W%d H%d) mBmpData[%d][0] new failed.", w,
                 h, index);
      }
    }
  }
  LogMessage("ZRWinSoftRecord InitRecord Exit. WriteSeril(%d).", index);
  return 0;
}

int ZRWinSoftRecord::ReleaseRecord(int index, int kind) {
  LogMessage("ZRWinSoftRecord ReleaseRecord Entry. WriteSeril(%d).", index);
  if (index != 0 && index != 1) return 0;
  WriteBuffer& b = buffers_[index];
  if (kind == kRecordPicture) {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(b.picture);
    b.image = draw::ArgbSurface();
  } else if (kind == kRecordLayer) {
    std::vector<uint8_t>().swap(b.layer);
    b.layer_width = b.layer_height = 0;
    b.premultiplied = false;
  }
  LogMessage("ZRWinSoftRecord ReleaseRecord mWriteSeril(%d) _Layer(%d)", index, kind);
  LogMessage("ZRWinSoftRecord ReleaseRecord Exit. WriteSeril(%d)", index);
  return 0;
}

int ZRWinSoftRecord::Start() {
  LogMessage("ZRWinSoftRecord Start Entry.");
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (running_.load()) {
    LogMessage("ZRWinSoftRecord Start already Running.");
    return 0;
  }
  // Set before the thread exists, or run could find it false and end at once.
  running_.store(true);
  // A picture of an earlier run is not repeated into this one.
  repeat_.store(false);
  // No record thread runs at this point, so its fields can be reset without a further lock. The
  // buffers and read_index_ are left as they are: a frame committed before Start is composed
  // first.
  has_output_.store(false);
  output_length_ = 0;
  handed_us_ = 0;
  // Whole milliseconds, rounded down: 15 fps gives 66, 60 gives 16 and 255 gives 3. It is read
  // once per run, so a new frame rate counts from the next Start.
  const int period = 1000 / fps_.load();
  thread_ = std::thread([this, period] { run(period); });
  LogMessage("ZRWinSoftRecord Start Exit");
  return 0;
}

int ZRWinSoftRecord::Stop() {
  LogMessage("ZRWinSoftRecord Stop Entry.");
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_.load()) {
    LogMessage("ZRWinSoftRecord Stop already stoped.");
    return 0;
  }
  {
    // Changed under the mutex the waits use. Otherwise the notification could fall between a
    // waiter's check and its sleep, and the join below could wait forever.
    std::lock_guard<std::mutex> wake_lock(wake_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  LogMessage("ZRWinSoftRecord Stop Begin Join.");
  // The sink is called on this thread, so it must not call Stop itself: the thread would be
  // joining itself.
  if (thread_.joinable()) thread_.join();
  LogMessage("ZRWinSoftRecord Stop finished Join.");
  LogMessage("ZRWinSoftRecord Stop Exit.");
  return 0;
}

int ZRWinSoftRecord::SetFrameRate(int fps) {
  LogMessage("ZRWinSoftRecord SetFrameRate Entry, Fps(%d)", fps);
  if (fps < 1 || fps > 255) {
    LogError("ZRWinSoftRecord SetFrameRate failed, Param is Invalied. fps(%d)", fps);
    return -1;
  }
  fps_.store(fps);
  LogMessage("ZRWinSoftRecord SetFrameRate Exit");
  return 0;
}

// Copies one kind of content into the current write buffer. Pushes before a commit share that
// buffer, which is how a picture and a layer come together, and whatever is not pushed anew keeps
// its earlier content.
int ZRWinSoftRecord::PushMediaFrame(const RecordFrame* frame, int kind) {
  if (!frame || (kind != kRecordPicture && kind != kRecordLayer)) return -1;
  const int w = write_index_;
  WriteBuffer& b = buffers_[w];
  // Pairs with the release store in run: once this reads false, the thread has finished with the
  // buffer's pixels.
  if (b.ready.load(std::memory_order_acquire)) {
    LogWarrning("ZRWinSoftRecord PushMediaFrame This Frame is Not used.");
    return -1;
  }
  RecordFrame& d = b.frame;
  if (kind == kRecordPicture) {
    if (!fits(frame->pictureWidth, frame->pictureHeight)) return -1;
    // Stores are remade only when the size changes, so a steady stream copies into the same
    // memory.
    if (frame->pictureWidth != d.pictureWidth || frame->pictureHeight != d.pictureHeight) {
      LogWarrning("ZRWinSoftRecord Param Set WriteSeril(%d)：MediaW(%d) MediaH(%d)", w,
                  frame->pictureWidth, frame->pictureHeight);
      d.pictureWidth = frame->pictureWidth;
      d.pictureHeight = frame->pictureHeight;
      ReleaseRecord(w, kRecordPicture);
      InitRecord(w, kRecordPicture);
    }
    d.stretch = frame->stretch;
    const size_t bytes = draw::i420_size(d.pictureWidth, d.pictureHeight);
    // A zero-sized picture is a valid push: it takes the picture out of this buffer, and compose
    // then sends the layer alone.
    if (bytes == 0) return 0;
    // A store that could not be made, or no pixels: nothing to copy from
    // or into, so the frame is refused rather than half taken.
    if (b.picture.size() != bytes || !frame->picture) return -1;
    memcpy(b.picture.data(), frame->picture, bytes);
    return 0;
  }
  if (frame->layerWidth == 0 || frame->layerHeight == 0 ||
      !fits(frame->layerWidth, frame->layerHeight)) {
    LogError("ZRWinSoftRecord PushMediaFrame failed, Param is Invalied.LayerPtr(Dwn%p) LayerW(%d) "
             "LayerH(%d)MixRect.L(%d) MixRect.R(%d) MixRect.T(%d) MixRect.B(%d)",
             static_cast<const void*>(frame->layer), frame->layerWidth, frame->layerHeight,
             frame->mixLeft, frame->mixRight, frame->mixTop, frame->mixBottom);
    return -1;
  }
  if (frame->layerWidth != d.layerWidth || frame->layerHeight != d.layerHeight) {
    LogWarrning("ZRWinSoftRecord Param Set WriteSeril(%d)：LayerW(%d) LayerH(%d) "
                "MixRect(L%d T%d R%d B%d) ClipRect(L%d T%d R%d B%d)",
                w, frame->layerWidth, frame->layerHeight, frame->mixLeft, frame->mixTop,
                frame->mixRight, frame->mixBottom, frame->clipLeft, frame->clipTop,
                frame->clipRight, frame->clipBottom);
    d.layerWidth = frame->layerWidth;
    d.layerHeight = frame->layerHeight;
    if (frame->layer) {
      ReleaseRecord(w, kRecordLayer);
      InitRecord(w, kRecordLayer);
    }
  }
  // The rectangles are taken even when no pixels come along, so a push with a null layer can move
  // or crop the layer already stored.
  d.mixLeft = frame->mixLeft;
  d.mixTop = frame->mixTop;
  d.mixRight = frame->mixRight;
  d.mixBottom = frame->mixBottom;
  d.clipLeft = frame->clipLeft;
  d.clipTop = frame->clipTop;
  d.clipRight = frame->clipRight;
  d.clipBottom = frame->clipBottom;
  if (frame->layer && !b.layer.empty() && b.layer_width == d.layerWidth &&
      b.layer_height == d.layerHeight) {
    // Copies layerWidth * layerHeight * 4 bytes, so the caller's rows must be packed.
    memcpy(b.layer.data(), frame->layer, b.layer.size());
    // New pixels arrive straight. With an old flag left standing, compose would draw them without
    // converting them.
    b.premultiplied = false;
  }
  return 0;
}

void ZRWinSoftRecord::CommitFrame() {
  const uint64_t now = plat::monotonic_ms();
  ++committed_;
  if (now - committed_report_ms_ > kReportPeriodMs) {
    LogWarrning("ZRWinSoftRecord PushMediaFrame ReportFrameCount InFrameCount: %d.", committed_);
    committed_ = 0;
    committed_report_ms_ = now;
  }
  WriteBuffer& b = buffers_[write_index_];
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // The release publishes the pixels copied by the pushes, and the lock keeps wait_work from
    // missing the wake-up.
    b.ready.store(true, std::memory_order_release);
  }
  wake_.notify_one();
  // The thread steps read_index_ the same way, so frames are composed in the order of their
  // commits.
  write_index_ ^= 1;
}

// Waits for a hand-over in progress, since deliver holds the same mutex; a sink must therefore not
// call this from its callback. Null is refused, so a sink can be replaced but not removed.
int ZRWinSoftRecord::SetRecordCallBack(IZRMediaCallback* sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  LogMessage("ZRWinSoftRecord SetRecordCallBack Entry.");
  if (!sink) {
    LogError("ZRWinSoftRecord SetRecordCallBack failed, Invalied Param.");
    return -1;
  }
  sink_ = sink;
  LogMessage("ZRWinSoftRecord SetRecordCallBack Exit CallBackPtr(%p).", static_cast<void*>(sink));
  return 0;
}

// Accepted when this run has produced a picture or the buffer committed last is still waiting. The
// request is a single flag, so several made before the thread looks lead to one repeat.
int ZRWinSoftRecord::RepeatLastFrame() {
  if (!has_output_.load() && !buffers_[write_index_ ^ 1].ready.load(std::memory_order_acquire)) return -1;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    repeat_.store(true);
  }
  wake_.notify_one();
  return 0;
}

ZRWinSoftRecord::Work ZRWinSoftRecord::wait_work(WriteBuffer& b) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait(lock, [&] {
    return !running_.load() || b.ready.load(std::memory_order_acquire) || repeat_.load();
  });
  // Checked first, so a frame still waiting at a stop keeps its ready mark and is composed by the
  // next run.
  if (!running_.load()) return Work::kStop;
  // A committed frame goes first and answers a repeat asked for after its
  // commit: it is what the render would have had repeated.
  const bool frame = b.ready.load(std::memory_order_acquire);
  repeat_.store(false);
  return frame ? Work::kFrame : Work::kRepeat;
}

// Sleeps until the deadline and returns false if the record was stopped. A commit or repeat may
// wake it, but does not shorten the pause; the wake-up is not lost, because wait_work looks at the
// flags before it sleeps.
bool ZRWinSoftRecord::pause_until(uint64_t deadline_us) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  for (uint64_t now = plat::monotonic_us(); now < deadline_us && running_.load();
       now = plat::monotonic_us()) {
    wake_.wait_for(lock, std::chrono::microseconds(deadline_us - now), [&] { return !running_.load(); });
  }
  return running_.load();
}

// Builds the I420 frame in output_ and returns its length, 0 when there is nothing to send, or -1
// for a picture with zero stretch. The frame has the picture's size if there is a picture,
// otherwise the layer's.
long ZRWinSoftRecord::compose(WriteBuffer& b) {
  const RecordFrame& f = b.frame;
  const int w = f.pictureWidth;
  const int h = f.pictureHeight;
  const bool picture = w > 0 && h > 0;
  const int out_w = picture ? w : b.layer_width;
  const int out_h = picture ? h : b.layer_height;
  const size_t length = draw::i420_size(out_w, out_h);
  if (length == 0) return 0;
  try {
    // The store only grows, so its size can exceed the current frame; the returned length says how
    // much is valid.
    if (output_.size() < length) output_.resize(length);
  } catch (const std::bad_alloc&) {
    LogError("ZRWinSoftRecord Conductor mYUVFrameData malloc failed.");
    return 0;
  }
  if (!picture) {
    if (b.layer.empty() || b.layer_width != f.layerWidth || b.layer_height != f.layerHeight) {
      return 0;
    }
    // Taken alone, the layer is converted as pushed (straight).
    set_premultiplied(b, false);
    draw::argb_to_i420(b.layer.data(), b.layer_width * 4, b.layer_width, b.layer_height,
                       output_.data());
    return static_cast<long>(length);
  }
  if (b.picture.size() != length || !b.image.valid()) return 0;
  // The image is rebuilt from the stored I420 each time. Otherwise a buffer composed again would
  // still show the layer drawn into it before.
  draw::i420_to_argb(b.picture.data(), w, h, b.image.pixels(), b.image.stride());
  cairo_surface_mark_dirty(b.image.cairo());
  if (f.stretch == 0.0f) {
    LogError("ZRWinSoftRecord recordFun DrawImage failed. mPacket->mStreamStretcn(%f)",
             static_cast<double>(f.stretch));
    return -1;
  }
  // A layer whose store does not match the noted size is left out, and the picture goes out
  // without it.
  if (!b.layer.empty() && b.layer_width == f.layerWidth && b.layer_height == f.layerHeight) {
    set_premultiplied(b, true);
    cairo_surface_t* layer =
        draw::wrap_premultiplied(b.layer.data(), b.layer_width, b.layer_height, b.layer_width * 4);
    if (layer != nullptr) {
      // A failed draw is only logged; the frame is still converted and sent.
      if (!draw::draw_scaled(b.image.cairo(), layer, clip_of(f), mix_of(f))) {
        LogError("ZRWinSoftRecord recordFun DrawImage failed, Sts = %d.",
                 static_cast<int>(cairo_surface_status(b.image.cairo())));
      }
      cairo_surface_destroy(layer);
    }
  }
  draw::argb_to_i420(b.image.pixels(), b.image.stride(), w, h, output_.data());
  return static_cast<long>(length);
}

// Hands output_ to the sink once a full period has passed since the last hand-over began. It
// returns false only when a stop ends that wait.
bool ZRWinSoftRecord::deliver(long length, uint64_t period_us) {
  // Zero marks the first hand-over of a run, which goes out at once. At 25 fps, a frame ready 30
  // ms after the last hand-over waits the remaining 10 of 40; one that took longer than the period
  // does not wait.
  if (handed_us_ != 0 && !pause_until(handed_us_ + period_us)) return false;
  LogWarrning("ZRWinSoftRecord recordFun CallBack In.");
  {
    // Held through the call: a sink replaced by SetRecordCallBack is never
    // called after that call returned.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // The period counts from here, just before the sink sees the picture,
    // so that what the sink notes of its arrivals keeps the spacing.
    handed_us_ = plat::monotonic_us();
    // Without a sink, frames are still composed, paced and counted, so the buffers keep coming
    // free.
    if (sink_) {
      const uint64_t start = plat::monotonic_ms();
      // The sink gets a pointer into output_, which the next compose overwrites, so it must copy
      // what it wants to keep.
      sink_->OnMediaFrame(10, 0, output_.data(), static_cast<int>(length));
      const uint64_t used = plat::monotonic_ms() - start;
      if (used > kSlowSinkMs) {
        LogWarrning("ZRWinSoftRecord recordFun CallBack UsedTime %d.", static_cast<int>(used));
      }
    }
  }
  const uint64_t now = plat::monotonic_ms();
  ++delivered_;
  if (now - delivered_report_ms_ > kReportPeriodMs) {
    LogWarrning("ZRWinSoftRecord recordFun ReportFrameCount CallBack %d.", delivered_);
    delivered_ = 0;
    delivered_report_ms_ = now;
  }
  LogWarrning("ZRWinSoftRecord recordFun CallBack Out.");
  return true;
}

void ZRWinSoftRecord::run(int period_ms) {
  const uint64_t period_us = static_cast<uint64_t>(period_ms) * 1000;
  while (running_.load()) {
    WriteBuffer& b = buffers_[read_index_];
    const Work work = wait_work(b);
    if (work == Work::kStop) break;
    // The length can still be 0 here: a repeat may be accepted on the strength of a committed
    // frame that then composes to nothing.
    if (work == Work::kRepeat) {
      // The last picture again, from the output store as it stands.
      if (output_length_ > 0 && !deliver(output_length_, period_us)) break;
      continue;
    }
    const uint64_t t1 = plat::monotonic_ms();
    const long length = compose(b);
    const uint64_t t2 = plat::monotonic_ms();
    // The buffer is given back before the paced hand-over, as the result already lies in output_.
    // The caller can fill it while this thread waits out the period.
    b.ready.store(false, std::memory_order_release);
    if (length < 0) continue;  // zero stretch: wait for this buffer again
    read_index_ ^= 1;
    // output_length_ and the pixels in output_ stay untouched, so the previous picture can still
    // be repeated.
    if (length == 0) continue;
    output_length_ = length;
    has_output_.store(true);
    const int used = static_cast<int16_t>(t2 - t1);
    if (used >= period_ms) {
      LogWarrning("ZRWinSoftRecord recordFun UsedTime %d. t2-t1(%d).", used, used);
    }
    if (!deliver(length, period_us)) break;
  }
}

}  // namespace snapwriter
