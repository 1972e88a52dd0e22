// Tests of the video-encode layer as a contract checker: each rule it checks fires on a deliberately wrong call
// (an error through the messenger, the submission refused with VK_ERROR_VALIDATION_FAILED_EXT), it advertises
// what it honours (separate reference images, cleared by QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES=1;
// insufficient-range detection; result-status queries; the quality-level query), video commands run in their
// place among the driver's commands of a command buffer, and frames of noise fit the bitstream range.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gfx/testing/h264_stream.h"
#include "standins/vulkan_video/testing/raw_video_encoder.h"

namespace {

using namespace qor::video_layer::testing;

constexpr uint32_t kW = 64, kH = 48;

// A frame of the test size with the still pattern.
std::vector<uint8_t> still_frame() {
  std::vector<uint8_t> frame(kW * kH * 3 / 2);
  fill_frame(frame.data(), kW, kH, 0);
  return frame;
}

// The first frame of a session: an IDR frame after a reset.
FrameRequest first_frame() {
  FrameRequest r;
  r.idr = true;
  r.reset = true;
  return r;
}

// The bitstream buffer's ownership transfer from the video family to the graphics family (family 0): the
// release half (recorded on the video family) or the acquire half (recorded on the graphics family).
VkBufferMemoryBarrier bitstream_transfer(VkBuffer bitstream, bool acquire) {
  VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  if (acquire) {
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  } else {
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  }
  b.srcQueueFamilyIndex = kVideoFamily;
  b.dstQueueFamilyIndex = 0;
  b.buffer = bitstream;
  b.size = VK_WHOLE_SIZE;
  return b;
}

class VideoLayerChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES");
    if (!make_env(&mEnv, QOR_VIDEO_LAYER_DIR)) {
      destroy_env(&mEnv);
      if (validation_run()) FAIL() << "no Vulkan device with the video-encode layer";
      GTEST_SKIP() << "no Vulkan device with the video-encode layer";
    }
  }
  void TearDown() override {
    unsetenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES");
    destroy_env(&mEnv);
    for (const std::string& m : validation_messages()) ADD_FAILURE() << "message: " << m;
    validation_messages().clear();
  }
  // Whether a message naming `rule` came; the messages are cleared.
  static bool reported(const std::string& rule) {
    bool found = false;
    for (const std::string& m : validation_messages()) found = found || m.find(rule) != std::string::npos;
    validation_messages().clear();
    return found;
  }
  // Submits one command buffer recorded by `record` (from a pool of `family`) on `queue` and waits.
  template <typename Record>
  VkResult submit_once(uint32_t family, VkQueue queue, Record record) {
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpi.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (vkCreateCommandPool(mEnv.device, &cpi, nullptr, &pool) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkResult r = vkAllocateCommandBuffers(mEnv.device, &cai, &cb);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    if (r == VK_SUCCESS) r = vkBeginCommandBuffer(cb, &bi);
    if (r == VK_SUCCESS) {
      record(cb);
      r = vkEndCommandBuffer(cb);
    }
    if (r == VK_SUCCESS) {
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = 1;
      si.pCommandBuffers = &cb;
      r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
      if (r == VK_SUCCESS) r = vkQueueWaitIdle(queue);
    }
    vkDestroyCommandPool(mEnv.device, pool, nullptr);
    return r;
  }
  Env mEnv;
};

// Each rule broken by one frame (after a first frame that keeps them all, where the case allows one).
TEST_F(VideoLayerChecksTest, EachRuleFiresOnAWrongFrame) {
  struct Case {
    const char* name;
    const char* rule;  // in the message
    bool firstFrameRight;
    void (*prepare)(RawVideoEncoder* encoder, RawVideoEncoder* other, FrameRequest* wrong);
  };
  const Case cases[] = {
      {"rate control other than the session's", "08253", true,
       [](RawVideoEncoder* e, RawVideoEncoder*, FrameRequest*) { e->set_rate(1000000, 30); }},
      {"no rate control while the session has one", "08253", true,
       [](RawVideoEncoder*, RawVideoEncoder*, FrameRequest* r) { r->beginWithoutRateControl = true; }},
      {"no session memory", "07237", false,
       [](RawVideoEncoder*, RawVideoEncoder*, FrameRequest*) {}},
      {"reference pictures in two images without separate reference images", "07244", true,
       [](RawVideoEncoder* e, RawVideoEncoder* other, FrameRequest* r) {
         setenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES", "1", 1);
         r->referenceViews = {e->view(), other->view()};
       }},
      {"picture read on the video family without a transfer", "ownership", true,
       [](RawVideoEncoder*, RawVideoEncoder*, FrameRequest* r) { r->handOver = false; }},
  };
  const std::vector<uint8_t> frame = still_frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawVideoEncoder encoder(mEnv, kW, kH, 2000000, 30);
    RawVideoEncoder other(mEnv, kW, kH, 2000000, 30);
    encoder.set_gop(30);
    if (!c.firstFrameRight) encoder.set_bind_session_memory(false);
    ASSERT_TRUE(encoder.init()) << encoder.failure();
    ASSERT_TRUE(other.init()) << other.failure();
    const FrameRequest first = first_frame();
    if (c.firstFrameRight) {
      const EncodedFrame right = encoder.encode(frame.data(), first);
      ASSERT_EQ(right.submitted, VK_SUCCESS);
      ASSERT_GT(right.bytes, 0u);
      ASSERT_TRUE(validation_messages().empty()) << validation_messages().front();
    }
    FrameRequest wrong = c.firstFrameRight ? FrameRequest{} : first;
    wrong.frameNum = c.firstFrameRight ? 1 : 0;
    wrong.idr = !c.firstFrameRight;
    c.prepare(&encoder, &other, &wrong);
    const EncodedFrame refused = encoder.encode(frame.data(), wrong);
    EXPECT_EQ(refused.submitted, VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_TRUE(reported(c.rule)) << "no message naming " << c.rule;
    unsetenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES");
  }
}

// With separate reference images advertised, pictures in several images are fine.
TEST_F(VideoLayerChecksTest, SeparateReferenceImagesAreAdvertisedAndHonoured) {
  RawVideoEncoder encoder(mEnv, kW, kH, 2000000, 30);
  RawVideoEncoder other(mEnv, kW, kH, 2000000, 30);
  ASSERT_TRUE(encoder.init()) << encoder.failure();
  ASSERT_TRUE(other.init()) << other.failure();
  const std::vector<uint8_t> frame = still_frame();
  FrameRequest r = first_frame();
  r.referenceViews = {encoder.view(), other.view()};
  const EncodedFrame out = encoder.encode(frame.data(), r);
  EXPECT_EQ(out.submitted, VK_SUCCESS);
  EXPECT_GT(out.bytes, 0u);
}

// A buffer the video family wrote, read on the graphics family without a transfer; an acquire with no release.
TEST_F(VideoLayerChecksTest, BufferOwnershipFires) {
  RawVideoEncoder encoder(mEnv, kW, kH, 2000000, 30);
  ASSERT_TRUE(encoder.init()) << encoder.failure();
  const std::vector<uint8_t> frame = still_frame();
  FrameRequest r = first_frame();
  ASSERT_GT(encoder.encode(frame.data(), r).bytes, 0u);
  Buffer copy;
  ASSERT_TRUE(make_buffer(mEnv, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &copy));
  const VkBuffer bitstream = encoder.bitstream().buffer;
  EXPECT_EQ(submit_once(0, mEnv.graphics, [&](VkCommandBuffer cb) {
              const VkBufferCopy region{0, 0, 256};
              vkCmdCopyBuffer(cb, bitstream, copy.buffer, 1, &region);
            }),
            VK_ERROR_VALIDATION_FAILED_EXT);
  EXPECT_TRUE(reported("ownership"));
  EXPECT_EQ(submit_once(0, mEnv.graphics, [&](VkCommandBuffer cb) {
              const VkBufferMemoryBarrier acquire = bitstream_transfer(bitstream, true);  // never released
              vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                   1, &acquire, 0, nullptr);
            }),
            VK_ERROR_VALIDATION_FAILED_EXT);
  EXPECT_TRUE(reported("without a matching release"));
  // Released on the video family and acquired on the graphics family: the copy is fine.
  EXPECT_EQ(submit_once(kVideoFamily, mEnv.video, [&](VkCommandBuffer cb) {
              const VkBufferMemoryBarrier release = bitstream_transfer(bitstream, false);
              vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                                   nullptr, 1, &release, 0, nullptr);
            }),
            VK_SUCCESS);
  EXPECT_EQ(submit_once(0, mEnv.graphics, [&](VkCommandBuffer cb) {
              const VkBufferMemoryBarrier acquire = bitstream_transfer(bitstream, true);
              vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                   1, &acquire, 0, nullptr);
              const VkBufferCopy region{0, 0, 256};
              vkCmdCopyBuffer(cb, bitstream, copy.buffer, 1, &region);
            }),
            VK_SUCCESS);
  destroy_buffer(mEnv, &copy);
}

