// Tests of the video encoder's parts that need no video-encode engine: the H.264 parameter sets, the
// rate-control records, the refusal of unusable settings, and a device without video encode refusing an
// encoder cleanly. The encode path itself is tested with the video-encode layer (vk_video_encode_test.cpp).
#include "gfx/vulkan/vk_video.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bit_utils.h"
#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"

namespace qor {
namespace {

using vk_backend::make_h264_pps;
using vk_backend::make_h264_sps;
using vk_backend::copy_video_rate_control;
using vk_backend::video_device_error;
using vk_backend::video_encoder_settings_error;
using vk_backend::video_frame_rate_error;

// ceil_log2(n) is the number of bits needed to write n - 1: n = 5 gives 4 = 0b100, three bits, and
// n = 17 gives 16, five bits. Zero and one both give 0, so n = 0 does not wrap to 32.
TEST(VideoEncoderParameters, CeilLog2CountsTheBitsOfNMinusOne) {
  struct Case { uint32_t n, bits; };
  // The cases sit on each side of powers of two, where the count changes, and at the 32-bit top:
  // 0x80000001 needs all 32 bits for 0x80000000, and 0xFFFFFFFF stays at 32.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5}, {32, 5}, {60, 6},
                        {120, 7}, {0x80000000u, 31}, {0x80000001u, 32}, {0xFFFFFFFFu, 32}};
  for (const Case& c : cases) EXPECT_EQ(ceil_log2(c.n), c.bits) << c.n;
}

// make_h264_sps takes only the frame size and the GOP length, and every other field is fixed, so
// the table pins the fields that those three values derive.
TEST(VideoEncoderParameters, SequenceParameterSetCodesMacroblocksCroppingAndCounters) {
  struct Case {
    uint32_t width, height, gop;
    uint32_t widthMbsMinus1, heightMapUnitsMinus1;
    bool cropping;
    uint32_t cropRight, cropBottom;
    uint8_t log2FrameNumMinus4, log2PocLsbMinus4;
  };
  // Width and height are coded as whole 16-pixel macroblocks minus one: 1920 / 16 = 120 gives 119,
  // and 1080 rounds up to 68 macroblocks (1088 lines), giving 67. The rounded-up excess is cropped
  // in units of two pixels: 8 lines give 4, and 2 x 2 pads to 16 x 16, cropping 14 pixels or 7
  // units each way. The counters use max(4, ceil_log2(gop)) bits for frame_num and one bit more
  // for the POC LSB, minus 4: gop 60 gives 6 and 7 bits, so 2 and 3, and gop 2 stays at the 4-bit
  // floor.
  const Case cases[] = {
      {1920, 1080, 60, 119, 67, true, 0, 4, 2, 3},  // 1088 coded lines, 8 cropped (4 crop units)
      {1280, 720, 16, 79, 44, false, 0, 0, 0, 1},
      {1280, 720, 1, 79, 44, false, 0, 0, 0, 0},
      {200, 120, 30, 12, 7, true, 4, 4, 1, 2},       // 208 x 128 coded
      {16, 16, 2, 0, 0, false, 0, 0, 0, 0},
      {2, 2, 17, 0, 0, true, 7, 7, 1, 2},
      {640, 480, 256, 39, 29, false, 0, 0, 4, 5},
      {64, 64, 32768, 3, 3, false, 0, 0, 11, 12},   // the longest GOP: 16-bit order counts
  };
  for (const Case& c : cases) {
    const StdVideoH264SequenceParameterSet sps = make_h264_sps(c.width, c.height, c.gop);
    // Labels every failure with the case that caused it.
    const std::string at = std::to_string(c.width) + "x" + std::to_string(c.height) + " gop " + std::to_string(c.gop);
    // These fields are the same for every case: Main profile at level 4.1, 8-bit 4:2:0, POC type 0
    // and a single reference frame.
    EXPECT_EQ(sps.profile_idc, STD_VIDEO_H264_PROFILE_IDC_MAIN) << at;
    EXPECT_EQ(sps.level_idc, STD_VIDEO_H264_LEVEL_IDC_4_1) << at;
    EXPECT_EQ(sps.chroma_format_idc, STD_VIDEO_H264_CHROMA_FORMAT_IDC_420) << at;
    EXPECT_EQ(sps.seq_parameter_set_id, 0) << at;
    EXPECT_EQ(sps.bit_depth_luma_minus8, 0) << at;
    EXPECT_EQ(sps.bit_depth_chroma_minus8, 0) << at;
    EXPECT_EQ(sps.pic_order_cnt_type, STD_VIDEO_H264_POC_TYPE_0) << at;
    EXPECT_EQ(sps.max_num_ref_frames, 1) << at;
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, c.widthMbsMinus1) << at;
    EXPECT_EQ(sps.pic_height_in_map_units_minus1, c.heightMapUnitsMinus1) << at;
    EXPECT_EQ(sps.log2_max_frame_num_minus4, c.log2FrameNumMinus4) << at;
    EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, c.log2PocLsbMinus4) << at;
    // Progressive frames only, and no VUI block, so the VUI pointer stays null.
    EXPECT_EQ(sps.flags.direct_8x8_inference_flag, 1u) << at;
    EXPECT_EQ(sps.flags.frame_mbs_only_flag, 1u) << at;
    EXPECT_EQ(sps.flags.frame_cropping_flag, c.cropping ? 1u : 0u) << at;
    EXPECT_EQ(sps.flags.vui_parameters_present_flag, 0u) << at;
    // Padding is only ever added on the right and at the bottom, so the left and top offsets stay
    // 0.
    EXPECT_EQ(sps.frame_crop_left_offset, 0u) << at;
    EXPECT_EQ(sps.frame_crop_top_offset, 0u) << at;
    EXPECT_EQ(sps.frame_crop_right_offset, c.cropRight) << at;
    EXPECT_EQ(sps.frame_crop_bottom_offset, c.cropBottom) << at;
    EXPECT_EQ(sps.pSequenceParameterSetVui, nullptr) << at;
  }
}

