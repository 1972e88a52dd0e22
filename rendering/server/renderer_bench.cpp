// Renderer benchmark: frames of the shared benchmark scene (the scene file written by
// rendering/server/testing/write_bench_scene.py, named by QOR_BENCH_SCENE) at 640x480 and 1920x1080 on the
// device, in the forward mode, the fast path tracer (1 and 4 samples per pixel) and the reference path
// tracer (4 samples per pixel): wall time per render_frame, the GPU time of each profiled pass of the last
// frame and the CPU time the pass sequencer spent recording it, as counters (microseconds); the tracers also
// report camera paths per second (width x height x samples per pixel per frame). Without the scene file the
// benchmarks are skipped with a message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/renderer.h"

namespace qor {
namespace {

Allocator* alloc() { return memory_globals::get_system_allocator(); }

// Engine, device and asset system, made once per process and kept (the process ends with the benchmarks).
GraphicsDevice* bench_device() {
  static GraphicsDevice* const device = []() -> GraphicsDevice* {
    if (!memory_globals::init(ESystemAllocatorType::System)) return nullptr;
    memory_globals::register_thread();
    if (!Singleton<StringCache>::create(alloc(), 0u) || !set_backend(EGraphicsBackend::Vulkan)) return nullptr;
    GraphicsDevice* d = create_device(EDeviceSelection::Default, 0);
    if (d == nullptr || !Singleton<ShaderLibrary>::create(alloc())) return nullptr;
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    if (!start_asset_system(alloc(), QOR_RESOURCES_DIR, d, nullptr)) return nullptr;
    AssetDB::get()->set_kind_flags(1, EAssetType::Texture);
    return d;
  }();
  return device;
}

// One started renderer with the benchmark scene per size, drawn from the view camera placed at the scene's
// camera with the size.
struct FrameEnv {
  Renderer* renderer = nullptr;
  SceneInstance* scene = nullptr;
};
FrameEnv* frame_env(uint32_t width, uint32_t height) {
  static std::map<uint64_t, FrameEnv> envs;
  const uint64_t key = uint64_t(width) << 32 | height;
  auto it = envs.find(key);
  if (it != envs.end()) return it->second.renderer != nullptr ? &it->second : nullptr;
  FrameEnv& env = envs[key];
  const char* path = std::getenv("QOR_BENCH_SCENE");
  GraphicsDevice* device = bench_device();
  if (path == nullptr || device == nullptr) return nullptr;
  Renderer* renderer = new_object<Renderer>(alloc(), alloc());
  RendererStartupDesc desc{device, width, height, uint32_t(ETextureFormat::RGBA8_UNorm)};
  if (!renderer->startup(desc, QOR_RESOURCES_DIR)) return nullptr;
  SceneInstance* scene = SceneInstance::create(path, alloc());
  if (scene == nullptr || !renderer->set_scene(scene)) return nullptr;
  CameraSet& cameras = renderer->mRenderingScene.mCameraSet;
  if (cameras.scene_camera_count() != 0) renderer->view_camera() = cameras.camera(0);
  if (!renderer->view_camera().set_resolution({width, height})) return nullptr;
  renderer->view_camera().update_matrices();
  renderer->set_render_mode(uint32_t(ERenderMode::Forward));
  env.renderer = renderer;
  env.scene = scene;
  return &env;
}

// Frames of the view camera in `mode` with `spp` samples per pixel (the mode and count are put back after).
void run_frames(benchmark::State& state, uint32_t mode, uint16_t spp) {
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  FrameEnv* env = frame_env(width, height);
  if (env == nullptr) {
    state.SkipWithError("no benchmark scene (QOR_BENCH_SCENE) or no device");
    return;
  }
  Renderer& r = *env->renderer;
  const uint16_t savedSpp = r.view_camera().spp();
  r.set_render_mode(mode);
  r.view_camera().set_spp(spp);
  if (r.render_frame(kMainCameraIndex) != 0) {  // warm-up: the transient targets are made here
    state.SkipWithError("the frame did not render");
  } else {
    uint64_t recordNs = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(r.render_frame(kMainCameraIndex));
      recordNs += r.mPassSequencer.mRecordNanoseconds;
    }
    state.counters["record_cpu_us"] = benchmark::Counter(double(recordNs) * 1e-3 / double(state.iterations()));
    // GPU time of each pass of the last frame that ran, from the profiler's time queries.
    for (ProfilerPass p = 0; p < kProfilerPassCount; ++p) {
      const ProfilerTiming& t = r.mProfiler.mPasses[p];
      if (t.elapsed != 0) state.counters[std::string("gpu_us_") + profiler_pass_short_name(p)] = double(t.elapsed);
    }
    state.counters["instances"] = double(r.mRenderingScene.instance_count());
    if (mode != uint32_t(ERenderMode::Forward)) {
      state.counters["spp"] = double(spp);
      state.counters["paths_per_s"] =
          benchmark::Counter(double(width) * height * spp, benchmark::Counter::kIsIterationInvariantRate);
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
  }
  r.set_render_mode(uint32_t(ERenderMode::Forward));
  r.view_camera().set_spp(savedSpp);
}

void BM_ForwardFrame(benchmark::State& state) { run_frames(state, uint32_t(ERenderMode::Forward), 1); }
void BM_FastPathTracerFrame(benchmark::State& state) {
  run_frames(state, uint32_t(ERenderMode::FastPathTracer), uint16_t(state.range(2)));
}
void BM_ReferencePathTracerFrame(benchmark::State& state) {
  run_frames(state, uint32_t(ERenderMode::RefPathTracer), uint16_t(state.range(2)));
}
BENCHMARK(BM_ForwardFrame)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastPathTracerFrame)
    ->Args({640, 480, 1})
    ->Args({640, 480, 4})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferencePathTracerFrame)
    ->Args({640, 480, 4})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A forward frame and then its image in host memory: the colour target copied into a readback buffer (made
// once) and from its mapping into a host array, every frame.
void BM_ForwardFrameFetched(benchmark::State& state) {
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  FrameEnv* env = frame_env(width, height);
  if (env == nullptr) {
    state.SkipWithError("no benchmark scene (QOR_BENCH_SCENE) or no device");
    return;
  }
  Renderer& r = *env->renderer;
  const uint64_t bytes = uint64_t(r.mWidth) * r.mHeight * 4;
  GraphicsBuffer* readback = create_buffer(bench_device(), bytes, 4, EBufferType::Readback, 0, "bench readback");
  if (readback == nullptr || r.render_frame(kMainCameraIndex) != 0 || r.mColorTarget == nullptr) {
    if (readback != nullptr) destroy_buffer(readback);
    state.SkipWithError("the frame did not render or no readback buffer");
    return;
  }
  std::vector<uint8_t> pixels(bytes);
  bool fetched = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.render_frame(kMainCameraIndex));
    begin_command_buffer(r.mCommandBuffer);
    cmdb_copy_render_texture_to_buffer(r.mCommandBuffer, r.mColorTarget, 0, readback, 0);
    end_command_buffer(r.mCommandBuffer);
    const void* mapped = submit_and_wait(r.mQueue, r.mCommandBuffer) ? map_buffer(readback) : nullptr;
    if (mapped == nullptr) {
      fetched = false;
      break;
    }
    std::memcpy(pixels.data(), mapped, bytes);
    unmap_buffer(readback);
    benchmark::DoNotOptimize(pixels.data());
  }
  destroy_buffer(readback);
  if (!fetched) {
    state.SkipWithError("the image was not fetched");
    return;
  }
  for (ProfilerPass p = 0; p < kProfilerPassCount; ++p) {
    const ProfilerTiming& t = r.mProfiler.mPasses[p];
    if (t.elapsed != 0) state.counters[std::string("gpu_us_") + profiler_pass_short_name(p)] = double(t.elapsed);
  }
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " fetched");
}
BENCHMARK(BM_ForwardFrameFetched)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor
