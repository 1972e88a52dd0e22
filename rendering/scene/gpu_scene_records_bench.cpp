// Per-frame CPU work of the scene records at scale: 10,000 animated instances (each frame a new transform and
// a repacked material per instance, written into a mapped upload buffer) and 1,000 lights (SceneLights build,
// staging write and recorded copies), beside a plain memcpy of the same bytes into the same buffer. The GPU
// submission of each frame runs outside the timed region. Runs on whatever Vulkan device the loader gives
// (VK_DRIVER_FILES pins the software driver).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/must.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/gpu_scene_records.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

constexpr uint32_t kInstances = 10000;
constexpr uint32_t kLights = 1000;
constexpr uint64_t kInstanceBytes = uint64_t(kInstances) * (sizeof(GPUMaterial) + sizeof(float4x4));
constexpr uint64_t kLightBytes = uint64_t(kLights) * sizeof(GPULight);

struct FrameEnv {
  Allocator* heap = nullptr;
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  GraphicsBuffer* upload = nullptr;  // materials then transforms, host-visible
  uint8_t* mapped = nullptr;
  SceneInstance* scene = nullptr;
  TextureManager* textures = nullptr;
  SceneLights* lights = nullptr;
  std::vector<MaterialAsset> materials;
  std::vector<uint8_t> packed;  // the same bytes, packed once, for the memcpy baseline
};

FrameEnv* frame_env() {
  static FrameEnv* const env = []() -> FrameEnv* {
    if (!memory_globals::init(ESystemAllocatorType::System)) return nullptr;
    memory_globals::register_thread();
    if (!set_backend(EGraphicsBackend::Vulkan)) return nullptr;
    auto* e = new FrameEnv;
    e->heap = memory_globals::get_system_allocator();
    e->device = create_device(EDeviceSelection::Default, 0);
    if (e->device == nullptr) return nullptr;
    e->queue = request_command_queue(e->device, EQueueType::Graphics, 0);
    e->cmd = create_command_buffer(e->device, EQueueType::Graphics);
    e->upload = create_buffer(e->device, kInstanceBytes, 4, EBufferType::Upload, 0, "bench upload");
    e->mapped = static_cast<uint8_t*>(map_buffer(e->upload));
    e->scene = new_object<SceneInstance>(e->heap, e->heap);
    for (uint32_t i = 0; i < kInstances; ++i) {
      InstanceNode* n = new_object<InstanceNode>(e->heap);
      n->position = {float(i % 100), 0.0f, float(i / 100)};
      QOR_MUST(e->scene->add_instance(n));
      MaterialAsset m;
      m.albedoColor = {float(i % 7) / 7.0f, 0.5f, 0.25f, 1.0f};
      m.perceptualRoughness = float(i % 11) / 11.0f;
      e->materials.push_back(m);
    }
    for (uint32_t i = 0; i < kLights; ++i) {
      LightNode* n = new_object<LightNode>(e->heap);
      n->asset.type = i % 3 == 0 ? ELightType::Spot : ELightType::Point;
      n->asset.data.spot = {{float(i), 3.0f, 0.0f}, 10.0f, {0.0f, -1.0f, 0.2f}, 40.0f, 30.0f};
      QOR_MUST(e->scene->add_light(n));
    }
    e->textures = new_object<TextureManager>(e->heap, e->heap);
    e->lights = new_object<SceneLights>(e->heap, e->heap);
    e->lights->mDevice = e->device;  // no asset database here: the sampler request of startup is not needed
    e->packed.assign(kInstanceBytes + kLightBytes, 0x5A);
    return e;
  }();
  return env;
}

void submit(FrameEnv& e) {
  end_command_buffer(e.cmd);
  QOR_MUST(submit_and_wait(e.queue, e.cmd));
}

// One frame: animate and pack every instance, rebuild and upload the lights.
void BM_PackAndUploadFrame(benchmark::State& state) {
  FrameEnv* e = frame_env();
  if (e == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const MaterialSlots slots{0, 1, 2, 3, 0};
  float t = 0.0f;
  for (auto _ : state) {
    t += 1.0f / 60.0f;
    auto* materials = reinterpret_cast<GPUMaterial*>(e->mapped);
    auto* transforms = reinterpret_cast<float4x4*>(e->mapped + uint64_t(kInstances) * sizeof(GPUMaterial));
    InstanceNode* const* nodes = e->scene->instances();
    for (uint32_t i = 0; i < kInstances; ++i) {
      InstanceNode& n = *nodes[i];
      n.position.y = 0.5f * std::sin(t + 0.01f * float(i));
      n.rotation = {0.0f, std::sin(0.5f * t), 0.0f, std::cos(0.5f * t)};
      transforms[i] = float4x4_from_trs(n.position, n.rotation, n.scale);
      pack_material(e->materials[i], slots, materials[i]);
    }
    QOR_MUST(e->lights->build(*e->scene, *e->textures));
    begin_command_buffer(e->cmd);
    e->lights->upload(e->cmd);
    benchmark::ClobberMemory();
    state.PauseTiming();
    submit(*e);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInstanceBytes + kLightBytes));
  state.counters["instances"] = kInstances;
  state.counters["lights"] = kLights;
}
BENCHMARK(BM_PackAndUploadFrame)->Unit(benchmark::kMicrosecond);

// The same bytes copied unchanged: instance records into the upload buffer, light records into the lights'
// staging buffer, and the same recorded copy.
void BM_MemcpySameBytes(benchmark::State& state) {
  FrameEnv* e = frame_env();
  if (e == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  QOR_MUST(e->lights->build(*e->scene, *e->textures));
  begin_command_buffer(e->cmd);
  e->lights->upload(e->cmd);  // buffers exist from here on
  submit(*e);
  for (auto _ : state) {
    std::memcpy(e->mapped, e->packed.data(), kInstanceBytes);
    set_buffer_data(e->lights->mUpdateBuffer, e->packed.data() + kInstanceBytes, kLightBytes, 0);
    begin_command_buffer(e->cmd);
    cmdb_copy_buffer(e->cmd, e->lights->mUpdateBuffer, 0, e->lights->light_buffer(), 0, kLightBytes);
    benchmark::ClobberMemory();
    state.PauseTiming();
    submit(*e);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInstanceBytes + kLightBytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor
