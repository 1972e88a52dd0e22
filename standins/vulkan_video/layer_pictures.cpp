// Pictures, buffers, memory and barriers of the video-encode layer: video pictures are linear driver images
// (read on the host), video usages and the layer's video structures never reach the driver, the memory that
// images and buffers are bound to is tracked (with the application's mappings) for host access, and barriers
// with video layouts, stages, accesses or the video family are rewritten into what the driver knows. Barriers
// and copies also note the accesses to exclusive resources for the queue-family ownership check.
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Barriers: the driver (and any layer below) knows no video layouts, stages, accesses or queue family
// ---------------------------------------------------------------------------------------------------------

bool is_video_layout(VkImageLayout layout) {
  // Returns true for the six encode and decode layouts, which the driver does not know.
  switch (layout) {
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_DST_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_SRC_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_DST_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR:
      return true;
    default:
      return false;
  }
}

// Every video layout maps to GENERAL, so a transition such as ENCODE_DPB to ENCODE_SRC reaches the
// driver as GENERAL to GENERAL.
VkImageLayout driver_layout(VkImageLayout layout) { return is_video_layout(layout) ? VK_IMAGE_LAYOUT_GENERAL : layout; }

// These are the video stages the layer runs itself; driver_stages replaces them.
constexpr VkPipelineStageFlags2 kVideoStages =
    VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR | VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR;

constexpr VkAccessFlags2 kVideoReads = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR;

constexpr VkAccessFlags2 kVideoWrites =
    VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR;

VkPipelineStageFlags2 driver_stages(VkPipelineStageFlags2 stages) {
  // Masks with no video stage pass untouched. Example: VIDEO_ENCODE | TRANSFER becomes TRANSFER |
  // ALL_COMMANDS, a wider scope than asked but one the driver accepts.
  if ((stages & kVideoStages) == 0) return stages;
  return (stages & ~kVideoStages) | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}

// Video reads become MEMORY_READ and video writes become MEMORY_WRITE; all other bits stay.
// Example: VIDEO_ENCODE_READ | SHADER_READ becomes SHADER_READ | MEMORY_READ.
VkAccessFlags2 driver_access(VkAccessFlags2 access) {
  VkAccessFlags2 out = access & ~(kVideoReads | kVideoWrites);
  if ((access & kVideoReads) != 0) out |= VK_ACCESS_2_MEMORY_READ_BIT;
  if ((access & kVideoWrites) != 0) out |= VK_ACCESS_2_MEMORY_WRITE_BIT;
  return out;
}

// Rewrites families and layouts one barrier at a time. d supplies realFamilyCount and hostFamily,
// and each call builds a rewriter on the stack.
struct BarrierRewriter {
  DeviceData* d;
  // The emulated video family's index is realFamilyCount and becomes hostFamily; every other index
  // stays. Example: with 3 driver families and hostFamily 0, index 3 becomes 0.
  uint32_t family(uint32_t f) const { return f == d->info.realFamilyCount ? d->info.hostFamily : f; }
  bool family_needs(uint32_t f) const { return f == d->info.realFamilyCount; }
  template <typename B>
  void families(B* b) const {
    b->srcQueueFamilyIndex = family(b->srcQueueFamilyIndex);
    b->dstQueueFamilyIndex = family(b->dstQueueFamilyIndex);
  }
  template <typename B>
  void image(B* b) const {
    families(b);
    b->oldLayout = driver_layout(b->oldLayout);
    b->newLayout = driver_layout(b->newLayout);
  }
};

// In the version-1 structures, only layouts and families can hold video values, so only those are
// examined. A null array counts as no barriers.
bool needs_rewrite(const BarrierRewriter& w, uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                   uint32_t imageCount, const VkImageMemoryBarrier* images) {
  for (uint32_t i = 0; i < bufferCount && buffers != nullptr; ++i) {
    if (w.family_needs(buffers[i].srcQueueFamilyIndex) || w.family_needs(buffers[i].dstQueueFamilyIndex)) return true;
  }
  for (uint32_t i = 0; i < imageCount && images != nullptr; ++i) {
    const auto& b = images[i];
    if (is_video_layout(b.oldLayout) || is_video_layout(b.newLayout) || w.family_needs(b.srcQueueFamilyIndex) ||
        w.family_needs(b.dstQueueFamilyIndex)) {
      return true;
    }
  }
  return false;
}

