// Buffers, constant buffers, samplers, textures and render textures of the Vulkan backend. Every creation
// checks what it is asked for against the device (size, format and usage support, sample counts) before it
// makes anything, releases what it made when a later step fails, and counts only what it hands out. Features
// the device lacks (memory export, video, ray tracing) are left out of a buffer's usage instead of making an
// invalid buffer; the operations that need them then report that they are missing.
#include <cstring>

#include "core/allocator.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

// Tests the feature's bit in the device's feature mask.
bool has_feature(const GraphicsDevice* device, EDeviceFeatures feature) {
  return (device->mFeatures & uint32_t(feature)) != 0;
}
bool has_flag(uint32_t flags, EBufferFlags flag) { return (flags & uint32_t(flag)) != 0; }

// What one buffer is made of; filled by create_buffer and by the constant buffers' smaller path.
struct BufferRecipe {
  // Bytes of the buffer; for a binding table this already includes the alignment room added by
  // create_buffer.
  uint64_t size;
  uint32_t stride;
  EBufferType type;
  uint32_t flags;
  // Vulkan usage bits, built from the buffer type, the flags and the device's features.
  VkBufferUsageFlags usage;
  // Properties the chosen memory type must have. It is zero for buffer types outside
  // create_buffer's listed cases.
  VkMemoryPropertyFlags memoryFlags;
  bool exportable;      // the device can export it: external-memory records on buffer and memory
  bool video;           // the device can encode into it: the video profile list on the buffer
  bool deviceAddress;   // memory allocated with the device-address flag
};

// Releases the Vulkan objects of a buffer record and the record; counters are the caller's business.
void release_buffer(GraphicsBuffer* buffer) {
  const VkDevice device = buffer->mDevice->mLogicalDevice;
  // Null handles are skipped, so records left by a failed creation step can be passed here.
  if (buffer->mMemory != VK_NULL_HANDLE) vkFreeMemory(device, buffer->mMemory, get_allocation_callbacks());
  if (buffer->mBuffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer->mBuffer, get_allocation_callbacks());
  delete_object(buffer->mAllocator, buffer);
}

// Makes the record, then the buffer, then its memory, then binds them. A failing step releases
// what exists and returns null. The live counters grow only once all steps succeed.
GraphicsBuffer* make_buffer(GraphicsDevice* device, const BufferRecipe& recipe) {
  Allocator* allocator = get_graphics_allocator();
  GraphicsBuffer* buffer = new_object<GraphicsBuffer>(allocator);
  if (!check_record(buffer, "buffer")) return nullptr;
  buffer->mAllocator = allocator;
  buffer->mDevice = device;
  buffer->mSize = recipe.size;
  buffer->mStride = recipe.stride;
  buffer->mType = recipe.type;
  buffer->mFlags = recipe.flags;

  VkExternalMemoryBufferCreateInfo external = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = recipe.size;
  info.usage = recipe.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (recipe.exportable) info.pNext = &external;
  // Set after the export record, so with both flags the profile list replaces it; create_buffer
  // never sets both in a recipe.
  if (recipe.video) info.pNext = &device->mVideo.mProfileList;
  const VkDevice d = device->mLogicalDevice;
  const VkResult created = vkCreateBuffer(d, &info, get_allocation_callbacks(), &buffer->mBuffer);
  if (!vk_check(created, "Vulkan API: Failed to create a buffer.")) {
    // Reset so that release_buffer does not destroy a handle that creation did not produce.
    buffer->mBuffer = VK_NULL_HANDLE;
    release_buffer(buffer);
    return nullptr;
  }

  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(d, buffer->mBuffer, &requirements);
  // The index may be kNoMemoryType; it is checked only after the allocation chain is built, and is
  // used only past that check.
  const uint32_t typeIndex = find_memory_type(device->mPhysicalDevice, requirements.memoryTypeBits, recipe.memoryFlags);
  VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
  exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  VkMemoryAllocateFlagsInfo flagsInfo = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flagsInfo.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo allocateInfo = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.allocationSize = requirements.size;
  allocateInfo.memoryTypeIndex = typeIndex;
  // tail walks the pNext chain. With both records the chain is allocate info, export record, flags
  // record; with only the device address it is allocate info, flags record.
  const void** tail = &allocateInfo.pNext;  // chain order: export record, then the allocation flags
  if (recipe.exportable) {
    *tail = &exportInfo;
    tail = &exportInfo.pNext;
  }
  if (recipe.deviceAddress) *tail = &flagsInfo;
  // The buffer already exists here, so releasing destroys it along with the record.
  if (typeIndex == kNoMemoryType) {  // find_memory_type has reported it
    release_buffer(buffer);
    return nullptr;
  }
  const VkResult allocated = vkAllocateMemory(d, &allocateInfo, get_allocation_callbacks(), &buffer->mMemory);
  if (!vk_check(allocated, "Vulkan API: Failed to allocate buffer memory.")) {
    // Cleared so that release_buffer frees only memory that was really allocated.
    buffer->mMemory = VK_NULL_HANDLE;
    release_buffer(buffer);
    return nullptr;
  }
  const VkResult bound = vkBindBufferMemory(d, buffer->mBuffer, buffer->mMemory, 0);
  if (!vk_check(bound, "Vulkan API: Failed to bind buffer memory.")) {
    // Both handles are set here, so the release frees the memory and destroys the buffer.
    release_buffer(buffer);
    return nullptr;
  }
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(device->mPhysicalDevice, &memory);
  // The chosen type's full property flags, which may include more than was asked for. map_memory
  // tests these to decide whether mapping is allowed.
  buffer->mMemoryFlags = memory.memoryTypes[typeIndex].propertyFlags;
  ++device->mLiveBuffers;
  // Matched by the subtraction in destroy_buffer; both use mSize, binding-table room included.
  device->mLiveBufferBytes += buffer->mSize;
  return buffer;
}

