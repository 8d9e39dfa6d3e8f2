/*
 * Composes video frames and still pictures into one I420 canvas at a steady rate and hands each
 * result to a sink. The update calls turn the caller's lists into tiles, and PushFrame queues a
 * copy of each frame on the tile it matches, so an update must come first. The thread begun by
 * Start moves one frame per tile into the slots, hides covered slots, draws the rest and calls the
 * sinks. list_lock_ guards tiles, queues and the block pool, slot_lock_ the slots while they are
 * drawn, and list_lock_ is taken first when both are held.
 */
#include "recording/blend/frame_blend_impl.h"

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "avcore/tracelog/trace_log.h"

namespace frameblend {
namespace {

constexpr size_t kPoolCap = 64;     // free blocks kept for reuse
constexpr int kLogEveryPushes = 3000;
constexpr int kLabelInset = 12;     // label offset from the tile's corner (luma)
// With both sides at this limit an I420 picture takes 402653184 bytes, which still fits the
// int32_t length given to OnMediaFrame.
constexpr int kMaxCanvasSide = 16384;

std::atomic<int> g_pushCounter{0};  // process-wide, like the log line it paces

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Chroma sides round up, so a 5x3 picture needs 15 + 2 * 3 * 2 = 27 bytes. The casts come before
// the products so that they are not computed in int.
size_t I420Bytes(int w, int h) {
  return size_t(w) * size_t(h) + 2 * size_t((w + 1) / 2) * size_t((h + 1) / 2);
}

LayoutRect LayoutOf(const BlendStreamInfo& info) {
  return {info.xPos, info.yPos, info.width, info.height};
}

// The first form of entry carries no zOrder, so it gets 0 here, and Update ignores zOrder when it
// compares entries of that form.
BlendStreamInfo2 Widen(const BlendStreamInfo& e) {
  BlendStreamInfo2 w{};
  w.fps = e.fps;
  w.srcWidth = e.srcWidth;
  w.srcHeight = e.srcHeight;
  w.width = e.width;
  w.height = e.height;
  w.xPos = e.xPos;
  w.yPos = e.yPos;
  w.zOrder = 0;
  w.keepAspect = e.keepAspect;
  w.streamID = e.streamID;
  w.mixValue = e.mixValue;
  std::memcpy(w.label, e.label, sizeof w.label);
  return w;
}

// Drops zOrder, which is why MakeTile copies it from the wide entry into Tile::zOrder separately.
BlendStreamInfo Narrow(const BlendStreamInfo2& e) {
  BlendStreamInfo n{};
  n.fps = e.fps;
  n.srcWidth = e.srcWidth;
  n.srcHeight = e.srcHeight;
  n.width = e.width;
  n.height = e.height;
  n.xPos = e.xPos;
  n.yPos = e.yPos;
  n.keepAspect = e.keepAspect;
  n.streamID = e.streamID;
  n.mixValue = e.mixValue;
  std::memcpy(n.label, e.label, sizeof n.label);
  return n;
}

// Planes of a tightly packed I420 picture.
struct Planes {
  const uint8_t *y, *u, *v;
  int w, h;
  int cw() const { return (w + 1) / 2; }
};
// Only points into data, which must outlive the result. For a 4x2 picture u starts at byte 8 and v
// at byte 10.
Planes PlanesOf(const uint8_t* data, int w, int h) {
  const uint8_t* u = data + size_t(w) * h;
  return {data, u, u + size_t((w + 1) / 2) * ((h + 1) / 2), w, h};
}

}  // namespace

// PushFrame stores the timestamp right behind the picture bytes. A 4x2 picture has length 12, so
// the timestamp sits at bytes 12 to 19, which need not be aligned for an int64_t; hence the
// memcpy.
int64_t FrameBlock::timestamp() const {
  int64_t ts;
  std::memcpy(&ts, bytes.data() + length, sizeof ts);
  return ts;
}

// One entry of the caller's lists together with what was prepared for it. Tiles are reached under
// list_lock_, and slots point at their picture and label, so a tile may go only after Update has
// cleared those pointers.
struct FrameBlend::Tile {
  Kind kind = Kind::kVideo;
  BlendStreamInfo info{};  // the tile's own copy
  int zOrder = 0;
  bool kept = false;
  // The value 2 is drawn as a half turn, any other as the frame comes.
  int rotation = 0;
  std::string path;
  bool placed = false;  // false: the tile shows nothing
  Placement placement;
  int srcW = 0, srcH = 0;     // the source the placement was made for
  I420Picture ownPicture;     // a loaded picture
  const I420Picture* picture = nullptr;  // own or built-in; null: none
  std::deque<BlockPtr> queue;
  I420Picture label;
};

// What the drawing code needs of the tile with the same index, copied by Gather. Drawing from
// slots under slot_lock_ leaves list_lock_ free, so PushFrame can go on queueing meanwhile.
struct FrameBlend::Slot {
  bool visible = false;
  bool isPicture = false;
  bool placed = false;
  Placement placement;
  int srcW = 0, srcH = 0;
  LayoutRect layout;
  int rotation = 0;
  BlockPtr frame;                        // owned until replaced
  const I420Picture* picture = nullptr;  // the tile's
  const I420Picture* label = nullptr;    // the tile's; null or empty: none
};

// An empty function selects the steady clock. Both the pacing and the stamps of the pictures come
// from this clock, so a caller's own must count milliseconds. The slots are made once and reused
// for the object's whole life.
FrameBlend::FrameBlend(std::function<int64_t()> now_ms) : now_ms_(now_ms ? std::move(now_ms) : SteadyMs) {
  for (auto& slot : slots_) slot = std::make_unique<Slot>();
}

FrameBlend::~FrameBlend() {
  // The owner should have stopped the mixer; a running thread would use
  // what is freed below, so it is stopped here rather than left running.
  bool running;
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    running = running_;
  }
  if (running) Stop();
}

