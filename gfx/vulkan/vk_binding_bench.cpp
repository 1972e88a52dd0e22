// Recording cost of name binding: 10,000 dispatches of one compute shader, each with four named bindings (three
// storage buffers and a constant buffer), push constants and an advancing dispatch, through the engine; and the
// same descriptor writes, binds and dispatches recorded in raw Vulkan into pre-allocated descriptor sets of the
// same layout. Nothing is submitted. Runs on the first Vulkan device (the software driver in CI machines).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/bench_engine.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor {
namespace {

constexpr uint32_t kDispatches = 10000;

// The engine set up once for the whole program; never torn down (the process ends with the benchmarks).
struct BenchEnv {
  GraphicsDevice* device = nullptr;
  CommandBuffer* cmd = nullptr;
  ComputeShader* shader = nullptr;
  GraphicsBuffer* buffers[3] = {};
  ConstantBuffer* params = nullptr;
  uint32_t constants[16] = {64};

  bool start() {
    if (!testing::start_bench_engine()) return false;
    device = create_device(EDeviceSelection::Default, 0);
    if (device == nullptr) return false;
    cmd = create_command_buffer(device, EQueueType::Graphics);
    shader = create_compute_shader(device, testing::bench_test_shader(testing::test_four_bindings));
    for (GraphicsBuffer*& b : buffers) b = create_buffer(device, 256, 4, EBufferType::DeviceLocal, 0, "bench");
    params = create_constant_buffer(device, 16, EConstantBufferType::HostWritable);
    return cmd != nullptr && shader != nullptr && params != nullptr;
  }
};

BenchEnv* env() {
  static BenchEnv* e = [] {
    static BenchEnv instance;
    return instance.start() ? &instance : nullptr;
  }();
  return e;
}

void record_engine(BenchEnv& e) {
  begin_command_buffer(e.cmd);
  for (uint32_t i = 0; i < kDispatches; ++i) {
    cmdb_set_compute_shader_buffer(e.cmd, e.shader, "_InputBufferA", e.buffers[0]);
    cmdb_set_compute_shader_buffer(e.cmd, e.shader, "_InputBufferB", e.buffers[1]);
    cmdb_set_compute_shader_cbuffer(e.cmd, e.shader, "_ParamsCB", e.params);
    cmdb_set_compute_shader_buffer(e.cmd, e.shader, "_OutputBufferRW", e.buffers[2]);
    cmdb_set_compute_shader_constants(e.cmd, e.shader, e.constants);
    cmdb_dispatch(e.cmd, e.shader, 1, 1, 1, true);
  }
  end_command_buffer(e.cmd);
}

void BM_EngineNamedBindings10000Dispatches(benchmark::State& state) {
  BenchEnv* e = testing::env_or_skip(state, env(), "no Vulkan device or test shader library");
  if (e == nullptr) return;
  record_engine(*e);  // the first recording grows the ring; later ones reuse it
  for (auto _ : state) record_engine(*e);
  state.SetItemsProcessed(state.iterations() * kDispatches);
}
BENCHMARK(BM_EngineNamedBindings10000Dispatches)->Unit(benchmark::kMillisecond);

void BM_RawVulkan10000Dispatches(benchmark::State& state) {
  BenchEnv* e = testing::env_or_skip(state, env(), "no Vulkan device or test shader library");
  if (e == nullptr) return;
  const VkDevice device = e->device->mLogicalDevice;
  const PipelineLayout* layout = e->shader->mState.mPipelineLayout;
  // One pool with a set per dispatch, allocated before timing (the engine's ring is warm too).
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3 * kDispatches},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kDispatches}};
  VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = kDispatches;
  poolInfo.poolSizeCount = 2;
  poolInfo.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
    state.SkipWithError("descriptor pool");
    return;
  }
  static VkDescriptorSet sets[kDispatches];
  static VkDescriptorSetLayout setLayouts[kDispatches];
  for (VkDescriptorSetLayout& l : setLayouts) l = layout->mSetLayouts[0];
  VkDescriptorSetAllocateInfo setInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  setInfo.descriptorPool = pool;
  setInfo.descriptorSetCount = kDispatches;
  setInfo.pSetLayouts = setLayouts;
  if (vkAllocateDescriptorSets(device, &setInfo, sets) != VK_SUCCESS) {
    state.SkipWithError("descriptor sets");
    vkDestroyDescriptorPool(device, pool, nullptr);
    return;
  }
  const VkCommandBuffer cb = e->cmd->mCommandBuffer;
  const VkDescriptorBufferInfo infos[4] = {{e->buffers[0]->mBuffer, 0, e->buffers[0]->mSize},
                                           {e->buffers[1]->mBuffer, 0, e->buffers[1]->mSize},
                                           {e->params->mBuffer->mBuffer, 0, e->params->mBuffer->mSize},
                                           {e->buffers[2]->mBuffer, 0, e->buffers[2]->mSize}};
  const VkDescriptorType types[4] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
  for (auto _ : state) {
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &begin);
    for (uint32_t i = 0; i < kDispatches; ++i) {
      for (uint32_t b = 0; b < 4; ++b) {  // one update per binding, as the engine makes them
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[i];
        w.dstBinding = b;
        w.descriptorCount = 1;
        w.descriptorType = types[b];
        w.pBufferInfo = &infos[b];
        vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
      }
      vkCmdPushConstants(cb, layout->mVkLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushConstantBytes, e->constants);
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, vk_backend::pipeline_handle(e->shader->mState));
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout->mVkLayout, 0, 1, &sets[i], 0, nullptr);
      vkCmdDispatch(cb, 1, 1, 1);
    }
    vkEndCommandBuffer(cb);
  }
  state.SetItemsProcessed(state.iterations() * kDispatches);
  vkDestroyDescriptorPool(device, pool, nullptr);
}
BENCHMARK(BM_RawVulkan10000Dispatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor
