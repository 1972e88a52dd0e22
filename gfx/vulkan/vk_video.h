// H.264 encoding with the device's Vulkan video-encode engine: one video session with two reference pictures
// (a closed GOP of IDR then P pictures, each P referencing the frame before), its SPS/PPS, a feedback query and
// constant-bitrate rate control. One thread creates, records, reads and destroys; it waits for the submission
// before reading the size. Slices carry no parameter sets: callers put the header first on IDR frames. Unusable
// settings and every failed Vulkan call make creation release what it made and answer null.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

inline constexpr uint32_t kVideoDpbSlots = 2;
inline constexpr uint32_t kMaxVideoGopSize = 32768;  // order counts up to 2 x 32768 fit H.264's 16 bits

// The rate-control state as the Vulkan records that are chained into the coding scopes. The records point at
// each other, so the state lives inside its encoder and never moves.
struct VideoRateControl {
  VkVideoEncodeH264RateControlLayerInfoKHR mH264Layer = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR};
  VkVideoEncodeRateControlLayerInfoKHR mLayer = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR};
  VkVideoEncodeH264RateControlInfoKHR mH264 = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR};
  VkVideoEncodeRateControlInfoKHR mInfo = {VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR};
};

struct VideoEncoder {
  explicit VideoEncoder(Allocator* allocator) : mAllocator(allocator), mSessionMemory(allocator), mHeader(allocator) {}
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  bool mNeedsReset = true;        // the next encode resets the session first
  bool mRateControlDirty = true;  // the next encode applies the rate control first
  uint32_t mWidth = 0, mHeight = 0;
  uint32_t mGopSize = 0;
  uint32_t mFrameIndex = 0;  // position of the next frame in its GOP (0: IDR)
  bool mSlotHasPicture[kVideoDpbSlots] = {};
  VkVideoSessionKHR mSession = VK_NULL_HANDLE;
  Vector<VkDeviceMemory> mSessionMemory;  // one per memory binding of the session
  VkVideoSessionParametersKHR mSessionParameters = VK_NULL_HANDLE;
  Texture* mDpb[kVideoDpbSlots] = {};
  VkQueryPool mFeedbackQueryPool = VK_NULL_HANDLE;
  Vector<uint8_t> mHeader;  // the encoded SPS and PPS
  VideoRateControl mRateControl;
  uint64_t mBitstreamSize = 0;  // size of the destination of the last recorded encode
  bool mEncodeRecorded = false;  // an encode was recorded since the last size read
};

namespace vk_backend {

// The parameter sets of an encoder of this size and GOP (sizes rounded up to whole macroblocks, the rest
// cropped off in units of two pixels).
StdVideoH264SequenceParameterSet make_h264_sps(uint32_t width, uint32_t height, uint32_t gopSize);
StdVideoH264PictureParameterSet make_h264_pps();

// The rate-control records for the bitrate (bits per second), frame rate and GOP, linked to each other.
void init_video_rate_control(VideoRateControl& rateControl, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize);

// Why an encoder of these settings cannot exist on a device coding at most maxWidth x maxHeight (0: no
// limit known), or null when it can.
const char* video_encoder_settings_error(uint32_t width, uint32_t height, uint32_t gopSize, uint32_t maxWidth,
                                         uint32_t maxHeight);

}  // namespace vk_backend
}  // namespace qor
