// Tests of the denoiser on the software driver: its disabled path (the vendor has no OpenImageDenoise device,
// and with the library absent start-up logs one warning), the shared buffer's layout in 64-bit arithmetic, and
// the pack and unpack shaders through the test hook, which stands in for the filter by copying an image of the
// shared buffer into the output image: a copy of the colour comes back unchanged, the packed albedo and
// normal match the G-buffer within half precision, and a failed filter leaves the colour target alone. A
// stand-in library table checks what the denoiser asks of the library: the device type per vendor, the
// import of the exported buffer, the four images, the filter settings, the error query after each run and the
// release order.
#include "rendering/passes/denoiser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/half_float.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr const char* kNoDevice =
    "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the correct support?";
constexpr const char* kNoExternalMemory = "Device does not support ExternalMemory feature. Denoising will be disabled.";

TEST(DenoiseLayout, SharedBufferAndImageOffsetsAreComputedIn64Bits) {
  const struct {
    uint32_t w, h;
    uint64_t bytes, albedo, normal, output;
  } kCases[] = {
      {1920, 1080, 24ull * 1920 * 1080, 6ull * 1920 * 1080, 12ull * 1920 * 1080, 18ull * 1920 * 1080},
      {1280, 720, 24ull * 1280 * 720, 5529600, 11059200, 16588800},
      {13, 7, 2184, 546, 1092, 1638},
      {65535, 65535, 24ull * 65535 * 65535, 6ull * 65535 * 65535, 12ull * 65535 * 65535, 18ull * 65535 * 65535},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(denoise_buffer_bytes(c.w, c.h), c.bytes);
    const DenoiseImageOffsets o = denoise_image_offsets(c.w, c.h);
    EXPECT_EQ(o.color, 0u);
    EXPECT_EQ(o.albedo, c.albedo);
    EXPECT_EQ(o.normal, c.normal);
    EXPECT_EQ(o.output, c.output);
  }
  EXPECT_GT(denoise_buffer_bytes(65535, 65535), uint64_t(UINT32_MAX)) << "no 32-bit wrap";
}

// An R11G11B10 float word of three values exactly representable in it (positive, normal).
uint32_t pack_r11g11b10(float r, float g, float b) {
  const auto encode = [](float v, int mantissaBits) -> uint32_t {
    int e = 0;
    const float m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
    const uint32_t exponent = uint32_t(e - 1 + 15);
    const uint32_t mantissa = uint32_t(std::lround((m * 2.0f - 1.0f) * float(1 << mantissaBits)));
    return (exponent << mantissaBits) | mantissa;
  };
  return encode(r, 6) | (encode(g, 6) << 11) | (encode(b, 5) << 22);
}

uint32_t pack_unorm4x8(const uint8_t (&c)[4]) { return c[0] | (c[1] << 8) | (c[2] << 16) | (uint32_t(c[3]) << 24); }

struct Hook {
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  bool copyAlbedo = false;  // copy the albedo image instead of the colour
  bool answer = true;       // what the filter reports
  int calls = 0;
};

// The stand-in filter: copies one packed image into the output image in a submission of its own.
bool copy_into_output(void* user, const DenoiseContext& ctx, GraphicsBuffer* shared, const DenoiseImageOffsets& o) {
  Hook* hook = static_cast<Hook*>(user);
  ++hook->calls;
  const uint64_t bytes = 6ull * ctx.width * ctx.height;
  begin_command_buffer(hook->cmd);
  cmdb_copy_buffer(hook->cmd, shared, hook->copyAlbedo ? o.albedo : o.color, shared, o.output, bytes);
  end_command_buffer(hook->cmd);
  EXPECT_TRUE(submit_and_wait(hook->queue, hook->cmd));
  return hook->answer;
}

class DenoiserTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    heap = memory_globals::get_system_allocator();
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(heap));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
  }
  void TearDown() override {
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    GpuTest::TearDown();
  }

  Allocator* heap = nullptr;
};

TEST_F(DenoiserTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(DenoiserTest, OnTheSoftwareDriverTheDenoiserDisablesItselfWithItsWarning) {
  const bool external = has_device_features(device, uint32_t(EDeviceFeatures::ExternalMemory));
  ASSERT_NE(get_device_vendor(device), EGpuVendor::NVIDIA);
  ASSERT_NE(get_device_vendor(device), EGpuVendor::AMD);
  CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
  Denoiser denoiser(heap);
  EXPECT_FALSE(denoiser.init(device, {64, 64}));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].level, ELogLevel::Warning);
  EXPECT_EQ(log.messages[0].text, external ? kNoDevice : kNoExternalMemory);
  EXPECT_FALSE(denoiser.is_enabled());
  EXPECT_EQ(denoiser.shared_buffer(), nullptr) << "a failed init holds nothing";

  // Every step does nothing; execute reports that nothing ran.
  log.clear();
  DenoiseContext ctx;
  ctx.queue = queue;
  ctx.cmd = cmd;
  ctx.width = ctx.height = 8;
  run([&] { denoiser.convert_input(ctx); });
  EXPECT_FALSE(denoiser.execute(ctx));
  run([&] { denoiser.convert_output(ctx); });
  denoiser.reload_shaders();
  denoiser.release();
  denoiser.release();
  EXPECT_TRUE(log.messages.empty());
}

GraphicsAPI* gApi = nullptr;
EGpuVendor nvidia_vendor(GraphicsDevice*) { return EGpuVendor::NVIDIA; }
bool (*gRealFeatures)(GraphicsDevice*, uint32_t) = nullptr;
bool with_external_memory(GraphicsDevice* device, uint32_t features) {
  return gRealFeatures(device, features & ~uint32_t(EDeviceFeatures::ExternalMemory));
}

TEST_F(DenoiserTest, WithTheLibraryAbsentAnNvidiaDeviceLogsOneWarningAtEachStartUpAndStaysDisabled) {
  if (denoise_library_available()) GTEST_SKIP() << "libOpenImageDenoise.so.2 is installed here";
  GraphicsAPI& api = get_graphics_api();
  const auto realVendor = api.get_device_vendor;
  gRealFeatures = api.has_device_features;
  api.get_device_vendor = &nvidia_vendor;
  api.has_device_features = &with_external_memory;
  for (int startUp = 0; startUp < 2; ++startUp) {
    SCOPED_TRACE(startUp);
    CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
    Denoiser denoiser(heap);
    EXPECT_FALSE(denoiser.init(device, {32, 32}));
    EXPECT_FALSE(denoiser.is_enabled());
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, kNoDevice);
  }
  api.get_device_vendor = realVendor;
  api.has_device_features = gRealFeatures;
}

// A 16 x 8 renderer denoising a 13 x 7 frame (an odd pixel count, so image boundaries fall inside 32-bit
// words of the shared buffer).
class DenoiseRoundTripTest : public DenoiserTest {
 protected:
  static constexpr uint32_t kW = 16, kH = 8, kFrameW = 13, kFrameH = 7;

