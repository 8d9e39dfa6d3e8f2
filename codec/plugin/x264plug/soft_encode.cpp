/*
 * Encodes raw 4:2:0 pictures to H.264 with x264 or to HEVC with x265, and hands the host one NAL
 * unit per callback. Init checks the parameters, opens the engine and then starts the queue's
 * worker. PushVideoFrame thins the input to the frame rate on the caller's thread and copies a
 * picture into a queue entry. The worker numbers the entry, keeps its value and timestamp under
 * that number and passes it to the engine. The number goes through the encoder as the pts, so
 * deliver finds the origin again even when output lags behind input. Release stops the worker
 * before closing the engine.
 */
#include "soft_encode.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/codec_types.h"
#include "codec_names.h"
#include "encoder_library.h"
#include "param_rules.h"
#include "platform/clock.h"
#include "x264_settings.h"

namespace x264plug {

// Filled by position, so the order must match the Names fields. The construction and destruction
// texts are used as format strings with the source name as their one argument and must keep
// exactly one %s; the discard text is printed through "%s" instead.
const SoftEncode::Names SoftEncode::kNames{
    "SoftEncode.cpp",
    "%s : SoftEncode construction success",
    "%s : SoftEncode deconstruction success",
    "SoftEncode::Init",
    "SoftEncode::Release",
    "SoftEncode::check_video_enc_param",
    "SoftEncode::SetCodecParam",
    "SoftEncode::GetCodecParam",
    "SoftEncode::SetDisplayWindow",
    "SoftEncode::GetDisplayWindow",
    "SoftEncode::PushVideoFrame",
    "SoftEncode::Start",
    "Encoder discard frame",
    {"SoftEncode.cpp", "SoftEncode", "SoftEncode::Start", "SoftEncode::encode_encode", "encode",
     nullptr}};

namespace {

constexpr const char* kSource = "SoftEncode.cpp";
constexpr int kX264SeiType = 6;
constexpr uint32_t kX265PrefixSeiType = 39;

// x264's own messages go to the host's log instead of standard error.
void route_x264_log(void* logger, int level, const char* format, va_list args) {
  // vsnprintf cuts a longer message to the buffer and still terminates it. The length test before
  // the newline is stripped keeps an empty message from indexing text[-1].
  char text[codec::CodecLogger::kTextSize];
  vsnprintf(text, sizeof text, format, args);
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  auto* log = static_cast<const codec::CodecLogger*>(logger);
  // x264's levels grow with verbosity, so anything at or below X264_LOG_ERROR is an error, and
  // what lies above a warning (info and debug) goes to the host as debug.
  log->write(level <= X264_LOG_ERROR ? codec::LogLevel::error
             : level == X264_LOG_WARNING ? codec::LogLevel::warning
                                         : codec::LogLevel::debug,
             text);
}

bool served_format(uint32_t format) {
  return format == codec::kPixI420 || format == codec::kPixYv12 || format == codec::kPixNv12 ||
         format == codec::kPixNv21;
}

// x264 ('264s') and x265 ('VP8i'), bound at run time by library name.
class X26xEngine final : public EncodeEngine {
 public:
  explicit X26xEngine(const codec::CodecLogger& log) : log_(log) {}
  ~X26xEngine() override { close(); }

  bool accepts_rate_control(uint32_t code) const override {
    return code == codec::kRateCbr || code == codec::kRateCrf;
  }

  int open(VideoCodecParam& param) override {
    // The engine works on its own copy from here on. The IDR state is reset as well, so a request
    // left from an earlier session cannot force a picture in this one.
    param_ = param;
    since_idr_ = 0;
    idr_request_.store(0);
    int rc = -1;
    if (param.type == codec::kType264Soft) {
      rc = open_x264();
    } else if (param.type == codec::kTypeHevcSoft) {
      rc = open_x265();
    } else {
      log_.error("%s : %s unsupported codec type:%s, line: %d", kSource, "SoftEncode::Init",
                 type_name(param.type), __LINE__);
    }
    if (rc != 0)
      log_.error("%s : %s load_encode_lib error:%d, line: %d", kSource, "SoftEncode::Init", rc,
                 __LINE__);
    return rc;
  }

