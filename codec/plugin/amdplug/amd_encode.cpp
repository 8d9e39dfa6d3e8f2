/*
 * Runs a hardware video encoder behind the IVideoCodec calls. Init configures the component
 * completely and starts a worker. A push copies one raw picture into a fresh NV12 surface and
 * submits it on the host's thread; the worker polls for encoded output, splits it into NAL units
 * and hands each one that fits to the callback behind a start code. params_ is fixed before the
 * worker starts, and output_ and record_ are reused for every unit. Release joins the worker
 * before closing the session.
 */
#include "amd_encode.h"

#include <libyuv/convert_from.h>

#include <chrono>
#include <cstring>
#include <new>

#include "amd_encode_rules.h"
#include "amd_rules.h"
#include "codec/codec_types.h"
#include "param_rules.h"

namespace amdplug {
namespace {

constexpr const char* kSource = "AMDEncode.cpp";
constexpr int kMaxSide = 16384;

// These three layouts are 4:2:0 with the same total size, so one length check in PushVideoFrame
// serves them all.
bool convertible(uint32_t pix_fmt) {
  return pix_fmt == codec::kPixI420 || pix_fmt == codec::kPixYv12 || pix_fmt == codec::kPixNv12;
}

}  // namespace

AMDEncode::AMDEncode(void* user, const codec::CodecLogger& log, AMDFactory& runtime)
    : user_(user), log_(log), session_(runtime, log, kSource) {
  log_.message("%s : AMDEncode construction success", kSource);
}

AMDEncode::~AMDEncode() {
  Release();
  log_.message("%s : AMDEncode deconstruction success", kSource);
}

int32_t AMDEncode::Init(const VideoCodecParam* param) {
  const char* function = "AMDEncode::Init";
  if (initialised_) return 0;
  // The worker divides by fps and the output buffer is sized from bitrate, so both must be
  // positive. A null component name means there is no encoder for this record.
  if (param == nullptr || param->width <= 0 || param->height <= 0 || param->width % 2 != 0 ||
      param->height % 2 != 0 || param->fps <= 0 || param->bitrate <= 0 ||
      param->width > kMaxSide || param->height > kMaxSide || !convertible(param->pix_fmt) ||
      encoder_setup(*param).component == nullptr) {
    log_.error("%s : %s invalid video encode param, line: %d", kSource, function, __LINE__);
    return -1;
  }
  params_.type = param->type;
  params_.bitrate = param->bitrate;
  params_.fps = param->fps;
  params_.width = param->width;
  params_.height = param->height;
  params_.pix_fmt = param->pix_fmt;
  params_.skip = param->skip;
  params_.desktop = param->desktop;
  // The exact size a push must have: 1280x720 gives 921,600 * 3 / 2 = 1,382,400 bytes.
  frame_length_ = size_t(params_.width) * params_.height * 3 / 2;
  if (int result = session_.open(function); result != 0) {
    Release();
    return result;
  }
  const EncoderSetup setup = encoder_setup(params_);
  if (int result = session_.create_component(setup.component, function); result != 0) {
    Release();
    return result;
  }
  // Applied in list order before the component's Init; the first one refused fails the whole call.
  for (const EncoderProperty& property : setup.properties) {
    if (amf::AMF_RESULT r = session_.component()->SetProperty(property.name, property.value);
        r != amf::AMF_OK) {
      log_.error("%s : %s SetProperty failed, res:%d, line:%d", kSource, function, int(r),
                 __LINE__);
      Release();
      return -6;
    }
  }
  if (amf::AMF_RESULT r =
          session_.component()->Init(amf::AMF_SURFACE_NV12, params_.width, params_.height);
      r != amf::AMF_OK) {
    log_.error("%s : %s component Init failed, res:%d, line:%d", kSource, function, int(r),
               __LINE__);
    Release();
    return -6;
  }
  try {
    // Room for one unit with its start code, taken as bitrate bytes: a bitrate of 2,000,000 admits
    // units up to 1,999,996 bytes. Longer ones are dropped in deliver().
    output_.assign(size_t(params_.bitrate), 0);
  } catch (const std::bad_alloc&) {
    Release();
    return -3;
  }
  {
    std::lock_guard lock(mutex_);
    // Must be true before the thread exists, or the worker would leave after its first pass.
    running_ = true;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    log_.error("%s : %s Start Failed, line: %d", kSource, "AMDEncode::Start", __LINE__);
    {
      std::lock_guard lock(mutex_);
      // Release cannot clear this, as stop() returns early when there is no thread to join.
      running_ = false;
    }
    Release();
    return -4;
  }
  initialised_ = true;
  return 0;
}

int32_t AMDEncode::stop() {
  if (!worker_.joinable()) return 1;
  {
    std::lock_guard lock(mutex_);
    // The mutex closes the gap between the worker's test of the flag and its sleep, where the
    // notification could be lost.
    running_ = false;
  }
  changed_.notify_all();
  worker_.join();
  // Waits for the join, so that no query from the worker overlaps the flush.
  session_.flush_queue();
  return 0;
}

// Serves Init's failures, the destructor and the host alike, so it must cope with a session that
// is only partly built. The worker goes first because it uses both the component and output_.
int32_t AMDEncode::Release() {
  stop();
  initialised_ = false;
  session_.close();
  output_.clear();
  output_.shrink_to_fit();
  return 0;
}

int32_t AMDEncode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "AMDEncode::SetDisplayWindow");
  return 0;
}

int32_t AMDEncode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "AMDEncode::GetDisplayWindow");
  return 0;
}

int32_t AMDEncode::SetCodecParam(const VideoCodecParam* param) {
  return x264plug::apply_codec_param(*this, params_, initialised_, param, log_, kSource,
                                     "AMDEncode::SetCodecParam", "%s : %s Set Param Success");
}

int32_t AMDEncode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) return -1;
  *param = params_;
  return 0;
}

void AMDEncode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback) {
  // The worker loads this atomically, so the host may replace it while encoding; the error
  // callback is not kept.
  frame_callback_.store(frame);
}

void AMDEncode::PushVideoFrame(const VCodecBuffer* frame) {
  const char* function = "AMDEncode::PushVideoFrame";
  if (!initialised_) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  // A negative length is caught here, before the cast to size_t below would turn it into a huge
  // number.
  if (frame == nullptr || frame->data == nullptr || frame->length < 0) {
    log_.error("%s : %s invalid video buffer, line: %d", kSource, function, __LINE__);
    return;
  }
  // fill_surface reads the picture by the configured size and never sees the length, so a shorter
  // buffer would be read past its end. A mismatch also flushes the component.
  if (size_t(frame->length) != frame_length_) {
    log_.error("%s : %s video push frameLen:%d is not equal initialized frameLen:%d, line:%d",
               kSource, function, frame->length, int(frame_length_), __LINE__);
    session_.component()->Flush();
    return;
  }
  amf::AmfRef<amf::AMFSurface> surface;
  if (session_.context()->AllocSurface(amf::AMF_MEMORY_DX9, amf::AMF_SURFACE_NV12, params_.width,
                             params_.height, surface.out()) != amf::AMF_OK ||
      !surface) {
    log_.error("%s : %s AllocSurface failed, line:%d", kSource, function, __LINE__);
    return;
  }
  if (!fill_surface(*surface.get(), frame->data)) {
    // A picture that was not copied is not encoded.
    log_.error("%s : %s LockRect failed, result:%d line:%d", kSource, "AMDEncode::fill_surface",
               -1, __LINE__);
    return;
  }
  // Travels with the surface so that deliver() can stamp the encoded output with its source
  // picture's time.
  surface->SetProperty(L"StartTimeProperty", amf::AMFVariant::integer(int64_t(frame->timestamp)));
  if (session_.component()->SubmitInput(surface.get()) == amf::AMF_INPUT_FULL)
    log_.warning("%s : %s input queue is full", kSource, function);
}

// Writes the picture into the surface as NV12. The checks come before the first copy, so a false
// result means the surface was not touched.
bool AMDEncode::fill_surface(amf::AMFSurface& surface, const uint8_t* frame) {
  const int width = params_.width, height = params_.height;
  amf::AMFPlane* luma = surface.GetPlaneAt(0);
  amf::AMFPlane* chroma = surface.GetPlaneAt(1);
  if (luma == nullptr || chroma == nullptr) return false;
  auto* y = static_cast<uint8_t*>(luma->GetNative());
  auto* uv = static_cast<uint8_t*>(chroma->GetNative());
  const int y_pitch = luma->GetHPitch(), uv_pitch = chroma->GetHPitch();
  // Both planes must hold the picture: never write past them.
  if (y == nullptr || uv == nullptr || y_pitch < width || uv_pitch < width ||
      luma->GetVPitch() < height || chroma->GetVPitch() < height / 2)
    return false;
  // For 1280x720 the first chroma plane starts at 921,600 and, in the planar formats, the second
  // 230,400 bytes later at 1,152,000.
  const size_t pixels = size_t(width) * height;
  const uint8_t* first = frame + pixels;
  if (params_.pix_fmt == codec::kPixNv12) {
    // Copied row by row because the surface's pitch may exceed the width: a 1366-wide picture with
    // a pitch of 1408 leaves 42 bytes unused per row.
    for (int row = 0; row < height; ++row)
      std::memcpy(y + size_t(row) * y_pitch, frame + size_t(row) * width, size_t(width));
    // Half as many rows, each still width bytes, since U and V alternate within a row.
    for (int row = 0; row < height / 2; ++row)
      std::memcpy(uv + size_t(row) * uv_pitch, first + size_t(row) * width, size_t(width));
    return true;
  }
  const uint8_t* second = first + pixels / 4;
  const bool yv12 = params_.pix_fmt == codec::kPixYv12;
  // YV12 stores V before U, while libyuv takes U first, so the two pointers are swapped for it.
  libyuv::I420ToNV12(frame, width, yv12 ? second : first, width / 2, yv12 ? first : second,
                     width / 2, y, y_pitch, uv, uv_pitch, width, height);
  return true;
}