// Stores the values unchecked. Start later refuses a canvas or rate it cannot use, and code that
// divides by fps or derives a bound from it raises it to at least 1.
int32_t FrameBlend::FrameBlendInit(const BlendParam* param) {
  if (param == nullptr) {
    LogError("[FrameBlend]: FrameBlendInit failed param is NULL");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    param_ = *param;
  }
  LogMessage("[FrameBlend]: FrameBlendInit success");
  return 0;
}

int32_t FrameBlend::SetMixParam(const BlendParam* param) {
  if (param == nullptr) {
    LogError("[FrameBlend]: SetMixParam failed, param is NULL");
    return -1;
  }
  if (param->fps < 1) {
    LogError("[FrameBlend]: SetMixParam failed, fps %d is below 1", param->fps);
    return -1;
  }
  bool running;
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    running = running_;
  }
  std::lock_guard<std::mutex> lock(param_lock_);
  // The canvas buffer and the thread's view of it are sized once in Start, so a new size has to
  // wait for a Stop. Other settings take effect with the next picture, because Run copies param_
  // on each pass.
  if (running && (param->width != canvasW_ || param->height != canvasH_)) {
    LogError("[FrameBlend]: SetMixParam failed, canvas size %dx%d cannot change while running",
             param->width, param->height);
    return -1;
  }
  param_ = *param;
  LogMessage("[FrameBlend]: SetMixParam success");
  return 0;
}

int32_t FrameBlend::GetMixParam(BlendParam* param) {
  if (param == nullptr) {
    LogError("[FrameBlend]: GetMixParam failed, param is NULL");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    *param = param_;
  }
  LogMessage("[FrameBlend]: GetMixParam success");
  return 0;
}

// Null is accepted and turns the record time calls off, unlike SetMediaCallback, which refuses
// null. Run works on a copy of the pointer, so a sink that was just replaced can still get the
// call of the pass in progress.
int32_t FrameBlend::SetRecordTimeSink(IRecordTimeSink* sink) {
  std::lock_guard<std::mutex> lock(param_lock_);
  recordTimeSink_ = sink;
  return 0;
}

int32_t FrameBlend::SetMediaCallback(IMediaCallback* sink) {
  if (sink == nullptr) {
    LogError("[FrameBlend]: SetMediaCallback failed, param is null");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    sink_ = sink;
  }
  LogMessage("[FrameBlend]: SetMediaCallback success");
  return 0;
}

