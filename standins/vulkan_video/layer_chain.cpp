// Copies of pNext chains without the video-encode layer's video structures (see layer_chain.h).
#include "standins/vulkan_video/layer_chain.h"

#include <cstring>

namespace qor::video_layer {

bool is_layer_video_structure(VkStructureType type) {
  switch (type) {
    case VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR:
    case VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR:
    case VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR:
    case VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR:
      return true;
    default:
      return false;
  }
}

size_t copyable_structure_size(VkStructureType type) {
  switch (type) {
#define QOR_SIZE(sType, T) \
  case sType:              \
    return sizeof(T);
    QOR_SIZE(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, VkExternalMemoryImageCreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO, VkExternalMemoryBufferCreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, VkImageFormatListCreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO, VkImageStencilUsageCreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO, VkPhysicalDeviceExternalImageFormatInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_BUFFER_OPAQUE_CAPTURE_ADDRESS_CREATE_INFO, VkBufferOpaqueCaptureAddressCreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_BUFFER_USAGE_FLAGS_2_CREATE_INFO, VkBufferUsageFlags2CreateInfo)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, VkImageSwapchainCreateInfoKHR)
    QOR_SIZE(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_VIEW_IMAGE_FORMAT_INFO_EXT,
             VkPhysicalDeviceImageViewImageFormatInfoEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, VkImageCompressionControlEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT,
             VkPhysicalDeviceImageDrmFormatModifierInfoEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT,
             VkImageDrmFormatModifierListCreateInfoEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT,
             VkImageDrmFormatModifierExplicitCreateInfoEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_CREATE_INFO_EXT, VkBufferDeviceAddressCreateInfoEXT)
    QOR_SIZE(VK_STRUCTURE_TYPE_OPAQUE_CAPTURE_DESCRIPTOR_DATA_CREATE_INFO_EXT,
             VkOpaqueCaptureDescriptorDataCreateInfoEXT)
#undef QOR_SIZE
    default:
      return 0;
  }
}

bool ChainWithoutVideo::copy(const void* next) {
  // Frees the copies of any earlier call, so a head() taken before this call must no longer be
  // used.
  mCopies.clear();
  mHead = nullptr;
  // The structures that stay, in order; `last` is the last one followed by a removed structure: it and every
  // one before it are copied so their pNext can skip what is removed, the rest of the chain is shared.
  std::vector<const VkBaseInStructure*> kept;
  bool removed = false;
  size_t copiedCount = 0;
  // One pass records the structures that stay and, at each removed one, how many stay before it.
  // Example: {external, list, formats} gives kept = {external, formats} and copiedCount = 1, so
  // only the external structure is copied and formats is shared.
  for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
    if (is_layer_video_structure(s->sType)) {
      removed = true;
      copiedCount = kept.size();
    } else {
      kept.push_back(s);
    }
  }
  // With nothing removed, the caller's chain is handed down as it is and nothing is allocated.
  if (!removed) {
    mHead = next;
    return true;
  }
  // The first kept structure after the last removed one, or null when the chain ends in a video
  // structure; the last copy made links to it.
  const void* rest = copiedCount < kept.size() ? kept[copiedCount] : nullptr;
  // Copies back to front so each copy's pNext can point at the copy of its successor, made in the
  // pass before; i-- > 0 stops after index 0 and runs no pass when copiedCount is 0.
  for (size_t i = copiedCount; i-- > 0;) {
    const size_t size = copyable_structure_size(kept[i]->sType);
    // An unknown kind ahead of a removed structure cannot be duplicated, so the whole chain is
    // refused; mHead stays null and the copies made so far are freed.
    if (size == 0) {
      mCopies.clear();
      return false;
    }
    auto bytes = std::make_unique<unsigned char[]>(size);
    // The copy is shallow: pointers inside the structure still refer to the caller's arrays. Each
    // buffer is a separate heap allocation, so its address stays put when mCopies grows.
    std::memcpy(bytes.get(), kept[i], size);
    reinterpret_cast<VkBaseInStructure*>(bytes.get())->pNext = static_cast<const VkBaseInStructure*>(rest);
    rest = bytes.get();
    mCopies.push_back(std::move(bytes));
  }
  // The last copy made is the one of the first kept structure, so it heads the chain handed down.
  mHead = rest;
  return true;
}

}  // namespace qor::video_layer