  void encode(VideoFrame& entry, int64_t picture, const Deliver& deliver) override {
    // At most one encoder handle is set: open chooses by codec type and close clears both.
    if (x264_enc_ != nullptr) encode_x264(entry, picture, deliver);
    else if (x265_enc_ != nullptr) encode_x265(entry, picture, deliver);
  }

  // Each handle is tested and then nulled, so this can be called repeatedly and after an open that
  // failed halfway; Init relies on that, and the destructor calls it once more. The encoder is
  // closed before the picture and parameters it was used with are freed.
  int close() override {
    if (x264_enc_ != nullptr) x264_lib_.encoder_close(x264_enc_);
    x264_enc_ = nullptr;
    if (x265_enc_ != nullptr) x265_lib_.encoder_close(x265_enc_);
    x265_enc_ = nullptr;
    if (x265_picture_ != nullptr) x265_lib_.picture_free(x265_picture_);
    x265_picture_ = nullptr;
    if (x265_param_ != nullptr) x265_lib_.param_free(x265_param_);
    x265_param_ = nullptr;
    planar_ = {};
    idr_request_.store(0);
    since_idr_ = 0;
    return 0;
  }

  void request_idr(int32_t flag) override {
    // infinite_gop_ is set only while x264 is being opened, so HEVC is admitted by its type. H.264
    // with a finite GOP gets regular key frames anyway and refuses requests.
    const bool honoured = infinite_gop_ || param_.type == codec::kTypeHevcSoft;
    if (!honoured) {
      log_.warning("SoftEncode::SetEncodeTypeIDR not use igop, do nothing");
      return;
    }
    // Called on the host's thread while the worker may be encoding, hence the atomic. Only the
    // value 1 triggers an IDR in take_idr_decision; storing another value replaces a request still
    // pending.
    idr_request_.store(flag);
    log_.message("set to encode idr flag %d", flag);
  }

 private:
  int bind_result_code(BindResult result, const char* library);  // 0, -13, -8
  int open_x264();
  int open_x265();
  void init_x264_param();
  void init_x265_param();
  void encode_x264(VideoFrame& entry, int64_t picture, const Deliver& deliver);
  void encode_x265(VideoFrame& entry, int64_t picture, const Deliver& deliver);
  bool take_idr_decision();  // true: force an IDR now

  const codec::CodecLogger& log_;
  VideoCodecParam param_{};
  bool infinite_gop_ = false;

  X264Functions x264_lib_;
  x264_param_t x264_param_{};
  x264_t* x264_enc_ = nullptr;
  // Kept between calls: encode_x264 sets the frame type for the next picture in it.
  x264_picture_t x264_picture_{};
  X265Functions x265_lib_;
  x265_param* x265_param_ = nullptr;
  x265_encoder* x265_enc_ = nullptr;
  x265_picture* x265_picture_ = nullptr;
  std::vector<uint8_t> planar_;  // semi-planar input converted for x265

