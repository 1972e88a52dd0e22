// The libx264 configuration of the video-encode layer, in one place so that a benchmark can run standalone
// libx264 with exactly the settings the layer encodes with: Main profile, CABAC, no B-frames, one reference,
// zero latency (each frame comes out of the call that takes it), key frames only where the caller asks, and
// either constant QP or bitrate control with a VBV buffer (constant bitrate when average = maximum).
#pragma once

#include <stdint.h>
#include <x264.h>

namespace qor::video_layer {

struct X264Settings {
  int width = 0;
  int height = 0;
  uint32_t fpsNum = 30;
  uint32_t fpsDen = 1;
  int levelIdc = 41;             // H.264 level times ten (41 = level 4.1)
  bool constantQp = false;       // true: every frame at `qp`; false: bitrate control
  int qp = 26;
  uint32_t bitrateKbps = 5000;   // average
  uint32_t maxBitrateKbps = 5000;
  uint32_t vbvBufferKbit = 1000;
  float vbvInit = 0.5f;          // initial buffer fullness, 0..1
  int qpMin = -1;                // -1: x264's own limit
  int qpMax = -1;
  int threads = 0;               // 0: x264 chooses (slice threads)
};

// Fills `param` for the settings. False when libx264 refuses the preset, the tune or the profile.
inline bool configure_x264(x264_param_t* param, const X264Settings& s) {
  if (x264_param_default_preset(param, "veryfast", "zerolatency") < 0) return false;
  param->i_log_level = X264_LOG_ERROR;
  param->i_csp = X264_CSP_NV12;
  param->i_width = s.width;
  param->i_height = s.height;
  param->i_fps_num = s.fpsNum != 0 ? s.fpsNum : 30;
  param->i_fps_den = s.fpsDen != 0 ? s.fpsDen : 1;
  param->i_timebase_num = param->i_fps_den;
  param->i_timebase_den = param->i_fps_num;
  param->b_vfr_input = 0;
  param->i_level_idc = s.levelIdc;
  param->i_threads = s.threads > 0 ? s.threads : X264_THREADS_AUTO;
  param->b_sliced_threads = 1;
  param->i_bframe = 0;
  param->i_frame_reference = 1;
  param->b_cabac = 1;
  param->i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames come from the caller only
  param->i_keyint_min = 1;
  param->i_scenecut_threshold = 0;
  param->b_intra_refresh = 0;
  param->b_open_gop = 0;
  param->b_repeat_headers = 0;  // parameter sets are fetched separately
  param->b_annexb = 1;
  param->b_aud = 0;
  if (s.constantQp) {
    param->rc.i_rc_method = X264_RC_CQP;
    param->rc.i_qp_constant = s.qp;
  } else {
    param->rc.i_rc_method = X264_RC_ABR;
    param->rc.i_bitrate = static_cast<int>(s.bitrateKbps);
    param->rc.i_vbv_max_bitrate = static_cast<int>(s.maxBitrateKbps);
    param->rc.i_vbv_buffer_size = static_cast<int>(s.vbvBufferKbit);
    param->rc.f_vbv_buffer_init = s.vbvInit;
  }
  if (s.qpMin >= 0) param->rc.i_qp_min = s.qpMin;
  if (s.qpMax >= 0) param->rc.i_qp_max = s.qpMax;
  return x264_param_apply_profile(param, "main") == 0;
}

}  // namespace qor::video_layer
