#include "soft_encode.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/codec_types.h"
#include "codec_names.h"
#include "param_rules.h"
#include "platform/clock.h"

namespace x264plug {
namespace {

constexpr const char* kSource = "SoftEncode.cpp";
constexpr WorkerQueue::Names kWorkerNames{kSource, "SoftEncode", "SoftEncode::Start",
                                          "SoftEncode::encode_encode", "encode", nullptr};
constexpr int kX264SeiType = 6;
constexpr uint32_t kX265PrefixSeiType = 39;

// x264's own messages go to the host's log instead of standard error.
void route_x264_log(void* logger, int level, const char* format, va_list args) {
  char text[codec::CodecLogger::kTextSize];
  vsnprintf(text, sizeof text, format, args);
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  auto* log = static_cast<const codec::CodecLogger*>(logger);
  log->write(level <= X264_LOG_ERROR ? codec::LogLevel::error
             : level == X264_LOG_WARNING ? codec::LogLevel::warning
                                         : codec::LogLevel::debug,
             text);
}

bool served_format(uint32_t format) {
  return format == codec::kPixI420 || format == codec::kPixYv12 || format == codec::kPixNv12 ||
         format == codec::kPixNv21;
}

}  // namespace

SoftEncode::SoftEncode(void* user, const codec::CodecLogger& log)
    : SoftEncode(user, log, Timing{[] { return plat::monotonic_ms(); }, true, nullptr}) {}

SoftEncode::SoftEncode(void* user, const codec::CodecLogger& log, Timing timing)
    : log_(log), user_(user), timing_(std::move(timing)), queue_(log, kWorkerNames) {
  if (!timing_.now_ms) timing_.now_ms = [] { return plat::monotonic_ms(); };
  log_.message("%s : SoftEncode construction success", kSource);
}

SoftEncode::~SoftEncode() {
  if (initialised_) Release();
  log_.message("%s : SoftEncode deconstruction success", kSource);
}

int32_t SoftEncode::SetDisplayWindow(void*) {
  log_.message("%s : %s Set Display Success", kSource, "SoftEncode::SetDisplayWindow");
  return 0;
}

int32_t SoftEncode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "SoftEncode::GetDisplayWindow");
  return 0;
}

void SoftEncode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  frame_callback_ = frame;
  error_callback_ = error;
}

void SoftEncode::SetEncodeTypeIDR(int32_t flag) {
  const bool honoured = infinite_gop_ || param_.type == codec::kTypeHevcSoft;
  if (!honoured) {
    log_.warning("SoftEncode::SetEncodeTypeIDR not use igop, do nothing");
    return;
  }
  idr_request_.store(flag);
  log_.message("set to encode idr flag %d", flag);
}

int32_t SoftEncode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) {
    log_.error("%s : %s Invalid param, line: %d", kSource, "SoftEncode::GetCodecParam", __LINE__);
    return -1;
  }
  *param = param_;
  log_.message("%s : %s Get Param Success", kSource, "SoftEncode::GetCodecParam");
  return 0;
}

int32_t SoftEncode::SetCodecParam(const VideoCodecParam* param) {
  return apply_codec_param(*this, param_, initialised_, param, log_, kSource,
                           "SoftEncode::SetCodecParam", "%s : %s Set Param Success");
}

int SoftEncode::check_param(const VideoCodecParam* param) {
  constexpr const char* kFunction = "SoftEncode::check_video_enc_param";
  if (param == nullptr) {
    log_.error("%s : %s invalid video encode param, line: %d", kSource, kFunction, __LINE__);
    return -1;
  }
  log_.message("%s : %s VideoEncodeInit param : type=%s, width=%d, height=%d, bitrate=%d, fps=%d, "
               "pix_fmt=%s, skip=%d, desktop=%d",
               kSource, kFunction, type_name(param->type), param->width, param->height,
               param->bitrate, param->fps, pixel_format_name(param->pix_fmt), param->skip,
               param->desktop);
  if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 || param->height % 2 != 0)
    return -1;
  if (param->skip != 0 && (param->width % 16 != 0 || param->height % 16 != 0)) {
    log_.error("%s : %s use skip encode with invalid width or height, line: %d", kSource, kFunction,
               __LINE__);
    return -1;
  }
  if (param->fps <= 0) return -1;
  if (!served_format(param->pix_fmt)) {
    log_.error("%s : %s unsupported pixel format:0x%x, line: %d", kSource, kFunction,
               param->pix_fmt, __LINE__);
    return -1;
  }
  if (param->rateControl != codec::kRateCbr && param->rateControl != codec::kRateCrf) return -1;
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