  int since_idr_ = 0;  // the worker's
  std::atomic<int32_t> idr_request_{0};
};

void X26xEngine::init_x264_param() {
  x264_param_t& p = x264_param_;
  // The order matters: the defaults fill the whole structure, the preset and tune adjust it, and
  // the settings below override both.
  x264_lib_.param_default(&p);
  x264_lib_.param_default_preset(&p, "veryfast", "zerolatency");
  const int fps = param_.fps;
  infinite_gop_ = param_.igop != 0;
  p.pf_log = route_x264_log;
  // The cast only fits x264's void pointer; route_x264_log turns it back into a pointer to const.
  p.p_log_private = const_cast<codec::CodecLogger*>(&log_);
  if (infinite_gop_) log_.message("SoftEncode::init_x264_enc_param use igop");
  // The last value is 300 seconds' worth of frames with igop and one second's worth without: at 30
  // fps, 9000 or 30.
  X264Settings settings{param_.width, param_.height, fps, param_.bitrate,
                        infinite_gop_ ? fps * 300 : fps};
  if (param_.desktop != 0) {
    log_.message("SoftEncode::init_x264_enc_param desktop mode");
    apply_desktop_x264_settings(p, settings);
  } else {
    apply_normal_x264_settings(p, settings);
  }
}

void X26xEngine::init_x265_param() {
  x265_param* p = x265_param_;
  x265_lib_.param_default(p);
  x265_lib_.param_default_preset(p, "ultrafast", "zerolatency");
  // Parameter sets are repeated in the stream with the key frames; nothing here fetches the
  // headers separately, so a receiver gets them this way.
  p->bRepeatHeaders = 1;
  // Semi-planar input is converted to planar before it reaches x265, which
  // encodes only planar layouts.
  p->internalCsp = X265_CSP_I420;
  p->sourceWidth = param_.width;
  p->sourceHeight = param_.height;
  p->fpsNum = static_cast<uint32_t>(param_.fps);
  p->fpsDenom = 1;
  p->bframes = 0;
  // About a thousand million frames, so in practice no periodic key frame comes. With scene cut
  // detection off below, later IDR pictures come from take_idr_decision.
  p->keyframeMax = 1 << 30;
  p->frameNumThreads = 0;
  // Replaces the zero lookahead of the zerolatency tune. x265 may therefore hold pictures back:
  // early calls can yield nothing, and a later call returns an earlier picture, identified by its
  // pts.
  p->lookaheadDepth = 5;
  p->bOpenGOP = 1;
  p->scenecutThreshold = 0;
  p->deblockingFilterBetaOffset = 0;
  p->deblockingFilterTCOffset = 0;
  p->subpelRefine = 3;
  p->rc.rateControlMode = X265_RC_CRF;
  p->rc.rfConstant = 25.0;
  p->rc.aqMode = X265_AQ_AUTO_VARIANCE;
  p->rc.aqStrength = 0.5;
  p->rc.bitrate = param_.bitrate / 1024;
  // x265 counts in kilobits: a bitrate of 2097152 gives 2048. The rate factor sets the quality and
  // these two values cap the rate; being equal, they make a buffer of one second at the maximum
  // rate.
  p->rc.vbvMaxBitrate = param_.bitrate / 1024;
  p->rc.vbvBufferSize = param_.bitrate / 1024;
  p->logLevel = X265_LOG_ERROR;
}

int X26xEngine::bind_result_code(BindResult result, const char* library) {
  constexpr const char* kFunction = "SoftEncode::load_encode_lib";
  switch (result) {
    case BindResult::ok: return 0;
    case BindResult::library_missing:
      log_.error("%s : %s LoadLibrary failed, please check file, line: %d", kSource, kFunction,
                 __LINE__);
      return -13;
    case BindResult::export_missing:
      log_.error("%s : %s %s GetProcAddress failed, line: %d", kSource, kFunction, library,
                 __LINE__);
      return -8;
  }
  return -8;
}

int X26xEngine::open_x264() {
  constexpr const char* kFunction = "SoftEncode::Init";
  if (int rc = bind_result_code(bind_x264(x264_lib_), "x264"); rc != 0) return rc;
  init_x264_param();
  x264_enc_ = x264_lib_.encoder_open(&x264_param_);
  if (x264_enc_ == nullptr) {
    log_.error("%s : %s x264_encoder_open failed, line: %d", kSource, kFunction, __LINE__);
    return -2;
  }
  // The input picture points into each queue entry: x264 copies it while
  // it encodes, so no intermediate picture is needed.
  memset(&x264_picture_, 0, sizeof x264_picture_);
  x264_picture_.i_type = X264_TYPE_AUTO;
  switch (param_.pix_fmt) {
    case codec::kPixYv12: x264_picture_.img.i_csp = X264_CSP_YV12; break;
    case codec::kPixNv12: x264_picture_.img.i_csp = X264_CSP_NV12; break;
    case codec::kPixNv21: x264_picture_.img.i_csp = X264_CSP_NV21; break;
    // check_param lets four formats through, so what remains here is I420.
    default: x264_picture_.img.i_csp = X264_CSP_I420; break;
  }
  return 0;
}

// A failure partway leaves what was already allocated in the members; the caller must then call
// close, as Init does.
int X26xEngine::open_x265() {
  constexpr const char* kFunction = "SoftEncode::Init";
  if (int rc = bind_result_code(bind_x265(x265_lib_), "x265"); rc != 0) return rc;
  x265_param_ = x265_lib_.param_alloc();
  if (x265_param_ == nullptr) {
    log_.error("%s : %s x265 encode param malloc failed, line: %d", kSource,
               "SoftEncode::init_x265_enc_param", __LINE__);
    return -2;
  }
  init_x265_param();
  x265_enc_ = x265_lib_.encoder_open(x265_param_);
  if (x265_enc_ == nullptr) {
    log_.error("%s : %s x265_encoder_open failed, line: %d", kSource, kFunction, __LINE__);
    return -2;
  }
  x265_picture_ = x265_lib_.picture_alloc();
  if (x265_picture_ == nullptr) {
    log_.error("%s : %s x265_picture_t malloc failed, line: %d", kSource, kFunction, __LINE__);
    return -2;
  }
  x265_lib_.picture_init(x265_param_, x265_picture_);
  if (param_.pix_fmt == codec::kPixNv12 || param_.pix_fmt == codec::kPixNv21) {
    try {
      // Allocated once here so that encode_x265 need not allocate per picture. Only the separated
      // chroma planes are written to it; luma is read straight from the queue entry.
      planar_.resize(static_cast<size_t>(param_.width) * param_.height * 3 / 2);
    } catch (const std::bad_alloc&) {
      return -2;
    }
  }
  return 0;
}

bool X26xEngine::take_idr_decision() {
  // Forced IDR pictures are kept at least fps pictures apart, and a request made too early stays
  // pending instead of being lost. At 30 fps the first 30 calls return false and raise since_idr_
  // to 30; a waiting request is granted on the 31st call.
  if (idr_request_.load() == 1 && since_idr_ >= param_.fps) {
    idr_request_.store(0);
    since_idr_ = 0;
    return true;
  }
  ++since_idr_;
  return false;
}

void X26xEngine::encode_x264(VideoFrame& entry, int64_t picture, const Deliver& deliver) {
  const int csp = x264_picture_.img.i_csp;
  point_x264_picture(x264_picture_, entry.data.data(), param_.width, param_.height,
                     csp == X264_CSP_NV12 || csp == X264_CSP_NV21);
  // The picture number, not a time. x264 returns it in out.i_pts, where deliver uses it to look up
  // the origin.
  x264_picture_.i_pts = picture;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int bytes = x264_lib_.encoder_encode(x264_enc_, &nals, &count, &x264_picture_, &out);
  // Zero means no output for this call and a negative value an error; in both cases nothing is
  // delivered and the frame type stays as it was.
  if (bytes <= 0) return;
  for (int i = 0; i < count; ++i) {
    // SEI units, such as the one in which x264 describes its version and options, do not reach the
    // host.
    if (nals[i].i_type == kX264SeiType) continue;
    deliver(nals[i].p_payload, nals[i].i_payload, out.i_pts, out.b_keyframe != 0);
  }
  // The decision applies to the next picture.
  const bool idr = take_idr_decision();
  x264_picture_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_.b_keyframe = idr ? 1 : 0;
}

void X26xEngine::encode_x265(VideoFrame& entry, int64_t picture, const Deliver& deliver) {
  const int w = param_.width, h = param_.height;
  // The sizes are exact because check_param demands even dimensions. For 640x480, luma takes
  // 307200 bytes and each chroma plane 76800, so the second plane starts at 384000 and the picture
  // ends at 460800, the length PushVideoFrame insists on.
  const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
  uint8_t* base = entry.data.data();
  uint8_t* u = base + luma;
  uint8_t* v = base + luma + chroma;
  if (param_.pix_fmt == codec::kPixYv12) {
    // YV12 stores V before U, so swapping the pointers is enough and no bytes move.
    std::swap(u, v);
  } else if (param_.pix_fmt == codec::kPixNv12 || param_.pix_fmt == codec::kPixNv21) {
    const uint8_t* pairs = base + luma;
    uint8_t* first = planar_.data();
    uint8_t* second = planar_.data() + chroma;
    // Splits the interleaved pairs into two planes. NV12 pairs are U then V; NV21 pairs are V then
    // U, which the swap below puts right.
    for (size_t i = 0; i < chroma; ++i) {
      first[i] = pairs[2 * i];
      second[i] = pairs[2 * i + 1];
    }
    u = first;
    v = second;
    if (param_.pix_fmt == codec::kPixNv21) std::swap(u, v);
  }
  x265_picture_->planes[0] = base;
  x265_picture_->planes[1] = u;
  x265_picture_->planes[2] = v;
  x265_picture_->stride[0] = w;
  x265_picture_->stride[1] = x265_picture_->stride[2] = w / 2;
  x265_picture_->colorSpace = X265_CSP_I420;
  x265_picture_->pts = picture;
  // Unlike with x264, the decision is taken before encoding and applies to this very picture.
  x265_picture_->sliceType = take_idr_decision() ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  x265_picture out;
  int produced = x265_lib_.encoder_encode(x265_enc_, &nals, &count, x265_picture_, &out);
  if (produced <= 0) return;
  // x265 reports the slice type as a letter. The flag belongs to the picture coming out, which may
  // not be the one just passed in.
  const bool key = out.frameData.sliceType == 'I';
  for (uint32_t i = 0; i < count; ++i) {
    if (nals[i].type == kX265PrefixSeiType) continue;
    deliver(nals[i].payload, static_cast<int>(nals[i].sizeBytes), out.pts, key);
  }
}

}  // namespace

SoftEncode::SoftEncode(void* user, const codec::CodecLogger& log)
    : SoftEncode(user, log, Timing{[] { return plat::monotonic_ms(); }, true, nullptr, nullptr}) {}

// Uses the x264 and x265 engine with this class's own log texts; the constructor below takes any
// other engine and texts.
SoftEncode::SoftEncode(void* user, const codec::CodecLogger& log, Timing timing)
    : SoftEncode(user, log, std::move(timing), std::make_unique<X26xEngine>(log), kNames) {}

SoftEncode::SoftEncode(void* user, const codec::CodecLogger& log, Timing timing,
                       std::unique_ptr<EncodeEngine> engine, const Names& names)
    : log_(log),
      user_(user),
      timing_(std::move(timing)),
      names_(names),
      engine_(std::move(engine)),
      deliver_([this](const uint8_t* data, int size, int64_t pts, bool key) {
        deliver(data, size, pts, key);
      }),
      queue_(log, names.worker) {
  // A caller may pass a Timing without a clock; PushVideoFrame calls now_ms unconditionally, so
  // one must be set.
  if (!timing_.now_ms) timing_.now_ms = [] { return plat::monotonic_ms(); };
  log_.message(names_.construction, names_.source);
}

SoftEncode::~SoftEncode() {
  if (initialised_) Release();
  queue_.stop();
  engine_.reset();  // before the log line: an engine may still report
  log_.message(names_.destruction, names_.source);
}

// There is nothing to show when encoding: both display calls ignore their argument, log and return
// 0.
int32_t SoftEncode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", names_.source, names_.set_display);
  return 0;
}

