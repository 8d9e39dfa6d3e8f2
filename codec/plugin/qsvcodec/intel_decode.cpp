/*
 * Decodes pushed H.264 or HEVC data on the Intel runtime and hands NV12 pictures to a callback.
 * The pushing thread appends data to one bitstream buffer, opens the decoder at the first key
 * frame and submits decode work; finished surfaces go through a queue to a worker thread, which
 * waits for each, copies it into a packed picture and calls the host. The mutex guards the queue,
 * the hold flags and the running flag. Init must succeed before frames are accepted, and Release
 * undoes it.
 */
#include "intel_decode.h"

#include <mfx/mfxplugin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "codec/codec_types.h"
#include "codec_names.h"
#include "param_rules.h"

namespace qsvcodec {
namespace {

constexpr const char* kSource = "IntelDecode.cpp";
// Larger than any picture the runtime decodes; guards our own allocation.
constexpr mfxU16 kMaxSurfaceSide = 16384;

// The session keeps a reference to this table, so it has to have static lifetime. The format
// strings must match the argument order given with HardwareSession::Names.
const HardwareSession::Names kSessionNames{
    kSource,
    "IntelDecode::Init",
    "%s, %s MFXVideoSession init failed, cannot get hard decode version, line: %d",
    "%s, %s IntelDecodee version major:%d, minor:%d",
    "%s : %s may not support hevc hard decode, line: %d",
    "%s : %s do not support hevc hard decode, line: %d"};

// Types other than these two are decoded as H.264.
bool is_hevc(uint32_t type) {
  return type == codec::kTypeHevcHard || type == codec::kTypeHevcSoft;
}

}  // namespace

IntelDecode::IntelDecode(void* user, const codec::CodecLogger& log, const MfxApi& api,
                         Variant variant)
    : user_(user), log_(log), api_(api), variant_(variant), session_(api, log, kSessionNames) {
  log_.message("%s : IntelDecode construction success", kSource);
}

IntelDecode::~IntelDecode() {
  // A host that did not release still gets its worker joined and the
  // runtime closed.
  if (initialised_ || session_.is_open()) Release();
  log_.message("%s : IntelDecode deconstruction success", kSource);
}

bool IntelDecode::check_param(const VideoCodecParam* param) {
  if (param == nullptr) {
    log_.error("%s : %s invalid video encode param, line: %d", kSource, "IntelDecode::Init",
               __LINE__);
    return false;
  }
  log_.message("%s : %s VideoDecodeInit param : type=%s, width=%d, height=%d", kSource,
               "IntelDecode::check_video_dec_param", x264plug::type_name(param->type),
               param->width, param->height);
  // Even sides are required because NV12 stores one chroma row for two luma rows and one chroma
  // pair for two columns. The upper bound also keeps the picture size computed in Init small.
  if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
      param->height % 2 != 0 || param->width > kMaxSurfaceSide ||
      param->height > kMaxSurfaceSide)
    return false;
  params_.width = param->width;
  params_.height = param->height;
  params_.fps = param->fps;
  params_.bitrate = param->bitrate;
  params_.pix_fmt = param->pix_fmt;
  params_.skip = param->skip;
  return true;
}