void AMDEncode::worker_loop() {
  using Clock = std::chrono::steady_clock;
  // Polls twice per frame interval, in whole milliseconds: 25 fps gives 20 ms, 30 fps gives 1000 /
  // 60 = 16 ms.
  const auto period = std::chrono::milliseconds(1000 / (2 * params_.fps));
  for (;;) {
    const auto start = Clock::now();
    amf::AmfRef<amf::AMFData> data;
    if (session_.component()->QueryOutput(data.out()) == amf::AMF_EOF) return;
    if (data) deliver(data.get());
    std::unique_lock lock(mutex_);
    // Measured from the start of the pass, so time spent in the query and the callback shortens
    // the sleep instead of adding to it.
    changed_.wait_until(lock, start + period, [this] { return !running_; });
    if (!running_) return;
  }
}

void AMDEncode::deliver(amf::AMFData* data) {
  const char* function = "AMDEncode::parse_encode_stream";
  const bool h264 = params_.type == codec::kType264Hard;
  amf::AMFVariant value;
  const uint64_t timestamp =
      data->GetProperty(L"StartTimeProperty", &value) == amf::AMF_OK ? uint64_t(value.int64) : 0;
  // The property's name depends on the codec, and the value 0 marks a key frame. If it cannot be
  // read the output counts as not key.
  const bool key =
      data->GetProperty(h264 ? L"OutputDataType" : L"HevcOutputDataType", &value) == amf::AMF_OK &&
      value.int64 == 0;
  amf::AMFBuffer* raw = data->AsBuffer();
  if (raw == nullptr) return;
  amf::AmfRef<amf::AMFBuffer> buffer;
  *buffer.out() = raw;
  const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
  const size_t size = buffer->GetSize();
  if (bytes == nullptr || size == 0) {
    log_.error("%s : %s invalid frame data, line:%d", kSource, function, __LINE__);
    return;
  }
  // Loaded once per output, so the units of one picture go to the same callback even if the host
  // changes it meanwhile.
  VideoFrameCallback callback = frame_callback_.load();
  const x264plug::NalSyntax syntax = h264 ? x264plug::NalSyntax::h264 : x264plug::NalSyntax::hevc;
  // The lambda runs for each unit that the splitter passes on; units from one output share its
  // timestamp and key flag.
  SplitResult result = split_amd_output(syntax, bytes, size, key, [&](const uint8_t* unit,
                                                                      size_t length) {
    if (length + 4 > output_.size()) {
      log_.error("%s : %s unit of %zu bytes is larger than the output buffer", kSource, function,
                 length);
      // Leaves only the lambda: this unit is skipped and the splitter carries on.
      return;
    }
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    // The unit goes in after a four-byte start code, so a 100-byte unit is delivered as 104 bytes.
    std::memcpy(output_.data(), kStartCode, 4);
    std::memcpy(output_.data() + 4, unit, length);
    record_ = VCodecBuffer{};
    // The next unit overwrites this buffer, so the host has to copy the bytes during the callback.
    record_.data = output_.data();
    record_.length = int32_t(length + 4);
    record_.timestamp = timestamp;
    record_.keyFrame = key ? 1 : 0;
    if (callback != nullptr) callback(user_, &record_, 0);
  });
  if (result.bad_unit)
    log_.warning("%s : %s invalid nal len:%d, naltype:%d, line:%d", kSource, function, 0,
                 result.bad_type, __LINE__);
}

}  // namespace amdplug
