/*
 * Drives the extension encoder of BaseEncPlug as the engine behind SoftEncode's skeleton. open
 * loads the library, creates an encoder, fills the parameter block, opens the encoder and
 * allocates the one input picture that encode reuses for each entry. encode passes the resulting
 * units to the deliver callback, in desktop mode under the control of a byte budget that can also
 * change the type of the next picture. close undoes this in reverse but keeps the library loaded,
 * so a later open only looks up the exports again. The library's log output comes back through
 * plain functions and a process-wide logger pointer.
 */
#include "soft_kp_encode.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "codec/codec_types.h"
#include "platform/clock.h"

namespace softkpplug {

// The texts are matched to the fields of Names by position, so their order must follow that type.
const x264plug::SoftEncode::Names SoftKPEncode::kNames{
    "SoftKPEncode.cpp",
    "%s : SoftKPEncode construction success",
    "%s : SoftKPEncode deconstruction success",
    "SoftKPEncode::Init",
    "SoftKPEncode::Release",
    "SoftKPEncode::check_video_enc_param",
    "SoftKPEncode::SetCodecParam",
    "SoftKPEncode::GetCodecParam",
    "SoftKPEncode::SetDisplayWindow",
    "SoftKPEncode::GetDisplayWindow",
    "SoftKPEncode::PushVideoFrame",
    "SoftKPEncode::Start",
    "***Encoder discard frame",
    {"SoftKPEncode.cpp", "SoftKPEncode", "SoftKPEncode::Start", "SoftKPEncode::encode_encode",
     "encode", nullptr}};

namespace {

constexpr const char* kSource = "SoftKPEncode.cpp";
constexpr int32_t kSeiType = 6;
constexpr int32_t kAbandonMarker = 18;  // NAL_VMB_IDR_ABANDON

// BaseEncPlug logs through plain printf-style functions; they reach the
// logger of the encoder that bound the library last (in the plug-in there
// is one logger).
std::atomic<const codec::CodecLogger*> g_library_log{nullptr};

// Without a bound logger the text is dropped. vsnprintf cuts a longer message to kTextSize - 1
// characters and still terminates it.
void library_write(codec::LogLevel level, const char* format, va_list args) {
  const codec::CodecLogger* log = g_library_log.load();
  if (log == nullptr) return;
  char text[codec::CodecLogger::kTextSize];
  vsnprintf(text, sizeof text, format, args);
  log->write(level, text);
}

// The library takes bare function pointers, which can carry no level or object, so each level gets
// a function of its own. The va_list is passed on because a variadic call cannot be forwarded
// directly.
#define SOFTKP_LIBRARY_WRITER(name, level)      \
  int name(const char* format, ...) {            \
    va_list args;                                \
    va_start(args, format);                      \
    library_write(level, format, args);          \
    va_end(args);                                \
    return 0;                                    \
  }
SOFTKP_LIBRARY_WRITER(library_message, codec::LogLevel::message)
SOFTKP_LIBRARY_WRITER(library_error, codec::LogLevel::error)
SOFTKP_LIBRARY_WRITER(library_warning, codec::LogLevel::warning)
SOFTKP_LIBRARY_WRITER(library_debug, codec::LogLevel::debug)
#undef SOFTKP_LIBRARY_WRITER

int32_t colour_space(uint32_t format) {
  switch (format) {
    case codec::kPixYv12: return baseenc::kCspYv12;
    case codec::kPixNv12: return baseenc::kCspNv12;
    case codec::kPixNv21: return baseenc::kCspNv21;
    default: return baseenc::kCspI420;
  }
}

}  // namespace

KpEncodeEngine::KpEncodeEngine(const codec::CodecLogger& log, Options options)
    : log_(log), options_(std::move(options)) {
  // The budget in encode calls now_ms unconditionally, so an empty function is replaced here.
  if (!options_.now_ms) options_.now_ms = [] { return plat::monotonic_ms(); };
}

// destroy_ points into the loaded library, which library_ still holds while this body runs.
KpEncodeEngine::~KpEncodeEngine() {
  // A release the library refused left its encoder: it is destroyed all the
  // same, since nothing can release it after this.
  if (encoder_ != nullptr && destroy_ != nullptr) {
    log_.warning("%s : %s destroying an unreleased extension encoder, line: %d", kSource,
                 "SoftKPEncode::~SoftKPEncode", __LINE__);
    destroy_(encoder_);
  }
  encoder_ = nullptr;
}

bool KpEncodeEngine::accepts_rate_control(uint32_t code) const {
  return code == codec::kRateCbr || code == codec::kRateCrf || code == codec::kRateCqp;
}

std::string KpEncodeEngine::default_library_path() {
  // The name is given in one fixed form and turned into the platform's own file name.
  const std::string file = plat::module_file_name("BaseEncPlug.dll");
  std::string own;
  // The address of this very function identifies the module that contains it, so the result
  // follows the plug-in's location and not that of the host program.
  if (!plat::module_path_of(reinterpret_cast<const void*>(&KpEncodeEngine::default_library_path),
                            own))
    return file;
  // bin/plugin/SoftKpPlug.so -> bin/BaseEncPlug.so
  size_t slash = own.rfind('/');
  // The first cut removes the file name, the second the folder: /a/bin/plugin/X.so becomes
  // /a/bin/plugin, then /a/bin. If no folder can be cut, the bare name is left to the loader's
  // search; for plugin/X.so, where only one cut is possible, the library is looked for in plugin
  // itself.
  if (slash == std::string::npos || slash == 0) return file;
  own.resize(slash);
  slash = own.rfind('/');
  if (slash == std::string::npos) return own + "/" + file;
  own.resize(slash);
  return own + "/" + file;
}

// Loading happens once per object, as library_ stays loaded after close; the exports are bound at
// each open.
int KpEncodeEngine::load_encode_lib() {
  constexpr const char* kFunction = "SoftKPEncode::load_encode_lib";
  if (!library_.loaded()) {
    const std::string path =
        options_.library_path.empty() ? default_library_path() : options_.library_path;
    log_.message("Soft kp encoder path : %s", path.c_str());
    plat::Error error;
    library_ = plat::Module::load(path, error);
    if (!library_.loaded()) {
      log_.error("%s : %s LoadLibrary failed, please check file, line: %d", kSource, kFunction,
                 __LINE__);
      return -13;
    }
  }
  create_ = library_.function<CreateX264EncoderExtentionFn>("Create_x264_encoder_extention");
  destroy_ = library_.function<DestroyX264EncoderExtentionFn>("Destroy_x264_encoder_extention");
  set_log_ = library_.function<SetZRBasedLogFunFn>("SetZRBasedLogFun");
  // All three pointers are kept or none, so a non-null destroy_ implies that the whole set was
  // bound.
  if (create_ == nullptr || destroy_ == nullptr || set_log_ == nullptr) {
    log_.error("%s : %s x264_ex GetProcAddress failed, line: %d", kSource, kFunction, __LINE__);
    create_ = nullptr;
    destroy_ = nullptr;
    set_log_ = nullptr;
    return -8;
  }
  // The logger is stored before the writers are handed over, so a message the library writes at
  // once already has a target.
  g_library_log.store(&log_);
  set_log_(library_message, library_error, library_warning, library_debug);
  return 0;
}

// Needs encoder_, since the defaults come from its methods. On failure the block and the encoder
// stay in place for close to clean up.
int KpEncodeEngine::init_param(const VideoCodecParam& param) {
  constexpr const char* kFunction = "SoftKPEncode::init_x264_enc_param";
  if (!block_) {
    block_.reset(new (std::nothrow) baseenc::X264BasedParamBlock{});
    if (!block_) {
      log_.error("%s : %s x264_ex encode param malloc failed, line: %d", kSource, kFunction,
                 __LINE__);
      return -2;
    }
    log_.message("%s : %s m_x264_enc_param malloc, line: %d", kSource, kFunction, __LINE__);
  }
  baseenc::X264BasedParamBlock& block = *block_;
  // The order matters: defaults first, then the preset over them, then this encoder's settings.
  // Swapped, the later call would overwrite the chosen values.
  encoder_->x264_based_param_default(&block);
  encoder_->x264_based_param_default_preset(&block, "veryfast", "zerolatency");
  log_.message("%s : %s preset = %s tune = %s line :%d", kSource, kFunction, "veryfast",
               "zerolatency", __LINE__);
  // The last value is 300 seconds' worth of pictures: 4500 at 15 pictures per second.
  x264plug::X264Settings settings{param.width, param.height, param.fps, param.bitrate,
                                  300 * param.fps};
  auto& p = block.x264;
  block.word_1200 = 0;
  block.word_1204 = 0;
  block.kp_switch = 1;
  if (param.desktop != 0) {
    settings.desktop_bframes = false;
    x264plug::apply_desktop_x264_settings(p, settings);
    p.i_threads = 1;
    block.desktop = 1;
  } else {
    apply_kp_normal_settings(p, settings);
    block.desktop = 0;
    log_.message("KP Key Params: kp=%d subme=%d aq_mode=%d aq_strength=%.2f rc_method=%d "
                 "keyint=%d crf=%.2f deblock=%d:%d:%d",
                 block.kp_switch, p.analyse.i_subpel_refine, p.rc.i_aq_mode,
                 static_cast<double>(p.rc.f_aq_strength), p.rc.i_rc_method, p.i_keyint_max,
                 static_cast<double>(p.rc.f_rf_constant), p.b_deblocking_filter,
                 p.i_deblocking_filter_alphac0, p.i_deblocking_filter_beta);
  }
  // Comes last because it is given the finished block; settings changed afterwards would not be
  // seen by this call.
  if (encoder_->x264_encoder_extention_init(&block) < 0) {
    log_.error("%s : %s x264_encoder_extention_init failed, line: %d", kSource, kFunction,
               __LINE__);
    return -6;
  }
  return 0;
}

// encoder_ has to be null on entry, as it is overwritten below. A failure past create_ returns
// with the encoder and anything already allocated still held; close is the way to give them back.
int KpEncodeEngine::open(VideoCodecParam& param) {
  constexpr const char* kFunction = "SoftKPEncode::Init";
  param_ = param;
  if (param.type != codec::kType264KpSoft) {
    // Only the H.264 KP stream has an encoder.
    log_.error("%s : %s unsupported codec type:0x%x, line: %d", kSource, kFunction, param.type,
               __LINE__);
    return -1;
  }
  if (int rc = load_encode_lib(); rc != 0) {
    log_.error("%s : %s load_encode_lib error:%d, line: %d", kSource, kFunction, rc, __LINE__);
    return rc;
  }
  encoder_ = create_();
  if (encoder_ == nullptr) {
    log_.error("%s : %s m_x264_create_x264_encoder_extention failed, line: %d", kSource, kFunction,
               __LINE__);
    return -6;
  }
  log_.message("%s : %s , create_x264_encoder_extention line: %d", kSource, kFunction, __LINE__);
  if (int rc = init_param(param); rc != 0) {
    log_.error("%s : %s init based encode param failed, line: %d", kSource, kFunction, __LINE__);
    return rc;
  }
  desktop_ = param.desktop != 0;
  // Passed by address, so the library may change it; the value logged below is the one it left.
  int32_t source = desktop_ ? 1 : 0;
  if (int rc = encoder_->x264_encoder_open_extention(block_.get(), &source); rc < 0) {
    log_.error("%s : %s x264_encoder_open_extention failed, line: %d", kSource, kFunction,
               __LINE__);
    return rc;
  }
  log_.message("%s : %s source = %d", kSource, kFunction, source);
  picture_.reset(new (std::nothrow) baseenc::X264BasedPicture{});
  if (!picture_) {
    log_.error("%s : %s x264_based_picture_t malloc failed, line: %d", kSource, kFunction,
               __LINE__);
    return -2;
  }
  log_.message("%s : %s m_x26_enc_pic malloc, line: %d", kSource, kFunction, __LINE__);
  // The size is read from the block, so it is the one the settings ended up with and not
  // necessarily the one requested.
  if (encoder_->x264_based_picture_alloc(picture_.get(), colour_space(param.pix_fmt),
                                         block_->x264.i_width, block_->x264.i_height) != 0) {
    log_.error("%s : %s x264_based_picture_alloc failed, line: %d", kSource, kFunction, __LINE__);
    return -2;
  }
  picture_->i_type = baseenc::kTypeAuto;
  // A new budget for each open, so nothing counted in an earlier session carries over.
  budget_ = DesktopBudget(param.bitrate, param.fps);
  return 0;
}

void KpEncodeEngine::encode(x264plug::VideoFrame& entry, int64_t picture, const Deliver& deliver) {
  if (!picture_ || encoder_ == nullptr) {
    log_.error("%s : %s invalid param, line:%d!", kSource, "SoftKPEncode::encode_encode", __LINE__);
    return;
  }
  baseenc::X264BasedPicture& in = *picture_;
  // Asked before any encoding work. A refused picture costs nothing more, and the type is set back
  // to automatic, which drops an IDR request left by the previous picture.
  if (desktop_ && !budget_.admit(options_.now_ms())) {
    in.i_type = baseenc::kTypeAuto;
    in.b_keyframe = 0;
    return;
  }
  const int32_t csp = in.img.i_csp;
  x264plug::point_x264_picture(in, entry.data.data(), param_.width, param_.height,
                               csp == baseenc::kCspNv12 || csp == baseenc::kCspNv21);
  // The picture's number travels as its timestamp and comes back in out.i_pts, so deliver reports
  // the picture the output belongs to even if the encoder holds pictures back.
  in.i_pts = picture;
  baseenc::X264BasedNal* nals = nullptr;
  int32_t count = 0;
  baseenc::X264BasedPicture out{};
  const int32_t bytes =
      encoder_->x264_based_encoder_encode(&nals, &count, &in, &out, block_.get());
  if (desktop_) {
    // Runs for every encoded desktop picture, including a result of zero or below, and before the
    // checks that return. The type set here is for the next picture, so an IDR is requested even
    // when the present output is thrown away.
    const DesktopBudget::Outcome outcome = budget_.account(bytes, out.i_type);
    const bool idr = budget_.idr_wanted();
    in.i_type = idr ? baseenc::kTypeIdr : baseenc::kTypeAuto;
    in.b_keyframe = idr ? 1 : 0;
    if (outcome != DesktopBudget::Outcome::delivered) return;
  } else if (bytes <= 0) {
    // Outside desktop mode there is no budget: nothing produced and an error code both end here
    // without a delivery.
    return;
  }
  if (nals == nullptr) return;
  // Units are delivered singly, not joined into one access unit, and those from one call share the
  // same timestamp and key flag. Empty ones are passed over.
  for (int32_t i = 0; i < count; ++i) {
    const baseenc::X264BasedNal& nal = nals[i];
    if (nal.i_type == kSeiType || nal.i_type == kAbandonMarker) continue;
    if (nal.p_payload == nullptr || nal.i_payload <= 0) continue;
    deliver(nal.p_payload, nal.i_payload, out.i_pts, out.b_keyframe != 0);
  }
}

// The picture and the block are cleaned through encoder_, so both have to go before it is released
// and destroyed. Without an encoder there is nothing to do and the result is 0, so a repeated call
// is harmless.
int KpEncodeEngine::close() {
  constexpr const char* kFunction = "SoftKPEncode::Release";
  if (encoder_ == nullptr) return 0;
  if (picture_) {
    encoder_->x264_based_picture_clean(picture_.get());
    picture_.reset();
    log_.message("%s : %s , m_x264_enc_pic free line: %d", kSource, kFunction, __LINE__);
  }
  if (block_) {
    encoder_->x264_based_param_clean(block_.get());
    block_.reset();
    log_.message("%s : %s , m_x264_enc_param free line: %d", kSource, kFunction, __LINE__);
  }
  // On a refusal encoder_ stays set while picture_ and block_ are already empty. A further close
  // therefore skips their cleaning and comes straight back to this call, and encode returns early
  // in between.
  if (int rc = encoder_->x264_based_encoder_extention_release(); rc < 0) {
    log_.error("%s : %s ,Error x264_based_encoder_extention_release: %d", kSource, kFunction, rc);
    return -197;
  }
  destroy_(encoder_);
  encoder_ = nullptr;
  log_.message("%s : %s , m_x264_encoder destroy line: %d", kSource, kFunction, __LINE__);
  return 0;
}

SoftKPEncode::SoftKPEncode(void* user, const codec::CodecLogger& log)
    : SoftKPEncode(user, log, Timing{[] { return plat::monotonic_ms(); }, true, nullptr, nullptr}, {}) {}

SoftKPEncode::SoftKPEncode(void* user, const codec::CodecLogger& log, Timing timing,
                           KpEncodeEngine::Options options)
    : SoftEncode(user, log, timing,
                 [&] {
                   // The gate and the budget share one clock unless the options bring their own.
                   // This must happen before the move below, which hands the options to the
                   // engine.
                   if (!options.now_ms) options.now_ms = timing.now_ms;
                   return std::make_unique<KpEncodeEngine>(log, std::move(options));
                 }(),
                 kNames) {}

}  // namespace softkpplug