// entropy_coding_mode_flag 1 selects CABAC. The 8x8 transform stays off, since the Main profile
// named in the SPS does not allow it.
TEST(VideoEncoderParameters, PictureParameterSetIsCabacWithDeblockingControl) {
  const StdVideoH264PictureParameterSet pps = make_h264_pps();
  EXPECT_EQ(pps.seq_parameter_set_id, 0);
  EXPECT_EQ(pps.pic_parameter_set_id, 0);
  EXPECT_EQ(pps.flags.entropy_coding_mode_flag, 1u);
  EXPECT_EQ(pps.flags.deblocking_filter_control_present_flag, 1u);
  EXPECT_EQ(pps.flags.transform_8x8_mode_flag, 0u);
  EXPECT_EQ(pps.flags.weighted_pred_flag, 0u);
  EXPECT_EQ(pps.num_ref_idx_l0_default_active_minus1, 0);  // one default reference per list
  EXPECT_EQ(pps.num_ref_idx_l1_default_active_minus1, 0);
  EXPECT_EQ(pps.pic_init_qp_minus26, 0);  // initial QP 26
  EXPECT_EQ(pps.chroma_qp_index_offset, 0);
}

// The arguments are bitrate, frame rate and GOP length, as the expectations below read them back.
// The records point into rc itself: mInfo points to mH264 and mLayer, and mLayer points to
// mH264Layer, so Vulkan reads the whole chain starting from rc.mInfo.
TEST(VideoEncoderParameters, RateControlIsOneConstantBitrateLayerChainedToItsH264Records) {
  VideoRateControl rc;
  vk_backend::init_video_rate_control(rc, 40000000, 60, 30);
  EXPECT_EQ(rc.mInfo.pNext, &rc.mH264);
  EXPECT_EQ(rc.mInfo.rateControlMode, VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR);
  EXPECT_EQ(rc.mInfo.layerCount, 1u);
  EXPECT_EQ(rc.mInfo.pLayers, &rc.mLayer);
  // A 200 ms virtual buffer that starts half full.
  EXPECT_EQ(rc.mInfo.virtualBufferSizeInMs, 200u);
  EXPECT_EQ(rc.mInfo.initialVirtualBufferSizeInMs, 100u);
  EXPECT_EQ(rc.mH264.pNext, nullptr);
  EXPECT_EQ(rc.mH264.flags, VkVideoEncodeH264RateControlFlagsKHR(VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                                                                  VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR));
  // The GOP length sets both the GOP size and the IDR period, so each GOP opens with an IDR frame;
  // there are no B-frames and only one temporal layer.
  EXPECT_EQ(rc.mH264.gopFrameCount, 30u);
  EXPECT_EQ(rc.mH264.idrPeriod, 30u);
  EXPECT_EQ(rc.mH264.consecutiveBFrameCount, 0u);
  EXPECT_EQ(rc.mH264.temporalLayerCount, 1u);
  EXPECT_EQ(rc.mLayer.pNext, &rc.mH264Layer);
  // Constant bitrate: the peak equals the average, and the frame rate is the whole number over 1.
  EXPECT_EQ(rc.mLayer.averageBitrate, 40000000u);
  EXPECT_EQ(rc.mLayer.maxBitrate, 40000000u);
  EXPECT_EQ(rc.mLayer.frameRateNumerator, 60u);
  EXPECT_EQ(rc.mLayer.frameRateDenominator, 1u);
  // No QP bounds or frame-size cap are set.
  EXPECT_FALSE(rc.mH264Layer.useMinQp);
  EXPECT_FALSE(rc.mH264Layer.useMaxQp);
  EXPECT_FALSE(rc.mH264Layer.useMaxFrameSize);
}

// Copying the members alone would leave to's pointers naming from's records;
// copy_video_rate_control must point them at to's own records.
TEST(VideoEncoderParameters, ACopiedRateControlKeepsItsOwnLinks) {
  VideoRateControl from, to;
  vk_backend::init_video_rate_control(from, 2000000, 25, 12);
  copy_video_rate_control(to, from);
  EXPECT_EQ(to.mInfo.pNext, &to.mH264);
  EXPECT_EQ(to.mInfo.pLayers, &to.mLayer);
  EXPECT_EQ(to.mLayer.pNext, &to.mH264Layer);
  // These values differ from the first test's, so they can only have come from `from` and not from
  // defaults.
  EXPECT_EQ(to.mLayer.averageBitrate, 2000000u);
  EXPECT_EQ(to.mLayer.frameRateNumerator, 25u);
  EXPECT_EQ(to.mH264.gopFrameCount, 12u);
  EXPECT_EQ(to.mInfo.rateControlMode, VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR);
}

// H.264's timing fields code frame rates up to 2^31 - 1; 0 is no rate.
TEST(VideoEncoderParameters, FrameRatesTheTimingFieldsCannotHoldAreNamed) {
  struct Case { uint32_t frameRate; bool valid; };
  // Both ends of the valid range and one past each end: 0 and 2^31, plus the 32-bit top.
  const Case cases[] = {{0, false}, {1, true}, {60, true}, {2147483647u, true}, {2147483648u, false}, {4294967295u, false}};
  const char* const kRate = "Vulkan API: The video encoder's frame rate must be between 1 and 2147483647 frames per second.";
  for (const Case& c : cases) {
    // EXPECT_STREQ treats two null pointers as equal, so a valid rate must give exactly nullptr.
    // The settings check reports the same message as the frame-rate check; the 0 x 0 device extent
    // passed there means no limit is known.
    EXPECT_STREQ(video_frame_rate_error(c.frameRate), c.valid ? nullptr : kRate) << c.frameRate;
    EXPECT_STREQ(video_encoder_settings_error(64, 64, 30, c.frameRate, 0, 0), c.valid ? nullptr : kRate) << c.frameRate;
  }
}

// The encode family must transfer (the bitstream leaves its queue through a copy), and the profile must hold
// two DPB slots with one active reference.
TEST(VideoEncoderParameters, DevicesTheEncoderCannotRunOnAreNamed) {
  struct Case { VkQueueFlags flags; uint32_t dpbSlots, activeReferences; const char* error; };
  const char* const kTransfer = "Vulkan API: The device's video-encode queue family cannot transfer (no VK_QUEUE_TRANSFER_BIT).";
  const char* const kSlots = "Vulkan API: The device's H.264 encode holds fewer than two DPB slots or no active reference picture.";
  // 17 slots with 16 references shows that two slots and one reference are a floor, not an exact
  // size. An empty flag set is refused with the transfer message.
  const Case cases[] = {
      {VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 2, 1, nullptr},
      {VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 17, 16, nullptr},
      {VK_QUEUE_VIDEO_ENCODE_BIT_KHR, 2, 1, kTransfer},
      {0, 2, 1, kTransfer},
      {VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 1, 1, kSlots},
      {VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 2, 0, kSlots},
  };
  for (const Case& c : cases) {
    // Only the two checked limits are set; the rest of the capabilities stay zero.
    VkVideoCapabilitiesKHR capabilities = {VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR};
    capabilities.maxDpbSlots = c.dpbSlots;
    capabilities.maxActiveReferencePictures = c.activeReferences;
    EXPECT_STREQ(video_device_error(c.flags, capabilities), c.error) << c.flags << " " << c.dpbSlots << " " << c.activeReferences;
  }
}