// Returns 0 at once when already initialised, without looking at `param`. Otherwise the failures
// are -1 for bad parameters, the session's own code, -13 when no HEVC plug-in loads and -4 when
// the worker cannot start. Once the session has been tried, each failure path runs Release, so
// Init can be tried again. The decoder itself is not opened here, since that needs a stream
// header.
int32_t IntelDecode::Init(const VideoCodecParam* param) {
  if (initialised_) return 0;
  log_.message("%s : %s Start", kSource, "IntelDecode::Init");
  if (!check_param(param)) return -1;
  mfxVersion runtime{};
  if (int32_t result = session_.open(runtime); result != 0) {
    Release();
    return result;
  }
  bitstream_data_.assign(kBitstreamBytes, 0);
  bitstream_ = mfxBitstream{};
  bitstream_.Data = bitstream_data_.data();
  bitstream_.MaxLength = kBitstreamBytes;
  width_ = params_.width;
  height_ = params_.height;
  // Luma plus half as much chroma: 1920x1080 takes 3110400 bytes. The size stays fixed until
  // Release, and copy_picture rejects pictures of other dimensions.
  picture_.assign(size_t(width_) * size_t(height_) * 3 / 2, 0);

  if (is_hevc(params_.type) && !session_.load_hevc(MFX_PLUGINID_HEVCD_HW, MFX_PLUGINID_HEVCD_SW)) {
    Release();
    return -13;
  }
  if (!start_worker()) {
    log_.error("%s : %s Start Failed, line: %d", kSource, "IntelDecode::Init", __LINE__);
    Release();
    return -4;
  }
  // Set last, so PushVideoFrame turns frames away until the session, the buffers and the worker
  // are all in place.
  initialised_ = true;
  log_.message("%s : %s Success", kSource, "IntelDecode::Init");
  return 0;
}

bool IntelDecode::start_worker() {
  log_.message("%s, %s Start", kSource, "IntelDecode::Start");
  {
    std::lock_guard lock(mutex_);
    // Set before the thread exists, because a worker that finds the flag false returns at once.
    running_ = true;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    running_ = false;
    log_.error("%s : %s Create Thread failed, line: %d", kSource, "IntelDecode::Start",
               __LINE__);
    return false;
  }
  log_.message("%s, %s Success", kSource, "IntelDecode::Start");
  return true;
}

// Ends the worker but keeps the session, the decoder and initialised_. Further pushes are then
// refused because running_ is false, and Init returns early until Release has run. Returns 1 when
// there is nothing to stop. It must not be called from the frame callback, which runs on the
// worker, as a thread cannot join itself.
int32_t IntelDecode::Stop() {
  if (!initialised_ && !worker_.joinable()) return 1;
  log_.message("%s, %s Stop", kSource, "IntelDecode::Stop");
  {
    std::lock_guard lock(mutex_);
    // Changed under the lock so that the worker cannot test the condition, miss the notification
    // and then sleep for good.
    running_ = false;
  }
  wake_.notify_all();
  // Can take long: a worker inside SyncOperation first finishes that wait, which is bounded by
  // kSyncWaitMs, five minutes. Pictures still queued are not delivered.
  if (worker_.joinable()) worker_.join();
  log_.message("%s, %s Success", kSource, "IntelDecode::Stop");
  return 0;
}

// Also serves as the clean-up for a failed Init, so each step copes with things that were never
// set up. The order matters: the worker ends before its surfaces go, the decoder closes before the
// memory it writes to is freed, and the session closes last. No push may be running meanwhile,
// since PushVideoFrame does not hold the lock while it decodes.
int32_t IntelDecode::Release() {
  log_.message("%s, %s Start", kSource, "IntelDecode::Release");
  Stop();
  initialised_ = false;
  header_decoded_ = false;
  {
    // The surfaces these point at go below.
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  if (decoder_open_ && session_.is_open()) api_.DecodeClose(session_.get());
  decoder_open_ = false;
  free_surfaces();
  bitstream_data_.clear();
  bitstream_data_.shrink_to_fit();
  bitstream_ = mfxBitstream{};
  picture_.clear();
  picture_.shrink_to_fit();
  session_.close();
  log_.message("%s, %s Success", kSource, "IntelDecode::Release");
  return 0;
}

// The window is ignored; pictures leave through the frame callback alone.
int32_t IntelDecode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "IntelDecode::SetDisplayWindow");
  return 0;
}

// Reports success but leaves the caller's pointer unwritten.
int32_t IntelDecode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "IntelDecode::GetDisplayWindow");
  return 0;
}

int32_t IntelDecode::SetCodecParam(const VideoCodecParam* param) {
  // Release clears header_decoded_, so a new Init reads the header again.
  return x264plug::apply_codec_param(*this, params_, initialised_, param, log_, kSource,
                                     "IntelDecode::SetCodecParam", "%s : %s Set Param Success");
}

