// Tests of reflection, pipeline layouts, pipeline creation and the descriptor rings: the keys reflection gives
// the test shaders' names, the binding tables and set layouts built from them, refusals, the device counters,
// ring reuse across recordings, and two command buffers recorded before either is submitted.
#include "gfx/vulkan/vk_pipelines.h"

#include <gtest/gtest.h>

#include "core/testing/test_logger.h"
#include "gfx/testing/shader_test_env.h"
#include "gfx/vulkan/vk_backend.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using namespace testing;  // test shader ids
using PipelineTest = ShaderGpuTest;

TEST(BindingKey, FieldsPackIntoOneWord) {
  struct Case { uint32_t set, binding; bool array; EBindingType type; BindingKey key; };
  const Case cases[] = {
      {0, 3, false, EBindingType::ConstantBuffer, 0x300},
      {1, 0, true, EBindingType::Buffer, 0x01010003},
      {255, 255, true, EBindingType::None, 0x01FFFF06},
      {256 + 2, 256 + 7, false, EBindingType::Sampler, 0x00020704},  // set and binding keep their low 8 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vk_backend::make_binding_key(c.set, c.binding, c.array, c.type), c.key) << std::hex << c.key;
    EXPECT_EQ(binding_set(c.key), c.set & 255);
    EXPECT_EQ(binding_number(c.key), c.binding & 255);
  }
  EXPECT_EQ(int32_t(kEmptyBindingKey), -250);
}

TEST_F(PipelineTest, ReflectionKeysEveryNameByKindSetBindingAndArray) {
  struct Case { ETestShader shader; const char* name; BindingKey key; };
  const Case cases[] = {
      {test_write_buffer, "_OutputBufferRW", 0x00000003},
      {test_four_bindings, "_InputBufferA", 0x00000003},
      {test_four_bindings, "_InputBufferB", 0x00000103},
      {test_four_bindings, "_ParamsCB", 0x00000200},  // "Block_ParamsCB" less its five-character prefix
      {test_four_bindings, "_OutputBufferRW", 0x00000303},
      {test_image_bindings, "_OutputTextureRW", 0x00000001},
      {test_image_bindings, "_InputTexture", 0x00000102},
      {test_image_bindings, "_GlobalCB", 0x00000300},
      {test_image_bindings, "_PointSampler", 0x00000504},
      {test_bindless, "_Buffers", 0x01010003},
      {test_bindless, "_Textures", 0x01010102},
      {test_bindless, "_OutputBufferRW", 0x00010203},
  };
  for (const Case& c : cases) {
    BindingMap map(get_graphics_allocator());
    ASSERT_TRUE(vk_backend::reflect_shader(shader(c.shader)->spirv, map));
    const BindingKey* key = map.find_value(c.name);
    ASSERT_NE(key, nullptr) << c.name;
    EXPECT_EQ(*key, c.key) << c.name << " " << std::hex << *key;
  }
  // Two stages naming the same binding: the later stage's key stays.
  BindingMap shared(get_graphics_allocator());
  ASSERT_TRUE(vk_backend::reflect_shader(shader(test_four_bindings)->spirv, shared));
  ASSERT_TRUE(vk_backend::reflect_shader(shader(test_write_buffer)->spirv, shared));
  EXPECT_EQ(*shared.find_value("_OutputBufferRW"), 0x00000003u);
  EXPECT_EQ(*shared.find_value("_ParamsCB"), 0x00000200u);
  EXPECT_EQ(shared.size(), 4u);

  BindingMap none(get_graphics_allocator());
  ASSERT_TRUE(vk_backend::reflect_shader(shader(test_triangle_vs)->spirv, none));
  EXPECT_EQ(none.size(), 0u);  // push constants are not bindings

  CapturingLogger logger;
  Vector<uint8_t> garbage(get_graphics_allocator(), 64);
  EXPECT_FALSE(vk_backend::reflect_shader(garbage, none));
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(PipelineTest, LayoutsHaveOneKeyTablePerSetAndPoolsForEveryKind) {
  ComputeShader* images = compute(test_image_bindings);
  ComputeShader* bindless = compute(test_bindless);
  ASSERT_NE(images, nullptr);
  ASSERT_NE(bindless, nullptr);

  const PipelineLayout* layout = images->mState.mPipelineLayout;
  ASSERT_EQ(layout->mSets.size(), 1u);
  ASSERT_EQ(layout->mSetLayouts.size(), 1u);
  const Vector<BindingKey>& keys = layout->mSets[0].mKeys;
  const BindingKey expected[] = {0x1, 0x102, kEmptyBindingKey, 0x300, kEmptyBindingKey, 0x504};
  ASSERT_EQ(keys.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(keys[i], expected[i]) << i;
  const uint32_t counts[] = {1, 1, 1, 0, 1, 0};
  for (uint32_t t = 0; t < 6; ++t) EXPECT_EQ(layout->mSets[0].mDescriptorCounts[t], counts[t]) << t;

  // Bindings only in set 1: set 0 exists with no binding.
  const PipelineLayout* arrays = bindless->mState.mPipelineLayout;
  ASSERT_EQ(arrays->mSetLayouts.size(), 2u);
  EXPECT_EQ(arrays->mSets[0].mKeys.size(), 0u);
  EXPECT_EQ(arrays->mSets[1].mDescriptorCounts[uint32_t(EBindingType::Buffer)], kBindlessArraySize + 1);
  EXPECT_EQ(arrays->mSets[1].mDescriptorCounts[uint32_t(EBindingType::Texture)], kBindlessArraySize);
  // One ring with one entry holding one set per layout.
  ASSERT_EQ(bindless->mState.mRings.size(), 1u);
  ASSERT_EQ(bindless->mState.mRings[0].mEntries.size(), 1u);
  EXPECT_EQ(bindless->mState.mRings[0].mEntries[0]->mSets.size(), 2u);

  EXPECT_EQ(device->mLiveComputeShaders.load(), 2u);
  destroy_compute_shader(images);
  destroy_compute_shader(bindless);
  EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
}

TEST_F(PipelineTest, GraphicsPipelinesWithAndWithoutResources) {
  GraphicsPipelineDesc desc;
  desc.colorFormats[0] = ETextureFormat::RGBA8_UNorm;
  GraphicsPipeline* plain = create_graphics_pipeline(device, &desc, shader(test_triangle_vs), shader(test_triangle_fs));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->mState.mBindings.size(), 0u);
  EXPECT_EQ(plain->mState.mPipelineLayout->mSetLayouts.size(), 0u);
  EXPECT_EQ(plain->mState.mRings.size(), 0u);  // nothing to bind, no ring

  desc.colorTargetCount = 3;
  desc.colorFormats[1] = desc.colorFormats[2] = ETextureFormat::RGBA8_UNorm;
  desc.depthTest = true;
  desc.depthFormat = ETextureFormat::D32_Float;
  desc.stencilTest = true;  // a depth format without stencil: no stencil attachment format
  GraphicsPipeline* tinted = create_graphics_pipeline(device, &desc, shader(test_triangle_vs), shader(test_tinted_fs));
  ASSERT_NE(tinted, nullptr);
  EXPECT_EQ(tinted->mState.mBindings.size(), 2u);
  EXPECT_NE(tinted->mState.mBindings.find_value("_TintCB"), nullptr);
  EXPECT_EQ(tinted->mState.mRings.size(), 1u);
  EXPECT_EQ(tinted->mDesc.colorTargetCount, 3u);
  EXPECT_EQ(device->mLiveGraphicsPipelines.load(), 2u);

  CapturingLogger logger;
  desc.colorTargetCount = 9;
  EXPECT_EQ(create_graphics_pipeline(device, &desc, shader(test_triangle_vs), shader(test_triangle_fs)), nullptr);
  EXPECT_TRUE(logger.saw("Vulkan API: A graphics pipeline has at most 8 colour targets, not 9."));
  EXPECT_EQ(create_graphics_pipeline(device, &desc, nullptr, shader(test_triangle_fs)), nullptr);
  EXPECT_EQ(create_compute_shader(device, nullptr), nullptr);
  EXPECT_EQ(device->mLiveGraphicsPipelines.load(), 2u);
  EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
  destroy_graphics_pipeline(plain);
  destroy_graphics_pipeline(tinted);
}

TEST_F(PipelineTest, RingEntriesAreReusedByLaterRecordingsAndGrowWithAdvancingDispatches) {
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* out = words_buffer(64);
  const Constants c = constants({64, 1, 1});
  const DescriptorRing& ring = cs->mState.mRings[0];
  for (int recording = 0; recording < 3; ++recording) {
    run([&] {
      for (int dispatch = 0; dispatch < 2; ++dispatch) {
        cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
        cmdb_set_compute_shader_constants(cmd, cs, &c);
        cmdb_dispatch(cmd, cs, 1, 1, 1, true);
      }
    });
    EXPECT_EQ(cs->mState.mRings.size(), 1u);
    EXPECT_EQ(ring.mEntries.size(), 2u) << recording;  // entry 1 made in the first recording, reused later
    EXPECT_EQ(ring.mIndex, 2u);
  }
  // An advancing dispatch past the last entry without a binding call has no entry to bind: reported, nothing
  // recorded.
  CapturingLogger logger;
  begin_command_buffer(cmd);
  cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
  cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  cmdb_dispatch(cmd, cs, 1, 1, 1, true);  // entry 1 still holds what the earlier recordings wrote
  EXPECT_TRUE(logger.messages.empty());
  cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  end_command_buffer(cmd);
  EXPECT_TRUE(logger.saw("Assertion failed: ring->mIndex < ring->mEntries.size()"));
  destroy_buffer(out);
  destroy_compute_shader(cs);
}

// A dispatch that does not advance keeps the descriptors it was recorded with: a later binding call writes a copy
// of the entry (the other bindings carried over), so both dispatches see what was bound before each of them.
TEST_F(PipelineTest, ABindingAfterADispatchThatDidNotAdvanceLeavesThatDispatchItsDescriptors) {
  ComputeShader* cs = compute(test_four_bindings);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* a = words_buffer(64, 5);
  GraphicsBuffer* b = words_buffer(64, 2);
  GraphicsBuffer* first = words_buffer(64);
  GraphicsBuffer* second = words_buffer(64);
  ConstantBuffer* params = create_constant_buffer(device, 8, EConstantBufferType::HostWritable);
  const uint32_t scaleBias[2] = {10, 1};
  set_constant_buffer_data(params, scaleBias, 8);
  const Constants all = constants({64}), half = constants({32});
  for (int recording = 0; recording < 2; ++recording) {
    run([&] {
      cmdb_set_compute_shader_buffer(cmd, cs, "_InputBufferA", a);
      cmdb_set_compute_shader_buffer(cmd, cs, "_InputBufferB", b);
      cmdb_set_compute_shader_cbuffer(cmd, cs, "_ParamsCB", params);
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", first);
      cmdb_set_compute_shader_constants(cmd, cs, &all);
      cmdb_dispatch(cmd, cs, 1, 1, 1, false);
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", second);  // only the output changes
      cmdb_set_compute_shader_constants(cmd, cs, &all);
      cmdb_dispatch(cmd, cs, 1, 1, 1, false);
      cmdb_set_compute_shader_constants(cmd, cs, &half);  // no binding call: the same entry again
      cmdb_dispatch(cmd, cs, 1, 1, 1, false);
    });
    EXPECT_EQ(read_words(first, 64), std::vector<uint32_t>(64, 5 + 2 * 10 + 1)) << recording;
    EXPECT_EQ(read_words(second, 64), std::vector<uint32_t>(64, 5 + 2 * 10 + 1)) << recording;
    EXPECT_EQ(cs->mState.mRings[0].mEntries.size(), 2u);
  }
  destroy_constant_buffer(params);
  destroy_buffer(second);
  destroy_buffer(first);
  destroy_buffer(b);
  destroy_buffer(a);
  destroy_compute_shader(cs);
}

// Two command buffers recorded before either is submitted: each dispatch writes the buffer its own command
// buffer bound, never the other's.
TEST_F(PipelineTest, TwoCommandBuffersRecordedBeforeSubmissionKeepTheirOwnDescriptors) {
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  CommandBuffer* other = create_command_buffer(device, EQueueType::Graphics);
  GraphicsBuffer* first = words_buffer(64, 0xEEEEEEEE);
  GraphicsBuffer* second = words_buffer(64, 0xEEEEEEEE);
  for (int round = 0; round < 2; ++round) {
    const Constants a = constants({64, 1000u * round, 1});
    const Constants b = constants({64, 5000u + 1000u * round, 2});
    begin_command_buffer(cmd);
    begin_command_buffer(other);
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", first);
    cmdb_set_compute_shader_constants(cmd, cs, &a);
    cmdb_dispatch(cmd, cs, 1, 1, 1, false);
    cmdb_set_compute_shader_buffer(other, cs, "_OutputBufferRW", second);
    cmdb_set_compute_shader_constants(other, cs, &b);
    cmdb_dispatch(other, cs, 1, 1, 1, false);
    end_command_buffer(cmd);
    end_command_buffer(other);
    submit_command_buffer(queue, cmd);
    wait_command_queue(queue);
    submit_command_buffer(queue, other);
    wait_command_queue(queue);
    const std::vector<uint32_t> x = read_words(first, 64), y = read_words(second, 64);
    for (uint32_t i = 0; i < 64; ++i) {
      EXPECT_EQ(x[i], 1000u * round + i) << round << " " << i;
      EXPECT_EQ(y[i], 5000u + 1000u * round + 2 * i) << round << " " << i;
    }
  }
  EXPECT_EQ(cs->mState.mRings.size(), 2u);  // one ring per command buffer
  destroy_buffer(first);
  destroy_buffer(second);
  destroy_command_buffer(other);
  destroy_compute_shader(cs);
}

}  // namespace
}  // namespace qor