// Takes the first free block with enough capacity, so the resize does not reallocate, and makes a
// new one otherwise. Returns null when memory runs out. Needs list_lock_, which guards pool_.
BlockPtr FrameBlend::TakeBlock(size_t bytes) {
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    if ((*it)->bytes.capacity() >= bytes) {
      BlockPtr block = std::move(*it);
      pool_.erase(it);
      block->bytes.resize(bytes);
      return block;
    }
  }
  try {
    auto block = std::make_unique<FrameBlock>();
    block->bytes.resize(bytes);
    return block;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Needs list_lock_. A null block is ignored, and once the pool holds kPoolCap blocks a further one
// is simply freed when it goes out of scope.
void FrameBlend::Release(BlockPtr block) {
  if (block && pool_.size() < kPoolCap) pool_.push_back(std::move(block));
}

// Copies the frame onto the queue of the first tile that agrees in fps, source size and stream id.
// The caller's buffer is free for reuse on return. A frame that matches no tile is refused, not
// kept for a later update.
int32_t FrameBlend::PushFrame(const BlendFrame* frame) {
  if (frame == nullptr) {
    LogError("[FrameBlend]: PushFrame failed, data is null");
    return -1;
  }
  // Refused frames count too, since this runs before the checks below. The 3000th push logs and
  // starts the count again.
  if (g_pushCounter.fetch_add(1) + 1 >= kLogEveryPushes) {
    g_pushCounter.store(0);
    LogMessage("[FrameBlend]: video push data, id = %d", frame->streamID);
  }
  const int w = frame->width, h = frame->height;
  // The sign of length is tested before the cast, which would turn a negative value into a huge
  // size. A 640x480 frame needs 307200 + 2 * 76800 = 460800 bytes; bytes beyond that are ignored.
  if (frame->data == nullptr || w <= 0 || h <= 0 || w > kMaxCanvasSide || h > kMaxCanvasSide ||
      frame->length < 0 || size_t(frame->length) < I420Bytes(w, h)) {
    LogError("[FrameBlend]: PushFrame failed, frame of stream %d is %dx%d with %d bytes", frame->streamID, w, h,
             frame->length);
    return -1;
  }
  BlendParam param;
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    param = param_;
  }
  if (frame->rotation == 2 && int64_t(w) * h > int64_t(param.width) * param.height) {
    LogError("[FrameBlend]: PushFrame failed, rotated frame %dx%d is larger than the canvas", w, h);
    return -1;
  }
  const size_t picture = I420Bytes(w, h);
  std::lock_guard<std::mutex> lock(list_lock_);
  if (tiles_.empty()) {
    LogError("[FrameBlend]: PushFrame failed, do not update");
    return -1;
  }
  Tile* tile = nullptr;
  for (auto& t : tiles_) {
    if (t->info.fps == frame->fps && t->info.srcHeight == h && t->info.srcWidth == w &&
        t->info.streamID == frame->streamID) {
      tile = t.get();
      break;
    }
  }
  if (tile == nullptr) {
    LogError("[FrameBlend]: PushFrame failed, can't find this stream id = %d", frame->streamID);
    return -1;
  }
  // Limits the backlog to about half a second by dropping the oldest frames. At 30 fps the bound
  // is 15, so the queue is cut to 15 and the new frame makes 16; at 1 fps the bound is 0 and only
  // the newest frame stays.
  const size_t bound = size_t(std::max(param.fps, 1) / 2);
  while (tile->queue.size() > bound) {
    Release(std::move(tile->queue.front()));
    tile->queue.pop_front();
  }
  tile->rotation = frame->rotation;
  // The extra eight bytes hold the timestamp behind the picture.
  BlockPtr block = TakeBlock(picture + sizeof(int64_t));
  if (!block) {
    LogError("[FrameBlend]: PushFrame failed, no memory for a frame of stream %d", frame->streamID);
    return -1;
  }
  block->width = w;
  block->height = h;
  block->length = picture;
  std::memcpy(block->bytes.data(), frame->data, picture);
  std::memcpy(block->bytes.data() + picture, &frame->timestamp, sizeof(int64_t));
  tile->queue.push_back(std::move(block));
  return 0;
}

// Builds a tile with everything that can be prepared once, so that drawing needs no loading, label
// rendering or placement. Returns null only if the tile itself cannot be allocated.
std::unique_ptr<FrameBlend::Tile> FrameBlend::MakeTile(const BlendStreamInfo2& entry, Kind kind, const char* path,
                                                       const char* name) {
  std::unique_ptr<Tile> tile(new (std::nothrow) Tile());
  if (!tile) return nullptr;
  tile->kind = kind;
  tile->info = Narrow(entry);
  tile->zOrder = entry.zOrder;
  int srcW = tile->info.srcWidth, srcH = tile->info.srcHeight;
  if (kind == Kind::kPicture) {
    if (path != nullptr && path[0] != '\0') {
      tile->path = path;
      // If loading fails, picture stays null and the tile still takes its place in the list, but
      // Draw skips its slot.
      if (GetPictureWH(path, &tile->ownPicture) && !tile->ownPicture.empty()) {
        tile->picture = &tile->ownPicture;
        tile->info.srcWidth = srcW = tile->ownPicture.width;
        tile->info.srcHeight = srcH = tile->ownPicture.height;
      }
    } else {
      // The caller's size stays the tile's key; the picture is placed at
      // its own size so that the crop never leaves it.
      tile->picture = &PlaceholderPicture();
      srcW = tile->picture->width;
      srcH = tile->picture->height;
    }
  }
  if (tile->info.label[0] != '\0') RenderLabel(tile->info.label, &tile->label);
  tile->srcW = srcW;
  tile->srcH = srcH;
  tile->placed = PlaceSource(LayoutOf(tile->info), srcW, srcH, FitModeOf(tile->info.keepAspect), &tile->placement);
  if (!tile->placed && (kind == Kind::kVideo || tile->picture != nullptr))
    LogError("[FrameBlend]: %s tile of stream %d has no area (source %dx%d, tile %dx%d)",
             kind == Kind::kVideo ? "video" : "picture", tile->info.streamID, srcW, srcH, tile->info.width,
             tile->info.height);
  // Protects the new tile from the removal pass of the update that made it.
  tile->kept = true;
  (void)name;
  return tile;
}

int32_t FrameBlend::UpdateVideoStreamInfo(const BlendStreamList* list) {
  return Update(list, Kind::kVideo, Form::kFirst, "UpdateVideoStreamInfo");
}
int32_t FrameBlend::UpdateVideoStreamInfo2(const BlendStreamList* list) {
  return Update(list, Kind::kVideo, Form::kSecond, "UpdateVideoStreamInfo2");
}
int32_t FrameBlend::UpdatePictureStreamInfo(const BlendStreamList* list) {
  return Update(list, Kind::kPicture, Form::kFirst, "UpdatePictureStreamInfo");
}
int32_t FrameBlend::UpdatePictureStreamInfo2(const BlendStreamList* list) {
  return Update(list, Kind::kPicture, Form::kSecond, "UpdatePictureStreamInfo2");
}

// Makes the tiles of one kind match the list and leaves the other kind's alone. It reads and
// checks the entries, counts the resulting tiles, hides the slots, then marks kept tiles, adds
// missing ones and removes the unmarked. A kept tile retains its queued frames, so repeating an
// unchanged list loses none of them.
int32_t FrameBlend::Update(const BlendStreamList* list, Kind kind, Form form, const char* name) {
  if (list == nullptr || list->count < 0 || (list->count > 0 && list->info == nullptr)) {
    LogError("[FrameBlend]: %s failed, update param is NULL", name);
    return -1;
  }
  // Every entry as a widened layout, with its picture path.
  struct Entry {
    BlendStreamInfo2 info;
    const char* path;
  };
  // Filled before any lock is taken, so a bad entry ends the call with the tiles untouched. The
  // paths still point into the caller's list, which must stay valid during the call.
  std::vector<Entry> entries;
  entries.reserve(size_t(list->count));
  for (int k = 0; k < list->count; ++k) {
    if (kind == Kind::kVideo) {
      if (form == Form::kFirst)
        entries.push_back({Widen(static_cast<const BlendStreamInfo*>(list->info)[k]), nullptr});
      else
        entries.push_back({static_cast<const BlendStreamInfo2*>(list->info)[k], nullptr});
      continue;
    }
    // A video list is an array of layouts, while each picture entry holds a path and a pointer to
    // its layout.
    const char* path;
    const void* layout;
    if (form == Form::kFirst) {
      const auto& e = static_cast<const BlendPictureInfo*>(list->info)[k];
      path = e.path, layout = e.info;
    } else {
      const auto& e = static_cast<const BlendPictureInfo2*>(list->info)[k];
      path = e.path, layout = e.info;
    }
    // A path without a terminator inside its array would send the later strcmp and string copy
    // past its end.
    if (layout == nullptr || strnlen(path, sizeof(PictureStreamInfo::path)) == sizeof(PictureStreamInfo::path)) {
      LogError("[FrameBlend]: %s failed, entry %d has no layout or an unterminated path", name, k);
      return -1;
    }
    entries.push_back({form == Form::kFirst ? Widen(*static_cast<const BlendStreamInfo*>(layout))
                                            : *static_cast<const BlendStreamInfo2*>(layout),
                       path});
  }

  // The tile fields an entry must equal to keep the tile.
  auto same = [&](const BlendStreamInfo& i, int zOrder, const char* path, const Entry& e) {
    if (kind == Kind::kPicture)
      return std::strcmp(path ? path : "", e.path ? e.path : "") == 0 && i.xPos == e.info.xPos &&
             i.yPos == e.info.yPos && i.height == e.info.height && i.width == e.info.width;
    // A difference in one of these fields makes a new tile, and the old one goes together with its
    // queued frames.
    return i.fps == e.info.fps && i.srcHeight == e.info.srcHeight && i.srcWidth == e.info.srcWidth &&
           i.streamID == e.info.streamID && i.height == e.info.height && i.width == e.info.width &&
           i.xPos == e.info.xPos && i.yPos == e.info.yPos && i.keepAspect == e.info.keepAspect &&
           (form == Form::kFirst || zOrder == e.info.zOrder);
  };
  auto matches = [&](const Tile& t, const Entry& e) {
    return t.kind == kind && same(t.info, t.zOrder, t.path.c_str(), e);
  };

  std::lock_guard<std::mutex> lock(list_lock_);
  // The tiles after the update: the other kind's, plus one per distinct
  // entry. More than the slots is refused before anything changes.
  {
    // With three picture tiles present, a video list of four entries, two of them equal, gives 3 +
    // 3 = 6. Equal entries count once because the second one finds the tile made for the first.
    size_t total = 0;
    for (auto& t : tiles_) total += t->kind != kind;
    std::vector<const Entry*> distinct;
    for (const Entry& e : entries) {
      bool seen = false;
      for (const Entry* d : distinct) seen = seen || same(Narrow(d->info), d->info.zOrder, d->path, e);
      if (!seen) distinct.push_back(&e);
    }
    total += distinct.size();
    if (total > size_t(kMaxTiles)) {
      LogError("[FrameBlend]: %s failed, %zu tiles are more than %d", name, total, kMaxTiles);
      return -1;
    }
  }
  {
    // Slot i mirrors tile i, and adding, removing or sorting can change which tile that is, so the
    // visible slots are emptied. Gather fills them again, but a video slot stays hidden until its
    // tile has a new frame. repaint_ makes the next Draw wipe what the old layout left on the
    // canvas.
    std::lock_guard<std::mutex> slots(slot_lock_);
    for (auto& slot : slots_) {
      if (!slot->visible) continue;
      Release(std::move(slot->frame));
      slot->picture = nullptr;
      slot->label = nullptr;
      slot->visible = false;
    }
    repaint_ = true;
  }
  // Only tiles named by an entry below get the mark back; the rest of this kind is removed further
  // down.
  for (auto& t : tiles_)
    if (t->kind == kind) t->kept = false;
  for (const Entry& e : entries) {
    Tile* found = nullptr;
    for (auto& t : tiles_) {
      if (matches(*t, e)) {
        found = t.get();
        break;
      }
    }
    if (found) {
      found->kept = true;
      continue;
    }
    std::unique_ptr<Tile> tile = MakeTile(e.info, kind, e.path, name);
    if (!tile) {
      LogError("[FrameBlend]: %s CreateNewStream failed", name);
      return -1;
    }
    tiles_.push_back(std::move(tile));
  }
  // A removed tile's slot may still hold its pointers while hidden; clear
  // every slot that points into a tile about to go.
  {
    std::lock_guard<std::mutex> slots(slot_lock_);
    for (auto& t : tiles_) {
      if (t->kind != kind || t->kept) continue;
      for (auto& slot : slots_) {
        if ((slot->picture && slot->picture == t->picture) || (slot->label && slot->label == &t->label)) {
          slot->picture = nullptr;
          slot->label = nullptr;
        }
      }
    }
  }
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if ((*it)->kind == kind && !(*it)->kept) {
      // The queued blocks go back to the pool for later frames.
      for (auto& block : (*it)->queue) Release(std::move(block));
      it = tiles_.erase(it);
    } else {
      ++it;
    }
  }
  // Slots are drawn in tile order, so a higher zOrder ends up on top. The stable sort keeps tiles
  // of equal zOrder in their present order, and the first form leaves the order as it is.
  if (form == Form::kSecond)
    std::stable_sort(tiles_.begin(), tiles_.end(), [](const auto& a, const auto& b) { return a->zOrder < b->zOrder; });
  LogMessage("[FrameBlend]: %s success", name);
  return 0;
}

// Moves at most one frame per video tile into its slot and refreshes the slot's copy of the tile.
// It takes list_lock_ itself, so the caller must not hold it.
void FrameBlend::Gather() {
  std::lock_guard<std::mutex> lock(list_lock_);
  const int n = int(std::min(tiles_.size(), size_t(kMaxTiles)));
  for (int i = 0; i < n; ++i) {
    Tile& tile = *tiles_[size_t(i)];
    Slot& slot = *slots_[size_t(i)];
    BlockPtr frame;
    if (tile.kind == Kind::kVideo) {
      // With nothing queued the slot keeps its last frame and state, so a slow stream repeats its
      // picture.
      if (tile.queue.empty()) continue;
      frame = std::move(tile.queue.front());
      tile.queue.pop_front();
    }
    // Frees the frame shown before. For a picture tile the new frame is null, so a slot that held
    // video is emptied of it.
    Release(std::move(slot.frame));
    slot.frame = std::move(frame);
    slot.isPicture = tile.kind == Kind::kPicture;
    slot.picture = slot.isPicture ? tile.picture : nullptr;
    slot.placed = tile.placed;
    slot.placement = tile.placement;
    slot.srcW = tile.srcW;
    slot.srcH = tile.srcH;
    slot.layout = LayoutOf(tile.info);
    slot.rotation = tile.rotation;
    // The address holds even when the list is sorted, since tiles_ moves pointers and not the
    // tiles.
    slot.label = tile.label.empty() ? nullptr : &tile.label;
    slot.visible = true;
  }
  gatheredTiles_ = n;
}

