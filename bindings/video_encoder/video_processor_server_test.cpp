// The video processor's GPU stage on the software driver: the NV12 conversion shaders against the CPU
// reference (buffer and texture input, sizes whose rows or chroma plane end mid-word), the shaders' bindings
// and push constants against their reflection, the dispatch grid and output sizes, and start-up on a device
// without H.264 encode (refused, nothing created).
#include <gtest/gtest.h>

#include <spirv_cross_c.h>

#include <cstdlib>
#include <set>
#include <string>

#include "bindings/video_encoder/testing/nv12_reference.h"
#include "bindings/video_encoder/video_processor_server.h"
#include "core/singleton.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using testing::nv12_reference;
using testing::Rgb;

struct DispatchCase {
  uint32_t width, height;
  uint3 groups;
  uint32_t maxOutput;
};

TEST(VideoProcessorSizes, DispatchGridAndOutputSizes) {
  const DispatchCase cases[] = {
      {1920, 1080, {240, 135, 1}, 1920 * 1080 * 3 / 2 + 4096},
      {1000, 500, {125, 63, 1}, 1000 * 500 * 3 / 2 + 4096},
      {2, 2, {1, 1, 1}, 6 + 4096},
      {18, 10, {3, 2, 1}, 270 + 4096},
  };
  for (const DispatchCase& c : cases) {
    EXPECT_EQ(nv12_dispatch_size(c.width, c.height), c.groups) << c.width << "x" << c.height;
    VideoProcessorServer server(nullptr);
    server.mWidth = c.width;
    server.mHeight = c.height;
    EXPECT_EQ(server.max_output_size(), c.maxOutput) << c.width << "x" << c.height;
    EXPECT_EQ(server.nv12_size(), c.maxOutput - kParameterHeaderRoom);
  }
  // The largest count the stage handles stays exact in 64 bits.
  EXPECT_EQ(nv12_frame_bytes(65534, 65534), uint64_t(65534) * 65534 * 3 / 2);
}

// Bytes of a shader's push-constant block (0 without one); -1 when the SPIR-V cannot be read.
int64_t push_constant_bytes(const Vector<uint8_t>& spirv) {
  spvc_context context = nullptr;
  if (spvc_context_create(&context) != SPVC_SUCCESS) return -1;
  int64_t bytes = -1;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  const spvc_reflected_resource* list = nullptr;
  size_t count = 0;
  if (spvc_context_parse_spirv(context, reinterpret_cast<const SpvId*>(spirv.data()), spirv.size() / 4, &ir) ==
          SPVC_SUCCESS &&
      spvc_context_create_compiler(context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) ==
          SPVC_SUCCESS &&
      spvc_compiler_create_shader_resources(compiler, &resources) == SPVC_SUCCESS &&
      spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &list, &count) ==
          SPVC_SUCCESS) {
    bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t size = 0;
      const spvc_type type = spvc_compiler_get_type_handle(compiler, list[i].base_type_id);
      if (spvc_compiler_get_declared_struct_size(compiler, type, &size) == SPVC_SUCCESS) bytes += int64_t(size);
    }
  }
  spvc_context_destroy(context);
  return bytes;
}

using VideoProcessorContract = testing::MemoryGlobalsTest;

TEST_F(VideoProcessorContract, TablesMatchTheShadersReflection) {
  Allocator* heap = memory_globals::get_system_allocator();
  ShaderLibrary library(heap);
  library.set_resources_path(QOR_RESOURCES_DIR);
  library.load();
  const ShaderInterfaceList list = video_processor_shader_interfaces();
  ASSERT_EQ(list.count, 2u);
  for (uint32_t i = 0; i < list.count; ++i) {
    const ShaderInterface& c = list.items[i];
    SCOPED_TRACE("shader id " + std::to_string(c.id));
    const ShaderEntry* entry = library.get_shader(c.id);
    ASSERT_NE(entry, nullptr);
    BindingMap reflected(heap);
    ASSERT_TRUE(vk_backend::reflect_shader(entry->spirv, reflected));
    std::set<std::string> bound;
    for (uint32_t b = 0; b < c.bindingCount; ++b) {
      bound.insert(c.bindings[b]);
      EXPECT_NE(reflected.find_value(c.bindings[b]), nullptr) << "no resource named " << c.bindings[b];
    }
    for (const auto& r : reflected) EXPECT_EQ(bound.count(r.key.c_str()), 1u) << r.key.c_str() << " is never bound";
    EXPECT_EQ(push_constant_bytes(entry->spirv), int64_t(c.pushConstantBytes));
  }
}