// The barriers of a call with the version-1 structures as the driver takes them: when one names a video layout
// or the video family, all are copied into `b` and `im` and rewritten, and `buffers` and `images` point at the
// copies.
void rewrite_barriers(const BarrierRewriter& w, uint32_t bufferCount, const VkBufferMemoryBarrier** buffers,
                      uint32_t imageCount, const VkImageMemoryBarrier** images, std::vector<VkBufferMemoryBarrier>* b,
                      std::vector<VkImageMemoryBarrier>* im) {
  // When nothing needs changing, the application's own arrays go to the driver and no copy is
  // made.
  if (!needs_rewrite(w, bufferCount, *buffers, imageCount, *images)) return;
  // Every barrier is copied, not only those naming video values, so the driver gets complete
  // arrays. b and im belong to the caller and must live until the driver call.
  b->assign(*buffers, *buffers + bufferCount);
  im->assign(*images, *images + imageCount);
  for (auto& x : *b) w.families(&x);
  for (auto& x : *im) w.image(&x);
  *buffers = b->data();
  *images = im->data();
}

// The ownership side of one barrier recorded into `cb` of `family` (see layer_checks.h): a transfer's release or
// acquire, a transition from UNDEFINED (contents replaced) or another layout change (contents read).
void note_barrier(DeviceData* d, VkCommandBuffer cb, uint32_t family, uint64_t handle, bool image, uint32_t src,
                  uint32_t dst, VkImageLayout oldLayout, VkImageLayout newLayout) {
  // e.what starts as the barrier description and changes only for layout transitions.
  OwnershipEvent e;
  e.resource = handle;
  e.image = image;
  e.what = "a pipeline barrier";
  // A real transfer names two different families, neither of them IGNORED. Whether this is the
  // release or the acquire half depends on the family cb was recorded for. Example: src 0 and dst
  // 3 is an acquire in a family-3 command buffer and a release in any other.
  if (src != dst && src != VK_QUEUE_FAMILY_IGNORED && dst != VK_QUEUE_FAMILY_IGNORED) {
    e.kind = family == dst ? OwnershipEvent::Kind::Acquire : OwnershipEvent::Kind::Release;
    e.srcFamily = src;
    e.dstFamily = dst;
  } else if (image && oldLayout == VK_IMAGE_LAYOUT_UNDEFINED) {
    e.kind = OwnershipEvent::Kind::Write;
  } else if (image && oldLayout != newLayout) {
    e.kind = OwnershipEvent::Kind::Read;
    e.what = "a layout transition";
  } else {
    // Nothing is noted for buffers without a transfer (they arrive with both layouts UNDEFINED and
    // image false) or for images with neither a transfer nor a layout change.
    return;
  }
  note_access(d, cb, e);
}

// The barriers of one call, as the application gave them (before the families are rewritten). A barrier does no
// work on the pictures (linear images) or buffers the video commands use, so it does not separate video runs.
template <typename BufferBarrier, typename ImageBarrier>
void note_barriers(DeviceData* d, VkCommandBuffer cb, uint32_t bufferCount, const BufferBarrier* buffers,
                   uint32_t imageCount, const ImageBarrier* images) {
  // The family of cb is looked up once for all barriers of the call.
  const uint32_t family = command_buffer_family(d, cb);
  for (uint32_t i = 0; i < bufferCount && buffers != nullptr; ++i) {
    const BufferBarrier& b = buffers[i];
    // The handle becomes a 64-bit key, the same form key() and forget_resource use for the owners
    // map.
    note_barrier(d, cb, family, reinterpret_cast<uint64_t>(b.buffer), false, b.srcQueueFamilyIndex,
                 b.dstQueueFamilyIndex, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED);
  }
  for (uint32_t i = 0; i < imageCount && images != nullptr; ++i) {
    const ImageBarrier& b = images[i];
    note_barrier(d, cb, family, reinterpret_cast<uint64_t>(b.image), true, b.srcQueueFamilyIndex,
                 b.dstQueueFamilyIndex, b.oldLayout, b.newLayout);
  }
}

// Version-2 barrier structures have the same fields, so note_barriers serves both versions.
void note_dependency(DeviceData* d, VkCommandBuffer cb, const VkDependencyInfo& info) {
  note_barriers(d, cb, info.bufferMemoryBarrierCount, info.pBufferMemoryBarriers, info.imageMemoryBarrierCount,
                info.pImageMemoryBarriers);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer cb, VkPipelineStageFlags srcStages,
                                              VkPipelineStageFlags dstStages, VkDependencyFlags flags,
                                              uint32_t memoryCount, const VkMemoryBarrier* memory,
                                              uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                                              uint32_t imageCount, const VkImageMemoryBarrier* images) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  // Barriers are noted before the rewrite, so the ownership check sees the application's family
  // indices, including the video family's, rather than hostFamily.
  note_barriers(d, cb, bufferCount, buffers, imageCount, images);
  std::vector<VkBufferMemoryBarrier> b;
  std::vector<VkImageMemoryBarrier> im;
  // This may repoint buffers and images at the local copies b and im, which live until the driver
  // call below returns.
  rewrite_barriers(BarrierRewriter{d}, bufferCount, &buffers, imageCount, &images, &b, &im);
  // On this path the memory barriers and stage masks pass unchanged; only image layouts and family
  // indices are rewritten.
  d->CmdPipelineBarrier(cb, srcStages, dstStages, flags, memoryCount, memory, bufferCount, buffers, imageCount,
                        images);
}

// Unlike the version-1 path, every version-2 dependency is copied and rewritten, because each
// barrier carries its own stage and access masks that may hold video bits. Returns out, whose
// arrays point into the caller's vectors, so those must outlive the driver call.
VkDependencyInfo* rewrite_dependency(const BarrierRewriter& w, const VkDependencyInfo& in, VkDependencyInfo* out,
                                     std::vector<VkMemoryBarrier2>* m, std::vector<VkBufferMemoryBarrier2>* b,
                                     std::vector<VkImageMemoryBarrier2>* im) {
  *out = in;
  if (in.pMemoryBarriers != nullptr) m->assign(in.pMemoryBarriers, in.pMemoryBarriers + in.memoryBarrierCount);
  if (in.pBufferMemoryBarriers != nullptr) {
    b->assign(in.pBufferMemoryBarriers, in.pBufferMemoryBarriers + in.bufferMemoryBarrierCount);
  }
  if (in.pImageMemoryBarriers != nullptr) {
    im->assign(in.pImageMemoryBarriers, in.pImageMemoryBarriers + in.imageMemoryBarrierCount);
  }
  // A generic lambda, so the same mask rewrite serves memory, buffer and image barriers.
  auto masks = [](auto& x) {
    x.srcStageMask = driver_stages(x.srcStageMask);
    x.dstStageMask = driver_stages(x.dstStageMask);
    x.srcAccessMask = driver_access(x.srcAccessMask);
    x.dstAccessMask = driver_access(x.dstAccessMask);
  };
  // Memory barriers have no families or layouts, only masks.
  for (auto& x : *m) masks(x);
  for (auto& x : *b) {
    masks(x);
    w.families(&x);
  }
  for (auto& x : *im) {
    masks(x);
    w.image(&x);
  }
  // An empty copy is passed as a null pointer, while the counts stay as the application gave them.
  out->pMemoryBarriers = m->empty() ? nullptr : m->data();
  out->pBufferMemoryBarriers = b->empty() ? nullptr : b->data();
  out->pImageMemoryBarriers = im->empty() ? nullptr : im->data();
  return out;
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* pInfo) {
  DeviceData* d = device_data(cb);
  // The call is dropped when the driver has no vkCmdPipelineBarrier2 or no dependency is given.
  if (d == nullptr || d->CmdPipelineBarrier2 == nullptr || pInfo == nullptr) return;
  note_dependency(d, cb, *pInfo);
  VkDependencyInfo info;
  std::vector<VkMemoryBarrier2> m;
  std::vector<VkBufferMemoryBarrier2> b;
  std::vector<VkImageMemoryBarrier2> im;
  // info and the three vectors are locals, so the rewritten dependency lives exactly as long as
  // the driver call.
  d->CmdPipelineBarrier2(cb, rewrite_dependency(BarrierRewriter{d}, *pInfo, &info, &m, &b, &im));
}

