/*
 * Decodes H.264 or HEVC with NVCUVID and hands packed NV12 pictures to the host's callback.
 * PushVideoFrame feeds the parser, which calls handle_sequence, handle_decode and handle_display
 * on that same thread; worker_loop, on its own thread, takes queued pictures from the ring and
 * passes them to deliver. mutex_ guards the ring, in_use_ and the two run flags, with changed_
 * signalling changes, while decoder_mutex_ guards decoder_ and create_info_. Frames are ignored
 * until Init has succeeded, and decoding starts at a key frame that completes the parameter sets.
 * Release stops the worker before it frees the CUDA objects.
 */
#include "nvidia_decode.h"

#include <ffnvcodec/dynlink_loader.h>

#include <algorithm>
#include <cstring>

#include "codec/codec_types.h"
#include "param_rules.h"

namespace nvplug {
namespace {

constexpr const char* kSource = "NvidiaDecode.cpp";
// Bounds the output as well: 16384 x 16384 x 3 / 2 is 402653184 bytes, which still fits the
// int32_t length set in deliver.
constexpr int kMaxSide = 16384;

x264plug::NalSyntax syntax_of(uint32_t type) {
  return type == codec::kType264Hard ? x264plug::NalSyntax::h264 : x264plug::NalSyntax::hevc;
}

NvCodec nv_codec(cudaVideoCodec codec) {
  switch (codec) {
    case cudaVideoCodec_H264:
    case cudaVideoCodec_H264_SVC:
    case cudaVideoCodec_H264_MVC: return NvCodec::h264;
    case cudaVideoCodec_HEVC: return NvCodec::hevc;
    case cudaVideoCodec_VP9: return NvCodec::vp9;
    default: return NvCodec::other;
  }
}

}  // namespace

NvidiaDecode::NvidiaDecode(void* user, const codec::CodecLogger& log, const NvDecodeApi* fake)
    : user_(user), log_(log), fake_(fake) {
  log_.message("%s : NvidiaDecode construction success", kSource);
}

// A failed Init has already called Release where needed, so there is nothing to undo unless
// initialised_ is set.
NvidiaDecode::~NvidiaDecode() {
  if (initialised_) Release();
  log_.message("%s : NvidiaDecode deconstruction success", kSource);
}

// Returns 0 without reading param when already initialised, so Init takes new sizes after a
// Release. Failures are -1 for bad parameters, -6 for CUDA set-up and -4 for the thread; the last
// two undo their work through Release.
int32_t NvidiaDecode::Init(const VideoCodecParam* param) {
  if (initialised_) return 0;
  if (param == nullptr || param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
      param->height % 2 != 0 || param->width > kMaxSide || param->height > kMaxSide) {
    log_.error("%s : %s invalid video decode param, line: %d", kSource, "NvidiaDecode::Init",
               __LINE__);
    return -1;
  }
  params_.width = width_ = param->width;
  params_.height = height_ = param->height;
  params_.fps = param->fps;
  params_.bitrate = param->bitrate;
  params_.skip = param->skip;
  params_.pix_fmt = param->pix_fmt;
  // Full luma plus half as much chroma: 1920x1080 needs 3110400 bytes. copy_pitched_nv12 fills
  // exactly this much.
  picture_.assign(size_t(width_) * height_ * 3 / 2, 0);
  if (!init_cuda()) {
    Release();
    return -6;
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the thread starts, because worker_loop returns as soon as it sees running_ false.
    running_ = true;
    stopping_ = false;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    log_.error("%s : %s Start Failed, line: %d", kSource, "NvidiaDecode::Init", __LINE__);
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    Release();
    return -4;
  }
  initialised_ = true;
  stream_ready_ = false;
  return 0;
}

bool NvidiaDecode::init_cuda() {
  if (fake_ != nullptr) {
    api_ = *fake_;
  } else if (!libraries_.load(log_, api_)) {
    log_.error("%s : %s cuInit error:0x%x, line:%d", kSource, "NvidiaDecode::InitCuda",
               unsigned(CUDA_ERROR_UNKNOWN), __LINE__);
    return false;
  }
  const CudaFunctions& cu = *api_.cuda;
  const CuvidFunctions& cuvid = *api_.cuvid;
  CUdevice device = 0;
  if (!first_capable_device(cu, log_, kSource, "NvidiaDecode::InitCuda", device)) return false;
  if (cu.cuCtxCreate(&context_, 4, device) != CUDA_SUCCESS ||
      cuvid.cuvidCtxLockCreate(&context_lock_, context_) != CUDA_SUCCESS) {
    log_.error("%s : %s context set-up failed, line:%d", kSource, "NvidiaDecode::InitCuda",
               __LINE__);
    return false;
  }
  cuvid.cuvidCtxLock(context_lock_, 0);
  CUresult stream = cu.cuStreamCreate(&stream_, 0);
  cuvid.cuvidCtxUnlock(context_lock_, 0);
  // cuCtxCreate leaves the new context current on this thread; it is popped here and pushed again
  // by deliver on the worker's thread.
  CUcontext popped = nullptr;
  if (stream != CUDA_SUCCESS || cu.cuCtxPopCurrent(&popped) != CUDA_SUCCESS) {
    log_.error("%s : %s stream set-up failed, line:%d", kSource, "NvidiaDecode::InitCuda",
               __LINE__);
    return false;
  }
  return true;
}

// Tears down what init_cuda and the parser set-up made, skipping null handles, so it also serves a
// half-finished Init. The decoder and stream go before the lock and context they were created
// with. Clearing api_ at the end makes a repeated call return at once.
void NvidiaDecode::uninit_cuda() {
  if (api_.cuda == nullptr) return;
  const CudaFunctions& cu = *api_.cuda;
  const CuvidFunctions& cuvid = *api_.cuvid;
  if (context_ != nullptr) cu.cuCtxPushCurrent(context_);
  {
    std::lock_guard lock(decoder_mutex_);
    if (decoder_ != nullptr) cuvid.cuvidDestroyDecoder(decoder_);
    decoder_ = nullptr;
    create_info_ = CUVIDDECODECREATEINFO{};
  }
  if (parser_ != nullptr) cuvid.cuvidDestroyVideoParser(parser_);
  parser_ = nullptr;
  if (stream_ != nullptr) cu.cuStreamDestroy(stream_);
  stream_ = nullptr;
  if (context_lock_ != nullptr) cuvid.cuvidCtxLockDestroy(context_lock_);
  context_lock_ = nullptr;
  if (context_ != nullptr) cu.cuCtxDestroy(context_);
  context_ = nullptr;
  api_ = NvDecodeApi{};
}

// Returns 1 when there is no worker to join. stopping_ comes first so that no callback waits on a
// full ring or a busy surface; running_ falls after the parser has been flushed. The worker then
// leaves after its current picture, without delivering those still queued.
int32_t NvidiaDecode::stop() {
  if (!worker_.joinable()) return 1;
  {
    // From here on the callbacks wait for nothing.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The end-of-stream packet flushes the parser, whose callbacks run on this thread inside the
  // call; handle_display drops what they bring because stopping_ is set.
  if (parser_ != nullptr) {
    CUVIDSOURCEDATAPACKET end{};
    end.flags = CUVID_PKT_ENDOFSTREAM;
    api_.cuvid->cuvidParseVideoData(parser_, &end);
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  worker_.join();
  return 0;
}

// The worker must be joined before uninit_cuda runs and the buffers go, since deliver uses them.
// The ring and in_use_ are cleared so that a later Init starts with no queued picture or busy
// surface.
int32_t NvidiaDecode::Release() {
  stop();
  initialised_ = false;
  stream_ready_ = false;
  uninit_cuda();
  {
    std::lock_guard lock(mutex_);
    ring_read_ = ring_count_ = 0;
    in_use_.fill(false);
  }
  host_.clear();
  host_.shrink_to_fit();
  picture_.clear();
  picture_.shrink_to_fit();
  return 0;
}

int32_t NvidiaDecode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "NvidiaDecode::SetDisplayWindow");
  return 0;
}

int32_t NvidiaDecode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "NvidiaDecode::GetDisplayWindow");
  return 0;
}

