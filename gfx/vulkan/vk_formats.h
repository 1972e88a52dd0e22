// Conversions of the engine's graphics enumerations into Vulkan values, and the small format, memory-type and
// device-address helpers shared by the backend's resource and recording code. Every function is stateless and
// safe on any thread. A value outside its table is reported through the assertion path with the conversion's
// own message and answered with kVkMaxEnum (formats: R8G8B8A8_SNORM); nothing throws and nothing changes.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor::vk_backend {

inline constexpr uint32_t kVkMaxEnum = 0x7FFFFFFF;

// Engine format to Vulkan; 62 (None) and above report "Vulkan API: Unknown VK Format" and give R8G8B8A8_SNORM.
VkFormat to_vk_format(ETextureFormat format);
// Bytes of one mip level of one layer of that size as uploads pack it (64-bit). Formats that uploads do not
// support report "Vulkan API: Missing required format, support it." and give 0.
uint64_t get_image_byte_size(uint32_t width, uint32_t height, VkFormat format);
// Bytes a buffer copy of a width x height region of one layer occupies, for every engine format (NV12: both
// planes); 0 without a message for a format outside the engine's table. Used for range checks.
uint64_t get_copy_byte_size(uint32_t width, uint32_t height, VkFormat format);
// Bytes of one texel (one 4x4 block for block-compressed formats); 0 outside the engine's table.
uint32_t get_copy_texel_bytes(VkFormat format);

VkDescriptorType to_vk_descriptor_type(EBindingType type);
VkBlendFactor to_vk_blend_factor(EBlendFactor factor);
VkBlendOp to_vk_blend_op(EBlendOp op);
VkCompareOp to_vk_depth_compare_op(EDepthTest test);
VkCompareOp to_vk_stencil_compare_op(EStencilTest test);
VkStencilOp to_vk_stencil_op(EStencilOp op);
VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode);
VkFilter to_vk_filter(ESamplerFilter filter);
VkSampleCountFlagBits to_vk_sample_count(ESampleCount count);
VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode);

// Dimension conversions: values above 6 give kVkMaxEnum without a message.
VkImageType to_vk_image_type(ETextureDimension dimension);
VkImageViewType to_vk_image_view_type(ETextureDimension dimension);
// 1DArray, 2DArray, Cube, CubeArray: the depth field counts layers.
bool dimension_uses_layers(ETextureDimension dimension);
bool dimension_is_cube(ETextureDimension dimension);
// Layers of a whole-texture operation: 1 for Tex3D, otherwise the record's depth field.
uint32_t upload_layer_count(const Texture* texture);

bool is_depth_format(VkFormat format);
bool has_stencil_format(VkFormat format);
bool is_single_plane_format(VkFormat format);
bool is_multiplane_format(VkFormat format);

EGpuVendor vendor_from_pci_id(uint32_t id);
uint32_t pci_id_from_vendor(EGpuVendor vendor);

// What find_memory_type answers when typeBits allows no memory type of the device.
inline constexpr uint32_t kNoMemoryType = 0xFFFFFFFFu;

// First memory type allowed by typeBits whose flags include wantedFlags, else the first allowed type; when
// typeBits allows no type: "Vulkan API: Failed to find suitable memory type." and kNoMemoryType.
uint32_t find_memory_type(VkPhysicalDevice physicalDevice, uint32_t typeBits, uint32_t wantedFlags);

// Device address of the buffer's Vulkan buffer. 0 is reported ("Vulkan API: Buffer address was null.") and
// returned; so is a buffer created without device-address usage (not asked of the driver).
uint64_t get_buffer_device_address(GraphicsBuffer* buffer);
// Names nothing in this engine; pipeline and buffer creation hand their names to it.
void set_object_debug_name(GraphicsDevice* device, uint64_t handle, VkObjectType type, const char* name);

}  // namespace qor::vk_backend
