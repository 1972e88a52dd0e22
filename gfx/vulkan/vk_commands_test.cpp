// Tests of the recorded copies, uploads, clears and barriers, run on the device and read back: buffer copies
// and their clamping, textures with mips, cube maps, 3D and array textures, NV12 planes, render-texture
// regions, clears of colour and depth, the layout each operation leaves, that a layout already right costs no
// barrier, and that copies outside their resources are refused without recording anything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_formats.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::pattern;

// Must match the backend's message text exactly, because the capturing logger counts messages by
// their full string.
constexpr const char* kOutside = "Vulkan API: Copy outside the texture or the buffer.";

// Mirrors the backend's mip size, which never goes below one texel.
uint32_t mip_size(uint32_t size, uint32_t mip) { return (size >> mip) == 0 ? 1 : size >> mip; }

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t count) {
  // Copies `count` bytes starting at `offset`. The caller keeps the range inside `bytes`.
  return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + count);
}

// Fixture helpers size their buffers to exactly the bytes a copy needs, so every readback here
// passes the backend's bounds check with offset 0.
class CommandTest : public testing::GpuTest {
 protected:
  GraphicsBuffer* readback_buffer(uint64_t bytes) { return create_buffer(device, bytes, 1, EBufferType::Readback, 0, "rb"); }

  // Bytes of one (layer, mip) as the backend's size query gives them, times the mip's depth for
  // 3D. An 8x8 RGBA8 mip 1 gives 64.
  uint64_t level_bytes(const Texture* texture, uint32_t mip) {
    const uint32_t d = texture->mDimension == ETextureDimension::Tex3D ? mip_size(texture->mDepth, mip) : 1;
    return vk_backend::get_copy_byte_size(mip_size(texture->mWidth, mip), mip_size(texture->mHeight, mip),
                                          static_cast<VkFormat>(texture->mFormat)) * d;
  }

  // One (layer, mip) of a texture, through a readback buffer.
  std::vector<uint8_t> read_texture(Texture* texture, uint32_t layer, uint32_t mip) {
    // Each read records a readback, which leaves the texture in TRANSFER_SRC_OPTIMAL. Later layout
    // checks rely on that.
    const uint64_t bytes = level_bytes(texture, mip);
    GraphicsBuffer* buffer = readback_buffer(bytes);
    run([&] { cmdb_copy_texture_to_buffer(cmd, texture, layer, mip, buffer, 0); });
    std::vector<uint8_t> result = read(buffer, bytes);
    destroy_buffer(buffer);
    return result;
  }

  std::vector<uint8_t> read_render_texture(RenderTexture* texture, uint32_t layer, uint64_t bytes) {
    GraphicsBuffer* buffer = readback_buffer(bytes);
    run([&] { cmdb_copy_render_texture_to_buffer(cmd, texture, layer, buffer, 0); });
    std::vector<uint8_t> result = read(buffer, bytes);
    destroy_buffer(buffer);
    return result;
  }

  void upload(Texture* texture, const std::vector<uint8_t>& bytes) {
    GraphicsBuffer* staging = upload_buffer(bytes);
    // A whole-texture upload from offset 0, so the uploaded bytes must be laid out layer by layer,
    // mip by mip.
    run([&] { cmdb_upload_texture(cmd, staging, 0, texture); });
    destroy_buffer(staging);
  }
};