// A frame with every kind of content: smooth ramps, saturated primaries, black and white, and noise.
uint8_t frame_byte(uint32_t x, uint32_t y, uint32_t channel, uint32_t width) {
  if (y % 16 < 2) return (x / 4 + channel) % 3 == 0 ? 255 : 0;  // primary stripes
  if (x % 32 < 2) return (y & 1) != 0 ? 255 : 0;                // black and white
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (channel * 83492791u);
  h ^= h >> 13;
  return static_cast<uint8_t>((channel == 0 ? x * 255 / width : channel == 1 ? y * 7 : 0) + (h & 31));
}

class Nv12ShaderTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    library = new_object<ShaderLibrary>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
    library->set_resources_path(QOR_RESOURCES_DIR);
    library->load();
  }
  void TearDown() override {
    if (library != nullptr) delete_object(library->mAllocator, library);
    GpuTest::TearDown();
  }

  // Runs a conversion shader over a width x height frame and answers the NV12 bytes it wrote.
  std::vector<uint8_t> convert(uint32_t id, uint32_t width, uint32_t height, GraphicsBuffer* inputBuffer,
                               Texture* inputTexture) {
    ComputeShader* shader = create_compute_shader(device, library->get_shader(id));
    EXPECT_NE(shader, nullptr);
    const uint64_t bytes = nv12_frame_bytes(width, height);
    const uint64_t words = (bytes + 3) / 4;
    const std::vector<uint8_t> poison(words * 4, 0xCD);
    GraphicsBuffer* output = upload_buffer(poison);
    Nv12Constants constants{};
    constants.width = width;
    constants.height = height;
    const uint3 groups = nv12_dispatch_size(width, height);
    run([&] {
      cmdb_set_compute_shader_constants(cmd, shader, &constants);
      if (inputBuffer != nullptr)
        cmdb_set_compute_shader_buffer(cmd, shader, kNv12InputBuffer, inputBuffer);
      else
        cmdb_set_compute_shader_texture(cmd, shader, kNv12InputTexture, inputTexture);
      cmdb_set_compute_shader_buffer(cmd, shader, kNv12Output, output);
      cmdb_dispatch(cmd, shader, groups.x, groups.y, groups.z, true);
    });
    std::vector<uint8_t> nv12 = read(output, words * 4);
    destroy_buffer(output);
    destroy_compute_shader(shader);
    // Bytes past the frame in its last word are written as 0, never left as they were.
    for (uint64_t i = bytes; i < words * 4; ++i) EXPECT_EQ(nv12[i], 0u) << "padding byte " << i;
    nv12.resize(bytes);
    return nv12;
  }

  // Every byte within one step of the reference, and at least `equalShare` of them equal.
  static void expect_close(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const char* what,
                           double equalShare) {
    ASSERT_EQ(got.size(), want.size());
    size_t equal = 0, worst = 0;
    int maxDiff = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(int(got[i]) - int(want[i]));
      if (d == 0) ++equal;
      if (d > maxDiff) maxDiff = d, worst = i;
    }
    EXPECT_LE(maxDiff, 1) << what << ": byte " << worst << " is " << int(got[worst]) << ", reference "
                          << int(want[worst]);
    EXPECT_GE(double(equal), equalShare * double(got.size())) << what << ": " << equal << " of " << got.size() << " equal";
  }

  ShaderLibrary* library = nullptr;
};

struct FrameSize {
  uint32_t width, height;
};
// Sizes whose rows end mid-word (18, 130) and whose chroma plane ends in half a word (2 x 2, 18 x 10).
const FrameSize kFrameSizes[] = {{64, 32}, {18, 10}, {2, 2}, {130, 66}, {320, 180}};

