// Recording of render targets, viewports, draws (dynamic rendering, one self-contained pass per draw),
// dispatches, resolves, prepare-present and markers. A draw or dispatch binds its pipeline and the descriptor
// sets of the command buffer's current ring entry, then moves the ring on (draws always, dispatches when asked).
// Conditions that would make a command read a missing target or ring entry are reported and nothing of that
// command is recorded; the recording is then refused (refuse_recording), so its submission fails.
#include <cstring>

#include "core/allocator.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

// Log tag passed with every error and warning this file reports.
constexpr const char* kTag = "Vulkan API";

// The texture stores its format as a plain number; it is cast back to the VkFormat it holds.
VkFormat format_of(const Texture* texture) { return static_cast<VkFormat>(texture->mFormat); }

// Decides by the Vulkan format's enum name, which selects the allowed colour resolve mode further
// down.
bool is_integer_format(VkFormat format) {
  switch (format) {
// Each entry of the texture format table expands to a case that is true when the enum's spelled
// name contains UINT or SINT; for example VK_FORMAT_R32_UINT gives true, and a float format gives
// false.
#define QOR_TEXTURE_FORMAT(member, vkFormat, kind, uploadBytes, copyBytes) \
  case vkFormat: return std::strstr(#vkFormat, "UINT") != nullptr || std::strstr(#vkFormat, "SINT") != nullptr;
#include "gfx/texture_formats.inl"
#undef QOR_TEXTURE_FORMAT
    // Formats missing from the table count as non-integer, so a colour resolve of them averages.
    default: return false;
  }
}

// Stores up to four targets on the command buffer and moves each into the layout a later draw will
// attach it in; a null command buffer is ignored without a report.
void set_targets(CommandBuffer* cmd, RenderTexture* const* targets, uint32_t count) {
  if (cmd == nullptr) return;
  // Slots at or past count are cleared so no target from an earlier call lingers; with count 2,
  // slots 2 and 3 become null.
  for (uint32_t i = 0; i < 4; ++i) cmd->mRenderTargets[i] = i < count ? targets[i] : nullptr;
  cmd->mRenderTargetCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    RenderTexture* target = targets[i];
    if (target == nullptr) continue;  // reported by the draw that would use it
    // Only the last target may act as depth; a depth-format texture at an earlier index is still
    // moved to the colour layout.
    const bool depth = i + 1 == count && is_depth_format(format_of(target));
    transition_texture(cmd, target, depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
}

// Both load and store are kept so that each draw's own short pass neither clears nor drops what
// earlier draws wrote to the same target.
VkRenderingAttachmentInfo attachment(const Texture* target, VkImageLayout layout) {
  VkRenderingAttachmentInfo info = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  info.imageView = target->mView;
  info.imageLayout = layout;
  info.resolveMode = VK_RESOLVE_MODE_NONE;
  info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  return info;
}

// Begins the pass of one draw on the command buffer's targets. False (after the report) when a target is
// missing; nothing is recorded then.
bool begin_dynamic_rendering(CommandBuffer* cmd, const GraphicsPipeline* pipeline) {
  // The count comes from the last set_targets call, so targets must be set before any draw.
  const uint32_t count = cmd->mRenderTargetCount;
  if (!QOR_ASSERT_MSG(count != 0 && count != 0xFFFFFFFFu, "Vulkan API: The API expects at least one render target."))
    return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!QOR_ASSERT_MSG(cmd->mRenderTargets[i] != nullptr, "Vulkan API: Incoherence detected in the render target count."))
      return false;
  // The last target is the depth candidate, matching the rule in set_targets.
  const RenderTexture* last = cmd->mRenderTargets[count - 1];
  const VkFormat lastFormat = format_of(last);
  // Depth and stencil are attached only when the format has them and the pipeline tests them; a
  // depth target with depth testing off stays out of the pass.
  const bool useDepth = is_depth_format(lastFormat) && pipeline->mDesc.depthTest;
  const bool useStencil = has_stencil_format(lastFormat) && pipeline->mDesc.stencilTest;
  // A depth-format last target is never a colour attachment, whether or not the pipeline tests it.
  const uint32_t colorCount = is_depth_format(lastFormat) ? count - 1 : count;
  // Four entries cover the most targets set_targets accepts.
  VkRenderingAttachmentInfo colors[4];
  for (uint32_t i = 0; i < colorCount; ++i) colors[i] = attachment(cmd->mRenderTargets[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  // Built even when unused; it shares one attachment record between the depth and stencil slots,
  // because both live in one image.
  const VkRenderingAttachmentInfo depthStencil = attachment(last, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  // The render area comes from cmdb_set_viewport; before that call it holds whatever the command
  // buffer was given.
  info.renderArea.offset = {cmd->mRenderAreaX, cmd->mRenderAreaY};
  info.renderArea.extent = {cmd->mRenderAreaWidth, cmd->mRenderAreaHeight};
  info.layerCount = 1;
  info.colorAttachmentCount = colorCount;
  info.pColorAttachments = colorCount > 0 ? colors : nullptr;
  info.pDepthAttachment = useDepth ? &depthStencil : nullptr;
  info.pStencilAttachment = useStencil ? &depthStencil : nullptr;
  cmd->mDevice->mCore.vkCmdBeginRendering(cmd->mCommandBuffer, &info);
  return true;
}

// Sets the draw's dynamic state; false when the topology is none of the three (nothing is drawn then).
bool set_draw_state(CommandBuffer* cmd, EDrawTopology topology, bool wireframe) {
  // Polygon mode is set only when the device exposes the extension entry point; otherwise the
  // wireframe flag has no effect here.
  GraphicsDevice* device = cmd->mDevice;
  if (device->mDynamicState3.vkCmdSetPolygonModeEXT != nullptr)
    device->mDynamicState3.vkCmdSetPolygonModeEXT(cmd->mCommandBuffer, wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL);
  VkPrimitiveTopology vkTopology;
  switch (topology) {
    case EDrawTopology::Points: vkTopology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; break;
    case EDrawTopology::Lines: vkTopology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; break;
    case EDrawTopology::Triangles: vkTopology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; break;
    default:
      QOR_LOG_ERROR(kTag, "Vulkan API: Draw topology %u is none of points, lines and triangles; nothing was drawn.",
                    uint32_t(topology));
      return false;
  }
  // Topology is dynamic state, so one pipeline serves points, lines and triangles.
  device->mDynamicState3.vkCmdSetPrimitiveTopologyEXT(cmd->mCommandBuffer, vkTopology);
  return true;
}

// Everything of a draw up to the draw call itself; false when nothing more may be recorded.
bool begin_draw_unchecked(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
  // Nothing is begun yet, so returning here leaves no open pass.
  if (cmd == nullptr || pipeline == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A draw needs a command buffer and a graphics pipeline.");
    return false;
  }
  // On failure begin_dynamic_rendering has already reported and recorded nothing, so there is no
  // pass to end.
  if (!begin_dynamic_rendering(cmd, pipeline)) return false;
  // The targets' sample count: dynamic state where the device has it, else the pipeline's variant for it.
  const ESampleCount samples = cmd->mRenderTargets[0]->mSampleCount;
  const VkPipeline vkPipeline = graphics_pipeline_for(pipeline, samples);
  if (vkPipeline == VK_NULL_HANDLE) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The graphics pipeline could not be created; nothing was drawn.");
    // The pass begun above is ended before returning, so the command buffer is never left inside
    // an open rendering pass.
    cmd->mDevice->mCore.vkCmdEndRendering(cmd->mCommandBuffer);
    return false;
  }
  vkCmdBindPipeline(cmd->mCommandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, vkPipeline);
  if (has_dynamic_sample_count(cmd->mDevice))
    cmd->mDevice->mDynamicState3.vkCmdSetRasterizationSamplesEXT(cmd->mCommandBuffer, to_vk_sample_count(samples));
  // On failure the ring is not advanced, because end_draw is skipped.
  if (!bind_descriptor_sets(cmd, pipeline->mState)) {
    cmd->mDevice->mCore.vkCmdEndRendering(cmd->mCommandBuffer);
    return false;
  }
  return true;
}

// begin_draw_unchecked, with the recording refused when the draw cannot be recorded.
bool begin_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
  // Every failure path of begin_draw_unchecked has closed any pass it opened, so refusing here
  // leaves nothing half recorded.
  if (begin_draw_unchecked(cmd, pipeline)) return true;
  refuse_recording(cmd);
  return false;
}

// Must follow a successful begin_draw. Ending the pass and then moving the ring makes the next
// draw with this pipeline bind the next ring entry.
void end_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
  cmd->mDevice->mCore.vkCmdEndRendering(cmd->mCommandBuffer);
  advance_descriptor_ring(pipeline->mState, cmd);
}

// Binds the dispatch's pipeline and descriptor sets; false (the recording refused) when it cannot be recorded.
bool begin_dispatch(CommandBuffer* cmd, ComputeShader* shader) {
  // Nothing has been recorded yet, so refusing here loses no partial command.
  if (cmd == nullptr || shader == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A dispatch needs a command buffer and a compute shader.");
    refuse_recording(cmd);
    return false;
  }
  const VkPipeline pipeline = pipeline_handle(shader->mState);
  if (pipeline == VK_NULL_HANDLE) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The compute shader's pipeline could not be created; nothing was recorded.");
    refuse_recording(cmd);
    return false;
  }
  vkCmdBindPipeline(cmd->mCommandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // With the sets bound the caller records the dispatch; on failure only the pipeline bind was
  // recorded, and the refusal discards the recording.
  if (bind_descriptor_sets(cmd, shader->mState)) return true;
  refuse_recording(cmd);
  return false;
}

// An indirect-argument read of `bytes` at `offset`: inside the buffer, 4-byte aligned, indirect usage. The
// recording is refused when they do not.
bool indirect_arguments_fit(CommandBuffer* cmd, const GraphicsBuffer* arguments, uint64_t offset, uint64_t bytes) {
  // Comparing bytes with size minus offset, after checking offset <= size, avoids the overflow of
  // offset + bytes; for example size 32, offset 20 and a 16-byte draw argument fail because 16 >
  // 12.
  const bool fits = arguments != nullptr && (arguments->mFlags & uint32_t(EBufferFlags::Indirect)) != 0 && offset % 4 == 0 &&
                    offset <= arguments->mSize && bytes <= arguments->mSize - offset;
  if (!fits) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The indirect arguments do not lie in an indirect buffer; nothing was recorded.");
    refuse_recording(cmd);
  }
  return fits;
}

}  // namespace

// The one-to-four target setters differ only in count; the depth target, if any, must be passed
// last.
void cmdb_set_render_target(CommandBuffer* cmd, RenderTexture* rt0) {
  RenderTexture* targets[] = {rt0};
  set_targets(cmd, targets, 1);
}
void cmdb_set_render_targets_2(CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1) {
  RenderTexture* targets[] = {rt0, rt1};
  set_targets(cmd, targets, 2);
}
void cmdb_set_render_targets_3(CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1, RenderTexture* rt2) {
  RenderTexture* targets[] = {rt0, rt1, rt2};
  set_targets(cmd, targets, 3);
}
void cmdb_set_render_targets_4(CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1, RenderTexture* rt2,
                               RenderTexture* rt3) {
  RenderTexture* targets[] = {rt0, rt1, rt2, rt3};
  set_targets(cmd, targets, 4);
}

// The area is saved for the next pass's render area, and the viewport and scissor are set as
// dynamic state on the command buffer.
void cmdb_set_viewport(CommandBuffer* cmd, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (cmd == nullptr) return;
  cmd->mRenderAreaX = x;
  cmd->mRenderAreaY = y;
  cmd->mRenderAreaWidth = width;
  cmd->mRenderAreaHeight = height;
  // Depth range 0 to 1, with width and height as floats.
  const VkViewport viewport = {0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  const VkRect2D scissor = {{x, y}, {width, height}};
  vkCmdSetViewport(cmd->mCommandBuffer, 0, 1, &viewport);
  vkCmdSetScissor(cmd->mCommandBuffer, 0, 1, &scissor);
}

void cmdb_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline, uint32_t primitiveCount, uint32_t instanceCount,
               EDrawTopology topology, bool wireframe) {
  // On failure the recording is already refused and no pass is open.
  if (!begin_draw(cmd, pipeline)) return;
  if (set_draw_state(cmd, topology, wireframe)) {
    // Only points, lines or triangles reach here, since set_draw_state refused the rest.
    const uint32_t perPrimitive = topology == EDrawTopology::Points ? 1 : topology == EDrawTopology::Lines ? 2 : 3;
    const uint64_t vertices = uint64_t(primitiveCount) * perPrimitive;
    // The vertex count is computed in 64 bits and clamped; 2,000,000,000 triangles give
    // 6,000,000,000 vertices, which becomes 4,294,967,295.
    vkCmdDraw(cmd->mCommandBuffer, vertices > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(vertices), instanceCount, 0, 0);
  } else {
    // The pass stays open after a topology failure, so end_draw below still closes it and moves
    // the ring.
    refuse_recording(cmd);
  }
  end_draw(cmd, pipeline);
}

void cmdb_draw_indirect(CommandBuffer* cmd, GraphicsPipeline* pipeline, GraphicsBuffer* arguments, uint64_t offset,
                        EDrawTopology topology, bool wireframe) {
  // The arguments are checked before the pass begins, so a bad buffer records nothing at all.
  if (!indirect_arguments_fit(cmd, arguments, offset, sizeof(VkDrawIndirectCommand))) return;
  if (!begin_draw(cmd, pipeline)) return;
  // One draw is read from the buffer at offset; the stride is unused with a count of 1.
  if (set_draw_state(cmd, topology, wireframe))
    vkCmdDrawIndirect(cmd->mCommandBuffer, arguments->mBuffer, offset, 1, 0);
  else
    refuse_recording(cmd);
  end_draw(cmd, pipeline);
}

void cmdb_dispatch(CommandBuffer* cmd, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z, bool advance) {
  // An empty grid is skipped silently: no report, no refusal, and the ring is not moved.
  if (x == 0 || y == 0 || z == 0) return;
  if (!begin_dispatch(cmd, shader)) return;
  vkCmdDispatch(cmd->mCommandBuffer, x, y, z);
  // Without advance, the next dispatch of this shader binds the same ring entry again.
  if (advance) advance_descriptor_ring(shader->mState, cmd);
}