TEST_F(CommandTest, BufferCopiesAreClampedToWhatBothBuffersHold) {
  // `copied` is the size after clamping. Everything outside it must keep the 0xEE fill.
  struct Case { uint64_t sourceSize, sourceOffset, targetSize, targetOffset, size, copied; };
  const Case cases[] = {
      {64, 0, 128, 0, 1000, 64},  // larger than either buffer: the smaller buffer
      {128, 0, 64, 0, 1000, 64},
      {64, 0, 128, 100, 64, 28},  // the target's room past its offset
      {64, 40, 128, 0, 64, 24},   // the source's bytes past its offset
      {64, 8, 64, 16, 16, 16},    // fits as asked
  };
  for (const Case& c : cases) {
    GraphicsBuffer* source = upload_buffer(pattern(c.sourceSize, 1));
    GraphicsBuffer* target = readback_buffer(c.targetSize);
    // The target is pre-filled so that any byte written past the clamp shows up as a mismatch.
    const std::vector<uint8_t> fill(c.targetSize, 0xEE);
    set_buffer_data(target, fill.data(), fill.size(), 0);
    run([&] { cmdb_copy_buffer(cmd, source, c.sourceOffset, target, c.targetOffset, c.size); });
    std::vector<uint8_t> expected = fill;
    const std::vector<uint8_t> bytes = pattern(c.sourceSize, 1);
    // The expected bytes are built from a fresh copy of the same pattern, taken at the source
    // offset.
    std::memcpy(expected.data() + c.targetOffset, bytes.data() + c.sourceOffset, c.copied);
    EXPECT_EQ(read(target, c.targetSize), expected) << c.sourceOffset << "->" << c.targetOffset << " x" << c.size;
    destroy_buffer(target);
    destroy_buffer(source);
  }
  GraphicsBuffer* a = upload_buffer(pattern(64));
  GraphicsBuffer* b = readback_buffer(64);
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // An offset equal to the buffer size is refused on either side, even for one byte.
  cmdb_copy_buffer(cmd, a, 64, b, 0, 1);
  cmdb_copy_buffer(cmd, a, 0, b, 64, 1);
  // Neither copy got far enough to record its barrier.
  EXPECT_EQ(cmd->mBarrierCount, 0u);
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count("Vulkan API: Copy outside the buffer."), 2u);
  destroy_buffer(b);
  destroy_buffer(a);
}

TEST_F(CommandTest, TextureWithMipsRoundTrip) {
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 4, 0, ETextureFormat::RGBA8_UNorm, nullptr, "t");
  ASSERT_NE(texture, nullptr);
  // 256 + 64 + 16 + 4 bytes: RGBA8 mips of 8x8, 4x4, 2x2 and 1x1, in that order.
  const std::vector<uint8_t> bytes = pattern(256 + 64 + 16 + 4, 5);
  upload(texture, bytes);
  // An upload leaves GENERAL.
  EXPECT_EQ(texture->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
  uint64_t offset = 0;
  for (uint32_t mip = 0; mip < 4; ++mip) {
    const uint64_t size = level_bytes(texture, mip);
    EXPECT_EQ(read_texture(texture, 0, mip), slice(bytes, offset, size)) << "mip " << mip;
    offset += size;
  }
  // The reads above left the texture as transfer source.
  EXPECT_EQ(texture->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  destroy_texture(texture);
}

TEST_F(CommandTest, CubeUploadHasEighteenRegionsInLayerThenMipOrder) {
  // RG16_Float takes 4 bytes per texel, giving the level sizes below, and a cube has 6 layers.
  Texture* cube = create_texture(device, ETextureDimension::Cube, 8, 8, 6, 3, 0, ETextureFormat::RG16_Float, nullptr, "cube");
  ASSERT_NE(cube, nullptr);
  Vector<VkBufferImageCopy> regions(get_graphics_allocator());
  uint64_t bytes = 0;
  // The offset of 100 shows that the regions start at the given offset and not at 0.
  ASSERT_TRUE(vk_backend::texture_upload_regions(cube, 100, regions, &bytes));
  ASSERT_EQ(regions.size(), 18u);
  const uint64_t levels[] = {8 * 8 * 4, 4 * 4 * 4, 2 * 2 * 4};
  uint64_t offset = 100;
  for (uint32_t i = 0; i < 18; ++i) {
    const VkBufferImageCopy& r = regions[i];
    // Layer-then-mip order: regions 0 to 2 are the three mips of layer 0, regions 3 to 5 those of
    // layer 1, and so on.
    EXPECT_EQ(r.imageSubresource.baseArrayLayer, i / 3) << i;
    EXPECT_EQ(r.imageSubresource.mipLevel, i % 3) << i;
    EXPECT_EQ(r.imageSubresource.layerCount, 1u);
    EXPECT_EQ(r.bufferOffset, offset) << i;
    // A row length of 0 means tightly packed.
    EXPECT_EQ(r.bufferRowLength, 0u);
    EXPECT_EQ(r.imageExtent.width, 8u >> (i % 3));
    EXPECT_EQ(r.imageExtent.depth, 1u);
    offset += levels[i % 3];
  }
  // The total excludes the starting offset: 6 x 336 = 2016.
  EXPECT_EQ(bytes, offset - 100);

  const std::vector<uint8_t> data = pattern(bytes, 9);
  upload(cube, data);
  offset = 0;
  for (uint32_t layer = 0; layer < 6; ++layer) {
    for (uint32_t mip = 0; mip < 3; ++mip) {
      EXPECT_EQ(read_texture(cube, layer, mip), slice(data, offset, levels[mip])) << layer << "/" << mip;
      offset += levels[mip];
    }
  }
  destroy_texture(cube);
}

TEST_F(CommandTest, OneMipOfEveryLayerAndVolumes) {
  Texture* array = create_texture(device, ETextureDimension::Tex2DArray, 8, 8, 3, 2, 0, ETextureFormat::R32_UInt, nullptr, "a");
  ASSERT_NE(array, nullptr);
  // Mip 1 of an 8x8 R32 array is 4x4 x 4 bytes = 64 bytes per layer, three layers back to back.
  const std::vector<uint8_t> mip1 = pattern(3 * 4 * 4 * 4, 2);
  GraphicsBuffer* staging = upload_buffer(mip1);
  run([&] { cmdb_upload_texture_mips(cmd, staging, 0, array, 1); });
  // Layer n is read from n x 64 in the uploaded bytes.
  for (uint32_t layer = 0; layer < 3; ++layer) EXPECT_EQ(read_texture(array, layer, 1), slice(mip1, layer * 64, 64)) << layer;
  destroy_buffer(staging);
  destroy_texture(array);

  Texture* volume = create_texture(device, ETextureDimension::Tex3D, 4, 4, 3, 1, 0, ETextureFormat::R8_UInt, nullptr, "v");
  ASSERT_NE(volume, nullptr);
  // A 4x4x3 R8 volume is 48 bytes in one region covering all three slices.
  const std::vector<uint8_t> voxels = pattern(4 * 4 * 3, 4);
  upload(volume, voxels);
  EXPECT_EQ(read_texture(volume, 0, 0), voxels);
  destroy_texture(volume);
}

TEST_F(CommandTest, Nv12PlanesLieOneAfterTheOther) {
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, 0, ETextureFormat::NV12, nullptr, "nv12");
  if (texture == nullptr) GTEST_SKIP() << "the device has no NV12 images";
  // 4x4 NV12: 16 luma bytes and then 8 chroma bytes, 24 in all.
  const uint64_t offset = 8;  // the planes follow the given offset
  std::vector<uint8_t> bytes = pattern(offset + 24, 3);
  GraphicsBuffer* source = upload_buffer(bytes);
  GraphicsBuffer* whole = readback_buffer(24);
  GraphicsBuffer* chroma = readback_buffer(8);
  run([&] {
    cmdb_copy_buffer_to_texture(cmd, source, offset, texture, 0, 0);
    cmdb_copy_texture_to_buffer(cmd, texture, 0, 0, whole, 0);
    // Plane 1 on its own, straight through Vulkan: it must hold bytes 16 to 23 of the upload.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    region.imageExtent = {2, 2, 1};
    // The readback just above left the image in TRANSFER_SRC_OPTIMAL, so the raw copy can name
    // that layout.
    vkCmdCopyImageToBuffer(cmd->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, chroma->mBuffer, 1,
                           &region);
  });
  EXPECT_EQ(read(whole, 24), slice(bytes, offset, 24));
  // The chroma plane starts right after the 16 luma bytes.
  EXPECT_EQ(read(chroma, 8), slice(bytes, offset + 16, 8));
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // The source holds offset + 24 = 32 bytes. Starting one byte later needs 33 bytes, so the copy
  // is refused.
  cmdb_copy_buffer_to_texture(cmd, source, offset + 1, texture, 0, 0);  // one byte short
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count(kOutside), 1u);
  destroy_buffer(chroma);
  destroy_buffer(whole);
  destroy_buffer(source);
  destroy_texture(texture);
}

TEST_F(CommandTest, ClearsWriteTheirValuesToEveryMipAndLayer) {
  // Negative and large values pass unchanged into a float format.
  const float4 color = {0.25f, -2.0f, 1.0e6f, 1.0f};
  RenderTexture* rt = create_render_texture(device, ETextureDimension::Tex2DArray, 4, 4, 3, 2, ESampleCount::Count1, 0,
                                            ETextureFormat::RGBA32_Float, nullptr, "rt");
  ASSERT_NE(rt, nullptr);
  run([&] { cmdb_clear_render_texture(cmd, rt, &color); });
  // A colour clear leaves GENERAL.
  EXPECT_EQ(rt->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
  for (uint32_t layer = 0; layer < 3; ++layer) {
    for (uint32_t mip = 0; mip < 2; ++mip) {
      const std::vector<uint8_t> bytes = read_texture(rt, layer, mip);
      // Each RGBA32_Float texel is 16 bytes and must equal the float4 exactly.
      for (size_t texel = 0; texel < bytes.size() / 16; ++texel)
        EXPECT_EQ(std::memcmp(bytes.data() + texel * 16, &color, 16), 0) << layer << "/" << mip << " texel " << texel;
    }
  }
  // Integer formats take the floats' bits as they are.
  RenderTexture* integer = create_render_texture(device, ETextureDimension::Tex2D, 2, 2, 1, 1, ESampleCount::Count1, 0,
                                                 ETextureFormat::R32_UInt, nullptr, "int");
  ASSERT_NE(integer, nullptr);
  const float4 one = {1.0f, 0.0f, 0.0f, 0.0f};
  run([&] { cmdb_clear_render_texture(cmd, integer, &one); });
  // A 2x2 R32 render texture is 16 bytes.
  const std::vector<uint8_t> bits = read_render_texture(integer, 0, 16);
  uint32_t first = 0;
  std::memcpy(&first, bits.data(), 4);
  // The bits of 1.0f as a 32-bit float.
  EXPECT_EQ(first, 0x3F800000u);

  RenderTexture* depth = create_render_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::Count1, 0,
                                               ETextureFormat::D32_Float, nullptr, "depth");
  ASSERT_NE(depth, nullptr);
  run([&] { cmdb_clear_depth(cmd, depth, 0.25f); });
  // A depth clear leaves TRANSFER_DST_OPTIMAL until the readback below moves it.
  EXPECT_EQ(depth->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
  // A 4x4 D32_Float image is 16 texels of 4 bytes.
  const std::vector<uint8_t> depths = read_render_texture(depth, 0, 64);
  for (size_t i = 0; i < 16; ++i) {
    float value = 0;
    std::memcpy(&value, depths.data() + 4 * i, 4);
    EXPECT_EQ(value, 0.25f) << i;
  }
  RenderTexture* stencil = create_render_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::Count1, 0,
                                                 ETextureFormat::D32_Float_S8_UInt, nullptr, "stencil");
  ASSERT_NE(stencil, nullptr);
  // Depth and stencil are cleared together, and the stencil value is widened to 32 bits.
  run([&] { cmdb_clear_depth_stencil(cmd, stencil, 1.0f, 7); });
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // Each call is the wrong kind of clear for its target, so both are refused and neither records a
  // barrier.
  cmdb_clear_depth(cmd, rt, 1.0f);
  cmdb_clear_render_texture(cmd, depth, &color);
  EXPECT_EQ(cmd->mBarrierCount, 0u);
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count("Vulkan API: A colour render texture cannot be cleared as depth."), 1u);
  EXPECT_EQ(logger.count("Vulkan API: A depth render texture cannot be cleared with a colour."), 1u);
  destroy_render_texture(stencil);
  destroy_render_texture(depth);
  destroy_render_texture(integer);
  destroy_render_texture(rt);
}