// Needs slot_lock_. A picture without image data hides nothing, nor does one that is already
// hidden, so of two pictures that would hide each other the one in the earlier slot stays. A
// hidden slot shows again once Gather refreshes it.
void FrameBlend::Hide(int n) {
  for (int j = 0; j < n; ++j) {
    const Slot& pic = *slots_[size_t(j)];
    if (!pic.visible || !pic.isPicture || pic.picture == nullptr) continue;
    for (int k = 0; k < n; ++k) {
      Slot& other = *slots_[size_t(k)];
      if (k != j && other.visible && PictureHides(pic.layout, other.layout)) other.visible = false;
    }
  }
}

// Scales the slot's frame, or its picture if it has no frame, into the placed rectangle and cuts
// it at the canvas's edges. One of the two must be set, which Draw checks.
void FrameBlend::DrawSlot(const Slot& slot, const CanvasView& canvas) {
  const int W = canvas.width, H = canvas.height;
  Planes src;
  if (slot.frame) {
    src = PlanesOf(slot.frame->bytes.data(), slot.frame->width, slot.frame->height);
  } else {
    src = PlanesOf(slot.picture->data.data(), slot.picture->width, slot.picture->height);
  }
  // The placement's crop is in pixels of the source it was made for, so it fits no other size.
  if (src.w != slot.srcW || src.h != slot.srcH || !slot.placed) return;
  if (slot.rotation == 2 && int64_t(src.w) * src.h <= int64_t(W) * H) {
    std::fill(scratch_.begin(), scratch_.end(), 0);
    uint8_t* y = scratch_.data();
    uint8_t* u = y + size_t(src.w) * src.h;
    uint8_t* v = u + size_t(src.cw()) * ((src.h + 1) / 2);
    libyuv::I420Rotate(src.y, src.w, src.u, src.cw(), src.v, src.cw(), y, src.w, u, src.cw(), v, src.cw(), src.w,
                       src.h, libyuv::kRotate180);
    src = PlanesOf(scratch_.data(), src.w, src.h);
  }
  const Placement& p = slot.placement;
  // The crop is taken off both sides, so a 640 wide source with cropX 80 leaves 480 columns.
  const int64_t rw = src.w - 2 * p.cropX, rh = src.h - 2 * p.cropY;
  const int64_t dw = p.right - p.left, dh = p.bottom - p.top;
  if (rw <= 0 || rh <= 0 || dw <= 0 || dh <= 0) return;
  // The part of the picture rectangle on the canvas, and the source part
  // that lands there.
  const int cl = std::max(p.left, 0), cr = std::min(p.right, W);
  const int ct = std::max(p.top, 0), cb = std::min(p.bottom, H);
  if (cl >= cr || ct >= cb) return;
  // Maps the visible edges back to the source. With left -100, right 300, no crop and a 640 wide
  // source, cl is 0 and cr 300, so sx0 is 100 * 640 / 400 = 160 and sx1 is 640. The products are
  // 64-bit to avoid overflow.
  const int sx0 = p.cropX + int((cl - p.left) * rw / dw), sx1 = p.cropX + int((cr - p.left) * rw / dw);
  const int sy0 = p.cropY + int((ct - p.top) * rh / dh), sy1 = p.cropY + int((cb - p.top) * rh / dh);
  if (sx1 <= sx0 || sy1 <= sy0) return;
  // Source chroma rows are rounded up for odd widths, while the canvas uses W / 2 and H / 2, which
  // is exact because Start insists on even sides.
  const int cw = src.cw();
  uint8_t* y = canvas.data;
  uint8_t* u = y + size_t(W) * H;
  uint8_t* v = u + size_t(W / 2) * (H / 2);
  libyuv::I420Scale(src.y + size_t(sy0) * src.w + sx0, src.w, src.u + size_t(sy0 / 2) * cw + sx0 / 2, cw,
                    src.v + size_t(sy0 / 2) * cw + sx0 / 2, cw, sx1 - sx0, sy1 - sy0,
                    y + size_t(ct) * W + cl, W, u + size_t(ct / 2) * (W / 2) + cl / 2, W / 2,
                    v + size_t(ct / 2) * (W / 2) + cl / 2, W / 2, cr - cl, cb - ct, libyuv::kFilterBilinear);
}

