// Table tests of the graphics enumerations: every engine format's Vulkan number, level byte sizes, each
// conversion with its out-of-table report and answer, the dimension and format predicates and the vendor ids.
#include <gtest/gtest.h>

#include <string>

#include "core/testing/test_logger.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using namespace vk_backend;

// Each engine value must give its listed Vulkan number with nothing logged. Values from 62 up are
// each reported once and fall back to R8G8B8A8_SNORM; clearing the logger per value makes the
// count per call.
TEST(Formats, EveryEngineFormatHasItsVulkanNumber) {
  // Vulkan format numbers of engine formats 0 to 61.
  const uint32_t expected[] = {10,  9,   14,  13,  17,  16,  21,  20,  24,  23,  28,  27,  38,  37,  42,  41,
                               43,  44,  50,  76,  71,  70,  75,  74,  83,  78,  77,  82,  81,  97,  92,  91,
                               96,  95,  100, 99,  98,  103, 102, 101, 106, 105, 104, 109, 108, 107, 112, 111,
                               110, 126, 130, 129, 131, 132, 133, 134, 137, 138, 142, 141, 122, 1000156003};
  static_assert(sizeof(expected) / sizeof(expected[0]) == 62);
  CapturingLogger logger;
  for (uint32_t f = 0; f < 62; ++f) EXPECT_EQ(uint32_t(to_vk_format(ETextureFormat(f))), expected[f]) << "format " << f;
  EXPECT_TRUE(logger.messages.empty());
  // Guards against the two BC1 sRGB rows sharing one Vulkan format.
  EXPECT_NE(to_vk_format(ETextureFormat::BC1_RGB_SRGB), to_vk_format(ETextureFormat::BC1_RGBA_SRGB));
  for (uint32_t f : {62u, 63u, 1000u}) {
    logger.clear();
    EXPECT_EQ(to_vk_format(ETextureFormat(f)), VK_FORMAT_R8G8B8A8_SNORM) << f;
    EXPECT_EQ(logger.count("Vulkan API: Unknown VK Format"), 1u) << f;
  }
}

TEST(Formats, LevelByteSizes) {
  struct Case { uint32_t width, height; VkFormat format; uint64_t bytes; };
  // 5x3 BC1 rounds up to 2 x 1 blocks of 8 bytes; 3x3 at 12 bytes gives 108; 7x1 at 2 bytes gives
  // 14. The last case checks the 64-bit product.
  const Case cases[] = {
      {5, 3, VK_FORMAT_BC1_RGB_UNORM_BLOCK, 16},  // 2 x 1 blocks of 8 bytes
      {1, 1, VK_FORMAT_BC3_UNORM_BLOCK, 16},      // one whole block
      {8, 8, VK_FORMAT_BC5_SNORM_BLOCK, 64},
      {4, 2, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 12},  // 8 luma + 4 chroma
      {4, 4, VK_FORMAT_R8G8B8A8_UNORM, 64},
      {3, 3, VK_FORMAT_R32G32B32_SFLOAT, 108},
      {7, 1, VK_FORMAT_R16_SFLOAT, 14},
      {2, 2, VK_FORMAT_R32G32B32A32_UINT, 64},
      {65536, 65536, VK_FORMAT_R32G32B32A32_SFLOAT, 1ull << 36},  // beyond 32 bits
  };
  CapturingLogger logger;
  for (const Case& c : cases)
    EXPECT_EQ(get_image_byte_size(c.width, c.height, c.format), c.bytes) << c.width << "x" << c.height << " " << c.format;
  EXPECT_TRUE(logger.messages.empty());
  // Each of these formats either has no row or has a kind that uploads reject, so each must give 0
  // with exactly one report.
  for (VkFormat format : {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_D32_SFLOAT, VK_FORMAT_R64_UINT,
                          VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_UNDEFINED}) {
    logger.clear();
    EXPECT_EQ(get_image_byte_size(4, 4, format), 0u) << format;
    EXPECT_EQ(logger.count("Vulkan API: Missing required format, support it."), 1u) << format;
  }
}

TEST(Formats, CopySizesAgreeWithUploadSizesAndCoverEveryFormat) {
  // The logger is built with the Error level, so the reports from get_image_byte_size for formats
  // uploads reject do not affect this test.
  CapturingLogger logger(uint8_t(ELogLevel::Error));
  for (uint32_t f = 0; f < 62; ++f) {
    const VkFormat format = to_vk_format(ETextureFormat(f));
    EXPECT_GT(get_copy_texel_bytes(format), 0u) << f;
    for (uint32_t size : {1u, 2u, 6u, 13u}) {
      // Multiplane formats get doubled, hence even, sides because only then do the upload and copy
      // NV12 formulas agree; at 13x13 they would give 253 against 241.
      const uint32_t w = is_multiplane_format(format) ? size * 2 : size, h = w;
      const uint64_t upload = get_image_byte_size(w, h, format);
      // A zero upload size marks a format uploads reject; for those only the nonzero copy texel
      // size above is checked.
      if (upload != 0) {
        EXPECT_EQ(get_copy_byte_size(w, h, format), upload) << f << " " << w;
      }
    }
  }
  // A format can have a copy size even when uploads reject it: 16 texels at 4 bytes gives 64. A
  // format with no row gives 0.
  EXPECT_EQ(get_copy_byte_size(4, 4, VK_FORMAT_B8G8R8A8_UNORM), 64u);
  EXPECT_EQ(get_copy_byte_size(4, 4, VK_FORMAT_UNDEFINED), 0u);
}

// Runs a conversion over values inside and outside its table: every value below `size` must answer without a
// message; `size` and 255 must report `message` once and answer kVkMaxEnum.
template <typename E, typename Vk>
void check_range(Vk (*convert)(E), uint32_t size, const char* message) {
  CapturingLogger logger;
  // Every value below the table size must answer something other than kVkMaxEnum, and nothing must
  // be logged.
  for (uint32_t v = 0; v < size; ++v) EXPECT_NE(uint32_t(convert(E(v))), kVkMaxEnum) << message << " " << v;
  EXPECT_TRUE(logger.messages.empty()) << message;
  // The first value past the table and 255 must each report once. 255 is still out of range after
  // the uint8_t narrowing that some conversions do.
  for (uint32_t v : {size, 255u}) {
    logger.clear();
    EXPECT_EQ(uint32_t(convert(E(v))), kVkMaxEnum) << message << " " << v;
    EXPECT_EQ(logger.count(message), 1u) << message << " " << v;
  }
}

TEST(Conversions, ValuesOutsideTheTablesAreReported) {
  // The sizes are the table lengths in vk_formats.cpp; growing a table without updating its size
  // here makes the `size` case fail.
  check_range(&to_vk_descriptor_type, 6, "Vulkan API: Unknown binding type");
  check_range(&to_vk_blend_factor, 10, "Vulkan API: Unknown Blend Factor.");
  check_range(&to_vk_blend_op, 5, "Vulkan API: Unknown Blend Operation.");
  check_range(&to_vk_depth_compare_op, 8, "Vulkan API: Unknown Depth test.");
  check_range(&to_vk_stencil_compare_op, 8, "Vulkan API: Unknown Stencil test.");
  check_range(&to_vk_stencil_op, 8, "Vulkan API: Unknown Stencil operation.");
  check_range(&to_vk_address_mode, 5, "Vulkan API: Unknown Sampler address mode.");
  check_range(&to_vk_filter, 3, "Vulkan API: Unknown Sampler filter.");
  check_range(&to_vk_sample_count, 4, "Vulkan API: Unknown sample count.");
  check_range(&to_vk_resolve_mode, 4, "Vulkan API: Unknown resolve mode.");
}