// What the layer advertises it does: the capability flags, the quality-level query, result-status queries.
TEST_F(VideoLayerChecksTest, AdvertisesWhatItHonours) {
  Profile p;
  auto capability_flags = [&](VkVideoCapabilityFlagsKHR* flags, VkVideoEncodeCapabilityFlagsKHR* encodeFlags) {
    VkVideoEncodeH264CapabilitiesKHR h264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR};
    VkVideoEncodeCapabilitiesKHR encode{VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR, &h264};
    VkVideoCapabilitiesKHR caps{VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &encode};
    ASSERT_EQ(mEnv.GetPhysicalDeviceVideoCapabilitiesKHR(mEnv.pd, &p.profile, &caps), VK_SUCCESS);
    *flags = caps.flags;
    *encodeFlags = encode.flags;
  };
  VkVideoCapabilityFlagsKHR flags = 0;
  VkVideoEncodeCapabilityFlagsKHR encodeFlags = 0;
  capability_flags(&flags, &encodeFlags);
  EXPECT_NE(flags & VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR, 0u);
  EXPECT_NE(encodeFlags & VK_VIDEO_ENCODE_CAPABILITY_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_DETECTION_BIT_KHR, 0u);
  setenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES", "1", 1);
  capability_flags(&flags, &encodeFlags);
  EXPECT_EQ(flags & VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR, 0u);
  unsetenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES");

  auto quality = reinterpret_cast<PFN_vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR>(
      vkGetInstanceProcAddr(mEnv.instance, "vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR"));
  ASSERT_NE(quality, nullptr);
  VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR level{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR};
  level.pVideoProfile = &p.profile;
  VkVideoEncodeH264QualityLevelPropertiesKHR h264Level{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_QUALITY_LEVEL_PROPERTIES_KHR};
  VkVideoEncodeQualityLevelPropertiesKHR levelProps{VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_PROPERTIES_KHR,
                                                    &h264Level};
  ASSERT_EQ(quality(mEnv.pd, &level, &levelProps), VK_SUCCESS);
  EXPECT_EQ(levelProps.preferredRateControlLayerCount, 1u);
  EXPECT_EQ(h264Level.preferredMaxL0ReferenceCount, 1u);

  // A result-status-only pool can be made, as the video family's query-result-status support says; an encode
  // that does not use it leaves its query unavailable.
  RawVideoEncoder encoder(mEnv, kW, kH, 2000000, 30);
  ASSERT_TRUE(encoder.init()) << encoder.failure();
  VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, &p.profile};
  qci.queryType = VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR;
  qci.queryCount = 1;
  VkQueryPool status = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateQueryPool(mEnv.device, &qci, nullptr, &status), VK_SUCCESS);
  const std::vector<uint8_t> frame = still_frame();
  FrameRequest r = first_frame();
  ASSERT_GT(encoder.encode(frame.data(), r).bytes, 0u);
  int32_t value = 0;
  EXPECT_EQ(vkGetQueryPoolResults(mEnv.device, status, 0, 1, sizeof(value), &value, sizeof(value),
                                  VK_QUERY_RESULT_WITH_STATUS_BIT_KHR),
            VK_NOT_READY);  // never used: not available
  vkDestroyQueryPool(mEnv.device, status, nullptr);
}

