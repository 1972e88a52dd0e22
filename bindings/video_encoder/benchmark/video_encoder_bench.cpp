// Encoding 1920 x 1080 frames through the encoder module's engine (GPUVideoEncoder: CUDA copy, NV12
// conversion, H.264 session, read-back) beside standalone libx264 at the same settings in the same program,
// and the per-frame time of the work outside the encoder (the CUDA copy in, the conversion pass with its copy
// into the encode texture, the bitstream read-back). Runs on the software driver with the video-encode layer
// (found under the build's stand-in folder) and the CUDA driver stand-in; both are enabled here, for this
// program only. x264 is given NV12 frames already converted, so it does only what the encoder does.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/video_encoder/gpu_video_encoder.h"
#include "bindings/video_encoder/testing/nv12_reference.h"
#include "bindings/video_encoder/video_processor_server.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/cuda_interop.h"
#include "gfx/graphics_api.h"
#include "standins/vulkan_video/x264_settings.h"

namespace qor {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint32_t kBitrate = 40000000, kFrameRate = 60, kGop = 60;  // the module's start-up defaults
constexpr uint32_t kFrames = 8;  // distinct source frames, cycled
constexpr uint32_t kFrameBytes = kWidth * kHeight * 3;

// The moving pattern of the frame index: ramps that scroll, a travelling square, fixed noise.
std::vector<uint8_t> pattern_frame(uint32_t index) {
  std::vector<uint8_t> rgb(kFrameBytes);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = int(noise >> 28) - 8;
      uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
      const bool square = x >= index * 37 % 1700 && x < index * 37 % 1700 + 180 && y >= 400 && y < 580;
      const double r = 128 + 100 * std::sin((x + 4.0 * index) / 37.0) * std::cos(y / 53.0);
      const double g = 128 + 100 * std::sin((y + 3.0 * index) / 29.0);
      const double b = 128 + 100 * std::cos((double(x) - y + 5.0 * index) / 61.0);
      p[0] = square ? 240 : uint8_t(std::clamp(r + n, 0.0, 255.0));
      p[1] = square ? 220 : uint8_t(std::clamp(g + n, 0.0, 255.0));
      p[2] = square ? 40 : uint8_t(std::clamp(b + n, 0.0, 255.0));
    }
  }
  return rgb;
}

// The video-encode layer and the CUDA stand-in, enabled for this process only; false (with the reason) when
// one is missing.
bool enable_platform(std::string& why) {
  std::string name, folder;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QOR_STANDIN_BINARY_DIR, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    const std::string s = text.str();
    const size_t layer = s.find("\"layer\"");
    const size_t key = layer == std::string::npos ? layer : s.find("\"name\"", layer);
    const size_t open = key == std::string::npos ? key : s.find('"', s.find(':', key));
    const size_t close = open == std::string::npos ? open : s.find('"', open + 1);
    if (close == std::string::npos) continue;
    name = s.substr(open + 1, close - open - 1);
    folder = entry.path().parent_path().string();
    break;
  }
  if (name.empty()) {
    why = "the video-encode layer is not built";
    return false;
  }
  setenv("VK_ADD_LAYER_PATH", folder.c_str(), 1);
  setenv("VK_INSTANCE_LAYERS", name.c_str(), 1);
  // Loaded by path first, so the engine's load by name finds this library.
  void* cuda = dlopen(QOR_CUDA_STANDIN_DIR "/libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
  auto init = cuda != nullptr ? reinterpret_cast<CUresult (*)(unsigned)>(dlsym(cuda, "cuInit")) : nullptr;
  if (init == nullptr || init(0) != CUDA_SUCCESS) {
    why = "the CUDA driver stand-in could not be loaded";
    return false;
  }
  return true;
}

// CPU time of every thread of the process, in milliseconds. Each side waits for its own threads before it
// returns, so the difference around one side's frame is that frame's CPU work.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// One started encoder over the module's engine run, with kFrames source frames in CUDA memory.
struct EncoderRun {
  bool ok = false;
  std::string why;
  backend::CudaDevice* cuda = nullptr;
  GPUVideoEncoder encoder;
  std::vector<CUdeviceptr> frames;
  std::vector<uint8_t> output;

  EncoderRun() {
    if (!enable_platform(why)) return;
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::get_system_allocator());
    cuda = backend::retain_cuda_device(0);
    VideoEncoderStartupParams params;
    params.cudaDevice = reinterpret_cast<uintptr_t>(cuda);
    params.frameWidth = kWidth;
    params.frameHeight = kHeight;
    params.bitrate = kBitrate;
    params.frameRate = kFrameRate;
    params.gopSize = kGop;
    if (cuda == nullptr || !encoder.startup(params, QOR_RESOURCES_DIR)) {
      why = "the encoder did not start";
      return;
    }
    for (uint32_t i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> rgb = pattern_frame(i);
      const CUdeviceptr p = backend::cu_mem_allocate(cuda, kFrameBytes);
      backend::cuda_mem_upload(p, rgb.data(), kFrameBytes);
      frames.push_back(p);
    }
    output.resize(encoder.max_buffer_size());
    ok = true;
  }
  ~EncoderRun() {
    for (CUdeviceptr p : frames) backend::cu_mem_deallocate(cuda, p);
    encoder.shutdown();
    if (cuda != nullptr) backend::release_cuda_device(cuda);
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    memory_globals::shutdown();
  }
};

