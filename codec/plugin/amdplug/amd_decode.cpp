/*
 * Runs a hardware video decoder behind the IVideoCodec calls. Init opens the session, creates the
 * component and starts the worker, but the component itself is initialised later, from the
 * parameter sets of a pushed key frame. stream_ready_ marks that moment: before it, pushes that
 * are not key frames are refused and the worker leaves the component alone. Afterwards pushes
 * submit compressed frames while the worker fetches pictures, copies them into picture_ and calls
 * the host. Release joins the worker before it frees what the worker uses.
 */
#include "amd_decode.h"

#include <chrono>
#include <cstring>
#include <new>

#include "amd_rules.h"
#include "codec/codec_types.h"
#include "param_rules.h"

namespace amdplug {
namespace {

constexpr const char* kSource = "AMDDecode.cpp";
// At this limit a picture takes 16384 * 16384 * 3 / 2 = 402,653,184 bytes, which still fits the
// int32_t length given to the callback.
constexpr int kMaxSide = 16384;
constexpr auto kPass = std::chrono::milliseconds(25);

// Two answers are enough because Init admits just these two type codes.
x264plug::NalSyntax syntax_of(uint32_t type) {
  return type == codec::kType264Hard ? x264plug::NalSyntax::h264 : x264plug::NalSyntax::hevc;
}

}  // namespace

AMDDecode::AMDDecode(void* user, const codec::CodecLogger& log, AMDFactory& runtime)
    : user_(user), log_(log), session_(runtime, log, kSource) {
  log_.message("%s : AMDDecode construction success", kSource);
}

AMDDecode::~AMDDecode() {
  Release();
  log_.message("%s : AMDDecode deconstruction success", kSource);
}

int32_t AMDDecode::Init(const VideoCodecParam* param) {
  const char* function = "AMDDecode::Init";
  // A second Init succeeds without reading its record; new settings need a Release first.
  if (initialised_) return 0;
  // Odd sides are refused because NV12 holds one chroma pair per 2x2 block of pixels.
  if (param == nullptr || param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
      param->height % 2 != 0 || param->width > kMaxSide || param->height > kMaxSide ||
      (param->type != codec::kType264Hard && param->type != codec::kTypeHevcHard)) {
    log_.error("%s : %s invalid video decode param, line: %d", kSource, function, __LINE__);
    return -1;
  }
  params_.type = param->type;
  params_.bitrate = param->bitrate;
  params_.fps = param->fps;
  params_.width = param->width;
  params_.height = param->height;
  params_.pix_fmt = param->pix_fmt;
  params_.skip = param->skip;
  // From here on a failure goes through Release, so a half-built decoder is taken down and Init
  // can be tried again.
  if (int result = session_.open(function); result != 0) {
    Release();
    return result;
  }
  const wchar_t* name = params_.type == codec::kType264Hard ? L"AMFVideoDecoderUVD_H264_AVC"
                                                            : L"AMFVideoDecoderHW_H265_HEVC";
  if (int result = session_.create_component(name, function); result != 0) {
    Release();
    return result;
  }
  if (amf::AMF_RESULT r = session_.component()->SetProperty(L"TimestampMode",
                                                  amf::AMFVariant::integer(amf::AMF_TS_DECODE));
      r != amf::AMF_OK) {
    log_.error("%s : %s SetProperty failed, res:%d, line:%d", kSource, function, int(r), __LINE__);
    Release();
    return -6;
  }
  try {
    // Packed NV12 is a full luma plane plus half as much chroma: 1920x1080 takes 2,073,600 +
    // 1,036,800 = 3,110,400 bytes.
    picture_.assign(size_t(params_.width) * params_.height * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    Release();
    return -3;
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the thread starts; a worker that found it false would leave after its first pass.
    running_ = true;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    log_.error("%s : %s Start Failed, line: %d", kSource, "AMDDecode::Start", __LINE__);
    {
      std::lock_guard lock(mutex_);
      // With no thread to join, stop() returns early and would leave the flag set, so it is
      // cleared here.
      running_ = false;
    }
    Release();
    return -4;
  }
  sets_ = nvplug::ParameterSets{};
  stream_ready_.store(false);
  initialised_ = true;
  return 0;
}

// Returns 1 when there is no worker, which lets Release run on a decoder that never started. A
// worker that has already left its loop at end of stream is still joinable and is joined here too.
int32_t AMDDecode::stop() {
  if (!worker_.joinable()) return 1;
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so that the worker cannot miss the wake-up between testing the flag
    // and going to sleep.
    running_ = false;
  }
  changed_.notify_all();
  worker_.join();
  // Comes after the join, when the worker can no longer be querying the component.
  session_.flush_queue();
  return 0;
}

// The order matters: the worker reads the component and writes picture_, so it must be gone before
// either is released. Repeated calls are harmless, and the destructor relies on that.
int32_t AMDDecode::Release() {
  stop();
  initialised_ = false;
  stream_ready_.store(false);
  session_.close();
  picture_.clear();
  picture_.shrink_to_fit();
  return 0;
}

int32_t AMDDecode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "AMDDecode::SetDisplayWindow");
  return 0;
}

int32_t AMDDecode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "AMDDecode::GetDisplayWindow");
  return 0;
}

int32_t AMDDecode::SetCodecParam(const VideoCodecParam* param) {
  return x264plug::apply_codec_param(*this, params_, initialised_, param, log_, kSource,
                                     "AMDDecode::SetCodecParam", "%s : %s Set Param Success");
}

int32_t AMDDecode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) return -1;
  // Overwrites the format given to Init, since pictures are delivered as NV12 whatever was asked
  // for.
  params_.pix_fmt = codec::kPixNv12;
  *param = params_;
  return 0;
}

void AMDDecode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback) {
  // Atomic because the worker loads it for each picture; a change takes effect from the next one.
  // The error callback is not kept.
  frame_callback_.store(frame);
}

void AMDDecode::PushVideoFrame(const VCodecBuffer* frame) {
  const char* function = "AMDDecode::PushVideoFrame";
  if (!initialised_) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  if (frame == nullptr) {
    log_.error("%s : %s invalid video buffer, line: %d", kSource, function, __LINE__);
    return;
  }
  // Decoding can only begin at a key frame, so others are turned away until one has initialised
  // the component.
  if (frame->keyFrame == 0 && !stream_ready_.load()) {
    log_.error("%s : %s video decode has not init, line: %d", kSource, function, __LINE__);
    return;
  }
  if (frame->data == nullptr || frame->length <= 0) {
    log_.error("%s : %s invalid video buffer param, line: %d", kSource, function, __LINE__);
    return;
  }
  // On failure the flag stays false and a later key frame tries again. On success this same frame
  // goes on to be submitted whole, and the flag is raised only after the component's Init because
  // the worker starts querying as soon as it sees it.
  if (!stream_ready_.load()) {
    if (decode_head_and_init(*frame) != 0) return;
    stream_ready_.store(true);
  }
  amf::AmfRef<amf::AMFBuffer> buffer;
  if (session_.context()->AllocBuffer(amf::AMF_MEMORY_HOST, size_t(frame->length), buffer.out()) !=
          amf::AMF_OK ||
      !buffer || buffer->GetNative() == nullptr || buffer->GetSize() < size_t(frame->length)) {
    log_.error("%s :%s AMD AllocBuffer failed, line: %d", kSource, function, __LINE__);
    return;
  }
  std::memcpy(buffer->GetNative(), frame->data, size_t(frame->length));
  buffer->SetPts(int64_t(frame->timestamp));
  // The host's timestamp travels with the input as a property; deliver() reads it back from the
  // decoded picture.
  buffer->SetProperty(L"StartTimeProperty", amf::AMFVariant::integer(int64_t(frame->timestamp)));
  amf::AMF_RESULT r = session_.component()->SubmitInput(buffer.get());
  if (r == amf::AMF_NEED_MORE_INPUT)
    log_.warning("%s : %s deocde need more input", kSource, function);
  else if (r == amf::AMF_INPUT_FULL || r == amf::AMF_DECODER_NO_FREE_SURFACES)
    log_.warning("%s : %s input queue is full", kSource, function);
}

// Gathers the parameter sets, joins them into one host buffer and initialises the component with
// it. Returns -12 when the sets are incomplete or too long together, -6 when the runtime refuses a
// step, and 0 once the component can take input.
int AMDDecode::decode_head_and_init(const VCodecBuffer& frame) {
  const char* function = "AMDDecode::decode_head_and_init";
  nvplug::SetScan scan = nvplug::take_parameter_sets(syntax_of(params_.type), frame.data,
                                                     size_t(frame.length), sets_);
  if (scan == nvplug::SetScan::too_long)
    log_.error("%s : %s parameter set longer than %zu bytes, line: %d", kSource, function,
               nvplug::ParameterSets::kMaxSetBytes, __LINE__);
  if (scan != nvplug::SetScan::complete) return -12;
  // H.264 has no VPS, so its share is zero and the first copy below moves nothing.
  const size_t vps = params_.type == codec::kType264Hard ? 0 : sets_.vps_length;
  const size_t total = vps + sets_.sps_length + sets_.pps_length;
  if (total > kMaxHeader) {
    log_.error("%s : %s parameter sets of %zu bytes, line: %d", kSource, function, total,
               __LINE__);
    return -12;
  }
  amf::AmfRef<amf::AMFBuffer> header;
  if (session_.context()->AllocBuffer(amf::AMF_MEMORY_HOST, total, header.out()) != amf::AMF_OK ||
      !header || header->GetNative() == nullptr || header->GetSize() < total) {
    log_.error("%s :%s AMD AllocBuffer failed, line: %d", kSource, function, __LINE__);
    return -6;
  }
  // The sets lie end to end as VPS, SPS, PPS. With lengths 24, 40 and 8 the SPS starts at 24, the
  // PPS at 64 and the total is 72.
  auto* to = static_cast<uint8_t*>(header->GetNative());
  std::memcpy(to, sets_.vps.data(), vps);
  std::memcpy(to + vps, sets_.sps.data(), sets_.sps_length);
  std::memcpy(to + vps + sets_.sps_length, sets_.pps.data(), sets_.pps_length);
  // The extra data has to be in place before Init, which sets the decoder up from it.
  if (amf::AMF_RESULT r =
          session_.component()->SetProperty(L"ExtraData", amf::AMFVariant::interface(header.get()));
      r != amf::AMF_OK) {
    log_.error("%s : %s SetProperty failed, res:%d, line:%d", kSource, function, int(r), __LINE__);
    return -6;
  }
  if (amf::AMF_RESULT r =
          session_.component()->Init(amf::AMF_SURFACE_NV12, params_.width, params_.height);
      r != amf::AMF_OK) {
    log_.error("%s : %s component Init failed, res:%d, line:%d", kSource, function, int(r),
               __LINE__);
    return -6;
  }
  return 0;
}

void AMDDecode::worker_loop() {
  for (;;) {
    if (stream_ready_.load()) {
      amf::AmfRef<amf::AMFData> data;
      // End of stream ends the thread; running_ stays true until stop() clears it.
      if (session_.component()->QueryOutput(data.out()) == amf::AMF_EOF) return;
      if (data) deliver(data.get());
    }
    std::unique_lock lock(mutex_);
    // Sleeps for one pass, but stop() cuts the wait short. The lock is taken after delivery, so
    // the host's callback runs without it.
    changed_.wait_for(lock, kPass, [this] { return !running_; });
    if (!running_) return;
  }
}

void AMDDecode::deliver(amf::AMFData* data) {
  const char* function = "AMDDecode::deliver_output";
  amf::AMFVariant stamp;
  // A picture without the property is delivered with timestamp 0.
  const uint64_t timestamp =
      data->GetProperty(L"StartTimeProperty", &stamp) == amf::AMF_OK ? uint64_t(stamp.int64) : 0;
  // The planes are read by the CPU below, so the picture must first be brought into host memory.
  if (data->Convert(amf::AMF_MEMORY_HOST) != amf::AMF_OK) return;
  amf::AMFSurface* raw = data->AsSurface();
  if (raw == nullptr) return;
  amf::AmfRef<amf::AMFSurface> surface;
  *surface.out() = raw;
  const int width = params_.width, height = params_.height;
  const size_t luma = size_t(width) * height;
  bool copied = true;
  for (amf::AMF_PLANE_TYPE type : {amf::AMF_PLANE_Y, amf::AMF_PLANE_UV}) {
    amf::AMFPlane* plane = surface->GetPlane(type);
    const bool chroma = type == amf::AMF_PLANE_UV;
    PlaneView view;
    if (plane != nullptr) {
      view = {static_cast<const uint8_t*>(plane->GetNative()), plane->GetPixelSizeInBytes(),
              plane->GetOffsetX(), plane->GetOffsetY(), plane->GetWidth(), plane->GetHeight(),
              plane->GetHPitch(), plane->GetVPitch()};
    }
    uint8_t* to = picture_.data() + (chroma ? luma : 0);
    // Each plane gets its own limit, so neither copy can run past its part of picture_; the chroma
    // part is half the size of the luma part.
    const size_t room = chroma ? picture_.size() - luma : luma;
    if (!copy_amd_plane(view, width, height, to, room)) {
      log_.error("%s : %s ,decode width %d ,decode height :%d, line:%d ", kSource, function,
                 view.width * view.pixel_size, view.height, __LINE__);
      copied = false;
      break;
    }
  }
  // A failed plane may leave picture_ half overwritten, so nothing is handed out then.
  VideoFrameCallback callback = frame_callback_.load();
  if (!copied || callback == nullptr) return;
  output_ = VCodecBuffer{};
  // Points into picture_, which the next picture overwrites: the host must copy what it wants to
  // keep before the callback returns.
  output_.data = picture_.data();
  output_.length = int32_t(picture_.size());
  output_.timestamp = timestamp;
  callback(user_, &output_, 0);
}

}  // namespace amdplug
