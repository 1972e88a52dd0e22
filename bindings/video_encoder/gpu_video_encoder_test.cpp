// GPUVideoEncoder's per-frame output on a device with H.264 encode (the software driver's video-encode layer):
// a frame whose encode reports no bytes is dropped whole (0 bytes, nothing written at the output, an ERROR)
// and the next frame is an IDR frame, so the caller's stream stays decodable. The encoder is assembled from a
// started video processor and the three buffers; its CUDA import is absent, so each frame's CUDA copy is refused
// and the frame is encoded from the shared buffer as it is (the CUDA stand-in is on the library path).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bindings/video_encoder/gpu_video_encoder.h"
#include "bindings/video_encoder/video_processor_server.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/video_layer_env.h"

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
    encoder.mInputBuffer = create_buffer(device, bytes, 4, EBufferType::DeviceLocal, 0, "frame");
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

  uint32_t encode() { return encoder.encode_frame_srgb_to_cpu(0, output.data()); }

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

}  // namespace
}  // namespace qor