int32_t NvidiaDecode::SetCodecParam(const VideoCodecParam* param) {
  return x264plug::apply_codec_param(*this, params_, initialised_, param, log_, kSource,
                                     "NvidiaDecode::SetCodecParam", "%s : %s Set Param Success");
}

int32_t NvidiaDecode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) return -1;
  // Reports NV12 whatever format was set, as that is what deliver hands out.
  params_.pix_fmt = codec::kPixNv12;
  *param = params_;
  return 0;
}

// deliver loads the pointer once per picture, so a new callback takes effect from the next load.
// The error callback is ignored.
void NvidiaDecode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback) {
  frame_callback_.store(frame);
}

void NvidiaDecode::PushVideoFrame(const VCodecBuffer* frame) {
  if (!initialised_) return;
  if (frame == nullptr) {
    log_.error("%s : %s invalid video buffer, line: %d", kSource, "NvidiaDecode::PushVideoFrame",
               __LINE__);
    return;
  }
  if (frame->keyFrame == 0 && !stream_ready_) {
    log_.error("%s : %s video decode has not init, line: %d", kSource,
               "NvidiaDecode::PushVideoFrame", __LINE__);
    return;
  }
  if (frame->data == nullptr || frame->length <= 0) {
    log_.error("%s : %s invalid video buffer param, line: %d", kSource,
               "NvidiaDecode::PushVideoFrame", __LINE__);
    return;
  }
  if (!stream_ready_) {
    // On failure stream_ready_ stays false and the next key frame tries again. On success this
    // same frame is still fed whole to the parser below.
    if (decode_head_and_init(*frame) != 0) return;
    stream_ready_ = true;
  }
  CUVIDSOURCEDATAPACKET packet{};
  packet.flags = CUVID_PKT_TIMESTAMP;
  packet.payload_size = tcu_ulong(frame->length);
  packet.payload = frame->data;
  packet.timestamp = CUvideotimestamp(frame->timestamp);
  if (CUresult r = api_.cuvid->cuvidParseVideoData(parser_, &packet); r != CUDA_SUCCESS)
    log_.error("%s : %s cuvidParseVideoData error:0x%x, line:%d", kSource,
               "NvidiaDecode::PushVideoFrame", unsigned(r), __LINE__);
}

int NvidiaDecode::decode_head_and_init(const VCodecBuffer& frame) {
  const bool known = params_.type == codec::kType264Hard || params_.type == codec::kTypeHevcHard;
  size_t header = 0;
  if (known) {
    SetScan scan = take_parameter_sets(syntax_of(params_.type), frame.data,
                                       size_t(frame.length), sets_);
    if (scan == SetScan::too_long)
      log_.error("%s : %s parameter set longer than %zu bytes, line: %d", kSource,
                 "NvidiaDecode::decode_head_and_init", ParameterSets::kMaxSetBytes, __LINE__);
    // sets_ keeps what this frame brought: an H.264 SPS now and a PPS in the next key frame make
    // the second call complete.
    if (scan != SetScan::complete) return -12;
    format_ = CUVIDEOFORMATEX{};
    auto append = [&](const std::array<uint8_t, 128>& set, size_t length) {
      std::memcpy(format_.raw_seqhdr_data + header, set.data(), length);
      header += length;
    };
    // H.264 has no VPS, so a length of 0 copies nothing. The sets end up back to back, at most 3 x
    // 124 = 372 bytes.
    append(sets_.vps, params_.type == codec::kType264Hard ? 0 : sets_.vps_length);
    append(sets_.sps, sets_.sps_length);
    append(sets_.pps, sets_.pps_length);
    format_.format.seqhdr_data_length = unsigned(header);
  } else {
    format_ = CUVIDEOFORMATEX{};
  }
  CUVIDPARSERPARAMS parser{};
  parser.CodecType =
      params_.type == codec::kType264Hard ? cudaVideoCodec_H264 : cudaVideoCodec_HEVC;
  parser.ulMaxNumDecodeSurfaces = 8;
  parser.ulMaxDisplayDelay = 1;
  parser.pUserData = this;
  parser.pfnSequenceCallback = handle_sequence;
  parser.pfnDecodePicture = handle_decode;
  parser.pfnDisplayPicture = handle_display;
  parser.pExtVideoInfo = &format_;
  if (CUresult r = api_.cuvid->cuvidCreateVideoParser(&parser_, &parser); r != CUDA_SUCCESS) {
    log_.error("%s : %s cuvidCreateVideoParser error:0x%x, line:%d", kSource,
               "NvidiaDecode::decode_head_and_init", unsigned(r), __LINE__);
    parser_ = nullptr;
    return 3;
  }
  // The sets go to the parser ahead of the key frame, without a timestamp as they are no picture.
  if (header > 0) {
    CUVIDSOURCEDATAPACKET packet{};
    packet.payload_size = tcu_ulong(header);
    packet.payload = format_.raw_seqhdr_data;
    api_.cuvid->cuvidParseVideoData(parser_, &packet);
  }
  return 0;
}

// Called by the parser when it meets a new sequence format. Holding decoder_mutex_ keeps deliver
// from mapping a surface of the decoder being replaced.
int CUDAAPI NvidiaDecode::handle_sequence(void* user, CUVIDEOFORMAT* format) {
  auto* self = static_cast<NvidiaDecode*>(user);
  const CuvidFunctions& cuvid = *self->api_.cuvid;
  std::lock_guard lock(self->decoder_mutex_);
  // A format change: the decoder made before goes first.
  if (self->decoder_ != nullptr) cuvid.cuvidDestroyDecoder(self->decoder_);
  self->decoder_ = nullptr;
  CUVIDDECODECREATEINFO& info = self->create_info_;
  info = CUVIDDECODECREATEINFO{};
  info.ulWidth = format->coded_width;
  info.ulHeight = format->coded_height;
  // Capped at kRing because a picture index is used as a subscript into in_use_.
  info.ulNumDecodeSurfaces = tcu_ulong(std::min(
      kRing, decode_surface_count(nv_codec(format->codec), int(format->coded_width),
                                  int(format->coded_height))));
  info.CodecType = format->codec;
  info.ChromaFormat = format->chroma_format;
  info.ulCreationFlags = cudaVideoCreate_PreferCUVID;
  info.OutputFormat = cudaVideoSurfaceFormat_NV12;
  info.DeinterlaceMode = cudaVideoDeinterlaceMode_Adaptive;
  // No scaling: the surface keeps the coded size, for instance 1088 rows for a 1080-row picture,
  // and copy_pitched_nv12 takes just the configured size from it.
  info.ulTargetWidth = format->coded_width;
  info.ulTargetHeight = format->coded_height;
  info.ulNumOutputSurfaces = 2;
  info.vidLock = self->context_lock_;
  if (CUresult r = cuvid.cuvidCreateDecoder(&self->decoder_, &info); r != CUDA_SUCCESS) {
    self->log_.error("%s : %s cuvidCreateDecoder error:0x%x, line:%d", kSource,
                     "NvidiaDecode::HandleVideoSequence", unsigned(r), __LINE__);
    // With decoder_ null, handle_decode skips its pictures and deliver logs that it could not map
    // them.
    self->decoder_ = nullptr;
  }
  return 1;
}

int CUDAAPI NvidiaDecode::handle_decode(void* user, CUVIDPICPARAMS* picture) {
  auto* self = static_cast<NvidiaDecode*>(user);
  const int index = picture->CurrPicIdx;
  // An index outside in_use_ is refused with 0, which tells the parser the callback failed.
  if (index < 0 || index >= kRing) return 0;
  {
    // The surface may still be on its way to the host.
    std::unique_lock lock(self->mutex_);
    self->changed_.wait(lock, [&] { return !self->in_use_[size_t(index)] || self->stopping_; });
    if (self->in_use_[size_t(index)]) {  // stopping: not decoded over it
      self->log_.message("%s : %s picture not decoded at stop", kSource,
                         "NvidiaDecode::HandlePictureDecode");
      return 1;
    }
  }
  std::lock_guard lock(self->decoder_mutex_);
  if (self->decoder_ != nullptr) self->api_.cuvid->cuvidDecodePicture(self->decoder_, picture);
  return 1;
}