TEST_F(CommandTest, AnImageAlreadyInItsLayoutCostsNoBarrier) {
  const float4 color = {1, 0, 0, 1};
  RenderTexture* rt = create_render_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::Count1, 0,
                                            ETextureFormat::RGBA8_UNorm, nullptr, "rt");
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, 0, ETextureFormat::RGBA8_UNorm, nullptr, "t");
  GraphicsBuffer* buffer = readback_buffer(64);
  begin_command_buffer(cmd);
  // The texture was never written, so its layout is still undefined and no barrier is recorded.
  cmdb_texture_barrier(cmd, texture);  // never written: nothing to order
  EXPECT_EQ(cmd->mBarrierCount, 0u);
  cmdb_clear_render_texture(cmd, rt, &color);
  EXPECT_EQ(cmd->mBarrierCount, 2u);  // undefined -> general, then the clear's write made available
  cmdb_clear_render_texture(cmd, rt, &color);
  EXPECT_EQ(cmd->mBarrierCount, 3u);  // no transition: only the clear's own dependency
  cmdb_copy_render_texture_to_buffer(cmd, rt, 0, buffer, 0);
  // Only the transition is counted. The readback records no barrier of its own.
  EXPECT_EQ(cmd->mBarrierCount, 4u);  // general -> transfer source
  cmdb_copy_render_texture_to_buffer(cmd, rt, 0, buffer, 0);
  // Already a transfer source, so the second readback costs nothing.
  EXPECT_EQ(cmd->mBarrierCount, 4u);
  EXPECT_EQ(rt->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  cmdb_render_texture_barrier(cmd, rt);  // keeps the layout
  // An in-place barrier counts without changing the layout.
  EXPECT_EQ(cmd->mBarrierCount, 5u);
  EXPECT_EQ(rt->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  cmdb_buffer_barrier(cmd, buffer);
  EXPECT_EQ(cmd->mBarrierCount, 6u);
  end_command_buffer(cmd);
  submit_command_buffer(queue, cmd);
  wait_command_queue(queue);
  const std::vector<uint8_t> bytes = read(buffer, 64);
  // Red 1.0 in RGBA8_UNorm is 255 in every texel's first byte.
  for (size_t i = 0; i < 64; i += 4) EXPECT_EQ(bytes[i], 255) << i;
  destroy_buffer(buffer);
  destroy_texture(texture);
  destroy_render_texture(rt);
}

TEST_F(CommandTest, TextureToTextureCopiesTakeWhatBothMipsHold) {
  Texture* a = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, 0, ETextureFormat::RGBA8_UInt, nullptr, "a");
  Texture* b = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, 0, ETextureFormat::RGBA8_UInt, nullptr, "b");
  // R32_Float has the same 4-byte texels as RGBA8_UInt, so the two can be copied into each other.
  Texture* c = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 2, 0, ETextureFormat::R32_Float, nullptr, "c");
  const std::vector<uint8_t> bytes = pattern(256, 11);
  upload(a, bytes);
  run([&] { cmdb_copy_texture(cmd, a, b); });
  EXPECT_EQ(read_texture(b, 0, 0), bytes);
  EXPECT_EQ(a->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  EXPECT_EQ(b->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));  // read back last
  // 8x8 into a 4x4 mip (same texel size): the top-left 4x4 texels.
  run([&] { cmdb_copy_texture_mip(cmd, a, 0, c, 1); });
  std::vector<uint8_t> corner;
  for (uint32_t row = 0; row < 4; ++row) {
    // Each 8x8 RGBA8 row is 32 bytes. The 4x4 corner takes the first 16 bytes of rows 0 to 3.
    const std::vector<uint8_t> part = slice(bytes, row * 32, 16);
    corner.insert(corner.end(), part.begin(), part.end());
  }
  EXPECT_EQ(read_texture(c, 0, 1), corner);
  // Two mips of one texture.
  upload(c, pattern(256 + 64, 1));
  // Mip 1 (4x4) into mip 0 (8x8) of the same image fills only the top-left 4x4 texels of mip 0.
  run([&] { cmdb_copy_texture_mip(cmd, c, 1, c, 0); });
  const std::vector<uint8_t> top = read_texture(c, 0, 0);
  // Mip 1's data starts at byte 256 of the upload, and its first 16 bytes form the first row of
  // the corner.
  EXPECT_EQ(slice(top, 0, 16), slice(pattern(256 + 64, 1), 256, 16));
  CapturingLogger logger;
  Texture* wide = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, 0, ETextureFormat::RGBA16_Float, nullptr, "w");
  begin_command_buffer(cmd);
  // RGBA16_Float texels are 8 bytes against 4, so this copy is refused as incompatible.
  cmdb_copy_texture(cmd, a, wide);
  // `a` has one mip, so mip 1 is outside it.
  cmdb_copy_texture_mip(cmd, a, 1, b, 0);
  EXPECT_EQ(cmd->mBarrierCount, 0u);
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count("Vulkan API: The textures cannot be copied into each other."), 1u);
  EXPECT_EQ(logger.count(kOutside), 1u);
  destroy_texture(wide);
  destroy_texture(c);
  destroy_texture(b);
  destroy_texture(a);
}