int32_t IntelDecode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) {
    log_.error("%s : %s Invalid param, line: %d", kSource, "IntelDecode::GetCodecParam",
               __LINE__);
    return -1;
  }
  // Pictures are delivered as NV12 whatever format was asked for; the change stays in params_.
  params_.pix_fmt = codec::kPixNv12;
  *param = params_;
  log_.message("%s : %s Get Param Success", kSource, "IntelDecode::GetCodecParam");
  return 0;
}

// The worker loads the frame callback anew for each picture, so a replacement takes effect from
// the next one, and null drops pictures silently.
void IntelDecode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  frame_callback_.store(frame);
  error_callback_.store(error);
}

// Moves the bytes the runtime has not consumed to the front and appends the new frame. With
// DataOffset 700 and DataLength 300, those 300 bytes move to position 0, a 5000-byte frame lands
// at 300 and DataLength becomes 5300. A frame that does not fit is dropped whole and the leftover
// bytes stay.
bool IntelDecode::load_next_frame(const VCodecBuffer& frame) {
  if (frame.data == nullptr || frame.length < 0 || bitstream_data_.empty()) {
    log_.error("%s : %s Invalid param, line: %d", kSource, "IntelDecode::load_next_frame",
               __LINE__);
    return false;
  }
  // The runtime reports what it consumed; never trust it past the buffer.
  uint32_t offset = std::min(bitstream_.DataOffset, kBitstreamBytes);
  uint32_t pending = std::min(bitstream_.DataLength, kBitstreamBytes - offset);
  // memmove, because the old and new ranges may overlap.
  std::memmove(bitstream_data_.data(), bitstream_data_.data() + offset, pending);
  bitstream_.DataOffset = 0;
  bitstream_.DataLength = pending;
  if (kBitstreamBytes - pending < uint32_t(frame.length)) {
    log_.error("IntelDecode::load_next_frame bitstream to large : %d", frame.length);
    return false;
  }
  std::memcpy(bitstream_data_.data() + pending, frame.data, size_t(frame.length));
  bitstream_.DataLength = pending + uint32_t(frame.length);
  return true;
}

// Runs the whole decode submission on the caller's thread. Pushes must come one at a time, because
// bitstream_ is used without the lock.
void IntelDecode::PushVideoFrame(const VCodecBuffer* frame) {
  if (!initialised_) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  if (frame == nullptr) {
    log_.error("%s :%s invalid video buffer, line: %d", kSource, "IntelDecode::PushVideoFrame",
               __LINE__);
    return;
  }
  if (frame->data == nullptr || frame->length < 0) {
    log_.error("%s :%s invalid video buffer param, line: %d", kSource,
               "IntelDecode::PushVideoFrame", __LINE__);
    return;
  }
  // Decoding can only begin where the stream headers are, so frames before the first key frame are
  // refused.
  if (frame->keyFrame == 0 && !header_decoded_) {
    log_.error("%s :%s video decode has not init, line: %d", kSource,
               "IntelDecode::PushVideoFrame", __LINE__);
    return;
  }
  bitstream_.TimeStamp = frame->timestamp;
  // The flag tells the runtime that the buffer holds a whole frame, so it need not wait for the
  // start of the next one before decoding.
  bitstream_.DataFlag = variant_.complete_frames ? MFX_BITSTREAM_COMPLETE_FRAME : 0;
  if (!load_next_frame(*frame)) {
    log_.error("%s :%s load next frame failed, line: %d", kSource, "IntelDecode::PushVideoFrame",
               __LINE__);
    return;
  }
  if (!header_decoded_) {
    // On failure header_decoded_ stays false, so the next frame accepted must again be a key frame
    // and the opening is tried anew.
    if (decode_head_and_init() != MFX_ERR_NONE) return;
    header_decoded_ = true;
  }
  decode_loop();
}

