// Rendering server query benchmark: the latency of one ray cast and one pixel pick (each a recorded dispatch,
// a submission, a wait and a 16-byte readback) on a scene of 64 boxes, and of the interop readback packing a
// 640 x 480 camera into RGB8 (the Post Render phase alone). A program of its own: the server starts the
// engine's singletons itself, which the other rendering benchmarks make for their own process.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/graphics_api.h"
#include "rendering/server/rendering_server.h"

namespace qor {
namespace {

Allocator* alloc() { return memory_globals::get_system_allocator(); }

constexpr uint32_t kWidth = 640, kHeight = 480;

// One started server with the scene loaded and a colour buffer bound, made once and kept (the process ends
// with the benchmarks). Null when there is no device or the scene did not load.
RenderingServer* server() {
  static RenderingServer* const s = []() -> RenderingServer* {
    if (!memory_globals::init(ESystemAllocatorType::System)) return nullptr;
    memory_globals::register_thread();
    if (!Singleton<StringCache>::create(alloc(), 0u)) return nullptr;
    RenderingServer* r = RenderingServer::create_server(alloc());
    if (r == nullptr || !r->startup(kWidth, kHeight, QOR_RESOURCES_DIR, uint32_t(ERenderingServerFlags::CudaInterop)))
      return nullptr;
    // 8 x 8 boxes 2 m apart in the plane z = 0, the camera 20 m in front looking at them.
    std::string list;
    for (uint32_t i = 0; i < 64; ++i)
      list += (i == 0 ? "" : ",") + std::string(R"({"uuid":)") + std::to_string(1000 + i) + R"(,"name":"b)" +
              std::to_string(i) + R"(","position":[)" + std::to_string(float(i % 8) * 2.0f - 7.0f) + "," +
              std::to_string(float(i / 8) * 2.0f - 7.0f) + R"(,0],"instance_type":"primitive","primitive_type":"box"})";
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "qor_server_queries_bench.json";
    std::ofstream(path) << R"({"version":1,"instance_array":[)" + list +
                               R"(],"camera_array":[{"uuid":1,"position":[0,0,20],"rotation":[0,0,0,1],)"
                               R"("resolution":[640,480],"near_plane":0.1,"far_plane":100}]})";
    const bool loaded = r->load_scene_file(path.string().c_str());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!loaded) return nullptr;
    GraphicsBuffer* color = create_buffer(r->mDevice, uint64_t(kWidth) * kHeight * 3, 3, EBufferType::DeviceLocal, 0,
                                          "Camera Color Buffer");
    if (color == nullptr) return nullptr;
    BridgeInteropBuffers buffers;
    buffers.cameraColorBuffer = color;
    buffers.cameraColorBufferSize = uint64_t(kWidth) * kHeight * 3;
    Vector<SceneReference> none(alloc());
    r->bind_interop_buffers(buffers, none);
    return r->render(0) ? r : nullptr;
  }();
  return s;
}

void BM_TraceRay(benchmark::State& state) {
  RenderingServer* s = server();
  if (s == nullptr) {
    state.SkipWithError("no device, or the benchmark scene did not load");
    return;
  }
  float3 position;
  SceneReference ref;
  for (auto _ : state) {
    const bool hit = s->trace_ray({1.0f, 1.0f, 20.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 100.0f}, position, ref);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_TraceRay)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PickPixel(benchmark::State& state) {
  RenderingServer* s = server();
  if (s == nullptr) {
    state.SkipWithError("no device, or the benchmark scene did not load");
    return;
  }
  float3 position;
  SceneReference ref;
  for (auto _ : state) {
    const bool hit = s->pick_pixel(0, {320, 240}, position, ref);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PickPixel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InteropPack640x480(benchmark::State& state) {
  RenderingServer* s = server();
  if (s == nullptr) {
    state.SkipWithError("no device, or the benchmark scene did not load");
    return;
  }
  for (auto _ : state) {
    const bool ok = s->mRenderer.post_render(0);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_InteropPack640x480)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qor
