// H.264 encoding with the device's Vulkan video-encode engine: one video session with two reference pictures
// (a closed GOP of IDR then P pictures, each P referencing the frame before), its SPS/PPS, a feedback query and
// constant-bitrate rate control. One thread creates, records, reads and destroys; it waits for the submission
// before reading the size. Slices carry no parameter sets: callers put the header first on IDR frames. Unusable
// settings and every failed Vulkan call make creation release what it made and answer null.
// The encoder's state (GOP position, DPB slots) advances only when a recorded frame is read back complete
// (get_video_encode_size); the reset and rate control a frame carried count as soon as its query has a result,
// whatever its status (they ran). A frame whose submission failed is abandoned with force_next_frame_as_idr;
// after a dropped or abandoned frame the next frame is an IDR frame. The reference pictures are
// two images, or one image with a layer per slot where the device cannot use separate reference images.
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

// What a recorded frame changes once it has run: applied by get_video_encode_size when the frame's result is
// complete, dropped otherwise.
struct VideoFrameCommit {
  bool mRecorded = false;         // a frame was recorded and its size not read yet
  uint32_t mNextFrameIndex = 0;   // GOP position after the frame
  uint32_t mSlot = 0;             // the DPB slot the frame reconstructs into
  bool mSlotHasPicture = false;   // whether that slot then holds a reference picture
  bool mReset = false;            // the frame's recording reset the session
  bool mRateControl = false;      // the frame's recording applied mRateControl (copied in mRateControlState)
  VideoRateControl mRateControlState;
};

struct VideoEncoder {
  explicit VideoEncoder(Allocator* allocator) : mAllocator(allocator), mSessionMemory(allocator), mHeader(allocator) {}
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  bool mNeedsReset = true;        // the next encode resets the session first
  bool mRateControlDirty = true;  // the next encode applies the rate control first
  bool mSeparateReferenceImages = true;  // false: mDpb[0] alone, one array layer per slot
  uint32_t mWidth = 0, mHeight = 0;
  uint32_t mGopSize = 0;
  uint32_t mFrameIndex = 0;  // position of the next frame in its GOP (0: IDR)
  bool mSlotHasPicture[kVideoDpbSlots] = {};
  VkVideoSessionKHR mSession = VK_NULL_HANDLE;
  Vector<VkDeviceMemory> mSessionMemory;  // one per memory binding of the session
  VkVideoSessionParametersKHR mSessionParameters = VK_NULL_HANDLE;
  Texture* mDpb[kVideoDpbSlots] = {};  // one per slot; with one image, mDpb[0] and mDpb[1] are the same
  VkQueryPool mFeedbackQueryPool = VK_NULL_HANDLE;
  Vector<uint8_t> mHeader;  // the encoded SPS and PPS
  VideoRateControl mRateControl;         // the state the next frames are to be coded with
  VideoRateControl mAppliedRateControl;  // the session's current state (when mRateControlApplied)
  bool mRateControlApplied = false;      // false: the session is in its default state (created or reset)
  uint64_t mBitstreamSize = 0;  // size of the destination of the last recorded encode
  VideoFrameCommit mCommit;     // the recorded frame's changes, applied once it ran
};

namespace vk_backend {

// The parameter sets of an encoder of this size and GOP (sizes rounded up to whole macroblocks, the rest
// cropped off in units of two pixels).
StdVideoH264SequenceParameterSet make_h264_sps(uint32_t width, uint32_t height, uint32_t gopSize);
StdVideoH264PictureParameterSet make_h264_pps();

// The rate-control records for the bitrate (bits per second), frame rate and GOP, linked to each other.
void init_video_rate_control(VideoRateControl& rateControl, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize);
// Copies the values of `from` into `to`, keeping `to`'s records linked to each other.
void copy_video_rate_control(VideoRateControl& to, const VideoRateControl& from);

// Why an encoder of these settings cannot exist on a device coding at most maxWidth x maxHeight (0: no
// limit known), or null when it can.
const char* video_encoder_settings_error(uint32_t width, uint32_t height, uint32_t gopSize, uint32_t frameRate,
                                         uint32_t maxWidth, uint32_t maxHeight);
// Why the frame rate cannot be coded (0, or beyond kMaxVideoFrameRate), or null.
const char* video_frame_rate_error(uint32_t frameRate);
// Why a device whose video-encode family has these queue flags and these video capabilities cannot run the
// encoder (the bitstream leaves the encode queue through a copy, so the family must transfer; two DPB slots and
// one active reference), or null.
const char* video_device_error(VkQueueFlags encodeFamilyFlags, const VkVideoCapabilitiesKHR& capabilities);

}  // namespace vk_backend
}  // namespace qor