namespace {

// Copies the label opaque onto the tile's top-left corner, cut at the
// canvas's edges.
void CopyLabel(const I420Picture& label, const LayoutRect& at, const CanvasView& canvas) {
  const int W = canvas.width, H = canvas.height;
  auto copy = [](const uint8_t* from, int fromStride, int rows, int cols, uint8_t* to, int toStride, int toW, int toH,
                 int row0, int col0) {
    for (int r = 0; r < rows; ++r) {
      int row = row0 + r;
      if (row < 0 || row >= toH) continue;
      // Clips the columns. On a 1280 wide canvas a 100 wide label at column 1232 copies 48
      // columns; at column -8 it starts with the label's column 8.
      int c0 = std::max(col0, 0), c1 = std::min(col0 + cols, toW);
      if (c0 < c1) std::memcpy(to + size_t(row) * toStride + c0, from + size_t(r) * fromStride + (c0 - col0), size_t(c1 - c0));
    }
  };
  const int lw = label.width, lh = label.height;
  uint8_t* u = canvas.data + size_t(W) * H;
  uint8_t* v = u + size_t(W / 2) * (H / 2);
  copy(label.y(), lw, lh, lw, canvas.data, W, W, H, at.y + kLabelInset, at.x + kLabelInset);
  // Position and inset are halved for chroma. A tile at x 10 has its label at luma column 22 and
  // chroma column 11.
  copy(label.u(), lw / 2, lh / 2, lw / 2, u, W / 2, W / 2, H / 2, at.y / 2 + kLabelInset / 2, at.x / 2 + kLabelInset / 2);
  copy(label.v(), lw / 2, lh / 2, lw / 2, v, W / 2, W / 2, H / 2, at.y / 2 + kLabelInset / 2, at.x / 2 + kLabelInset / 2);
}

}  // namespace

// Needs slot_lock_. Paints the slots in index order, each with its border and then its label on
// top, and returns the indices it painted. The canvas is not cleared between pictures unless
// repaint_ asks for it.
std::vector<int> FrameBlend::Draw(const CanvasView& canvas, const BlendParam& param) {
  std::vector<int> drawn;
  if (repaint_) {
    PaintBackground(canvas);
    repaint_ = false;
  }
  // Slots past the gathered tiles are not visible, because the tile count changes only in Update,
  // which hides them all.
  for (int i = 0; i < kMaxTiles; ++i) {
    const Slot& slot = *slots_[size_t(i)];
    if (!slot.visible || (!slot.frame && slot.picture == nullptr)) continue;
    DrawSlot(slot, canvas);
    if (param.borderWidth > 0)
      MapImage(canvas, param.borderWidth, param.borderColor, slot.layout.w, slot.layout.h, slot.layout.x,
               slot.layout.y);
    if (slot.label != nullptr) CopyLabel(*slot.label, slot.layout, canvas);
    drawn.push_back(i);
  }
  return drawn;
}

// Composes one picture without the thread. The canvas must hold a full I420 picture of the current
// parameters' size. It uses the same slots and scratch_ as Run, so it is meant for a mixer that is
// not running.
std::vector<int> FrameBlend::ComposeOnce(uint8_t* canvas) {
  BlendParam param;
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    param = param_;
  }
  if (scratch_.size() < I420Bytes(param.width, param.height)) scratch_.assign(I420Bytes(param.width, param.height), 0);
  Gather();
  std::lock_guard<std::mutex> lock(slot_lock_);
  repaint_ = false;  // the caller's canvas keeps what it holds
  Hide(gatheredTiles_);
  return Draw(CanvasView{canvas, param.width, param.height}, param);
}

// Calling it on a running mixer succeeds and changes nothing. run_lock_ is held throughout, so the
// new thread waits at its first check of running_ until Start is done.
int32_t FrameBlend::Start() {
  std::lock_guard<std::mutex> lock(run_lock_);
  if (running_) {
    LogMessage("[FrameBlend]: FrameBlend is already started");
    return 0;
  }
  BlendParam param;
  {
    std::lock_guard<std::mutex> plock(param_lock_);
    param = param_;
  }
  if (param.fps < 1 || param.width <= 0 || param.height <= 0 || param.width % 2 || param.height % 2 ||
      param.width > kMaxCanvasSide || param.height > kMaxCanvasSide) {
    LogError("[FrameBlend]: Start failed, canvas %dx%d at %d fps cannot be made", param.width, param.height,
             param.fps);
    return -1;
  }
  const size_t bytes = I420Bytes(param.width, param.height);
  try {
    canvas_.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    LogError("[FrameBlend]: Start field, malloc m_mixedBuf failed");
    return -1;
  }
  try {
    scratch_.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    canvas_ = {};
    LogError("[FrameBlend]: Start field, malloc dst failed");
    return -1;
  }
  {
    std::lock_guard<std::mutex> plock(param_lock_);
    canvasW_ = param.width;
    canvasH_ = param.height;
  }
  // Gives the first picture a background even when there are no tiles, so a pending repaint can be
  // dropped.
  PaintBackground(CanvasView{canvas_.data(), param.width, param.height});
  {
    std::lock_guard<std::mutex> slots(slot_lock_);
    repaint_ = false;
  }
  // Set before the thread exists, because Run ends as soon as it finds this false.
  running_ = true;
  try {
    thread_ = std::thread([this, t0 = now_ms_()] { Run(t0); });
  } catch (const std::system_error&) {
    running_ = false;
    canvas_ = {};
    scratch_ = {};
    LogError("[FrameBlend]: Create thread failed");
    return -1;
  }
  LogMessage("[FrameBlend]: Start success!");
  return 0;
}