void SoftEncode::init_x264_param() {
  x264_param_t& p = x264_param_;
  x264_lib_.param_default(&p);
  x264_lib_.param_default_preset(&p, "veryfast", "zerolatency");
  const int fps = param_.fps;
  const int keyint = param_.igop != 0 ? fps * 300 : fps;
  infinite_gop_ = param_.igop != 0;
  p.pf_log = route_x264_log;
  p.p_log_private = const_cast<codec::CodecLogger*>(&log_);
  if (infinite_gop_) log_.message("SoftEncode::init_x264_enc_param use igop");
  if (param_.desktop != 0) {
    log_.message("SoftEncode::init_x264_enc_param desktop mode");
    p.b_sliced_threads = 0;
    p.i_slice_count = 0;
    p.i_scenecut_threshold = 0;
    p.i_width = param_.width;
    p.i_height = param_.height;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 30;
    p.i_log_level = X264_LOG_INFO;
    p.i_keyint_max = keyint;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.b_deblocking_filter = 1;
    p.b_interlaced = 0;
    p.b_tff = 0;
    p.analyse.i_me_method = X264_ME_UMH;
    p.analyse.i_me_range = 200;
    p.analyse.i_subpel_refine = 3;
    p.i_bframe = 0;
    return;
  }
  p.i_threads = 1;
  p.b_sliced_threads = 1;
  p.b_deterministic = 1;
  p.b_cpu_independent = 0;
  p.i_sync_lookahead = 0;
  p.i_width = param_.width;
  p.i_height = param_.height;
  p.i_csp = X264_CSP_I420;
  p.i_level_idc = 41;
  p.i_nal_hrd = 0;
  p.vui.i_sar_height = 0;
  p.vui.i_sar_width = 0;
  p.vui.i_overscan = 0;
  p.vui.i_vidformat = 5;
  p.vui.i_colorprim = 2;
  p.vui.i_transfer = 2;
  p.vui.i_colmatrix = -1;
  p.vui.i_chroma_loc = 0;
  p.i_frame_reference = 1;
  p.i_dpb_size = 0;
  p.i_keyint_max = keyint;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.i_bframe_adaptive = 0;
  p.i_bframe_bias = 0;
  p.i_bframe_pyramid = 0;
  p.b_open_gop = 0;
  p.b_bluray_compat = 0;
  p.i_avcintra_class = 0;
  p.b_deblocking_filter = 1;
  p.i_deblocking_filter_alphac0 = 0;
  p.i_deblocking_filter_beta = 0;
  p.b_cabac = 1;
  p.i_cabac_init_idc = 0;
  p.b_interlaced = 0;
  p.b_constrained_intra = 0;
  p.i_cqm_preset = X264_CQM_FLAT;
  p.b_full_recon = 0;
  p.analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
  p.analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 |
                    X264_ANALYSE_BSUB16x16;
  p.analyse.b_transform_8x8 = 0;
  p.analyse.i_weighted_pred = 0;
  p.analyse.b_weighted_bipred = 0;
  p.analyse.i_direct_mv_pred = X264_DIRECT_PRED_SPATIAL;
  p.analyse.i_chroma_qp_offset = 0;
  p.analyse.i_me_method = X264_ME_HEX;
  p.analyse.i_me_range = 64;
  p.analyse.i_mv_range = -1;
  p.analyse.i_mv_range_thread = -1;
  p.analyse.i_subpel_refine = 3;
  p.analyse.b_chroma_me = 1;
  p.analyse.b_mixed_references = 1;
  p.analyse.i_trellis = 0;
  p.analyse.b_fast_pskip = 1;
  p.analyse.b_dct_decimate = 1;
  p.analyse.i_noise_reduction = 0;
  p.analyse.f_psy_rd = 1.0f;
  p.analyse.f_psy_trellis = 0.0f;
  p.analyse.b_psy = 1;
  p.analyse.b_mb_info = 0;
  p.analyse.b_mb_info_update = 0;
  p.analyse.b_psnr = 0;
  p.analyse.b_ssim = 0;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.i_qp_constant = 23;
  p.rc.i_qp_min = 20;
  p.rc.i_qp_max = 35;
  p.rc.i_qp_step = 4;
  p.rc.i_bitrate = 0;
  p.rc.f_rf_constant = 23.0f;
  p.rc.f_rf_constant_max = 0.0f;
  p.rc.f_rate_tolerance = 0.3f;
  p.rc.i_vbv_max_bitrate = param_.bitrate / 1000;
  p.rc.i_vbv_buffer_size = param_.bitrate / 1000;
  p.rc.f_vbv_buffer_init = 0.9f;
  p.rc.f_ip_factor = 1.4f;
  p.rc.f_pb_factor = 1.3f;
  p.rc.b_filler = 0;
  p.rc.i_aq_mode = X264_AQ_AUTOVARIANCE;
  p.rc.f_aq_strength = 0.5f;
  p.rc.b_mb_tree = 0;
  p.rc.i_lookahead = 0;
  p.rc.b_stat_write = 0;
  p.rc.b_stat_read = 0;
  p.rc.f_qcompress = 0.6f;
  p.rc.f_qblur = 0.5f;
  p.rc.f_complexity_blur = 0.0f;
  p.rc.i_zones = 0;
  p.crop_rect = {0, 0, 0, 0};
  p.i_frame_packing = -1;
  p.b_aud = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_sps_id = 0;
  p.b_vfr_input = 0;
  p.b_pulldown = 0;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  p.b_tff = 1;
  p.b_pic_struct = 0;
  p.b_fake_interlaced = 0;
  p.b_stitchable = 0;
  p.b_opencl = 0;
  p.i_opencl_device = 0;
  p.i_slice_max_size = 0;
  p.i_slice_max_mbs = 0;
  p.i_slice_min_mbs = 0;
  p.i_slice_count = 0;
  p.i_slice_count_max = 0;
}

