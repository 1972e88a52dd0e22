// Queue-family ownership transfers for the video path: a buffer or texture written by one queue family and
// read by another (the encoder's NV12 source: graphics then video encode; the bitstream: video encode then
// graphics) is released by a barrier in a command buffer of the first family and acquired by the same barrier
// in one of the second, submitted after it. Layouts do not change in a transfer (each side transitions on its
// own queue), so release and acquire carry the texture's recorded layout on both sides. Where both queue types
// share one family nothing is recorded: ownership does not move. A texture about to be overwritten whole needs
// no transfer back: cmdb_discard_texture makes its next transition start from the undefined layout, which takes
// it over for any family (and holds whatever a recording that never ran left recorded as its layout).
#include "core/log.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

uint32_t queue_family(const GraphicsDevice* device, EQueueType type) {
  return type == EQueueType::VideoEncode ? device->mVideoEncodeFamily : device->mGraphicsFamily;
}

// The two families of a transfer; false (nothing to record) when they are one family or a record is missing.
bool transfer_families(CommandBuffer* cmd, const void* resource, EQueueType from, EQueueType to, uint32_t* source,
                       uint32_t* destination) {
  if (!QOR_ASSERT_MSG(cmd != nullptr && resource != nullptr,
                      "Vulkan API: A queue-family transfer needs a command buffer and a resource."))
    return false;
  *source = queue_family(cmd->mDevice, from);
  *destination = queue_family(cmd->mDevice, to);
  return *source != *destination && *source != 0xFFFFFFFFu && *destination != 0xFFFFFFFFu;
}

// The release half waits for every earlier command and makes its writes available; the acquire half holds back
// every later command and makes them visible.
template <typename Barrier>
void set_side(Barrier& barrier, bool release) {
  barrier.srcStageMask = release ? VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT : VK_PIPELINE_STAGE_2_NONE;
  barrier.srcAccessMask = release ? VK_ACCESS_2_MEMORY_WRITE_BIT : VK_ACCESS_2_NONE;
  barrier.dstStageMask = release ? VK_PIPELINE_STAGE_2_NONE : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = release ? VK_ACCESS_2_NONE : (VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

void buffer_transfer(CommandBuffer* cmd, GraphicsBuffer* buffer, EQueueType from, EQueueType to, bool release) {
  uint32_t source = 0, destination = 0;
  if (!transfer_families(cmd, buffer, from, to, &source, &destination)) return;
  VkBufferMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  set_side(barrier, release);
  barrier.srcQueueFamilyIndex = source;
  barrier.dstQueueFamilyIndex = destination;
  barrier.buffer = buffer->mBuffer;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.bufferMemoryBarrierCount = 1;
  dependency.pBufferMemoryBarriers = &barrier;
  cmd->mDevice->mCore.vkCmdPipelineBarrier2(cmd->mCommandBuffer, &dependency);
}

void texture_transfer(CommandBuffer* cmd, Texture* texture, EQueueType from, EQueueType to, bool release) {
  uint32_t source = 0, destination = 0;
  if (!transfer_families(cmd, texture, from, to, &source, &destination)) return;
  VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  set_side(barrier, release);
  barrier.oldLayout = static_cast<VkImageLayout>(texture->mLayout);
  barrier.newLayout = barrier.oldLayout;
  barrier.srcQueueFamilyIndex = source;
  barrier.dstQueueFamilyIndex = destination;
  barrier.image = texture->mImage;
  const VkFormat format = static_cast<VkFormat>(texture->mFormat);
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  if (is_depth_format(format)) aspect = VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil_format(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  barrier.subresourceRange = {aspect, 0, texture->mMips, 0, image_layer_count(texture)};
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  cmd->mDevice->mCore.vkCmdPipelineBarrier2(cmd->mCommandBuffer, &dependency);
}

}  // namespace

void cmdb_release_buffer(CommandBuffer* cmd, GraphicsBuffer* buffer, EQueueType from, EQueueType to) {
  buffer_transfer(cmd, buffer, from, to, true);
}

void cmdb_acquire_buffer(CommandBuffer* cmd, GraphicsBuffer* buffer, EQueueType from, EQueueType to) {
  buffer_transfer(cmd, buffer, from, to, false);
}

void cmdb_release_texture(CommandBuffer* cmd, Texture* texture, EQueueType from, EQueueType to) {
  texture_transfer(cmd, texture, from, to, true);
}

void cmdb_acquire_texture(CommandBuffer* cmd, Texture* texture, EQueueType from, EQueueType to) {
  texture_transfer(cmd, texture, from, to, false);
}

void cmdb_discard_texture(CommandBuffer* cmd, Texture* texture) {
  if (!QOR_ASSERT_MSG(cmd != nullptr && texture != nullptr, "Vulkan API: Discarding a texture needs a command buffer and a texture."))
    return;
  record_layout(cmd, &texture->mLayout, VK_IMAGE_LAYOUT_UNDEFINED);
}

}  // namespace qor::vk_backend