void BM_ModuleEncode1080p(benchmark::State& state) {
  EncoderRun run;
  if (!run.ok) {
    state.SkipWithError(run.why.c_str());
    return;
  }
  uint64_t frame = 0, bytes = 0;
  for (auto _ : state) {
    const uint32_t n = run.encoder.encode_frame_srgb_to_cpu(run.frames[frame++ % kFrames], run.output.data());
    if (n == 0) {
      state.SkipWithError("a frame encoded to nothing");
      break;
    }
    bytes += n;
  }
  state.counters["fps"] = benchmark::Counter(double(frame), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = double(bytes) / double(frame == 0 ? 1 : frame);
}
BENCHMARK(BM_ModuleEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Standalone x264 configured by the layer's own settings function with the values the layer derives from the
// session's rate control (CBR at the bitrate, 200 ms buffer filled to 100 ms, the frame rate, level 4.1), fed
// NV12 frames already converted, with an IDR picture asked for every kGop frames as the session does.
struct X264Run {
  x264_t* encoder = nullptr;
  std::vector<std::vector<uint8_t>> nv12;
  std::vector<uint8_t> sink = std::vector<uint8_t>(size_t(kWidth) * kHeight * 2);
  uint64_t frame = 0;

  X264Run() {
    video_layer::X264Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fpsNum = kFrameRate;
    settings.bitrateKbps = kBitrate / 1000;
    settings.maxBitrateKbps = kBitrate / 1000;
    settings.vbvBufferKbit = kBitrate / 1000 / 5;
    settings.vbvInit = 0.5f;
    x264_param_t param;
    if (!video_layer::configure_x264(&param, settings)) return;
    encoder = x264_encoder_open(&param);
    for (uint32_t i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> rgb = pattern_frame(i);
      nv12.push_back(testing::nv12_reference(kWidth, kHeight, [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
        return testing::Rgb{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
      }));
    }
  }
  ~X264Run() {
    if (encoder != nullptr) x264_encoder_close(encoder);
  }
  // Encodes the next frame; its bytes.
  int encode() {
    x264_picture_t in, out;
    x264_picture_init(&in);
    std::vector<uint8_t>& f = nv12[frame % kFrames];
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = kWidth;
    in.img.i_stride[1] = kWidth;
    in.img.plane[0] = f.data();
    in.img.plane[1] = f.data() + size_t(kWidth) * kHeight;
    in.i_type = frame % kGop == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = int64_t(frame++);
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int n = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (n > 0) std::memcpy(sink.data(), nals[0].p_payload, std::min<size_t>(size_t(n), sink.size()));
    return n;
  }
};

void BM_X264Encode1080p(benchmark::State& state) {
  X264Run run;
  if (run.encoder == nullptr) {
    state.SkipWithError("x264 refused the settings");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    const int n = run.encode();
    bytes += n > 0 ? uint64_t(n) : 0;
  }
  state.counters["fps"] = benchmark::Counter(double(run.frame), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = double(bytes) / double(run.frame == 0 ? 1 : run.frame);
}
BENCHMARK(BM_X264Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two side by side in one loop, one frame of each per iteration, so both see the same machine load and
// the same cache disturbance from the other. What is compared, per frame:
// - module: the whole encode_frame_srgb_to_cpu, from the packed sRGB frame in CUDA memory to the H.264 bytes
//   in the caller's memory (CUDA copy in, NV12 conversion, the session's encode, read-back and copy out);
// - x264: x264_encoder_encode of the same frame already converted to NV12 in host memory (the conversion is
//   not timed), with the same settings as the session's encoder, and the copy of its bytes out.
// Argument 0 runs the module first in each iteration, 1 runs x264 first (the order changes which one meets
// caches the other just filled). Reported: the median and mean frame time of each and the module's frame
// rate as a share of x264's from the medians (goal: at least 0.8); medians, because a loaded machine adds
// long outliers to either side at random. Also the CPU time of the whole process (every thread: x264's
// slice threads, the driver's workers) spent in each side's frame, the figure that load does not change.
void BM_ModuleBesideX264_1080p(benchmark::State& state) {
  EncoderRun module;
  X264Run x264;
  if (!module.ok || x264.encoder == nullptr) {
    state.SkipWithError(!module.ok ? module.why.c_str() : "x264 refused the settings");
    return;
  }
  const bool x264First = state.range(0) != 0;
  using Clock = std::chrono::steady_clock;
  std::vector<double> moduleMs, x264Ms;
  double moduleCpuMs = 0, x264CpuMs = 0;
  uint64_t frame = 0;
  auto time_module = [&] {
    const double c0 = process_cpu_ms();
    const auto t0 = Clock::now();
    const uint32_t n = module.encoder.encode_frame_srgb_to_cpu(module.frames[frame % kFrames], module.output.data());
    moduleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    moduleCpuMs += process_cpu_ms() - c0;
    return n != 0;
  };
  auto time_x264 = [&] {
    const double c0 = process_cpu_ms();
    const auto t0 = Clock::now();
    const int n = x264.encode();
    x264Ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    x264CpuMs += process_cpu_ms() - c0;
    return n > 0;
  };
  for (auto _ : state) {
    const bool ok = x264First ? time_x264() && time_module() : time_module() && time_x264();
    ++frame;
    if (!ok) {
      state.SkipWithError("a frame encoded to nothing");
      break;
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / double(v.size());
  };
  const double moduleMedian = median(moduleMs), x264Median = median(x264Ms);
  state.counters["module_ms"] = moduleMedian;
  state.counters["x264_ms"] = x264Median;
  state.counters["module_mean_ms"] = mean(moduleMs);
  state.counters["x264_mean_ms"] = mean(x264Ms);
  state.counters["module_fps_share"] = moduleMedian > 0 ? x264Median / moduleMedian : 0;
  state.counters["module_cpu_ms"] = moduleCpuMs / double(moduleMs.empty() ? 1 : moduleMs.size());
  state.counters["x264_cpu_ms"] = x264CpuMs / double(x264Ms.empty() ? 1 : x264Ms.size());
}
BENCHMARK(BM_ModuleBesideX264_1080p)->ArgName("x264_first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encode pass alone (the session's encode of the converted frame, the bitstream copy out), each frame's
// source converted outside the timing: the part of a frame that standalone x264 does.
void BM_SessionEncode1080p(benchmark::State& state) {
  EncoderRun run;
  if (!run.ok) {
    state.SkipWithError(run.why.c_str());
    return;
  }
  GPUVideoEncoder& e = run.encoder;
  uint64_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();  // each frame's source converted outside the timing
    backend::cuda_mem_copy_to_ext_mem(run.frames[frame % kFrames], e.mInputMemory, kFrameBytes, 0);
    e.mVideoProcessor->convert_buffer(e.mInputBuffer);
    state.ResumeTiming();
    uint32_t size = 0;
    e.mVideoProcessor->encode(e.mBitstreamCopyBuffer, size);
    ++frame;
  }
  state.counters["fps"] = benchmark::Counter(double(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The work outside the encoder, per frame: the CUDA copy into the shared buffer, the conversion pass (compute
// and the copy into the encode texture) and the read-back of a frame's bitstream at the default rate.
void BM_ConversionAndCopies1080p(benchmark::State& state) {
  EncoderRun run;
  if (!run.ok) {
    state.SkipWithError(run.why.c_str());
    return;
  }
  GPUVideoEncoder& e = run.encoder;
  VideoProcessorServer& server = *e.mVideoProcessor;
  const uint64_t readbackBytes = kBitrate / 8 / kFrameRate;
  double copyIn = 0, convert = 0, readback = 0, convertCpu = 0;
  uint64_t frame = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    backend::cuda_mem_copy_to_ext_mem(run.frames[frame++ % kFrames], e.mInputMemory, kFrameBytes, 0);
    const auto t1 = Clock::now();
    const double c1 = process_cpu_ms();
    server.convert_buffer(e.mInputBuffer);
    convertCpu += process_cpu_ms() - c1;
    const auto t2 = Clock::now();
    begin_command_buffer(server.mConvertCommandBuffer);
    cmdb_copy_buffer(server.mConvertCommandBuffer, e.mBitstreamCopyBuffer, 0, e.mReadbackBuffer, 0, readbackBytes);
    end_command_buffer(server.mConvertCommandBuffer);
    submit_command_buffer(server.mConvertQueue, server.mConvertCommandBuffer);
    wait_command_queue(server.mConvertQueue);
    std::memcpy(run.output.data(), map_buffer(e.mReadbackBuffer), readbackBytes);
    unmap_buffer(e.mReadbackBuffer);
    const auto t3 = Clock::now();
    copyIn += std::chrono::duration<double, std::milli>(t1 - t0).count();
    convert += std::chrono::duration<double, std::milli>(t2 - t1).count();
    readback += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = double(frame == 0 ? 1 : frame);
  state.counters["cuda_copy_ms"] = copyIn / n;
  state.counters["convert_ms"] = convert / n;
  state.counters["convert_cpu_ms"] = convertCpu / n;  // every thread's, the driver's workers included
  state.counters["readback_ms"] = readback / n;
}
BENCHMARK(BM_ConversionAndCopies1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor
