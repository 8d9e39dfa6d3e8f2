// BaseEncPlug: the extension encoder library of the KP encoder, over the
// installed x264 (linked). It encodes one slice per picture with one
// reference frame, repeated headers and Annex-B start codes, and turns
// x264's output into a KP stream:
//   - the slice unit of every IDR picture ends in the picture's index byte
//     (1 to 255, then 1 again: a zero byte before the next start code
//     would be read as part of it);
//   - the first P picture after each IDR predicts from that IDR alone (one
//     reference frame), so it leaves as the KP frame: its NAL type becomes
//     23 and the same index byte ends it.
// x264's public interface cannot make later pictures predict from the IDR
// alone, so no other KP frames are made, and no abandon markers.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "base_enc_plug.h"

#define BASEENCPLUG_API extern "C" __attribute__((visibility("default")))

namespace baseenc {
namespace {

constexpr int kKpFrameType = 23;
constexpr int kNonIdrSlice = 1;
constexpr int kIdrSlice = 5;

// The host's log writers (message, error, warning, debug), set by
// SetZRBasedLogFun while encoders may be logging.
std::atomic<CodecLogFun> g_writers[4] = {};
enum Writer { kMessage, kError, kWarning, kDebug };

void write_log(CodecLogFun writer, const char* format, va_list args) {
  if (writer == nullptr) return;
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  writer("%s", text);
}

void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log(g_writers[kError].load(), format, args);
  va_end(args);
}

// x264's own messages go to the host's writers.
void route_x264_log(void*, int level, const char* format, va_list args) {
  const Writer writer = level <= X264_LOG_ERROR ? kError
                        : level == X264_LOG_WARNING ? kWarning
                                                    : kDebug;
  write_log(g_writers[writer].load(), format, args);
}

void settings_into_x264(const X264BasedParam& from, x264_param_t& to) {
#define BASEENC_COPY_FIELD(path) to.path = from.path;
  BASEENC_X264_PARAM_FIELDS(BASEENC_COPY_FIELD)
#undef BASEENC_COPY_FIELD
}

void settings_from_x264(const x264_param_t& from, X264BasedParam& to) {
#define BASEENC_COPY_FIELD(path) to.path = from.path;
  BASEENC_X264_PARAM_FIELDS(BASEENC_COPY_FIELD)
#undef BASEENC_COPY_FIELD
}

int x264_colour_space(int32_t csp) {
  switch (csp) {
    case kCspI420: return X264_CSP_I420;
    case kCspYv12: return X264_CSP_YV12;
    case kCspNv12: return X264_CSP_NV12;
    case kCspNv21: return X264_CSP_NV21;
    default: return -1;
  }
}

size_t header_at(const uint8_t* payload) { return payload[2] == 1 ? 3 : 4; }

class BaseEncoder final : public X264EncoderExtention {
 public:
  BaseEncoder() { x264_param_default(&full_); }
  ~BaseEncoder() override { close(); }

  int32_t x264_encoder_extention_init(X264BasedParamBlock* block) override {
    if (block == nullptr || block->kp_switch != 1) {
      log_error("BaseEncPlug : x264_encoder_extention_init only KP streams are made");
      return -1;
    }
    settings_into_x264(block->x264, full_);
    return 0;
  }

  int32_t x264_based_encoder_extention_release() override {
    close();
    return 0;
  }

  void x264_based_param_default_preset(X264BasedParamBlock* block, const char* preset,
                                       const char* tune) override {
    settings_into_x264(block->x264, full_);
    if (x264_param_default_preset(&full_, preset, tune) < 0)
      log_error("BaseEncPlug : unknown preset %s or tune %s", preset, tune);
    settings_from_x264(full_, block->x264);
  }

  void x264_based_param_default(X264BasedParamBlock* block) override {
    x264_param_default(&full_);
    settings_from_x264(full_, block->x264);
  }

  int32_t x264_based_picture_alloc(X264BasedPicture* picture, int32_t csp, int32_t width,
                                   int32_t height) override {
    if (picture == nullptr || x264_colour_space(csp) < 0 || width <= 0 || height <= 0) return -1;
    memset(picture, 0, sizeof *picture);
    picture->img.i_csp = csp;
    picture->img.i_plane = csp == kCspNv12 || csp == kCspNv21 ? 2 : 3;
    return 0;
  }

  void x264_based_picture_clean(X264BasedPicture* picture) override {
    if (picture != nullptr) memset(picture, 0, sizeof *picture);
  }

  int32_t x264_encoder_open_extention(X264BasedParamBlock* block, int32_t*) override {
    close();
    settings_into_x264(block->x264, full_);
    // The KP stream's form: one slice per picture, each P picture predicts
    // from the one before it, parameter sets before every IDR, start codes.
    full_.i_threads = 1;
    full_.b_sliced_threads = 0;
    full_.i_slice_count = 1;
    full_.i_slice_max_size = 0;
    full_.i_slice_max_mbs = 0;
    full_.i_frame_reference = 1;
    full_.i_bframe = 0;
    full_.b_intra_refresh = 0;
    full_.b_repeat_headers = 1;
    full_.b_annexb = 1;
    full_.pf_log = route_x264_log;
    full_.p_log_private = nullptr;
    encoder_ = x264_encoder_open(&full_);
    if (encoder_ == nullptr) {
      log_error("BaseEncPlug : x264_encoder_open failed");
      return -1;
    }
    kp_pending_ = false;
    return 0;
  }

