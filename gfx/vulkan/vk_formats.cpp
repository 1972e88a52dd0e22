// Graphics enumerations to Vulkan values, format sizes and predicates, memory-type choice and device
// addresses. The texture-format tables are generated from texture_formats.inl; the other conversions are
// small tables indexed by the engine value after a range check.
#include "gfx/vulkan/vk_formats.h"

#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

// How each format's upload size is computed: Texel multiplies texels by a per-texel size, Block
// multiplies 4x4 blocks by a per-block size, Nv12 uses a fixed luma-plus-half formula, and None
// means uploads do not support the format.
enum class EUploadKind : uint8_t { Texel, Block, Nv12, None };

// One row per engine format, pairing its Vulkan format with the two byte sizes; upload and copy
// sizes are kept apart because they need not agree.
struct FormatInfo {
  VkFormat vkFormat;
  EUploadKind kind;
  uint8_t uploadBytes;  // per texel or per 4x4 block
  uint8_t copyBytes;    // per texel or block as copies lay it out
};

// Rows follow texture_formats.inl in engine enumerator order, so an engine value indexes its own
// row directly.
constexpr FormatInfo kFormats[] = {
#define QOR_TEXTURE_FORMAT(member, vkFormat, kind, uploadBytes, copyBytes) \
  {vkFormat, EUploadKind::kind, uploadBytes, copyBytes},
#include "gfx/texture_formats.inl"
#undef QOR_TEXTURE_FORMAT
};
// Ties the row count to ETextureFormat::None, so adding an enumerator without a row (or the
// reverse) fails to compile.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == uint32_t(ETextureFormat::None));

// Linear scan by Vulkan value that returns the first matching row; a format listed by no row gives
// nullptr, which every caller treats as unsupported.
const FormatInfo* find_format(VkFormat format) {
  for (const FormatInfo& info : kFormats)
    if (info.vkFormat == format) return &info;
  return nullptr;
}

// Rounds each side up to whole 4x4 blocks in 64-bit arithmetic: 5x3 gives 2 x 1 = 2 blocks, and
// 1x1 still counts one block.
uint64_t blocks(uint32_t width, uint32_t height) { return ((uint64_t(width) + 3) / 4) * ((uint64_t(height) + 3) / 4); }

// Table lookup with the conversion's report for a value outside it.
template <typename Vk, uint32_t N>
Vk lookup(const Vk (&table)[N], uint32_t value, const char* message) {
  // The assert macro's result is used as the pass or fail test, so an out-of-range value is
  // reported once and then answered with kVkMaxEnum instead of reading past the table.
  if (!QOR_ASSERT_MSG(value < N, message)) return static_cast<Vk>(kVkMaxEnum);
  return table[value];
}

}  // namespace

VkFormat to_vk_format(ETextureFormat format) {
  const uint32_t value = uint32_t(format);
  // None doubles as the table length, so None and anything above it are reported and mapped to a
  // fixed fallback format.
  if (!QOR_ASSERT_MSG(value < uint32_t(ETextureFormat::None), "Vulkan API: Unknown VK Format"))
    return VK_FORMAT_R8G8B8A8_SNORM;
  return kFormats[value].vkFormat;
}

uint64_t get_image_byte_size(uint32_t width, uint32_t height, VkFormat format) {
  const FormatInfo* info = find_format(format);
  const uint64_t texels = uint64_t(width) * height;
  if (info != nullptr) {
    switch (info->kind) {
      // The width is widened before multiplying, so 65536 x 65536 at 16 bytes gives 2^36 without
      // wrapping.
      case EUploadKind::Texel: return texels * info->uploadBytes;
      case EUploadKind::Block: return blocks(width, height) * info->uploadBytes;
      // Full-resolution luma plus half as many bytes for chroma: 4x2 gives 8 + 4 = 12. Integer
      // halving of odd texel counts rounds down.
      case EUploadKind::Nv12: return texels + texels / 2;
      // None falls through to the report below, the same path as a format with no row.
      case EUploadKind::None: break;
    }
  }
  QOR_ASSERT_MSG(false, "Vulkan API: Missing required format, support it.");
  return 0;
}

uint32_t get_copy_texel_bytes(VkFormat format) {
  const FormatInfo* info = find_format(format);
  return info != nullptr ? info->copyBytes : 0;
}

uint64_t get_copy_byte_size(uint32_t width, uint32_t height, VkFormat format) {
  const FormatInfo* info = find_format(format);
  if (info == nullptr) return 0;
  // For block formats, copy and upload sizes differ only in which per-block size is used.
  if (info->kind == EUploadKind::Block) return blocks(width, height) * info->copyBytes;
  const uint64_t texels = uint64_t(width) * height;
  // Chroma counts half width by half height, each rounded down, at 2 bytes each. At 4x2 this gives
  // 8 + 2x1x2 = 12, the same as the upload size, but at 13x13 it gives 169 + 72 = 241 against 253.
  if (info->kind == EUploadKind::Nv12) return texels + uint64_t(width / 2) * (height / 2) * 2;
  // Both Texel and None kinds land here, so a format that uploads reject still has a copy size.
  return texels * info->copyBytes;
}

VkDescriptorType to_vk_descriptor_type(EBindingType type) {
  static const VkDescriptorType table[] = {
      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR};
  // The value is narrowed to uint8_t before the range check, so only its low byte selects the
  // entry.
  return lookup(table, uint8_t(type), "Vulkan API: Unknown binding type");
}

VkBlendFactor to_vk_blend_factor(EBlendFactor factor) {
  static const VkBlendFactor table[] = {
      VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,       VK_BLEND_FACTOR_SRC_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
      VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_DST_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR};
  return lookup(table, uint32_t(factor), "Vulkan API: Unknown Blend Factor.");
}

VkBlendOp to_vk_blend_op(EBlendOp op) {
  static const VkBlendOp table[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                    VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};
  return lookup(table, uint32_t(op), "Vulkan API: Unknown Blend Operation.");
}

// Depth and stencil tests share Vulkan's order of compare operations.
static const VkCompareOp kCompareOps[] = {
    VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,      VK_COMPARE_OP_EQUAL,            VK_COMPARE_OP_LESS_OR_EQUAL,
    VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS};

VkCompareOp to_vk_depth_compare_op(EDepthTest test) {
  return lookup(kCompareOps, uint32_t(test), "Vulkan API: Unknown Depth test.");
}

VkCompareOp to_vk_stencil_compare_op(EStencilTest test) {
  return lookup(kCompareOps, uint32_t(test), "Vulkan API: Unknown Stencil test.");
}

VkStencilOp to_vk_stencil_op(EStencilOp op) {
  static const VkStencilOp table[] = {
      VK_STENCIL_OP_KEEP,   VK_STENCIL_OP_ZERO,   VK_STENCIL_OP_REPLACE,             VK_STENCIL_OP_INCREMENT_AND_CLAMP,
      VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_INCREMENT_AND_WRAP,
      VK_STENCIL_OP_DECREMENT_AND_WRAP};
  return lookup(table, uint32_t(op), "Vulkan API: Unknown Stencil operation.");
}

VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode) {
  static const VkSamplerAddressMode table[] = {
      VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE};
  return lookup(table, uint32_t(mode), "Vulkan API: Unknown Sampler address mode.");
}

VkFilter to_vk_filter(ESamplerFilter filter) {
  // The third engine filter shares VK_FILTER_LINEAR with the second; Vulkan has no filter value
  // beyond these.
  static const VkFilter table[] = {VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_FILTER_LINEAR};
  return lookup(table, uint32_t(filter), "Vulkan API: Unknown Sampler filter.");
}

VkSampleCountFlagBits to_vk_sample_count(ESampleCount count) {
  static const VkSampleCountFlagBits table[] = {VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_2_BIT, VK_SAMPLE_COUNT_4_BIT,
                                                VK_SAMPLE_COUNT_8_BIT};
  // Narrowed to uint8_t like the descriptor type: 259 has low byte 3 and yields
  // VK_SAMPLE_COUNT_8_BIT.
  return lookup(table, uint8_t(count), "Vulkan API: Unknown sample count.");
}

VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode) {
  static const VkResolveModeFlagBits table[] = {VK_RESOLVE_MODE_SAMPLE_ZERO_BIT, VK_RESOLVE_MODE_AVERAGE_BIT,
                                                VK_RESOLVE_MODE_MIN_BIT, VK_RESOLVE_MODE_MAX_BIT};
  return lookup(table, uint8_t(mode), "Vulkan API: Unknown resolve mode.");
}

VkImageType to_vk_image_type(ETextureDimension dimension) {
  // Array dimensions map to their base image type and both cube kinds to 2D. The seven entries
  // follow the engine's dimension order.
  static const VkImageType table[] = {VK_IMAGE_TYPE_1D, VK_IMAGE_TYPE_1D, VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_2D,
                                      VK_IMAGE_TYPE_3D, VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_2D};
  const uint32_t value = uint32_t(dimension);
  // Unlike lookup, this range check reports nothing; it only returns kVkMaxEnum.
  return value < 7 ? table[value] : static_cast<VkImageType>(kVkMaxEnum);
}

