// Recording of clears, copies, uploads and barriers. Each operation moves the images it touches to the layout
// it needs (transition_image_layout, whole image) and leaves them there. Every copy is checked against the
// resources first: offsets and sizes must lie inside the buffers, mips and layers inside the textures, and a
// buffer-to-buffer copy is clamped to what both buffers hold; a copy that cannot fit is reported, nothing of it
// is recorded and the recording is refused.
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";

constexpr const char* kCopyOutside = "Vulkan API: Copy outside the texture or the buffer.";

// Halves `size` once per mip and never answers less than 1: 8 at mip 3 gives 1, at mip 4 gives 0
// and so 1, and 5 at mip 1 gives 2. The `mip < 32` guard is there because shifting a 32-bit value
// by 32 or more is undefined in C++, so any such mip answers 1.
uint32_t mip_size(uint32_t size, uint32_t mip) {
  const uint32_t s = mip < 32 ? size >> mip : 0;
  return s == 0 ? 1 : s;
}

VkFormat format_of(const Texture* texture) { return static_cast<VkFormat>(texture->mFormat); }

// The aspect a copy of the texture reads or writes: depth for depth formats (the stencil is not copied).
VkImageAspectFlags copy_aspect(const Texture* texture) {
  return is_depth_format(format_of(texture)) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// A command's precondition: when it does not hold, the message goes out through the assertion path and the
// recording is refused (the command records nothing, so the submission must not run without it).
bool recordable(CommandBuffer* cmd, bool condition, const char* message) {
  // The command goes on only when the assertion macro answers true. Otherwise refuse_recording
  // marks the whole command buffer, so callers return at once and record nothing of the operation.
  if (QOR_ASSERT_MSG(condition, message)) return true;
  refuse_recording(cmd);
  return false;
}

bool buffer_holds(const GraphicsBuffer* buffer, uint64_t offset, uint64_t bytes) {
  // `offset <= mSize` is tested before `mSize - offset` so the subtraction cannot wrap. A zero
  // byte count answers false, so the 0 that layer_mip_regions gives for a missing layer or mip is
  // refused here. For example, a 255-byte buffer cannot hold a 256-byte mip at offset 0.
  return bytes > 0 && offset <= buffer->mSize && bytes <= buffer->mSize - offset;
}

// The region of one colour mip of one layer, d texels deep, tightly packed at `offset` in the buffer.
VkBufferImageCopy colour_region(uint64_t offset, uint32_t mip, uint32_t layer, uint32_t w, uint32_t h, uint32_t d) {
  // Zero-initialising leaves bufferRowLength and bufferImageHeight at 0, which Vulkan reads as
  // rows and slices packed to the image extent.
  VkBufferImageCopy region = {};
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
  region.imageExtent = {w, h, d};
  return region;
}

// Regions between a buffer and one (layer, mip) of a texture: one for single-plane formats, two (luma then
// interleaved chroma, the second right after the first) for NV12. Answers the bytes they cover; 0 when the
// layer or mip lies outside the texture.
uint64_t layer_mip_regions(const Texture* texture, uint32_t layer, uint32_t mip, uint64_t offset, VkBufferImageCopy* regions,
                           uint32_t* regionCount) {
  const bool is3D = texture->mDimension == ETextureDimension::Tex3D;
  // Returns before touching `regions` or `*regionCount`, so callers must start the count at 0 and
  // must not record on a 0 answer. `regions` must have room for two entries.
  if (mip >= texture->mMips || layer >= image_layer_count(texture)) return 0;
  const uint32_t w = mip_size(texture->mWidth, mip), h = mip_size(texture->mHeight, mip);
  const VkFormat format = format_of(texture);
  // NV12 case: for a 4x4 image the luma plane takes 16 bytes at `offset` and the 2x2 chroma plane
  // starts at offset + 16. The test reads 24 bytes for the whole image.
  if (is_multiplane_format(format)) {
    QOR_ASSERT_MSG(format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, "VulkanAPI: The API doesn't support this multiplane format.");
    regions[0] = {};
    regions[0].bufferOffset = offset;
    regions[0].bufferRowLength = w;
    regions[0].bufferImageHeight = h;
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, mip, layer, 1};
    regions[0].imageExtent = {w, h, 1};
    regions[1] = regions[0];
    // The chroma plane starts one byte per luma texel past the luma plane, so w * h bytes after
    // `offset`.
    regions[1].bufferOffset = offset + uint64_t(w) * h;
    regions[1].bufferRowLength = w / 2;
    regions[1].bufferImageHeight = h / 2;
    regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_PLANE_1_BIT;
    regions[1].imageExtent = {w / 2, h / 2, 1};
    *regionCount = 2;
    return get_copy_byte_size(w, h, format);
  }
  // Only 3D textures have depth, and it halves per mip like width and height. Every other
  // dimension copies one slice of one layer.
  const uint32_t d = is3D ? mip_size(texture->mDepth, mip) : 1;
  regions[0] = {};
  regions[0].bufferOffset = offset;
  regions[0].imageSubresource = {copy_aspect(texture), mip, layer, 1};
  regions[0].imageExtent = {w, h, d};
  *regionCount = 1;
  return get_copy_byte_size(w, h, format) * d;
}