void SoftEncode::init_x265_param() {
  x265_param* p = x265_param_;
  x265_lib_.param_default(p);
  x265_lib_.param_default_preset(p, "ultrafast", "zerolatency");
  p->bRepeatHeaders = 1;
  // Semi-planar input is converted to planar before it reaches x265, which
  // encodes only planar layouts.
  p->internalCsp = X265_CSP_I420;
  p->sourceWidth = param_.width;
  p->sourceHeight = param_.height;
  p->fpsNum = static_cast<uint32_t>(param_.fps);
  p->fpsDenom = 1;
  p->bframes = 0;
  p->keyframeMax = 1 << 30;
  p->frameNumThreads = 0;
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
  p->rc.vbvMaxBitrate = param_.bitrate / 1024;
  p->rc.vbvBufferSize = param_.bitrate / 1024;
  p->logLevel = X265_LOG_ERROR;
}

int SoftEncode::bind_result_code(BindResult result, const char* library) {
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

int SoftEncode::open_x264() {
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
    default: x264_picture_.img.i_csp = X264_CSP_I420; break;
  }
  return 0;
}

int SoftEncode::open_x265() {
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
      planar_.resize(picture_size_);
    } catch (const std::bad_alloc&) {
      return -2;
    }
  }
  return 0;
}

int32_t SoftEncode::Init(const VideoCodecParam* param) {
  constexpr const char* kFunction = "SoftEncode::Init";
  if (initialised_) return 0;
  log_.message("%s : %s Start", kSource, kFunction);
  gate_started_ = false;
  gate_start_ = 0;
  gate_count_ = 0;
  if (int rc = check_param(param); rc != 0) {
    log_.error("%s : %s check encode param error, line: %d", kSource, kFunction, __LINE__);
    return rc;
  }
  picture_size_ = static_cast<size_t>(param_.width) * param_.height * 3 / 2;
  int rc = -1;
  if (param_.type == codec::kType264Soft) {
    rc = open_x264();
  } else if (param_.type == codec::kTypeHevcSoft) {
    rc = open_x265();
  } else {
    log_.error("%s : %s unsupported codec type:%s, line: %d", kSource, kFunction,
               type_name(param_.type), __LINE__);
  }
  if (rc != 0) {
    log_.error("%s : %s load_encode_lib error:%d, line: %d", kSource, kFunction, rc, __LINE__);
    Release();
    return rc;
  }
  output_ = VCodecBuffer{};
  sequence_ = 0;
  since_idr_ = 0;
  WorkerQueue::Options options;
  options.taken = timing_.picture_taken;
  // The worker encodes at most at twice the frame rate.
  if (timing_.pacing) options.pace = std::chrono::milliseconds(1000 / (2 * param_.fps));
  if (!queue_.start([this](VideoFrame& entry) { encode(entry); }, std::move(options))) {
    log_.error("%s : %s Create Thread Failed, line: %d", kSource, "SoftEncode::Start", __LINE__);
    log_.error("%s : %s start failed, line: %d", kSource, kFunction, __LINE__);
    Release();
    return -4;
  }
  initialised_ = true;
  log_.message("%s : %s Success", kSource, kFunction);
  return 0;
}

int32_t SoftEncode::Release() {
  constexpr const char* kFunction = "SoftEncode::Release";
  log_.message("%s : %s Start", kSource, kFunction);
  queue_.stop();
  initialised_ = false;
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
  log_.message("%s : %s Success", kSource, kFunction);
  return 0;
}