// Video commands run in their place among the driver's commands of their command buffer (the layer used to run
// them before all of them): an upload recorded just before the encode is what gets encoded (the frame decodes
// to it, not to the picture before), a copy recorded right after the encode sees its slices, and video commands
// between two such commands, which the layer cannot hold the second back for, are refused loudly.
TEST_F(VideoLayerChecksTest, VideoCommandsKeepTheirPlaceAmongDriverCommands) {
  RawVideoEncoder encoder(mEnv, kW, kH, 4000000, 30);
  encoder.set_gop(30);
  ASSERT_TRUE(encoder.init()) << encoder.failure();
  std::vector<uint8_t> before(kW * kH * 3 / 2), frame(kW * kH * 3 / 2);
  fill_frame(before.data(), kW, kH, 3);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(255 - before[i]);
  ASSERT_GT(encoder.encode(before.data(), first_frame()).bytes, 0u);

  FrameRequest r;
  r.idr = true;
  r.uploadWithEncode = true;
  const EncodedFrame out = encoder.encode(frame.data(), r);
  ASSERT_EQ(out.submitted, VK_SUCCESS);
  ASSERT_GT(out.bytes, 0u);
  std::vector<uint8_t> stream = encoder.header();
  stream.insert(stream.end(), out.data, out.data + out.bytes);
  const std::string base = ::testing::TempDir() + "/qor_video_layer_order";
  {
    std::ofstream file(base + ".h264", std::ios::binary);
    file.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::string cmd = "ffmpeg -nostdin -y -v error -i " + base + ".h264 -f rawvideo -pix_fmt nv12 " + base +
                          ".yuv 2> /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(base + ".yuv", std::ios::binary);
  const std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove((base + ".h264").c_str());
  std::remove((base + ".yuv").c_str());
  ASSERT_EQ(decoded.size(), frame.size());
  EXPECT_GE(qor::testing::psnr(frame.data(), decoded.data(), frame.size()), 35.0);

  Buffer copy;
  ASSERT_TRUE(make_buffer(mEnv, encoder.frame_bytes(), VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &copy));
  std::fill(copy.data, copy.data + encoder.frame_bytes(), uint8_t{0xEE});
  FrameRequest after;
  after.idr = true;
  after.upload = false;
  after.copyBitstreamTo = copy.buffer;
  const EncodedFrame copied = encoder.encode(nullptr, after);
  ASSERT_EQ(copied.submitted, VK_SUCCESS);
  ASSERT_GT(copied.bytes, 0u);
  EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + copied.bytes),
            std::vector<uint8_t>(copied.data, copied.data + copied.bytes));

  FrameRequest between = r;
  between.copyBitstreamTo = copy.buffer;
  EXPECT_EQ(encoder.encode(frame.data(), between).submitted, VK_ERROR_VALIDATION_FAILED_EXT);
  EXPECT_TRUE(reported("video-between-work"));
  destroy_buffer(mEnv, &copy);
}

// Noise frames at a high bitrate into a bitstream range of one NV12 frame: the frames fit from the first on,
// as a hardware encoder keeps a frame within the buffer it is given.
TEST_F(VideoLayerChecksTest, NoiseFramesFitTheBitstreamRange) {
  struct Size {
    uint32_t w, h, fps;
  };
  const Size sizes[] = {{64, 48, 30}, {160, 120, 30}, {320, 240, 30}, {640, 360, 1}};
  std::mt19937 random(7);
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    RawVideoEncoder encoder(mEnv, s.w, s.h, 40000000, s.fps);
    encoder.set_gop(30);
    ASSERT_TRUE(encoder.init()) << encoder.failure();
    std::vector<uint8_t> frame(encoder.frame_bytes());
    for (uint32_t f = 0; f < 4; ++f) {
      for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
      FrameRequest r;
      r.idr = f == 0;
      r.frameNum = f;
      r.reset = f == 0;
      const EncodedFrame out = encoder.encode(frame.data(), r);
      ASSERT_EQ(out.submitted, VK_SUCCESS);
      EXPECT_EQ(out.status, VK_QUERY_RESULT_STATUS_COMPLETE_KHR) << "frame " << f;
      EXPECT_GT(out.bytes, 0u) << "frame " << f;
      EXPECT_LE(out.bytes, encoder.frame_bytes()) << "frame " << f;
    }
  }
}

}  // namespace