TEST(Conversions, TableValues) {
  struct Case { const char* name; uint32_t actual, expected; };
  // Actual values are compared with raw Vulkan numbers, so reordering a conversion table changes
  // these results even when the lengths stay the same.
  const Case cases[] = {
      {"binding Buffer", uint32_t(to_vk_descriptor_type(EBindingType::Buffer)), 7},
      {"binding AccelerationStructure", uint32_t(to_vk_descriptor_type(EBindingType::AccelerationStructure)), 1000150000},
      {"binding Sampler", uint32_t(to_vk_descriptor_type(EBindingType::Sampler)), 0},
      {"blend SrcAlpha", uint32_t(to_vk_blend_factor(EBlendFactor::SrcAlpha)), 6},
      {"blend DstColor", uint32_t(to_vk_blend_factor(EBlendFactor::DstColor)), 4},
      {"blend OneMinusDstColor", uint32_t(to_vk_blend_factor(EBlendFactor::OneMinusDstColor)), 5},
      {"blend op Max", uint32_t(to_vk_blend_op(EBlendOp::Max)), 4},
      {"depth GreaterEqual", uint32_t(to_vk_depth_compare_op(EDepthTest::GreaterEqual)), 6},
      {"stencil op DecrementWrap", uint32_t(to_vk_stencil_op(EStencilOp::DecrementWrap)), 7},
      {"address Border", uint32_t(to_vk_address_mode(ESamplerAddressMode::Border)), 3},
      {"address MirrorOnce", uint32_t(to_vk_address_mode(ESamplerAddressMode::MirrorOnce)), 4},
      {"filter Anisotropic", uint32_t(to_vk_filter(ESamplerFilter::Anisotropic)), 1},
      {"filter Point", uint32_t(to_vk_filter(ESamplerFilter::Point)), 0},
      {"samples 259 (low byte 3)", uint32_t(to_vk_sample_count(static_cast<ESampleCount>(259))), 8},
      {"samples Count4", uint32_t(to_vk_sample_count(ESampleCount::Count4)), 4},
      {"resolve Max", uint32_t(to_vk_resolve_mode(EResolveMode::Max)), 8},
      {"resolve SampleZero", uint32_t(to_vk_resolve_mode(EResolveMode::SampleZero)), 1},
      {"image type Cube", uint32_t(to_vk_image_type(ETextureDimension::Cube)), 1},
      {"image type Tex3D", uint32_t(to_vk_image_type(ETextureDimension::Tex3D)), 2},
      {"image type Tex1DArray", uint32_t(to_vk_image_type(ETextureDimension::Tex1DArray)), 0},
      {"view type Cube", uint32_t(to_vk_image_view_type(ETextureDimension::Cube)), 3},
      {"view type Tex2D", uint32_t(to_vk_image_view_type(ETextureDimension::Tex2D)), 1},
      {"view type Tex2DArray", uint32_t(to_vk_image_view_type(ETextureDimension::Tex2DArray)), 5},
      {"view type CubeArray", uint32_t(to_vk_image_view_type(ETextureDimension::CubeArray)), 6},
      {"vendor 0x8086", uint32_t(vendor_from_pci_id(0x8086)), 0},
      {"vendor 0x1002", uint32_t(vendor_from_pci_id(0x1002)), 1},
      {"vendor 0x10DE", uint32_t(vendor_from_pci_id(0x10DE)), 2},
      {"vendor 0x10005", uint32_t(vendor_from_pci_id(0x10005)), 3},
      {"id of Intel", pci_id_from_vendor(EGpuVendor::Intel), 0x8086},
      {"id of NVIDIA", pci_id_from_vendor(EGpuVendor::NVIDIA), 0x10DE},
      {"id of Other", pci_id_from_vendor(EGpuVendor::Other), 0xFFFF},
      {"id of 9", pci_id_from_vendor(static_cast<EGpuVendor>(9)), 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Dimension conversions check range without reporting, so values past 6 must give kVkMaxEnum and
// false predicates with an empty log.
TEST(Conversions, DimensionsBeyondTheTableGiveMaxEnumSilently) {
  CapturingLogger logger;
  for (uint32_t d : {7u, 8u, 200u}) {
    EXPECT_EQ(uint32_t(to_vk_image_type(ETextureDimension(d))), kVkMaxEnum);
    EXPECT_EQ(uint32_t(to_vk_image_view_type(ETextureDimension(d))), kVkMaxEnum);
    EXPECT_FALSE(dimension_uses_layers(ETextureDimension(d)));
    EXPECT_FALSE(dimension_is_cube(ETextureDimension(d)));
  }
  EXPECT_TRUE(logger.messages.empty());
}

TEST(Conversions, DimensionPredicatesAndLayerCounts) {
  // Tex1D, Tex1DArray, Tex2D, Tex2DArray, Tex3D, Cube, CubeArray
  const bool layers[] = {false, true, false, true, false, true, true};
  const bool cube[] = {false, false, false, false, false, true, true};
  for (uint32_t d = 0; d < 7; ++d) {
    EXPECT_EQ(dimension_uses_layers(ETextureDimension(d)), layers[d]) << d;
    EXPECT_EQ(dimension_is_cube(ETextureDimension(d)), cube[d]) << d;
    Texture texture;
    texture.mDimension = ETextureDimension(d);
    texture.mDepth = 6;
    // With depth 6, only Tex3D (d == 4) uploads a single layer. The image layer count instead
    // follows dimension_uses_layers, so 1D, 2D and 3D give 1.
    EXPECT_EQ(upload_layer_count(&texture), d == 4 ? 1u : 6u) << d;
    EXPECT_EQ(image_layer_count(&texture), layers[d] ? 6u : 1u) << d;
  }
}

TEST(Conversions, FormatPredicates) {
  struct Case { VkFormat format; bool depth, stencil, multiplane; };
  const Case cases[] = {
      {VK_FORMAT_D32_SFLOAT, true, false, false},         {VK_FORMAT_D24_UNORM_S8_UINT, true, true, false},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, true, true, false},  {VK_FORMAT_R32_SFLOAT, false, false, false},
      {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, false, false, true}, {VK_FORMAT_B8G8R8A8_SRGB, false, false, false},
  };
  // The single-plane and multiplane predicates must be exact opposites for every case, depth
  // formats included.
  for (const Case& c : cases) {
    EXPECT_EQ(is_depth_format(c.format), c.depth) << c.format;
    EXPECT_EQ(has_stencil_format(c.format), c.stencil) << c.format;
    EXPECT_EQ(is_multiplane_format(c.format), c.multiplane) << c.format;
    EXPECT_EQ(is_single_plane_format(c.format), !c.multiplane) << c.format;
  }
}

}  // namespace
}  // namespace qor