TEST_F(Nv12ShaderTest, BufferInputMatchesTheCpuReference) {
  ASSERT_NE(library->get_shader(shaders::nv12_from_buffer), nullptr);
  for (const FrameSize& s : kFrameSizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    std::vector<uint8_t> frame(size_t(s.width) * s.height * 3);
    for (uint32_t y = 0; y < s.height; ++y)
      for (uint32_t x = 0; x < s.width; ++x)
        for (uint32_t c = 0; c < 3; ++c) frame[(size_t(y) * s.width + x) * 3 + c] = frame_byte(x, y, c, s.width);
    frame.resize((frame.size() + 3) & ~size_t(3));  // the input is declared as 32-bit words
    GraphicsBuffer* input = upload_buffer(frame);
    const std::vector<uint8_t> got = convert(shaders::nv12_from_buffer, s.width, s.height, input, nullptr);
    destroy_buffer(input);
    const auto want = nv12_reference(s.width, s.height, [&](uint32_t x, uint32_t y) {
      const uint8_t* p = &frame[(size_t(y) * s.width + x) * 3];
      return Rgb{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    });
    expect_close(got, want, "buffer input", 0.99);
  }
}

// Known values: black, white and the primaries at BT.709 limited range.
TEST_F(Nv12ShaderTest, FlatColoursGiveTheirBt709LimitedRangeValues) {
  struct ColourCase {
    uint8_t r, g, b;
    uint8_t y, cb, cr;
  };
  const ColourCase cases[] = {{0, 0, 0, 16, 128, 128},    {255, 255, 255, 235, 128, 128}, {255, 0, 0, 63, 102, 240},
                              {0, 255, 0, 173, 42, 26},   {0, 0, 255, 32, 240, 118}};
  for (const ColourCase& c : cases) {
    std::vector<uint8_t> frame(4 * 4 * 3);
    for (size_t i = 0; i < frame.size(); i += 3) frame[i] = c.r, frame[i + 1] = c.g, frame[i + 2] = c.b;
    GraphicsBuffer* input = upload_buffer(frame);
    const std::vector<uint8_t> got = convert(shaders::nv12_from_buffer, 4, 4, input, nullptr);
    destroy_buffer(input);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (size_t i = 16; i < 24; i += 2) {
      EXPECT_EQ(got[i], c.cb) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(got[i + 1], c.cr) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST_F(Nv12ShaderTest, TextureInputMatchesTheCpuReference) {
  ASSERT_NE(library->get_shader(shaders::nv12_from_texture), nullptr);
  for (const FrameSize& s : kFrameSizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    std::vector<uint8_t> texels(size_t(s.width) * s.height * 4);
    for (uint32_t y = 0; y < s.height; ++y)
      for (uint32_t x = 0; x < s.width; ++x)
        for (uint32_t c = 0; c < 4; ++c)
          texels[(size_t(y) * s.width + x) * 4 + c] = c == 3 ? 255 : frame_byte(x, y, c, s.width);
    const float4 clear{0, 0, 0, 1};
    Texture* texture = create_texture(device, ETextureDimension::Tex2D, s.width, s.height, 1, 1, 0,
                                      ETextureFormat::RGBA8_SRGB, &clear, "srgb frame");
    ASSERT_NE(texture, nullptr);
    GraphicsBuffer* staging = upload_buffer(texels);
    run([&] { cmdb_copy_buffer_to_texture(cmd, staging, 0, texture, 0, 0); });
    const std::vector<uint8_t> got = convert(shaders::nv12_from_texture, s.width, s.height, nullptr, texture);
    destroy_buffer(staging);
    destroy_texture(texture);
    const auto want = nv12_reference(s.width, s.height, [&](uint32_t x, uint32_t y) {
      const uint8_t* p = &texels[(size_t(y) * s.width + x) * 4];
      return Rgb{testing::srgb_round_trip(p[0]), testing::srgb_round_trip(p[1]), testing::srgb_round_trip(p[2])};
    });
    // The driver decodes sRGB texels by its own table, a little off the exact curve: more bytes land one step
    // away than on the buffer path, none further.
    expect_close(got, want, "texture input", 0.85);
  }
}

// Without H.264 encode (the plain software driver) start-up is refused and leaves every handle null.
TEST_F(Nv12ShaderTest, StartupWithoutVideoEncodeCreatesNothing) {
  if (has(EDeviceFeatures::VideoEncode)) GTEST_SKIP() << "this device offers H.264 encode";
  VideoProcessorServer server(memory_globals::get_system_allocator());
  EXPECT_FALSE(server.startup(device, VideoProcessorDesc{64, 32, 1000000, 30, 30}));
  EXPECT_EQ(server.mDevice, nullptr);
  EXPECT_EQ(server.mConvertQueue, nullptr);
  EXPECT_EQ(server.mConvertCommandBuffer, nullptr);
  EXPECT_EQ(server.mEncodeQueue, nullptr);
  EXPECT_EQ(server.mEncodeCommandBuffer, nullptr);
  EXPECT_EQ(server.mTextureToNV12Shader, nullptr);
  EXPECT_EQ(server.mBufferToNV12Shader, nullptr);
  EXPECT_EQ(server.mVideoEncoder, nullptr);
  EXPECT_EQ(server.mNV12Buffer, nullptr);
  EXPECT_EQ(server.mEncodeInTexture, nullptr);
  EXPECT_EQ(server.mBitstreamBuffer, nullptr);
}

}  // namespace
}  // namespace qor
