// Command buffers and the recording helpers shared by every recording operation. A CommandBuffer owns its own
// pool and one primary Vulkan command buffer and carries the recording state the commands share. It cycles
// begin, record, end, submit, wait; callers wait for the queue before the next begin. Texture records track
// one current layout for the whole image: transition_image_layout moves it and records nothing when the
// layout already matches, so repeated use of an image in the right layout costs no barrier. Layouts move at
// record time and the command buffer keeps what each held before; a submission that is not made puts them
// back, so the recorded layouts stay those of the work the GPU ran. A command that records nothing of what it
// was asked (its pipeline, descriptor sets or arguments refused) marks the recording refused, and the
// submission of a refused recording is itself refused (and counted, see gfx/gpu_submit.h).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class Allocator;

// A word of backend state the recording moved (an image's layout, a time query's pending mark) and the value
// it held before.
struct LayoutChange {
  uint32_t* layout = nullptr;
  uint32_t before = 0;
};

struct CommandBuffer {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkCommandPool mPool = VK_NULL_HANDLE;
  VkCommandBuffer mCommandBuffer = VK_NULL_HANDLE;
  uint32_t mUseCount = 0;  // incremented by every begin (wrapping)
  int32_t mRenderAreaX = 0, mRenderAreaY = 0;
  uint32_t mRenderAreaWidth = 0, mRenderAreaHeight = 0;
  RenderTexture* mRenderTargets[4] = {};
  uint32_t mRenderTargetCount = 0xFFFFFFFFu;  // 0xFFFFFFFF until the first begin
  bool mPresent = false;
  SwapChain* mPresentSwapChain = nullptr;
  uint32_t mBarrierCount = 0;  // pipeline barriers recorded since the last begin
  bool mRecordingRefused = false;  // a command since the last begin recorded nothing: the submission is refused
  Vector<LayoutChange> mLayoutChanges{nullptr};  // in recording order, since the last begin or submission
};

namespace vk_backend {

// Marks the recording refused (a command recorded nothing of what it was asked, after its own report): its
// submission will be refused. Nothing happens for a null command buffer.
void refuse_recording(CommandBuffer* cmd);
// Stores a layout the recording gives an image, keeping the one it replaces so that a submission that is not
// made can put it back. When that cannot be kept the recording is refused.
void record_layout(CommandBuffer* cmd, uint32_t* layout, VkImageLayout newLayout);
// As record_layout, for any other word of state that only the recorded work makes true once it runs (a time
// query is pending only when the commands that write its timestamps were submitted).
void record_state(CommandBuffer* cmd, uint32_t* word, uint32_t value);
// After a submission that was not made: every layout the recording moved gets back what it held before it.
void restore_recorded_layouts(CommandBuffer* cmd);

// Moves an image to a new layout with one image barrier over the given mips and layers (nothing when the
// layout already matches) and stores the new layout. The barrier waits for the work the old layout implies
// and holds back the work the new one is for.
void transition_image_layout(CommandBuffer* cmd, VkImage image, uint32_t levelCount, uint32_t layerCount,
                             uint32_t* currentLayout, VkImageLayout newLayout, bool depthAspect, bool stencilAspect);
// The same for a whole texture or render texture record (all mips, all layers, aspect from its format).
void transition_texture(CommandBuffer* cmd, Texture* texture, VkImageLayout newLayout);
// Makes transfer writes into the whole buffer visible to every later command.
void transfer_write_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer);

// The copy regions of a whole-texture upload from `offset`: layers outer, mips inner, packed without gaps, each
// level get_image_byte_size bytes (a 3D texture: one region of mip 0). Writes the bytes the upload reads;
// false when a level has no upload size (the format is reported) and then no region is usable.
bool texture_upload_regions(const Texture* texture, uint64_t offset, Vector<VkBufferImageCopy>& regions,
                            uint64_t* byteCount);

}  // namespace vk_backend
}  // namespace qor