int32_t FrameBlend::Stop() {
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    if (!running_) {
      LogMessage("[FrameBlend]: FrameBlend is already stopped");
      return -1;
    }
    running_ = false;
  }
  // Ends the wait between pictures early. run_lock_ has to be free by now, since Run takes it on
  // each pass and the join would otherwise never return. The buffers are freed only after the join
  // because the thread draws into them.
  run_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  canvas_ = {};
  scratch_ = {};
  {
    std::lock_guard<std::mutex> plock(param_lock_);
    canvasW_ = canvasH_ = 0;
  }
  LogMessage("[FrameBlend]: Stop success");
  return 0;
}

// Makes one picture per pass until running_ turns false. The time t0 is when the mixer started,
// and all later due times are counted from it.
void FrameBlend::Run(int64_t t0) {
  LogMessage("[FrameBlend]: FrameBlendThreadFun is running");
  emitted_ = 0;
  int64_t stamp = INT64_MIN;  // the last picture's
  // The size is read without param_lock_, as it is set before the thread starts and reset only
  // after it has been joined.
  const CanvasView canvas{canvas_.data(), canvasW_, canvasH_};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(run_lock_);
      if (!running_) break;
    }
    BlendParam param;
    IMediaCallback* sink;
    IRecordTimeSink* recordTimeSink;
    {
      std::lock_guard<std::mutex> lock(param_lock_);
      param = param_;
      sink = sink_;
      recordTimeSink = recordTimeSink_;
    }
    Gather();
    // Becomes the latest timestamp among the video frames on show, and keeps this value when none
    // is visible.
    int64_t shows = IRecordTimeSink::kNoRecordTime;
    {
      std::lock_guard<std::mutex> lock(slot_lock_);
      Hide(gatheredTiles_);
      Draw(canvas, param);
      for (int i = 0; i < gatheredTiles_; ++i) {
        const Slot& slot = *slots_[size_t(i)];
        if (slot.visible && !slot.isPicture && slot.frame) shows = std::max(shows, slot.frame->timestamp());
      }
    }
    ++emitted_;
    // Every picture gets a stamp of its own: a mixer running late composes
    // the pictures it owes back to back, often within one millisecond, and
    // downstream a stamp names one picture (the encoder's output is cut
    // into pictures, and the file's start picked, by stamp).
    stamp = std::max(now_ms_(), stamp + 1);
    // The sinks are called with no lock held, so they may call the setters, but not Stop, which
    // would join the thread it runs on. The next pass draws into the same canvas, so a sink must
    // copy whatever it wants to keep.
    if (recordTimeSink) recordTimeSink->OnRecordTime(0, stamp, shows);
    if (sink) sink->OnMediaFrame(1, 0, canvas_.data(), int32_t(canvas_.size()), stamp);
    // Due times come from the total count, so rounding does not add up: at 30 fps they are t0 +
    // 33, 66 and 100 ms. A pass that is late skips the wait.
    const int64_t next = int64_t(emitted_ * 1000 / uint64_t(std::max(param.fps, 1))) + t0;
    const int64_t wait = next - now_ms_();
    std::unique_lock<std::mutex> lock(run_lock_);
    if (wait > 0) run_cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return !running_; });
  }
}

// Copies plain values under list_lock_, so the result stays usable after tiles change. A tile that
// could not be placed reports an empty Placement.
std::vector<FrameBlend::TileView> FrameBlend::Tiles() {
  std::lock_guard<std::mutex> lock(list_lock_);
  std::vector<TileView> out;
  for (auto& t : tiles_) {
    out.push_back({t->kind == Kind::kPicture, t->info.streamID, t->zOrder, t->placed ? t->placement : Placement{},
                   t->queue.size(), t->picture ? t->picture->width : 0, t->picture ? t->picture->height : 0,
                   t->label.width, t->label.height});
  }
  return out;
}

}  // namespace frameblend
