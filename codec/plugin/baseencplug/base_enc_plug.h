// The extension encoder library BaseEncPlug as the KP encoder of SoftKpPlug
// binds it, shared by both sides: the records that cross the boundary, the
// extension encoder's interface and the three exports.
//
// The library turns raw pictures into a KP stream: H.264 in Annex B whose
// IDR pictures end in an index byte and whose KP frames (NAL type 23) end in
// the index of the IDR picture they predict from (see SoftKPDecode). The
// caller drives one extension encoder through its operations in this order:
// param_default, param_default_preset, extention_init, open_extention,
// picture_alloc, then encode per picture; at the end picture_clean,
// param_clean, extention_release, and Destroy_x264_encoder_extention.
//
// Records. The parameter block is 1224 bytes: a settings record of ours in
// the first 936 bytes, carrying x264's member names and nesting so the
// encoders' setting templates fill it like an x264_param_t, and words at
// 1200-1216 (the KP switch at 1212, the desktop flag at 1216). The picture
// record is 272 bytes with x264's picture member names; the NAL record is
// 40 bytes like x264_nal_t. Pointers in the records are the caller's (plane
// pointers) or the library's (NAL payloads, valid until the next encode).
//
// Threading: one extension encoder is used by one thread at a time; the
// log functions may be called from any thread that calls into the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_log.h"

namespace baseenc {

// The x264 settings of the encoders, by x264's names. Fields not listed
// keep the library's own defaults.
struct X264BasedParam {
  int32_t i_threads;
  int32_t b_sliced_threads;
  int32_t b_deterministic;
  int32_t b_cpu_independent;
  int32_t i_sync_lookahead;
  int32_t i_width;
  int32_t i_height;
  int32_t i_csp;
  int32_t i_level_idc;
  int32_t i_nal_hrd;
  struct {
    int32_t i_sar_height;
    int32_t i_sar_width;
    int32_t i_overscan;
    int32_t i_vidformat;
    int32_t i_colorprim;
    int32_t i_transfer;
    int32_t i_colmatrix;
    int32_t i_chroma_loc;
  } vui;
  int32_t i_frame_reference;
  int32_t i_dpb_size;
  int32_t i_keyint_max;
  int32_t i_keyint_min;
  int32_t i_scenecut_threshold;
  int32_t b_intra_refresh;
  int32_t i_bframe;
  int32_t i_bframe_adaptive;
  int32_t i_bframe_bias;
  int32_t i_bframe_pyramid;
  int32_t b_open_gop;
  int32_t b_bluray_compat;
  int32_t i_avcintra_class;
  int32_t b_deblocking_filter;
  int32_t i_deblocking_filter_alphac0;
  int32_t i_deblocking_filter_beta;
  int32_t b_cabac;
  int32_t i_cabac_init_idc;
  int32_t b_interlaced;
  int32_t b_constrained_intra;
  int32_t i_cqm_preset;
  int32_t i_log_level;
  int32_t b_full_recon;
  struct {
    uint32_t intra;
    uint32_t inter;
    int32_t b_transform_8x8;
    int32_t i_weighted_pred;
    int32_t b_weighted_bipred;
    int32_t i_direct_mv_pred;
    int32_t i_chroma_qp_offset;
    int32_t i_me_method;
    int32_t i_me_range;
    int32_t i_mv_range;
    int32_t i_mv_range_thread;
    int32_t i_subpel_refine;
    int32_t b_chroma_me;
    int32_t b_mixed_references;
    int32_t i_trellis;
    int32_t b_fast_pskip;
    int32_t b_dct_decimate;
    int32_t i_noise_reduction;
    float f_psy_rd;
    float f_psy_trellis;
    int32_t b_psy;
    int32_t b_mb_info;
    int32_t b_mb_info_update;
    int32_t b_psnr;
    int32_t b_ssim;
  } analyse;
  struct {
    int32_t i_rc_method;
    int32_t i_qp_constant;
    int32_t i_qp_min;
    int32_t i_qp_max;
    int32_t i_qp_step;
    int32_t i_bitrate;
    float f_rf_constant;
    float f_rf_constant_max;
    float f_rate_tolerance;
    int32_t i_vbv_max_bitrate;
    int32_t i_vbv_buffer_size;
    float f_vbv_buffer_init;
    float f_ip_factor;
    float f_pb_factor;
    int32_t b_filler;
    int32_t i_aq_mode;
    float f_aq_strength;
    int32_t b_mb_tree;
    int32_t i_lookahead;
    int32_t b_stat_write;
    int32_t b_stat_read;
    float f_qcompress;
    float f_qblur;
    float f_complexity_blur;
    int32_t i_zones;
  } rc;
  struct {
    int32_t i_left;
    int32_t i_top;
    int32_t i_right;
    int32_t i_bottom;
  } crop_rect;
  int32_t i_frame_packing;
  int32_t b_aud;
  int32_t b_repeat_headers;
  int32_t b_annexb;
  int32_t i_sps_id;
  int32_t b_vfr_input;
  int32_t b_pulldown;
  uint32_t i_fps_num;
  uint32_t i_fps_den;
  uint32_t i_timebase_num;
  uint32_t i_timebase_den;
  int32_t b_tff;
  int32_t b_pic_struct;
  int32_t b_fake_interlaced;
  int32_t b_stitchable;
  int32_t b_opencl;
  int32_t i_opencl_device;
  int32_t i_slice_max_size;
  int32_t i_slice_max_mbs;
  int32_t i_slice_min_mbs;
  int32_t i_slice_count;
  int32_t i_slice_count_max;
};

// Every settings field by its path, for copying to and from x264's own
// parameter record: F(path) once per field.
#define BASEENC_X264_PARAM_FIELDS(F)                                                            \
  F(i_threads) F(b_sliced_threads) F(b_deterministic) F(b_cpu_independent) F(i_sync_lookahead) \
  F(i_width) F(i_height) F(i_csp) F(i_level_idc) F(i_nal_hrd) F(vui.i_sar_height)              \
  F(vui.i_sar_width) F(vui.i_overscan) F(vui.i_vidformat) F(vui.i_colorprim) F(vui.i_transfer) \
  F(vui.i_colmatrix) F(vui.i_chroma_loc) F(i_frame_reference) F(i_dpb_size) F(i_keyint_max)    \
  F(i_keyint_min) F(i_scenecut_threshold) F(b_intra_refresh) F(i_bframe) F(i_bframe_adaptive)  \
  F(i_bframe_bias) F(i_bframe_pyramid) F(b_open_gop) F(b_bluray_compat) F(i_avcintra_class)    \
  F(b_deblocking_filter) F(i_deblocking_filter_alphac0) F(i_deblocking_filter_beta) F(b_cabac) \
  F(i_cabac_init_idc) F(b_interlaced) F(b_constrained_intra) F(i_cqm_preset) F(i_log_level)    \
  F(b_full_recon) F(analyse.intra) F(analyse.inter) F(analyse.b_transform_8x8)                 \
  F(analyse.i_weighted_pred) F(analyse.b_weighted_bipred) F(analyse.i_direct_mv_pred)          \
  F(analyse.i_chroma_qp_offset) F(analyse.i_me_method) F(analyse.i_me_range)                   \
  F(analyse.i_mv_range) F(analyse.i_mv_range_thread) F(analyse.i_subpel_refine)                \
  F(analyse.b_chroma_me) F(analyse.b_mixed_references) F(analyse.i_trellis)                    \
  F(analyse.b_fast_pskip) F(analyse.b_dct_decimate) F(analyse.i_noise_reduction)               \
  F(analyse.f_psy_rd) F(analyse.f_psy_trellis) F(analyse.b_psy) F(analyse.b_mb_info)           \
  F(analyse.b_mb_info_update) F(analyse.b_psnr) F(analyse.b_ssim) F(rc.i_rc_method)            \
  F(rc.i_qp_constant) F(rc.i_qp_min) F(rc.i_qp_max) F(rc.i_qp_step) F(rc.i_bitrate)            \
  F(rc.f_rf_constant) F(rc.f_rf_constant_max) F(rc.f_rate_tolerance) F(rc.i_vbv_max_bitrate)   \
  F(rc.i_vbv_buffer_size) F(rc.f_vbv_buffer_init) F(rc.f_ip_factor) F(rc.f_pb_factor)          \
  F(rc.b_filler) F(rc.i_aq_mode) F(rc.f_aq_strength) F(rc.b_mb_tree) F(rc.i_lookahead)         \
  F(rc.b_stat_write) F(rc.b_stat_read) F(rc.f_qcompress) F(rc.f_qblur)                         \
  F(rc.f_complexity_blur) F(rc.i_zones) F(crop_rect.i_left) F(crop_rect.i_top)                 \
  F(crop_rect.i_right) F(crop_rect.i_bottom) F(i_frame_packing) F(b_aud) F(b_repeat_headers)   \
  F(b_annexb) F(i_sps_id) F(b_vfr_input) F(b_pulldown) F(i_fps_num) F(i_fps_den)               \
  F(i_timebase_num) F(i_timebase_den) F(b_tff) F(b_pic_struct) F(b_fake_interlaced)            \
  F(b_stitchable) F(b_opencl) F(i_opencl_device) F(i_slice_max_size) F(i_slice_max_mbs)        \
  F(i_slice_min_mbs) F(i_slice_count) F(i_slice_count_max)

constexpr size_t kSettingsBytes = 936;
constexpr size_t kParamBlockBytes = 1224;

// The parameter block handed to the library.
struct X264BasedParamBlock {
  X264BasedParam x264;
  uint8_t settings_room[kSettingsBytes - sizeof(X264BasedParam)];
  uint8_t unused[1200 - kSettingsBytes];
  int32_t word_1200;  // written 0
  int32_t word_1204;  // written 0
  int32_t word_1208;
  int32_t kp_switch;  // 1: make a KP stream
  int32_t desktop;    // 1: screen or document content
  int32_t word_1220;
};
static_assert(sizeof(X264BasedParam) <= kSettingsBytes);
static_assert(offsetof(X264BasedParamBlock, unused) == kSettingsBytes);
static_assert(offsetof(X264BasedParamBlock, word_1200) == 1200);
static_assert(offsetof(X264BasedParamBlock, word_1204) == 1204);
static_assert(offsetof(X264BasedParamBlock, word_1208) == 1208);
static_assert(offsetof(X264BasedParamBlock, kp_switch) == 1212);
static_assert(offsetof(X264BasedParamBlock, desktop) == 1216);
static_assert(offsetof(X264BasedParamBlock, word_1220) == 1220);
static_assert(sizeof(X264BasedParamBlock) == kParamBlockBytes);

// Picture types (x264's numbering).
constexpr int32_t kTypeAuto = 0;
constexpr int32_t kTypeIdr = 1;
constexpr int32_t kTypeP = 3;

// Colour spaces of picture_alloc. 'nv21' keeps its own: its chroma order
// is V, U.
enum ColourSpace : int32_t { kCspI420 = 1, kCspYv12 = 2, kCspNv12 = 3, kCspNv21 = 4 };

// One picture in or out of the encoder.
struct X264BasedPicture {
  int32_t i_type;      // in: kTypeAuto or kTypeIdr; out: the coded type
  int32_t i_qpplus1;
  int32_t i_pic_struct;
  int32_t b_keyframe;  // in: with kTypeIdr; out: a key picture
  int64_t i_pts;
  int64_t i_dts;
  void* param;
  struct {
    int32_t i_csp;
    int32_t i_plane;
    int32_t i_stride[4];
    uint8_t* plane[4];
  } img;
  uint8_t reserved[176];
};
static_assert(offsetof(X264BasedPicture, i_pts) == 16);
static_assert(offsetof(X264BasedPicture, img) == 40);
static_assert(sizeof(X264BasedPicture) == 272);

// One NAL unit the encoder produced: payload with its start code.
struct X264BasedNal {
  int32_t i_ref_idc;
  int32_t i_type;
  int32_t b_long_startcode;
  int32_t i_first_mb;
  int32_t i_last_mb;
  int32_t i_payload;
  uint8_t* p_payload;
  int32_t i_padding;
};
static_assert(offsetof(X264BasedNal, i_payload) == 20);
static_assert(offsetof(X264BasedNal, p_payload) == 24);
static_assert(sizeof(X264BasedNal) == 40);

// The extension encoder. Results: 0 (or more) for success, below 0 for
// failure, unless an operation says otherwise. The order of the operations
// is part of the contract.
class X264EncoderExtention {
 public:
  // The settings block is checked and taken (the KP switch must be 1).
  virtual int32_t x264_encoder_extention_init(X264BasedParamBlock* block) = 0;
  // Closes the encoder; below 0 when it cannot, and the object stays.
  virtual int32_t x264_based_encoder_extention_release() = 0;
  virtual void x264_based_param_default_preset(X264BasedParamBlock* block, const char* preset,
                                               const char* tune) = 0;
  // Fills the settings record with the library's defaults.
  virtual void x264_based_param_default(X264BasedParamBlock* block) = 0;
  // Sets up `picture` for pictures of `csp` (ColourSpace); 0: success.
  // Its planes are pointed at the caller's bytes before each encode.
  virtual int32_t x264_based_picture_alloc(X264BasedPicture* picture, int32_t csp, int32_t width,
                                           int32_t height) = 0;
  virtual void x264_based_picture_clean(X264BasedPicture* picture) = 0;
  // Opens the encoder with `block`; `source` is 1 for desktop content.
  virtual int32_t x264_encoder_open_extention(X264BasedParamBlock* block, int32_t* source) = 0;
  // Encodes one picture: bytes produced (above 0: `*nals` holds `*count`
  // units, valid until the next call), 0 for none, below 0 on failure.
  virtual int32_t x264_based_encoder_encode(X264BasedNal** nals, int32_t* count,
                                            X264BasedPicture* in, X264BasedPicture* out,
                                            X264BasedParamBlock* block) = 0;
  virtual void x264_based_param_clean(X264BasedParamBlock* block) = 0;

 protected:
  virtual ~X264EncoderExtention() = default;  // through Destroy_x264_encoder_extention
};

}  // namespace baseenc

extern "C" {
typedef baseenc::X264EncoderExtention* (*CreateX264EncoderExtentionFn)();
typedef void (*DestroyX264EncoderExtentionFn)(baseenc::X264EncoderExtention* encoder);
typedef void (*SetZRBasedLogFunFn)(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                                   CodecLogFun debug);
}
