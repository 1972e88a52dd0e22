// The Vulkan backend's memory resources: buffers, constant buffers, samplers, textures and render textures.
// Each record is allocated from the graphics allocator and starts with that allocator and its device; each
// buffer and image has a memory allocation of its own. Creation checks its inputs against what the device
// supports, releases whatever it had made when a step fails and then answers null; destruction keeps the
// device's live counters exact. Records are created, used and destroyed on one thread; only the device's
// counters are shared.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/math_types.h"
#include "gfx/graphics_types.h"

namespace qor {

class Allocator;

struct GraphicsBuffer {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkBuffer mBuffer = VK_NULL_HANDLE;
  VkDeviceMemory mMemory = VK_NULL_HANDLE;  // bound at offset 0
  uint64_t mSize = 0;                       // as created, including a shader binding table's alignment bytes
  uint32_t mStride = 0;                     // recorded for the caller
  EBufferType mType = EBufferType::DeviceLocal;
  uint32_t mFlags = 0;                      // EBufferFlags
  VkMemoryPropertyFlags mMemoryFlags = 0;   // of the memory type chosen; mapping needs host-visible
  void* mMapped = nullptr;                  // the whole buffer while map_buffer's mapping stands
};

inline constexpr uint32_t kConstantBufferStagingCount = 3;

struct ConstantBuffer {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  EConstantBufferType mType = EConstantBufferType::DeviceLocal;
  GraphicsBuffer* mStaging[kConstantBufferStagingCount] = {};  // Staged only
  GraphicsBuffer* mBuffer = nullptr;                           // what shaders read
  uint32_t mSize = 0;          // as requested; the buffers are rounded up to a multiple of 16
  uint32_t mStagingIndex = 0;  // staging buffer that takes CPU writes and feeds the upload
};

struct Sampler {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkSampler mSampler = VK_NULL_HANDLE;
};

inline constexpr uint32_t kMaxMipViews = 16;

// Textures and render textures share this record; a render texture is an attachment-capable texture.
struct Texture {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkImage mImage = VK_NULL_HANDLE;
  VkImageView mView = VK_NULL_HANDLE;              // all mips (and, for textures, all layers)
  VkImageView mMipViews[kMaxMipViews] = {};        // one per mip level
  VkDeviceMemory mMemory = VK_NULL_HANDLE;
  uint64_t mMemorySize = 0;
  uint32_t mLayout = VK_IMAGE_LAYOUT_UNDEFINED;    // layout of the whole image after the last recorded command
  uint32_t mWidth = 0, mHeight = 0;
  uint32_t mDepth = 0;                             // 3D depth, or the layer count of layered dimensions
  uint32_t mMips = 0;
  uint32_t mFormat = VK_FORMAT_UNDEFINED;          // VkFormat
  ETextureDimension mDimension = ETextureDimension::None;
  uint8_t mIsRenderTexture = 0;
  ESampleCount mSampleCount = ESampleCount::Count1;
  float4 mClearValue;
};

struct RenderTexture : Texture {};

namespace vk_backend {

// Layers of the Vulkan image behind a texture or render texture (1 for Tex3D and non-layered dimensions).
uint32_t image_layer_count(const Texture* texture);
// The sample count a render texture of this format, usage and shape gets: the requested one when the device
// supports it, otherwise the nearest supported count (ties to the lower), with one WARNING.
VkSampleCountFlagBits choose_sample_count(GraphicsDevice* device, VkFormat format, VkImageType type,
                                          VkImageUsageFlags usage, VkSampleCountFlagBits wanted);

}  // namespace vk_backend
}  // namespace qor