// Reads the stream header, has the runtime check the parameters, allocates the surfaces and opens
// the decoder, in that order, because each step uses the result of the one before. Only
// DecodeHeader must return exactly MFX_ERR_NONE; after the later calls positive codes, which are
// warnings, let the opening go on.
mfxStatus IntelDecode::decode_head_and_init() {
  video_params_.mfx.CodecId = is_hevc(params_.type) ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
  mfxStatus status = api_.DecodeHeader(session_.get(), &bitstream_, &video_params_);
  if (status != MFX_ERR_NONE) return status;
  // DecodeHeader fills in the stream's own values; these lines then fix the output as progressive
  // NV12 in system memory, the layout that allocate_surfaces and copy_picture work with.
  video_params_.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
  video_params_.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  video_params_.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  video_params_.AsyncDepth = 1;
  video_params_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  // An earlier attempt may have failed after allocating, and its surfaces would no longer match.
  free_surfaces();
  status = api_.DecodeQuery(session_.get(), &video_params_, &video_params_);
  if (status < MFX_ERR_NONE) {
    log_.error("%s, %s Query Failed, line: %d", kSource, "IntelDecode::decode_head_and_init",
               __LINE__);
    return status;
  }
  request_ = mfxFrameAllocRequest{};
  status = api_.DecodeQueryIOSurf(session_.get(), &video_params_, &request_);
  if (status < MFX_ERR_NONE) {
    log_.error("%s, %s QueryIOSurf failed, sts =%d line: %d", kSource,
               "IntelDecode::decode_head_and_init", status, __LINE__);
    return status;
  }
  // A suggestion of 3 becomes 5, while 12 stays 12. The larger count is written back because
  // allocate_surfaces reads it from the request.
  mfxU16 count = std::max<mfxU16>(request_.NumFrameSuggested, kMinSurfaces);
  request_.NumFrameMin = request_.NumFrameSuggested = count;
  log_.message("[%p] : Decoder suggested surface num : %d", static_cast<void*>(this), count);
  status = allocate_surfaces();
  if (status < MFX_ERR_NONE) {
    log_.error("%s, %s init decode surfaces failed, sts=%d line: %d", kSource,
               "IntelDecode::decode_head_and_init", status, __LINE__);
    return status;
  }
  status = api_.DecodeInit(session_.get(), &video_params_);
  if (status < MFX_ERR_NONE) {
    log_.error("%s, %s decode init failed, sts=%d, line: %d", kSource,
               "IntelDecode::decode_head_and_init", status, __LINE__);
    return status;
  }
  decoder_open_ = true;
  log_.message("%s, %s decode init success", kSource, "IntelDecode::decode_head_and_init");
  return MFX_ERR_NONE;
}

// Our system-memory allocator: one NV12 buffer per surface, pitch = width.
mfxStatus IntelDecode::allocate_surfaces() {
  const mfxFrameInfo& info = video_params_.mfx.FrameInfo;
  if (info.Width == 0 || info.Height == 0 || info.Width > kMaxSurfaceSide ||
      info.Height > kMaxSurfaceSide || info.Width % 2 != 0 || info.Height % 2 != 0)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  // Uses the coded size, not the cropped one: 1920x1088 gives 3133440 bytes per surface, with
  // chroma starting at byte 2088960.
  size_t bytes = size_t(info.Width) * info.Height * 3 / 2;
  try {
    surface_memory_.resize(request_.NumFrameSuggested);
    std::lock_guard lock(mutex_);
    held_.assign(request_.NumFrameSuggested, 0);
    // The vector must not grow once decoding starts: the runtime and the queue keep pointers to
    // its elements.
    surfaces_.assign(request_.NumFrameSuggested, mfxFrameSurface1{});
    for (size_t i = 0; i < surfaces_.size(); ++i) {
      surface_memory_[i].assign(bytes, 0);
      mfxFrameSurface1& surface = surfaces_[i];
      surface.Info = info;
      surface.Data.Y = surface_memory_[i].data();
      surface.Data.UV = surface.Data.Y + size_t(info.Width) * info.Height;
      surface.Data.Pitch = info.Width;
    }
  } catch (const std::bad_alloc&) {
    // The lock taken inside the try block is already released by unwinding here, so free_surfaces
    // can take the mutex again.
    free_surfaces();
    return MFX_ERR_MEMORY_ALLOC;
  }
  log_.message("[%p] : Decoder actual surface num : %d", static_cast<void*>(this),
               int(surfaces_.size()));
  return MFX_ERR_NONE;
}

