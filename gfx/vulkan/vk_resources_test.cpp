// Tests of buffers, constant buffers, samplers, textures and render textures: sizes and counters, the
// checked writes and maps, memory export as a file descriptor, the refusals of shapes the device cannot make,
// the mip and sample-count adjustments of render textures, and that every counter returns to 0.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_formats.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using ResourceTest = testing::GpuTest;

// Requires creation to succeed for every entry, including a value cast from 7 that names none of
// the listed types, and checks the recorded size, stride, type and allocator of each buffer.
TEST_F(ResourceTest, BuffersOfEveryTypeAreCountedAndReleased) {
  const EBufferType types[] = {EBufferType::DeviceLocal, EBufferType::Upload, EBufferType::Readback,
                               EBufferType::AccelerationStructure, static_cast<EBufferType>(7)};
  std::vector<GraphicsBuffer*> buffers;
  uint64_t bytes = 0;
  for (EBufferType type : types) {
    // Each type gets a different size, so the byte counter is checked against a sum of distinct
    // values; for the cast value 7 the size is 100 + 28 * 7 = 296.
    const uint64_t size = 100 + 28 * uint64_t(type);
    GraphicsBuffer* buffer = create_buffer(device, size, 4, type, uint32_t(EBufferFlags::Vertex | EBufferFlags::Indirect), "b");
    ASSERT_NE(buffer, nullptr) << uint32_t(type);
    EXPECT_EQ(buffer->mSize, size);
    EXPECT_EQ(buffer->mStride, 4u);
    EXPECT_EQ(buffer->mType, type);
    EXPECT_EQ(buffer->mAllocator, get_graphics_allocator());
    bytes += size;
    buffers.push_back(buffer);
  }
  // Five entries give five live buffers, and the byte counter must equal the sum of the requested
  // sizes.
  EXPECT_EQ(device->mLiveBuffers, 5u);
  EXPECT_EQ(device->mLiveBufferBytes, bytes);
  // The second entry is the Upload buffer; its memory type must be host-visible so that it can be
  // mapped.
  EXPECT_TRUE(buffers[1]->mMemoryFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  for (GraphicsBuffer* buffer : buffers) destroy_buffer(buffer);
  // The logger is made only after the buffers are destroyed, so it captures just the failure
  // below.
  CapturingLogger logger;
  // A zero-sized buffer is refused with null and exactly one error line.
  EXPECT_EQ(create_buffer(device, 0, 4, EBufferType::Upload, 0, "empty"), nullptr);
  EXPECT_EQ(logger.count("Vulkan API: Failed to create a buffer."), 1u);
}

TEST_F(ResourceTest, ShaderBindingTableGrowsByTheBaseAlignment) {
  // A zero base alignment means the device reports no ray-tracing pipelines, so there is nothing
  // to test.
  const uint64_t a = device->mRayTracing.mShaderGroupBaseAlignment;
  if (a == 0) GTEST_SKIP() << "the device has no ray-tracing pipelines";
  GraphicsBuffer* sbt = create_buffer(device, 3 * a, 4, EBufferType::Upload, uint32_t(EBufferFlags::ShaderBindingTable), "sbt");
  ASSERT_NE(sbt, nullptr);
  // One alignment's worth of bytes is added to the request: with a = 64, the 192 bytes asked for
  // become 256.
  EXPECT_EQ(sbt->mSize, 4 * a);
  // The live byte counter counts the grown size, not the requested one.
  EXPECT_EQ(device->mLiveBufferBytes, 4 * a);
  // A shader binding table must have a nonzero device address.
  EXPECT_NE(vk_backend::get_buffer_device_address(sbt), 0u);
  destroy_buffer(sbt);
}

TEST_F(ResourceTest, ShaderBindingTableSizesThatCannotTakeTheAlignmentAreRefused) {
  const uint64_t a = device->mRayTracing.mShaderGroupBaseAlignment;
  if (a == 0) GTEST_SKIP() << "the device has no ray-tracing pipelines";
  // Each would wrap to a small size (or 0) when the alignment bytes are added.
  for (const uint64_t size : {UINT64_MAX, UINT64_MAX - a + 1, UINT64_MAX - a + 2}) {
    // A fresh logger in each pass makes the count apply to that size alone.
    CapturingLogger logger;
    EXPECT_EQ(create_buffer(device, size, 4, EBufferType::Upload, uint32_t(EBufferFlags::ShaderBindingTable), "sbt"),
              nullptr) << size;
    EXPECT_EQ(logger.count("Vulkan API: Failed to create a buffer."), 1u) << size;
  }
  // Refused creations must leave no buffer or byte counted.
  EXPECT_EQ(device->mLiveBuffers, 0u);
  EXPECT_EQ(device->mLiveBufferBytes, 0u);
}

// Only a buffer made with an address-capable flag (here AccelerationStructureInput) yields a
// device address; a plain buffer yields 0 and one error line.
TEST_F(ResourceTest, DeviceAddressNeedsAnAddressableBuffer) {
  GraphicsBuffer* input = create_buffer(device, 256, 4, EBufferType::DeviceLocal,
                                        uint32_t(EBufferFlags::AccelerationStructureInput), "input");
  GraphicsBuffer* plain = create_buffer(device, 256, 4, EBufferType::DeviceLocal, 0, "plain");
  EXPECT_NE(vk_backend::get_buffer_device_address(input), 0u);
  CapturingLogger logger;
  EXPECT_EQ(vk_backend::get_buffer_device_address(plain), 0u);
  EXPECT_EQ(logger.count("Vulkan API: Buffer address was null."), 1u);
  destroy_buffer(plain);
  destroy_buffer(input);
}

// Exportable and VideoBitstream together are reported once as exclusive, yet creation still goes
// on and returns a buffer.
TEST_F(ResourceTest, ExclusiveFlagsAreReportedOnceAndTheBufferIsMade) {
  CapturingLogger logger;
  GraphicsBuffer* buffer =
      create_buffer(device, 64, 4, EBufferType::DeviceLocal, EBufferFlags::Exportable | EBufferFlags::VideoBitstream, "both");
  EXPECT_EQ(logger.count("Vulkan API: Exclusive graphics buffer flags specified."), 1u);
  ASSERT_NE(buffer, nullptr);
  destroy_buffer(buffer);
}

// A write must lie wholly inside the 64-byte buffer; a write that would end past the last byte is
// refused, logged once and leaves the contents untouched.
TEST_F(ResourceTest, BufferWritesStayInsideTheBuffer) {
  GraphicsBuffer* buffer = create_buffer(device, 64, 4, EBufferType::Upload, 0, "writes");
  const std::vector<uint8_t> zeros(64, 0), bytes = testing::pattern(64, 1);
  set_buffer_data(buffer, zeros.data(), 64, 0);
  set_buffer_data(buffer, bytes.data(), 16, 48);  // the last 16 bytes: fits exactly
  std::vector<uint8_t> expected = zeros;
  std::memcpy(expected.data() + 48, bytes.data(), 16);
  EXPECT_EQ(read(buffer, 64), expected);
  struct Case { uint64_t size, offset; };
  // {17, 48} ends at 65 and {65, 0} is too long; {1, 64} starts at the end. In {16, ~0 - 8} and
  // {~0, 1} offset plus size wraps to 7 and to 0, so the check must not trust that sum.
  const Case outside[] = {{17, 48}, {65, 0}, {1, 64}, {16, ~0ull - 8}, {~0ull, 1}};
  for (const Case& c : outside) {
    CapturingLogger logger;
    set_buffer_data(buffer, bytes.data(), c.size, c.offset);
    EXPECT_EQ(logger.count("Vulkan API: Buffer write outside the buffer."), 1u) << c.size << "@" << c.offset;
  }
  // None of the refused writes changed a byte.
  EXPECT_EQ(read(buffer, 64), expected);
  // A standing mapping is shared with writes.
  uint8_t* mapped = static_cast<uint8_t*>(map_buffer(buffer));
  ASSERT_NE(mapped, nullptr);
  // Mapping again while a mapping stands returns the same pointer.
  EXPECT_EQ(map_buffer(buffer), mapped);
  // The write goes through the standing mapping, so its bytes show at the mapped pointer at once.
  set_buffer_data(buffer, bytes.data(), 4, 0);
  EXPECT_EQ(std::memcmp(mapped, bytes.data(), 4), 0);
  // The second unmap is part of the test: it and the destroy that follows must still complete.
  unmap_buffer(buffer);
  unmap_buffer(buffer);
  destroy_buffer(buffer);
}

TEST_F(ResourceTest, ExportableBufferGivesAFileDescriptor) {
  // Skipped unless the device can export memory.
  if (!has(EDeviceFeatures::ExternalMemory)) GTEST_SKIP() << "the device cannot export memory";
  GraphicsBuffer* buffer = create_buffer(device, 1 << 16, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), "shared");
  ASSERT_NE(buffer, nullptr);
  // Despite its name, the call returns a POSIX file descriptor here, checked with fstat.
  const NativeMemoryHandle fd = get_buffer_win32_handle(buffer);
  ASSERT_GE(fd, 0);
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  // The exported memory may be larger than the buffer but never smaller.
  EXPECT_GE(uint64_t(status.st_size), buffer->mSize);
  const NativeMemoryHandle second = get_buffer_win32_handle(buffer);  // each call hands out a new descriptor
  EXPECT_GE(second, 0);
  EXPECT_NE(second, fd);
  // Each descriptor is the caller's own, so both are closed.
  close(second);
  close(fd);
  GraphicsBuffer* plain = create_buffer(device, 64, 4, EBufferType::DeviceLocal, 0, "plain");
  CapturingLogger logger;
  // A buffer made without Exportable yields the null handle and one error line.
  EXPECT_EQ(get_buffer_win32_handle(plain), kNullNativeMemoryHandle);
  EXPECT_EQ(logger.count("Vulkan API: The buffer's memory cannot be exported."), 1u);
  destroy_buffer(plain);
  destroy_buffer(buffer);
}

TEST_F(ResourceTest, ConstantBuffers) {
  // 20 bytes are kept as the size, while the buffer is rounded up to the next multiple of 16: 32.
  ConstantBuffer* host = create_constant_buffer(device, 20, EConstantBufferType::HostWritable);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->mSize, 20u);
  EXPECT_EQ(host->mBuffer->mSize, 32u);
  // A host-writable constant buffer is backed by a single buffer.
  EXPECT_EQ(device->mLiveBuffers, 1u);
  ConstantBuffer* staged = create_constant_buffer(device, 20, EConstantBufferType::Staged);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(device->mLiveBuffers, 5u);  // the device buffer and three staging buffers
  // 5 * 32 = 160 bytes: the host buffer's 32 plus four buffers of 32 for the staged one.
  EXPECT_EQ(device->mLiveBufferBytes, 5u * 32u);
  // 48 is already a multiple of 16.
  ConstantBuffer* local = create_constant_buffer(device, 48, EConstantBufferType::DeviceLocal);
  ASSERT_NE(local, nullptr);
  const std::vector<uint8_t> bytes = testing::pattern(20, 3);
  set_constant_buffer_data(host, bytes.data(), 20);
  EXPECT_EQ(read(host->mBuffer, 20), bytes);
  set_constant_buffer_data(staged, bytes.data(), 20);
  // A staged write lands in staging buffer 0, the one taking CPU writes after creation, not in the
  // buffer shaders read.
  EXPECT_EQ(read(staged->mStaging[0], 20), bytes);
  CapturingLogger logger;
  set_constant_buffer_data(local, bytes.data(), 20);
  // A device-local constant buffer refuses CPU writes with one error line.
  EXPECT_EQ(logger.count("Vulkan API: Cannot not set from CPU on this type of constant buffer."), 1u);
  set_constant_buffer_data(host, bytes.data(), 33);  // larger than its buffer
  // 33 bytes exceed the 32-byte buffer, so the buffer write check logs once.
  EXPECT_EQ(logger.count("Vulkan API: Buffer write outside the buffer."), 1u);
  destroy_constant_buffer(local);
  destroy_constant_buffer(staged);
  destroy_constant_buffer(host);
}

TEST_F(ResourceTest, Samplers) {
  // The first description keeps every default.
  SamplerDesc descs[4];
  descs[1].filter = ESamplerFilter::Point;
  descs[1].addressU = descs[1].addressV = descs[1].addressW = ESamplerAddressMode::Border;
  descs[2].filter = ESamplerFilter::Anisotropic;
  descs[2].maxAnisotropy = 255;  // beyond any device's limit
  descs[3].addressU = ESamplerAddressMode::MirrorOnce;
  std::vector<Sampler*> samplers;
  for (const SamplerDesc& desc : descs) {
    // All four must be created; the anisotropy of 255 is accepted, not refused.
    samplers.push_back(create_sampler(device, &desc));
    ASSERT_NE(samplers.back(), nullptr);
  }
  EXPECT_EQ(device->mLiveSamplers, 4u);
  for (Sampler* sampler : samplers) destroy_sampler(sampler);
  CapturingLogger logger;
  SamplerDesc bad;
  // 9 names none of the address modes, so creation fails; a null description fails too, and no
  // sampler stays counted.
  bad.addressV = static_cast<ESamplerAddressMode>(9);
  EXPECT_EQ(create_sampler(device, &bad), nullptr);
  EXPECT_EQ(create_sampler(device, nullptr), nullptr);
  EXPECT_EQ(device->mLiveSamplers, 0u);
}

// 64x32 has a full chain of 7 mips (64, 32, 16, 8, 4, 2, 1), so 7 is the largest count allowed.
TEST_F(ResourceTest, TexturesHaveOneViewPerMip) {
  const float4 clear = {0.5f, 0.25f, 0.0f, 1.0f};
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 64, 32, 1, 7, uint8_t(ETextureUsage::UAV),
                                    ETextureFormat::RGBA16_Float, &clear, "mips");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->mFormat, uint32_t(VK_FORMAT_R16G16B16A16_SFLOAT));
  // A new texture stays in the undefined layout until a command is recorded on it.
  EXPECT_EQ(texture->mLayout, uint32_t(VK_IMAGE_LAYOUT_UNDEFINED));
  EXPECT_EQ(texture->mClearValue, clear);
  EXPECT_EQ(texture->mIsRenderTexture, 0);
  EXPECT_NE(texture->mView, VK_NULL_HANDLE);
  // Exactly the first 7 mip views exist; the remaining slots up to kMaxMipViews stay null.
  for (uint32_t mip = 0; mip < kMaxMipViews; ++mip) EXPECT_EQ(texture->mMipViews[mip] != VK_NULL_HANDLE, mip < 7) << mip;
  uint32_t w = 0, h = 0, d = 0;
  get_texture_info(texture, &w, &h, &d);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 32u);
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(device->mLiveTextures, 1u);
  // The image byte counter is the texture's memory size.
  EXPECT_EQ(device->mLiveImageBytes, texture->mMemorySize);
  // RGBA16 float takes 8 bytes a texel, so mip 0 alone needs 64 * 32 * 8 = 16384 bytes.
  EXPECT_GE(texture->mMemorySize, 64u * 32u * 8u);
  // A cube takes 6 layers; 16x16 allows up to 5 mips, 3 are asked; an empty name is accepted.
  Texture* cube = create_texture(device, ETextureDimension::Cube, 16, 16, 6, 3, 0, ETextureFormat::RGBA8_UNorm, nullptr, "");
  ASSERT_NE(cube, nullptr);
  // For Tex3D the depth of 4 is the third extent, not a layer count.
  Texture* volume = create_texture(device, ETextureDimension::Tex3D, 8, 8, 4, 1, 0, ETextureFormat::R32_Float, nullptr, "v");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(device->mLiveTextures, 3u);
  destroy_texture(volume);
  destroy_texture(cube);
  destroy_texture(texture);
}

TEST_F(ResourceTest, ImpossibleTexturesAreRefused) {
  struct Case { const char* name; ETextureDimension dimension; uint32_t w, h, d, mips; ETextureFormat format; };
  const Case cases[] = {
      {"zero width", ETextureDimension::Tex2D, 0, 4, 1, 1, ETextureFormat::RGBA8_UNorm},
      {"zero mips", ETextureDimension::Tex2D, 4, 4, 1, 0, ETextureFormat::RGBA8_UNorm},
      {"more mips than the chain", ETextureDimension::Tex2D, 4, 4, 1, 4, ETextureFormat::RGBA8_UNorm},
      {"2D with depth 2", ETextureDimension::Tex2D, 4, 4, 2, 1, ETextureFormat::RGBA8_UNorm},
      {"cube of 5 faces", ETextureDimension::Cube, 4, 4, 5, 1, ETextureFormat::RGBA8_UNorm},
      {"odd NV12", ETextureDimension::Tex2D, 5, 4, 1, 1, ETextureFormat::NV12},
      {"no dimension", ETextureDimension::None, 4, 4, 1, 1, ETextureFormat::RGBA8_UNorm},
      {"beyond the device", ETextureDimension::Tex2D, 1u << 20, 4, 1, 1, ETextureFormat::RGBA8_UNorm},
  };
  // Every case fails with one message: 4x4 has a chain of 3 mips (4, 2, 1), so 4 is too many; 2D
  // takes depth 1 and a cube 6; NV12's 4:2:0 planes need an even width; a width of 1 << 20 exceeds
  // the device limit.
  for (const Case& c : cases) {
    CapturingLogger logger;
    EXPECT_EQ(create_texture(device, c.dimension, c.w, c.h, c.d, c.mips, 0, c.format, nullptr, c.name), nullptr) << c.name;
    EXPECT_EQ(logger.count("Vulkan API: Invalid texture size, layer or mip count."), 1u) << c.name;
  }
  CapturingLogger logger;
  // A block-compressed format cannot be a colour attachment.
  EXPECT_EQ(create_render_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, ESampleCount::Count1, 0,
                                  ETextureFormat::BC1_RGB_UNorm, nullptr, "bc"),
            nullptr);
  // Formats the device cannot use for the usage get a different message from the size checks.
  EXPECT_EQ(logger.count("Vulkan API: Unsupported texture format or usage."), 1u);
  // No refused texture may stay counted.
  EXPECT_EQ(device->mLiveTextures, 0u);
}

TEST_F(ResourceTest, Nv12TexturesTakeNoUsageFlags) {
  CapturingLogger logger;
  // NV12 with UAV logs one warning and does not refuse by itself.
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 16, 8, 1, 1, uint8_t(ETextureUsage::UAV),
                                    ETextureFormat::NV12, nullptr, "nv12");
  EXPECT_EQ(logger.count("VulkanAPI: Video texture do not support the UAV flag."), 1u);
  // A null texture here means the device cannot make NV12 images at all.
  if (texture == nullptr) {
    EXPECT_TRUE(logger.saw("Vulkan API: Unsupported texture format or usage."));
    GTEST_SKIP() << "the device has no NV12 images";
  }
  EXPECT_EQ(texture->mFormat, uint32_t(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
  // The all-mip view exists exactly when the device has video encode.
  EXPECT_EQ(texture->mView != VK_NULL_HANDLE, has(EDeviceFeatures::VideoEncode));
  destroy_texture(texture);
}

TEST_F(ResourceTest, DepthRenderTexturesHaveOneMipAndNoMipViews) {
  CapturingLogger logger;
  // A depth render texture with 5 mips is forced to 1, with that single warning as the only log
  // line.
  RenderTexture* depth = create_render_texture(device, ETextureDimension::Tex2D, 32, 32, 1, 5, ESampleCount::Count1, 0,
                                               ETextureFormat::D32_Float, nullptr, "depth");
  ASSERT_NE(depth, nullptr);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Warning);
  EXPECT_EQ(logger.messages[0].tag, "Vulkan API");
  EXPECT_EQ(logger.messages[0].text, "A render texture creation was requested with 5 mips. The mip count is forced to 1.");
  EXPECT_EQ(depth->mMips, 1u);
  EXPECT_EQ(depth->mIsRenderTexture, 1);
  EXPECT_NE(depth->mView, VK_NULL_HANDLE);
  // A depth render texture has its all-mip view but no mip views, not even for mip 0.
  for (VkImageView view : depth->mMipViews) EXPECT_EQ(view, VK_NULL_HANDLE);
  RenderTexture* color = create_render_texture(device, ETextureDimension::Tex2D, 32, 32, 1, 3, ESampleCount::Count1,
                                               uint8_t(ETextureUsage::UAV), ETextureFormat::RGBA8_UNorm, nullptr, "color");
  ASSERT_NE(color, nullptr);
  // A colour render texture keeps its 3 mips and gets a view for each.
  for (uint32_t mip = 0; mip < kMaxMipViews; ++mip) EXPECT_EQ(color->mMipViews[mip] != VK_NULL_HANDLE, mip < 3) << mip;
  // Six layers: an image of six layers, not cube-compatible, with views of one layer.
  RenderTexture* layers = create_render_texture(device, ETextureDimension::Cube, 16, 16, 6, 1, ESampleCount::Count1, 0,
                                                ETextureFormat::RGBA8_UNorm, nullptr, "layers");
  ASSERT_NE(layers, nullptr);
  // The image has six layers, as layered rather than cube-compatible.
  EXPECT_EQ(vk_backend::image_layer_count(layers), 6u);
  EXPECT_EQ(device->mLiveTextures, 3u);
  destroy_render_texture(layers);
  destroy_render_texture(color);
  destroy_render_texture(depth);
}

TEST_F(ResourceTest, UnsupportedSampleCountsFallBackToTheNearestWithOneWarning) {
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  VkImageFormatProperties properties;
  // The expected counts come straight from the device's image format properties, not from the
  // backend.
  ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties(device->mPhysicalDevice, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                     VK_IMAGE_TILING_OPTIMAL, usage, 0, &properties),
            VK_SUCCESS);
  const ESampleCount requests[] = {ESampleCount::Count1, ESampleCount::Count2, ESampleCount::Count4, ESampleCount::Count8};
  for (ESampleCount request : requests) {
    // The test treats the enum value as the exponent: Count4 gives 1 << 2 = 4 samples.
    const uint32_t wanted = 1u << uint32_t(request);
    uint32_t expected = 1, distance = ~0u;  // nearest supported count, ties to the lower
    // Candidates are the powers of two from 1 to 64, matching Vulkan's sample count bits.
    for (uint32_t c = 1; c <= 64; c <<= 1) {
      const uint32_t d = c > wanted ? c - wanted : wanted - c;
      // The strict < keeps the lower count on a tie: wanted 4 with only 2 and 8 supported gives
      // distance 2 for both, and 2 stays.
      if ((properties.sampleCounts & c) && d < distance) expected = c, distance = d;
    }
    CapturingLogger logger;
    RenderTexture* rt = create_render_texture(device, ETextureDimension::Tex2D, 16, 16, 1, 1, request, 0,
                                              ETextureFormat::RGBA8_UNorm, nullptr, "msaa");
    ASSERT_NE(rt, nullptr) << wanted;
    EXPECT_EQ(1u << uint32_t(rt->mSampleCount), expected) << wanted;
    // A warning is expected only when the count had to change, and then just one.
    EXPECT_EQ(logger.messages.size(), expected == wanted ? 0u : 1u) << wanted;
    destroy_render_texture(rt);
  }
}

}  // namespace
}  // namespace qor
