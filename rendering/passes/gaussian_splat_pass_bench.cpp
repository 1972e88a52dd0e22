// Overlay benchmarks on whatever Vulkan device the loader gives (VK_DRIVER_FILES pins the software driver): a
// field of N random splats (1M by default) in front of the camera drawn at 1920 x 1080 into an overlay target
// against a cleared depth target, then composited over a colour target. Per frame: wall time (record, submit,
// wait) and, from the rendering profiler's timestamp queries, the GPU time of the "Gaussian Splatting" pass
// (cull, sort, prepare, draw) and of the composite, as counters in microseconds. Beside it, the voxel light
// field: a random sparse grid of level-5 cells (about half the root cube filled) traced at 1920 x 1080 over a
// cleared depth target ("Voxel Light Field Trace"), then composited.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "assets/splat_field.h"
#include "assets/testing/voxel_grid_builder.h"
#include "core/half_float.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"
#include "core/singleton.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "rendering/passes/gaussian_splat_pass.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/light_field_composite_pass.h"
#include "rendering/passes/voxel_light_field_pass.h"
#include "rendering/passes/testing/bench_engine.h"
#include "rendering/passes/testing/bench_frame.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/rendering_profiler.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/gpu_scene_records.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

constexpr ProfilerPass kSplatPass = 13;
constexpr ProfilerPass kTracePass = 16;
constexpr ProfilerPass kCompositePass = 14;  // the composite alone is timed in the post-processing's slot

// Everything one frame needs, for one size and splat count.
struct Env : testing::PassBenchFrame {
  RenderingProfiler* profiler = nullptr;
  RenderTexture* color = nullptr;
  RenderTexture* depth = nullptr;
  RenderTexture* overlay = nullptr;
  GaussianSplatPass* splats = nullptr;
  VoxelLightFieldPass* trace = nullptr;
  VoxelOctree* octree = nullptr;
  LightFieldCompositePass* composite = nullptr;
  uint32_t width = 0, height = 0;
  bool ready = false;

  void copy_to(GraphicsBuffer* destination, const void* bytes, uint64_t size) {
    GraphicsBuffer* staging = create_buffer(device, size, 4, EBufferType::Upload, 0, "bench staging");
    if (staging == nullptr || destination == nullptr) return;
    set_buffer_data(staging, bytes, size, 0);
    begin_command_buffer(cmd);
    cmdb_copy_buffer(cmd, staging, 0, destination, 0, size);
    end_command_buffer(cmd);
    submit_and_wait(queue, cmd);
    destroy_buffer(staging);
  }

  // A voxel light field of random level-5 cells in a cube of edge 6 centred 6 units in front of the camera.
  bool make_voxel_light_field() {
    std::mt19937 rng(7);
    SparseGrid grid(heap);
    grid.mExtent = 6.0f;
    grid.mCenter = {0.0f, 0.0f, -6.0f};
    testing::fill_grid(grid, testing::random_cells(rng, 5), 1, [](uint32_t n) { return float(n % 7) * 0.5f; },
                       [](uint32_t cell, uint32_t e) { return float3(e == 0 ? float(cell % 3) - 1.0f : 0.1f); });
    octree = build_voxel_octree(grid, heap, nullptr);
    if (octree == nullptr || !repack_octree_nodes(*octree)) return false;
    VoxelLightField& field = scene->mVoxelLightField;
    field.mDevice = device;
    field.mOctree = octree;
    field.mPresent = 1;
    field.mProperties = make_voxel_light_field_properties(LightFieldAsset{}, *octree);
    field.mNodeBytes = 8ull * octree->mNodes.size();
    field.mVoxelBytes = 104ull * octree->mVoxels.size();
    field.mNodeBuffer = create_buffer(device, field.mNodeBytes, 8, EBufferType::DeviceLocal, 0, "bench nodes");
    field.mVoxelBuffer = create_buffer(device, field.mVoxelBytes, 104, EBufferType::DeviceLocal, 0, "bench voxels");
    copy_to(field.mNodeBuffer, octree->mNodes.data(), field.mNodeBytes);
    copy_to(field.mVoxelBuffer, octree->mVoxels.data(), field.mVoxelBytes);
    trace = new VoxelLightFieldPass(heap);
    return trace->init(device) && trace->mShader != nullptr && field.mNodeBuffer != nullptr && field.mVoxelBuffer != nullptr;
  }

  Env(uint32_t w, uint32_t h, uint32_t count) : PassBenchFrame(w, h), width(w), height(h) {
    if (device == nullptr) return;
    profiler = new RenderingProfiler(heap);
    profiler->startup(device);

    // The view camera at the origin looking down -z; the only record of the camera buffer (slot 0).
    GPUCamera& camera = scene->mCameraSet.camera(CameraSet::kViewCamera);
    camera.set_position({0.0f, 0.0f, 0.0f});
    camera.set_rotation({0.0f, 0.0f, 0.0f, 1.0f});
    camera.set_fov(1.0f);
    camera.set_near_far({0.1f, 100.0f});
    camera.set_resolution({w, h});
    camera.update_matrices();
    scene->mCameraSet.mDevice = device;
    scene->mCameraSet.ensure_buffers();
    begin_command_buffer(cmd);
    scene->mCameraSet.upload_view(cmd);
    end_command_buffer(cmd);
    submit_and_wait(queue, cmd);

    // Random splats in a box 2 to 12 units in front of the camera, small, half transparent, random colours.
    std::vector<GaussianSplat> list(count);
    uint32_t state = 12345;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return float(state >> 8) / float(1u << 24);
    };
    for (GaussianSplat& s : list) {
      const float z = -2.0f - 10.0f * next();
      s.position = {(next() * 2.0f - 1.0f) * 0.9f * -z, (next() * 2.0f - 1.0f) * 0.5f * -z, z};
      s.rotation = normalize(quaternion{next() - 0.5f, next() - 0.5f, next() - 0.5f, next() - 0.5f});
      s.scale = {0.005f + 0.02f * next(), 0.005f + 0.02f * next(), 0.005f + 0.02f * next()};
      for (int k = 0; k < 3; ++k) s.sh[0][k] = float_to_half((next() - 0.5f) * 3.0f);
      s.opacity = 0.2f + 0.6f * next();
    }
    const ChunkData chunk = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}};
    SplatFields& fields = scene->mSplatFields;
    fields.mSplatCount = count;
    fields.mLightFieldCount = 1;
    fields.mSplatBuffer = create_buffer(device, 144ull * count, 144, EBufferType::DeviceLocal, 0, "bench splats");
    fields.mChunkBuffer = create_buffer(device, sizeof(chunk), sizeof(chunk), EBufferType::DeviceLocal, 0, "bench chunk");
    copy_to(fields.mSplatBuffer, list.data(), 144ull * count);
    copy_to(fields.mChunkBuffer, &chunk, sizeof(chunk));

    const float4 black = {0, 0, 0, 1};
    color = create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1, ESampleCount::Count1,
                                  uint8_t(ETextureUsage::UAV), ETextureFormat::R11G11B10_Float, &black, "bench colour");
    depth = create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1, ESampleCount::Count1, 0,
                                  ETextureFormat::D32_Float, nullptr, "bench depth");
    overlay = create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1, ESampleCount::Count1,
                                    uint8_t(ETextureUsage::UAV), ETextureFormat::RGBA16_Float, nullptr, "bench overlay");
    splats = new GaussianSplatPass(heap);
    composite = new LightFieldCompositePass(heap);
    ready = splats->init(device, ETextureFormat::RGBA16_Float, ETextureFormat::D32_Float) && composite->init(device) &&
            splats->mPipeline != nullptr && composite->mShader != nullptr && color != nullptr && depth != nullptr &&
            overlay != nullptr && fields.mSplatBuffer != nullptr && fields.mChunkBuffer != nullptr &&
            scene->mCameraSet.camera_buffer() != nullptr;
  }

  // One frame: clears, the splat pass (profiled), the composite (profiled); false when nothing was drawn.
  bool record() {
    const float4 transparent = {0, 0, 0, 0};
    cmdb_clear_depth(cmd, depth, 1.0f);
    cmdb_clear_render_texture(cmd, overlay, &transparent);
    OverlayContext o;
    o.scene = scene;
    o.resources = resources;
    o.pool = pool;
    o.width = width;
    o.height = height;
    o.cmd = cmd;
    o.overlayTarget = overlay;
    o.depthTarget = depth;
    bool drawn = false;
    if (trace == nullptr) {
      profiler->begin_pass(cmd, kSplatPass);
      drawn = splats->execute(o) == EOverlayResult::Drawn;
      profiler->end_pass(cmd, kSplatPass);
    } else {
      profiler->begin_pass(cmd, kTracePass);
      drawn = trace->execute(o) == EOverlayResult::Drawn;
      profiler->end_pass(cmd, kTracePass);
    }
    CompositeContext c;
    c.width = width;
    c.height = height;
    c.overlayDrawn = drawn ? 1 : 0;
    c.cmd = cmd;
    c.colorTarget = color;
    c.overlayTarget = overlay;
    profiler->begin_pass(cmd, kCompositePass);
    composite->execute(c);
    profiler->end_pass(cmd, kCompositePass);
    return drawn;
  }

  ~Env() {
    if (device == nullptr) return;
    splats->release_shaders();
    composite->release_shaders();
    if (trace != nullptr) trace->release_shaders();
    delete trace;
    scene->mVoxelLightField.release();
    destroy_voxel_octree(octree);
    delete splats;
    delete composite;
    destroy_render_texture(color);
    destroy_render_texture(depth);
    destroy_render_texture(overlay);
    scene->mSplatFields.release();
    scene->mCameraSet.release_buffers();
    profiler->shutdown();
    delete profiler;  // the frame deletes the scene and the rest after this
  }
};

