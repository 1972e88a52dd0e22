// Capability queries of the video-encode layer: the device extensions it adds, the video-encode queue family
// after the driver's (and four queues on the graphics family), NV12's video format features, video image
// formats (made as linear driver images), and the H.264 encode capabilities and formats of the one profile it
// encodes (Main, 4:2:0, 8 bits). Queries of a device that has video of its own go to the driver unchanged.
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Profile and capability checks
// ---------------------------------------------------------------------------------------------------------

VkResult check_profile(const VkVideoProfileInfoKHR* profile) {
  // A missing profile is answered as an unsupported operation rather than an unsupported codec,
  // the same code as a missing or non-Main H.264 record below.
  if (profile == nullptr) return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  // The checks run in a fixed order (codec, H.264 profile, chroma subsampling, bit depth), so a
  // profile with several faults reports the first one met, e.g. a decode profile with 4:4:4 chroma
  // gets the codec error.
  if (profile->videoCodecOperation != VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
  }
  // The H.264 profile record must be chained to the profile; without it the profile IDC cannot be
  // read, so absence is treated like any profile other than Main.
  const auto* h264 = find_in_chain<VkVideoEncodeH264ProfileInfoKHR>(
      profile->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
  if (h264 == nullptr || h264->stdProfileIdc != STD_VIDEO_H264_PROFILE_IDC_MAIN) {
    return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  }
  // Only 4:2:0 subsampling passes; a subsampling mask with extra bits set also fails, since the
  // comparison is for equality.
  if (profile->chromaSubsampling != VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR;
  }
  // Luma and chroma must both be 8 bits; one 10-bit component is enough to refuse the profile.
  if (profile->lumaBitDepth != VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR ||
      profile->chromaBitDepth != VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR;
  }
  return VK_SUCCESS;
}

// Requires a profile list in the chain with at least one entry, and every listed profile must pass
// check_profile; the first failing profile's result is returned, so a list mixing the Main profile
// with any other fails as a whole.
VkResult check_profile_list(const void* next) {
  const auto* list =
      find_in_chain<VkVideoProfileListInfoKHR>(next, VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR);
  if (list == nullptr || list->profileCount == 0 || list->pProfiles == nullptr) {
    return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  }
  for (uint32_t i = 0; i < list->profileCount; ++i) {
    VkResult r = check_profile(&list->pProfiles[i]);
    if (r != VK_SUCCESS) return r;
  }
  return VK_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Instance entry points
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char* pLayerName,
                                                                  uint32_t* pCount,
                                                                  VkExtensionProperties* pProperties) {
  // With no count pointer there is nothing to write, and the call returns VK_INCOMPLETE without
  // touching anything.
  if (pCount == nullptr) return VK_INCOMPLETE;
  // A query naming this layer is answered from the layer's own table alone and never reaches the
  // driver.
  const bool ours = pLayerName != nullptr && std::strcmp(pLayerName, kLayerName) == 0;
  // The handle may be null when the layer's own extensions are asked for, so the instance lookup
  // is done only for a real handle.
  InstanceData* inst = pd != VK_NULL_HANDLE ? instance_data(pd) : nullptr;
  if (ours) {
    // The count comes from the table's size at compile time.
    const uint32_t total = sizeof(kDeviceExtensions) / sizeof(kDeviceExtensions[0]);
    if (pProperties == nullptr) {
      *pCount = total;
      return VK_SUCCESS;
    }
    // Standard two-call contract: copy as many as fit and report how many were written; e.g. with
    // three entries and room for two, two are written and VK_INCOMPLETE is returned.
    const uint32_t n = std::min(*pCount, total);
    std::copy(kDeviceExtensions, kDeviceExtensions + n, pProperties);
    *pCount = n;
    return n < total ? VK_INCOMPLETE : VK_SUCCESS;
  }
  // Every path below calls the driver through the instance's dispatch, so it cannot go on without
  // it.
  if (inst == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Another layer's name, or a device that needs no emulation, goes to the driver unchanged.
  if (pLayerName != nullptr || !physical_device_info(inst, pd).emulate) {
    return inst->EnumerateDeviceExtensionProperties(pd, pLayerName, pCount, pProperties);
  }
  // The driver's full list is read first with its own two-call sequence, so the layer's entries
  // can be appended after it.
  uint32_t count = 0;
  VkResult r = inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<VkExtensionProperties> all(count);
  r = inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, all.data());
  // VK_INCOMPLETE is accepted here because the driver may have written fewer than it first
  // counted; count then holds how many it wrote.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return r;
  // Trims the vector to what the driver actually wrote, so no zeroed records sit between its list
  // and the layer's entries.
  all.resize(count);
  // The layer's extensions go after the driver's, keeping the driver's entries at their original
  // positions; names are not checked for duplicates.
  all.insert(all.end(), std::begin(kDeviceExtensions), std::end(kDeviceExtensions));
  const uint32_t total = static_cast<uint32_t>(all.size());
  if (pProperties == nullptr) {
    *pCount = total;
    return VK_SUCCESS;
  }
  // Same truncation rule as above, now over the merged list; a caller with room only for the
  // driver's entries misses the layer's ones and gets VK_INCOMPLETE.
  const uint32_t n = std::min(*pCount, total);
  std::copy(all.begin(), all.begin() + n, pProperties);
  *pCount = n;
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

// The families the application sees: the driver's, the host family with at least four queues, and the
// video-encode family last.
void fill_video_family(VkQueueFamilyProperties* p, const VkQueueFamilyProperties& host) {
  *p = host;
  // The host family's record is copied first so that fields not set here, such as timestamp bits
  // and transfer granularity, match the host family; only the flags and queue count are replaced.
  p->queueFlags = VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT;
  p->queueCount = kVideoQueueCount;
}

// The video family is reported at index realFamilyCount, directly after the driver's families.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd, uint32_t* pCount,
                                                                  VkQueueFamilyProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  // Without instance data or a count pointer the call returns with nothing written.
  if (inst == nullptr || pCount == nullptr) return;
  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  if (!info.emulate) return inst->GetPhysicalDeviceQueueFamilyProperties(pd, pCount, pProperties);
  // One family more than the driver has; e.g. a driver with 3 families gives a total of 4, the
  // video family at index 3.
  const uint32_t total = info.realFamilyCount + 1;
  if (pProperties == nullptr) {
    *pCount = total;
    return;
  }
  // All driver families are read regardless of the caller's room, so the host family's record is
  // available even when the caller asks for fewer.
  std::vector<VkQueueFamilyProperties> real(info.realFamilyCount);
  uint32_t realCount = info.realFamilyCount;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &realCount, real.data());
  // The host family's queue count is raised to at least kGraphicsQueueCount and never lowered.
  real[info.hostFamily].queueCount = std::max(real[info.hostFamily].queueCount, kGraphicsQueueCount);
  VkQueueFamilyProperties video;
  // The video record is built from the host record after the raise, but fill_video_family
  // overwrites the queue count anyway.
  fill_video_family(&video, real[info.hostFamily]);
  real.push_back(video);
  // With less room than the total only the leading records are written; e.g. room for 2 of 4
  // returns two driver families and no video family. This void call has no VK_INCOMPLETE to signal
  // that.
  const uint32_t n = std::min(*pCount, total);
  std::copy(real.begin(), real.begin() + n, pProperties);
  *pCount = n;
}

// The driver writes straight into the caller's array here, so every record keeps the sType and
// pNext chain the caller set.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice pd, uint32_t* pCount,
                                                                   VkQueueFamilyProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCount == nullptr) return;
  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  if (!info.emulate) return inst->GetPhysicalDeviceQueueFamilyProperties2(pd, pCount, pProperties);
  const uint32_t total = info.realFamilyCount + 1;
  if (pProperties == nullptr) {
    *pCount = total;
    return;
  }
  // The driver fills the application's records of its own families (their chains included).
  uint32_t realCount = std::min(*pCount, info.realFamilyCount);
  inst->GetPhysicalDeviceQueueFamilyProperties2(pd, &realCount, pProperties);
  // Each family the driver filled gets the same treatment: the host family's count raised, and any
  // chained video record cleared, so no driver family advertises a codec.
  for (uint32_t i = 0; i < realCount; ++i) {
    if (i == info.hostFamily) {
      auto& q = pProperties[i].queueFamilyProperties.queueCount;
      q = std::max(q, kGraphicsQueueCount);
    }
    if (auto* v = find_in_out_chain<VkQueueFamilyVideoPropertiesKHR>(
            pProperties[i].pNext, VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR)) {
      v->videoCodecOperations = 0;
    }
  }
  // If the caller's room does not reach the video family's slot, only the driver's records are
  // returned.
  if (*pCount <= info.realFamilyCount) {
    *pCount = realCount;
    return;
  }
  // The video family: the host family's record, with the video fields and the known chained records set.
  std::vector<VkQueueFamilyProperties> real(info.realFamilyCount);
  uint32_t n = info.realFamilyCount;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &n, real.data());
  // Only the core properties of the video slot are written; the caller's sType and pNext in that
  // slot are left as they are.
  VkQueueFamilyProperties2& out = pProperties[info.realFamilyCount];
  fill_video_family(&out.queueFamilyProperties, real[info.hostFamily]);
  // The caller's chain on the video slot is walked. Of its records, only video properties and
  // query result status are set; any other record keeps what the caller put there.
  for (auto* s = static_cast<VkBaseOutStructure*>(out.pNext); s != nullptr; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR) {
      reinterpret_cast<VkQueueFamilyVideoPropertiesKHR*>(s)->videoCodecOperations =
          VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    } else if (s->sType == VK_STRUCTURE_TYPE_QUEUE_FAMILY_QUERY_RESULT_STATUS_PROPERTIES_KHR) {
      // The video family reports that result-status queries are supported.
      reinterpret_cast<VkQueueFamilyQueryResultStatusPropertiesKHR*>(s)->queryResultStatusSupport = VK_TRUE;
    }
  }
  *pCount = total;
}

// The driver answers first; the video-encode bits are then added only for the picture format on an
// emulated device.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                             VkFormatProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pProperties == nullptr) return;
  inst->GetPhysicalDeviceFormatProperties(pd, format, pProperties);
  // A format with no optimal-tiling features on the driver gets no video bits either, so the layer
  // never advertises encode on a format the driver cannot use optimally.
  if (format == kPictureFormat && physical_device_info(inst, pd).emulate &&
      pProperties->optimalTilingFeatures != 0) {
    pProperties->optimalTilingFeatures |=
        VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_VIDEO_ENCODE_DPB_BIT_KHR;
  }
}

// Same rule as the version-1 query, applied to both the 32-bit feature field and, when chained,
// the 64-bit features of VkFormatProperties3.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties2(VkPhysicalDevice pd, VkFormat format,
                                                              VkFormatProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pProperties == nullptr) return;
  inst->GetPhysicalDeviceFormatProperties2(pd, format, pProperties);
  if (format != kPictureFormat || !physical_device_info(inst, pd).emulate ||
      pProperties->formatProperties.optimalTilingFeatures == 0) {
    return;
  }
  pProperties->formatProperties.optimalTilingFeatures |=
      VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_VIDEO_ENCODE_DPB_BIT_KHR;
  // The 64-bit record is optional; when it is present its optimal-tiling features get the matching
  // FEATURE_2 bits.
  if (auto* p3 = find_in_out_chain<VkFormatProperties3>(pProperties->pNext,
                                                         VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3)) {
    p3->optimalTilingFeatures |=
        VK_FORMAT_FEATURE_2_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_2_VIDEO_ENCODE_DPB_BIT_KHR;
  }
}

// Whether the layer makes video pictures of this kind: 2-D NV12 in optimal tiling, with no video usage but
// encode source and reference.
bool is_picture_kind(VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage) {
  // Non-video usage bits pass freely; any video bit outside kPictureUsage fails, e.g. picture
  // usage plus SAMPLED passes, while a decode-output bit fails.
  return format == kPictureFormat && type == VK_IMAGE_TYPE_2D && tiling == VK_IMAGE_TILING_OPTIMAL &&
         (usage & kVideoImageUsage & ~kPictureUsage) == 0;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice pd, VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage,
    VkImageCreateFlags flags, VkImageFormatProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The version-1 query cannot carry a profile list, so on an emulated device any video usage is
  // refused here; queries without video usage go to the driver.
  if ((usage & kVideoImageUsage) != 0 && physical_device_info(inst, pd).emulate) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;  // video images need a profile list (the "2" query)
  }
  return inst->GetPhysicalDeviceImageFormatProperties(pd, format, type, tiling, usage, flags, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties2(
    VkPhysicalDevice pd, const VkPhysicalDeviceImageFormatInfo2* pInfo, VkImageFormatProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) {
    return inst->GetPhysicalDeviceImageFormatProperties2(pd, pInfo, pProperties);
  }
  // A local copy is edited and passed on, so the caller's structure is never modified.
  VkPhysicalDeviceImageFormatInfo2 plain = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  // If the chain cannot be copied, the call stops with refuse_unknown_chain's result; otherwise
  // the copied chain, not the caller's, is what the driver sees.
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkGetPhysicalDeviceImageFormatProperties2");
  plain.pNext = chain.head();
  // Without video usage the driver answers the query, with only the chain replaced.
  if ((pInfo->usage & kVideoImageUsage) == 0) {
    return inst->GetPhysicalDeviceImageFormatProperties2(pd, &plain, pProperties);
  }
  // The shape is checked before the profile list, so a wrong format or tiling reports not
  // supported even when the list is also bad.
  if (!is_picture_kind(pInfo->format, pInfo->type, pInfo->tiling, pInfo->usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  // The profile list is read from the caller's original chain, since the copy passed to the driver
  // is not used for it.
  if (VkResult r = check_profile_list(pInfo->pNext); r != VK_SUCCESS) return r;
  // The driver is asked about the image the layer really makes: video bits removed, transfer
  // source added, linear tiling; e.g. encode-source plus SAMPLED, optimal, becomes SAMPLED plus
  // TRANSFER_SRC, linear.
  plain.usage &= ~kVideoImageUsage;
  plain.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  plain.tiling = VK_IMAGE_TILING_LINEAR;  // what the layer creates for video pictures
  return inst->GetPhysicalDeviceImageFormatProperties2(pd, &plain, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoCapabilitiesKHR(VkPhysicalDevice pd,
                                                                     const VkVideoProfileInfoKHR* pProfile,
                                                                     VkVideoCapabilitiesKHR* pCaps) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCaps == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // A device that needs no emulation gets VK_ERROR_FEATURE_NOT_PRESENT here rather than the
  // driver's answer.
  if (!physical_device_info(inst, pd).emulate) return VK_ERROR_FEATURE_NOT_PRESENT;
  if (VkResult r = check_profile(pProfile); r != VK_SUCCESS) return r;
  auto* encode = find_in_out_chain<VkVideoEncodeCapabilitiesKHR>(pCaps->pNext,
                                                                 VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR);
  auto* h264 = find_in_out_chain<VkVideoEncodeH264CapabilitiesKHR>(
      pCaps->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR);
  // Both chained records must be present, since both are filled below; missing either is reported
  // and fails the call with nothing written.
  if (encode == nullptr || h264 == nullptr) {  // both are required
    report("video capabilities asked without the encode and H.264 encode records chained.");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // The separate-reference-images flag follows separate_reference_images(), so it can vary between
  // runs of the layer.
  pCaps->flags = separate_reference_images() ? VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR : 0;
  // An alignment of 1 lets the bitstream buffer's offset and size take any byte value.
  pCaps->minBitstreamBufferOffsetAlignment = 1;
  pCaps->minBitstreamBufferSizeAlignment = 1;
  // Pictures are accessed in 16x16 blocks, the H.264 macroblock size.
  pCaps->pictureAccessGranularity = {16, 16};
  pCaps->minCodedExtent = {kMinCodedSize, kMinCodedSize};
  pCaps->maxCodedExtent = {kMaxCodedSize, kMaxCodedSize};
  pCaps->maxDpbSlots = kMaxDpbSlots;
  pCaps->maxActiveReferencePictures = kMaxActiveReferences;
  // The name field is zeroed, and strncpy is limited to one less than the field size, so the name
  // always ends with a terminator.
  std::memset(pCaps->stdHeaderVersion.extensionName, 0, sizeof(pCaps->stdHeaderVersion.extensionName));
  std::strncpy(pCaps->stdHeaderVersion.extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
               VK_MAX_EXTENSION_NAME_SIZE - 1);
  pCaps->stdHeaderVersion.specVersion = VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION;
  // An encode whose slices do not fit the bitstream range writes nothing and reports the insufficient range.
  encode->flags = VK_VIDEO_ENCODE_CAPABILITY_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_DETECTION_BIT_KHR;
  // Three rate-control modes are offered: disabled, CBR and VBR.
  encode->rateControlModes = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR |
                             VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR |
                             VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
  // One rate-control layer and one quality level;
  // GetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR refuses any level but 0 to match.
  encode->maxRateControlLayers = 1;
  encode->maxBitrate = kMaxBitrate;
  encode->maxQualityLevels = 1;
  encode->encodeInputPictureGranularity = {1, 1};
  // Feedback can report the bitstream offset, the bytes written, and whether parameters were
  // overridden.
  encode->supportedEncodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                         VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR |
                                         VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR;
  h264->flags = 0;
  h264->maxLevelIdc = STD_VIDEO_H264_LEVEL_IDC_5_2;
  h264->maxSliceCount = 1;
  h264->maxPPictureL0ReferenceCount = 1;
  h264->maxBPictureL0ReferenceCount = 0;
  h264->maxL1ReferenceCount = 0;
  h264->maxTemporalLayerCount = 1;
  h264->expectDyadicTemporalLayerPattern = VK_FALSE;
  // QP ranges over 1..51; 0 is excluded.
  h264->minQp = 1;
  h264->maxQp = 51;
  h264->prefersGopRemainingFrames = VK_FALSE;
  h264->requiresGopRemainingFrames = VK_FALSE;
  h264->stdSyntaxFlags = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoFormatPropertiesKHR(
    VkPhysicalDevice pd, const VkPhysicalDeviceVideoFormatInfoKHR* pInfo, uint32_t* pCount,
    VkVideoFormatPropertiesKHR* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pInfo == nullptr || pCount == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) return VK_ERROR_FEATURE_NOT_PRESENT;
  const VkImageUsageFlags video = pInfo->imageUsage & kVideoImageUsage;
  // At least one video usage bit is required, and none outside kPictureUsage; e.g. SAMPLED alone,
  // or a decode-output bit, gives the image-usage error.
  if (video == 0 || (video & ~kPictureUsage) != 0) return VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR;
  if (VkResult r = check_profile_list(pInfo->pNext); r != VK_SUCCESS) return r;
  // Exactly one format is ever offered, so the count query always answers 1.
  if (pProperties == nullptr) {
    *pCount = 1;
    return VK_SUCCESS;
  }
  // With no room nothing is written; with room for more than one, only the first record is filled.
  if (*pCount == 0) return VK_INCOMPLETE;
  VkVideoFormatPropertiesKHR& p = pProperties[0];
  p.format = kPictureFormat;
  p.componentMapping = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  p.imageCreateFlags = 0;
  p.imageType = VK_IMAGE_TYPE_2D;
  // Optimal tiling is reported to the application, while GetPhysicalDeviceImageFormatProperties2
  // answers such images with the driver's limits for linear ones.
  p.imageTiling = VK_IMAGE_TILING_OPTIMAL;
  // Besides the picture usage, the image may also be a transfer source and destination.
  p.imageUsageFlags = kPictureUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *pCount = 1;
  return VK_SUCCESS;
}

// One quality level (0), whose preferences are what the layer's libx264 settings do best with.
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR(
    VkPhysicalDevice pd, const VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR* pInfo,
    VkVideoEncodeQualityLevelPropertiesKHR* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pInfo == nullptr || pProperties == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) return VK_ERROR_FEATURE_NOT_PRESENT;
  if (VkResult r = check_profile(pInfo->pVideoProfile); r != VK_SUCCESS) return r;
  // Only level 0 exists, matching maxQualityLevels of 1; any other level is reported and fails
  // with nothing written.
  if (pInfo->qualityLevel != 0) {
    report("video encode quality level asked beyond maxQualityLevels (1).");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // CBR is the preferred mode among the three offered in the capabilities.
  pProperties->preferredRateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
  pProperties->preferredRateControlLayerCount = 1;
  // The H.264 preferences are written only when their record is chained; the generic ones above
  // are always written.
  if (auto* h264 = find_in_out_chain<VkVideoEncodeH264QualityLevelPropertiesKHR>(
          pProperties->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_QUALITY_LEVEL_PROPERTIES_KHR)) {
    h264->preferredRateControlFlags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR;
    // The GOP size and IDR period are both 30, so each 30-frame GOP starts with an IDR picture,
    // e.g. frames 0, 30 and 60.
    h264->preferredGopFrameCount = 30;
    h264->preferredIdrPeriod = 30;
    // No B frames are preferred, which fits the zero B-picture reference counts in the
    // capabilities.
    h264->preferredConsecutiveBFrameCount = 0;
    h264->preferredTemporalLayerCount = 1;
    // QP 26 is preferred for I, P and B pictures alike, inside the 1..51 range of the
    // capabilities.
    h264->preferredConstantQp = {26, 26, 26};
    h264->preferredMaxL0ReferenceCount = kMaxActiveReferences;
    h264->preferredMaxL1ReferenceCount = 0;
    h264->preferredStdEntropyCodingModeFlag = VK_TRUE;  // CABAC
  }
  return VK_SUCCESS;
}

}  // namespace qor::video_layer
