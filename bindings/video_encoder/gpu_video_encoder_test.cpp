// GPUVideoEncoder's per-frame output on a device with H.264 encode (the software driver's video-encode layer):
// a frame whose encode reports no bytes, whose CUDA copy is refused or one of whose three GPU passes does not
// run is dropped whole (0 bytes, nothing written at the output, an ERROR), the encoder's state stays where it
// was and the next frame is an IDR frame, so the caller's stream stays decodable. The encoder is assembled from
// a started video processor and the three buffers, the frame buffer imported into the CUDA stand-in (on the
// library path) as start-up imports it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "bindings/video_encoder/gpu_video_encoder.h"
#include "bindings/video_encoder/video_processor_server.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/cuda_interop.h"
#include "gfx/shader_library.h"
#include "gfx/testing/cuda_standin_hooks.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/video_layer_env.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_resources.h"
#include "gfx/vulkan/vk_video.h"

namespace qor {
namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;
constexpr uint8_t kUntouched = 0xAB;

class GpuVideoEncoderTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!has(EDeviceFeatures::VideoEncode)) {
      if (testing::find_video_layer_manifest().name.empty()) GTEST_SKIP() << "the video-encode layer is not built";
      FAIL() << "the device offers no video encode although the layer is enabled";
    }
    Allocator* heap = memory_globals::get_system_allocator();
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(heap));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    server = new_object<VideoProcessorServer>(heap, heap);
    ASSERT_TRUE(server->startup(device, VideoProcessorDesc{kWidth, kHeight, 1000000, 30, 30}));
    const uint64_t bytes = uint64_t(kWidth) * kHeight * 4;
    encoder.mStarted = true;
    encoder.mWidth = kWidth;
    encoder.mHeight = kHeight;
    encoder.mDevice = device;
    encoder.mVideoProcessor = server;
    // What a tensor framework does before the module starts, then the import start-up makes.
    ASSERT_EQ(backend::CudaDriverLoader::ensure_loaded().cuInit(0), CUDA_SUCCESS);
    cudaDevice = backend::retain_cuda_device(0u);
    ASSERT_NE(cudaDevice, nullptr);
    encoder.mInputBuffer =
        create_buffer(device, bytes, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), "frame");
    ASSERT_NE(encoder.mInputBuffer, nullptr);
    const NativeMemoryHandle handle = get_buffer_win32_handle(encoder.mInputBuffer);
    ASSERT_NE(handle, kNullNativeMemoryHandle);
    encoder.mInputMemory = backend::cu_import_external_memory(cudaDevice, handle, uint32_t(bytes));
    ASSERT_NE(encoder.mInputMemory, nullptr);
    frame = backend::cu_mem_allocate(cudaDevice, kWidth * kHeight * 3);
    ASSERT_NE(frame, CUdeviceptr(0));
    encoder.mBitstreamCopyBuffer = create_buffer(device, bytes, 4, EBufferType::DeviceLocal, 0, "bitstream copy");
    encoder.mReadbackBuffer = create_buffer(device, bytes, 4, EBufferType::Readback, 0, "readback");
    ASSERT_NE(encoder.mInputBuffer, nullptr);
    ASSERT_NE(encoder.mBitstreamCopyBuffer, nullptr);
    ASSERT_NE(encoder.mReadbackBuffer, nullptr);
    output.assign(encoder.max_buffer_size(), kUntouched);
  }

  void TearDown() override {
    if (device != nullptr) {
      for (GraphicsBuffer* b : {encoder.mInputBuffer, encoder.mBitstreamCopyBuffer, encoder.mReadbackBuffer})
        if (b != nullptr) destroy_buffer(b);
      if (encoder.mInputMemory != nullptr) backend::cu_destroy_external_memory(encoder.mInputMemory);
      if (frame != 0) backend::cu_mem_deallocate(cudaDevice, frame);
      if (cudaDevice != nullptr) backend::release_cuda_device(cudaDevice);
      encoder.mStarted = false;
      encoder.mVideoProcessor = nullptr;
      if (server != nullptr) {
        server->shutdown();
        delete_object(server->mAllocator, server);
      }
      if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    }
    GpuTest::TearDown();
  }

  // The session writes into a bitstream buffer far too small for a frame: its encodes report no bytes.
  void starve_the_encoder() {
    destroy_buffer(server->mBitstreamBuffer);
    server->mBitstreamBuffer =
        create_buffer(device, 4, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::VideoBitstream), nullptr);
    ASSERT_NE(server->mBitstreamBuffer, nullptr);
  }

  bool output_untouched() const {
    for (uint8_t b : output)
      if (b != kUntouched) return false;
    return true;
  }

  uint32_t encode() { return encoder.encode_frame_srgb_to_cpu(frame, output.data()); }

  // Arms the stand-in to refuse the next call of `entry`.
  static void fail_next_cuda_call(const char* entry) {
    void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto fail = reinterpret_cast<QorStandinFailNextFn>(dlsym(library, "qor_standin_fail_next"));
    ASSERT_NE(fail, nullptr);
    const int armed = fail(entry, 999);  // CUDA_ERROR_UNKNOWN
    ASSERT_EQ(armed, 0);
    dlclose(library);
  }

  backend::CudaDevice* cudaDevice = nullptr;
  CUdeviceptr frame = 0;
  VideoProcessorServer* server = nullptr;
  GPUVideoEncoder encoder;
  std::vector<uint8_t> output;
};