  void SetUp() override {
    DenoiserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    hook.device = device;
    hook.queue = queue;
    hook.cmd = cmd;
    color = create_render_texture(device, ETextureDimension::Tex2D, kW, kH, 1, 1, ESampleCount::Count1,
                                  uint8_t(ETextureUsage::UAV), ETextureFormat::R11G11B10_Float, nullptr, "test colour");
    gbuffer = create_render_texture(device, ETextureDimension::Tex2D, kW, kH, 1, 1, ESampleCount::Count1,
                                    uint8_t(ETextureUsage::UAV), ETextureFormat::RG32_UInt, nullptr, "test gbuffer");
    ASSERT_NE(color, nullptr);
    ASSERT_NE(gbuffer, nullptr);
    upload_inputs();
  }
  // Writes the colour and G-buffer patterns into the two targets.
  void upload_inputs() {
    colorWords.resize(kW * kH);
    gbufferWords.resize(kW * kH * 2);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t i = y * kW + x;
        colorWords[i] = pack_r11g11b10(0.25f * float(x + 1), 0.5f * float(y + 1), 0.125f * float((x + y) % 4 + 1));
        const uint8_t albedo[4] = {uint8_t(x * 16), uint8_t(y * 32), 200, 255};
        // Normal (0, 0, 1) (octahedral (0, 0)) on even pixels, (1, 0, 0) (octahedral (1, 0)) on odd ones.
        gbufferWords[i * 2] = (x + y) % 2 == 0 ? 0u : 0x7FFFu;
        gbufferWords[i * 2 + 1] = pack_unorm4x8(albedo);
      }
    // The colour goes in through a 32-bit texture of the same texel size.
    Texture* raw = create_texture(device, ETextureDimension::Tex2D, kW, kH, 1, 1, 0, ETextureFormat::R32_UInt, nullptr,
                                  "test raw colour");
    GraphicsBuffer* staging = create_buffer(device, kW * kH * 12, 4, EBufferType::Upload, 0, "test staging");
    set_buffer_data(staging, colorWords.data(), kW * kH * 4, 0);
    set_buffer_data(staging, gbufferWords.data(), kW * kH * 8, kW * kH * 4);
    run([&] {
      cmdb_copy_buffer_to_texture(cmd, staging, 0, raw, 0, 0);
      cmdb_copy_texture(cmd, raw, color);
      cmdb_copy_buffer_to_texture(cmd, staging, kW * kH * 4, gbuffer, 0, 0);
    });
    destroy_buffer(staging);
    destroy_texture(raw);
  }
  void TearDown() override {
    if (color != nullptr) destroy_render_texture(color);
    if (gbuffer != nullptr) destroy_render_texture(gbuffer);
    DenoiserTest::TearDown();
  }

  DenoiseContext context() {
    DenoiseContext ctx;
    ctx.queue = queue;
    ctx.cmd = cmd;
    ctx.width = kFrameW;
    ctx.height = kFrameH;
    ctx.colorTarget = color;
    ctx.gbuffer0 = gbuffer;
    return ctx;
  }
  // The denoise step as the sequencer runs it, inside a frame's command buffer.
  bool denoise(Denoiser& denoiser) {
    const DenoiseContext ctx = context();
    run([&] { denoiser.convert_input(ctx); });
    const bool ran = denoiser.execute(ctx);
    run([&] { denoiser.convert_output(ctx); });
    return ran;
  }
  std::vector<uint32_t> color_words() {
    GraphicsBuffer* readback = create_buffer(device, kW * kH * 4, 4, EBufferType::Readback, 0, "test readback");
    run([&] { cmdb_copy_render_texture_to_buffer(cmd, color, 0, readback, 0); });
    const std::vector<uint8_t> bytes = read(readback, kW * kH * 4);
    destroy_buffer(readback);
    std::vector<uint32_t> words(kW * kH);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }
  std::vector<uint16_t> shared_halves(Denoiser& denoiser) {
    const uint64_t bytes = denoise_buffer_bytes(kW, kH);
    GraphicsBuffer* readback = create_buffer(device, bytes, 4, EBufferType::Readback, 0, "test readback");
    run([&] { cmdb_copy_buffer(cmd, denoiser.shared_buffer(), 0, readback, 0, bytes); });
    const std::vector<uint8_t> raw = read(readback, bytes);
    destroy_buffer(readback);
    std::vector<uint16_t> halves(bytes / 2);
    std::memcpy(halves.data(), raw.data(), raw.size());
    return halves;
  }

  Hook hook;
  RenderTexture* color = nullptr;
  RenderTexture* gbuffer = nullptr;
  std::vector<uint32_t> colorWords;
  std::vector<uint32_t> gbufferWords;
};

TEST_F(DenoiseRoundTripTest, ACopyOfTheColourComesBackUnchangedAndTheGuidesArePackedAsHalves) {
  Denoiser denoiser(heap);
  denoiser.set_test_filter(&copy_into_output, &hook);
  CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
  ASSERT_TRUE(denoiser.init(device, {kW, kH}));
  ASSERT_TRUE(denoiser.is_enabled());
  const DenoiseContext ctx = context();
  run([&] { denoiser.convert_input(ctx); });
  ASSERT_TRUE(denoiser.execute(ctx));
  EXPECT_EQ(hook.calls, 1);

  // The packed images: colour, albedo and normal of the 13 x 7 frame as HALF3, one after another.
  const std::vector<uint16_t> halves = shared_halves(denoiser);
  const uint32_t pixels = kFrameW * kFrameH;
  for (uint32_t y = 0; y < kFrameH; ++y)
    for (uint32_t x = 0; x < kFrameW; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const uint32_t p = y * kFrameW + x;
      const float expectedColor[3] = {0.25f * float(x + 1), 0.5f * float(y + 1), 0.125f * float((x + y) % 4 + 1)};
      const float expectedAlbedo[3] = {float(x * 16) / 255.0f, float(y * 32) / 255.0f, 200.0f / 255.0f};
      const float expectedNormal[3] = {(x + y) % 2 == 0 ? 0.0f : 1.0f, 0.0f, (x + y) % 2 == 0 ? 1.0f : 0.0f};
      for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(half_to_float(halves[3 * p + c]), expectedColor[c]) << "colour " << c;
        EXPECT_NEAR(half_to_float(halves[3 * pixels + 3 * p + c]), expectedAlbedo[c], 1e-3) << "albedo " << c;
        EXPECT_NEAR(half_to_float(halves[6 * pixels + 3 * p + c]), expectedNormal[c], 1e-3) << "normal " << c;
        EXPECT_EQ(halves[9 * pixels + 3 * p + c], halves[3 * p + c]) << "the stand-in copied the colour";
      }
    }

  // Unpacked: the frame's pixels come back as they were (R11G11B10 values survive halves exactly); pixels
  // outside the frame are untouched either way.
  std::vector<uint32_t> before = color_words();
  EXPECT_EQ(before, colorWords);
  run([&] { denoiser.convert_output(ctx); });
  EXPECT_EQ(color_words(), colorWords);
  EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
  denoiser.release();
  EXPECT_FALSE(denoiser.is_enabled());
}

TEST_F(DenoiseRoundTripTest, TheOutputIsWrittenBackOnlyWhenTheFilterSucceeded) {
  hook.copyAlbedo = true;  // an output that differs from the colour
  for (bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds);
    hook.answer = succeeds;
    Denoiser denoiser(heap);
    denoiser.set_test_filter(&copy_into_output, &hook);
    ASSERT_TRUE(denoiser.init(device, {kW, kH}));
    EXPECT_EQ(denoise(denoiser), succeeds);
    const std::vector<uint32_t> after = color_words();
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t i = y * kW + x;
        if (!succeeds || x >= kFrameW || y >= kFrameH) {
          EXPECT_EQ(after[i], colorWords[i]) << x << "," << y;
        } else {
          // Albedo (x * 16 / 255, ...) now: red is below 1 where the colour's red was at least 0.25.
          EXPECT_NE(after[i], colorWords[i]) << x << "," << y;
        }
      }
    upload_inputs();  // the colour as it was, for the next case
  }
}

// A submission whose driver reports a failure after running it (the work itself runs, so the images keep the
// layouts the backend tracks; what counts for the denoiser is the reported failure).
struct FailingSubmit {
  static inline void (*sReal)(CommandQueue*, CommandBuffer*) = nullptr;
  static void submit(CommandQueue* queue, CommandBuffer* cmd) {
    sReal(queue, cmd);
    note_failed_queue_operation();
  }
};