  int32_t x264_based_encoder_encode(X264BasedNal** nals, int32_t* count, X264BasedPicture* in,
                                    X264BasedPicture* out, X264BasedParamBlock*) override {
    if (encoder_ == nullptr || nals == nullptr || count == nullptr || in == nullptr ||
        out == nullptr)
      return -1;
    *count = 0;
    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.i_type = in->i_type;
    picture.b_keyframe = in->b_keyframe;
    picture.i_pts = in->i_pts;
    picture.img.i_csp = x264_colour_space(in->img.i_csp);
    picture.img.i_plane = in->img.i_plane;
    for (int i = 0; i < 4; ++i) {
      picture.img.i_stride[i] = in->img.i_stride[i];
      picture.img.plane[i] = in->img.plane[i];
    }
    x264_nal_t* units = nullptr;
    int units_count = 0;
    x264_picture_t coded;
    const int bytes = x264_encoder_encode(encoder_, &units, &units_count, &picture, &coded);
    if (bytes <= 0) return bytes;
    out->i_type = coded.i_type;
    out->b_keyframe = coded.b_keyframe;
    out->i_pts = coded.i_pts;
    out->i_dts = coded.i_dts;
    return to_kp_units(units, units_count, coded.i_type, nals, count);
  }

  void x264_based_param_clean(X264BasedParamBlock*) override {}

 private:
  void close() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  // Copies x264's units of one picture, marking the IDR picture's slice
  // with a new index and the first P picture after it as the KP frame.
  int32_t to_kp_units(const x264_nal_t* units, int count, int coded_type, X264BasedNal** nals,
                      int32_t* nal_count) {
    int last_slice = -1;
    for (int i = 0; i < count; ++i)
      if (units[i].i_type == kIdrSlice || units[i].i_type == kNonIdrSlice) last_slice = i;
    const bool idr = coded_type == X264_TYPE_IDR;
    const bool kp = !idr && kp_pending_ && coded_type == X264_TYPE_P && last_slice >= 0;
    if (idr) {
      index_ = static_cast<uint8_t>(index_ == 255 ? 1 : index_ + 1);
      kp_pending_ = true;
    } else {
      kp_pending_ = false;
    }
    payload_.clear();
    nals_.assign(static_cast<size_t>(count), X264BasedNal{});
    std::vector<size_t> offsets(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const x264_nal_t& unit = units[i];
      X264BasedNal& nal = nals_[static_cast<size_t>(i)];
      offsets[static_cast<size_t>(i)] = payload_.size();
      payload_.insert(payload_.end(), unit.p_payload, unit.p_payload + unit.i_payload);
      nal.i_ref_idc = unit.i_ref_idc;
      nal.i_type = unit.i_type;
      nal.b_long_startcode = unit.b_long_startcode;
      nal.i_first_mb = unit.i_first_mb;
      nal.i_last_mb = unit.i_last_mb;
      nal.i_payload = unit.i_payload;
      if (i == last_slice && (idr || kp)) {
        if (kp) {
          uint8_t& header = payload_[offsets[static_cast<size_t>(i)] + header_at(unit.p_payload)];
          header = static_cast<uint8_t>((header & 0xe0) | kKpFrameType);
          nal.i_type = kKpFrameType;
        }
        payload_.push_back(index_);
        ++nal.i_payload;
      }
    }
    for (int i = 0; i < count; ++i)
      nals_[static_cast<size_t>(i)].p_payload = payload_.data() + offsets[static_cast<size_t>(i)];
    *nals = nals_.data();
    *nal_count = count;
    return static_cast<int32_t>(payload_.size());
  }

  x264_param_t full_;
  x264_t* encoder_ = nullptr;
  uint8_t index_ = 0;        // of the latest IDR picture
  bool kp_pending_ = false;  // the next P picture is the KP frame
  std::vector<uint8_t> payload_;
  std::vector<X264BasedNal> nals_;
};

}  // namespace
}  // namespace baseenc

BASEENCPLUG_API baseenc::X264EncoderExtention* Create_x264_encoder_extention() {
  return new (std::nothrow) baseenc::BaseEncoder();
}

BASEENCPLUG_API void Destroy_x264_encoder_extention(baseenc::X264EncoderExtention* encoder) {
  delete static_cast<baseenc::BaseEncoder*>(encoder);
}

BASEENCPLUG_API void SetZRBasedLogFun(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                                      CodecLogFun debug) {
  baseenc::g_writers[baseenc::kMessage].store(message);
  baseenc::g_writers[baseenc::kError].store(error);
  baseenc::g_writers[baseenc::kWarning].store(warning);
  baseenc::g_writers[baseenc::kDebug].store(debug);
}
