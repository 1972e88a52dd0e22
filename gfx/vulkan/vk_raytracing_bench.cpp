// Ray-tracing throughput on a height field of about one million triangles: the engine's BLAS + TLAS build and
// the primary rays (640 x 480, one per pixel, straight down) of the ray-query test shader, side by side with
// Embree's scene build and rtcIntersect1 on the same triangles and rays (one thread). Both report rays per
// second. The software driver bounds the GPU figures; one far below its capability points at our barriers or
// bindings. Embree is linked into this benchmark program only.
#include <benchmark/benchmark.h>

#if __has_include(<embree4/rtcore.h>)
#include <embree4/rtcore.h>
#define QOR_EMBREE4 1
#else
#include <embree3/rtcore.h>
#define QOR_EMBREE4 0
#endif

#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/bench_engine.h"
#include "gfx/vulkan/vk_acceleration.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor {
namespace {

constexpr uint32_t kGrid = 709;  // vertices per side: 2 x 708^2 = 1,002,528 triangles
constexpr uint32_t kWidth = 640, kHeight = 480;
constexpr float kExtent = 1.0f;

struct HeightField {
  std::vector<float> positions;  // x, y, z, pad per vertex (16-byte stride)
  std::vector<uint32_t> indices;
  HeightField() {
    positions.reserve(size_t(kGrid) * kGrid * 4);
    for (uint32_t j = 0; j < kGrid; ++j) {
      for (uint32_t i = 0; i < kGrid; ++i) {
        const float x = float(i) / (kGrid - 1) * 2.0f - 1.0f, y = float(j) / (kGrid - 1) * 2.0f - 1.0f;
        positions.insert(positions.end(), {x, y, 0.2f * std::sin(7.0f * x) * std::cos(5.0f * y), 1.0f});
      }
    }
    indices.reserve(size_t(kGrid - 1) * (kGrid - 1) * 6);
    for (uint32_t j = 0; j + 1 < kGrid; ++j) {
      for (uint32_t i = 0; i + 1 < kGrid; ++i) {
        const uint32_t a = j * kGrid + i, b = a + 1, c = a + kGrid, d = c + 1;
        indices.insert(indices.end(), {a, b, d, a, d, c});
      }
    }
  }
  uint32_t vertex_count() const { return uint32_t(positions.size() / 4); }
  uint32_t triangle_count() const { return uint32_t(indices.size() / 3); }
};

const HeightField& height_field() {
  static const HeightField field;
  return field;
}

// The primary ray of a pixel, as the test shaders' camera makes it (trace_camera.glsl).
void pixel_origin(uint32_t x, uint32_t y, float* origin) {
  origin[0] = ((float(x) + 0.5f) / kWidth * 2.0f - 1.0f) * kExtent;
  origin[1] = ((float(y) + 0.5f) / kHeight * 2.0f - 1.0f) * kExtent;
  origin[2] = 10.0f;
}

// The engine set up once for the whole program; never torn down (the process ends with the benchmarks).
struct GpuEnv {
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  ComputeShader* shader = nullptr;
  GraphicsBuffer* vertices = nullptr;
  GraphicsBuffer* indices = nullptr;
  GraphicsBuffer* output = nullptr;
  BLAS* blas = nullptr;
  TLAS* tlas = nullptr;

  bool start() {
    if (!testing::start_bench_engine()) return false;
    device = create_device(EDeviceSelection::Default, 0);
    if (device == nullptr || !has_device_features(device, uint32_t(EDeviceFeatures::RayTracing))) return false;
    queue = request_command_queue(device, EQueueType::Graphics, 0);
    cmd = create_command_buffer(device, EQueueType::Graphics);
    shader = create_compute_shader(device, testing::bench_test_shader(testing::test_ray_query));
    const HeightField& field = height_field();
    const uint32_t input = uint32_t(EBufferFlags::AccelerationStructureInput);
    vertices = create_buffer(device, field.positions.size() * 4, 16, EBufferType::Upload, input, "height field vertices");
    indices = create_buffer(device, field.indices.size() * 4, 4, EBufferType::Upload, input, "height field indices");
    output = create_buffer(device, uint64_t(kWidth) * kHeight * 4, 4, EBufferType::Readback, 0, "rays");
    if (queue == nullptr || cmd == nullptr || shader == nullptr || vertices == nullptr || indices == nullptr || output == nullptr)
      return false;
    set_buffer_data(vertices, field.positions.data(), vertices->mSize, 0);
    set_buffer_data(indices, field.indices.data(), indices->mSize, 0);
    blas = create_blas(device, vertices, field.vertex_count() - 1, 0, indices, field.triangle_count(), 0, 16);
    tlas = create_tlas(device, 1);
    if (blas == nullptr || tlas == nullptr) return false;
    const float4x4 identity = float4x4_identity();
    set_tlas_instance_blas(tlas, 0, blas);
    set_tlas_instance(tlas, 0, &identity);
    upload_tlas_instances(tlas);
    build();
    trace();  // the driver compiles the shader on its first dispatch: kept out of the timings
    return true;
  }
  void submit() {
    end_command_buffer(cmd);
    submit_command_buffer(queue, cmd);
    wait_command_queue(queue);
  }
  void build() {
    begin_command_buffer(cmd);
    cmdb_build_blas(cmd, blas);
    cmdb_build_tlas(cmd, tlas);
    submit();
  }
  uint32_t hits();  // pixels of the last trace that hit
  void trace() {
    uint32_t constants[16] = {kWidth, kHeight};
    std::memcpy(&constants[2], &kExtent, 4);
    begin_command_buffer(cmd);
    cmdb_set_compute_shader_rtas(cmd, shader, "_SceneRTAS", tlas);
    cmdb_set_compute_shader_buffer(cmd, shader, "_OutputBufferRW", output);
    cmdb_set_compute_shader_constants(cmd, shader, constants);
    cmdb_dispatch(cmd, shader, kWidth / 8, kHeight / 8, 1, true);
    submit();
  }
};

uint32_t GpuEnv::hits() {
  const uint32_t* values = static_cast<const uint32_t*>(map_buffer(output));
  uint32_t count = 0;
  for (uint32_t i = 0; values != nullptr && i < kWidth * kHeight; ++i) count += values[i] != 0;
  if (values != nullptr) unmap_buffer(output);
  return count;
}

// One primary ray per pixel and iteration.
void set_rays_per_second(benchmark::State& state) {
  state.counters["rays_per_second"] =
      benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()), benchmark::Counter::kIsRate);
}