// The filter runs only on input that reached the GPU: when the packing's submission fails, execute answers
// false with one ERROR of the denoiser, the filter is not called and the colour target keeps its pixels;
// execute without a packing answers false too. The next frame denoises again.
TEST_F(DenoiseRoundTripTest, APackingTheGpuDidNotRunIsNeverFiltered) {
  Denoiser denoiser(heap);
  denoiser.set_test_filter(&copy_into_output, &hook);
  ASSERT_TRUE(denoiser.init(device, {kW, kH}));
  const DenoiseContext ctx = context();
  {
    CapturingLogger log(uint8_t(ELogLevel::Error));
    begin_command_buffer(cmd);
    denoiser.convert_input(ctx);
    end_command_buffer(cmd);
    GraphicsAPI& api = get_graphics_api();
    FailingSubmit::sReal = api.submit_command_buffer;
    api.submit_command_buffer = &FailingSubmit::submit;
    EXPECT_FALSE(submit_and_wait(queue, cmd));
    api.submit_command_buffer = FailingSubmit::sReal;
    EXPECT_FALSE(denoiser.execute(ctx));
    EXPECT_EQ(log.count("Denoiser: the packed input did not reach the GPU; the filter is not run."), 1u);
    run([&] { denoiser.convert_output(ctx); });
  }
  EXPECT_EQ(hook.calls, 0);
  EXPECT_EQ(color_words(), colorWords);
  {
    CapturingLogger log(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(denoiser.execute(ctx));  // nothing packed since
    EXPECT_EQ(hook.calls, 0);
  }
  EXPECT_TRUE(denoise(denoiser));
  EXPECT_EQ(hook.calls, 1);
}

// A packing whose pipeline the driver refused to build records nothing: the submission that holds it is
// refused, so the filter refuses to run (the denoiser's ERROR) and the colour target keeps its pixels.
TEST_F(DenoiseRoundTripTest, APackingWhosePipelineWasRefusedIsNeverFiltered) {
  Denoiser denoiser(heap);
  denoiser.set_test_filter(&copy_into_output, &hook);
  vk_backend::testing::refuse_pipeline_builds("denoise_pack");
  const bool initialised = denoiser.init(device, {kW, kH});
  vk_backend::testing::refuse_pipeline_builds(nullptr);
  ASSERT_TRUE(initialised);
  const DenoiseContext ctx = context();
  {
    CapturingLogger log(uint8_t(ELogLevel::Error));
    begin_command_buffer(cmd);
    denoiser.convert_input(ctx);
    end_command_buffer(cmd);
    EXPECT_FALSE(submit_and_wait(queue, cmd)) << "a recording without its packing was submitted";
    EXPECT_FALSE(denoiser.execute(ctx));
    EXPECT_EQ(log.count("Denoiser: the packed input did not reach the GPU; the filter is not run."), 1u);
    run([&] { denoiser.convert_output(ctx); });
  }
  EXPECT_EQ(hook.calls, 0);
  EXPECT_EQ(color_words(), colorWords);
  denoiser.release();
}

TEST_F(DenoiseRoundTripTest, AFrameLargerThanTheStartUpSizeIsRefused) {
  Denoiser denoiser(heap);
  denoiser.set_test_filter(&copy_into_output, &hook);
  ASSERT_TRUE(denoiser.init(device, {8, 4}));  // smaller than the 13 x 7 frame
  CapturingLogger log(uint8_t(ELogLevel::Error));
  EXPECT_FALSE(denoise(denoiser));
  EXPECT_EQ(hook.calls, 0);
  EXPECT_EQ(color_words(), colorWords);
  EXPECT_GE(log.messages.size(), 2u);
}


// ---- a stand-in library ----

struct FakeOidn {
  std::vector<std::string> calls;
  int deviceType = -1;
  int fdType = -1;
  int fd = -1;
  size_t bytes = 0;
  std::vector<std::string> images;
  int quality = -1;
  int hdr = -1;
  int srgb = -1;
  bool failImport = false;
  int error = 0;
  int device = 0, buffer = 0, filter = 0;  // the handles' targets
};
FakeOidn* gFake = nullptr;

void* fake_new_device(int type) {
  gFake->calls.push_back("newDevice");
  gFake->deviceType = type;
  return &gFake->device;
}
void fake_commit_device(void*) { gFake->calls.push_back("commitDevice"); }
int fake_get_device_error(void*, const char** message) {
  gFake->calls.push_back("getDeviceError");
  if (message != nullptr) *message = gFake->error != 0 ? "the stand-in failed" : nullptr;
  return gFake->error;
}
void* fake_new_shared_buffer_from_fd(void*, int fdType, int fd, size_t bytes) {
  gFake->calls.push_back("newSharedBufferFromFD");
  gFake->fdType = fdType;
  gFake->fd = fd;
  gFake->bytes = bytes;
  if (gFake->failImport) return nullptr;
  if (fd >= 0) close(fd);  // an importer owns the descriptor it accepts
  return &gFake->buffer;
}
void* fake_new_filter(void*, const char* type) {
  gFake->calls.push_back(std::string("newFilter ") + type);
  return &gFake->filter;
}
void fake_set_filter_image(void*, const char* name, void* buffer, int format, size_t w, size_t h, size_t offset,
                           size_t pixelStride, size_t rowStride) {
  EXPECT_EQ(buffer, &gFake->buffer);
  gFake->images.push_back(std::string(name) + " " + std::to_string(format) + " " + std::to_string(w) + "x" +
                          std::to_string(h) + " @" + std::to_string(offset) + " " + std::to_string(pixelStride) + "/" +
                          std::to_string(rowStride));
}
void fake_set_filter_int(void*, const char* name, int value) {
  if (std::string(name) == "quality") gFake->quality = value;
}
void fake_set_filter_bool(void*, const char* name, bool value) {
  if (std::string(name) == "hdr") gFake->hdr = value;
  if (std::string(name) == "srgb") gFake->srgb = value;
}
void fake_commit_filter(void*) { gFake->calls.push_back("commitFilter"); }
void fake_execute_filter(void*) { gFake->calls.push_back("executeFilter"); }
void fake_release_buffer(void*) { gFake->calls.push_back("releaseBuffer"); }
void fake_release_filter(void*) { gFake->calls.push_back("releaseFilter"); }
void fake_release_device(void*) { gFake->calls.push_back("releaseDevice"); }

const DenoiseLibrary kFakeLibrary = {&fake_new_device,       &fake_commit_device,  &fake_get_device_error,
                                     &fake_new_shared_buffer_from_fd, &fake_new_filter, &fake_set_filter_image,
                                     &fake_set_filter_int,   &fake_set_filter_bool, &fake_commit_filter,
                                     &fake_execute_filter,   &fake_release_buffer, &fake_release_filter,
                                     &fake_release_device};

EGpuVendor gVendor = EGpuVendor::NVIDIA;
EGpuVendor chosen_vendor(GraphicsDevice*) { return gVendor; }

// The round-trip fixture with the stand-in library and a device that reports the chosen vendor.
class DenoiseLibraryTest : public DenoiseRoundTripTest {
 protected:
  void SetUp() override {
    DenoiseRoundTripTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!has_device_features(device, uint32_t(EDeviceFeatures::ExternalMemory)))
      GTEST_SKIP() << "the device exports no memory";
    gFake = &fake;
    GraphicsAPI& api = get_graphics_api();
    realVendor = api.get_device_vendor;
    api.get_device_vendor = &chosen_vendor;
    gVendor = EGpuVendor::NVIDIA;
  }
  void TearDown() override {
    if (realVendor != nullptr) get_graphics_api().get_device_vendor = realVendor;
    gFake = nullptr;
    DenoiseRoundTripTest::TearDown();
  }
  EGpuVendor (*realVendor)(GraphicsDevice*) = nullptr;
  FakeOidn fake;
};

TEST_F(DenoiseLibraryTest, TheVendorChoosesTheDeviceTypeAndTheExportedBufferIsImportedWhole) {
  const struct {
    EGpuVendor vendor;
    int type;  // -1: no device
  } kCases[] = {{EGpuVendor::NVIDIA, kOidnDeviceTypeCuda}, {EGpuVendor::AMD, kOidnDeviceTypeHip},
                {EGpuVendor::Intel, -1}, {EGpuVendor::Other, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.vendor));
    fake = FakeOidn{};
    gVendor = c.vendor;
    CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
    Denoiser denoiser(heap);
    denoiser.set_library(&kFakeLibrary);
    const bool enabled = denoiser.init(device, {kW, kH});
    EXPECT_EQ(enabled, c.type >= 0);
    EXPECT_EQ(denoiser.is_enabled(), enabled);
    if (c.type < 0) {
      EXPECT_TRUE(fake.calls.empty());
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0].text, kNoDevice);
      continue;
    }
    EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
    EXPECT_EQ(fake.deviceType, c.type);
    EXPECT_EQ(fake.fdType, kOidnExternalMemoryOpaqueFd);
    EXPECT_GE(fake.fd, 0);
    EXPECT_EQ(fake.bytes, size_t(denoise_buffer_bytes(kW, kH)));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"newDevice", "commitDevice", "newSharedBufferFromFD", "newFilter RT"}));
    fake.calls.clear();
    denoiser.release();
    EXPECT_FALSE(denoiser.is_enabled());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"releaseBuffer", "releaseFilter", "releaseDevice"}));
  }
}

TEST_F(DenoiseLibraryTest, AFailedImportReleasesTheDeviceAndDisablesTheDenoiser) {
  fake.failImport = true;
  CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
  Denoiser denoiser(heap);
  denoiser.set_library(&kFakeLibrary);
  EXPECT_FALSE(denoiser.init(device, {kW, kH}));
  EXPECT_FALSE(denoiser.is_enabled());
  EXPECT_EQ(denoiser.shared_buffer(), nullptr);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].text, "Failed to create OIDN external memory buffer. Denoising will be disabled.");
  EXPECT_EQ(fake.calls.back(), "releaseDevice");
  EXPECT_GE(fake.fd, 0);
  EXPECT_EQ(fcntl(fake.fd, F_GETFD), -1) << "the refused descriptor is closed";
}

TEST_F(DenoiseLibraryTest, EachRunSetsTheFourImagesAndQueriesTheErrorAFailedRunLeavesTheColour) {
  Denoiser denoiser(heap);
  denoiser.set_library(&kFakeLibrary);
  ASSERT_TRUE(denoiser.init(device, {kW, kH}));
  for (int error : {0, 3}) {
    SCOPED_TRACE(error);
    fake.calls.clear();
    fake.images.clear();
    fake.error = error;
    upload_inputs();  // the stand-in writes no output: a successful run leaves zeros behind
    CapturingLogger log(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
    EXPECT_EQ(denoise(denoiser), error == 0);
    // 13 x 7 pixels of 6 bytes: images 546 bytes apart, rows of 78 bytes.
    EXPECT_EQ(fake.images, (std::vector<std::string>{"color 259 13x7 @0 6/78", "albedo 259 13x7 @546 6/78",
                                                     "normal 259 13x7 @1092 6/78", "output 259 13x7 @1638 6/78"}));
    EXPECT_EQ(fake.quality, kOidnQualityFast);
    EXPECT_EQ(fake.hdr, 1);
    EXPECT_EQ(fake.srgb, 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"commitFilter", "executeFilter", "getDeviceError"}));
    if (error != 0) {
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
      EXPECT_EQ(log.messages[0].text, "Denoiser: the filter failed (the stand-in failed); the frame keeps its noisy "
                                      "colour.");
      // The output image holds nothing written by a filter: the colour target keeps what it had.
      EXPECT_EQ(color_words(), colorWords);
    } else {
      EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
    }
  }
  denoiser.release();
}

}  // namespace
}  // namespace qor