// The buffer-to-texture copy of a prepared region list, between the two transitions of an upload.
void record_upload(CommandBuffer* cmd, GraphicsBuffer* buffer, Texture* texture, const VkBufferImageCopy* regions,
                   uint32_t count) {
  // The image is moved to TRANSFER_DST_OPTIMAL for the copy and then left in GENERAL, which is the
  // layout an upload is expected to leave.
  transition_texture(cmd, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(cmd->mCommandBuffer, buffer->mBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count,
                         regions);
  transition_texture(cmd, texture, VK_IMAGE_LAYOUT_GENERAL);
}

// Unlike an upload, a readback leaves the texture in TRANSFER_SRC_OPTIMAL. The next operation that
// needs another layout transitions it from there.
void record_readback(CommandBuffer* cmd, Texture* texture, GraphicsBuffer* buffer, const VkBufferImageCopy* regions,
                     uint32_t count) {
  transition_texture(cmd, texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  vkCmdCopyImageToBuffer(cmd->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->mBuffer, count,
                         regions);
}

// Copies a region of one mip of layer 0 between two textures (or two mips of one texture).
void copy_between(CommandBuffer* cmd, Texture* source, uint32_t sourceMip, Texture* destination, uint32_t destinationMip) {
  const VkFormat sf = format_of(source), df = format_of(destination);
  // Formats count as compatible when their copy texel sizes are equal and non-zero. Both must be
  // depth formats or neither, and depth formats must match exactly. Sample counts must match and
  // both formats must be single-plane. So RGBA8_UInt into R32_Float (4 bytes each) passes, while
  // RGBA8_UInt into RGBA16_Float (8 bytes) is refused.
  const bool compatible = get_copy_texel_bytes(sf) != 0 && get_copy_texel_bytes(sf) == get_copy_texel_bytes(df) &&
                          is_depth_format(sf) == is_depth_format(df) && (!is_depth_format(sf) || sf == df) &&
                          source->mSampleCount == destination->mSampleCount && is_single_plane_format(sf) &&
                          is_single_plane_format(df);
  if (!recordable(cmd, compatible, "Vulkan API: The textures cannot be copied into each other.")) return;
  if (!recordable(cmd, sourceMip < source->mMips && destinationMip < destination->mMips, kCopyOutside)) return;
  // A copy of a mip onto itself within one texture is refused as outside.
  if (source == destination && !recordable(cmd, sourceMip != destinationMip, kCopyOutside)) return;
  const uint32_t sw = mip_size(source->mWidth, sourceMip), sh = mip_size(source->mHeight, sourceMip);
  const uint32_t dw = mip_size(destination->mWidth, destinationMip), dh = mip_size(destination->mHeight, destinationMip);
  VkImageCopy region = {};
  region.srcSubresource = {copy_aspect(source), sourceMip, 0, 1};
  region.dstSubresource = {copy_aspect(destination), destinationMip, 0, 1};
  // The region starts at texel (0,0) of both mips. Copying an 8x8 mip into a 4x4 one moves only
  // the top-left 4x4 texels.
  region.extent = {sw < dw ? sw : dw, sh < dh ? sh : dh, 1};  // what both mips hold
  VkImageLayout sourceLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destinationLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // The two transitions below would otherwise leave the shared image in the destination layout
  // while the copy names a different source layout.
  if (source == destination) sourceLayout = destinationLayout = VK_IMAGE_LAYOUT_GENERAL;  // one image, one layout
  // The source is transitioned first and the destination second, and each is left in the layout
  // named for it.
  transition_texture(cmd, source, sourceLayout);
  transition_texture(cmd, destination, destinationLayout);
  vkCmdCopyImage(cmd->mCommandBuffer, source->mImage, sourceLayout, destination->mImage, destinationLayout, 1, &region);
}

// A barrier that keeps the image in its layout: `srcAccess` writes of `srcStage` made available to `dstAccess` of
// every later command.
void barrier_in_layout(CommandBuffer* cmd, Texture* texture, VkImageAspectFlags aspect, uint32_t mips,
                       VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkAccessFlags dstAccess) {
  // Because oldLayout equals newLayout, this orders memory access without changing the layout, and
  // it covers every layer from mip 0 up to `mips`.
  VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = srcAccess;
  barrier.dstAccessMask = dstAccess;
  barrier.oldLayout = static_cast<VkImageLayout>(texture->mLayout);
  barrier.newLayout = barrier.oldLayout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = texture->mImage;
  barrier.subresourceRange = {aspect, 0, mips, 0, image_layer_count(texture)};
  // The destination stage is all commands, so every later command waits for the source stage.
  vkCmdPipelineBarrier(cmd->mCommandBuffer, srcStage, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                       &barrier);
  // The barrier counter is what the tests read to tell recorded barriers from skipped ones.
  ++cmd->mBarrierCount;
}

void image_barrier_in_place(CommandBuffer* cmd, Texture* texture) {
  // With no barrier here, the counter stays unchanged for a texture that was never written.
  if (texture->mLayout == VK_IMAGE_LAYOUT_UNDEFINED) return;  // nothing has written it yet
  const VkFormat format = format_of(texture);
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  // A depth format with stencil gets both aspects in one barrier.
  if (is_depth_format(format)) aspect = VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil_format(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  const VkAccessFlags shaderAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  // Shader reads and writes on both sides, from every stage, order the shader work before and
  // after this point on the whole image.
  barrier_in_layout(cmd, texture, aspect, texture->mMips, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, shaderAccess, shaderAccess);
}

// After a clear: its transfer write is made available to whatever comes next (a draw, a dispatch, another clear or
// a copy), whether or not the image changes layout before it.
void clear_write_barrier(CommandBuffer* cmd, Texture* texture, VkImageAspectFlags aspect, uint32_t mips) {
  // Only the transfer stage is waited on, because that is where a clear writes.
  barrier_in_layout(cmd, texture, aspect, mips, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

}  // namespace

// Builds one region per (layer, mip) in layer-then-mip order, each packed right after the previous
// one from `offset`. It answers the total bytes in `*byteCount`. For a cube of 8x8 RG16_Float with
// 3 mips, each layer takes 256 + 64 + 16 = 336 bytes, giving 18 regions and 2016 bytes. On false,
// `regions` may already hold some entries.
bool texture_upload_regions(const Texture* texture, uint64_t offset, Vector<VkBufferImageCopy>& regions, uint64_t* byteCount) {
  const VkFormat format = format_of(texture);
  uint64_t cursor = offset;
  if (texture->mDimension == ETextureDimension::Tex3D) {
    QOR_ASSERT_MSG(texture->mMips == 1, "Vulkan API: We only support single mip 3D textures.");
    // A 3D texture is one region covering its full depth at mip 0, layer 0.
    if (!regions.push_back(colour_region(offset, 0, 0, texture->mWidth, texture->mHeight, texture->mDepth))) return false;
    cursor += get_image_byte_size(texture->mWidth, texture->mHeight, format) * texture->mDepth;
  } else {
    for (uint32_t layer = 0; layer < upload_layer_count(texture); ++layer) {
      for (uint32_t mip = 0; mip < texture->mMips; ++mip) {
        const uint32_t w = mip_size(texture->mWidth, mip), h = mip_size(texture->mHeight, mip);
        const uint64_t bytes = get_image_byte_size(w, h, format);
        // A zero size marks a format with no upload size, so the whole upload is refused.
        if (bytes == 0) return false;
        if (!regions.push_back(colour_region(cursor, mip, layer, w, h, 1))) return false;
        cursor += bytes;
      }
    }
  }
  *byteCount = cursor - offset;
  // A zero total is reported as failure, the same as a failed push.
  return *byteCount > 0;
}

void cmdb_clear_render_texture(CommandBuffer* cmd, RenderTexture* target, const float4* color) {
  // `color` is checked for null here, before it is dereferenced below.
  if (!recordable(cmd, !is_depth_format(format_of(target)) && color != nullptr,
                      "Vulkan API: A depth render texture cannot be cleared with a colour."))
    return;
  // GENERAL is one of the two layouts vkCmdClearColorImage accepts. Keeping the image in it means
  // repeated clears need no transition.
  transition_texture(cmd, target, VK_IMAGE_LAYOUT_GENERAL);
  // The floats are written as float32, so an integer format takes their bits unchanged: 1.0f
  // becomes 0x3F800000 in R32_UInt.
  VkClearColorValue value;
  value.float32[0] = color->x;
  value.float32[1] = color->y;
  value.float32[2] = color->z;
  value.float32[3] = color->w;
  // Every mip and every layer are cleared.
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, target->mMips, 0, image_layer_count(target)};
  vkCmdClearColorImage(cmd->mCommandBuffer, target->mImage, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
  clear_write_barrier(cmd, target, VK_IMAGE_ASPECT_COLOR_BIT, target->mMips);
}

void cmdb_clear_depth_stencil(CommandBuffer* cmd, RenderTexture* target, float depth, uint8_t stencil) {
  const VkFormat format = format_of(target);
  if (!recordable(cmd, is_depth_format(format), "Vulkan API: A colour render texture cannot be cleared as depth.")) return;
  // Unlike a colour clear, the depth clear runs in TRANSFER_DST_OPTIMAL and leaves the image
  // there.
  transition_texture(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearDepthStencilValue value = {depth, stencil};
  // For a format with stencil, the stencil aspect is cleared together with depth.
  const VkImageAspectFlags aspect = VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil_format(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  // Only mip 0 of layer 0 is in the range.
  const VkImageSubresourceRange range = {aspect, 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(cmd->mCommandBuffer, target->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  clear_write_barrier(cmd, target, aspect, 1);
}

// Because the aspect includes stencil whenever the format has one, this also clears stencil to 0
// on combined formats.
void cmdb_clear_depth(CommandBuffer* cmd, RenderTexture* target, float depth) { vk_backend::cmdb_clear_depth_stencil(cmd, target, depth, 0); }

void cmdb_upload_constant_buffer(CommandBuffer* cmd, ConstantBuffer* cbuffer) {
  if (!recordable(cmd, cbuffer->mType == EConstantBufferType::Staged, "Vulkan API: Only staged constant buffers are uploaded."))
    return;
  // The copy comes from the staging buffer in the current staging slot.
  GraphicsBuffer* staging = cbuffer->mStaging[cbuffer->mStagingIndex];
  VkBufferCopy region = {0, 0, cbuffer->mSize};
  // With a zero size the copy is skipped, but the barrier below is still recorded.
  if (region.size > 0) vkCmdCopyBuffer(cmd->mCommandBuffer, staging->mBuffer, cbuffer->mBuffer->mBuffer, 1, &region);
  VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = cbuffer->mBuffer->mBuffer;
  barrier.size = VK_WHOLE_SIZE;
  // The uniform-buffer copy is made visible to shader and uniform reads in every later stage.
  vkCmdPipelineBarrier(cmd->mCommandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       1, &barrier, 0, nullptr);
  ++cmd->mBarrierCount;
}

void cmdb_copy_buffer(CommandBuffer* cmd, GraphicsBuffer* source, uint64_t sourceOffset, GraphicsBuffer* destination,
                      uint64_t destinationOffset, uint64_t size) {
  // An offset equal to the buffer size is refused, even for a copy that would clamp to nothing.
  if (!recordable(cmd, sourceOffset < source->mSize && destinationOffset < destination->mSize,
                      "Vulkan API: Copy outside the buffer."))
    return;
  // What both buffers hold past their offsets.
  if (size > source->mSize - sourceOffset) size = source->mSize - sourceOffset;
  if (size > destination->mSize - destinationOffset) size = destination->mSize - destinationOffset;
  // Only a requested size of 0 gets here, and it records nothing without refusing.
  if (size == 0) return;
  const VkBufferCopy region = {sourceOffset, destinationOffset, size};
  vkCmdCopyBuffer(cmd->mCommandBuffer, source->mBuffer, destination->mBuffer, 1, &region);
  transfer_write_barrier(cmd, destination);
}

void cmdb_copy_texture_to_buffer(CommandBuffer* cmd, Texture* texture, uint32_t layer, uint32_t mip, GraphicsBuffer* buffer,
                                 uint64_t offset) {
  // Two entries hold the two NV12 planes. Other formats use one.
  VkBufferImageCopy regions[2];
  uint32_t count = 0;
  const uint64_t bytes = layer_mip_regions(texture, layer, mip, offset, regions, &count);
  // A missing layer or mip answers 0 bytes and so fails here as well. In that case the texture's
  // layout is not touched.
  if (!recordable(cmd, buffer_holds(buffer, offset, bytes), kCopyOutside)) return;
  record_readback(cmd, texture, buffer, regions, count);
}

void cmdb_copy_buffer_to_texture(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture, uint32_t layer,
                                 uint32_t mip) {
  VkBufferImageCopy regions[2];
  uint32_t count = 0;
  const uint64_t bytes = layer_mip_regions(texture, layer, mip, offset, regions, &count);
  if (!recordable(cmd, buffer_holds(buffer, offset, bytes), kCopyOutside)) return;
  record_upload(cmd, buffer, texture, regions, count);
}

void cmdb_upload_texture_mips(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture, uint32_t mip) {
  // A mip outside the texture is refused before any size is computed.
  if (!recordable(cmd, mip < texture->mMips, kCopyOutside)) return;
  if (is_multiplane_format(format_of(texture))) {
    // A multiplane texture has a single layer, so this takes the two-plane path for layer 0.
    vk_backend::cmdb_copy_buffer_to_texture(cmd, buffer, offset, texture, 0, mip);
    return;
  }
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Vector<VkBufferImageCopy> regions(get_scratch_allocator());
  const uint32_t w = mip_size(texture->mWidth, mip), h = mip_size(texture->mHeight, mip);
  // Each layer's copy of this mip has the same size, so the layers are laid back to back in the
  // buffer. For 4x4 R32 texels (mip 1 of 8x8) that is 64 bytes per layer.
  const uint64_t levelBytes = get_image_byte_size(w, h, format_of(texture));
  if (levelBytes == 0) {
    // Refused without a message of its own.
    refuse_recording(cmd);  // a format without an upload size (reported by the size query)
    return;
  }
  uint64_t cursor = offset;
  for (uint32_t layer = 0; layer < upload_layer_count(texture); ++layer) {
    if (!regions.push_back(colour_region(cursor, mip, layer, w, h, 1))) {
      QOR_LOG_ERROR(kTag, "Vulkan API: Out of scratch memory for the copy regions of a texture upload.");
      refuse_recording(cmd);
      return;
    }
    cursor += levelBytes;
  }
  // The buffer is checked only after all regions are built, against the total of `levelBytes`
  // times the layer count.
  if (!recordable(cmd, buffer_holds(buffer, offset, cursor - offset), kCopyOutside)) return;
  record_upload(cmd, buffer, texture, regions.data(), regions.size());
}

void cmdb_upload_texture(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture) {
  if (is_multiplane_format(format_of(texture))) {
    vk_backend::cmdb_copy_buffer_to_texture(cmd, buffer, offset, texture, 0, 0);
    return;
  }
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Vector<VkBufferImageCopy> regions(get_scratch_allocator());
  uint64_t bytes = 0;
  // Region building fails only on a format without a size or when scratch memory runs out. That
  // refusal logs nothing here.
  if (!texture_upload_regions(texture, offset, regions, &bytes)) {
    refuse_recording(cmd);
    return;
  }
  // For example, an 8x8 RGBA8 texture with 2 mips needs 256 + 64 bytes, so a 255-byte buffer is
  // refused.
  if (!recordable(cmd, buffer_holds(buffer, offset, bytes), kCopyOutside)) return;
  record_upload(cmd, buffer, texture, regions.data(), regions.size());
}

void cmdb_copy_texture(CommandBuffer* cmd, Texture* source, Texture* destination) {
  // Mip 0 to mip 0, layer 0 only. The extent is the smaller of the two textures in each direction.
  copy_between(cmd, source, 0, destination, 0);
}

void cmdb_copy_texture_mip(CommandBuffer* cmd, Texture* source, uint32_t sourceMip, Texture* destination, uint32_t destinationMip) {
  copy_between(cmd, source, sourceMip, destination, destinationMip);
}

void cmdb_copy_render_texture_region_to_buffer(CommandBuffer* cmd, RenderTexture* source, uint32_t layer, const int2* regionOffset,
                                               const int2* regionExtent, GraphicsBuffer* buffer, uint64_t offset,
                                               uint32_t rowLength) {
  // vkCmdCopyImageToBuffer takes single-sampled images only.
  if (!recordable(cmd, source->mSampleCount == ESampleCount::Count1,
                      "Vulkan API: A multisampled render texture cannot be copied to a buffer."))
    return;
  // A null offset or extent becomes zero. A zero extent then fails the `size > 0` test, so both
  // pointers are in effect required.
  const int2 at = regionOffset != nullptr ? *regionOffset : int2{};
  const int2 size = regionExtent != nullptr ? *regionExtent : int2{};
  // The sums are widened to 64 bits so a large offset plus extent cannot overflow int. A non-zero
  // row length must be at least the region width.
  const bool inside = layer < image_layer_count(source) && at.x >= 0 && at.y >= 0 && size.x > 0 && size.y > 0 &&
                      int64_t(at.x) + size.x <= source->mWidth && int64_t(at.y) + size.y <= source->mHeight &&
                      (rowLength == 0 || rowLength >= uint32_t(size.x));
  if (!recordable(cmd, inside, kCopyOutside)) return;
  const uint64_t texel = get_copy_texel_bytes(format_of(source));
  // The last row needs only its own width. For a 3x2 region with row length 5 that is 5 + 3 = 8
  // texels, while packed it is 6.
  const uint64_t rows = rowLength == 0 ? uint64_t(size.x) * size.y : uint64_t(rowLength) * (size.y - 1) + size.x;
  if (!recordable(cmd, buffer_holds(buffer, offset, rows * texel), kCopyOutside)) return;
  VkBufferImageCopy region = {};
  region.bufferOffset = offset;
  region.bufferRowLength = rowLength;
  // The image height is 0 (packed) when rows are packed. A 2D region of one slice never reads it
  // beyond that.
  region.bufferImageHeight = rowLength == 0 ? 0 : uint32_t(size.y);
  // Only mip 0 of the chosen layer is read.
  region.imageSubresource = {copy_aspect(source), 0, layer, 1};
  region.imageOffset = {at.x, at.y, 0};
  region.imageExtent = {uint32_t(size.x), uint32_t(size.y), 1};
  record_readback(cmd, source, buffer, &region, 1);
}

void cmdb_copy_render_texture_to_buffer(CommandBuffer* cmd, RenderTexture* source, uint32_t layer, GraphicsBuffer* buffer,
                                        uint64_t offset) {
  const int2 at = {0, 0};
  // The whole of mip 0, tightly packed, so the buffer needs width times height texels past
  // `offset`.
  const int2 size = {int32_t(source->mWidth), int32_t(source->mHeight)};
  vk_backend::cmdb_copy_render_texture_region_to_buffer(cmd, source, layer, &at, &size, buffer, offset, 0);
}

void cmdb_buffer_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
  VkBufferMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  // The video-encode access masks are used only when the buffer is a bitstream and the device
  // supports video encode. A bitstream buffer on any other device takes the general branch.
  const bool video = (buffer->mFlags & uint32_t(EBufferFlags::VideoBitstream)) &&
                     (cmd->mDevice->mFeatures & uint32_t(EDeviceFeatures::VideoEncode));
  if (video) {
    barrier.srcAccessMask = VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
  } else {
    // Transfers on either side too: a dispatch is often followed by a copy of its output (a readback) or
    // preceded by a copy into its input, and those need the writes made visible as well.
    barrier.srcAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                            VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // Indirect buffers are also made visible to indirect command reads, since a draw or dispatch
    // may read its arguments from them.
    if (buffer->mFlags & uint32_t(EBufferFlags::Indirect)) barrier.dstAccessMask |= VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
  }
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer->mBuffer;
  barrier.size = VK_WHOLE_SIZE;
  // The execution dependency spelled out for every resource as well (no access scope): a buffer barrier's stages
  // already order all earlier work before all later work, and tools that track hazards per resource see it so.
  VkMemoryBarrier2 execution = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  execution.srcStageMask = barrier.srcStageMask;
  execution.dstStageMask = barrier.dstStageMask;
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &execution;
  dependency.bufferMemoryBarrierCount = 1;
  dependency.pBufferMemoryBarriers = &barrier;
  // The call goes through the device's own function table, using the synchronization2 form with
  // both barriers in one dependency.
  cmd->mDevice->mCore.vkCmdPipelineBarrier2(cmd->mCommandBuffer, &dependency);
  ++cmd->mBarrierCount;
}

// A texture whose layout is still undefined gets no barrier.
void cmdb_texture_barrier(CommandBuffer* cmd, Texture* texture) { image_barrier_in_place(cmd, texture); }
void cmdb_render_texture_barrier(CommandBuffer* cmd, RenderTexture* texture) { image_barrier_in_place(cmd, texture); }

}  // namespace qor::vk_backend
