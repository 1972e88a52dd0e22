// Device extension groups, the feature bits they earn, and the device's entry-point tables with their
// fallbacks. Entry points of extensions and of Vulkan 1.3 and later come through vkGetDeviceProcAddr (or
// vkGetInstanceProcAddr for instance-level ones), never from the system loader's exports.
#include "gfx/vulkan/vk_extensions.h"

#include <cstring>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/vulkan/vk_capture.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_device.h"

namespace qor::vk_backend {
namespace {

// Every name here must be supported, or select_device_features_from reports the device unusable;
// the other groups only add feature bits.
const char* const kRequiredNames[] = {"VK_KHR_swapchain", "VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state",
                                      "VK_EXT_extended_dynamic_state3"};
// Granted as one group: EDeviceFeatures::RayTracing is set only when all six names are supported
// and listed.
const char* const kRayTracingNames[] = {"VK_KHR_acceleration_structure",   "VK_KHR_ray_query",
                                        "VK_KHR_ray_tracing_pipeline",     "VK_EXT_descriptor_indexing",
                                        "VK_KHR_compute_shader_derivatives", "VK_KHR_deferred_host_operations"};
// Linux: memory leaves the device as an opaque file descriptor.
const char* const kExternalMemoryNames[] = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
// Earns no feature bit; its success is passed back as bindingReport and later adds the
// device-address-binding message type to the debug messenger.
const char* const kBindingReportNames[] = {"VK_EXT_device_address_binding_report"};
// All three are needed for EDeviceFeatures::VideoEncode; the H.264 encode profile built in
// load_video relies on the last one.
const char* const kVideoNames[] = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264"};

// N is deduced from the array, so a group's count always matches its name array, and adding a name
// to one of the arrays above needs no other change.
template <uint32_t N>
constexpr ExtensionGroup group_of(const char* const (&names)[N]) { return {names, N}; }

// Loads a device-level entry point into a typed slot.
template <typename F>
void load(VkDevice device, F& slot, const char* name) {
  // vkGetDeviceProcAddr returns a generic function pointer, or null for a name the device does not
  // expose; the cast gives it the slot's type, and callers test the slot for null afterwards.
  slot = reinterpret_cast<F>(vkGetDeviceProcAddr(device, name));
}
template <typename F>
void load_instance(VkInstance instance, F& slot, const char* name) {
  // Same as load, for entry points resolved through the instance, such as the messenger and the
  // physical-device video queries.
  slot = reinterpret_cast<F>(vkGetInstanceProcAddr(instance, name));
}
// Puts the fallback into a slot the driver left empty.
template <typename F>
void fill(F& slot, F fallback) {
  // A pointer the driver supplied is never replaced, so calling this after loading plugs only the
  // gaps.
  if (slot == nullptr) slot = fallback;
}

// Read by the messenger callback and written by set_debug_message_hook; the atomic lets the two
// run on different threads without a data race. Null means no hook.
std::atomic<DebugMessageHook> gDebugHook{nullptr};

// --- Fallbacks: ignore their arguments, zero their outputs, report success. ---
namespace fallback {
// Reports success with a null handle, so a caller that checks only the VkResult goes on with
// VK_NULL_HANDLE.
VkResult VKAPI_CALL create_acceleration_structure(VkDevice, const VkAccelerationStructureCreateInfoKHR*,
                                                  const VkAllocationCallbacks*, VkAccelerationStructureKHR* out) {
  if (out) *out = VK_NULL_HANDLE;
  return VK_SUCCESS;
}
void VKAPI_CALL destroy_acceleration_structure(VkDevice, VkAccelerationStructureKHR, const VkAllocationCallbacks*) {}
// Unlike the other fallbacks, this writes fixed sizes of 64 bytes instead of zeros; a null output
// is ignored.
void VKAPI_CALL get_acceleration_structure_build_sizes(VkDevice, VkAccelerationStructureBuildTypeKHR,
                                                       const VkAccelerationStructureBuildGeometryInfoKHR*,
                                                       const uint32_t*, VkAccelerationStructureBuildSizesInfoKHR* sizes) {
  if (sizes == nullptr) return;
  sizes->accelerationStructureSize = 64;
  sizes->updateScratchSize = 64;
  sizes->buildScratchSize = 64;
}
// Returns a fixed constant address, not 0, whatever structure is passed.
VkDeviceAddress VKAPI_CALL get_acceleration_structure_device_address(VkDevice,
                                                                     const VkAccelerationStructureDeviceAddressInfoKHR*) {
  return 0xDEADBEEF;
}
void VKAPI_CALL cmd_build_acceleration_structures(VkCommandBuffer, uint32_t,
                                                  const VkAccelerationStructureBuildGeometryInfoKHR*,
                                                  const VkAccelerationStructureBuildRangeInfoKHR* const*) {}
// Writes VK_NULL_HANDLE into each of the count slots; with a null array or a count of 0 nothing is
// written.
VkResult VKAPI_CALL create_ray_tracing_pipelines(VkDevice, VkDeferredOperationKHR, VkPipelineCache, uint32_t count,
                                                 const VkRayTracingPipelineCreateInfoKHR*, const VkAllocationCallbacks*,
                                                 VkPipeline* pipelines) {
  for (uint32_t i = 0; pipelines != nullptr && i < count; ++i) pipelines[i] = VK_NULL_HANDLE;
  return VK_SUCCESS;
}
void VKAPI_CALL cmd_trace_rays(VkCommandBuffer, const VkStridedDeviceAddressRegionKHR*,
                               const VkStridedDeviceAddressRegionKHR*, const VkStridedDeviceAddressRegionKHR*,
                               const VkStridedDeviceAddressRegionKHR*, uint32_t, uint32_t, uint32_t) {}
// Zeros exactly size bytes of data, so the caller's buffer must hold that many.
VkResult VKAPI_CALL get_ray_tracing_shader_group_handles(VkDevice, VkPipeline, uint32_t, uint32_t, size_t size,
                                                         void* data) {
  if (data != nullptr) std::memset(data, 0, size);
  return VK_SUCCESS;
}
VkResult VKAPI_CALL get_memory_fd(VkDevice, const VkMemoryGetFdInfoKHR*, int* fd) {
  if (fd) *fd = -1;  // no descriptor (0 would name standard input)
  return VK_SUCCESS;
}
VkResult VKAPI_CALL create_debug_utils_messenger(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT*,
                                                 const VkAllocationCallbacks*, VkDebugUtilsMessengerEXT* out) {
  if (out) *out = VK_NULL_HANDLE;
  return VK_SUCCESS;
}
void VKAPI_CALL destroy_debug_utils_messenger(VkInstance, VkDebugUtilsMessengerEXT, const VkAllocationCallbacks*) {}
void VKAPI_CALL cmd_begin_debug_utils_label(VkCommandBuffer, const VkDebugUtilsLabelEXT*) {}
void VKAPI_CALL cmd_end_debug_utils_label(VkCommandBuffer) {}
VkResult VKAPI_CALL set_debug_utils_object_name(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) { return VK_SUCCESS; }
// Setting the count to 0 reports no formats; query_video_capabilities, however, recognises this
// fallback by its address and never calls it.
VkResult VKAPI_CALL get_video_format_properties(VkPhysicalDevice, const VkPhysicalDeviceVideoFormatInfoKHR*,
                                                uint32_t* count, VkVideoFormatPropertiesKHR*) {
  if (count) *count = 0;
  return VK_SUCCESS;
}
VkResult VKAPI_CALL get_video_capabilities(VkPhysicalDevice, const VkVideoProfileInfoKHR*, VkVideoCapabilitiesKHR* caps) {
  if (caps == nullptr) return VK_SUCCESS;
  void* next = caps->pNext;  // the chain stays; only this record's values are zeroed
  std::memset(caps, 0, sizeof(*caps));
  caps->sType = VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR;
  caps->pNext = next;
  return VK_SUCCESS;
}
VkResult VKAPI_CALL create_video_session(VkDevice, const VkVideoSessionCreateInfoKHR*, const VkAllocationCallbacks*,
                                         VkVideoSessionKHR* out) {
  if (out) *out = VK_NULL_HANDLE;
  return VK_SUCCESS;
}
void VKAPI_CALL destroy_video_session(VkDevice, VkVideoSessionKHR, const VkAllocationCallbacks*) {}
VkResult VKAPI_CALL create_video_session_parameters(VkDevice, const VkVideoSessionParametersCreateInfoKHR*,
                                                    const VkAllocationCallbacks*, VkVideoSessionParametersKHR* out) {
  if (out) *out = VK_NULL_HANDLE;
  return VK_SUCCESS;
}
void VKAPI_CALL destroy_video_session_parameters(VkDevice, VkVideoSessionParametersKHR, const VkAllocationCallbacks*) {}
VkResult VKAPI_CALL update_video_session_parameters(VkDevice, VkVideoSessionParametersKHR,
                                                    const VkVideoSessionParametersUpdateInfoKHR*) {
  return VK_SUCCESS;
}
// Reports zero memory requirements and leaves the array untouched.
VkResult VKAPI_CALL get_video_session_memory_requirements(VkDevice, VkVideoSessionKHR, uint32_t* count,
                                                          VkVideoSessionMemoryRequirementsKHR*) {
  if (count) *count = 0;
  return VK_SUCCESS;
}
VkResult VKAPI_CALL bind_video_session_memory(VkDevice, VkVideoSessionKHR, uint32_t,
                                              const VkBindVideoSessionMemoryInfoKHR*) {
  return VK_SUCCESS;
}
void VKAPI_CALL cmd_begin_video_coding(VkCommandBuffer, const VkVideoBeginCodingInfoKHR*) {}
void VKAPI_CALL cmd_control_video_coding(VkCommandBuffer, const VkVideoCodingControlInfoKHR*) {}
void VKAPI_CALL cmd_encode_video(VkCommandBuffer, const VkVideoEncodeInfoKHR*) {}
void VKAPI_CALL cmd_end_video_coding(VkCommandBuffer, const VkVideoEndCodingInfoKHR*) {}
// Writes a size of 0 and leaves the data buffer untouched.
VkResult VKAPI_CALL get_encoded_video_session_parameters(VkDevice, const VkVideoEncodeSessionParametersGetInfoKHR*,
                                                         VkVideoEncodeSessionParametersFeedbackInfoKHR*,
                                                         size_t* size, void*) {
  if (size) *size = 0;
  return VK_SUCCESS;
}
}  // namespace fallback

// Called after loading and by install_ray_tracing_fallbacks; only empty slots change, so with
// every entry point loaded it does nothing.
void fill_ray_tracing_fallbacks(RayTracingTable& t) {
  fill(t.vkCreateAccelerationStructureKHR, &fallback::create_acceleration_structure);
  fill(t.vkDestroyAccelerationStructureKHR, &fallback::destroy_acceleration_structure);
  fill(t.vkGetAccelerationStructureBuildSizesKHR, &fallback::get_acceleration_structure_build_sizes);
  fill(t.vkGetAccelerationStructureDeviceAddressKHR, &fallback::get_acceleration_structure_device_address);
  fill(t.vkCmdBuildAccelerationStructuresKHR, &fallback::cmd_build_acceleration_structures);
  fill(t.vkCreateRayTracingPipelinesKHR, &fallback::create_ray_tracing_pipelines);
  fill(t.vkCmdTraceRaysKHR, &fallback::cmd_trace_rays);
  fill(t.vkGetRayTracingShaderGroupHandlesKHR, &fallback::get_ray_tracing_shader_group_handles);
}

// load_debug_utils calls this after looking up the real messenger create, so a driver missing only
// vkSetDebugUtilsObjectNameEXT still keeps its real labels.
void fill_debug_utils_fallbacks(DebugUtilsTable& t) {
  fill(t.vkCreateDebugUtilsMessengerEXT, &fallback::create_debug_utils_messenger);
  fill(t.vkDestroyDebugUtilsMessengerEXT, &fallback::destroy_debug_utils_messenger);
  fill(t.vkCmdBeginDebugUtilsLabelEXT, &fallback::cmd_begin_debug_utils_label);
  fill(t.vkCmdEndDebugUtilsLabelEXT, &fallback::cmd_end_debug_utils_label);
  fill(t.vkSetDebugUtilsObjectNameEXT, &fallback::set_debug_utils_object_name);
}

// Covers all fourteen video entry points; install_video_fallbacks nulls them first so that every
// slot receives its fallback.
void fill_video_fallbacks(VideoTable& t) {
  fill(t.vkGetPhysicalDeviceVideoFormatPropertiesKHR, &fallback::get_video_format_properties);
  fill(t.vkGetPhysicalDeviceVideoCapabilitiesKHR, &fallback::get_video_capabilities);
  fill(t.vkCreateVideoSessionKHR, &fallback::create_video_session);
  fill(t.vkDestroyVideoSessionKHR, &fallback::destroy_video_session);
  fill(t.vkCreateVideoSessionParametersKHR, &fallback::create_video_session_parameters);
  fill(t.vkDestroyVideoSessionParametersKHR, &fallback::destroy_video_session_parameters);
  fill(t.vkUpdateVideoSessionParametersKHR, &fallback::update_video_session_parameters);
  fill(t.vkGetVideoSessionMemoryRequirementsKHR, &fallback::get_video_session_memory_requirements);
  fill(t.vkBindVideoSessionMemoryKHR, &fallback::bind_video_session_memory);
  fill(t.vkCmdBeginVideoCodingKHR, &fallback::cmd_begin_video_coding);
  fill(t.vkCmdControlVideoCodingKHR, &fallback::cmd_control_video_coding);
  fill(t.vkCmdEncodeVideoKHR, &fallback::cmd_encode_video);
  fill(t.vkCmdEndVideoCodingKHR, &fallback::cmd_end_video_coding);
  fill(t.vkGetEncodedVideoSessionParametersKHR, &fallback::get_encoded_video_session_parameters);
}

// Loads the ray-tracing table when the extension group earned the feature, then uses
// vkCreateAccelerationStructureKHR as the gate: without it the feature bit is cleared and the
// table reset, so code that checks mFeatures and code that calls the table agree.
void load_ray_tracing(GraphicsDevice* device) {
  RayTracingTable& t = device->mRayTracing;
  const VkDevice d = device->mLogicalDevice;
  if (device->mFeatures & uint32_t(EDeviceFeatures::RayTracing)) {
    load(d, t.vkCreateAccelerationStructureKHR, "vkCreateAccelerationStructureKHR");
    load(d, t.vkDestroyAccelerationStructureKHR, "vkDestroyAccelerationStructureKHR");
    load(d, t.vkGetAccelerationStructureBuildSizesKHR, "vkGetAccelerationStructureBuildSizesKHR");
    load(d, t.vkGetAccelerationStructureDeviceAddressKHR, "vkGetAccelerationStructureDeviceAddressKHR");
    load(d, t.vkCmdBuildAccelerationStructuresKHR, "vkCmdBuildAccelerationStructuresKHR");
    load(d, t.vkCreateRayTracingPipelinesKHR, "vkCreateRayTracingPipelinesKHR");
    load(d, t.vkCmdTraceRaysKHR, "vkCmdTraceRaysKHR");
    load(d, t.vkGetRayTracingShaderGroupHandlesKHR, "vkGetRayTracingShaderGroupHandlesKHR");
    // The pipeline properties are chained into VkPhysicalDeviceProperties2; the three values are
    // copied as the driver reports them.
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rt};
    vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties);
    t.mShaderGroupBaseAlignment = rt.shaderGroupBaseAlignment;
    t.mShaderGroupHandleSize = rt.shaderGroupHandleSize;
    t.mShaderGroupHandleAlignment = rt.shaderGroupHandleAlignment;
    // Rounds the handle size up to the handle alignment, with 0 taken as 1 to avoid dividing by
    // zero. Example: size 32 with alignment 64 gives (32 + 63) / 64 * 64 = 64; size 32 with
    // alignment 32 stays 32.
    const uint32_t align = rt.shaderGroupHandleAlignment == 0 ? 1 : rt.shaderGroupHandleAlignment;
    t.mShaderGroupHandleSizeAligned = (rt.shaderGroupHandleSize + align - 1) / align * align;
  }
  // With the gate entry point missing, the feature bit is cleared and
  // install_ray_tracing_fallbacks resets the whole table, including the properties read above, to
  // zero.
  if (t.vkCreateAccelerationStructureKHR == nullptr) {
    device->mFeatures &= ~uint32_t(EDeviceFeatures::RayTracing);
    install_ray_tracing_fallbacks(device);
  }
  // When the gate entry point loaded, this plugs any single entry point the driver left out; after
  // install_ray_tracing_fallbacks it changes nothing.
  fill_ray_tracing_fallbacks(t);  // a driver that left single entry points out
}

// Loads vkGetMemoryFdKHR into the device's mGetMemoryWin32Handle slot only when ExternalMemory was
// earned; if that slot stays null, the feature bit is cleared and the fallback, which hands back a
// descriptor of -1, is installed.
void load_memory_export(GraphicsDevice* device) {
  if (device->mFeatures & uint32_t(EDeviceFeatures::ExternalMemory))
    load(device->mLogicalDevice, device->mGetMemoryWin32Handle, "vkGetMemoryFdKHR");
  if (device->mGetMemoryWin32Handle == nullptr) {
    device->mFeatures &= ~uint32_t(EDeviceFeatures::ExternalMemory);
    install_memory_export_fallback(device);
  }
}

// Gated on vkCmdBeginDebugUtilsLabelEXT rather than on the messenger functions: without labels the
// whole table falls back and no messenger is created; with them, missing single entries fall back
// and a messenger is created.
void load_debug_utils(GraphicsDevice* device, bool bindingReport) {
  DebugUtilsTable& t = device->mDebugUtils;
  if (device->mFeatures & uint32_t(EDeviceFeatures::DebugUtils)) {
    load_instance(device->mInstance, t.vkCreateDebugUtilsMessengerEXT, "vkCreateDebugUtilsMessengerEXT");
    load_instance(device->mInstance, t.vkDestroyDebugUtilsMessengerEXT, "vkDestroyDebugUtilsMessengerEXT");
    load(device->mLogicalDevice, t.vkCmdBeginDebugUtilsLabelEXT, "vkCmdBeginDebugUtilsLabelEXT");
    load(device->mLogicalDevice, t.vkCmdEndDebugUtilsLabelEXT, "vkCmdEndDebugUtilsLabelEXT");
    load(device->mLogicalDevice, t.vkSetDebugUtilsObjectNameEXT, "vkSetDebugUtilsObjectNameEXT");
  }
  if (t.vkCmdBeginDebugUtilsLabelEXT == nullptr) {
    device->mFeatures &= ~uint32_t(EDeviceFeatures::DebugUtils);
    install_debug_utils_fallbacks(device);
    return;
  }
  // realCreate is taken before fill_debug_utils_fallbacks, because afterwards the slot is never
  // null; only a driver's result goes through vk_check, while the fallback leaves mMessenger as
  // VK_NULL_HANDLE.
  const bool realCreate = t.vkCreateDebugUtilsMessengerEXT != nullptr;
  fill_debug_utils_fallbacks(t);
  const VkDebugUtilsMessengerCreateInfoEXT info = make_messenger_create_info(bindingReport);
  const VkResult result = t.vkCreateDebugUtilsMessengerEXT(device->mInstance, &info, nullptr, &t.mMessenger);
  if (realCreate) vk_check(result, "Vulkan API: Failed to create the debug utils messenger.");
}

void query_video_capabilities(GraphicsDevice* device) {
  VideoTable& t = device->mVideo;
  VkVideoEncodeH264CapabilitiesKHR h264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR};
  VkVideoEncodeCapabilitiesKHR encode = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR, &h264};
  VkVideoCapabilitiesKHR caps = {VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &encode};
  const VkResult capsResult = t.vkGetPhysicalDeviceVideoCapabilitiesKHR(device->mPhysicalDevice, &t.mProfile, &caps);
  vk_check(capsResult, "Video Encoder Extension: Failed to query capabilities.");
  // The copy is as long as mStdHeaderName and the last byte is forced to 0, so the stored name is
  // always terminated, even when it fills the array.
  std::memcpy(t.mStdHeaderName, caps.stdHeaderVersion.extensionName, sizeof(t.mStdHeaderName));
  t.mStdHeaderName[sizeof(t.mStdHeaderName) - 1] = 0;
  t.mStdHeaderVersion = caps.stdHeaderVersion.specVersion;
  t.mMaxCodedWidth = caps.maxCodedExtent.width;
  t.mMaxCodedHeight = caps.maxCodedExtent.height;
  // A reported alignment of 0 is stored as 1, so mBitstreamSizeAlignment is never zero.
  t.mBitstreamSizeAlignment = caps.minBitstreamBufferSizeAlignment > 0 ? caps.minBitstreamBufferSizeAlignment : 1;

  VkPhysicalDeviceVideoFormatInfoKHR formatInfo = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR,
                                                   &t.mProfileList};
  formatInfo.imageUsage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
  // Comparing against the fallback's address tells a driver that lacks the format query apart from
  // one that reports no formats; both end in the same assertion message.
  if (t.vkGetPhysicalDeviceVideoFormatPropertiesKHR == &fallback::get_video_format_properties) {
    QOR_ASSERT_MSG(false, "Video Encoder Extension: No compatible configs.");
  } else {
    uint32_t count = 0;
    // Two-call pattern: the first call, with a null array, only reports the count; the second
    // fills an array of that size whose entries get their sType beforehand.
    VkResult result = t.vkGetPhysicalDeviceVideoFormatPropertiesKHR(device->mPhysicalDevice, &formatInfo, &count, nullptr);
    vk_check(result, "Encoder Extension: Failed to query video format properties.");
    // The if uses the assertion's result, so with a count of 0 no array is allocated.
    if (QOR_ASSERT_MSG(count > 0, "Video Encoder Extension: No compatible configs.")) {
      // The scope releases the scratch array when the block ends, so formats must not be kept
      // beyond it.
      LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
      Vector<VkVideoFormatPropertiesKHR> formats(get_scratch_allocator(), count);
      for (VkVideoFormatPropertiesKHR& f : formats) f = {VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR};
      result = t.vkGetPhysicalDeviceVideoFormatPropertiesKHR(device->mPhysicalDevice, &formatInfo, &count,
                                                               formats.data());
      // VK_INCOMPLETE, returned when more formats exist than the array holds, is accepted because
      // only the first format is used.
      vk_check(result == VK_INCOMPLETE ? VK_SUCCESS : result, "Encoder Extension: Failed to query video format properties.");
      if (count > 0 && formats.size() > 0) t.mSourceFormat = formats[0].format;
    }
  }
  // When no format was read, t.mSourceFormat keeps what it held before; the assertion then
  // requires the two-plane 8-bit 4:2:0 format.
  QOR_ASSERT_MSG(t.mSourceFormat == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, "Vulkan API: Unsupported video encoder format.");
}

// Loads the video entry points when VideoEncode was earned, builds the H.264 Main profile in every
// case, and gates the feature on vkCreateVideoSessionKHR; capabilities are queried only when that
// gate passes.
void load_video(GraphicsDevice* device) {
  VideoTable& t = device->mVideo;
  if (device->mFeatures & uint32_t(EDeviceFeatures::VideoEncode)) {
    const VkDevice d = device->mLogicalDevice;
    load_instance(device->mInstance, t.vkGetPhysicalDeviceVideoFormatPropertiesKHR,
                  "vkGetPhysicalDeviceVideoFormatPropertiesKHR");
    load_instance(device->mInstance, t.vkGetPhysicalDeviceVideoCapabilitiesKHR, "vkGetPhysicalDeviceVideoCapabilitiesKHR");
    load(d, t.vkCreateVideoSessionKHR, "vkCreateVideoSessionKHR");
    load(d, t.vkDestroyVideoSessionKHR, "vkDestroyVideoSessionKHR");
    load(d, t.vkCreateVideoSessionParametersKHR, "vkCreateVideoSessionParametersKHR");
    load(d, t.vkDestroyVideoSessionParametersKHR, "vkDestroyVideoSessionParametersKHR");
    load(d, t.vkUpdateVideoSessionParametersKHR, "vkUpdateVideoSessionParametersKHR");
    load(d, t.vkGetVideoSessionMemoryRequirementsKHR, "vkGetVideoSessionMemoryRequirementsKHR");
    load(d, t.vkBindVideoSessionMemoryKHR, "vkBindVideoSessionMemoryKHR");
    load(d, t.vkCmdBeginVideoCodingKHR, "vkCmdBeginVideoCodingKHR");
    load(d, t.vkCmdControlVideoCodingKHR, "vkCmdControlVideoCodingKHR");
    load(d, t.vkCmdEncodeVideoKHR, "vkCmdEncodeVideoKHR");
    load(d, t.vkCmdEndVideoCodingKHR, "vkCmdEndVideoCodingKHR");
    load(d, t.vkGetEncodedVideoSessionParametersKHR, "vkGetEncodedVideoSessionParametersKHR");
  }
  // mProfileList points at mProfile, which points at mH264Profile, all inside the device's
  // VideoTable, so the table must stay in place; a copy would still point into the original.
  t.mH264Profile = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR};
  t.mH264Profile.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
  t.mProfile = {VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR, &t.mH264Profile};
  t.mProfile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
  t.mProfile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
  t.mProfile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  t.mProfile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  t.mProfileList = {VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR};
  t.mProfileList.profileCount = 1;
  t.mProfileList.pProfiles = &t.mProfile;
  // install_video_fallbacks replaces only entry points, so the profile just built survives, and
  // query_video_capabilities is skipped.
  if (t.vkCreateVideoSessionKHR == nullptr) {
    device->mFeatures &= ~uint32_t(EDeviceFeatures::VideoEncode);
    install_video_fallbacks(device);
    return;
  }
  fill_video_fallbacks(t);
  query_video_capabilities(device);
}

}  // namespace

// These have external linkage, unlike the arrays they point into; each count comes from group_of.
const ExtensionGroup kRequiredExtensions = group_of(kRequiredNames);
const ExtensionGroup kRayTracingExtensions = group_of(kRayTracingNames);
const ExtensionGroup kExternalMemoryExtensions = group_of(kExternalMemoryNames);
const ExtensionGroup kBindingReportExtensions = group_of(kBindingReportNames);
const ExtensionGroup kVideoExtensions = group_of(kVideoNames);

// All or nothing: every name must appear in supported before any is appended, and if an append
// fails the list is shrunk back to its earlier size. An empty group is accepted and adds nothing.
// Example: with two of the three video names supported, false is returned and the list is
// unchanged.
bool add_extension_group(const VkExtensionProperties* supported, uint32_t supportedCount, const ExtensionGroup& group,
                         Vector<const char*>& list) {
  for (uint32_t i = 0; i < group.count; ++i) {
    bool found = false;
    for (uint32_t j = 0; j < supportedCount && !found; ++j) found = std::strcmp(supported[j].extensionName, group.names[i]) == 0;
    if (!found) return false;
  }
  const uint32_t before = list.size();
  for (uint32_t i = 0; i < group.count; ++i) {
    if (!list.push_back(group.names[i])) {  // a group that cannot be listed whole is not enabled
      list.shrink(before);
      return false;
    }
  }
  return true;
}

// The required group is added first and is the only one whose absence returns false, leaving the
// list as this call found it. Each other group only adds names and a bit. DebugUtils depends on
// debug alone, not on a device extension, and external memory is skipped whenever
// captureToolPresent is true.
bool select_device_features_from(const VkExtensionProperties* supported, uint32_t supportedCount, bool captureToolPresent,
                                 bool debug, uint32_t* features, Vector<const char*>& list, bool* bindingReport) {
  *features = 0;
  *bindingReport = false;
  if (!add_extension_group(supported, supportedCount, kRequiredExtensions, list)) return false;
  if (add_extension_group(supported, supportedCount, kRayTracingExtensions, list))
    *features |= uint32_t(EDeviceFeatures::RayTracing);
  if (!captureToolPresent && add_extension_group(supported, supportedCount, kExternalMemoryExtensions, list))
    *features |= uint32_t(EDeviceFeatures::ExternalMemory);
  if (debug) *features |= uint32_t(EDeviceFeatures::DebugUtils);
  *bindingReport = add_extension_group(supported, supportedCount, kBindingReportExtensions, list);
  if (add_extension_group(supported, supportedCount, kVideoExtensions, list))
    *features |= uint32_t(EDeviceFeatures::VideoEncode);
  return true;
}

// Enumerates the supported extensions into scratch memory that lasts until return, then delegates.
// If the second enumeration fails, count becomes 0, so the required group is missing and false
// results; count is also clamped to the array size in case the driver reports more entries than
// the first call did.
bool select_device_features(VkPhysicalDevice physicalDevice, uint32_t* features, Vector<const char*>& list,
                            bool* bindingReport) {
  const bool captureTool = is_renderdoc_loaded() || is_gpu_capture_tool_present();
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
  Vector<VkExtensionProperties> supported(get_scratch_allocator(), count);
  if (vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, supported.data()) < 0) count = 0;
  if (count > supported.size()) count = supported.size();
  return select_device_features_from(supported.data(), count, captureTool, is_debug_layer_enabled(), features, list,
                                     bindingReport);
}

// The severity and base type masks are fixed; only the device-address-binding type depends on
// bindingReport.
VkDebugUtilsMessengerCreateInfoEXT make_messenger_create_info(bool bindingReport) {
  VkDebugUtilsMessengerCreateInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverity = 0x1111;  // verbose, info, warning, error
  info.messageType = 7 | (bindingReport ? VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT : 0);
  info.pfnUserCallback = &vulkan_debug_messenger_callback;
  return info;
}

// Each core command is looked up under its Vulkan 1.3 name first and its KHR alias second. The
// optional groups then load in turn, each clearing its own feature bit when its gate entry point
// is missing. Only the three core commands decide the result; the extended-dynamic-state-3 slots
// may stay null.
bool load_device_entry_points(GraphicsDevice* device, bool bindingReport) {
  const VkDevice d = device->mLogicalDevice;
  load(d, device->mCore.vkCmdPipelineBarrier2, "vkCmdPipelineBarrier2");
  if (device->mCore.vkCmdPipelineBarrier2 == nullptr)
    load(d, device->mCore.vkCmdPipelineBarrier2, "vkCmdPipelineBarrier2KHR");
  load(d, device->mCore.vkCmdBeginRendering, "vkCmdBeginRendering");
  if (device->mCore.vkCmdBeginRendering == nullptr) load(d, device->mCore.vkCmdBeginRendering, "vkCmdBeginRenderingKHR");
  load(d, device->mCore.vkCmdEndRendering, "vkCmdEndRendering");
  if (device->mCore.vkCmdEndRendering == nullptr) load(d, device->mCore.vkCmdEndRendering, "vkCmdEndRenderingKHR");

  load(d, device->mDynamicState3.vkCmdSetPrimitiveTopologyEXT, "vkCmdSetPrimitiveTopologyEXT");
  load(d, device->mDynamicState3.vkCmdSetPolygonModeEXT, "vkCmdSetPolygonModeEXT");
  load(d, device->mDynamicState3.vkCmdSetRasterizationSamplesEXT, "vkCmdSetRasterizationSamplesEXT");
  load_ray_tracing(device);
  load_memory_export(device);
  load_debug_utils(device, bindingReport);
  load_video(device);
  return device->mCore.vkCmdPipelineBarrier2 != nullptr && device->mCore.vkCmdBeginRendering != nullptr &&
         device->mCore.vkCmdEndRendering != nullptr;
}

// Resetting the table first gives every property zero and every entry point its fallback, whatever
// was loaded before.
void install_ray_tracing_fallbacks(GraphicsDevice* device) {
  RayTracingTable& t = device->mRayTracing;
  t = RayTracingTable{};  // zero properties, every entry point to its fallback
  fill_ray_tracing_fallbacks(t);
}

void install_memory_export_fallback(GraphicsDevice* device) { device->mGetMemoryWin32Handle = &fallback::get_memory_fd; }

// The messenger handle is kept across the reset, so a messenger already created can still be
// destroyed with it.
void install_debug_utils_fallbacks(GraphicsDevice* device) {
  const VkDebugUtilsMessengerEXT messenger = device->mDebugUtils.mMessenger;
  device->mDebugUtils = DebugUtilsTable{};
  device->mDebugUtils.mMessenger = messenger;
  fill_debug_utils_fallbacks(device->mDebugUtils);
}

// Every slot is nulled first because fill_video_fallbacks only writes empty slots; the profile
// fields are left as they are.
void install_video_fallbacks(GraphicsDevice* device) {
  VideoTable& t = device->mVideo;
  t.vkGetPhysicalDeviceVideoFormatPropertiesKHR = nullptr;
  t.vkGetPhysicalDeviceVideoCapabilitiesKHR = nullptr;
  t.vkCreateVideoSessionKHR = nullptr;
  t.vkDestroyVideoSessionKHR = nullptr;
  t.vkCreateVideoSessionParametersKHR = nullptr;
  t.vkDestroyVideoSessionParametersKHR = nullptr;
  t.vkUpdateVideoSessionParametersKHR = nullptr;
  t.vkGetVideoSessionMemoryRequirementsKHR = nullptr;
  t.vkBindVideoSessionMemoryKHR = nullptr;
  t.vkCmdBeginVideoCodingKHR = nullptr;
  t.vkCmdControlVideoCodingKHR = nullptr;
  t.vkCmdEncodeVideoKHR = nullptr;
  t.vkCmdEndVideoCodingKHR = nullptr;
  t.vkGetEncodedVideoSessionParametersKHR = nullptr;
  fill_video_fallbacks(t);
}

// Maps only the exact severities info, warning and error; any other value, including verbose, logs
// as Verbose. A null data pointer or null strings become empty strings, so strstr below always
// gets valid text.
VkBool32 VKAPI_CALL vulkan_debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  ELogLevel level = ELogLevel::Verbose;
  if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) level = ELogLevel::Info;
  if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) level = ELogLevel::Warning;
  if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) level = ELogLevel::Error;
  const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
  const char* id = data != nullptr && data->pMessageIdName != nullptr ? data->pMessageIdName : "";
  // Older validation layers write the id (the VUID or hazard name) into the text as "[ id ]"; newer ones give it
  // only in its own field, and the line then names it the same way.
  if (*id != '\0' && std::strstr(message, id) == nullptr)
    QOR_LOG(level, "VulkanDebugLayer", "Messenger: [ %s ] %s", id, message);
  else
    QOR_LOG(level, "VulkanDebugLayer", "Messenger: %s", message);
  // The hook is read once and called after logging, with the same id and message; VK_FALSE tells
  // the layer not to abort the call that raised the message.
  if (DebugMessageHook hook = gDebugHook.load()) hook(severity, types, id, message);
  return VK_FALSE;
}

// Replaces the hook for all later messages; passing null turns it off.
void set_debug_message_hook(DebugMessageHook hook) { gDebugHook.store(hook); }
DebugMessageHook get_debug_message_hook() { return gDebugHook.load(); }

}  // namespace qor::vk_backend
