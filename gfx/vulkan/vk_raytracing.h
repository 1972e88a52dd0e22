// Ray-tracing pipelines: one ray-generation, one miss and one closest-hit stage, their three shader groups and
// the shader binding table that holds the group handles, plus the layout rule of that table. The pipeline's
// bindings, layout and descriptor rings are the common PipelineState of vk_pipelines.h; the trace command
// binds them like a dispatch. Created, bound and recorded on one thread; only the device counter is shared.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "gfx/graphics_types.h"
#include "gfx/vulkan/vk_pipelines.h"

namespace qor {

struct RTPipeline {
  explicit RTPipeline(Allocator* allocator) : mAllocator(allocator), mState(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  VkShaderModule mRaygenModule = VK_NULL_HANDLE;
  VkShaderModule mMissModule = VK_NULL_HANDLE;
  VkShaderModule mHitModule = VK_NULL_HANDLE;
  GraphicsBuffer* mShaderBindingTable = nullptr;  // "SBT"
  // The four regions in the order the trace command passes them.
  VkStridedDeviceAddressRegionKHR mRaygenRegion = {};
  VkStridedDeviceAddressRegionKHR mMissRegion = {};
  VkStridedDeviceAddressRegionKHR mHitRegion = {};
  VkStridedDeviceAddressRegionKHR mCallableRegion = {};
  PipelineState mState;
};

namespace vk_backend {

// Where the three group records of a binding table lie in its buffer. The table starts at the first multiple
// of the base alignment A at or after the buffer's address; the records sit A bytes apart, each one stride
// (the handle size rounded up to the handle alignment) long.
struct ShaderBindingTableLayout {
  uint64_t pad = 0;         // bytes from the buffer's start to the raygen record
  uint64_t stride = 0;      // record stride and size
  uint64_t recordStep = 0;  // bytes between consecutive records (A)
};
// The layout for a buffer at `address` of `bufferSize` bytes. False, with nothing usable, when the alignment
// is 0 or not a power of two, the handle does not fit its stride, or the last record would end past the
// buffer (all in 64-bit arithmetic, so no size wraps).
bool layout_shader_binding_table(uint64_t address, uint64_t bufferSize, uint32_t handleSize, uint32_t handleSizeAligned,
                                 uint32_t baseAlignment, ShaderBindingTableLayout* layout);

}  // namespace vk_backend
}  // namespace qor