TEST_F(GpuVideoEncoderTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(GpuVideoEncoderTest, AnIdrFrameBeginsWithTheParameterSets) {
  ASSERT_TRUE(encoder.next_frame_is_idr());
  const uint32_t n = encode();
  ASSERT_GT(n, 5u);
  EXPECT_LE(n, output.size());
  EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_FALSE(encoder.next_frame_is_idr());
}

TEST_F(GpuVideoEncoderTest, ASecondProcessorStartupIsRefusedAndTheRunningSessionStays) {
  VideoEncoder* session = server->mVideoEncoder;
  GraphicsBuffer* nv12 = server->mNV12Buffer;
  {
    testing::CapturingLogger logger;
    EXPECT_FALSE(server->startup(device, VideoProcessorDesc{kWidth * 2, kHeight * 2, 1000000, 30, 30}));
    EXPECT_TRUE(logger.saw("startup: already started; shut down first."));
  }
  EXPECT_EQ(server->mVideoEncoder, session);
  EXPECT_EQ(server->mNV12Buffer, nv12);
  EXPECT_EQ(server->mWidth, kWidth);
  EXPECT_GT(encode(), 5u);
  EXPECT_EQ(output[4], 0x67);
}

struct DropCase {
  const char* name;
  uint32_t goodFramesFirst;  // frames encoded before the encoder is starved (0: the IDR frame fails)
};

TEST_F(GpuVideoEncoderTest, AFrameWithoutBitstreamIsDroppedWholeAndTheNextIsAnIdr) {
  const DropCase cases[] = {{"IDR frame", 0}, {"P frame", 2}};
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    encoder.force_next_frame_as_idr();
    for (uint32_t i = 0; i < c.goodFramesFirst; ++i) EXPECT_GT(encode(), 0u);
    starve_the_encoder();
    std::fill(output.begin(), output.end(), kUntouched);
    {
      testing::CapturingLogger logger;
      EXPECT_EQ(encode(), 0u);
      EXPECT_TRUE(logger.saw("encode_frame_srgb_to_cpu: Frame dropped: the encode reported no bitstream; the next "
                             "frame is an IDR frame."));
    }
    EXPECT_TRUE(output_untouched()) << "a dropped frame wrote to the output";
    EXPECT_TRUE(encoder.next_frame_is_idr());
    // With room again, the stream restarts with the parameter sets and an IDR picture.
    destroy_buffer(server->mBitstreamBuffer);
    server->mBitstreamBuffer = create_buffer(device, server->nv12_size(), 4, EBufferType::DeviceLocal,
                                             uint32_t(EBufferFlags::VideoBitstream), nullptr);
    EXPECT_GT(encode(), 5u);
    EXPECT_EQ(output[4], 0x67);
  }
}

