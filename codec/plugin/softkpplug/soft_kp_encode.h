// SoftKPEncode: the KP stream encoder of SoftKpPlug ('264+'). It is
// SoftEncode's skeleton (frame-rate gate, queue, worker with pacing, output
// record; its gate refuses with "***Encoder discard frame") over the KP
// engine below, which drives the extension encoder library BaseEncPlug.
// SetEncodeTypeIDR does nothing.
//
// KpEncodeEngine: Init loads BaseEncPlug.so once per object (from the
// folder above the plug-in's own, or a path given for tests), binds its
// three exports (missing library: Init -13, missing export: -8), hands it
// the plug-in's log, creates one extension encoder (-6 when none), fills the
// 1224-byte parameter block (the x264 settings of SoftEncode with the KP
// changes, the KP switch 1 and the desktop flag) and opens it. The worker
// encodes each picture and delivers every unit but SEI (type 6) and
// abandon markers (type 18). In desktop mode a byte budget per second
// (DesktopBudget) skips pictures, throws outputs away and asks for IDRs.
// Release cleans the picture and the block and asks the library to
// release: a refusal makes Release return -197 and keeps the extension
// encoder (a later Release tries again; destruction destroys it).
//
// Threading as SoftEncode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base_enc_plug.h"
#include "codec/codec_logger.h"
#include "desktop_budget.h"
#include "platform/module.h"
#include "soft_encode.h"
#include "x264_settings.h"

namespace softkpplug {

// The normal-mode settings of the KP encoder: SoftEncode's with a few
// changes (no CABAC, a shorter motion search, CRF 25).
template <typename Param>
void apply_kp_normal_settings(Param& p, const x264plug::X264Settings& settings) {
  x264plug::apply_normal_x264_settings(p, settings);
  p.b_cabac = 0;
  p.analyse.i_me_range = 16;
  p.analyse.b_mixed_references = 0;
  p.rc.i_qp_max = 40;
  p.rc.f_rf_constant = 25.0f;
  p.rc.f_rate_tolerance = 1.0f;
}

class KpEncodeEngine final : public x264plug::EncodeEngine {
 public:
  struct Options {
    std::string library_path;  // empty: BaseEncPlug.so one folder above this module's
    std::function<uint64_t()> now_ms;  // the desktop budget's clock
  };

  KpEncodeEngine(const codec::CodecLogger& log, Options options);
  ~KpEncodeEngine() override;  // destroys an extension encoder a failed release left

  bool accepts_rate_control(uint32_t code) const override;
  int open(VideoCodecParam& param) override;  // 0, -1, -2, -6, -8, -13 or the library's
  void encode(x264plug::VideoFrame& entry, int64_t picture, const Deliver& deliver) override;
  int close() override;  // 0, -197
  void request_idr(int32_t) override {}

  // Where BaseEncPlug is looked for when no path is given.
  static std::string default_library_path();

 private:
  int load_encode_lib();
  int init_param(const VideoCodecParam& param);

  const codec::CodecLogger& log_;
  Options options_;
  plat::Module library_;
  CreateX264EncoderExtentionFn create_ = nullptr;
  DestroyX264EncoderExtentionFn destroy_ = nullptr;
  SetZRBasedLogFunFn set_log_ = nullptr;

  baseenc::X264EncoderExtention* encoder_ = nullptr;
  std::unique_ptr<baseenc::X264BasedParamBlock> block_;
  std::unique_ptr<baseenc::X264BasedPicture> picture_;
  VideoCodecParam param_{};
  bool desktop_ = false;
  DesktopBudget budget_;  // the worker's
};

class SoftKPEncode final : public x264plug::SoftEncode {
 public:
  static const Names kNames;

  SoftKPEncode(void* user, const codec::CodecLogger& log);
  // Tests: the gate's (and the budget's) clock, pacing, BaseEncPlug's path.
  SoftKPEncode(void* user, const codec::CodecLogger& log, Timing timing,
               KpEncodeEngine::Options options);
};

}  // namespace softkpplug
