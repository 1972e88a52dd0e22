// Tests of the video-encode layer with raw Vulkan calls on the software driver: what it advertises, and
// frames of a moving NV12 pattern encoded through a video session, written as header (IDR only) + slices and
// decoded with ffmpeg (frame count, size, IDR positions, PSNR against the source). With QOR_GPU_VALIDATION=1
// the application enables the Khronos validation layer, which the loader puts below this one, and every
// validation message fails the test.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/testing/h264_stream.h"
#include "standins/vulkan_video/testing/raw_video_encoder.h"

namespace {

using namespace qor::video_layer::testing;
using qor::testing::nal_types;
using qor::testing::psnr;

// Fixture for raw Vulkan tests through the layer: SetUp builds `mEnv` with the layer directory,
// and TearDown turns every validation message still pending into a failure, so a test that expects
// messages must clear them itself.
class VideoLayerTest : public ::testing::Test {
 protected:
  // When no environment can be made, the partly built one is still destroyed; in a validation run
  // the missing device is a failure, otherwise the test is skipped.
  void SetUp() override {
    if (!make_env(&mEnv, QOR_VIDEO_LAYER_DIR)) {
      destroy_env(&mEnv);
      if (validation_run()) FAIL() << "no Vulkan device with the video-encode layer";
      GTEST_SKIP() << "no Vulkan device with the video-encode layer";
    }
  }
  // The environment is destroyed before the messages are checked, so messages raised during
  // teardown also fail the test; clearing afterwards keeps one test's messages out of the next.
  void TearDown() override {
    destroy_env(&mEnv);
    for (const std::string& m : validation_messages()) ADD_FAILURE() << "validation: " << m;
    validation_messages().clear();
  }
  Env mEnv;
};

// Checks the device shape the layer presents: exactly two queue families, a graphics family 0 with
// four queues and no codec operations, and a family 1 with only video encode and transfer,
// offering H.264 encode.
TEST_F(VideoLayerTest, AdvertisesTheVideoFamilyExtensionsAndCapabilities) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties2(mEnv.pd, &n, nullptr);
  // The two-element arrays below depend on this count, since the second call writes up to `n`
  // entries.
  ASSERT_EQ(n, 2u);
  // Each family's properties chain its own video-properties struct through pNext, so one call
  // fills `videoCodecOperations` per family.
  VkQueueFamilyVideoPropertiesKHR video[2] = {{VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR},
                                              {VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR}};
  VkQueueFamilyProperties2 families[2] = {{VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &video[0]},
                                          {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &video[1]}};
  vkGetPhysicalDeviceQueueFamilyProperties2(mEnv.pd, &n, families);
  EXPECT_EQ(families[0].queueFamilyProperties.queueCount, 4u);
  EXPECT_NE(families[0].queueFamilyProperties.queueFlags & VK_QUEUE_GRAPHICS_BIT, 0u);
  EXPECT_EQ(video[0].videoCodecOperations, 0u);
  EXPECT_EQ(families[1].queueFamilyProperties.queueFlags, VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT);
  EXPECT_EQ(video[1].videoCodecOperations, VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR);
  EXPECT_NE(mEnv.graphics3, VK_NULL_HANDLE);
  EXPECT_NE(mEnv.graphics3, mEnv.graphics);  // distinct queue objects on one driver queue