// A pass the GPU did not run gives nothing, never the previous frame's bytes: 0, the output untouched, one
// ERROR naming the pass, the encoder's GOP state where it was (the first frame keeps its pending reset) and an
// IDR frame next.
struct RefusedPassCase {
  const char* name;
  uint32_t goodFramesFirst;  // frames encoded before the refused one
  uint32_t passesBefore;     // submissions of the frame that run before the refused one (convert, encode, read-back)
  const char* message;
};

TEST_F(GpuVideoEncoderTest, AFrameWhosePassDidNotRunIsDroppedWholeAndTheNextIsAnIdr) {
  const RefusedPassCase cases[] = {
      {"first frame, encode", 0, 1, "encode: the encode pass did not run; frame dropped."},
      {"P frame, convert", 2, 0, "convert: the conversion pass did not run; frame dropped."},
      {"P frame, encode", 2, 1, "encode: the encode pass did not run; frame dropped."},
      {"P frame, read-back", 2, 2, "encode_frame_srgb_to_cpu: Frame dropped: the bitstream read-back did not run; the "
                                   "next frame is an IDR frame."},
      {"IDR frame, read-back", 0, 2, "encode_frame_srgb_to_cpu: Frame dropped: the bitstream read-back did not run; "
                                     "the next frame is an IDR frame."},
  };
  for (const RefusedPassCase& c : cases) {
    SCOPED_TRACE(c.name);
    encoder.force_next_frame_as_idr();
    for (uint32_t i = 0; i < c.goodFramesFirst; ++i) EXPECT_GT(encode(), 0u);
    VideoEncoder* session = server->mVideoEncoder;
    const bool resetPending = session->mNeedsReset;
    const uint32_t frameIndex = session->mFrameIndex;
    std::fill(output.begin(), output.end(), kUntouched);
    {
      testing::CapturingLogger logger;
      vk_backend::testing::fail_submission_after(c.passesBefore);
      EXPECT_EQ(encode(), 0u);
      EXPECT_TRUE(logger.saw(c.message));
      EXPECT_TRUE(logger.saw("Vulkan API: Failed to submit command buffer."));
    }
    EXPECT_TRUE(output_untouched()) << "a dropped frame wrote to the output";
    EXPECT_TRUE(encoder.next_frame_is_idr());
    if (c.passesBefore < 2) {  // the frame never ran: nothing of it was kept
      EXPECT_EQ(session->mNeedsReset, resetPending);
      EXPECT_FALSE(session->mCommit.mRecorded);
      EXPECT_TRUE(frameIndex == 0 || session->mFrameIndex == 0);
    }
    // The stream restarts with the parameter sets and an IDR picture.
    EXPECT_GT(encode(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    EXPECT_FALSE(session->mNeedsReset);
  }
}

// A conversion whose pipeline the driver refused to build records nothing: its submission is refused, so the
// frame is dropped (0 bytes, the output untouched, one ERROR naming the pass), never encoded from the previous
// picture; with the pipelines made again the next frame is an IDR frame.
TEST_F(GpuVideoEncoderTest, AConversionWhosePipelineWasRefusedDropsTheFrameAndTheNextIsAnIdr) {
  EXPECT_GT(encode(), 5u);
  EXPECT_GT(encode(), 0u);  // a P frame: the stream is under way
  vk_backend::testing::refuse_pipeline_builds("nv12_from_buffer");
  const bool reloaded = server->reload_shaders();
  vk_backend::testing::refuse_pipeline_builds(nullptr);
  ASSERT_TRUE(reloaded);
  std::fill(output.begin(), output.end(), kUntouched);
  {
    testing::CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_EQ(encode(), 0u);
    EXPECT_EQ(logger.count("convert: the conversion pass did not run; frame dropped."), 1u);
    EXPECT_EQ(logger.count("Vulkan API: The compute shader's pipeline could not be created; nothing was recorded."), 1u);
  }
  EXPECT_TRUE(output_untouched()) << "a dropped frame wrote to the output";
  EXPECT_TRUE(encoder.next_frame_is_idr());
  ASSERT_TRUE(server->reload_shaders());
  EXPECT_GT(encode(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
}

// A CUDA copy that did not deliver the frame: nothing is encoded from the shared buffer's old contents.
TEST_F(GpuVideoEncoderTest, AFrameWhoseCudaCopyFailedIsNotEncoded) {
  EXPECT_GT(encode(), 5u);
  EXPECT_GT(encode(), 0u);
  const uint32_t frameIndex = server->mVideoEncoder->mFrameIndex;
  EXPECT_EQ(frameIndex, 2u);
  std::fill(output.begin(), output.end(), kUntouched);
  {
    testing::CapturingLogger logger;
    fail_next_cuda_call("cuMemcpyDtoD_v2");
    EXPECT_EQ(encode(), 0u);
    EXPECT_TRUE(logger.saw("encode_frame_srgb_to_cpu: Frame dropped: the CUDA copy of the input frame failed; the "
                           "next frame is an IDR frame."));
  }
  EXPECT_TRUE(output_untouched());
  EXPECT_FALSE(server->mVideoEncoder->mCommit.mRecorded);  // nothing was recorded for it
  EXPECT_TRUE(encoder.next_frame_is_idr());
  EXPECT_GT(encode(), 5u);
  EXPECT_EQ(output[4], 0x67);
}

// The texture path reads its input at the encoder's size: any other size is refused before anything runs.
TEST_F(GpuVideoEncoderTest, ATextureInputOfAnotherSizeIsRefused) {
  const float4 clear = {0.2f, 0.4f, 0.6f, 1.0f};
  struct Case { uint32_t width, height; bool encoded; };
  const Case cases[] = {{kWidth / 2, kHeight / 2, false}, {kWidth * 2, kHeight, false}, {kWidth, kHeight, true}};
  for (const Case& c : cases) {
    Texture* input = create_texture(device, ETextureDimension::Tex2D, c.width, c.height, 1, 1, 0,
                                    ETextureFormat::RGBA8_SRGB, &clear, "input");
    ASSERT_NE(input, nullptr);
    testing::CapturingLogger logger;
    uint32_t size = 7;
    const uint32_t written = server->convert_texture_and_encode(input, encoder.mBitstreamCopyBuffer, size);
    if (c.encoded) {
      EXPECT_GT(written, 0u);
      EXPECT_EQ(size, written);
    } else {
      EXPECT_EQ(written, 0u) << c.width << "x" << c.height;
      EXPECT_EQ(size, 0u);
      EXPECT_TRUE(logger.saw("convert_texture_and_encode: the input texture is " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + ", the encoder 64x48; nothing encoded."));
      EXPECT_TRUE(server->next_frame_is_idr());  // nothing was encoded
    }
    destroy_texture(input);
  }
}

// Queue-family ownership transfers recorded by a frame, seen through the device's barrier entry point.
struct Transfer {
  VkCommandBuffer cmd;
  uint64_t resource;  // VkImage or VkBuffer
  uint32_t from, to;
  bool release;  // the half recorded on the source family
  VkImageLayout oldLayout, newLayout;
};
std::vector<Transfer> gTransfers;
PFN_vkCmdPipelineBarrier2 gRealBarrier2 = nullptr;
void VKAPI_CALL recording_barrier2(VkCommandBuffer cmd, const VkDependencyInfo* info) {
  for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
    const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
    if (b.srcQueueFamilyIndex != b.dstQueueFamilyIndex)
      gTransfers.push_back({cmd, uint64_t(b.image), b.srcQueueFamilyIndex, b.dstQueueFamilyIndex,
                            b.dstStageMask == VK_PIPELINE_STAGE_2_NONE, b.oldLayout, b.newLayout});
  }
  for (uint32_t i = 0; i < info->bufferMemoryBarrierCount; ++i) {
    const VkBufferMemoryBarrier2& b = info->pBufferMemoryBarriers[i];
    if (b.srcQueueFamilyIndex != b.dstQueueFamilyIndex)
      gTransfers.push_back({cmd, uint64_t(b.buffer), b.srcQueueFamilyIndex, b.dstQueueFamilyIndex,
                            b.dstStageMask == VK_PIPELINE_STAGE_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED});
  }
  gRealBarrier2(cmd, info);
}

// What crosses from one queue family to the other is released there and acquired here, in that order: the NV12
// source (written by the conversion's copy, read by the encode) and the bitstream copy (written on the encode
// queue, read back on the graphics queue). Nothing else changes family.
TEST_F(GpuVideoEncoderTest, WhatCrossesQueueFamiliesIsReleasedAndAcquired) {
  const uint32_t graphics = device->mGraphicsFamily, video = device->mVideoEncodeFamily;
  if (graphics == video) GTEST_SKIP() << "one queue family serves graphics and video encode";
  gTransfers.clear();
  gRealBarrier2 = device->mCore.vkCmdPipelineBarrier2;
  device->mCore.vkCmdPipelineBarrier2 = &recording_barrier2;
  for (uint32_t frame = 0; frame < 2; ++frame) EXPECT_GT(encode(), 0u) << frame;
  device->mCore.vkCmdPipelineBarrier2 = gRealBarrier2;
  const VkCommandBuffer convert = server->mConvertCommandBuffer->mCommandBuffer;  // also the read-back's
  const VkCommandBuffer encodeCmd = server->mEncodeCommandBuffer->mCommandBuffer;
  const uint64_t source = uint64_t(server->mEncodeInTexture->mImage);
  const uint64_t copy = uint64_t(encoder.mBitstreamCopyBuffer->mBuffer);
  ASSERT_FALSE(gTransfers.empty());
  // The source keeps the layout its copy left (no transition inside a transfer), the same in both halves.
  const VkImageLayout kCopied = gTransfers[0].oldLayout;
  EXPECT_NE(kCopied, VK_IMAGE_LAYOUT_UNDEFINED);
  const VkImageLayout kNone = VK_IMAGE_LAYOUT_UNDEFINED;
  const Transfer expected[] = {
      {convert, source, graphics, video, true, kCopied, kCopied},   // conversion: the source to the encode family
      {encodeCmd, source, graphics, video, false, kCopied, kCopied},
      {encodeCmd, copy, video, graphics, true, kNone, kNone},       // encode: the bitstream copy to graphics
      {convert, copy, video, graphics, false, kNone, kNone},        // read-back
  };
  ASSERT_EQ(gTransfers.size(), 8u);  // the same four for each frame
  for (size_t i = 0; i < gTransfers.size(); ++i) {
    const Transfer& t = gTransfers[i];
    const Transfer& e = expected[i % 4];
    SCOPED_TRACE("transfer " + std::to_string(i));
    EXPECT_EQ(t.cmd, e.cmd);
    EXPECT_EQ(t.resource, e.resource);
    EXPECT_EQ(t.from, e.from);
    EXPECT_EQ(t.to, e.to);
    EXPECT_EQ(t.release, e.release);
    EXPECT_EQ(t.oldLayout, e.oldLayout);
    EXPECT_EQ(t.newLayout, e.newLayout);
  }
}

}  // namespace
}  // namespace qor
