// Queue records and submission: every submission signals the queue's fence and is consumed by exactly one
// wait. A queue remembers whether a submission is pending, so a wait without one returns at once (instead of
// waiting forever on a fence nothing will signal) and a second submission first waits for the first. Every
// submission that is not made and every failed wait is counted for submit_and_wait (gfx/gpu_submit.h). A
// recording a command refused is not submitted; a submission that is not made puts back the image layouts
// its recording moved, and one that is made keeps them. A swap-chain image whose presenting submission is not
// made stays acquired for the next frame (see SwapChain::mHeldImage).
#include <atomic>

#include "core/log.h"
#include "gfx/gpu_submit.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "gfx/vulkan/vk_window.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";

std::atomic<bool> gFailNextSubmission{false};
std::atomic<int64_t> gSubmissionsBeforeFailure{-1};  // -1: none armed

// Whether the test switches refuse this submission (each refuses once).
bool refuse_submission() {
  if (gFailNextSubmission.exchange(false)) return true;
  const int64_t left = gSubmissionsBeforeFailure.load();
  if (left < 0) return false;
  gSubmissionsBeforeFailure.store(left - 1);
  return left == 0;
}

// Waits for the pending submission and makes the fence ready for the next one.
void consume_fence(CommandQueue* queue) {
  const VkDevice device = queue->mDevice->mLogicalDevice;
  const VkResult waited = vkWaitForFences(device, 1, &queue->mFence, VK_TRUE, UINT64_MAX);
  if (!vk_check(waited, "Vulkan API: Failed to wait on fence.")) note_failed_queue_operation();
  const VkResult reset = vkResetFences(device, 1, &queue->mFence);
  if (!vk_check(reset, "Vulkan API: Failed to reset fence.")) note_failed_queue_operation();
  queue->mPending = false;
}

}  // namespace

void testing::fail_next_submission() { gFailNextSubmission.store(true); }
void testing::fail_submission_after(uint32_t successfulSubmissions) { gSubmissionsBeforeFailure.store(successfulSubmissions); }

void init_command_queue(GraphicsDevice* device, CommandQueue& queue, uint32_t family, uint32_t index) {
  const VkAllocationCallbacks* callbacks = get_allocation_callbacks();
  queue.mDevice = device;
  queue.mFrameIndex = 0;
  queue.mImageIndex = 0;
  queue.mPending = false;
  vkGetDeviceQueue(device->mLogicalDevice, family, index, &queue.mQueue);
  VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  const VkResult created = vkCreateFence(device->mLogicalDevice, &fenceInfo, callbacks, &queue.mFence);
  if (vk_check(created, "Vulkan API: Failed to create fence.")) {
    const VkResult reset = vkResetFences(device->mLogicalDevice, 1, &queue.mFence);
    vk_check(reset, "Vulkan API: Failed to reset fence.");
  } else {
    queue.mFence = VK_NULL_HANDLE;
  }
  const VkSemaphoreCreateInfo semaphoreInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (uint32_t i = 0; i < kFramesInFlight; ++i) {
    const VkResult image = vkCreateSemaphore(device->mLogicalDevice, &semaphoreInfo, callbacks, &queue.mImageAvailable[i]);
    if (!vk_check(image, "Vulkan API: Failed to create an image semaphore.")) queue.mImageAvailable[i] = VK_NULL_HANDLE;
    const VkResult render = vkCreateSemaphore(device->mLogicalDevice, &semaphoreInfo, callbacks, &queue.mRenderFinished[i]);
    if (!vk_check(render, "Vulkan API: Failed to create a render semaphore.")) queue.mRenderFinished[i] = VK_NULL_HANDLE;
  }
}

void destroy_command_queue(CommandQueue& queue) {
  if (queue.mDevice == nullptr) return;
  const VkDevice device = queue.mDevice->mLogicalDevice;
  const VkAllocationCallbacks* callbacks = get_allocation_callbacks();
  if (queue.mQueue != VK_NULL_HANDLE) vkQueueWaitIdle(queue.mQueue);
  vkDestroyFence(device, queue.mFence, callbacks);
  for (uint32_t i = 0; i < kFramesInFlight; ++i) {
    vkDestroySemaphore(device, queue.mImageAvailable[i], callbacks);
    vkDestroySemaphore(device, queue.mRenderFinished[i], callbacks);
  }
  queue.mFence = VK_NULL_HANDLE;
  queue.mPending = false;
}

CommandQueue* request_command_queue(GraphicsDevice* device, EQueueType type, uint32_t index) {
  Vector<CommandQueue>* queues = nullptr;
  if (type == EQueueType::Graphics) queues = &device->mGraphicsQueues;
  if (type == EQueueType::VideoEncode) queues = &device->mVideoEncodeQueues;
  if (queues == nullptr || queues->empty()) return nullptr;
  // A queue index the family lacks gets the family's last queue (drivers may offer a single queue).
  const uint32_t last = queues->size() - 1;
  return &(*queues)[index < last ? index : last];
}

void submit_command_buffer(CommandQueue* queue, CommandBuffer* cmd) {
  if (!QOR_ASSERT_MSG(queue != nullptr && queue->mQueue != VK_NULL_HANDLE && queue->mFence != VK_NULL_HANDLE,
                      "Vulkan API: Submission to a null queue.")) {
    note_failed_queue_operation();
    if (cmd != nullptr) restore_recorded_layouts(cmd);
    return;
  }
  if (!QOR_ASSERT_MSG(cmd != nullptr && cmd->mCommandBuffer != VK_NULL_HANDLE, "Vulkan API: Failed to submit command buffer.")) {
    note_failed_queue_operation();
    return;
  }
  if (!QOR_ASSERT_MSG(!queue->mPending, "Vulkan API: Submission before the previous one was waited for."))
    consume_fence(queue);
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd->mCommandBuffer;
  SwapChain* swapChain = cmd->mPresent ? cmd->mPresentSwapChain : nullptr;
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  if (swapChain != nullptr) {
    // The acquisition signalled the swap chain queue's frame slot; the image's own semaphore hands the
    // finished image to the presentation.
    CommandQueue* owner = swapChain->mQueue;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &owner->mImageAvailable[owner->mFrameIndex];
    submit.pWaitDstStageMask = &waitStage;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &swapChain->mRenderFinished[owner->mImageIndex];
  }
  if (cmd->mRecordingRefused) {
    // The commands that recorded nothing said why; running the rest would answer with stale results.
    QOR_LOG_ERROR(kTag, "Vulkan API: A command of the command buffer was not recorded; the command buffer is not submitted.");
    queue->mPending = false;
  } else {
    // The test switch stands in for a driver that refuses the submission.
    const VkResult result = refuse_submission() ? VK_ERROR_DEVICE_LOST
                                                : vkQueueSubmit(queue->mQueue, 1, &submit, queue->mFence);
    queue->mPending = vk_check(result, "Vulkan API: Failed to submit command buffer.");
  }
  if (queue->mPending) {
    cmd->mLayoutChanges.clear();  // the GPU runs the recorded transitions
  } else {
    note_failed_queue_operation();
    restore_recorded_layouts(cmd);
  }
  if (swapChain != nullptr && queue->mPending) {
    swapChain->mHeldImage = SwapChain::kNoHeldImage;  // the submission waits on the acquisition
    present_swap_chain_image(queue, swapChain);
  }
  // Otherwise nothing will signal the image's render-finished semaphore, so it is not presented: the swap chain
  // keeps the image, still acquired with its semaphore signalled, and the next frame draws into it again.
  cmd->mPresent = false;
  cmd->mPresentSwapChain = nullptr;
}

void wait_command_queue(CommandQueue* queue) {
  if (!QOR_ASSERT_MSG(queue != nullptr && queue->mFence != VK_NULL_HANDLE, "Vulkan API: Waiting on a null queue.")) {
    note_failed_queue_operation();
    return;
  }
  if (!queue->mPending) return;  // nothing was submitted, so nothing will signal the fence
  consume_fence(queue);
}

}  // namespace qor::vk_backend
