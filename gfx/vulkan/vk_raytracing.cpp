// Ray-tracing pipelines and the trace command. Creation reflects the three stages into one binding map, builds
// the layout (push constants for raygen, miss and closest hit), the three modules, the pipeline (recursion
// depth 8, groups: raygen, miss, triangle hit group), the shader binding table and the first ring entry. The
// group handles are read only from a pipeline that was made; any failed step releases everything and answers
// null after its report.
#include "gfx/vulkan/vk_raytracing.h"

#include <cstring>

#include "core/allocator.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";
// Three shader groups in a fixed order: 0 ray generation, 1 miss, 2 triangle hit. The table
// buffer's size, the handle read and the copy loop all rely on this count.
constexpr uint32_t kGroupCount = 3;
// Passed as maxPipelineRayRecursionDepth, the deepest trace nesting the pipeline is created for.
constexpr uint32_t kMaxRecursionDepth = 8;
// The stages the pipeline layout is built for, so its bindings and push constants reach all three
// shaders.
constexpr VkShaderStageFlags kRayTracingStages =
    VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR;

// Needs the layout and all three modules already made. The stage array order (raygen, miss,
// closest hit) is what the group indices below point into. On failure it returns VK_NULL_HANDLE
// after vk_check has reported.
VkPipeline build_pipeline(RTPipeline* pipeline, const ShaderEntry* raygen, const ShaderEntry* miss, const ShaderEntry* hit) {
  GraphicsDevice* device = pipeline->mDevice;
  const VkPipelineShaderStageCreateInfo stages[3] = {
      shader_stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR, pipeline->mRaygenModule, raygen->entryPoint.c_str()),
      shader_stage(VK_SHADER_STAGE_MISS_BIT_KHR, pipeline->mMissModule, miss->entryPoint.c_str()),
      shader_stage(VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, pipeline->mHitModule, hit->entryPoint.c_str())};

  // Every slot of every group starts as VK_SHADER_UNUSED_KHR, so each group names only the one
  // stage assigned to it below.
  VkRayTracingShaderGroupCreateInfoKHR groups[kGroupCount];
  for (uint32_t i = 0; i < kGroupCount; ++i) {
    groups[i] = {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
    groups[i].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
    groups[i].generalShader = VK_SHADER_UNUSED_KHR;
    groups[i].closestHitShader = VK_SHADER_UNUSED_KHR;
    groups[i].anyHitShader = VK_SHADER_UNUSED_KHR;
    groups[i].intersectionShader = VK_SHADER_UNUSED_KHR;
  }
  // Indices into stages[]: 0 is raygen and 1 is miss. Group 2 becomes a triangles hit group with
  // stage 2 as its closest hit and no any-hit or intersection shader.
  groups[0].generalShader = 0;
  groups[1].generalShader = 1;
  groups[2].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
  groups[2].closestHitShader = 2;

  VkRayTracingPipelineCreateInfoKHR info = {VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
  info.stageCount = 3;
  info.pStages = stages;
  info.groupCount = kGroupCount;
  info.pGroups = groups;
  info.maxPipelineRayRecursionDepth = kMaxRecursionDepth;
  info.layout = pipeline->mState.mPipelineLayout->mVkLayout;
  VkPipeline result = VK_NULL_HANDLE;
  // Creates one pipeline, with no deferred operation and no pipeline cache.
  const VkResult r = device->mRayTracing.vkCreateRayTracingPipelinesKHR(device->mLogicalDevice, VK_NULL_HANDLE, VK_NULL_HANDLE, 1,
                                                                        &info, get_allocation_callbacks(), &result);
  if (!vk_check(r, "Vulkan API: Failed to create the ray tracing pipeline.")) return VK_NULL_HANDLE;
  return result;
}

// Creates the table buffer, writes the three group handles at their aligned places and fills the regions.
bool build_shader_binding_table(RTPipeline* pipeline) {
  // The steps run in order: buffer, device address, layout, handle read, mapped copy, regions. It
  // returns false at the first step that fails and leaves cleanup to destroy_rt_pipeline.
  GraphicsDevice* device = pipeline->mDevice;
  const RayTracingTable& rt = device->mRayTracing;
  const uint64_t handleSize = rt.mShaderGroupHandleSize;
  const uint64_t alignment = rt.mShaderGroupBaseAlignment;
  // 3 * A bytes requested, aligned to the handle stride. Example: A = 64, stride 32, address % 64
  // == 32 gives pad 32, and the hit record ends at 32 + 128 + 32 = 192 = 3 * 64.
  pipeline->mShaderBindingTable = vk_backend::create_buffer(device, 3 * alignment, rt.mShaderGroupHandleSizeAligned, EBufferType::Upload,
                                                uint32_t(EBufferFlags::ShaderBindingTable), "SBT");
  if (pipeline->mShaderBindingTable == nullptr) return false;
  // A zero device address is handled like a layout that does not fit.
  const uint64_t address = get_buffer_device_address(pipeline->mShaderBindingTable);
  ShaderBindingTableLayout layout;
  if (address == 0 || !layout_shader_binding_table(address, pipeline->mShaderBindingTable->mSize, rt.mShaderGroupHandleSize,
                                                   rt.mShaderGroupHandleSizeAligned, rt.mShaderGroupBaseAlignment, &layout)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The shader binding table does not fit the device's handle size and alignments.");
    return false;
  }
  // The handle bytes come from the thread's scratch allocator and are released when this scope
  // ends.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Vector<uint8_t> handles(get_scratch_allocator(), uint32_t(kGroupCount * handleSize));
  // A size short of three handles means the scratch allocation failed.
  if (handles.size() != kGroupCount * handleSize) return false;
  const VkResult r = rt.vkGetRayTracingShaderGroupHandlesKHR(device->mLogicalDevice, pipeline->mState.mPipeline, 0, kGroupCount,
                                                             handles.size(), handles.data());
  if (!vk_check(r, "Vulkan API: Failed to read the shader group handles.")) return false;
  uint8_t* mapped = static_cast<uint8_t*>(vk_backend::map_buffer(pipeline->mShaderBindingTable));
  if (!QOR_ASSERT_MSG(mapped != nullptr, "Vulkan API: Failed to map memory.")) return false;
  // Record g starts at pad + g * A. Only handleSize bytes are copied, so any bytes between the
  // handle and the stride are not written here.
  for (uint32_t group = 0; group < kGroupCount; ++group)
    std::memcpy(mapped + layout.pad + group * layout.recordStep, handles.data() + group * handleSize, handleSize);
  vk_backend::unmap_buffer(pipeline->mShaderBindingTable);
  // Each region is one record whose size equals its stride. The callable region has size 0, so no
  // callable shader is used; its address only repeats the hit record's.
  const uint64_t start = address + layout.pad;
  pipeline->mRaygenRegion = {start, layout.stride, layout.stride};
  pipeline->mMissRegion = {start + layout.recordStep, layout.stride, layout.stride};
  pipeline->mHitRegion = {start + 2 * layout.recordStep, layout.stride, layout.stride};
  pipeline->mCallableRegion = {start + 2 * layout.recordStep, layout.stride, 0};
  return true;
}

}  // namespace

bool layout_shader_binding_table(uint64_t address, uint64_t bufferSize, uint32_t handleSize, uint32_t handleSizeAligned,
                                 uint32_t baseAlignment, ShaderBindingTableLayout* layout) {
  // The second test rejects non-powers of two. For example, 48 & 47 = 32 is nonzero, while 64 & 63
  // = 0.
  if (layout == nullptr || baseAlignment == 0 || (baseAlignment & (baseAlignment - 1)) != 0 || handleSize == 0 ||
      handleSize > handleSizeAligned)
    return false;
  const uint64_t a = baseAlignment;
  // pad is the distance up to the next multiple of A. Example: address 0x1010 with A = 64 gives 16
  // % 64 = 16, so pad = 48 and the raygen record sits at 0x1040.
  const uint64_t pad = address % a == 0 ? 0 : a - address % a;
  // The last record (the hit group) ends at pad + 2A + stride; every term is below 2^34.
  if (pad + 2 * a + handleSizeAligned > bufferSize) return false;
  layout->pad = pad;
  layout->stride = handleSizeAligned;
  layout->recordStep = a;
  return true;
}

// Also tears down partly built pipelines from create_rt_pipeline's failure path. It drops the live
// count taken at creation and frees the record with the allocator that made it.
void destroy_rt_pipeline(RTPipeline* pipeline) {
  if (pipeline == nullptr) return;
  GraphicsDevice* device = pipeline->mDevice;
  vk_backend::destroy_buffer(pipeline->mShaderBindingTable);
  destroy_module(device, pipeline->mRaygenModule);
  destroy_module(device, pipeline->mMissModule);
  destroy_module(device, pipeline->mHitModule);
  destroy_pipeline_state(device, pipeline->mState);
  device->mLiveRTPipelines.fetch_sub(1);
  delete_object(pipeline->mAllocator, pipeline);
}

// Each step runs only if the one before it succeeded: reflection, layout, the three modules,
// pipeline, binding table, descriptor rings. Any failure goes through destroy_rt_pipeline and
// answers null.
RTPipeline* create_rt_pipeline(GraphicsDevice* device, const ShaderEntry* rayGenShader, const ShaderEntry* missShader,
                               const ShaderEntry* hitShader) {
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: create_rt_pipeline needs a device.");
    return nullptr;
  }
  if (!usable_entry(rayGenShader, "create_rt_pipeline") || !usable_entry(missShader, "create_rt_pipeline") ||
      !usable_entry(hitShader, "create_rt_pipeline"))
    return nullptr;
  // Ray tracing must be among the device's features; the function tables used below belong to that
  // feature.
  if ((device->mFeatures & uint32_t(EDeviceFeatures::RayTracing)) == 0) {
    QOR_LOG_ERROR(kTag, "Vulkan API: create_rt_pipeline needs a device with ray tracing.");
    return nullptr;
  }
  Allocator* allocator = get_graphics_allocator();
  RTPipeline* pipeline = new_object<RTPipeline>(allocator, allocator);
  if (!check_record(pipeline, "ray-tracing pipeline")) return nullptr;
  pipeline->mDevice = device;
  pipeline->mState.mBindPoint = VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR;
  device->mLiveRTPipelines.fetch_add(1);  // counted from here so destroy_rt_pipeline balances it
  PipelineState& state = pipeline->mState;
  // All three stages are reflected into the same binding map. The && stops at the first stage that
  // fails to reflect.
  bool ok = reflect_shader(rayGenShader->spirv, state.mBindings) && reflect_shader(missShader->spirv, state.mBindings) &&
            reflect_shader(hitShader->spirv, state.mBindings);
  // A null layout skips module creation, so the module handles stay VK_NULL_HANDLE and the
  // pipeline is not built.
  state.mPipelineLayout = ok ? create_pipeline_layout(device, state.mBindings, kRayTracingStages) : nullptr;
  if (state.mPipelineLayout != nullptr) {
    pipeline->mRaygenModule = create_module(device, rayGenShader);
    pipeline->mMissModule = create_module(device, missShader);
    pipeline->mHitModule = create_module(device, hitShader);
  }
  if (pipeline->mRaygenModule != VK_NULL_HANDLE && pipeline->mMissModule != VK_NULL_HANDLE &&
      pipeline->mHitModule != VK_NULL_HANDLE)
    state.mPipeline = build_pipeline(pipeline, rayGenShader, missShader, hitShader);
  // Handles are read only from a pipeline that exists.
  ok = state.mPipeline != VK_NULL_HANDLE && build_shader_binding_table(pipeline) && init_descriptor_rings(device, state);
  if (!ok) {
    vk_backend::destroy_rt_pipeline(pipeline);
    return nullptr;
  }
  // The pipeline's debug name is taken from the ray-generation entry.
  set_object_debug_name(device, uint64_t(state.mPipeline), VK_OBJECT_TYPE_PIPELINE, rayGenShader->debugName.c_str());
  return pipeline;
}

// Binds the pipeline and its descriptor sets, records the trace over the four stored regions, then
// moves the descriptor ring on.
void cmdb_trace_rays(CommandBuffer* cmd, RTPipeline* pipeline, uint32_t width, uint32_t height, uint32_t depth) {
  if (cmd == nullptr || pipeline == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A trace needs a command buffer and a ray-tracing pipeline.");
    // A trace that cannot be recorded marks the command buffer refused instead of skipping
    // silently, so its submission is not made.
    refuse_recording(cmd);
    return;
  }
  vkCmdBindPipeline(cmd->mCommandBuffer, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline->mState.mPipeline);
  if (!bind_descriptor_sets(cmd, pipeline->mState)) {
    refuse_recording(cmd);  // nothing traced: the submission is refused
    return;
  }
  cmd->mDevice->mRayTracing.vkCmdTraceRaysKHR(cmd->mCommandBuffer, &pipeline->mRaygenRegion, &pipeline->mMissRegion,
                                              &pipeline->mHitRegion, &pipeline->mCallableRegion, width, height, depth);
  // Reached only after a trace was recorded, so a failed bind leaves the ring where it was.
  advance_descriptor_ring(pipeline->mState, cmd);
}

}  // namespace qor::vk_backend