int32_t SoftEncode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", names_.source, names_.get_display);
  return 0;
}

void SoftEncode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  // Plain fields that the worker reads without a lock in deliver, so set them before Init starts
  // it.
  frame_callback_ = frame;
  error_callback_ = error;
}

void SoftEncode::SetEncodeTypeIDR(int32_t flag) { engine_->request_idr(flag); }

int32_t SoftEncode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) {
    log_.error("%s : %s Invalid param, line: %d", names_.source, names_.get_param, __LINE__);
    return -1;
  }
  *param = param_;
  log_.message("%s : %s Get Param Success", names_.source, names_.get_param);
  return 0;
}

int32_t SoftEncode::SetCodecParam(const VideoCodecParam* param) {
  return apply_codec_param(*this, param_, initialised_, param, log_, names_.source,
                           names_.set_param, "%s : %s Set Param Success");
}

int SoftEncode::check_param(const VideoCodecParam* param) {
  const char* const function = names_.check;
  if (param == nullptr) {
    log_.error("%s : %s invalid video encode param, line: %d", names_.source, function, __LINE__);
    return -1;
  }
  log_.message("%s : %s VideoEncodeInit param : type=%s, width=%d, height=%d, bitrate=%d, fps=%d, "
               "pix_fmt=%s, skip=%d, desktop=%d",
               names_.source, function, type_name(param->type), param->width, param->height,
               param->bitrate, param->fps, pixel_format_name(param->pix_fmt), param->skip,
               param->desktop);
  // 4:2:0 chroma has half the width and height, so odd sizes cannot be laid out.
  if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 || param->height % 2 != 0)
    return -1;
  // Skip encoding needs whole 16x16 blocks: 1920x1080 is refused because 1080 is not a multiple of
  // 16, while 1920x1088 passes.
  if (param->skip != 0 && (param->width % 16 != 0 || param->height % 16 != 0)) {
    log_.error("%s : %s use skip encode with invalid width or height, line: %d", names_.source,
               function, __LINE__);
    return -1;
  }
  if (param->fps <= 0) return -1;
  if (!served_format(param->pix_fmt)) {
    log_.error("%s : %s unsupported pixel format:0x%x, line: %d", names_.source, function,
               param->pix_fmt, __LINE__);
    return -1;
  }
  if (!engine_->accepts_rate_control(param->rateControl)) return -1;
  // Nothing is stored until every check has passed, so a refused call leaves param_ as it was.
  // When a type is already set, only the fields below are taken over; type and igop keep their
  // earlier values.
  if (param_.type == 0) param_ = *param;  // used without the hub's creation record
  param_.bitrate = param->bitrate;
  param_.fps = param->fps;
  param_.width = param->width;
  param_.height = param->height;
  param_.pix_fmt = param->pix_fmt;
  param_.skip = param->skip;
  param_.desktop = param->desktop;
  param_.rateControl = param->rateControl;
  return 0;
}

int32_t SoftEncode::Init(const VideoCodecParam* param) {
  const char* const function = names_.init;
  // A second Init without Release succeeds and ignores its parameters.
  if (initialised_) return 0;
  log_.message("%s : %s Start", names_.source, function);
  gate_started_ = false;
  gate_start_ = 0;
  gate_count_ = 0;
  if (int rc = check_param(param); rc != 0) {
    log_.error("%s : %s check encode param error, line: %d", names_.source, function, __LINE__);
    return rc;
  }
  picture_size_ = static_cast<size_t>(param_.width) * param_.height * 3 / 2;
  if (int rc = engine_->open(param_); rc != 0) {
    engine_->close();
    return rc;
  }
  output_ = VCodecBuffer{};
  sequence_ = 0;
  WorkerQueue::Options options;
  options.taken = timing_.picture_taken;
  options.done = timing_.picture_done;
  // The worker encodes at most at twice the frame rate.
  if (timing_.pacing) options.pace = std::chrono::milliseconds(1000 / (2 * param_.fps));
  if (!queue_.start([this](VideoFrame& entry) { encode(entry); }, std::move(options))) {
    log_.error("%s : %s Create Thread Failed, line: %d", names_.source, names_.start, __LINE__);
    log_.error("%s : %s start failed, line: %d", names_.source, function, __LINE__);
    // The engine is already open, so Release is used to close it again although initialised_ is
    // still false.
    Release();
    return -4;
  }
  initialised_ = true;
  log_.message("%s : %s Success", names_.source, function);
  return 0;
}