// Runs the benchmark's frames and reports the mean GPU time of `pass` (as `passCounter`) and of the composite
// per frame, in microseconds.
void time_frames(benchmark::State& state, Env& env, ProfilerPass pass, const char* passCounter) {
  double passMicroseconds = 0.0, compositeMicroseconds = 0.0;
  for (auto _ : state) {
    env.profiler->reset();
    begin_command_buffer(env.cmd);
    const bool drawn = env.record();
    end_command_buffer(env.cmd);
    if (!drawn || !submit_and_wait(env.queue, env.cmd)) {
      state.SkipWithError("the frame did not run");
      break;
    }
    env.profiler->resolve();
    passMicroseconds += double(env.profiler->mPasses[pass].elapsed);
    compositeMicroseconds += double(env.profiler->mPasses[kCompositePass].elapsed);
  }
  const double frames = double(state.iterations());
  state.counters[passCounter] = frames > 0 ? passMicroseconds / frames : 0.0;
  state.counters["composite_us"] = frames > 0 ? compositeMicroseconds / frames : 0.0;
}

void BM_GaussianSplatFrame(benchmark::State& state) {
  if (!testing::start_bench_engine()) {
    state.SkipWithError("no engine");
    return;
  }
  Env env(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2)));
  if (!env.ready) {
    state.SkipWithError("no Vulkan device or the passes did not start");
    return;
  }
  time_frames(state, env, kSplatPass, "splat_pass_us");
  state.SetItemsProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_GaussianSplatFrame)
    ->ArgNames({"w", "h", "splats"})
    ->Args({1920, 1080, 100000})
    ->Args({1920, 1080, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_VoxelLightFieldFrame(benchmark::State& state) {
  if (!testing::start_bench_engine()) {
    state.SkipWithError("no engine");
    return;
  }
  Env env(uint32_t(state.range(0)), uint32_t(state.range(1)), 1);
  if (!env.ready || !env.make_voxel_light_field()) {
    state.SkipWithError("no Vulkan device or the passes did not start");
    return;
  }
  time_frames(state, env, kTracePass, "trace_pass_us");
  state.counters["voxels"] = double(env.octree != nullptr ? env.octree->mVoxels.size() : 0);
}
BENCHMARK(BM_VoxelLightFieldFrame)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace qor
