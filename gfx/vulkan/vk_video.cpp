// The video-encode operations of the Vulkan backend: session, memory, parameters, feedback query and the
// recording of one frame's encode. Every failed creation step is logged and the encoder released, so a caller
// gets a complete encoder or null. Recording a frame notes what it changes (GOP position, DPB slot, reset, rate
// control); the change is applied when the frame's size is read complete from the feedback query after the
// caller waited, and dropped when it is not (or when the caller abandons the frame), so a frame that never ran
// moves nothing and the next one is an IDR frame. Every coding scope begins with the rate control the session
// has at that point of the command buffer.
#include "gfx/vulkan/vk_video.h"

#include <cstring>

#include "core/allocator.h"
#include "core/allocators.h"
#include "core/bit_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";
constexpr const char* kDpbNames[kVideoDpbSlots] = {"DPB0", "DPB1"};
constexpr uint8_t kNoReferencePicture = 0xFF;  // STD_VIDEO_H264_NO_REFERENCE_PICTURE

// Moves a picture of the encode (the source or a DPB image) to the layout the encode uses, with a barrier whose
// destination is the video-encode stage and the encode's accesses (`encodeAccess`): a DPB image is read as the
// reference and written as the reconstructed picture, the source only read. (The generic transition holds back
// later work for memory reads only, so the encode's write of the reconstructed picture would not be ordered
// after the layout change.) The source side waits for the writers given: the earlier encodes for a DPB image,
// any command for the source. Nothing is recorded when the layout already matches.
void transition_for_encode(CommandBuffer* cmd, Texture* texture, VkImageLayout newLayout, VkPipelineStageFlags2 writerStage,
                           VkAccessFlags2 writerAccess, VkAccessFlags2 encodeAccess) {
  const VkImageLayout oldLayout = static_cast<VkImageLayout>(texture->mLayout);
  if (oldLayout == newLayout) return;
  VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = writerStage;
  barrier.srcAccessMask = writerAccess;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR;
  barrier.dstAccessMask = encodeAccess;
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = texture->mImage;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, texture->mMips, 0, image_layer_count(texture)};
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  cmd->mDevice->mCore.vkCmdPipelineBarrier2(cmd->mCommandBuffer, &dependency);
  ++cmd->mBarrierCount;
  record_layout(cmd, &texture->mLayout, newLayout);
}

bool valid_encoder(const VideoEncoder* encoder, const char* operation) {
  if (encoder != nullptr) return true;
  QOR_LOG_ERROR(kTag, "%s: the video encoder is null.", operation);
  return false;
}

void release_encoder(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  const VkDevice d = device->mLogicalDevice;
  const VideoTable& t = device->mVideo;
  if (encoder->mFeedbackQueryPool != VK_NULL_HANDLE)
    vkDestroyQueryPool(d, encoder->mFeedbackQueryPool, get_allocation_callbacks());
  if (encoder->mSessionParameters != VK_NULL_HANDLE)
    t.vkDestroyVideoSessionParametersKHR(d, encoder->mSessionParameters, get_allocation_callbacks());
  if (encoder->mSession != VK_NULL_HANDLE) t.vkDestroyVideoSessionKHR(d, encoder->mSession, get_allocation_callbacks());
  for (VkDeviceMemory memory : encoder->mSessionMemory)
    if (memory != VK_NULL_HANDLE) vkFreeMemory(d, memory, get_allocation_callbacks());
  if (encoder->mDpb[1] == encoder->mDpb[0]) encoder->mDpb[1] = nullptr;  // one image holds both slots
  for (Texture*& dpb : encoder->mDpb) {
    if (dpb != nullptr) qor::destroy_texture(dpb);  // through the graphics API, as they were made
    dpb = nullptr;
  }
  encoder->mHeader.free();
  encoder->mSessionMemory.free();
  delete_object(encoder->mAllocator, encoder);
}

bool create_session(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  const VideoTable& t = device->mVideo;
  VkExtensionProperties stdHeader = {};
  std::memcpy(stdHeader.extensionName, t.mStdHeaderName, sizeof(stdHeader.extensionName));
  stdHeader.specVersion = t.mStdHeaderVersion;
  VkVideoSessionCreateInfoKHR info = {VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR};
  info.queueFamilyIndex = device->mVideoEncodeFamily;
  info.pVideoProfile = &t.mProfile;
  info.pictureFormat = t.mSourceFormat;
  info.maxCodedExtent = {encoder->mWidth, encoder->mHeight};
  info.referencePictureFormat = t.mSourceFormat;
  info.maxDpbSlots = kVideoDpbSlots;
  info.maxActiveReferencePictures = 1;
  info.pStdHeaderVersion = &stdHeader;
  const VkResult created = t.vkCreateVideoSessionKHR(device->mLogicalDevice, &info, get_allocation_callbacks(), &encoder->mSession);
  if (created != VK_SUCCESS) encoder->mSession = VK_NULL_HANDLE;
  return vk_check(created, "Vulkan API: Failed to create video session.") && encoder->mSession != VK_NULL_HANDLE;
}

// Device-local memory for every binding the session asks for, bound at offset 0 under the binding's index.
bool bind_session_memory(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  const VideoTable& t = device->mVideo;
  const VkDevice d = device->mLogicalDevice;
  const char* const kQueryFailed = "Vulkan API: Failed to query the video session's memory requirements.";
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  uint32_t count = 0;
  VkResult result = t.vkGetVideoSessionMemoryRequirementsKHR(d, encoder->mSession, &count, nullptr);
  if (!vk_check(result, kQueryFailed)) return false;
  Vector<VkVideoSessionMemoryRequirementsKHR> requirements(get_scratch_allocator(), count);
  Vector<VkBindVideoSessionMemoryInfoKHR> binds(get_scratch_allocator(), count);
  if (!QOR_ASSERT_MSG(requirements.size() == count && binds.size() == count, kQueryFailed)) return false;
  for (VkVideoSessionMemoryRequirementsKHR& r : requirements) r = {VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR};
  result = t.vkGetVideoSessionMemoryRequirementsKHR(d, encoder->mSession, &count, requirements.data());
  if (!vk_check(result, kQueryFailed) || !QOR_ASSERT_MSG(count <= requirements.size(), kQueryFailed)) return false;
  if (!encoder->mSessionMemory.resize(count)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the video session's memory list.");
    return false;
  }
  for (VkDeviceMemory& memory : encoder->mSessionMemory) memory = VK_NULL_HANDLE;
  for (uint32_t i = 0; i < count; ++i) {
    const VkMemoryRequirements& need = requirements[i].memoryRequirements;
    VkMemoryAllocateInfo allocateInfo = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocateInfo.allocationSize = need.size;
    allocateInfo.memoryTypeIndex = find_memory_type(device->mPhysicalDevice, need.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (allocateInfo.memoryTypeIndex == kNoMemoryType) return false;  // find_memory_type has reported it
    const VkResult allocated = vkAllocateMemory(d, &allocateInfo, get_allocation_callbacks(), &encoder->mSessionMemory[i]);
    if (allocated != VK_SUCCESS) encoder->mSessionMemory[i] = VK_NULL_HANDLE;
    if (!vk_check(allocated, "Vulkan API: Failed to allocate device memory.")) return false;
    binds[i] = {VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR};
    binds[i].memoryBindIndex = requirements[i].memoryBindIndex;
    binds[i].memory = encoder->mSessionMemory[i];
    binds[i].memoryOffset = 0;
    binds[i].memorySize = need.size;
  }
  if (count == 0) return true;
  result = t.vkBindVideoSessionMemoryKHR(d, encoder->mSession, count, binds.data());
  return vk_check(result, "Vulkan API: Failed to bind video session memory.");
}

bool create_session_parameters(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  const StdVideoH264SequenceParameterSet sps = make_h264_sps(encoder->mWidth, encoder->mHeight, encoder->mGopSize);
  const StdVideoH264PictureParameterSet pps = make_h264_pps();
  VkVideoEncodeH264SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR};
  add.stdSPSCount = 1;
  add.pStdSPSs = &sps;
  add.stdPPSCount = 1;
  add.pStdPPSs = &pps;
  VkVideoEncodeH264SessionParametersCreateInfoKHR h264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR};
  h264.maxStdSPSCount = 1;
  h264.maxStdPPSCount = 1;
  h264.pParametersAddInfo = &add;
  VkVideoSessionParametersCreateInfoKHR info = {VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR, &h264};
  info.videoSession = encoder->mSession;
  const VkResult created = device->mVideo.vkCreateVideoSessionParametersKHR(
      device->mLogicalDevice, &info, get_allocation_callbacks(), &encoder->mSessionParameters);
  if (created != VK_SUCCESS) encoder->mSessionParameters = VK_NULL_HANDLE;
  return vk_check(created, "Vulkan API: Failed to create video session parameters.") &&
         encoder->mSessionParameters != VK_NULL_HANDLE;
}

bool create_feedback_query(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  VkQueryPoolVideoEncodeFeedbackCreateInfoKHR feedback = {VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR,
                                                          &device->mVideo.mProfile};
  feedback.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
  VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, &feedback};
  info.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
  info.queryCount = 1;
  const VkResult created = vkCreateQueryPool(device->mLogicalDevice, &info, get_allocation_callbacks(), &encoder->mFeedbackQueryPool);
  if (created != VK_SUCCESS) encoder->mFeedbackQueryPool = VK_NULL_HANDLE;
  return vk_check(created, "Vulkan API: Failed to create encoder query pool.");
}

// Reads the encoded SPS and PPS into mHeader (size first, then the bytes). On failure mHeader keeps what it held.
bool fetch_header(VideoEncoder* encoder) {
  GraphicsDevice* device = encoder->mDevice;
  const char* const kFailed = "Vulkan API: Failed to get the encoded video session parameters.";
  VkVideoEncodeH264SessionParametersGetInfoKHR h264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR};
  h264.writeStdSPS = VK_TRUE;
  h264.writeStdPPS = VK_TRUE;
  h264.stdSPSId = 0;
  h264.stdPPSId = 0;
  VkVideoEncodeSessionParametersGetInfoKHR info = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR, &h264};
  info.videoSessionParameters = encoder->mSessionParameters;
  VkVideoEncodeH264SessionParametersFeedbackInfoKHR h264Feedback = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR};
  VkVideoEncodeSessionParametersFeedbackInfoKHR feedback = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_FEEDBACK_INFO_KHR,
                                                            &h264Feedback};
  const auto get = device->mVideo.vkGetEncodedVideoSessionParametersKHR;
  size_t size = 0;
  VkResult result = get(device->mLogicalDevice, &info, &feedback, &size, nullptr);
  if (!vk_check(result, kFailed)) return false;
  if (!QOR_ASSERT_MSG(size > 0 && size <= 0xFFFFFFFFu, kFailed)) return false;
  if (!encoder->mHeader.resize(uint32_t(size))) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the encoded video session parameters.");
    return false;
  }
  size_t written = size;
  result = get(device->mLogicalDevice, &info, &feedback, &written, encoder->mHeader.data());
  if (!vk_check(result, kFailed)) return false;
  if (written < size && !encoder->mHeader.resize(uint32_t(written))) return false;
  return true;
}

// Records one coding scope holding a single control call (reset and/or rate control), then refreshes the header.
// The scope begins with the session's current rate control (none while the session is in its default state);
// the control then applies mRateControl.
void record_coding_control(CommandBuffer* cmd, VideoEncoder* encoder, VkVideoCodingControlFlagsKHR flags) {
  const VideoTable& t = encoder->mDevice->mVideo;
  VkVideoBeginCodingInfoKHR begin = {VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR};
  if (encoder->mRateControlApplied) begin.pNext = &encoder->mAppliedRateControl.mInfo;
  begin.videoSession = encoder->mSession;
  begin.videoSessionParameters = encoder->mSessionParameters;
  t.vkCmdBeginVideoCodingKHR(cmd->mCommandBuffer, &begin);
  VkVideoCodingControlInfoKHR control = {VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR, &encoder->mRateControl.mInfo};
  control.flags = flags;
  t.vkCmdControlVideoCodingKHR(cmd->mCommandBuffer, &control);
  VkVideoEndCodingInfoKHR end = {VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
  t.vkCmdEndVideoCodingKHR(cmd->mCommandBuffer, &end);
  fetch_header(encoder);
}

VkVideoPictureResourceInfoKHR picture_resource(const VideoEncoder* encoder, const Texture* texture, uint32_t layer = 0) {
  VkVideoPictureResourceInfoKHR resource = {VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR};
  resource.codedOffset = {0, 0};
  resource.codedExtent = {encoder->mWidth, encoder->mHeight};
  resource.baseArrayLayer = layer;
  resource.imageViewBinding = texture->mView;
  return resource;
}

// The part of the bitstream buffer an encode may write: its size rounded down to the device's alignment.
VkDeviceSize bitstream_range(const VideoEncoder* encoder, const GraphicsBuffer* bitstream) {
  const uint64_t alignment = encoder->mDevice->mVideo.mBitstreamSizeAlignment;
  return bitstream->mSize - bitstream->mSize % (alignment > 0 ? alignment : 1);
}

// Whether the encode's inputs are usable: a video-encode command buffer of the encoder's device, an NV12
// source with a view, and a bitstream buffer made for video encode.
bool valid_encode_inputs(CommandBuffer* cmd, VideoEncoder* encoder, Texture* source, GraphicsBuffer* bitstream) {
  if (!valid_encoder(encoder, "cmdb_encode_video_frame")) return false;
  if (!QOR_ASSERT_MSG(cmd != nullptr && source != nullptr && bitstream != nullptr,
                      "Vulkan API: Encoding a video frame needs a command buffer, a source texture and a bitstream buffer."))
    return false;
  if (!QOR_ASSERT_MSG(cmd->mDevice == encoder->mDevice && source->mDevice == encoder->mDevice &&
                          bitstream->mDevice == encoder->mDevice,
                      "Vulkan API: The video encode's command buffer, texture and buffer must belong to the encoder's device."))
    return false;
  if (!QOR_ASSERT_MSG(source->mFormat == uint32_t(encoder->mDevice->mVideo.mSourceFormat) && source->mView != VK_NULL_HANDLE,
                      "Vulkan API: The video encoder's source must be an NV12 video texture."))
    return false;
  return QOR_ASSERT_MSG((bitstream->mFlags & uint32_t(EBufferFlags::VideoBitstream)) != 0 &&
                            bitstream_range(encoder, bitstream) > 0,
                        "Vulkan API: The video encoder's destination must be a video bitstream buffer.");
}

// Reads the encode family's queue flags and the profile's video capabilities and refuses a device the encoder
// cannot run on (video_device_error). `separateReferenceImages` answers whether each DPB slot may be an image of
// its own.
bool read_device_capabilities(GraphicsDevice* device, bool* separateReferenceImages) {
  const VideoTable& t = device->mVideo;
  uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &familyCount, nullptr);
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Vector<VkQueueFamilyProperties> families(get_scratch_allocator(), familyCount);
  if (families.size() != familyCount) familyCount = 0;
  if (familyCount > 0) vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &familyCount, families.data());
  const VkQueueFlags flags =
      device->mVideoEncodeFamily < familyCount ? families[device->mVideoEncodeFamily].queueFlags : VkQueueFlags(0);
  VkVideoEncodeH264CapabilitiesKHR h264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR};
  VkVideoEncodeCapabilitiesKHR encode = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR, &h264};
  VkVideoCapabilitiesKHR capabilities = {VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &encode};
  const VkResult result = t.vkGetPhysicalDeviceVideoCapabilitiesKHR(device->mPhysicalDevice, &t.mProfile, &capabilities);
  if (!vk_check(result, "Vulkan API: Failed to query the video encode capabilities.")) return false;
  const char* refused = video_device_error(flags, capabilities);
  if (!QOR_ASSERT_MSG(refused == nullptr, refused)) return false;
  *separateReferenceImages = (capabilities.flags & VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR) != 0;
  return true;
}

}  // namespace

StdVideoH264SequenceParameterSet make_h264_sps(uint32_t width, uint32_t height, uint32_t gopSize) {
  StdVideoH264SequenceParameterSet sps = {};
  sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
  sps.level_idc = STD_VIDEO_H264_LEVEL_IDC_4_1;
  sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
  sps.seq_parameter_set_id = 0;
  sps.bit_depth_luma_minus8 = 0;
  sps.bit_depth_chroma_minus8 = 0;
  const uint32_t frameBits = ceil_log2(gopSize);
  const uint32_t pocBits = ceil_log2(gopSize > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * gopSize);
  sps.log2_max_frame_num_minus4 = uint8_t(frameBits > 4 ? frameBits - 4 : 0);
  sps.pic_order_cnt_type = STD_VIDEO_H264_POC_TYPE_0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = uint8_t(pocBits > 4 ? pocBits - 4 : 0);
  sps.max_num_ref_frames = 1;
  const uint64_t alignedWidth = (uint64_t(width) + 15) / 16 * 16;
  const uint64_t alignedHeight = (uint64_t(height) + 15) / 16 * 16;
  sps.pic_width_in_mbs_minus1 = uint32_t(alignedWidth / 16) - 1;
  sps.pic_height_in_map_units_minus1 = uint32_t(alignedHeight / 16) - 1;
  sps.flags.direct_8x8_inference_flag = 1;
  sps.flags.frame_mbs_only_flag = 1;
  if (alignedWidth != width || alignedHeight != height) {
    sps.flags.frame_cropping_flag = 1;
    sps.frame_crop_right_offset = uint32_t((alignedWidth - width) / 2);
    sps.frame_crop_bottom_offset = uint32_t((alignedHeight - height) / 2);
  }
  return sps;
}

StdVideoH264PictureParameterSet make_h264_pps() {
  StdVideoH264PictureParameterSet pps = {};
  pps.seq_parameter_set_id = 0;
  pps.pic_parameter_set_id = 0;
  pps.flags.deblocking_filter_control_present_flag = 1;
  pps.flags.entropy_coding_mode_flag = 1;  // CABAC
  return pps;
}

void copy_video_rate_control(VideoRateControl& to, const VideoRateControl& from) {
  to.mH264Layer = from.mH264Layer;
  to.mLayer = from.mLayer;
  to.mH264 = from.mH264;
  to.mInfo = from.mInfo;
  to.mLayer.pNext = &to.mH264Layer;
  to.mInfo.pNext = &to.mH264;
  to.mInfo.pLayers = &to.mLayer;
}

void init_video_rate_control(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize) {
  rc.mH264Layer = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR};
  rc.mH264Layer.useMinQp = VK_FALSE;
  rc.mH264Layer.useMaxQp = VK_FALSE;
  rc.mH264Layer.useMaxFrameSize = VK_FALSE;
  rc.mLayer = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR, &rc.mH264Layer};
  rc.mLayer.averageBitrate = bitrate;
  rc.mLayer.maxBitrate = bitrate;
  rc.mLayer.frameRateNumerator = frameRate;
  rc.mLayer.frameRateDenominator = 1;
  rc.mH264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR};
  rc.mH264.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                   VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
  rc.mH264.gopFrameCount = gopSize;
  rc.mH264.idrPeriod = gopSize;
  rc.mH264.consecutiveBFrameCount = 0;
  rc.mH264.temporalLayerCount = 1;
  rc.mInfo = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR, &rc.mH264};
  rc.mInfo.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
  rc.mInfo.layerCount = 1;
  rc.mInfo.pLayers = &rc.mLayer;
  rc.mInfo.virtualBufferSizeInMs = 200;
  rc.mInfo.initialVirtualBufferSizeInMs = 100;
}

const char* video_frame_rate_error(uint32_t frameRate) {
  if (frameRate == 0 || frameRate > kMaxVideoFrameRate)
    return "Vulkan API: The video encoder's frame rate must be between 1 and 2147483647 frames per second.";
  return nullptr;
}

const char* video_device_error(VkQueueFlags encodeFamilyFlags, const VkVideoCapabilitiesKHR& capabilities) {
  if ((encodeFamilyFlags & VK_QUEUE_TRANSFER_BIT) == 0)
    return "Vulkan API: The device's video-encode queue family cannot transfer (no VK_QUEUE_TRANSFER_BIT).";
  if (capabilities.maxDpbSlots < kVideoDpbSlots || capabilities.maxActiveReferencePictures < 1)
    return "Vulkan API: The device's H.264 encode holds fewer than two DPB slots or no active reference picture.";
  return nullptr;
}

const char* video_encoder_settings_error(uint32_t width, uint32_t height, uint32_t gopSize, uint32_t frameRate,
                                         uint32_t maxWidth, uint32_t maxHeight) {
  if (gopSize == 0) return "Vulkan API: gopSize must be at least 1.";
  if (const char* rate = video_frame_rate_error(frameRate)) return rate;
  // H.264 codes frame numbers and picture order counts in at most 16 bits; the order count runs to 2 x gopSize.
  if (gopSize > kMaxVideoGopSize) return "Vulkan API: gopSize must be at most 32768.";
  if (width == 0 || height == 0 || (width & 1) != 0 || (height & 1) != 0)
    return "Vulkan API: The video encoder's frame width and height must be even and not 0.";
  if ((maxWidth != 0 && width > maxWidth) || (maxHeight != 0 && height > maxHeight))
    return "Vulkan API: The video encoder's frame size exceeds the device's largest coded extent.";
  return nullptr;
}

VideoEncoder* create_video_encoder(GraphicsDevice* device, uint32_t width, uint32_t height, uint32_t bitrate,
                                   uint32_t frameRate, uint32_t gopSize) {
  if (!QOR_ASSERT_MSG(device != nullptr, "Vulkan API: Creating a video encoder on a null device.")) return nullptr;
  if (!QOR_ASSERT_MSG(vk_backend::has_device_features(device, uint32_t(EDeviceFeatures::VideoEncode)) &&
                          device->mVideoEncodeQueueCount > 0 &&
                          device->mVideo.mSourceFormat == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                      "Vulkan API: The device has no H.264 video encode."))
    return nullptr;
  const char* invalid = video_encoder_settings_error(width, height, gopSize, frameRate, device->mVideo.mMaxCodedWidth,
                                                     device->mVideo.mMaxCodedHeight);
  if (!QOR_ASSERT_MSG(invalid == nullptr, invalid)) return nullptr;
  bool separateReferenceImages = false;
  if (!read_device_capabilities(device, &separateReferenceImages)) return nullptr;

  Allocator* allocator = get_graphics_allocator();
  VideoEncoder* encoder = new_object<VideoEncoder>(allocator, allocator);
  if (!check_record(encoder, "video encoder")) return nullptr;
  encoder->mDevice = device;
  encoder->mWidth = width;
  encoder->mHeight = height;
  encoder->mGopSize = gopSize;
  encoder->mSeparateReferenceImages = separateReferenceImages;
  init_video_rate_control(encoder->mRateControl, bitrate, frameRate, gopSize);
  copy_video_rate_control(encoder->mAppliedRateControl, encoder->mRateControl);
  copy_video_rate_control(encoder->mCommit.mRateControlState, encoder->mRateControl);

  const float4 clear = {0.0f, 0.0f, 0.0f, 0.0f};
  bool complete = true;
  if (separateReferenceImages) {
    for (uint32_t slot = 0; complete && slot < kVideoDpbSlots; ++slot) {
      encoder->mDpb[slot] = qor::create_texture(device, ETextureDimension::Tex2D, width, height, 1, 1, 0,
                                                ETextureFormat::NV12, &clear, kDpbNames[slot]);
      complete = encoder->mDpb[slot] != nullptr;
    }
  } else {  // one picture per array layer of a single image, viewed whole
    encoder->mDpb[0] = qor::create_texture(device, ETextureDimension::Tex2DArray, width, height, kVideoDpbSlots, 1, 0,
                                           ETextureFormat::NV12, &clear, "DPB");
    encoder->mDpb[1] = encoder->mDpb[0];
    complete = encoder->mDpb[0] != nullptr;
  }
  complete = complete && create_session(encoder) && bind_session_memory(encoder) && create_session_parameters(encoder) &&
             create_feedback_query(encoder) && fetch_header(encoder);
  if (!complete) {
    release_encoder(encoder);
    return nullptr;
  }
  return encoder;
}

void destroy_video_encoder(VideoEncoder* encoder) {
  if (encoder == nullptr) return;
  release_encoder(encoder);
}

void cmdb_encode_video_frame(CommandBuffer* cmd, VideoEncoder* encoder, Texture* source, GraphicsBuffer* bitstream) {
  if (!valid_encode_inputs(cmd, encoder, source, bitstream)) return;
  // A larger source is encoded from its top-left corner at the encoder's size; a smaller one would be read
  // past its edges, so nothing is recorded for it.
  if (!QOR_ASSERT_MSG(source->mWidth == encoder->mWidth && source->mHeight == encoder->mHeight,
                      "Vulkan API: The provided image is not the right resolution for the video encoder.") &&
      (source->mWidth < encoder->mWidth || source->mHeight < encoder->mHeight))
    return;
  const VideoTable& t = encoder->mDevice->mVideo;
  const VkCommandBuffer vkCmd = cmd->mCommandBuffer;
  // A frame recorded and never read (its submission failed or was not made) changed nothing: recording again
  // starts from the same state.
  VideoFrameCommit& commit = encoder->mCommit;
  commit = {};
  const uint32_t cur = encoder->mFrameIndex;
  const uint32_t s = cur % 2;
  const uint32_t r = 1 - s;
  const bool idr = cur == 0;
  // With one DPB image, slot i is its layer i; otherwise slot i is image i, layer 0.
  const uint32_t setupLayer = encoder->mSeparateReferenceImages ? 0 : s;
  const uint32_t referenceLayer = encoder->mSeparateReferenceImages ? 0 : r;

  if (encoder->mNeedsReset) {
    // The reset makes the pictures' contents irrelevant: the layout is recorded as unknown, so the transition
    // holds whatever an earlier frame that never ran left recorded, and takes the images over for this queue.
    for (uint32_t slot = 0; slot < kVideoDpbSlots; ++slot) {
      Texture* dpb = encoder->mDpb[slot];
      if (slot > 0 && dpb == encoder->mDpb[0]) continue;
      record_layout(cmd, &dpb->mLayout, VK_IMAGE_LAYOUT_UNDEFINED);
      transition_for_encode(cmd, dpb, VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR, VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR,
                            VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR,
                            VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR);
    }
    record_coding_control(cmd, encoder,
                          VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR | VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR);
    commit.mReset = true;
    commit.mRateControl = true;
  } else if (encoder->mRateControlDirty) {
    record_coding_control(cmd, encoder, VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR);
    commit.mRateControl = true;
  }
  if (commit.mRateControl) copy_video_rate_control(commit.mRateControlState, encoder->mRateControl);
  // Slots as this frame sees them: after a reset in the same recording no slot holds a picture.
  const bool setupHasPicture = !commit.mReset && encoder->mSlotHasPicture[s];

  transition_for_encode(cmd, source, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_WRITE_BIT, VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR);
  vkCmdResetQueryPool(vkCmd, encoder->mFeedbackQueryPool, 0, 1);

  // The reconstructed picture (slot s) and, for P frames, the picture it references (slot 1 - s).
  StdVideoEncodeH264ReferenceInfo setupInfo = {};
  setupInfo.primary_pic_type = idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
  setupInfo.FrameNum = cur & 0xFFFFu;
  setupInfo.PicOrderCnt = int32_t(2 * cur);
  StdVideoEncodeH264ReferenceInfo referenceInfo = {};
  referenceInfo.primary_pic_type = cur == 1 ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
  referenceInfo.FrameNum = idr ? 0 : (cur - 1) & 0xFFFFu;
  referenceInfo.PicOrderCnt = idr ? 0 : int32_t(2 * cur - 2);
  VkVideoEncodeH264DpbSlotInfoKHR setupDpb = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR};
  setupDpb.pStdReferenceInfo = &setupInfo;
  VkVideoEncodeH264DpbSlotInfoKHR referenceDpb = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR};
  referenceDpb.pStdReferenceInfo = &referenceInfo;
  const VkVideoPictureResourceInfoKHR setupPicture = picture_resource(encoder, encoder->mDpb[s], setupLayer);
  const VkVideoPictureResourceInfoKHR referencePicture = picture_resource(encoder, encoder->mDpb[r], referenceLayer);

  // Slot 0: the setup slot; slot 1: the reference (P frames only).
  VkVideoReferenceSlotInfoKHR slots[2] = {{VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR, &setupDpb},
                                          {VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR, &referenceDpb}};
  slots[0].slotIndex = setupHasPicture ? int32_t(s) : -1;
  slots[0].pPictureResource = &setupPicture;
  slots[1].slotIndex = int32_t(r);
  slots[1].pPictureResource = &referencePicture;

  // The session's rate control at this point of the command buffer is mRateControl: applied above, or
  // applied by an earlier frame that ran.
  VkVideoBeginCodingInfoKHR begin = {VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR, &encoder->mRateControl.mInfo};
  begin.videoSession = encoder->mSession;
  begin.videoSessionParameters = encoder->mSessionParameters;
  begin.referenceSlotCount = idr ? 1 : 2;
  begin.pReferenceSlots = slots;
  t.vkCmdBeginVideoCodingKHR(vkCmd, &begin);
  vkCmdBeginQuery(vkCmd, encoder->mFeedbackQueryPool, 0, 0);

  StdVideoEncodeH264SliceHeader sliceHeader = {};
  sliceHeader.first_mb_in_slice = 0;
  sliceHeader.slice_type = idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
  sliceHeader.slice_qp_delta = 0;
  sliceHeader.cabac_init_idc = STD_VIDEO_H264_CABAC_INIT_IDC_0;
  sliceHeader.disable_deblocking_filter_idc = STD_VIDEO_H264_DISABLE_DEBLOCKING_FILTER_IDC_DISABLED;
  VkVideoEncodeH264NaluSliceInfoKHR slice = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR};
  slice.constantQp = 0;
  slice.pStdSliceHeader = &sliceHeader;

  StdVideoEncodeH264ReferenceListsInfo lists = {};
  lists.num_ref_idx_l0_active_minus1 = 0;
  lists.num_ref_idx_l1_active_minus1 = 0;
  std::memset(lists.RefPicList0, kNoReferencePicture, sizeof(lists.RefPicList0));
  std::memset(lists.RefPicList1, kNoReferencePicture, sizeof(lists.RefPicList1));
  lists.RefPicList0[0] = uint8_t(r);

  StdVideoEncodeH264PictureInfo picture = {};
  picture.flags.IdrPicFlag = idr ? 1 : 0;
  picture.flags.is_reference = encoder->mGopSize > 1 ? 1 : 0;
  picture.seq_parameter_set_id = 0;
  picture.pic_parameter_set_id = 0;
  picture.idr_pic_id = 0;
  picture.primary_pic_type = idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
  picture.frame_num = cur;
  picture.PicOrderCnt = int32_t(2 * cur);
  picture.temporal_id = 0;
  picture.pRefLists = idr ? nullptr : &lists;
  VkVideoEncodeH264PictureInfoKHR h264Picture = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR};
  h264Picture.naluSliceEntryCount = 1;
  h264Picture.pNaluSliceEntries = &slice;
  h264Picture.pStdPictureInfo = &picture;
  h264Picture.generatePrefixNalu = VK_FALSE;

  VkVideoReferenceSlotInfoKHR setupSlot = slots[0];
  setupSlot.slotIndex = int32_t(s);
  VkVideoEncodeInfoKHR encode = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR, &h264Picture};
  encode.dstBuffer = bitstream->mBuffer;
  encode.dstBufferOffset = 0;
  encode.dstBufferRange = bitstream_range(encoder, bitstream);
  encode.srcPictureResource = picture_resource(encoder, source);
  encode.pSetupReferenceSlot = &setupSlot;
  encode.referenceSlotCount = idr ? 0 : 1;
  encode.pReferenceSlots = idr ? nullptr : &slots[1];
  encode.precedingExternallyEncodedBytes = 0;
  t.vkCmdEncodeVideoKHR(vkCmd, &encode);

  vkCmdEndQuery(vkCmd, encoder->mFeedbackQueryPool, 0);
  VkVideoEndCodingInfoKHR end = {VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
  t.vkCmdEndVideoCodingKHR(vkCmd, &end);

  // Only a reference picture stays in its slot; with a GOP of 1 no slot ever holds one.
  commit.mSlot = s;
  commit.mSlotHasPicture = picture.flags.is_reference != 0;
  commit.mNextFrameIndex = (cur + 1) % encoder->mGopSize;
  commit.mRecorded = true;
  encoder->mBitstreamSize = encode.dstBufferRange;
}

namespace {
// The recorded commands ran (their query has a result): the reset and rate control they carried are the
// session's state now, whether or not the frame itself came out.
void apply_control(VideoEncoder* encoder) {
  VideoFrameCommit& commit = encoder->mCommit;
  if (commit.mReset) {
    encoder->mNeedsReset = false;
    for (bool& has : encoder->mSlotHasPicture) has = false;
  }
  if (commit.mRateControl) {
    copy_video_rate_control(encoder->mAppliedRateControl, commit.mRateControlState);
    encoder->mRateControlApplied = true;
    // A change made after the recording is still to be applied.
    const VkVideoEncodeRateControlLayerInfoKHR& wanted = encoder->mRateControl.mLayer;
    const VkVideoEncodeRateControlLayerInfoKHR& applied = encoder->mAppliedRateControl.mLayer;
    encoder->mRateControlDirty = wanted.averageBitrate != applied.averageBitrate ||
                                 wanted.maxBitrate != applied.maxBitrate ||
                                 wanted.frameRateNumerator != applied.frameRateNumerator;
  }
  commit.mReset = false;
  commit.mRateControl = false;
}

// The recorded frame ran and came out: its GOP position and reconstructed picture become the encoder's state.
void apply_commit(VideoEncoder* encoder) {
  VideoFrameCommit& commit = encoder->mCommit;
  apply_control(encoder);
  encoder->mSlotHasPicture[commit.mSlot] = commit.mSlotHasPicture;
  encoder->mFrameIndex = commit.mNextFrameIndex;
  commit.mRecorded = false;
}

// The recorded frame did not run, or ran without a usable picture: none of its frame state is kept (its slot
// holds no reference picture), and the next frame starts a new GOP, since the frame a P picture would
// reference never reached the caller.
void drop_commit(VideoEncoder* encoder, bool ran) {
  VideoFrameCommit& commit = encoder->mCommit;
  if (ran && commit.mRecorded) {
    apply_control(encoder);
    encoder->mSlotHasPicture[commit.mSlot] = false;
  }
  commit.mRecorded = false;
  encoder->mFrameIndex = 0;
}
}  // namespace

uint32_t get_video_encode_size(VideoEncoder* encoder) {
  if (!valid_encoder(encoder, "get_video_encode_size")) return 0;
  const char* const kFailed = "Vulkan API: Failing retrieving video encode stats.";
  if (!QOR_ASSERT_MSG(encoder->mCommit.mRecorded, kFailed)) return 0;
  // Bytes written, then the query's status. The caller has waited for the submission, so the result is there;
  // it is not waited for, so a recording that was never submitted reports a failure instead of blocking.
  int32_t values[2] = {};
  const VkResult result = vkGetQueryPoolResults(encoder->mDevice->mLogicalDevice, encoder->mFeedbackQueryPool, 0, 1,
                                                sizeof(values), values, sizeof(values), VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
  // A result (of any status) means the recorded commands ran: their reset and rate control took effect.
  const bool ran = vk_check(result, kFailed);
  const bool complete = ran && QOR_ASSERT_MSG(values[1] == VK_QUERY_RESULT_STATUS_COMPLETE_KHR, kFailed);
  const uint32_t bytes = complete ? uint32_t(values[0]) : 0;
  if (!complete ||
      !QOR_ASSERT_MSG(bytes <= encoder->mBitstreamSize, "Vulkan API: The video encode reported more bytes than its buffer holds.")) {
    drop_commit(encoder, ran);
    return 0;
  }
  apply_commit(encoder);
  return bytes;
}

const void* get_video_encoder_header(VideoEncoder* encoder, uint32_t* size) {
  if (!valid_encoder(encoder, "get_video_encoder_header")) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = encoder->mHeader.size();
  return encoder->mHeader.data();
}

void set_video_encoder_bitrate(VideoEncoder* encoder, uint32_t bitrate) {
  if (!valid_encoder(encoder, "set_video_encoder_bitrate")) return;
  encoder->mRateControl.mLayer.averageBitrate = bitrate;
  encoder->mRateControl.mLayer.maxBitrate = bitrate;
  encoder->mRateControlDirty = true;
}

void set_video_encoder_frame_rate(VideoEncoder* encoder, uint32_t frameRate) {
  if (!valid_encoder(encoder, "set_video_encoder_frame_rate")) return;
  const char* invalid = video_frame_rate_error(frameRate);
  if (!QOR_ASSERT_MSG(invalid == nullptr, invalid)) return;
  encoder->mRateControl.mLayer.frameRateNumerator = frameRate;
  encoder->mRateControlDirty = true;
}

void force_next_frame_as_idr(VideoEncoder* encoder) {
  if (!valid_encoder(encoder, "force_next_frame_as_idr")) return;
  // Also abandons a frame recorded and not read: a caller whose submission failed forces the next IDR here.
  drop_commit(encoder, false);
}

bool next_frame_is_idr(VideoEncoder* encoder) {
  if (!valid_encoder(encoder, "next_frame_is_idr")) return false;
  return encoder->mFrameIndex == 0;
}

}  // namespace qor::vk_backend
