// Command buffers (one pool and one primary buffer each) and the layout-transition and buffer-barrier helpers
// every recording operation uses. Transitions record the classic (synchronization 1) image barrier; the source
// side waits for the work the old layout implies, the destination side holds back the work the new layout is
// for, so a transition also orders the image's writes before its next use. Every layout a recording moves is
// kept with its previous value until the submission, which either keeps the new layouts or puts the old back.
#include "gfx/vulkan/vk_command_buffer.h"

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

constexpr const char* kTag = "Vulkan API";

// The pipeline stages and memory accesses that one side of a barrier covers: the stage feeds the
// barrier's stage mask and the access feeds its access mask.
struct SyncScope {
  VkPipelineStageFlags stage;
  VkAccessFlags access;
};

// What must finish before the image leaves its old layout.
SyncScope source_scope(VkImageLayout oldLayout) {
  // An UNDEFINED image has no contents to keep, so nothing is waited for. TRANSFER_SRC was only
  // read, so the barrier waits on the transfer stage but has no writes to make available.
  switch (oldLayout) {
    case VK_IMAGE_LAYOUT_UNDEFINED: return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, 0};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
              VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    default: return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT};  // GENERAL: any writer
  }
}

// What waits for the image in its new layout.
SyncScope destination_scope(VkImageLayout newLayout) {
  // Each new layout holds back only the stage that will use the image. For example, TRANSFER_DST
  // to COLOR_ATTACHMENT lets color output start only once the transfer write is visible to
  // attachment reads and writes.
  switch (newLayout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
              VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_GENERAL:
      return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    // Bottom of pipe with no access holds back no later stage of the queue.
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR: return {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    default: return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT};  // shader-read layouts
  }
}

}  // namespace

// Only the flag is set: what was already recorded stays in the Vulkan command buffer, and
// begin_command_buffer clears the flag.
void refuse_recording(CommandBuffer* cmd) {
  if (cmd != nullptr) cmd->mRecordingRefused = true;
}

void record_state(CommandBuffer* cmd, uint32_t* word, uint32_t value) {
  // An unchanged value adds no entry, so recording the same layout again costs nothing to restore.
  if (*word == value) return;
  // The entry keeps the word's address, so the word must stay alive until the submission, because
  // restore_recorded_layouts writes through this pointer.
  if (!cmd->mLayoutChanges.push_back(LayoutChange{word, *word})) {
    // The word stays as the GPU last saw it: this recording will not run.
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the image layouts of a recording; its submission is refused.");
    refuse_recording(cmd);
    return;
  }
  *word = value;
}

// Layouts are stored as plain words so that images and other state share one change list.
void record_layout(CommandBuffer* cmd, uint32_t* layout, VkImageLayout newLayout) {
  record_state(cmd, layout, uint32_t(newLayout));
}

void restore_recorded_layouts(CommandBuffer* cmd) {
  // Newest first: an image moved several times ends with what it held before the first move.
  for (uint32_t i = cmd->mLayoutChanges.size(); i > 0; --i) {
    // For an image moved UNDEFINED to COLOR_ATTACHMENT to TRANSFER_SRC, the list holds the befores
    // UNDEFINED and COLOR_ATTACHMENT. Walking back writes COLOR_ATTACHMENT and then UNDEFINED.
    const LayoutChange& change = cmd->mLayoutChanges[i - 1];
    *change.layout = change.before;
  }
  // Cleared so that a later restore cannot apply these entries a second time.
  cmd->mLayoutChanges.clear();
}

// Base mip and base layer stay zero from the value-initialised barrier, so the range always starts
// at the first mip and layer.
void transition_image_layout(CommandBuffer* cmd, VkImage image, uint32_t levelCount, uint32_t layerCount,
                             uint32_t* currentLayout, VkImageLayout newLayout, bool depthAspect, bool stencilAspect) {
  const VkImageLayout oldLayout = static_cast<VkImageLayout>(*currentLayout);
  // Equal layouts record no barrier and no change entry, so the barrier count and the change list
  // stay as they were.
  if (oldLayout == newLayout) return;
  VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  // Both families are ignored, so the barrier moves no queue-family ownership.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // stencilAspect only counts together with depthAspect; without depth, the barrier covers the
  // color aspect.
  barrier.subresourceRange.aspectMask =
      depthAspect ? (VK_IMAGE_ASPECT_DEPTH_BIT | (stencilAspect ? VK_IMAGE_ASPECT_STENCIL_BIT : 0)) : VK_IMAGE_ASPECT_COLOR_BIT;
  barrier.subresourceRange.levelCount = levelCount;
  barrier.subresourceRange.layerCount = layerCount;
  const SyncScope source = source_scope(oldLayout);
  const SyncScope destination = destination_scope(newLayout);
  barrier.srcAccessMask = source.access;
  barrier.dstAccessMask = destination.access;
  // One image barrier and no memory or buffer barriers, with the stage masks taken from the two
  // scopes and no dependency flags.
  vkCmdPipelineBarrier(cmd->mCommandBuffer, source.stage, destination.stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  ++cmd->mBarrierCount;
  // The layout is stored at record time; a submission that is not made undoes this through
  // restore_recorded_layouts.
  record_layout(cmd, currentLayout, newLayout);
}

// Only depth formats are checked for stencil, so a color format never gets the stencil aspect.
void transition_texture(CommandBuffer* cmd, Texture* texture, VkImageLayout newLayout) {
  const VkFormat format = static_cast<VkFormat>(texture->mFormat);
  const bool depth = is_depth_format(format);
  transition_image_layout(cmd, texture->mImage, texture->mMips, image_layer_count(texture), &texture->mLayout, newLayout,
                          depth, depth && has_stencil_format(format));
}

// Source side is transfer writes; destination side is every stage with any memory read or write,
// so any later use of the buffer sees the copied bytes.
void transfer_write_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
  VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer->mBuffer;
  // VK_WHOLE_SIZE from offset zero covers the buffer whatever its size.
  barrier.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd->mCommandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                       nullptr, 1, &barrier, 0, nullptr);
  ++cmd->mBarrierCount;
}

// Only Graphics and VideoEncode map to a family. Any other type is reported, stays on family 0,
// and creation goes on with it.
CommandBuffer* create_command_buffer(GraphicsDevice* device, EQueueType type) {
  uint32_t family = 0;
  switch (type) {
    case EQueueType::Graphics: family = device->mGraphicsFamily; break;
    case EQueueType::VideoEncode: family = device->mVideoEncodeFamily; break;
    default: QOR_ASSERT_MSG(false, "VulkanAPI: Unsupported command buffer type."); break;
  }
  // 0xFFFFFFFF marks a family the device lacks. Nothing has been allocated at this point, so the
  // call just answers null.
  if (!QOR_ASSERT_MSG(family != 0xFFFFFFFFu, "Vulkan API: The device has no queue family for this command buffer type."))
    return nullptr;
  Allocator* allocator = get_graphics_allocator();
  CommandBuffer* cmd = new_object<CommandBuffer>(allocator);
  // A missing record is reported by check_record, and nothing else has been made yet.
  if (!check_record(cmd, "command buffer")) return nullptr;
  cmd->mAllocator = allocator;
  cmd->mDevice = device;
  // The change list allocates from the same graphics allocator as the record.
  cmd->mLayoutChanges.mAllocator = allocator;

  VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The reset flag lets begin_command_buffer reset this one buffer on each begin instead of the
  // whole pool.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = family;
  const VkResult pool = vkCreateCommandPool(device->mLogicalDevice, &poolInfo, get_allocation_callbacks(), &cmd->mPool);
  if (!vk_check(pool, "Failed to create the command pool")) {
    // Nulled before the shared teardown so destroy_command_buffer skips the pool. mCommandBuffer
    // is still null from the record's defaults.
    cmd->mPool = VK_NULL_HANDLE;
    vk_backend::destroy_command_buffer(cmd);
    return nullptr;
  }
  VkCommandBufferAllocateInfo allocateInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocateInfo.commandPool = cmd->mPool;
  allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocateInfo.commandBufferCount = 1;
  const VkResult allocated = vkAllocateCommandBuffers(device->mLogicalDevice, &allocateInfo, &cmd->mCommandBuffer);
  if (!vk_check(allocated, "Failed to create the command buffer")) {
    // Nulled so the teardown frees no command buffer but still destroys the pool.
    cmd->mCommandBuffer = VK_NULL_HANDLE;
    vk_backend::destroy_command_buffer(cmd);
    return nullptr;
  }
  return cmd;
}

// Null is accepted. Teardown runs in reverse order of creation: the buffer goes back to its pool,
// then the pool is destroyed, then the record returns to the allocator it came from.
void destroy_command_buffer(CommandBuffer* cmd) {
  if (cmd == nullptr) return;
  const VkDevice device = cmd->mDevice->mLogicalDevice;
  if (cmd->mCommandBuffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device, cmd->mPool, 1, &cmd->mCommandBuffer);
  if (cmd->mPool != VK_NULL_HANDLE) vkDestroyCommandPool(device, cmd->mPool, get_allocation_callbacks());
  delete_object(cmd->mAllocator, cmd);
}

void begin_command_buffer(CommandBuffer* cmd) {
  ++cmd->mUseCount;
  // Targets and presentation are cleared, but the render area keeps what the previous recording
  // set.
  for (RenderTexture*& target : cmd->mRenderTargets) target = nullptr;
  // Zero replaces the starting 0xFFFFFFFF, so only a record that was never begun shows that value.
  cmd->mRenderTargetCount = 0;
  cmd->mPresent = false;
  cmd->mPresentSwapChain = nullptr;
  cmd->mBarrierCount = 0;
  // A refusal lasts one recording: the flag is cleared before this begin can set it again.
  cmd->mRecordingRefused = false;
  // A recording that was never submitted keeps the layouts it recorded (the images it moved may be gone since).
  cmd->mLayoutChanges.clear();
  vkResetCommandBuffer(cmd->mCommandBuffer, 0);  // a failed reset fails the begin that follows
  VkCommandBufferBeginInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  const VkResult begun = vkBeginCommandBuffer(cmd->mCommandBuffer, &info);
  // A failed begin refuses the recording, so nothing recorded after it is submitted.
  if (!vk_check(begun, "Failed to reset the command buffer.")) refuse_recording(cmd);
}

void end_command_buffer(CommandBuffer* cmd) {
  const VkResult ended = vkEndCommandBuffer(cmd->mCommandBuffer);
  // The same holds for the end: a buffer that could not be closed is refused and not submitted.
  if (!vk_check(ended, "Failed to close command buffer.")) refuse_recording(cmd);
}

}  // namespace qor::vk_backend