TEST_F(CommandTest, RenderTextureRegionsWithAndWithoutRowLength) {
  RenderTexture* rt = create_render_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, ESampleCount::Count1, 0,
                                            ETextureFormat::R8_UInt, nullptr, "rt");
  ASSERT_NE(rt, nullptr);
  const std::vector<uint8_t> texels = pattern(64, 0);
  upload(rt, texels);
  // In an 8x8 R8 image, texel (x, y) is byte y * 8 + x, so the region covers bytes 10 to 12 and 18
  // to 20.
  const int2 at = {2, 1}, size = {3, 2};
  GraphicsBuffer* packed = readback_buffer(6);
  // Row length 5 needs 5 + 3 = 8 bytes: the first row at 0 and the second at 5.
  GraphicsBuffer* strided = readback_buffer(5 + 3);
  run([&] {
    cmdb_copy_render_texture_region_to_buffer(cmd, rt, 0, &at, &size, packed, 0, 0);
    cmdb_copy_render_texture_region_to_buffer(cmd, rt, 0, &at, &size, strided, 0, 5);
  });
  const std::vector<uint8_t> expected = {texels[10], texels[11], texels[12], texels[18], texels[19], texels[20]};
  EXPECT_EQ(read(packed, 6), expected);
  const std::vector<uint8_t> rows = read(strided, 8);
  EXPECT_EQ(slice(rows, 0, 3), slice(expected, 0, 3));
  EXPECT_EQ(slice(rows, 5, 3), slice(expected, 3, 3));

  struct Case { const char* name; int2 at, size; uint32_t layer, rowLength; GraphicsBuffer* buffer; };
  // Past the right edge: 6 + 3 > 8. Missing layer: a Tex2D has only layer 0. Buffer too small: row
  // length 8 needs 8 + 3 = 11 bytes, but `packed` holds 6.
  const Case outside[] = {
      {"past the right edge", {6, 0}, {3, 1}, 0, 0, strided},
      {"negative offset", {-1, 0}, {2, 1}, 0, 0, strided},
      {"empty extent", {0, 0}, {0, 1}, 0, 0, strided},
      {"missing layer", {0, 0}, {2, 1}, 1, 0, strided},
      {"row length below the width", {0, 0}, {3, 2}, 0, 2, strided},
      {"buffer too small", {0, 0}, {3, 2}, 0, 8, packed},
  };
  for (const Case& c : outside) {
    CapturingLogger logger;
    begin_command_buffer(cmd);
    cmdb_copy_render_texture_region_to_buffer(cmd, rt, c.layer, &c.at, &c.size, c.buffer, 0, c.rowLength);
    // Every refusal records nothing, not even the layout transition.
    EXPECT_EQ(cmd->mBarrierCount, 0u) << c.name;
    end_command_buffer(cmd);
    EXPECT_EQ(logger.count(kOutside), 1u) << c.name;
  }
  destroy_buffer(strided);
  destroy_buffer(packed);
  destroy_render_texture(rt);
}

TEST_F(CommandTest, TextureCopiesOutsideTheirResourcesRecordNothing) {
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 2, 0, ETextureFormat::RGBA8_UNorm, nullptr, "t");
  GraphicsBuffer* small = create_buffer(device, 255, 1, EBufferType::Readback, 0, "small");
  GraphicsBuffer* large = create_buffer(device, 1024, 1, EBufferType::Upload, 0, "large");
  struct Case { const char* name; uint32_t layer, mip; GraphicsBuffer* buffer; uint64_t offset; };
  // Each case is refused for its own reason. A 255-byte buffer is one byte short of mip 0 (256).
  // At offset 250, mip 1 needs 64 bytes against 5 left. The texture has only mips 0 and 1 and only
  // layer 0.
  const Case cases[] = {
      {"buffer one byte short", 0, 0, small, 0},
      {"offset past the end", 0, 1, small, 250},
      {"missing mip", 0, 2, large, 0},
      {"missing layer", 1, 0, large, 0},
  };
  for (const Case& c : cases) {
    CapturingLogger logger;
    begin_command_buffer(cmd);
    if (c.buffer == small) {
      cmdb_copy_texture_to_buffer(cmd, texture, c.layer, c.mip, c.buffer, c.offset);
    } else {
      cmdb_copy_buffer_to_texture(cmd, c.buffer, c.offset, texture, c.layer, c.mip);
    }
    EXPECT_EQ(cmd->mBarrierCount, 0u) << c.name;
    end_command_buffer(cmd);
    EXPECT_EQ(logger.count(kOutside), 1u) << c.name;
    // A refused copy leaves the layout untouched.
    EXPECT_EQ(texture->mLayout, uint32_t(VK_IMAGE_LAYOUT_UNDEFINED)) << c.name;
  }
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // The region build succeeds, so the refusal comes from the buffer check and logs the outside
  // message.
  cmdb_upload_texture(cmd, small, 0, texture);  // needs 256 + 64 bytes
  cmdb_upload_texture_mips(cmd, small, 0, texture, 5);
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count(kOutside), 2u);
  destroy_buffer(large);
  destroy_buffer(small);
  destroy_texture(texture);
}

TEST_F(CommandTest, StagedConstantBufferUpload) {
  ConstantBuffer* cbuffer = create_constant_buffer(device, 24, EConstantBufferType::Staged);
  ASSERT_NE(cbuffer, nullptr);
  const std::vector<uint8_t> bytes = pattern(24, 6);
  set_constant_buffer_data(cbuffer, bytes.data(), 24);
  run([&] { cmdb_upload_constant_buffer(cmd, cbuffer); });
  // The result can only be read from the host when the memory is host visible.
  if (cbuffer->mBuffer->mMemoryFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    EXPECT_EQ(read(cbuffer->mBuffer, 24), bytes);
  }
  ConstantBuffer* host = create_constant_buffer(device, 16, EConstantBufferType::HostWritable);
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // A host-writable constant buffer is not uploaded through this command.
  cmdb_upload_constant_buffer(cmd, host);
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count("Vulkan API: Only staged constant buffers are uploaded."), 1u);
  destroy_constant_buffer(host);
  destroy_constant_buffer(cbuffer);
}

TEST_F(CommandTest, BufferBarriersFollowTheBufferFlags) {
  GraphicsBuffer* indirect = create_buffer(device, 64, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Indirect), "i");
  GraphicsBuffer* bitstream = create_buffer(device, 64, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::VideoBitstream), "v");
  run([&] {
    cmdb_buffer_barrier(cmd, indirect);
    // The bitstream buffer takes the general branch unless the device reports video encode. Either
    // way, each call records one barrier.
    cmdb_buffer_barrier(cmd, bitstream);
    EXPECT_EQ(cmd->mBarrierCount, 2u);
  });
  destroy_buffer(bitstream);
  destroy_buffer(indirect);
}

}  // namespace
}  // namespace qor