void SoftEncode::PushVideoFrame(const VCodecBuffer* frame) {
  constexpr const char* kFunction = "SoftEncode::PushVideoFrame";
  if (!queue_.admits(frame, kFunction)) return;
  // Frame-rate gate: at most fps pictures per second since the first push.
  const uint64_t now = timing_.now_ms();
  if (!gate_started_) {
    gate_started_ = true;
    gate_start_ = now;
  }
  const auto expected = static_cast<uint64_t>(static_cast<float>(now - gate_start_) *
                                              static_cast<float>(param_.fps) / 1000.0);
  if (expected <= gate_count_) {
    log_.message("Encoder discard frame");
    return;
  }
  ++gate_count_;
  if (static_cast<size_t>(frame->length) != picture_size_) {
    log_.error("%s : %s video push frameLen:%d is not equal initialized frameLen:%d, line:%d",
               kSource, kFunction, frame->length, static_cast<int>(picture_size_), __LINE__);
    return;
  }
  std::unique_ptr<VideoFrame> entry = queue_.take_spare();
  try {
    if (!entry) entry = std::make_unique<VideoFrame>();
    entry->assign(frame->data, frame->length, 0);
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s Get VideoFrame Failed ,line: %d", kSource, kFunction, __LINE__);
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

bool SoftEncode::take_idr_decision() {
  if (idr_request_.load() == 1 && since_idr_ >= param_.fps) {
    idr_request_.store(0);
    since_idr_ = 0;
    return true;
  }
  ++since_idr_;
  return false;
}

void SoftEncode::deliver(const uint8_t* data, int size, int64_t pts, bool key) {
  const Origin& origin = origins_[(pts < 0 ? 0 : pts) % kOrigins];
  output_.data = const_cast<uint8_t*>(data);
  output_.length = size;
  output_.value = origin.value;
  output_.timestamp = origin.timestamp;
  output_.keyFrame = key ? 1 : 0;
  frame_callback_(user_, &output_, 0);
}

void SoftEncode::encode_x264(VideoFrame& entry) {
  const int w = param_.width, h = param_.height;
  uint8_t* base = entry.data.data();
  x264_image_t& img = x264_picture_.img;
  img.plane[0] = base;
  img.i_stride[0] = w;
  if (img.i_csp == X264_CSP_NV12 || img.i_csp == X264_CSP_NV21) {
    img.i_plane = 2;
    img.plane[1] = base + static_cast<size_t>(w) * h;
    img.i_stride[1] = w;
  } else {
    img.i_plane = 3;
    img.plane[1] = base + static_cast<size_t>(w) * h;
    img.plane[2] = base + static_cast<size_t>(w) * h * 5 / 4;
    img.i_stride[1] = img.i_stride[2] = w / 2;
  }
  x264_picture_.i_pts = sequence_;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int bytes = x264_lib_.encoder_encode(x264_enc_, &nals, &count, &x264_picture_, &out);
  if (bytes <= 0) return;
  if (frame_callback_ != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == kX264SeiType) continue;
      deliver(nals[i].p_payload, nals[i].i_payload, out.i_pts, out.b_keyframe != 0);
    }
  }
  // The decision applies to the next picture.
  const bool idr = take_idr_decision();
  x264_picture_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_.b_keyframe = idr ? 1 : 0;
}

void SoftEncode::encode_x265(VideoFrame& entry) {
  const int w = param_.width, h = param_.height;
  const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
  uint8_t* base = entry.data.data();
  uint8_t* u = base + luma;
  uint8_t* v = base + luma + chroma;
  if (param_.pix_fmt == codec::kPixYv12) {
    std::swap(u, v);
  } else if (param_.pix_fmt == codec::kPixNv12 || param_.pix_fmt == codec::kPixNv21) {
    const uint8_t* pairs = base + luma;
    uint8_t* first = planar_.data();
    uint8_t* second = planar_.data() + chroma;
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
  x265_picture_->pts = sequence_;
  x265_picture_->sliceType = take_idr_decision() ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  x265_picture out;
  int produced = x265_lib_.encoder_encode(x265_enc_, &nals, &count, x265_picture_, &out);
  if (produced <= 0 || frame_callback_ == nullptr) return;
  const bool key = out.frameData.sliceType == 'I';
  for (uint32_t i = 0; i < count; ++i) {
    if (nals[i].type == kX265PrefixSeiType) continue;
    deliver(nals[i].payload, static_cast<int>(nals[i].sizeBytes), out.pts, key);
  }
}

void SoftEncode::encode(VideoFrame& entry) {
  const int64_t sequence = sequence_;
  origins_[sequence % kOrigins] = {entry.value, entry.timestamp};
  if (x264_enc_ != nullptr) encode_x264(entry);
  else if (x265_enc_ != nullptr) encode_x265(entry);
  sequence_ = sequence + 1;
}

}  // namespace x264plug