VkImageViewType to_vk_image_view_type(ETextureDimension dimension) {
  static const VkImageViewType table[] = {VK_IMAGE_VIEW_TYPE_1D,       VK_IMAGE_VIEW_TYPE_1D_ARRAY,
                                          VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                                          VK_IMAGE_VIEW_TYPE_3D,       VK_IMAGE_VIEW_TYPE_CUBE,
                                          VK_IMAGE_VIEW_TYPE_CUBE_ARRAY};
  const uint32_t value = uint32_t(dimension);
  return value < 7 ? table[value] : static_cast<VkImageViewType>(kVkMaxEnum);
}

bool dimension_uses_layers(ETextureDimension dimension) {
  switch (dimension) {
    case ETextureDimension::Tex1DArray:
    case ETextureDimension::Tex2DArray:
    case ETextureDimension::Cube:
    case ETextureDimension::CubeArray: return true;
    default: return false;
  }
}

bool dimension_is_cube(ETextureDimension dimension) {
  return dimension == ETextureDimension::Cube || dimension == ETextureDimension::CubeArray;
}

uint32_t upload_layer_count(const Texture* texture) {
  // A 3D texture's depth counts slices inside one layer, so whole-texture operations run once;
  // every other dimension treats depth as its layer count.
  return texture->mDimension == ETextureDimension::Tex3D ? 1 : texture->mDepth;
}

bool is_depth_format(VkFormat format) {
  return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool has_stencil_format(VkFormat format) {
  return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Any format other than the single two-plane format counts as single-plane, including
// VK_FORMAT_UNDEFINED.
bool is_single_plane_format(VkFormat format) { return format != VK_FORMAT_G8_B8R8_2PLANE_420_UNORM; }
bool is_multiplane_format(VkFormat format) { return format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM; }

// Standard PCI vendor ids; any other id maps to Other.
EGpuVendor vendor_from_pci_id(uint32_t id) {
  switch (id) {
    case 0x8086: return EGpuVendor::Intel;
    case 0x1002: return EGpuVendor::AMD;
    case 0x10DE: return EGpuVendor::NVIDIA;
    default: return EGpuVendor::Other;
  }
}

uint32_t pci_id_from_vendor(EGpuVendor vendor) {
  switch (vendor) {
    case EGpuVendor::Intel: return 0x8086;
    case EGpuVendor::AMD: return 0x1002;
    case EGpuVendor::NVIDIA: return 0x10DE;
    // Other and any value outside the enum get 0xFFFF, which no case above produces.
    default: return 0xFFFF;
  }
}

uint32_t find_memory_type(VkPhysicalDevice physicalDevice, uint32_t typeBits, uint32_t wantedFlags) {
  VkPhysicalDeviceMemoryProperties properties;
  vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
  // Bit i of typeBits allows memory type i. The first pass wants every wanted flag: with typeBits
  // 0b0110 and the flags only on type 2, it returns 2.
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wantedFlags) == wantedFlags) return i;
  // The fallback ignores flags and returns the lowest allowed type, so with the same typeBits and
  // no match it returns 1. A caller cannot tell this from a full match.
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
    if (typeBits & (1u << i)) return i;
  QOR_ASSERT_MSG(false, "Vulkan API: Failed to find suitable memory type.");
  return kNoMemoryType;
}

uint64_t get_buffer_device_address(GraphicsBuffer* buffer) {
  // The driver is asked for an address only for buffers with these flags; other buffers keep
  // address 0 and are reported below.
  const uint32_t addressable = uint32_t(EBufferFlags::AccelerationStructureInput) | uint32_t(EBufferFlags::ShaderBindingTable);
  uint64_t address = 0;
  if ((buffer->mFlags & addressable) != 0) {
    VkBufferDeviceAddressInfo info = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer->mBuffer;
    address = vkGetBufferDeviceAddress(buffer->mDevice->mLogicalDevice, &info);
  }
  QOR_ASSERT_MSG(address != 0, "Vulkan API: Buffer address was null.");
  return address;
}

// The body is empty, so names handed here are dropped.
void set_object_debug_name(GraphicsDevice*, uint64_t, VkObjectType, const char*) {}

}  // namespace qor::vk_backend