  // The H.264, encode and generic capability structs are chained so one capabilities call fills
  // all three for the default profile.
  Profile p;
  VkVideoEncodeH264CapabilitiesKHR h264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR};
  VkVideoEncodeCapabilitiesKHR encode{VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR, &h264};
  VkVideoCapabilitiesKHR caps{VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &encode};
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoCapabilitiesKHR(mEnv.pd, &p.profile, &caps), VK_SUCCESS);
  EXPECT_STREQ(caps.stdHeaderVersion.extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME);
  EXPECT_GE(caps.maxCodedExtent.width, 1920u);
  EXPECT_GE(caps.maxDpbSlots, 2u);
  EXPECT_NE(encode.rateControlModes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR, 0u);
  EXPECT_NE(encode.supportedEncodeFeedbackFlags & VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR, 0u);

  // Other profiles are refused.
  Profile high;
  // Only the profile idc differs from the accepted profile, so the refusal is tied to that field.
  high.h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_HIGH_444_PREDICTIVE;
  EXPECT_EQ(mEnv.GetPhysicalDeviceVideoCapabilitiesKHR(mEnv.pd, &high.profile, &caps),
            VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR);

  // The format query goes through the profile list and must offer exactly one encode-source
  // format, the two-plane 4:2:0 (NV12) format.
  VkPhysicalDeviceVideoFormatInfoKHR info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR, &p.list};
  info.imageUsage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
  uint32_t count = 0;
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoFormatPropertiesKHR(mEnv.pd, &info, &count, nullptr), VK_SUCCESS);
  ASSERT_EQ(count, 1u);
  VkVideoFormatPropertiesKHR format{VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR};
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoFormatPropertiesKHR(mEnv.pd, &info, &count, &format), VK_SUCCESS);
  EXPECT_EQ(format.format, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);

  // NV12 carries the video-encode format features; a video picture of it can be made.
  VkFormatProperties3 features3{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  VkFormatProperties2 features{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &features3};
  // The legacy feature flags carry the encode-input bit, while the DPB bit is checked in the
  // FormatProperties3 flags chained through pNext.
  vkGetPhysicalDeviceFormatProperties2(mEnv.pd, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, &features);
  EXPECT_NE(features.formatProperties.optimalTilingFeatures & VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR, 0u);
  EXPECT_NE(features3.optimalTilingFeatures & VK_FORMAT_FEATURE_2_VIDEO_ENCODE_DPB_BIT_KHR, 0u);
  VkPhysicalDeviceImageFormatInfo2 imageInfo{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &p.list};
  imageInfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  imageInfo.type = VK_IMAGE_TYPE_2D;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR |
                    VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
  VkImageFormatProperties2 imageProps{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties2(mEnv.pd, &imageInfo, &imageProps), VK_SUCCESS);
  EXPECT_GE(imageProps.imageFormatProperties.maxExtent.width, 1920u);
  // Same usage and profile list with an RGBA format must be refused, so only NV12 pictures can be
  // created for the profile.
  imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  EXPECT_EQ(vkGetPhysicalDeviceImageFormatProperties2(mEnv.pd, &imageInfo, &imageProps), VK_ERROR_FORMAT_NOT_SUPPORTED);
}