void cmdb_dispatch_indirect(CommandBuffer* cmd, ComputeShader* shader, GraphicsBuffer* arguments, uint64_t offset,
                            bool advance) {
  // Checks 12 bytes of dispatch arguments at offset before anything is bound.
  if (!indirect_arguments_fit(cmd, arguments, offset, sizeof(VkDispatchIndirectCommand))) return;
  if (!begin_dispatch(cmd, shader)) return;
  vkCmdDispatchIndirect(cmd->mCommandBuffer, arguments->mBuffer, offset);
  if (advance) advance_descriptor_ring(shader->mState, cmd);
}

void cmdb_resolve_render_texture(CommandBuffer* cmd, RenderTexture* source, RenderTexture* destination, EResolveMode mode) {
  if (cmd == nullptr || source == nullptr || destination == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A resolve needs a command buffer, a source and a destination.");
    refuse_recording(cmd);
    return;
  }
  const VkFormat format = format_of(source);
  // The destination may be larger; only the source's extent is resolved, from its top-left corner.
  // A 4x 1280x720 source fits a single-sample 1920x1080 destination of the same format.
  const bool shapesMatch = source->mSampleCount != ESampleCount::Count1 && destination->mSampleCount == ESampleCount::Count1 &&
                           format == format_of(destination) && destination->mWidth >= source->mWidth &&
                           destination->mHeight >= source->mHeight;
  if (!shapesMatch) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A resolve needs a multisampled source and a single-sample destination of its format "
                        "and at least its size; nothing was recorded.");
    refuse_recording(cmd);
    return;
  }
  // The requested mode may be replaced below to a mode the format or device accepts.
  VkResolveModeFlagBits vkMode = to_vk_resolve_mode(mode);
  VkRenderingAttachmentInfo info = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  info.imageView = source->mView;
  info.resolveImageView = destination->mView;
  info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo rendering = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea.extent = {source->mWidth, source->mHeight};
  rendering.layerCount = 1;
  // A copy of the colour settings is made here; the depth branch overwrites it to give the stencil
  // its own resolve mode.
  VkRenderingAttachmentInfo stencilInfo = info;
  if (is_depth_format(format)) {
    QOR_ASSERT_MSG(mode != EResolveMode::Average, "Vulkan API::cmdb_resolve_render_texture EResolveMode::Average unsupported for depth.");
    // The device's supported depth resolve modes are queried on each depth resolve.
    VkPhysicalDeviceDepthStencilResolveProperties resolve = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES};
    VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties.pNext = &resolve;
    vkGetPhysicalDeviceProperties2(cmd->mDevice->mPhysicalDevice, &properties);
    // An unsupported depth mode falls back to the first sample, with a warning rather than a
    // refusal.
    if ((resolve.supportedDepthResolveModes & vkMode) == 0) {
      QOR_LOG_WARNING(kTag, "Vulkan API: The device cannot resolve depth with mode %u; the first sample is used.", uint32_t(mode));
      vkMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    }
    transition_texture(cmd, source, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    transition_texture(cmd, destination, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    info.imageLayout = info.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    info.resolveMode = vkMode;
    stencilInfo = info;
    // Stencil is always resolved from the first sample, whatever depth mode was chosen.
    stencilInfo.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    rendering.pDepthAttachment = &info;
    rendering.pStencilAttachment = has_stencil_format(format) ? &stencilInfo : nullptr;
  } else {
    // Colour resolves: averaging for non-integer formats, the first sample for integer ones (what Vulkan allows).
    const VkResolveModeFlagBits allowed = is_integer_format(format) ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT : VK_RESOLVE_MODE_AVERAGE_BIT;
    // A requested mode that differs from the allowed one is replaced; asking for averaging on an
    // integer format yields the first sample.
    if (vkMode != allowed) {
      QOR_LOG_WARNING(kTag, "Vulkan API: Colour resolve mode %u is not available for this format; mode %u is used.",
                      uint32_t(vkMode), uint32_t(allowed));
      vkMode = allowed;
    }
    transition_texture(cmd, source, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transition_texture(cmd, destination, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    info.imageLayout = info.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    info.resolveMode = vkMode;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &info;
  }
  // The pass records no draws; the resolve happens when the pass ends, and loading and storing the
  // source keeps its samples intact.
  cmd->mDevice->mCore.vkCmdBeginRendering(cmd->mCommandBuffer, &rendering);
  cmd->mDevice->mCore.vkCmdEndRendering(cmd->mCommandBuffer);
}

void cmdb_prepare_present(CommandBuffer* cmd, RenderTexture* image, SwapChain* swapChain) {
  if (cmd == nullptr || image == nullptr || swapChain == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Presenting needs a command buffer, a swap-chain image and its swap chain.");
    refuse_recording(cmd);
    return;
  }
  // Moves the image's mips, one layer, into the present layout, passing the image's stored layout
  // as the starting one.
  transition_image_layout(cmd, image->mImage, image->mMips, 1, &image->mLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, false, false);
  // Nothing presents here; the flag and the swap chain are stored on the command buffer.
  cmd->mPresent = true;
  cmd->mPresentSwapChain = swapChain;
}

// Builds a single-subpass render pass with one colour attachment of the given format and sample
// count, which stays in the colour-attachment layout from start to end.
RenderPass* create_render_pass(GraphicsDevice* device, VkFormat format, VkSampleCountFlagBits samples) {
  if (device == nullptr) return nullptr;
  Allocator* allocator = get_graphics_allocator();
  RenderPass* renderPass = new_object<RenderPass>(allocator);
  // The object is created before the Vulkan pass, so a failed allocation returns without any
  // Vulkan call.
  if (renderPass == nullptr) return nullptr;
  renderPass->mAllocator = allocator;
  renderPass->mDevice = device;
  VkAttachmentDescription color = {};
  color.format = format;
  color.samples = samples;
  // Load and store keep the attachment's existing contents, as the dynamic rendering passes above
  // do.
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  color.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &color;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  const VkResult r = vkCreateRenderPass(device->mLogicalDevice, &info, get_allocation_callbacks(), &renderPass->mRenderPass);
  // On failure the half-built object is released to the allocator it came from, and null is
  // returned.
  if (!vk_check(r, "Vulkan API: Failed to create render pass.")) {
    delete_object(allocator, renderPass);
    return nullptr;
  }
  return renderPass;
}

// Destroys with the device and allocator recorded at creation, so the caller need not pass them
// back.
void destroy_render_pass(RenderPass* renderPass) {
  if (renderPass == nullptr) return;
  vkDestroyRenderPass(renderPass->mDevice->mLogicalDevice, renderPass->mRenderPass, get_allocation_callbacks());
  delete_object(renderPass->mAllocator, renderPass);
}

void cmdb_begin_marker(CommandBuffer* cmd, const char* name, float4 color) {}
void cmdb_end_marker(CommandBuffer* cmd) {}

}  // namespace qor::vk_backend