VKAPI_ATTR void VKAPI_CALL CmdWaitEvents(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                         VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages,
                                         uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                         const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                         const VkImageMemoryBarrier* images) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_barriers(d, cb, bufferCount, buffers, imageCount, images);
  std::vector<VkBufferMemoryBarrier> b;
  std::vector<VkImageMemoryBarrier> im;
  rewrite_barriers(BarrierRewriter{d}, bufferCount, &buffers, imageCount, &images, &b, &im);
  d->CmdWaitEvents(cb, eventCount, events, srcStages, dstStages, memoryCount, memory, bufferCount, buffers,
                   imageCount, images);
}

VKAPI_ATTR void VKAPI_CALL CmdWaitEvents2(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                          const VkDependencyInfo* pInfos) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdWaitEvents2 == nullptr) return;
  // Every event's dependency is noted before any rewrite.
  for (uint32_t i = 0; i < eventCount && pInfos != nullptr; ++i) note_dependency(d, cb, pInfos[i]);
  // With no dependencies to rewrite, the call goes through as given.
  if (pInfos == nullptr || eventCount == 0) return d->CmdWaitEvents2(cb, eventCount, events, pInfos);
  // There is one dependency and one set of barrier vectors per event. Each infos[i] points into
  // its own m[i], b[i] and im[i], and all of them stay alive until the driver call.
  std::vector<VkDependencyInfo> infos(eventCount);
  std::vector<std::vector<VkMemoryBarrier2>> m(eventCount);
  std::vector<std::vector<VkBufferMemoryBarrier2>> b(eventCount);
  std::vector<std::vector<VkImageMemoryBarrier2>> im(eventCount);
  for (uint32_t i = 0; i < eventCount; ++i) {
    rewrite_dependency(BarrierRewriter{d}, pInfos[i], &infos[i], &m[i], &b[i], &im[i]);
  }
  d->CmdWaitEvents2(cb, eventCount, events, infos.data());
}

VKAPI_ATTR void VKAPI_CALL CmdSetEvent2(VkCommandBuffer cb, VkEvent event, const VkDependencyInfo* pInfo) {
  DeviceData* d = device_data(cb);
  // The call is dropped when the driver lacks vkCmdSetEvent2 or pInfo is null. The dependency is
  // rewritten but, unlike in the barrier and wait calls, not passed to note_dependency.
  if (d == nullptr || d->CmdSetEvent2 == nullptr || pInfo == nullptr) return;
  VkDependencyInfo info;
  std::vector<VkMemoryBarrier2> m;
  std::vector<VkBufferMemoryBarrier2> b;
  std::vector<VkImageMemoryBarrier2> im;
  d->CmdSetEvent2(cb, event, rewrite_dependency(BarrierRewriter{d}, *pInfo, &info, &m, &b, &im));
}

// ---------------------------------------------------------------------------------------------------------
// Images, views, buffers and memory (tracked for host access)
// ---------------------------------------------------------------------------------------------------------