void IntelDecode::free_surfaces() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  surfaces_.clear();
  surface_memory_.clear();
}

// A surface is free when neither side needs it: Locked counts the runtime's uses, and held_ marks
// a picture the worker has yet to copy. The surface is not reserved by this call, which works
// because only the pushing thread asks for one.
mfxFrameSurface1* IntelDecode::free_surface() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < surfaces_.size(); ++i)
    if (surfaces_[i].Data.Locked == 0 && held_[i] == 0) return &surfaces_[i];
  return nullptr;
}

// Returns surfaces_.size() for a null or foreign pointer, so callers must compare the result
// before indexing with it.
size_t IntelDecode::index_of(const mfxFrameSurface1* surface) const {
  if (surfaces_.empty() || surface < surfaces_.data() ||
      surface >= surfaces_.data() + surfaces_.size())
    return surfaces_.size();
  return size_t(surface - surfaces_.data());
}

// Submits the buffered data until the runtime reports a negative status. Asking for more data is
// one of these and is the normal way out; the unconsumed bytes then wait in bitstream_ for the
// next push. Success and warnings go round again, as the buffer may hold more frames.
void IntelDecode::decode_loop() {
  for (;;) {
    mfxFrameSurface1* work = free_surface();
    if (work == nullptr && !surfaces_.empty()) {
      // One pause gives the worker time to copy a picture and give its surface back. If none is
      // free after that, the push ends.
      std::this_thread::sleep_for(kSurfaceWait);
      work = free_surface();
    }
    if (work == nullptr) {
      log_.error("[%p] : Video decoder has no available surfaces", static_cast<void*>(this));
      return;
    }
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxStatus status = api_.DecodeFrameAsync(session_.get(), &bitstream_, work, &out, &sync);
    // Repeats the same submission after a pause of one millisecond each time. The limit keeps a
    // stuck device from blocking the host's thread for ever.
    for (int waits = 1; status == MFX_WRN_DEVICE_BUSY; ++waits) {
      if (waits > kMaxBusyWaits) {
        log_.error("[%p] : Hard ware decoder stays busy, push ends", static_cast<void*>(this));
        return;
      }
      std::this_thread::sleep_for(kBusyWait);
      if (waits % 20 == 0)
        log_.error("[%p] : Hard ware decoder is busy now, wait time : %d",
                   static_cast<void*>(this), waits);
      status = api_.DecodeFrameAsync(session_.get(), &bitstream_, work, &out, &sync);
    }
    // Only our own surfaces are queued: the runtime hands back one of them.
    if (size_t index = index_of(out); sync != nullptr && index < surfaces_.size()) {
      {
        std::lock_guard lock(mutex_);
        // Marked in the same locked step as the queueing; otherwise the worker could clear the
        // mark before it was set, and the surface would stay held.
        held_[index] = 1;
        queue_.push_back({out, sync});
      }
      wake_.notify_one();
    }
    // Has to come before the test for negative codes, as this status is negative too. The runtime
    // still keeps the surface it was given, so the next round brings another.
    if (status == MFX_ERR_MORE_SURFACE) {
      log_.message("[%p] : Decoder need more surface to decode frame", static_cast<void*>(this));
      continue;
    }
    if (status < MFX_ERR_NONE) return;
  }
}

