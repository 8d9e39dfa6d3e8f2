/*
 * Encodes raw pictures on an NVIDIA GPU and hands the bitstream to the host's callback unit by
 * unit. Init builds the CUDA context, the NVENC session, the buffers and finally the worker;
 * Release takes them down in reverse, and Init's own failure paths use it too. PushVideoFrame
 * fills and submits the buffer at next_input_, and collect_one, called by the worker or by a
 * flush, empties the one at next_output_ through deliver. The two sides share the ring counters
 * under mutex_, while collect_mutex_ lets one thread at a time collect, so output keeps submission
 * order.
 */
#include "nvidia_encode.h"

#include <ffnvcodec/dynlink_loader.h>

#include <chrono>
#include <cstring>
#include <new>

#include "codec/codec_types.h"
#include "param_rules.h"

namespace nvplug {
namespace {

constexpr const char* kSource = "NvidiaEncode.cpp";
constexpr int kMaxSide = 16384;
// Its address travels through the error callback as an integer; a string literal stays valid after
// the callback returns.
constexpr const char* kRefused = "Nvidia Cuda Encoder may not support this encode type";

}  // namespace

NvidiaEncode::NvidiaEncode(void* user, const codec::CodecLogger& log, const NvEncodeApi* fake)
    : user_(user), log_(log), fake_(fake) {
  log_.message("%s : NvidiaEncode construction success", kSource);
}

// Release joins the worker; destroying a std::thread that is still joinable would terminate the
// process.
NvidiaEncode::~NvidiaEncode() {
  Release();
  log_.message("%s : NvidiaEncode deconstruction success", kSource);
}

int32_t NvidiaEncode::Init(const VideoCodecParam* param) {
  const char* function = "NvidiaEncode::Init";
  if (initialised_) return 0;
  // NV12 halves the chroma in both directions, hence the even sides. fps must be positive because
  // worker_loop divides by it.
  if (param == nullptr || param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
      param->height % 2 != 0 || param->fps <= 0 || param->width > kMaxSide ||
      param->height > kMaxSide ||
      encode_frame_length(param->pix_fmt, param->width, param->height) == 0) {
    log_.error("%s : %s invalid video encode param, line: %d", kSource, function, __LINE__);
    return -1;
  }
  params_.bitrate = param->bitrate;
  params_.fps = param->fps;
  params_.width = param->width;
  params_.height = param->height;
  params_.pix_fmt = param->pix_fmt;
  params_.skip = param->skip;
  params_.desktop = param->desktop;
  // A type that is already set wins over the caller's, and Release does not clear it, so a later
  // Init keeps the earlier type.
  if (params_.type == 0) params_.type = param->type;
  frame_length_ = encode_frame_length(params_.pix_fmt, params_.width, params_.height);
  if (!init_cuda()) {
    log_.error("%s : %s init cuda failed, line:%d", kSource, function, __LINE__);
    Release();
    return -6;
  }
  session_.reset(new (std::nothrow) CNvHWEncoder(log_, api_.create_instance));
  if (session_ == nullptr) {
    Release();
    return -2;
  }
  if (session_->Initialize(context_) != NV_ENC_SUCCESS) {
    Release();
    return -6;
  }
  if (configure_cuda_param() != 0) {
    Release();
    return -6;
  }
  try {
    // Room for one unit with its start code, set to the size of a raw NV12 picture: 1920x1080
    // gives 3110400 bytes. The cast makes the product size_t arithmetic.
    output_.assign(size_t(params_.width) * params_.height * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    Release();
    return -3;
  }
  splitter_.emplace(encode_syntax(params_.type));
  {
    std::lock_guard lock(mutex_);
    // Must be set before the thread starts: worker_loop returns as soon as it sees running_ false.
    running_ = true;
    in_flight_ = next_input_ = next_output_ = 0;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    log_.error("%s : %s Start Failed, line: %d", kSource, "NvidiaEncode::Start", __LINE__);
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    Release();
    return -4;
  }
  idr_.reset();
  initialised_ = true;
  return 0;
}

bool NvidiaEncode::init_cuda() {
  if (fake_ != nullptr) {
    api_ = *fake_;
  } else {
    // Without the driver there is no device: Init's own line says so.
    api_ = NvEncodeApi{};
    if (!libraries_.load_cuda(log_, api_.cuda)) return false;
  }
  const CudaFunctions& cu = *api_.cuda;
  CUdevice device = 0;
  if (!first_capable_device(cu, log_, kSource, "NvidiaEncode::InitCuda", device)) return false;
  CUcontext popped = nullptr;
  // On failure context_ goes back to null so that uninit_cuda does not destroy a context that was
  // never made.
  if (cu.cuCtxCreate(&context_, 0, device) != CUDA_SUCCESS) {
    context_ = nullptr;
    return false;
  }
  // cuCtxCreate leaves the new context current on the calling thread; popping it detaches it from
  // the host's thread. If the pop fails, context_ stays set and Init's Release destroys it.
  return cu.cuCtxPopCurrent(&popped) == CUDA_SUCCESS;
}

int NvidiaEncode::configure_cuda_param() {
  const char* function = "NvidiaEncode::configure_cuda_param";
  HWEncodeSettings settings = make_encode_settings(params_);
  infinite_gop_.store(settings.infinite_gop);
  if (settings.infinite_gop) log_.message("NvidiaEncode::configure_cuda_param use igop");
  if (session_->CreateEncoder(settings) != NV_ENC_SUCCESS) {
    log_.error("%s : %s CreateEncoder failed, line:%d", kSource, function, __LINE__);
    // The host hears of this only if SetMediaCallback was called before Init.
    if (VideoErrorCallback callback = error_callback_.load())
      callback(user_, -2, reinterpret_cast<intptr_t>(kRefused));
    return -6;
  }
  // A failure part-way leaves the earlier buffers in place; Init's Release then destroys them
  // through uninit_cuda.
  for (int i = 0; i < kBuffers; ++i) {
    if (NVENCSTATUS s = session_->create_buffer(buffers_[size_t(i)], uint32_t(params_.width),
                                                uint32_t(params_.height));
        s != NV_ENC_SUCCESS) {
      log_.error("%s : %s encode buffer %d not created, error code : %d, line:%d", kSource,
                 "NvidiaEncode::AllocateIOBuffers", i, int(s), __LINE__);
      return -6;
    }
  }
  return 0;
}

// Goes from the inside out: buffers belong to the session and the session lives in the context, so
// the context goes last. The worker must already have been joined.
void NvidiaEncode::uninit_cuda() {
  if (session_ != nullptr) {
    for (HWEncodeBuffer& buffer : buffers_) session_->destroy_buffer(buffer);
    session_->destroy_encoder();
  }
  buffers_.fill(HWEncodeBuffer{});
  if (context_ != nullptr && api_.cuda != nullptr) api_.cuda->cuCtxDestroy(context_);
  context_ = nullptr;
}

// Returns 1 when there is no worker to stop. The flag changes under mutex_ so that the worker
// cannot miss the notification between testing its condition and going to sleep.
int32_t NvidiaEncode::stop() {
  if (!worker_.joinable()) return 1;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  worker_.join();
  return 0;
}

// The worker goes first because it uses the session and buffers freed next. It finishes a
// collection under way, but other pictures in flight are discarded, not delivered. A second call
// finds nothing left to free, which lets the destructor follow an explicit Release.
int32_t NvidiaEncode::Release() {
  stop();
  initialised_ = false;
  uninit_cuda();
  session_.reset();
  {
    std::lock_guard lock(collect_mutex_);
    splitter_.reset();
    output_.clear();
    output_.shrink_to_fit();
  }
  {
    std::lock_guard lock(mutex_);
    in_flight_ = next_input_ = next_output_ = 0;
  }
  return 0;
}

int32_t NvidiaEncode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "NvidiaEncode::SetDisplayWindow");
  return 0;
}

int32_t NvidiaEncode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "NvidiaEncode::GetDisplayWindow");
  return 0;
}

int32_t NvidiaEncode::SetCodecParam(const VideoCodecParam* param) {
  return x264plug::apply_codec_param(*this, params_, initialised_, param, log_, kSource,
                                     "NvidiaEncode::SetCodecParam", "%s : %s Set Param Success");
}

int32_t NvidiaEncode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) return -1;
  *param = params_;
  // Only the caller's copy is renamed; params_ keeps the configured type, which Init uses to
  // choose the splitter's syntax.
  if (params_.type == codec::kType264Hard) param->type = codec::kType264Nvidia;
  if (params_.type == codec::kTypeHevcHard) param->type = codec::kType265Nvidia;
  return 0;
}

void NvidiaEncode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  frame_callback_.store(frame);
  error_callback_.store(error);
}

void NvidiaEncode::SetEncodeTypeIDR(int32_t flag) {
  if (!infinite_gop_.load()) {
    log_.warning("NvidiaEncode::SetEncodeTypeIDR not use igop, do nothing");
    return;
  }
  // Only records the request; it takes effect in a later PushVideoFrame, through force_next.
  idr_.request(flag);
  log_.message("nvidia encoder set to encode idr flag %d", flag);
}

void NvidiaEncode::PushVideoFrame(const VCodecBuffer* frame) {
  const char* function = "NvidiaEncode::PushVideoFrame";
  if (!initialised_) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  if (frame == nullptr || frame->data == nullptr || frame->length < 0) {
    log_.error("%s : %s invalid video buffer, line: %d", kSource, function, __LINE__);
    return;
  }
  // The cast is sound because negative lengths were turned away above.
  if (size_t(frame->length) != frame_length_) {
    flush_encoder();
    log_.error("%s : %s video push frameLen:%d is not equal initialized frameLen:%d, line:%d",
               kSource, function, frame->length, int(frame_length_), __LINE__);
    return;
  }
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ >= kBuffers) {
      log_.warning("%s : %s no available encode buffer", kSource, function);
      return;
    }
    // The buffer can be filled without the lock: only the pushing thread moves next_input_, and
    // the collecting side does not touch this buffer until in_flight_ counts it.
    index = next_input_;
  }
  const HWEncodeBuffer& buffer = buffers_[size_t(index)];
  load_next_frame(buffer, frame->data);
  // Pushes dropped above never get here, so ForcedIdr sees only pictures that obtained a buffer.
  const bool force = idr_.force_next(params_.fps);
  if (force) log_.message("强制编码IDR");
  if (NVENCSTATUS s = session_->NvEncSubmitPicture(buffer, force, frame->timestamp);
      s != NV_ENC_SUCCESS) {
    // Not in flight: nothing would ever come out of it.
    log_.error("%s : %s submit failed, error code : %d, line:%d", kSource, function, int(s),
               __LINE__);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Advanced only after a successful submission, so collect_one never waits for output from a
    // buffer that was not submitted; after a failure the next push reuses the same index. With 4
    // buffers, index 3 is followed by 0.
    next_input_ = (next_input_ + 1) % kBuffers;
    ++in_flight_;
  }
  changed_.notify_all();
}

// Converts the host's picture into the NV12 input surface. The driver chooses the pitch, which may
// exceed the width, so rows are placed by pitch and the chroma by the buffer's own height.
void NvidiaEncode::load_next_frame(const HWEncodeBuffer& buffer, const uint8_t* data) {
  const char* function = "NvidiaEncode::load_next_frame";
  uint8_t* surface = nullptr;
  uint32_t pitch = 0;
  if (session_->NvEncLockInputBuffer(buffer.input, &surface, &pitch) != NV_ENC_SUCCESS) {
    log_.error("%s : %s LockInputBuffer failed, line:%d", kSource, function, __LINE__);
    return;
  }
  if (!load_nv12(params_.pix_fmt, data, params_.width, params_.height, surface, pitch,
                 int(buffer.height)))
    log_.error("%s : %s picture not copied (pitch %u), line:%d", kSource, function, pitch,
               __LINE__);
  // Reached even when the copy failed, since NVENC needs an input buffer unlocked before it is
  // submitted.
  if (session_->NvEncUnlockInputBuffer(buffer.input) != NV_ENC_SUCCESS)
    log_.error("%s : %s UnlockInputBuffer failed, line:%d", kSource, function, __LINE__);
}

void NvidiaEncode::flush_encoder() {
  if (session_->NvEncFlushEncoderQueue() != NV_ENC_SUCCESS)
    log_.error("%s : %s FlushEncoderQueue failed, line:%d", kSource, "NvidiaEncode::FlushEncoder",
               __LINE__);
  // Ends because only the pushing thread, busy here, can raise in_flight_. If the worker is
  // delivering the last picture, collect_one waits on collect_mutex_ until that is done and then
  // returns false.
  while (collect_one()) {
  }
}

// Lock order is collect_mutex_, then mutex_. mutex_ is held only for the counters, not during the
// bitstream lock or the callback, so pushes can go on meanwhile.
bool NvidiaEncode::collect_one() {
  std::lock_guard collect(collect_mutex_);
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    // Checked again here because a flush may have taken the picture between the worker's own test
    // and this point.
    if (in_flight_ == 0) return false;
    index = next_output_;
  }
  // The buffer stays in flight until its output is out, so no push can
  // reuse it meanwhile.
  const HWEncodeBuffer& buffer = buffers_[size_t(index)];
  EncodedPicture picture;
  if (session_->lock_bitstream(buffer, picture) != NV_ENC_SUCCESS) {
    log_.error("%s : %s Lock BitStream Failed, line:%d", kSource, "NvidiaEncode::encode_encode",
               __LINE__);
  } else {
    // Must come before the unlock: NVENC's output memory may be read only while it is locked.
    deliver(picture);
    session_->unlock_bitstream(buffer);
  }
  {
    std::lock_guard lock(mutex_);
    // Also done after a failed lock, otherwise the ring would stay stuck on this buffer.
    next_output_ = (next_output_ + 1) % kBuffers;
    --in_flight_;
  }
  changed_.notify_all();
  return true;
}

// The caller holds collect_mutex_. output_ and record_ are reused for the next unit, so the
// callback has to use or copy the data before it returns.
void NvidiaEncode::deliver(const EncodedPicture& picture) {
  if (picture.data == nullptr || !splitter_) {
    log_.error("%s : %s no bitstream, line:%d", kSource, "NvidiaEncode::parse_encode_stream",
               __LINE__);
    return;
  }
  VideoFrameCallback callback = frame_callback_.load();
  splitter_->split(picture.data, picture.size, [&](const uint8_t* unit, size_t size) {
    // The unit arrives without a start code, hence the 4 extra bytes. At 1920x1080 the largest
    // unit that fits is 3110396 bytes; a larger one is skipped and the rest of the picture still
    // goes out.
    if (size + 4 > output_.size()) {
      log_.error("%s : %s unit of %zu bytes is larger than the output buffer", kSource,
                 "NvidiaEncode::parse_encode_stream", size);
      return;
    }
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(output_.data(), kStartCode, 4);
    std::memcpy(output_.data() + 4, unit, size);
    record_ = VCodecBuffer{};
    record_.data = output_.data();
    record_.length = int32_t(size + 4);
    record_.timestamp = picture.timestamp;
    record_.keyFrame = picture.key ? 1 : 0;
    if (callback != nullptr) callback(user_, &record_, 0);
  });
}

void NvidiaEncode::worker_loop() {
  using Clock = std::chrono::steady_clock;
  const int fps = params_.fps;
  // At 25 fps both intervals are 20 ms. That allows two collections per 40 ms frame time, so a
  // full ring drains while pushes continue.
  const auto idle = std::chrono::milliseconds(500 / fps);
  const auto period = std::chrono::milliseconds(1000 / (2 * fps));
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, idle, [this] { return !running_ || in_flight_ > 0; });
      if (!running_) return;
      // The wait timed out with nothing submitted.
      if (in_flight_ == 0) continue;
    }
    const auto start = Clock::now();
    collect_one();
    std::unique_lock lock(mutex_);
    // Measured from before the collection: at 25 fps, a collection of 5 ms leaves 15 ms of
    // waiting, and one above 20 ms leaves none. New pictures do not cut the wait short, only stop
    // does.
    changed_.wait_until(lock, start + period, [this] { return !running_; });
    if (!running_) return;
  }
}

}  // namespace nvplug