int CUDAAPI NvidiaDecode::handle_display(void* user, CUVIDPARSERDISPINFO* display) {
  auto* self = static_cast<NvidiaDecode*>(user);
  const int index = display->picture_index;
  if (index < 0 || index >= kRing) return 0;
  std::unique_lock lock(self->mutex_);
  self->changed_.wait(lock, [&] { return self->ring_count_ < kRing || self->stopping_; });
  if (self->ring_count_ >= kRing || self->stopping_) {
    self->log_.message("%s : %s picture dropped at stop", kSource,
                       "NvidiaDecode::HandlePictureDisplay");
    return 1;
  }
  // Marked under the same lock that queues the picture, so handle_decode cannot find it queued but
  // its surface free.
  self->in_use_[size_t(index)] = true;
  // The slot after the newest entry: in a ring of 20 with ring_read_ 18 and ring_count_ 3 it is 21
  // % 20 = 1.
  self->ring_[size_t((self->ring_read_ + self->ring_count_) % kRing)] = *display;
  ++self->ring_count_;
  lock.unlock();
  self->changed_.notify_all();
  return 1;
}

void NvidiaDecode::worker_loop() {
  for (;;) {
    CUVIDPARSERDISPINFO display{};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !running_ || ring_count_ > 0; });
      if (!running_) return;
      display = ring_[size_t(ring_read_)];
      ring_read_ = (ring_read_ + 1) % kRing;
      --ring_count_;
    }
    changed_.notify_all();
    deliver(display);
    {
      std::lock_guard lock(mutex_);
      // Freed after deliver returns, host callback included; handle_decode may be waiting to
      // decode into this surface.
      in_use_[size_t(display.picture_index)] = false;
    }
    changed_.notify_all();
  }
}

void NvidiaDecode::deliver(const CUVIDPARSERDISPINFO& display) {
  const CudaFunctions& cu = *api_.cuda;
  const CuvidFunctions& cuvid = *api_.cuvid;
  cuvid.cuvidCtxLock(context_lock_, 0);
  cu.cuCtxPushCurrent(context_);
  bool copied = false;
  {
    std::lock_guard lock(decoder_mutex_);
    CUVIDPROCPARAMS process{};
    process.progressive_frame = display.progressive_frame;
    process.top_field_first = display.top_field_first;
    process.unpaired_field = display.repeat_first_field < 0;
    CUdeviceptr device = 0;
    unsigned int pitch = 0;
    const size_t target_height = create_info_.ulTargetHeight;
    if (decoder_ == nullptr ||
        cuvid.cuvidMapVideoFrame(decoder_, display.picture_index, &device, &pitch, &process) !=
            CUDA_SUCCESS) {
      log_.error("%s : %s cuvidMapVideoFrame failed, line:%d", kSource,
                 "NvidiaDecode::deliver_output", __LINE__);
    } else {
      const size_t need = target_height * pitch * 3 / 2;
      // Grows but does not shrink here, so pictures of one size reuse the memory. A pitch of 2048
      // and 1088 rows need 3342336 bytes.
      if (host_.size() < need) host_.resize(need);
      bool moved = cu.cuMemcpyDtoHAsync(host_.data(), device, need, stream_) == CUDA_SUCCESS;
      cuvid.cuvidUnmapVideoFrame(decoder_, device);
      if (moved && cu.cuStreamSynchronize(stream_) != CUDA_SUCCESS)
        log_.error("%s : %s cuStreamSynchronize failed, line:%d", kSource,
                   "NvidiaDecode::deliver_output", __LINE__);
      copied = moved && copy_pitched_nv12(host_.data(), need, pitch, int(target_height), width_,
                                          height_, picture_.data());
      if (!copied)
        log_.error("%s : %s picture of %ux%zu not copied into %dx%d, line:%d", kSource,
                   "NvidiaDecode::deliver_output", pitch, target_height, width_, height_,
                   __LINE__);
    }
  }
  // Undoes the push above. The host's callback then runs without the context lock or
  // decoder_mutex_, so a slow one does not hold up their other users.
  CUcontext popped = nullptr;
  cu.cuCtxPopCurrent(&popped);
  cuvid.cuvidCtxUnlock(context_lock_, 0);
  VideoFrameCallback callback = frame_callback_.load();
  if (!copied || callback == nullptr) return;
  output_ = VCodecBuffer{};
  // Points into picture_, which the next picture overwrites, so the host must use or copy the data
  // before its callback returns.
  output_.data = picture_.data();
  output_.length = int32_t(picture_.size());
  output_.timestamp = uint64_t(display.timestamp);
  callback(user_, &output_, 0);
}

}  // namespace nvplug
