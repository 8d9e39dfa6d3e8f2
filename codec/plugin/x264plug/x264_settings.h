// The two x264 setting sets of the software encoders, written once over the
// parameter type: SoftEncode applies them to x264's own x264_param_t, the KP
// encoder to the settings record at the front of BaseEncPlug's parameter
// block, which carries x264's member names and nesting (vui, analyse, rc,
// crop_rect). Both run after the library's defaults and the "veryfast" /
// "zerolatency" preset; only the fields named here change.
//
// Desktop (screen and document content): constant QP 30, no scene cuts,
// wide UMH motion search. Normal: one thread with sliced threads, no
// lookahead or B-frames, CRF 23 capped by a VBV of the bit rate.
#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace x264plug {

struct X264Settings {
  int width = 0;
  int height = 0;
  int fps = 0;
  int bitrate = 0;  // bit/s
  int keyint = 0;   // the key-frame interval in pictures
  // The KP encoder leaves the preset's B-frame count in desktop mode.
  bool desktop_bframes = true;
};

template <typename Param>
void apply_desktop_x264_settings(Param& p, const X264Settings& s) {
  p.b_sliced_threads = 0;
  p.i_slice_count = 0;
  p.i_scenecut_threshold = 0;
  p.i_width = s.width;
  p.i_height = s.height;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = 30;
  p.i_log_level = X264_LOG_INFO;
  p.i_keyint_max = s.keyint;
  p.i_fps_num = static_cast<uint32_t>(s.fps);
  p.i_fps_den = 1;
  p.b_deblocking_filter = 1;
  p.b_interlaced = 0;
  p.b_tff = 0;
  p.analyse.i_me_method = X264_ME_UMH;
  p.analyse.i_me_range = 200;
  p.analyse.i_subpel_refine = 3;
  if (s.desktop_bframes) p.i_bframe = 0;
}

template <typename Param>
void apply_normal_x264_settings(Param& p, const X264Settings& s) {
  p.i_threads = 1;
  p.b_sliced_threads = 1;
  p.b_deterministic = 1;
  p.b_cpu_independent = 0;
  p.i_sync_lookahead = 0;
  p.i_width = s.width;
  p.i_height = s.height;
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
  p.i_keyint_max = s.keyint;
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
  p.rc.i_vbv_max_bitrate = s.bitrate / 1000;
  p.rc.i_vbv_buffer_size = s.bitrate / 1000;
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
  p.crop_rect.i_left = 0;
  p.crop_rect.i_top = 0;
  p.crop_rect.i_right = 0;
  p.crop_rect.i_bottom = 0;
  p.i_frame_packing = -1;
  p.b_aud = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_sps_id = 0;
  p.b_vfr_input = 0;
  p.b_pulldown = 0;
  p.i_fps_num = static_cast<uint32_t>(s.fps);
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

// Points a picture's planes into one packed picture of `format`
// ('i420', 'yv12', 'nv12', 'nv21') at `base`, `width` x `height`. The
// colour space itself is set where the picture is made.
template <typename Picture>
void point_x264_picture(Picture& picture, uint8_t* base, int width, int height, bool semi_planar) {
  auto& img = picture.img;
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  img.plane[0] = base;
  img.i_stride[0] = width;
  img.plane[1] = base + luma;
  if (semi_planar) {
    img.i_plane = 2;
    img.i_stride[1] = width;
  } else {
    img.i_plane = 3;
    img.plane[2] = base + luma * 5 / 4;
    img.i_stride[1] = img.i_stride[2] = width / 2;
  }
}

}  // namespace x264plug