// Maps a range of a host-visible buffer; a buffer that is not host-visible or a failed map is reported.
bool map_memory(GraphicsBuffer* buffer, uint64_t offset, uint64_t size, void** mapped) {
  // Tests the memory type actually chosen, not the requested flags.
  if (!QOR_ASSERT_MSG((buffer->mMemoryFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0, "Vulkan API: Failed to map memory."))
    return false;
  const VkResult result = vkMapMemory(buffer->mDevice->mLogicalDevice, buffer->mMemory, offset, size, 0, mapped);
  return vk_check(result, "Vulkan API: Failed to map memory.");
}

// Maps the range (or uses the buffer's standing mapping), copies, unmaps.
bool write_buffer(GraphicsBuffer* buffer, const void* source, uint64_t size, uint64_t offset) {
  // Written as size <= mSize - offset so that offset + size cannot overflow. For example, mSize
  // 16, offset 12 and size 8 is refused because 8 > 4.
  if (!QOR_ASSERT_MSG(offset <= buffer->mSize && size <= buffer->mSize - offset,
                      "Vulkan API: Buffer write outside the buffer."))
    return false;
  // Comes before the null check, so an empty write from a null pointer succeeds.
  if (size == 0) return true;
  if (!QOR_ASSERT_MSG(source != nullptr, "Vulkan API: Buffer write from a null pointer.")) return false;
  // A standing mapping from map_buffer covers the whole buffer from byte 0, hence the offset added
  // here.
  if (buffer->mMapped != nullptr) {
    std::memcpy(static_cast<uint8_t*>(buffer->mMapped) + offset, source, size);
    return true;
  }
  void* mapped = nullptr;
  const VkDevice d = buffer->mDevice->mLogicalDevice;
  // Only the range is mapped, so the mapped pointer already points at the offset.
  if (!map_memory(buffer, offset, size, &mapped)) return false;
  std::memcpy(mapped, source, size);
  vkUnmapMemory(d, buffer->mMemory);
  return true;
}

// --- Textures ---

// Single-layer view type of a render texture of the dimension (its views show one layer).
VkImageViewType render_texture_view_type(ETextureDimension dimension) {
  switch (dimension) {
    case ETextureDimension::Tex1D:
    case ETextureDimension::Tex1DArray: return VK_IMAGE_VIEW_TYPE_1D;
    case ETextureDimension::Tex3D: return VK_IMAGE_VIEW_TYPE_3D;
    default: return VK_IMAGE_VIEW_TYPE_2D;
  }
}

// Counts halvings of the largest side down to 1, plus one. For example, 64x16x1 gives 64, 32, 16,
// 8, 4, 2, 1: 7 levels.
uint32_t full_mip_chain(uint32_t width, uint32_t height, uint32_t depth) {
  uint32_t largest = width > height ? width : height;
  if (depth > largest) largest = depth;
  uint32_t levels = 1;
  while (largest > 1) largest >>= 1, ++levels;
  return levels;
}

// Sizes a texture record may have: non-zero, depth 1 where it is neither 3D depth nor a layer count, six
// layers per cube, and a mip count within the full chain and the view table.
bool valid_texture_shape(ETextureDimension dimension, uint32_t width, uint32_t height, uint32_t depth, uint32_t mips,
                         VkFormat format) {
  // Refuses values past the last known dimension before any of them is looked up.
  if (uint32_t(dimension) > uint32_t(ETextureDimension::CubeArray)) return false;
  if (width == 0 || height == 0 || depth == 0 || mips == 0 || mips > kMaxMipViews) return false;
  const bool layered = dimension_uses_layers(dimension);
  // For layered dimensions depth is the layer count, and for 3D it is a real depth; every other
  // dimension must have depth 1.
  if (!layered && dimension != ETextureDimension::Tex3D && depth != 1) return false;
  if (dimension == ETextureDimension::Cube && depth != 6) return false;
  if (dimension == ETextureDimension::CubeArray && depth % 6 != 0) return false;
  // A multiplane format here needs even width and height.
  if (is_multiplane_format(format) && (width % 2 != 0 || height % 2 != 0)) return false;
  // Only 3D depth shrinks with the mips; layers do not. For example, a 3D 8x8x32 texture allows 6
  // mips, while a 2D array of 8x8 with 32 layers allows 4.
  return mips <= full_mip_chain(width, height, dimension == ETextureDimension::Tex3D ? depth : 1);
}

// The image of a texture of this shape: optimal tiling, one queue family, undefined first layout, the depth
// as the extent's depth or as the layer count. Flags, samples and usage are the caller's.
VkImageCreateInfo texture_image_info(ETextureDimension dimension, VkFormat format, uint32_t width, uint32_t height,
                                     uint32_t depth, uint32_t mips) {
  const bool layered = dimension_uses_layers(dimension);
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = to_vk_image_type(dimension);
  info.format = format;
  // A layered dimension has its depth moved into arrayLayers, with an extent depth of 1.
  info.extent = {width, height, layered ? 1 : depth};
  info.mipLevels = mips;
  info.arrayLayers = layered ? depth : 1;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

// The device's limits for an image of this kind; false when it cannot make one at all.
bool query_image_support(GraphicsDevice* device, const VkImageCreateInfo& info, VkImageFormatProperties& out) {
  // The image's pNext, such as a video profile list, is passed on so the answer matches the image
  // that will be created.
  VkPhysicalDeviceImageFormatInfo2 query = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, info.pNext};
  query.format = info.format;
  query.type = info.imageType;
  query.tiling = info.tiling;
  query.usage = info.usage;
  query.flags = info.flags;
  VkImageFormatProperties2 properties = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  if (vkGetPhysicalDeviceImageFormatProperties2(device->mPhysicalDevice, &query, &properties) != VK_SUCCESS) return false;
  out = properties.imageFormatProperties;
  return true;
}

// info.samples must be set before the call; a zero sample count matches no supported count.
bool fits(const VkImageCreateInfo& info, const VkImageFormatProperties& limits) {
  return info.extent.width <= limits.maxExtent.width && info.extent.height <= limits.maxExtent.height &&
         info.extent.depth <= limits.maxExtent.depth && info.mipLevels <= limits.maxMipLevels &&
         info.arrayLayers <= limits.maxArrayLayers && (limits.sampleCounts & info.samples) != 0;
}

// The device can make this image and its size, layers, mips and samples are within its limits; each
// refusal is reported.
bool supports_image(GraphicsDevice* device, const VkImageCreateInfo& info) {
  VkImageFormatProperties limits;
  const bool supported = query_image_support(device, info, limits);
  // The && stops after the first failed check, so one refusal produces one report.
  return QOR_ASSERT_MSG(supported, "Vulkan API: Unsupported texture format or usage.") &&
         QOR_ASSERT_MSG(fits(info, limits), "Vulkan API: Invalid texture size, layer or mip count.");
}

// Destroys the views, memory and image of a texture record and the record; counters are the caller's.
void release_texture(Texture* texture) {
  // Views go first, then the memory, then the image; null handles are skipped, so partly made
  // records are accepted.
  const VkDevice d = texture->mDevice->mLogicalDevice;
  const VkAllocationCallbacks* callbacks = get_allocation_callbacks();
  for (VkImageView view : texture->mMipViews)
    if (view != VK_NULL_HANDLE) vkDestroyImageView(d, view, callbacks);
  if (texture->mView != VK_NULL_HANDLE) vkDestroyImageView(d, texture->mView, callbacks);
  if (texture->mMemory != VK_NULL_HANDLE) vkFreeMemory(d, texture->mMemory, callbacks);
  if (texture->mImage != VK_NULL_HANDLE) vkDestroyImage(d, texture->mImage, callbacks);
  delete_object(texture->mAllocator, texture);
}

// Creates one view; a failure is reported with the message and leaves *out null.
bool make_view(GraphicsDevice* device, VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect,
               uint32_t baseMip, uint32_t mipCount, uint32_t layerCount, VkImageView* out, const char* message) {
  VkImageViewCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = type;
  info.format = format;
  // Views start at layer 0. layerCount is the caller's choice: all upload layers for textures, 1
  // for render textures.
  info.subresourceRange = {aspect, baseMip, mipCount, 0, layerCount};
  const VkResult result = vkCreateImageView(device->mLogicalDevice, &info, get_allocation_callbacks(), out);
  if (vk_check(result, message)) return true;
  *out = VK_NULL_HANDLE;
  return false;
}

// Creates the image and its memory for a prepared record; false (after the report) when a step fails.
bool make_image(Texture* texture, const VkImageCreateInfo& info) {
  GraphicsDevice* device = texture->mDevice;
  const VkDevice d = device->mLogicalDevice;
  const VkResult created = vkCreateImage(d, &info, get_allocation_callbacks(), &texture->mImage);
  if (!vk_check(created, "Vulkan API: Failed to create image!")) {
    // Cleared so that release_texture does not destroy a handle that creation did not produce.
    texture->mImage = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(d, texture->mImage, &requirements);
  VkMemoryAllocateInfo allocateInfo = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.allocationSize = requirements.size;
  allocateInfo.memoryTypeIndex =
      find_memory_type(device->mPhysicalDevice, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // The image is left in the record; hand_out_texture releases it when complete is false.
  if (allocateInfo.memoryTypeIndex == kNoMemoryType) return false;  // find_memory_type has reported it
  const VkResult allocated = vkAllocateMemory(d, &allocateInfo, get_allocation_callbacks(), &texture->mMemory);
  if (!vk_check(allocated, "Vulkan API: Failed to allocate image memory!")) {
    texture->mMemory = VK_NULL_HANDLE;
    return false;
  }
  // Set only after a successful allocation; count_texture and uncount_texture add and subtract
  // exactly this value.
  texture->mMemorySize = requirements.size;
  const VkResult bound = vkBindImageMemory(d, texture->mImage, texture->mMemory, 0);
  return vk_check(bound, "Vulkan API: Failed to bind image memory!");
}

// Fills the record common to Texture and RenderTexture. Without a clear value, the record's own
// initial mClearValue stays.
template <typename T>
T* new_texture_record(GraphicsDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                      uint32_t depth, uint32_t mips, VkFormat format, const float4* clearValue) {
  Allocator* allocator = get_graphics_allocator();
  T* texture = new_object<T>(allocator);
  if (!check_record(texture, "texture")) return nullptr;
  texture->mAllocator = allocator;
  texture->mDevice = device;
  texture->mDimension = dimension;
  texture->mWidth = width;
  texture->mHeight = height;
  texture->mDepth = depth;
  texture->mMips = mips;
  texture->mFormat = format;
  if (clearValue != nullptr) texture->mClearValue = *clearValue;
  return texture;
}

void name_image(GraphicsDevice* device, VkImage image, const char* name) {
  // A null or empty name leaves the image unnamed.
  if (name == nullptr || name[0] == 0) return;
  VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = VK_OBJECT_TYPE_IMAGE;
  info.objectHandle = reinterpret_cast<uint64_t>(image);
  info.pObjectName = name;
  device->mDebugUtils.vkSetDebugUtilsObjectNameEXT(device->mLogicalDevice, &info);
}

void count_texture(Texture* texture) {
  ++texture->mDevice->mLiveTextures;
  texture->mDevice->mLiveImageBytes += texture->mMemorySize;
}

void uncount_texture(Texture* texture) {
  --texture->mDevice->mLiveTextures;
  texture->mDevice->mLiveImageBytes -= texture->mMemorySize;
}

// Ends a creation: a record whose image and views were all made is counted, named and kept (true); any
// other is released (false).
bool hand_out_texture(Texture* texture, bool complete, const char* name) {
  // The record has not been counted yet, so it is released without touching the counters.
  if (!complete) {
    release_texture(texture);
    return false;
  }
  count_texture(texture);
  name_image(texture->mDevice, texture->mImage, name);
  return true;
}

}  // namespace

// Layered dimensions report their depth as layers; all others report one layer.
uint32_t image_layer_count(const Texture* texture) {
  return dimension_uses_layers(texture->mDimension) ? texture->mDepth : 1;
}

// Returns the wanted count when supported, otherwise the supported count nearest to it. For
// example, wanted 8 with support for 1, 2, 4 and 16 gives distances 7, 6, 4 and 8, so 4 is chosen.
VkSampleCountFlagBits choose_sample_count(GraphicsDevice* device, VkFormat format, VkImageType type,
                                          VkImageUsageFlags usage, VkSampleCountFlagBits wanted) {
  VkImageFormatProperties properties = {};
  if (vkGetPhysicalDeviceImageFormatProperties(device->mPhysicalDevice, format, type, VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                               &properties) != VK_SUCCESS)
    return wanted;  // the creation's own support check reports the format
  if (properties.sampleCounts & wanted) return wanted;
  // If the device reports no sample counts at all, the loop finds nothing and 1 is returned.
  uint32_t best = VK_SAMPLE_COUNT_1_BIT;
  uint32_t bestDistance = 0xFFFFFFFFu;
  // 1 to 64 covers every sample-count bit Vulkan defines.
  for (uint32_t count = 1; count <= 64; count <<= 1) {
    if (!(properties.sampleCounts & count)) continue;
    const uint32_t distance = count > uint32_t(wanted) ? count - wanted : wanted - count;
    if (distance < bestDistance) best = count, bestDistance = distance;  // ascending: ties keep the lower count
  }
  QOR_LOG_WARNING("Vulkan API", "A render texture creation was requested with %u samples, which the device does not "
                  "support. The sample count is set to %u.", uint32_t(wanted), best);
  return static_cast<VkSampleCountFlagBits>(best);
}

GraphicsBuffer* create_buffer(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type, uint32_t flags,
                              const char* name) {
  if (has_flag(flags, EBufferFlags::ShaderBindingTable)) {
    // A binding table gets room to align its start; a size that cannot take those bytes is refused.
    const uint64_t alignment = device->mRayTracing.mShaderGroupBaseAlignment;
    // Refuses a size whose addition would wrap past UINT64_MAX.
    if (!QOR_ASSERT_MSG(size <= UINT64_MAX - alignment, "Vulkan API: Failed to create a buffer.")) return nullptr;
    size += alignment;
  }
  // Checked after the addition, so a zero-sized binding table is accepted while any other zero
  // size is refused.
  if (!QOR_ASSERT_MSG(size > 0, "Vulkan API: Failed to create a buffer.")) return nullptr;
  const bool exportable = has_flag(flags, EBufferFlags::Exportable);
  const bool video = has_flag(flags, EBufferFlags::VideoBitstream);
  // Only reported; creation goes on, and the recipe lines below keep the two records exclusive.
  QOR_ASSERT_MSG(!(exportable && video), "Vulkan API: Exclusive graphics buffer flags specified.");
  const bool rayTracing = has_feature(device, EDeviceFeatures::RayTracing);

  // Starts with no usage, no memory flags and no optional records; the switch and the flag checks
  // fill them in.
  BufferRecipe recipe = {size, stride, type, flags, 0, 0, false, false, false};
  switch (type) {
    case EBufferType::DeviceLocal:
      recipe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      recipe.memoryFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    case EBufferType::Upload:
      recipe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      recipe.memoryFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      break;
    case EBufferType::Readback:
      recipe.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      recipe.memoryFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      break;
    case EBufferType::AccelerationStructure:
      recipe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      if (rayTracing) recipe.usage |= VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR;
      recipe.memoryFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    default:
      recipe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      break;
  }
  if (has_flag(flags, EBufferFlags::Vertex)) recipe.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (has_flag(flags, EBufferFlags::Index)) recipe.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (has_flag(flags, EBufferFlags::Indirect)) recipe.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  if (has_flag(flags, EBufferFlags::AccelerationStructureInput)) {
    // The device-address usage and allocation flag are set even without ray tracing; only the KHR
    // usage bit depends on the feature.
    recipe.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (rayTracing) recipe.usage |= VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
    recipe.deviceAddress = true;
  }
  if (has_flag(flags, EBufferFlags::ShaderBindingTable)) {
    recipe.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (rayTracing) recipe.usage |= VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR;
    recipe.deviceAddress = true;
  }
  // When both exclusive flags are given the video profile wins, as it would on the buffer.
  recipe.video = video && has_feature(device, EDeviceFeatures::VideoEncode);
  recipe.exportable = exportable && !video && has_feature(device, EDeviceFeatures::ExternalMemory);
  if (recipe.video) recipe.usage |= VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR;

  GraphicsBuffer* buffer = make_buffer(device, recipe);
  // Named only when creation succeeded.
  if (buffer != nullptr) set_object_debug_name(device, reinterpret_cast<uint64_t>(buffer->mBuffer), VK_OBJECT_TYPE_BUFFER, name);
  return buffer;
}

void destroy_buffer(GraphicsBuffer* buffer) {
  if (buffer == nullptr) return;
  GraphicsDevice* device = buffer->mDevice;
  // A standing mapping from map_buffer is undone before the memory is freed.
  if (buffer->mMapped != nullptr) vkUnmapMemory(device->mLogicalDevice, buffer->mMemory);
  // Mirrors the counting at the end of make_buffer.
  --device->mLiveBuffers;
  device->mLiveBufferBytes -= buffer->mSize;
  release_buffer(buffer);
}

void set_buffer_data(GraphicsBuffer* buffer, const void* source, uint64_t size, uint64_t offset) {
  // Failures are reported inside write_buffer; this call returns nothing to its caller.
  write_buffer(buffer, source, size, offset);
}

// Maps the whole buffer once and keeps the pointer until unmap_buffer or destroy_buffer; repeated
// calls return the same pointer.
void* map_buffer(GraphicsBuffer* buffer) {
  if (buffer->mMapped != nullptr) return buffer->mMapped;
  void* mapped = nullptr;
  if (!map_memory(buffer, 0, buffer->mSize, &mapped)) return nullptr;
  buffer->mMapped = mapped;
  return mapped;
}

void unmap_buffer(GraphicsBuffer* buffer) {
  if (buffer->mMapped == nullptr) return;
  vkUnmapMemory(buffer->mDevice->mLogicalDevice, buffer->mMemory);
  buffer->mMapped = nullptr;
}

NativeMemoryHandle get_buffer_win32_handle(GraphicsBuffer* buffer) {
  GraphicsDevice* device = buffer->mDevice;
  // These are the same three conditions that set recipe.exportable, so only memory allocated with
  // the export record reaches the export call.
  if (!QOR_ASSERT_MSG(has_flag(buffer->mFlags, EBufferFlags::Exportable) && !has_flag(buffer->mFlags, EBufferFlags::VideoBitstream) &&
                          has_feature(device, EDeviceFeatures::ExternalMemory),
                      "Vulkan API: The buffer's memory cannot be exported."))
    return kNullNativeMemoryHandle;
  VkMemoryGetFdInfoKHR info = {VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR};
  info.memory = buffer->mMemory;
  info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  // Returned as is after a successful export: an opaque file descriptor of the buffer's memory.
  int fd = kNullNativeMemoryHandle;
  const VkResult exported = device->mGetMemoryWin32Handle(device->mLogicalDevice, &info, &fd);
  if (!vk_check(exported, "Vulkan API: Failed to export the buffer's memory.")) return kNullNativeMemoryHandle;
  return fd;
}

ConstantBuffer* create_constant_buffer(GraphicsDevice* device, uint32_t size, EConstantBufferType type) {
  Allocator* allocator = get_graphics_allocator();
  ConstantBuffer* cbuffer = new_object<ConstantBuffer>(allocator);
  if (!check_record(cbuffer, "constant buffer")) return nullptr;
  cbuffer->mAllocator = allocator;
  cbuffer->mDevice = device;
  cbuffer->mType = type;
  cbuffer->mSize = size;
  // Rounds up to a multiple of 16. For example, 20 becomes 32, 16 stays 16, and 0 becomes 16.
  const uint64_t rounded = size == 0 ? 16 : (uint64_t(size) + 15) / 16 * 16;  // a Vulkan buffer is never empty

  const BufferRecipe host = {rounded, uint32_t(rounded), EBufferType::Upload, 0,
                             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, false, false, false};
  const BufferRecipe local = {rounded, uint32_t(rounded), EBufferType::DeviceLocal, 0,
                              VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, false, false};
  // A HostWritable buffer is host memory; the other types get device-local memory.
  cbuffer->mBuffer = make_buffer(device, type == EConstantBufferType::HostWritable ? host : local);
  bool complete = cbuffer->mBuffer != nullptr;
  // Each staging slot gets a host buffer. The loop goes on after a failure, and complete records
  // that one slot failed.
  if (type == EConstantBufferType::Staged) {
    for (GraphicsBuffer*& staging : cbuffer->mStaging) {
      staging = make_buffer(device, host);
      complete = complete && staging != nullptr;
    }
  }
  if (!complete) {
    // destroy_buffer ignores null, so slots and the main buffer whose creation failed are skipped.
    vk_backend::destroy_constant_buffer(cbuffer);
    return nullptr;
  }
  return cbuffer;
}

void destroy_constant_buffer(ConstantBuffer* cbuffer) {
  if (cbuffer == nullptr) return;
  vk_backend::destroy_buffer(cbuffer->mBuffer);
  for (GraphicsBuffer* staging : cbuffer->mStaging) vk_backend::destroy_buffer(staging);
  delete_object(cbuffer->mAllocator, cbuffer);
}

void set_constant_buffer_data(ConstantBuffer* cbuffer, const void* data, uint32_t size) {
  // Bit 0 of the type marks the types the CPU may write.
  if (!QOR_ASSERT_MSG((uint32_t(cbuffer->mType) & 1) != 0, "Vulkan API: Cannot not set from CPU on this type of constant buffer."))
    return;  // its memory is the GPU's alone
  // A Staged buffer takes the write in its current staging slot, chosen by mStagingIndex; other
  // CPU-writable types write their buffer directly.
  GraphicsBuffer* target = cbuffer->mType == EConstantBufferType::Staged ? cbuffer->mStaging[cbuffer->mStagingIndex] : cbuffer->mBuffer;
  // Writes start at byte 0, and write_buffer refuses a size beyond the rounded buffer size.
  write_buffer(target, data, size, 0);
}

Sampler* create_sampler(GraphicsDevice* device, const SamplerDesc* desc) {
  if (!QOR_ASSERT_MSG(desc != nullptr, "Vulkan API: Failed to create a sampler.")) return nullptr;
  VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = to_vk_filter(desc->filter);
  info.minFilter = info.magFilter;
  // Point filtering also picks the nearest mip; every other filter blends between mips.
  info.mipmapMode = desc->filter == ESamplerFilter::Point ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = to_vk_address_mode(desc->addressU);
  info.addressModeV = to_vk_address_mode(desc->addressV);
  info.addressModeW = to_vk_address_mode(desc->addressW);
  info.mipLodBias = 0.0f;
  // Anisotropy within what the device enabled and allows.
  info.anisotropyEnable = desc->filter == ESamplerFilter::Anisotropic && device->mEnabledFeatures.samplerAnisotropy;
  float anisotropy = info.anisotropyEnable ? float(desc->maxAnisotropy) : 1.0f;
  // Clamped to at least 1 and at most the device limit when enabled. For example, 0 becomes 1, and
  // 32 on a device limit of 16 becomes 16.
  if (anisotropy < 1.0f) anisotropy = 1.0f;
  if (info.anisotropyEnable && anisotropy > device->mLimits.maxSamplerAnisotropy) anisotropy = device->mLimits.maxSamplerAnisotropy;
  info.maxAnisotropy = anisotropy;
  info.compareEnable = VK_FALSE;
  info.compareOp = VK_COMPARE_OP_ALWAYS;
  info.minLod = float(desc->minLod);
  info.maxLod = float(desc->maxLod);
  // Border texels are opaque black; no custom border colour is enabled on the device.
  info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  // kVkMaxEnum marks a filter or address mode the conversions could not map. This is checked
  // before the record exists, so nothing needs releasing.
  for (VkSamplerAddressMode mode : {info.addressModeU, info.addressModeV, info.addressModeW})
    if (!QOR_ASSERT_MSG(uint32_t(mode) != kVkMaxEnum && uint32_t(info.magFilter) != kVkMaxEnum,
                        "Vulkan API: Failed to create a sampler."))
      return nullptr;

  Allocator* allocator = get_graphics_allocator();
  Sampler* sampler = new_object<Sampler>(allocator);
  if (!check_record(sampler, "sampler")) return nullptr;
  sampler->mAllocator = allocator;
  sampler->mDevice = device;
  const VkResult created = vkCreateSampler(device->mLogicalDevice, &info, get_allocation_callbacks(), &sampler->mSampler);
  if (!vk_check(created, "Vulkan API: Failed to create a sampler.")) {
    // Deleted without touching the counter, which only counts samplers handed out.
    delete_object(allocator, sampler);
    return nullptr;
  }
  ++device->mLiveSamplers;
  return sampler;
}

void destroy_sampler(Sampler* sampler) {
  if (sampler == nullptr) return;
  vkDestroySampler(sampler->mDevice->mLogicalDevice, sampler->mSampler, get_allocation_callbacks());
  --sampler->mDevice->mLiveSamplers;
  delete_object(sampler->mAllocator, sampler);
}

// Checks the shape, then device support, before any record exists. The image, its full view and
// one view per mip are then made, and the texture is handed out only if every step succeeded.
Texture* create_texture(GraphicsDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                        uint32_t depth, uint32_t mips, uint8_t usage, ETextureFormat format, const float4* clearValue,
                        const char* name) {
  const VkFormat vkFormat = to_vk_format(format);
  if (!QOR_ASSERT_MSG(valid_texture_shape(dimension, width, height, depth, mips, vkFormat),
                      "Vulkan API: Invalid texture size, layer or mip count."))
    return nullptr;
  VkImageCreateInfo info = texture_image_info(dimension, vkFormat, width, height, depth, mips);
  // Cube and cube-array images need the cube-compatible flag so that cube views can be made of
  // them.
  info.flags = dimension_is_cube(dimension) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  bool views = true;
  if (is_multiplane_format(vkFormat)) {
    // Only reported; creation goes on with the usage bits ignored.
    QOR_ASSERT_MSG(usage == 0, "VulkanAPI: Video texture do not support the UAV flag.");
    if (has_feature(device, EDeviceFeatures::VideoEncode)) {
      info.usage |= VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
      info.pNext = &device->mVideo.mProfileList;
    } else {
      views = false;  // without video encode an NV12 texture only takes part in copies, which need no view
    }
  } else {
    // The low three usage bits are shifted onto the Vulkan usage bits 0x8, 0x10 and 0x20: storage,
    // colour attachment and depth-stencil attachment. For example, usage 1 adds
    // VK_IMAGE_USAGE_STORAGE_BIT.
    info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT | (VkImageUsageFlags(usage & 7) << 3);
  }
  // Support is checked before the record is made, so a refusal has nothing to release.
  if (!supports_image(device, info)) return nullptr;

  Texture* texture = new_texture_record<Texture>(device, dimension, width, height, depth, mips, vkFormat, clearValue);
  if (texture == nullptr) return nullptr;
  bool complete = make_image(texture, info);
  if (complete && views) {
    const VkImageViewType viewType = to_vk_image_view_type(dimension);
    const VkImageAspectFlags aspect = is_depth_format(vkFormat) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const uint32_t layers = upload_layer_count(texture);
    complete = make_view(device, texture->mImage, viewType, vkFormat, aspect, 0, mips, layers, &texture->mView,
                         "Vulkan API: Failed to create image view!");
    // Stops at the first failed view; the views already made are destroyed by hand_out_texture.
    for (uint32_t mip = 0; complete && mip < mips; ++mip)
      complete = make_view(device, texture->mImage, viewType, vkFormat, aspect, mip, 1, layers, &texture->mMipViews[mip],
                           "Vulkan API: Failed to create mip image view!");
  }
  return hand_out_texture(texture, complete, name) ? texture : nullptr;
}

void destroy_texture(Texture* texture) {
  if (texture == nullptr) return;
  // Undoes the counting done by hand_out_texture, using the same mMemorySize.
  uncount_texture(texture);
  release_texture(texture);
}

void get_texture_info(Texture* texture, uint32_t* width, uint32_t* height, uint32_t* depth) {
  if (width != nullptr) *width = texture->mWidth;
  if (height != nullptr) *height = texture->mHeight;
  if (depth != nullptr) *depth = texture->mDepth;
}

RenderTexture* create_render_texture(GraphicsDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                                     uint32_t depth, uint32_t mips, ESampleCount samples, uint8_t usage,
                                     ETextureFormat format, const float4* clearValue, const char* name) {
  const VkFormat vkFormat = to_vk_format(format);
  const bool depthFormat = is_depth_format(vkFormat);
  VkSampleCountFlagBits sampleBits = to_vk_sample_count(samples);
  if (uint32_t(sampleBits) == kVkMaxEnum) sampleBits = VK_SAMPLE_COUNT_1_BIT;
  // Depth and multisampled render textures keep one mip.
  if (mips > 1 && (depthFormat || sampleBits != VK_SAMPLE_COUNT_1_BIT)) {
    QOR_LOG_WARNING("Vulkan API", "A render texture creation was requested with %u mips. The mip count is forced to 1.", mips);
    mips = 1;
  }
  if (!QOR_ASSERT_MSG(valid_texture_shape(dimension, width, height, depth, mips, vkFormat),
                      "Vulkan API: Invalid texture size, layer or mip count."))
    return nullptr;
  VkImageCreateInfo info = texture_image_info(dimension, vkFormat, width, height, depth, mips);
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.usage |= depthFormat ? VkImageUsageFlags(VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
                            : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (VkImageUsageFlags(usage & 7) << 3);
  // Chosen before the support check, so fits() sees the count that will actually be used.
  info.samples = choose_sample_count(device, vkFormat, info.imageType, info.usage, sampleBits);
  if (!supports_image(device, info)) return nullptr;

  RenderTexture* texture =
      new_texture_record<RenderTexture>(device, dimension, width, height, depth, mips, vkFormat, clearValue);
  if (texture == nullptr) return nullptr;
  texture->mIsRenderTexture = 1;
  // The chosen sample bit is stored as its bit index. For example, VK_SAMPLE_COUNT_4_BIT gives 2.
  texture->mSampleCount = static_cast<ESampleCount>(__builtin_ctz(uint32_t(info.samples)));
  bool complete = make_image(texture, info);
  const VkImageViewType viewType = render_texture_view_type(dimension);
  const VkImageAspectFlags aspect =
      depthFormat ? VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil_format(vkFormat) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0)
                  : VK_IMAGE_ASPECT_COLOR_BIT;
  // One layer, with every mip in a single view of the single-layer type.
  if (complete)
    complete = make_view(device, texture->mImage, viewType, vkFormat, aspect, 0, mips, 1, &texture->mView,
                         "Failed to create image view!");
  // Per-mip views are made only for colour formats. The loop is skipped if the image or the full
  // view failed.
  for (uint32_t mip = 0; complete && !depthFormat && mip < mips; ++mip)
    complete = make_view(device, texture->mImage, viewType, vkFormat, aspect, mip, 1, 1, &texture->mMipViews[mip],
                         "Vulkan API: Failed to create mip image view!");
  return hand_out_texture(texture, complete, name) ? texture : nullptr;
}

// A render texture is released and uncounted through the same path as a texture.
void destroy_render_texture(RenderTexture* texture) { vk_backend::destroy_texture(texture); }

void get_render_texture_info(RenderTexture* texture, uint32_t* width, uint32_t* height, uint32_t* depth) {
  vk_backend::get_texture_info(texture, width, height, depth);
}

}  // namespace qor::vk_backend