// In a validation run: the validation layer (below this one) really reports a misuse made through it.
TEST_F(VideoLayerTest, ValidationLayerReportsAMisuseThroughTheLayer) {
  // Without the validation layer below, nothing would report the misuse, so the test only runs in
  // a validation run.
  if (!validation_run()) GTEST_SKIP() << "only in a validation run (QOR_GPU_VALIDATION=1)";
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = 64;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer;
  ASSERT_EQ(vkCreateBuffer(mEnv.device, &bci, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(mEnv.device, buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(mEnv.pd, req.memoryTypeBits);
  VkDeviceMemory memory;
  ASSERT_EQ(vkAllocateMemory(mEnv.device, &mai, nullptr, &memory), VK_SUCCESS);
  ASSERT_EQ(vkBindBufferMemory(mEnv.device, buffer, memory, 0), VK_SUCCESS);
  VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  cpi.queueFamilyIndex = kVideoFamily;
  VkCommandPool pool;
  ASSERT_EQ(vkCreateCommandPool(mEnv.device, &cpi, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cb;
  ASSERT_EQ(vkAllocateCommandBuffers(mEnv.device, &cai, &cb), VK_SUCCESS);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
  // A zero-size copy region is a misuse the validation layer reports while recording, so the
  // message is expected after vkEndCommandBuffer without any submission.
  const VkBufferCopy empty = {0, 0, 0};
  vkCmdCopyBuffer(cb, buffer, buffer, 1, &empty);
  ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
  EXPECT_FALSE(validation_messages().empty());
  // The expected message is cleared here so TearDown does not count it as a failure.
  validation_messages().clear();
  vkDestroyCommandPool(mEnv.device, pool, nullptr);
  vkDestroyBuffer(mEnv.device, buffer, nullptr);
  vkFreeMemory(mEnv.device, memory, nullptr);
}

// Session creation refuses what it cannot encode, each with its own result.
TEST_F(VideoLayerTest, SessionCreationRefusesWhatItCannotEncode) {
  // Each case starts from a valid create info and header, `change` breaks one thing, and
  // `expected` is the exact VkResult the creation must return.
  struct Case {
    const char* name;
    void (*change)(VkVideoSessionCreateInfoKHR*, VkExtensionProperties*);
    VkResult expected;
  };
  const Case cases[] = {
      {"valid", [](VkVideoSessionCreateInfoKHR*, VkExtensionProperties*) {}, VK_SUCCESS},
      {"graphics family", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->queueFamilyIndex = 0; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"zero extent", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->maxCodedExtent = {0, 0}; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"huge extent",
       [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->maxCodedExtent = {65536, 65536}; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"rgba pictures",
       [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pictureFormat = VK_FORMAT_R8G8B8A8_UNORM; },
       VK_ERROR_FORMAT_NOT_SUPPORTED},
      {"newer std header",
       [](VkVideoSessionCreateInfoKHR*, VkExtensionProperties* h) {
         // Raises the header's spec version to a major version of 9, above what the layer accepts.
         h->specVersion = VK_MAKE_VIDEO_STD_VERSION(9, 0, 0);
       },
       VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR},
      {"no std header", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pStdHeaderVersion = nullptr; },
       VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR},
      {"no profile", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pVideoProfile = nullptr; },
       VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR},
  };
  Profile p;
  for (const Case& c : cases) {
    // The header is rebuilt each iteration because one case mutates it, and `sci` is built from
    // its address, so it must stay alive through the create call.
    VkExtensionProperties header = h264_std_header();
    VkVideoSessionCreateInfoKHR sci = session_create_info(p, &header, 640, 480);
    c.change(&sci, &header);
    VkVideoSessionKHR session = VK_NULL_HANDLE;
    EXPECT_EQ(mEnv.CreateVideoSessionKHR(mEnv.device, &sci, nullptr, &session), c.expected) << c.name;
    // `session` starts as VK_NULL_HANDLE, so only a successful creation is destroyed.
    if (session != VK_NULL_HANDLE) mEnv.DestroyVideoSessionKHR(mEnv.device, session, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------------

std::vector<uint8_t> read_file(const std::string& path) {
  // Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct EncodeCase {
  const char* name;
  // `frames` is the number of frames encoded and `gop` the IDR period: with gop 8, frames 0, 8 and
  // 16 are IDR frames.
  uint32_t width, height, frames, gop;
  bool oneSubmit;  // upload and encode in one submission (the layer splits it)
  uint32_t forceIdrAt;  // 0: none
  uint32_t rateChangeAt;  // 0: none; else a new bitrate and frame rate from that frame on (no IDR)
};

// Parameterised fixture that reuses VideoLayerTest's SetUp and TearDown for each EncodeCase.
class VideoLayerEncodeTest : public VideoLayerTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(VideoLayerEncodeTest, EncodesFramesThatDecodeToTheSource) {
  const EncodeCase c = GetParam();
  const uint32_t w = c.width, h = c.height;
  // The bitrate is the larger of 4,000,000 and w*h*8: 320x180 gives 460,800, so 4,000,000 is used,
  // while 1920x1080 gives 16,588,800.
  RawVideoEncoder encoder(mEnv, w, h, std::max<uint64_t>(4000000, uint64_t{w} * h * 8), 30);
  encoder.set_gop(c.gop);
  ASSERT_TRUE(encoder.init()) << encoder.failure();
  const VkDeviceSize frameBytes = encoder.frame_bytes();
  std::vector<uint8_t> header = encoder.header();
  // NAL types 7 and 8 are the SPS and the PPS, so the header holds the parameter sets and nothing
  // else.
  EXPECT_EQ(nal_types(header.data(), header.size()), (std::vector<int>{7, 8}));
  EXPECT_EQ(encoder.feedback().result, VK_NOT_READY);  // never submitted

  std::vector<uint8_t> stream;
  // All source frames are kept back to back so the whole decoded output can be compared as one
  // block.
  std::vector<uint8_t> source(frameBytes * c.frames);
  std::vector<int> idrFrames;
  uint32_t gopIndex = 0;
  for (uint32_t f = 0; f < c.frames; ++f) {
    // A forced IDR restarts the GOP counter: in forced_idr_gop30 the IDR frames are 0 and 11, and
    // no frame 41 is reached in 24 frames.
    if (c.forceIdrAt != 0 && f == c.forceIdrAt) gopIndex = 0;
    FrameRequest r;
    r.idr = gopIndex == 0;
    r.frameNum = gopIndex;
    r.oneSubmit = c.oneSubmit;
    r.reset = f == 0;
    // The new rate (2 Mbit/s at 60 fps) is set just before the frame that carries the rate-control
    // change, with no IDR forced.
    r.rateControl = c.rateChangeAt != 0 && f == c.rateChangeAt;
    if (r.rateControl) encoder.set_rate(2000000, 60);
    fill_frame(&source[frameBytes * f], w, h, f);
    const EncodedFrame out = encoder.encode(&source[frameBytes * f], r);
    ASSERT_EQ(out.result, VK_SUCCESS) << "frame " << f;
    EXPECT_EQ(out.offset, 0u);
    ASSERT_GT(out.bytes, 0u);
    ASSERT_LE(out.bytes, frameBytes);
    EXPECT_EQ(out.status, VK_QUERY_RESULT_STATUS_COMPLETE_KHR);
    if (f == 0) header = encoder.header();  // after the control, as an encoder would
    if (r.rateControl) {
      EXPECT_EQ(encoder.header(), header);  // new rate control, same parameter sets
    }
    // The parameter sets precede only IDR frames, so the stream reads SPS, PPS, IDR slices, then
    // non-IDR slices until the next IDR.
    if (r.idr) {
      idrFrames.push_back(static_cast<int>(f));
      stream.insert(stream.end(), header.begin(), header.end());
    }
    const std::vector<int> types = nal_types(out.data, out.bytes);
    ASSERT_FALSE(types.empty());
    // NAL type 5 is an IDR slice and 1 a non-IDR slice, so no parameter sets or other NAL units
    // may appear in a frame's output.
    for (int t : types) EXPECT_EQ(t, r.idr ? 5 : 1) << "frame " << f;  // slices only, of the right kind
    stream.insert(stream.end(), out.data, out.data + out.bytes);
    // The counter wraps at `gop`, so with gop 1 every frame is an IDR frame with frameNum 0.
    gopIndex = (gopIndex + 1) % c.gop;
  }

  // The last frame's feedback copied into a buffer by a command: the values the host read gave.
  {
    // The host-read feedback is taken first so the command-copied values can be compared against
    // it.
    const EncodedFrame last = encoder.feedback();
    Buffer results;
    ASSERT_TRUE(make_buffer(mEnv, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &results));
    std::memset(results.data, 0xCD, 64);
    // The copy writes three 64-bit values at offset 8, covering bytes 8 to 31: the bitstream
    // offset, the bytes written and the status.
    ASSERT_TRUE(encoder.copy_feedback(results, 8));
    int64_t values[3];
    std::memcpy(values, results.data + 8, sizeof(values));
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(static_cast<uint64_t>(values[1]), last.bytes);
    EXPECT_EQ(values[2], VK_QUERY_RESULT_STATUS_COMPLETE_KHR);
    // The 0xCD fill left in byte 7 and byte 32 shows the copy wrote exactly one result at the
    // given offset (8 + 3*8 = 32).
    EXPECT_EQ(results.data[7], 0xCD);   // nothing before the offset
    EXPECT_EQ(results.data[32], 0xCD);  // nor after the one result
    destroy_buffer(mEnv, &results);
  }

  // A bitstream range too small: nothing written, 0 bytes, the insufficient-range status.
  std::memset(encoder.bitstream().data, 0xAB, 64);
  FrameRequest small;
  small.idr = true;
  // A 16-byte destination range is too small for an IDR frame, and `upload` false re-encodes the
  // picture already in place, hence the null frame pointer.
  small.dstRange = 16;
  small.upload = false;
  const EncodedFrame refused = encoder.encode(nullptr, small);
  ASSERT_EQ(refused.result, VK_SUCCESS);
  EXPECT_EQ(refused.bytes, 0u);
  EXPECT_EQ(refused.status, VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR);
  // The first 64 bytes still hold the 0xAB fill, so nothing reached the buffer.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(encoder.bitstream().data[i], 0xAB);
  // Every frame's slices are already in host memory in `stream`, so the encoder can go before
  // ffmpeg runs.
  encoder.destroy();

  std::vector<int> expectedIdr;
  // The IDR positions are worked out again from the case alone and compared with those the encode
  // loop chose.
  for (uint32_t f = 0, g = 0; f < c.frames; ++f, g = (g + 1) % c.gop) {
    if (c.forceIdrAt != 0 && f == c.forceIdrAt) g = 0;
    if (g == 0) expectedIdr.push_back(static_cast<int>(f));
  }
  EXPECT_EQ(idrFrames, expectedIdr);

  // Decode with ffmpeg: no complaint, every frame, the right size, close to the source.
  const std::string base = ::testing::TempDir() + "/qor_video_layer_" + c.name;
  {
    std::ofstream out(base + ".h264", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  // ffmpeg's stderr goes to a file so any decoder complaint, even with exit status 0, fails the
  // test.
  const std::string cmd = "ffmpeg -nostdin -y -v error -i " + base + ".h264 -f rawvideo -pix_fmt nv12 " + base +
                          ".yuv 2> " + base + ".err";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<uint8_t> errors = read_file(base + ".err");
  EXPECT_TRUE(errors.empty()) << std::string(errors.begin(), errors.end());
  const std::vector<uint8_t> decoded = read_file(base + ".yuv");
  // On a size mismatch, `decoded.size() / frameBytes` reports how many whole frames came out.
  ASSERT_EQ(decoded.size(), source.size()) << "frames decoded: " << decoded.size() / frameBytes;
  // PSNR is computed over every frame at once against the source pattern, and the printed size and
  // quality give each case's result.
  const double quality = psnr(source.data(), decoded.data(), source.size());
  std::printf("%s: %zu bytes, PSNR %.2f dB\n", c.name, stream.size(), quality);
  EXPECT_GE(quality, 35.0);
  std::remove((base + ".h264").c_str());
  std::remove((base + ".yuv").c_str());
  std::remove((base + ".err").c_str());
}

// Each row is name, width, height, frames, gop, oneSubmit, forceIdrAt and rateChangeAt; the names
// must be unique because they also name the temporary files.
const EncodeCase kEncodeCases[] = {
    {"gop30_320x180", 320, 180, 60, 30, false, 0, 0},
    {"one_submit_gop8_256x144", 256, 144, 20, 8, true, 0, 0},
    {"forced_idr_gop30_352x288", 352, 288, 24, 30, false, 11, 0},
    {"gop1_128x96", 128, 96, 5, 1, false, 0, 0},
    {"rate_change_gop30_320x240", 320, 240, 20, 30, false, 0, 7},
    {"full_hd_1920x1080", 1920, 1080, 12, 30, false, 0, 0},
};
// Test names are taken from the case names, which therefore must be valid gtest name characters.
INSTANTIATE_TEST_SUITE_P(Cases, VideoLayerEncodeTest, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