GpuEnv* gpu() {
  static GpuEnv* e = [] {
    static GpuEnv instance;
    return instance.start() ? &instance : nullptr;
  }();
  return e;
}

struct EmbreeEnv {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;

  void build() {
    if (scene != nullptr) rtcReleaseScene(scene);
    const HeightField& field = height_field();
    scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);  // like the GPU build: prefer trace speed
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float* v = static_cast<float*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 16, field.vertex_count()));
    uint32_t* i = static_cast<uint32_t*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, field.triangle_count()));
    std::memcpy(v, field.positions.data(), field.positions.size() * 4);
    std::memcpy(i, field.indices.data(), field.indices.size() * 4);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
  }
  // Hits of all primary rays (rtcIntersect1, one ray at a time).
  uint32_t trace() const {
    uint32_t hits = 0;
#if !QOR_EMBREE4
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
#endif
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        RTCRayHit rh = {};
        float origin[3];
        pixel_origin(x, y, origin);
        rh.ray.org_x = origin[0];
        rh.ray.org_y = origin[1];
        rh.ray.org_z = origin[2];
        rh.ray.dir_z = -1.0f;
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = 100.0f;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
#if QOR_EMBREE4
        rtcIntersect1(scene, &rh);
#else
        rtcIntersect1(scene, &context, &rh);
#endif
        hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
      }
    }
    return hits;
  }
};

EmbreeEnv* embree() {
  static EmbreeEnv* e = [] {
    static EmbreeEnv instance;
    instance.device = rtcNewDevice("threads=1");
    if (instance.device == nullptr) return static_cast<EmbreeEnv*>(nullptr);
    instance.build();
    return &instance;
  }();
  return e;
}

void BM_GpuBuildBlasAndTlas(benchmark::State& state) {
  GpuEnv* e = testing::env_or_skip(state, gpu(), "no Vulkan device with ray tracing");
  if (e == nullptr) return;
  for (auto _ : state) e->build();
  state.counters["triangles"] = height_field().triangle_count();
}
BENCHMARK(BM_GpuBuildBlasAndTlas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuRayQueryPrimaryRays(benchmark::State& state) {
  GpuEnv* e = testing::env_or_skip(state, gpu(), "no Vulkan device with ray tracing");
  if (e == nullptr) return;
  for (auto _ : state) e->trace();
  set_rays_per_second(state);
  state.counters["hits"] = e->hits();  // the same figure as Embree's when both trace the same triangles
}
BENCHMARK(BM_GpuRayQueryPrimaryRays)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbreeBuild(benchmark::State& state) {
  EmbreeEnv* e = testing::env_or_skip(state, embree(), "no Embree device");
  if (e == nullptr) return;
  for (auto _ : state) e->build();
  state.counters["triangles"] = height_field().triangle_count();
}
BENCHMARK(BM_EmbreeBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbreeIntersect1PrimaryRays(benchmark::State& state) {
  EmbreeEnv* e = testing::env_or_skip(state, embree(), "no Embree device");
  if (e == nullptr) return;
  uint32_t hits = 0;
  for (auto _ : state) {
    hits = e->trace();
    benchmark::DoNotOptimize(hits);
  }
  set_rays_per_second(state);
  state.counters["hits"] = hits;
}
BENCHMARK(BM_EmbreeIntersect1PrimaryRays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor
