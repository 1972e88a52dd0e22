// Per-frame cost of H.264 encoding of 1920x1080 frames through the video-encode layer (upload, submission,
// the layer's libx264 encode, feedback read) beside standalone libx264 with the same settings on the same
// frames, in one program. The gap is the layer's own overhead.
#include <benchmark/benchmark.h>
#include <x264.h>

#include <cstdint>
#include <vector>

#include "standins/vulkan_video/testing/raw_video_encoder.h"
#include "standins/vulkan_video/x264_settings.h"

namespace {

using namespace qor::video_layer::testing;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint64_t kBitrate = 40000000;
constexpr uint32_t kGop = 60;
constexpr uint32_t kFrames = 8;  // distinct source frames, cycled

std::vector<uint8_t> make_frames() {
  // NV12 layout: a full-resolution luma plane followed by half-height interleaved chroma, so
  // 1920*1080*3/2 = 3,110,400 bytes per frame.
  const size_t bytes = size_t{kWidth} * kHeight * 3 / 2;
  std::vector<uint8_t> frames(bytes * kFrames);
  // The eight frames are stored back to back, with frame f starting at byte bytes*f.
  for (uint32_t f = 0; f < kFrames; ++f) fill_frame(&frames[bytes * f], kWidth, kHeight, f);
  return frames;
}

// Each frame: host copy into the upload buffer, buffer-to-picture copy on a graphics queue, encode on the
// video queue, feedback read.
void BM_EncodeThroughLayer(benchmark::State& state) {
  Env env;
  // destroy_env runs even when setup fails, so whatever was partly created is released before the
  // benchmark is skipped.
  if (!make_env(&env, QOR_VIDEO_LAYER_DIR)) {
    destroy_env(&env);
    state.SkipWithError("no Vulkan device with the video-encode layer");
    return;
  }
  const std::vector<uint8_t> frames = make_frames();
  uint64_t bytes = 0;
  {
    // The encoder lives in its own block so it is destroyed before destroy_env tears down the
    // environment it was built on.
    RawVideoEncoder encoder(env, kWidth, kHeight, kBitrate, kFps);
    encoder.set_gop(kGop);
    if (!encoder.init()) {
      state.SkipWithError(encoder.failure().c_str());
    } else {
      uint32_t frame = 0;
      for (auto _ : state) {
        FrameRequest r;
        // With a GOP of 60, frames 0, 60, 120… are IDR, and frameNum restarts there; frame 61
        // gives idr false and frameNum 1.
        r.idr = frame % kGop == 0;
        r.frameNum = frame % kGop;
        r.reset = frame == 0;
        // Sources cycle through the eight stored frames, so frame 9 reads the same pixels as frame
        // 1.
        const EncodedFrame out = encoder.encode(&frames[encoder.frame_bytes() * (frame % kFrames)], r);
        // A successful call that produced no bytes also counts as a failure.
        if (out.result != VK_SUCCESS || out.bytes == 0) {
          state.SkipWithError("encode failed");
          break;
        }
        bytes += out.bytes;
        ++frame;
      }
    }
  }
  destroy_env(&env);
  // kIsRate divides the iteration count by elapsed time, giving encoded frames per second.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Guards the division when the run was skipped before any iteration.
  state.counters["bytes_per_frame"] =
      state.iterations() > 0 ? static_cast<double>(bytes) / static_cast<double>(state.iterations()) : 0.0;
}
// Real time is measured because queue and device work happen outside this thread's CPU time.
BENCHMARK(BM_EncodeThroughLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeStandaloneX264(benchmark::State& state) {
  qor::video_layer::X264Settings s;
  s.width = kWidth;
  s.height = kHeight;
  s.fpsNum = kFps;
  // 40,000,000 / 1000 gives 40,000 kbps, used as both average and peak.
  s.bitrateKbps = s.maxBitrateKbps = static_cast<uint32_t>(kBitrate / 1000);
  // 40,000 * 200 / 1000 = 8,000 kbit, the peak rate for 200 ms.
  s.vbvBufferKbit = s.maxBitrateKbps * 200 / 1000;
  s.vbvInit = 0.5f;
  x264_param_t param;
  if (!qor::video_layer::configure_x264(&param, s)) {
    state.SkipWithError("libx264 refused the settings");
    return;
  }
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) {
    state.SkipWithError("libx264 could not open an encoder");
    return;
  }
  const std::vector<uint8_t> frames = make_frames();
  const size_t frameBytes = size_t{kWidth} * kHeight * 3 / 2;
  uint64_t bytes = 0;
  uint32_t frame = 0;
  for (auto _ : state) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(kWidth);
    uint8_t* base = const_cast<uint8_t*>(&frames[frameBytes * (frame % kFrames)]);
    in.img.plane[0] = base;
    // Chroma starts after the 2,073,600 luma bytes; its stride equals the width because U and V
    // are interleaved.
    in.img.plane[1] = base + size_t{kWidth} * kHeight;
    // IDR placement matches the layer benchmark so both runs encode the same frame types.
    in.i_type = frame % kGop == 0 ? X264_TYPE_IDR : X264_TYPE_P;
    in.i_pts = frame;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    // A call that returns no bytes ends the run, so each timed call must produce output.
    if (size <= 0) {
      state.SkipWithError("libx264 returned no picture");
      break;
    }
    bytes += static_cast<uint64_t>(size);
    ++frame;
  }
  x264_encoder_close(encoder);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] =
      state.iterations() > 0 ? static_cast<double>(bytes) / static_cast<double>(state.iterations()) : 0.0;
}
BENCHMARK(BM_EncodeStandaloneX264)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