// Copies the visible part of a surface into picture_ without row padding, luma first and then
// interleaved chroma. The surface must be one of surfaces_, as the index is not checked. No lock
// is needed, because held_ keeps the decode loop from reusing the surface meanwhile.
bool IntelDecode::copy_picture(const mfxFrameSurface1& surface) {
  const std::vector<uint8_t>& memory = surface_memory_[index_of(&surface)];
  const mfxFrameInfo& info = surface.Info;
  const mfxFrameData& data = surface.Data;
  // The crop counts only when both of its sides are set; otherwise the full coded size is taken. A
  // 1920x1088 surface cropped to 1080 rows thus matches a 1920x1080 Init.
  uint32_t rows = info.CropH != 0 && info.CropW != 0 ? info.CropH : info.Height;
  uint32_t columns = info.CropH != 0 && info.CropW != 0 ? info.CropW : info.Width;
  size_t luma = size_t(data.Pitch) * info.Height;
  // Everything is checked before the first copy: the size must equal that of picture_, the plane
  // pointers must still be those we allocated, and the crop must lie inside the surface. An odd
  // CropY would start between two chroma rows.
  if (rows != uint32_t(height_) || columns != uint32_t(width_) || data.Y != memory.data() ||
      data.UV != memory.data() + luma || luma * 3 / 2 > memory.size() ||
      uint32_t(info.CropX) + columns > data.Pitch || uint32_t(info.CropY) + rows > info.Height ||
      info.CropY % 2 != 0)
    return false;
  uint8_t* to = picture_.data();
  const uint8_t* y = data.Y + size_t(info.CropY) * data.Pitch + info.CropX;
  for (uint32_t row = 0; row < rows; ++row, to += columns)
    std::memcpy(to, y + size_t(row) * data.Pitch, columns);
  const uint8_t* uv = data.UV + size_t(info.CropY / 2) * data.Pitch + info.CropX;
  // Half as many rows but the same number of bytes in each, since a U and V pair covers two
  // columns.
  for (uint32_t row = 0; row < rows / 2; ++row, to += columns)
    std::memcpy(to, uv + size_t(row) * data.Pitch, columns);
  return true;
}

void IntelDecode::worker_loop() {
  for (;;) {
    Decoded next{};
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !running_ || !queue_.empty(); });
      // Tested before the queue is used, so stopping wins over pictures that are still waiting.
      if (!running_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    // A queued surface may still be being written; its pixels are complete only once this wait
    // succeeds.
    mfxStatus status = api_.SyncOperation(session_.get(), next.sync, kSyncWaitMs);
    bool copied = status == MFX_ERR_NONE && copy_picture(*next.surface);
    // Read before the hold is given up, as the next decode into the surface would replace it.
    uint64_t timestamp = next.surface->Data.TimeStamp;
    {
      // The decode loop may write into the surface again.
      std::lock_guard lock(mutex_);
      // Cleared even when the wait or the copy failed, otherwise each failure would take a surface
      // out of use.
      held_[index_of(next.surface)] = 0;
    }
    if (status != MFX_ERR_NONE) {
      log_.error("[%p] : Decoder SyncOperation failed, error code : %d",
                 static_cast<void*>(this), status);
      continue;
    }
    if (!copied) {
      log_.error("[%p] : Decoded picture is not %dx%d inside its surface, dropped",
                 static_cast<void*>(this), width_, height_);
      continue;
    }
    // Variants with this flag treat a zero timestamp as a mark for pictures that the host must not
    // get.
    if (variant_.drop_zero_timestamps && timestamp == 0) {
      log_.message("IntelKPDecode:idr discard");
      continue;
    }
    output_ = VCodecBuffer{};
    output_.data = picture_.data();
    output_.length = int32_t(picture_.size());
    output_.timestamp = timestamp;
    // Called without the lock, so the host may take its time without blocking the queue, though a
    // slow callback delays the return of later surfaces. picture_ and output_ are reused for the
    // next picture, so the host must copy whatever it wants to keep before returning.
    if (VideoFrameCallback callback = frame_callback_.load()) callback(user_, &output_, 0);
  }
}

}  // namespace qsvcodec