int32_t SoftEncode::Release() {
  log_.message("%s : %s Start", names_.source, names_.release);
  // The worker must be out of the engine before close frees the encoder it uses.
  queue_.stop();
  initialised_ = false;
  if (int rc = engine_->close(); rc != 0) return rc;
  log_.message("%s : %s Success", names_.source, names_.release);
  return 0;
}

void SoftEncode::PushVideoFrame(const VCodecBuffer* frame) {
  const char* const function = names_.push;
  if (!queue_.admits(frame, function)) return;
  // Frame-rate gate: at most fps pictures per second since the first push.
  const uint64_t now = timing_.now_ms();
  if (!gate_started_) {
    gate_started_ = true;
    gate_start_ = now;
  }
  // The gate limits the average, not the spacing. The first push only starts the clock: 0 is
  // expected, 0 have passed, and it is discarded. At 30 fps a push 40 ms later gives 40 * 30 /
  // 1000 = 1.2, cut to 1, and passes. After a pause several pushes in a row may pass until the
  // count catches up.
  const auto expected = static_cast<uint64_t>(static_cast<float>(now - gate_start_) *
                                              static_cast<float>(param_.fps) / 1000.0);
  if (expected <= gate_count_) {
    log_.message("%s", names_.discard);
    return;
  }
  ++gate_count_;
  // The encoders read a full picture from the entry without checking its length, so any other size
  // is refused here. Such a frame has already used its place in the gate.
  if (static_cast<size_t>(frame->length) != picture_size_) {
    log_.error("%s : %s video push frameLen:%d is not equal initialized frameLen:%d, line:%d",
               names_.source, function, frame->length, static_cast<int>(picture_size_), __LINE__);
    return;
  }
  std::unique_ptr<VideoFrame> entry = queue_.take_spare();
  try {
    if (!entry) entry = std::make_unique<VideoFrame>();
    entry->assign(frame->data, frame->length, 0);
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s Get VideoFrame Failed ,line: %d", names_.source, function, __LINE__);
    return;
  }
  entry->value = frame->value;
  entry->timestamp = frame->timestamp;
  // The newest pictures win: latency stays under about half a second.
  const size_t bound = static_cast<size_t>(param_.fps / 2) + 1;
  queue_.push(std::move(entry), [bound](WorkerQueue::Frames& work, WorkerQueue::Frames& spare) {
    while (work.size() > bound) {
      spare.push_back(std::move(work.front()));
      work.pop_front();
    }
  });
}

void SoftEncode::deliver(const uint8_t* data, int size, int64_t pts, bool key) {
  if (frame_callback_ == nullptr) return;
  // A ring indexed by picture number: it must have more slots than the encoder holds pictures
  // back, or a newer origin would overwrite one still needed. A negative pts falls back to slot 0.
  const Origin& origin = origins_[(pts < 0 ? 0 : pts) % kOrigins];
  output_.data = const_cast<uint8_t*>(data);
  output_.length = size;
  output_.value = origin.value;
  output_.timestamp = origin.timestamp;
  output_.keyFrame = key ? 1 : 0;
  // Runs on the worker, once per NAL unit, so the units of one picture share value, timestamp and
  // key flag. The data is the encoder's own buffer and output_ is reused, so the host must copy
  // what it wants to keep.
  frame_callback_(user_, &output_, 0);
}

void SoftEncode::encode(VideoFrame& entry) {
  const int64_t sequence = sequence_;
  // Stored before encoding because the engine may call deliver for this picture within the call
  // below.
  origins_[sequence % kOrigins] = {entry.value, entry.timestamp};
  engine_->encode(entry, sequence, deliver_);
  sequence_ = sequence + 1;
}

}  // namespace x264plug