TEST(VideoEncoderParameters, UnusableSettingsAreNamed) {
  struct Case { uint32_t width, height, gop, maxWidth, maxHeight; const char* error; };
  const char* const kGop = "Vulkan API: gopSize must be at least 1.";
  const char* const kLongGop = "Vulkan API: gopSize must be at most 32768.";
  const char* const kSize = "Vulkan API: The video encoder's frame width and height must be even and not 0.";
  const char* const kExtent = "Vulkan API: The video encoder's frame size exceeds the device's largest coded extent.";
  // Frame sizes must be even (4:2:0 halves chroma both ways) and not zero. The GOP runs from 1 to
  // 32768, whose 16-bit POC LSB is the largest H.264 allows (log2 minus 4 of 12). A device extent
  // of 0 x 0 means no limit; otherwise 4098 against 4096 is refused in either direction, while a 2
  // x 2 frame against a 2 x 2 limit passes.
  const Case cases[] = {
      {1920, 1080, 60, 4096, 4096, nullptr}, {1920, 1080, 1, 0, 0, nullptr},   {2, 2, 1, 2, 2, nullptr},
      {1920, 1080, 0, 4096, 4096, kGop},     {64, 64, 32768, 0, 0, nullptr},   {64, 64, 32769, 0, 0, kLongGop},     {0, 1080, 60, 0, 0, kSize},       {1920, 0, 60, 0, 0, kSize},
      {1921, 1080, 60, 0, 0, kSize},         {1920, 1079, 60, 0, 0, kSize},    {1, 1, 1, 0, 0, kSize},
      {4098, 1080, 60, 4096, 4096, kExtent}, {1920, 4098, 60, 4096, 4096, kExtent},
      {0xFFFFFFFEu, 0xFFFFFFFEu, 60, 0, 0, nullptr},  // no device limit known: the texture creation decides
  };
  for (const Case& c : cases) {
    // The frame rate is fixed at a valid 60, so only the size, GOP or extent can fail here.
    const char* error = video_encoder_settings_error(c.width, c.height, c.gop, 60, c.maxWidth, c.maxHeight);
    EXPECT_STREQ(error, c.error) << c.width << "x" << c.height << " gop " << c.gop;
  }
}

// GpuTest supplies the device and the has() check used below.
class VideoEncoderWithoutVideoTest : public testing::GpuTest {};

TEST_F(VideoEncoderWithoutVideoTest, ADeviceWithoutVideoEncodeRefusesAnEncoder) {
  // This test only means something on a device without video encode; with it, creation would
  // succeed.
  if (has(EDeviceFeatures::VideoEncode)) GTEST_SKIP() << "the device has video encode";
  testing::CapturingLogger logger;
  // These settings pass the checks tested above, so the refusal can come only from the missing
  // device feature.
  EXPECT_EQ(create_video_encoder(device, 1920, 1080, 40000000, 60, 60), nullptr);
  // The refusal is logged exactly once, at ERROR level.
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].text, "Vulkan API: The device has no H.264 video encode.");
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
  // The refused creation leaves no live texture on the device.
  EXPECT_EQ(device->mLiveTextures.load(), 0u);
}

// A null device is refused with its own message, before any device check.
TEST_F(VideoEncoderWithoutVideoTest, ANullDeviceIsRefused) {
  testing::CapturingLogger logger;
  EXPECT_EQ(create_video_encoder(nullptr, 1920, 1080, 40000000, 60, 60), nullptr);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].text, "Vulkan API: Creating a video encoder on a null device.");
}

}  // namespace
}  // namespace qor