// A resource shared concurrently names the driver's families: the emulated video family becomes the host
// family, each family stands once, and with fewer than two left the resource is exclusive. `families` holds
// the list `info` points at afterwards.
template <class CreateInfo>
void share_with_driver_families(const DeviceData* d, CreateInfo& info, std::vector<uint32_t>& families) {
  // Exclusive resources, and concurrent ones with no family list, are left as given.
  if (info.sharingMode != VK_SHARING_MODE_CONCURRENT || info.pQueueFamilyIndices == nullptr) return;
  for (uint32_t i = 0; i < info.queueFamilyIndexCount; ++i) {
    uint32_t f = info.pQueueFamilyIndices[i];
    // Example: with realFamilyCount 3 and hostFamily 0, the list {0, 3} folds to {0} and the
    // resource becomes exclusive, while {1, 3} becomes {1, 0} and stays concurrent.
    if (f == d->info.realFamilyCount) f = d->info.hostFamily;
    // A family named twice, or named once directly and once through the video family, appears only
    // once in the list.
    if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
  }
  // Concurrent sharing needs at least two distinct families. So a single remaining family makes
  // the resource exclusive, and its list is dropped.
  if (families.size() < 2) {
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 0;
    info.pQueueFamilyIndices = nullptr;
  } else {
    info.queueFamilyIndexCount = static_cast<uint32_t>(families.size());
    info.pQueueFamilyIndices = families.data();
  }
}

// Records where an image or buffer of `records` (the device's images or buffers) was bound.
template <class Records, class Handle>
void note_bound_memory(Records& records, Handle handle, VkDeviceMemory memory, VkDeviceSize offset) {
  // Handles the layer never recorded are ignored, so binding an untracked resource changes
  // nothing.
  std::lock_guard<std::mutex> lock(gLock);
  auto it = records.find(handle);
  if (it != records.end()) {
    it->second.memory = memory;
    it->second.offset = offset;
  }
}

// Forgets a destroyed image or buffer of `records` (the device's images or buffers) and its queue-family owner.
template <class Records, class Handle>
void forget_resource(DeviceData* d, Records& records, Handle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  records.erase(handle);
  // owners is keyed by the handle as a 64-bit value, like the keys note_barriers and note_copy
  // use.
  d->owners.erase(reinterpret_cast<uint64_t>(handle));
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice device, const VkImageCreateInfo* pInfo,
                                           const VkAllocationCallbacks* pAllocator, VkImage* pImage) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pImage == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Without emulation, the call passes through untouched and nothing is tracked.
  if (!d->emulate) return d->CreateImage(device, pInfo, pAllocator, pImage);
  VkImageCreateInfo info = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  // The pNext chain is copied without the layer's video structures. A chain that cannot be copied
  // refuses the creation.
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkCreateImage");
  info.pNext = chain.head();
  // Images with no video usage are created with the filtered chain but are not recorded in
  // d->images.
  if ((pInfo->usage & kVideoImageUsage) == 0) return d->CreateImage(device, &info, pAllocator, pImage);
  // Only the pictures is_picture_kind accepts, by format, type, tiling and usage, are created.
  if (!is_picture_kind(pInfo->format, pInfo->imageType, pInfo->tiling, pInfo->usage)) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  // Pictures are read on the host: the driver image is linear, so its plane layout may be asked for.
  info.usage &= ~kVideoImageUsage;
  // TRANSFER_SRC takes the place of the stripped video usages.
  info.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.tiling = VK_IMAGE_TILING_LINEAR;
  constexpr VkImageUsageFlags kViewUsage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  // When no view-capable usage remains, views of this image are made by the layer in
  // CreateImageView rather than by the driver.
  const bool viewsEmulated = (info.usage & kViewUsage) == 0;
  std::vector<uint32_t> families;
  // families must stay alive until the driver calls below, since info may point into it.
  share_with_driver_families(d, info, families);
  VkResult r = d->CreateImage(device, &info, pAllocator, pImage);
  if (r != VK_SUCCESS) {
    // No linear picture of this shape: an optimal one, whose plane layout the driver still reports.
    info.tiling = pInfo->tiling;
    // The retry keeps every other change: video usages stripped, transfer source added and
    // families rewritten.
    r = d->CreateImage(device, &info, pAllocator, pImage);
  }
  if (r != VK_SUCCESS) return r;
  std::lock_guard<std::mutex> lock(gLock);
  // The record starts unbound, with null memory and offset 0. Its exclusive flag comes from the
  // application's sharing mode, so a concurrent image folded to exclusive above is still recorded
  // as not exclusive.
  d->images[*pImage] = ImageInfo{info.format,   info.extent,   info.arrayLayers,
                                 VK_NULL_HANDLE, 0,             viewsEmulated,
                                 pInfo->sharingMode == VK_SHARING_MODE_EXCLUSIVE};
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  // The record and any owner entry are dropped before the driver destroys the image. For an
  // untracked image, the erases find nothing.
  forget_resource(d, d->images, image);
  d->DestroyImage(device, image, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize offset) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The binding is noted only after the driver binds successfully.
  VkResult r = d->BindImageMemory(device, image, memory, offset);
  if (r == VK_SUCCESS) note_bound_memory(d->images, image, memory, offset);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory2(VkDevice device, uint32_t count,
                                                const VkBindImageMemoryInfo* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindImageMemory2(device, count, pInfos);
  // A failed call notes none of its bindings.
  if (r != VK_SUCCESS || pInfos == nullptr) return r;
  for (uint32_t i = 0; i < count; ++i) {
    note_bound_memory(d->images, pInfos[i].image, pInfos[i].memory, pInfos[i].memoryOffset);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkImageView* pView) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pView == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The view remembers its image and its base mip and layer. emulated starts false and is set only
  // for views the layer makes itself.
  const ViewInfo view{pInfo->image, pInfo->subresourceRange.baseMipLevel, pInfo->subresourceRange.baseArrayLayer,
                      false};
  bool emulated = false;
  bool tracked = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->images.find(pInfo->image);
    tracked = it != d->images.end();
    // Only images that CreateImage recorded can have emulated views. Views of unrecorded images
    // are never recorded.
    emulated = tracked && it->second.viewsEmulated;
  }
  if (emulated) {
    // A view of a picture used only for video: only the layer's video commands ever look at it.
    auto object = std::make_unique<EmulatedView>();
    object->info = view;
    object->info.emulated = true;
    *pView = to_handle<VkImageView>(object.get());
    std::lock_guard<std::mutex> lock(gLock);
    d->views[*pView] = object->info;
    d->emulatedViews[*pView] = std::move(object);
    return VK_SUCCESS;
  }
  VkResult r = d->CreateImageView(device, pInfo, pAllocator, pView);
  // A driver view is recorded only when its image is tracked.
  if (r != VK_SUCCESS || !tracked) return r;
  std::lock_guard<std::mutex> lock(gLock);
  d->views[*pView] = view;
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view,
                                            const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    d->views.erase(view);
    // A view found in emulatedViews is freed with its map entry and never reaches the driver.
    if (d->emulatedViews.erase(view) != 0) return;
  }
  d->DestroyImageView(device, view, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device, const VkBufferCreateInfo* pInfo,
                                            const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pBuffer == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Unlike images, every buffer made while emulating is tracked, whatever its usage.
  if (!d->emulate) return d->CreateBuffer(device, pInfo, pAllocator, pBuffer);
  VkBufferCreateInfo info = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkCreateBuffer");
  info.pNext = chain.head();
  constexpr VkBufferUsageFlags kVideoBufferUsage =
      VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR | VK_BUFFER_USAGE_VIDEO_ENCODE_SRC_BIT_KHR |
      VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR | VK_BUFFER_USAGE_VIDEO_DECODE_DST_BIT_KHR;
  // Video buffer usages are swapped for transfer source and destination; other usages stay.
  if ((info.usage & kVideoBufferUsage) != 0) {
    info.usage = (info.usage & ~kVideoBufferUsage) | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                 VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  }
  std::vector<uint32_t> families;
  share_with_driver_families(d, info, families);
  VkResult r = d->CreateBuffer(device, &info, pAllocator, pBuffer);
  if (r != VK_SUCCESS) return r;
  std::lock_guard<std::mutex> lock(gLock);
  // The record holds the size, no memory yet, offset 0, and whether the application asked for
  // exclusive sharing.
  d->buffers[*pBuffer] = BufferInfo{info.size, VK_NULL_HANDLE, 0, pInfo->sharingMode == VK_SHARING_MODE_EXCLUSIVE};
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  forget_resource(d, d->buffers, buffer);
  d->DestroyBuffer(device, buffer, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize offset) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindBufferMemory(device, buffer, memory, offset);
  if (r == VK_SUCCESS) note_bound_memory(d->buffers, buffer, memory, offset);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory2(VkDevice device, uint32_t count,
                                                 const VkBindBufferMemoryInfo* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindBufferMemory2(device, count, pInfos);
  if (r != VK_SUCCESS || pInfos == nullptr) return r;
  for (uint32_t i = 0; i < count; ++i) {
    note_bound_memory(d->buffers, pInfos[i].buffer, pInfos[i].memory, pInfos[i].memoryOffset);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* pInfo,
                                              const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pMemory == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->AllocateMemory(device, pInfo, pAllocator, pMemory);
  // Allocations are tracked only while emulating. Their size bounds the whole-size mappings in
  // note_mapping.
  if (r != VK_SUCCESS || !d->emulate) return r;
  std::lock_guard<std::mutex> lock(gLock);
  MemoryInfo info;
  info.size = pInfo->allocationSize;
  d->memories[*pMemory] = info;
  return r;
}

VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Only the memory record is dropped. Images and buffers bound to this memory keep its handle.
    d->memories.erase(memory);
  }
  d->FreeMemory(device, memory, pAllocator);
}

void note_mapping(DeviceData* d, VkDeviceMemory memory, void* pointer, VkDeviceSize offset, VkDeviceSize size) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->memories.find(memory);
  // Memory allocated without emulation has no record and is ignored.
  if (it == d->memories.end()) return;
  it->second.appMapping = pointer;
  it->second.appOffset = offset;
  // VK_WHOLE_SIZE covers the rest of the allocation. Example: a 4096-byte allocation mapped from
  // offset 1024 gives 3072, and an offset past the end gives 0. Unmapping passes nullptr, 0, 0 and
  // so clears all three fields.
  it->second.appSize = size == VK_WHOLE_SIZE ? (offset <= it->second.size ? it->second.size - offset : 0) : size;
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                         VkDeviceSize size, VkMemoryMapFlags flags, void** ppData) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->MapMemory(device, memory, offset, size, flags, ppData);
  // The mapping is noted only on success and only when the caller gave ppData.
  if (r == VK_SUCCESS && ppData != nullptr) note_mapping(d, memory, *ppData, offset, size);
  return r;
}

VKAPI_ATTR void VKAPI_CALL UnmapMemory(VkDevice device, VkDeviceMemory memory) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  // The mapping record is cleared before the driver unmaps the memory.
  note_mapping(d, memory, nullptr, 0, 0);
  d->UnmapMemory(device, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory2(VkDevice device, const VkMemoryMapInfo* pInfo, void** ppData) {
  DeviceData* d = device_data(device);
  // The call is refused when the driver lacks vkMapMemory2 or no map info is given.
  if (d == nullptr || d->MapMemory2 == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->MapMemory2(device, pInfo, ppData);
  if (r == VK_SUCCESS && ppData != nullptr) note_mapping(d, pInfo->memory, *ppData, pInfo->offset, pInfo->size);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL UnmapMemory2(VkDevice device, const VkMemoryUnmapInfo* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || d->UnmapMemory2 == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // As with UnmapMemory, the record is cleared before the driver call, whatever that call returns.
  note_mapping(d, pInfo->memory, nullptr, 0, 0);
  return d->UnmapMemory2(device, pInfo);
}

// ---------------------------------------------------------------------------------------------------------
// Copies: the driver's, watched for the queue-family ownership of what they read and write
// ---------------------------------------------------------------------------------------------------------

void note_copy(DeviceData* d, VkCommandBuffer cb, uint64_t source, bool sourceImage, uint64_t target,
               bool targetImage, const char* what) {
  OwnershipEvent e;
  e.what = what;
  // A source of 0 means the command only writes, as fill and update do.
  if (source != 0) {
    e.kind = OwnershipEvent::Kind::Read;
    e.resource = source;
    e.image = sourceImage;
    note_access(d, cb, e);
  }
  // The same event is reused for the target write: kind, resource and image are overwritten, while
  // what stays.
  e.kind = OwnershipEvent::Kind::Write;
  e.resource = target;
  e.image = targetImage;
  note_access(d, cb, e);
  // Every copy, fill and update counts as work recorded into cb, after its accesses are noted.
  work_recorded(d, cb);
}

// Turns any handle into the 64-bit key the ownership map uses.
template <typename Handle>
uint64_t key(Handle handle) {
  return reinterpret_cast<uint64_t>(handle);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count,
                                         const VkBufferCopy* regions) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_copy(d, cb, key(src), false, key(dst), false, "vkCmdCopyBuffer");
  d->CmdCopyBuffer(cb, src, dst, count, regions);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer2(VkCommandBuffer cb, const VkCopyBufferInfo2* pInfo) {
  DeviceData* d = device_data(cb);
  // Each version-2 copy is dropped when the driver lacks its entry or no info is given.
  if (d == nullptr || d->CmdCopyBuffer2 == nullptr || pInfo == nullptr) return;
  note_copy(d, cb, key(pInfo->srcBuffer), false, key(pInfo->dstBuffer), false, "vkCmdCopyBuffer2");
  d->CmdCopyBuffer2(cb, pInfo);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                                                uint32_t count, const VkBufferImageCopy* regions) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_copy(d, cb, key(src), false, key(dst), true, "vkCmdCopyBufferToImage");
  d->CmdCopyBufferToImage(cb, src, dst, layout, count, regions);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage2(VkCommandBuffer cb, const VkCopyBufferToImageInfo2* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdCopyBufferToImage2 == nullptr || pInfo == nullptr) return;
  note_copy(d, cb, key(pInfo->srcBuffer), false, key(pInfo->dstImage), true, "vkCmdCopyBufferToImage2");
  d->CmdCopyBufferToImage2(cb, pInfo);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                                                uint32_t count, const VkBufferImageCopy* regions) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_copy(d, cb, key(src), true, key(dst), false, "vkCmdCopyImageToBuffer");
  d->CmdCopyImageToBuffer(cb, src, layout, dst, count, regions);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyImageToBuffer2(VkCommandBuffer cb, const VkCopyImageToBufferInfo2* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdCopyImageToBuffer2 == nullptr || pInfo == nullptr) return;
  note_copy(d, cb, key(pInfo->srcImage), true, key(pInfo->dstBuffer), false, "vkCmdCopyImageToBuffer2");
  d->CmdCopyImageToBuffer2(cb, pInfo);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst,
                                        VkImageLayout dstLayout, uint32_t count, const VkImageCopy* regions) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_copy(d, cb, key(src), true, key(dst), true, "vkCmdCopyImage");
  d->CmdCopyImage(cb, src, srcLayout, dst, dstLayout, count, regions);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyImage2(VkCommandBuffer cb, const VkCopyImageInfo2* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdCopyImage2 == nullptr || pInfo == nullptr) return;
  note_copy(d, cb, key(pInfo->srcImage), true, key(pInfo->dstImage), true, "vkCmdCopyImage2");
  d->CmdCopyImage2(cb, pInfo);
}

VKAPI_ATTR void VKAPI_CALL CmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                                         uint32_t data) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  // A fill has no source, so only the write of dst is noted.
  note_copy(d, cb, 0, false, key(dst), false, "vkCmdFillBuffer");
  d->CmdFillBuffer(cb, dst, offset, size, data);
}

VKAPI_ATTR void VKAPI_CALL CmdUpdateBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                                           const void* pData) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  note_copy(d, cb, 0, false, key(dst), false, "vkCmdUpdateBuffer");
  d->CmdUpdateBuffer(cb, dst, offset, size, pData);
}

}  // namespace qor::video_layer
