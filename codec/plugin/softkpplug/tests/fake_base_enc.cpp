// The scripted BaseEncPlug of the KP encoder's tests (see fake_base_enc.h).
#include "fake_base_enc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base_enc_plug.h"

// Stands in for the encoder library at its exported C functions and lets a test choose each
// result. A test first hands over a script, which also clears the record; the code under test then
// creates an encoder, whose methods note their calls and return the scripted values. Script,
// record and release counter are globals without a lock, shared by all encoders of this library,
// so the record can still be read after an encoder is destroyed.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using fake_base_enc::Record;
using fake_base_enc::Script;

Script g_script;
Record g_record;
int g_releases = 0;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Stores one formatted line per call. Text beyond kCallText - 1 characters is cut off by
// vsnprintf, and calls after the first kMaxCalls are dropped silently.
void note(const char* format, ...) {
  if (g_record.calls >= fake_base_enc::kMaxCalls) return;
  va_list args;
  va_start(args, format);
  vsnprintf(g_record.call[g_record.calls++], fake_base_enc::kCallText, format, args);
  va_end(args);
}

class FakeEncoder final : public baseenc::X264EncoderExtention {
 public:
  int32_t x264_encoder_extention_init(baseenc::X264BasedParamBlock* b) override {
    note("extention_init");
    const auto& p = b->x264;
    // The initializer is positional, so its order must match the fields of BlockSeen. The copy is
    // taken before the scripted result is returned, so a failing init is recorded too.
    g_record.block = {b->word_1200, b->word_1204, b->kp_switch, b->desktop, p.i_threads,
                      p.i_bframe, p.i_keyint_max, p.b_cabac, p.analyse.i_me_range,
                      p.analyse.b_mixed_references, p.rc.i_qp_max, p.rc.i_rc_method,
                      p.rc.i_qp_constant, p.rc.f_rf_constant, p.rc.f_rate_tolerance};
    return g_script.init_result;
  }
  int32_t x264_based_encoder_extention_release() override {
    note("release");
    // The count runs across all encoders since the last script: the fifth release and later ones
    // return 0.
    const int n = g_releases++;
    return n < 4 ? g_script.release_results[n] : 0;
  }
  void x264_based_param_default_preset(baseenc::X264BasedParamBlock*, const char* preset,
                                       const char* tune) override {
    note("param_default_preset %s %s", preset, tune);
  }
  void x264_based_param_default(baseenc::X264BasedParamBlock* b) override {
    note("param_default");
    // Clears just the x264 part; the words around it, such as kp_switch and desktop, keep what the
    // caller wrote.
    memset(&b->x264, 0, sizeof b->x264);
    b->x264.i_bframe = 3;  // a default the desktop settings leave alone
    b->x264.i_threads = 4;
  }
  int32_t x264_based_picture_alloc(baseenc::X264BasedPicture* picture, int32_t csp, int32_t width,
                                   int32_t height) override {
    note("picture_alloc %d %dx%d", csp, width, height);
    picture->img.i_csp = csp;
    return g_script.picture_alloc_result;
  }
  void x264_based_picture_clean(baseenc::X264BasedPicture*) override { note("picture_clean"); }
  int32_t x264_encoder_open_extention(baseenc::X264BasedParamBlock*, int32_t* source) override {
    // Noted before the scripted value overwrites it, so the record shows what the caller passed
    // in.
    note("open_extention %d", *source);
    *source = g_script.open_source_out;
    return g_script.open_result;
  }
  int32_t x264_based_encoder_encode(baseenc::X264BasedNal** nals, int32_t* count,
                                    baseenc::X264BasedPicture* in, baseenc::X264BasedPicture* out,
                                    baseenc::X264BasedParamBlock*) override {
    // Encodes are counted here rather than through note, so they do not appear in the call list.
    // The count goes on past kMaxCalls, the stored types do not.
    if (g_record.encodes < fake_base_enc::kMaxCalls) g_record.input_types[g_record.encodes] = in->i_type;
    ++g_record.encodes;
    *count = 0;
    if (g_script.encode_bytes <= 0) return g_script.encode_bytes;
    payload_.clear();
    units_.clear();
    // payload_ may move while it grows, so offsets are kept and turned into pointers once the last
    // unit is in.
    std::vector<size_t> offsets;
    for (int i = 0; i < g_script.unit_count; ++i) {
      offsets.push_back(payload_.size());
      const int type = g_script.unit_types[i];
      // Type 6 gets zero in the reference bits, the others 3: type 7 gives 0x67, type 5 gives
      // 0x65, type 6 gives 0x06.
      const uint8_t header = static_cast<uint8_t>((type == 6 ? 0 : 0x60) | type);
      // The last byte is the low byte of the input pts, which ties a unit to its picture: pts 300
      // leaves 44.
      const uint8_t bytes[] = {0, 0, 0, 1, header, 0x88, static_cast<uint8_t>(in->i_pts)};
      payload_.insert(payload_.end(), bytes, bytes + sizeof bytes);
      baseenc::X264BasedNal nal{};
      nal.i_type = type;
      nal.i_payload = sizeof bytes;
      units_.push_back(nal);
    }
    // These pointers hold until the next successful encode or the encoder's deletion.
    for (size_t i = 0; i < units_.size(); ++i) units_[i].p_payload = payload_.data() + offsets[i];
    *nals = units_.data();
    *count = static_cast<int32_t>(units_.size());
    out->i_type = g_script.coded_type;
    out->b_keyframe = g_script.coded_type == 1;
    out->i_pts = in->i_pts;
    // The scripted size, not the real one: the default four units hold 28 bytes while 100 are
    // reported.
    return g_script.encode_bytes;
  }
  void x264_based_param_clean(baseenc::X264BasedParamBlock*) override { note("param_clean"); }

 private:
  std::vector<uint8_t> payload_;
  std::vector<baseenc::X264BasedNal> units_;
};

}  // namespace

FAKE_API baseenc::X264EncoderExtention* Create_x264_encoder_extention() {
  note("create");
  return g_script.create_null ? nullptr : new FakeEncoder();
}

FAKE_API void Destroy_x264_encoder_extention(baseenc::X264EncoderExtention* encoder) {
  note("destroy");
  // The cast makes delete run FakeEncoder's own destructor, which frees its two vectors.
  delete static_cast<FakeEncoder*>(encoder);
}

#ifndef FAKE_WITHOUT_LOG_EXPORT
FAKE_API void SetZRBasedLogFun(CodecLogFun message, CodecLogFun, CodecLogFun, CodecLogFun) {
  note("set_log");
  if (message != nullptr) message("%s", "fake BaseEncPlug bound");
}
#endif

// Copies the script, so the caller's may go away. Calls noted earlier are lost, so this has to
// come before the calls a test wants to see.
FAKE_API void FakeBaseEncScript(const Script* script) {
  g_script = *script;
  g_record = Record{};
  g_releases = 0;
}

// Points at the live record: later calls and the next script change what the caller sees through
// it.
FAKE_API const Record* FakeBaseEncRecord() { return &g_record; }
