// Tests of name binding and dispatches, run on the device and read back: a compute shader bound by name writes
// exact values, a dispatch of count 0 records nothing, unknown names warn once and bind nothing, constant
// buffers, storage and sampled images (layouts and one transition each), invalid mips, and bindless arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/testing/test_logger.h"
#include "gfx/testing/shader_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using namespace testing;  // test shader ids
using BindingTest = ShaderGpuTest;

TEST_F(BindingTest, AComputeShaderBoundByNameWritesExactValues) {
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  struct Case { uint32_t count, base, step, groups; };
  // Each case is {count, base, step, groups}; step 0 makes every word equal base, and the base
  // 0xFFFFFF00 case makes the values wrap past 2^32.
  const Case cases[] = {{1, 7, 0, 1}, {64, 0, 1, 1}, {200, 0xFFFFFF00u, 3, 4}, {1000, 12345, 0x10001, 16}};
  for (const Case& c : cases) {
    // One word more than the count, filled with a sentinel, so a write past the count shows up in
    // the last word.
    GraphicsBuffer* out = words_buffer(c.count + 1, 0xDEADBEEF);
    const Constants k = constants({c.count, c.base, c.step});
    run([&] {
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
      cmdb_set_compute_shader_constants(cmd, cs, &k);
      cmdb_dispatch(cmd, cs, c.groups, 1, 1, true);
    });
    const std::vector<uint32_t> words = read_words(out, c.count + 1);
    // The uint32_t cast wraps the expectation modulo 2^32. For the third case, word 100 is
    // 0xFFFFFF00 + 300 = 0x10000002C, which wraps to 0x2C. ASSERT stops the test at the first
    // wrong word, so one bad case reports once instead of flooding the log.
    for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(words[i], uint32_t(c.base + i * c.step)) << c.count << " at " << i;
    EXPECT_EQ(words[c.count], 0xDEADBEEFu);  // nothing past the count
    destroy_buffer(out);
  }
  destroy_compute_shader(cs);
}

// Each group triple has a zero in a different dimension. None of the three may write to the buffer
// or advance the shader's first ring.
TEST_F(BindingTest, ADispatchOfCountZeroRecordsNothing) {
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* out = words_buffer(64, 5);
  // With count 64, base 1 and step 1, a dispatch that did run would write 1 to 64. That could not
  // be mistaken for the fill value 5.
  const Constants k = constants({64, 1, 1});
  const uint32_t groups[][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
  for (const auto& g : groups) {
    run([&] {
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
      cmdb_set_compute_shader_constants(cmd, cs, &k);
      cmdb_dispatch(cmd, cs, g[0], g[1], g[2], true);
      EXPECT_EQ(cs->mState.mRings[0].mIndex, 0u);  // the ring did not move
    });
    // Read after the recording has run, so an unchanged buffer of 5s means no work reached the
    // device, not just that the ring index stayed put.
    EXPECT_EQ(read_words(out, 64), std::vector<uint32_t>(64, 5));
  }
  destroy_buffer(out);
  destroy_compute_shader(cs);
}

// Binds all four names of the shader, including a constant buffer. Each output word should be a[i]
// + b[i] * scale + bias, with scale 7 and bias 11 from the constant buffer. For i = 2: 6 + 102 * 7
// + 11 = 731.
TEST_F(BindingTest, ConstantBuffersAndSeveralBuffersBindByName) {
  ComputeShader* cs = compute(test_four_bindings);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* a = words_buffer(64);
  GraphicsBuffer* b = words_buffer(64);
  std::vector<uint32_t> wa(64), wb(64);
  for (uint32_t i = 0; i < 64; ++i) wa[i] = i * 3, wb[i] = 100 + i;
  // 256 bytes fill all 64 words of each input buffer.
  set_buffer_data(a, wa.data(), 256, 0);
  set_buffer_data(b, wb.data(), 256, 0);
  GraphicsBuffer* out = words_buffer(64);
  // Eight bytes hold the two uint32 values, scale then bias.
  ConstantBuffer* params = create_constant_buffer(device, 8, EConstantBufferType::HostWritable);
  const uint32_t scaleBias[2] = {7, 11};
  set_constant_buffer_data(params, scaleBias, 8);
  const Constants k = constants({64});
  run([&] {
    cmdb_set_compute_shader_buffer(cmd, cs, "_InputBufferA", a);
    cmdb_set_compute_shader_buffer(cmd, cs, "_InputBufferB", b);
    cmdb_set_compute_shader_cbuffer(cmd, cs, "_ParamsCB", params);
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, cs, &k);
    cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  });
  const std::vector<uint32_t> words = read_words(out, 64);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(words[i], wa[i] + wb[i] * 7 + 11) << i;
  destroy_constant_buffer(params);
  destroy_buffer(out);
  destroy_buffer(b);
  destroy_buffer(a);
  destroy_compute_shader(cs);
}

// Each case calls a different setter with the name _Missing and expects exactly one warning, with
// that exact text, the VulkanAPI tag and the Warning level. The expected text differs per setter,
// bindless buffers included.
TEST_F(BindingTest, AnUnknownNameWarnsOnceAndBindsNothing) {
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* out = words_buffer(64);
  // The decoy is filled with 9 and checked afterwards, so an unknown name that still bound the
  // decoy as the output would show as changed words.
  GraphicsBuffer* decoy = words_buffer(64, 9);
  ConstantBuffer* cb = create_constant_buffer(device, 16, EConstantBufferType::HostWritable);
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, 0, ETextureFormat::RGBA8_UNorm, nullptr, "t");
  SamplerDesc samplerDesc;
  Sampler* sampler = create_sampler(device, &samplerDesc);
  struct Case { std::function<void()> bind; std::string warning; };
  const Case cases[] = {
      {[&] { cmdb_set_compute_shader_buffer(cmd, cs, "_Missing", decoy); }, "cmdb_set_compute_shader_buffer unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_cbuffer(cmd, cs, "_Missing", cb); }, "cmdb_set_compute_shader_cbuffer unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_texture(cmd, cs, "_Missing", texture); }, "cmdb_set_compute_shader_texture unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_texture_mip(cmd, cs, "_Missing", texture, 0); },
       "cmdb_set_compute_shader_texture_mip unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_sampler(cmd, cs, "_Missing", sampler); }, "cmdb_set_compute_shader_sampler unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_bindless_buffers(cmd, cs, "_Missing", &decoy, 1); },
       "vk_backend::cmdb_set_compute_shader_bindless_buffers unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_bindless_textures(cmd, cs, "_Missing", &texture, 1); },
       "cmdb_set_compute_shader_bindless_textures unknown binding _Missing"},
      {[&] { cmdb_set_compute_shader_bindless_samplers(cmd, cs, "_Missing", &sampler, 1); },
       "cmdb_set_compute_shader_bindless_samplers unknown binding _Missing"},
  };
  // Count 64, base 3, step 1, so word 0 of the output must read 3 if the real binding survived.
  const Constants k = constants({64, 3, 1});
  for (const Case& c : cases) {
    // A new logger for each case, so the count of one message covers only this case's recording.
    CapturingLogger logger;
    run([&] {
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
      c.bind();  // must not disturb the real binding
      cmdb_set_compute_shader_constants(cmd, cs, &k);
      cmdb_dispatch(cmd, cs, 1, 1, 1, true);
    });
    ASSERT_EQ(logger.messages.size(), 1u) << c.warning;
    EXPECT_EQ(logger.messages[0].text, c.warning);
    EXPECT_EQ(logger.messages[0].tag, "VulkanAPI");
    EXPECT_EQ(logger.messages[0].level, ELogLevel::Warning);
    // Word 0 equal to 3 shows the dispatch still wrote through _OutputBufferRW after the bad bind.
    EXPECT_EQ(read_words(out, 1)[0], 3u) << c.warning;
    EXPECT_EQ(read_words(decoy, 64), std::vector<uint32_t>(64, 9)) << c.warning;
  }
  destroy_sampler(sampler);
  destroy_texture(texture);
  destroy_constant_buffer(cb);
  destroy_buffer(decoy);
  destroy_buffer(out);
  destroy_compute_shader(cs);
}

TEST_F(BindingTest, StorageAndSampledImagesGetGeneralWithOneTransitionEach) {
  ComputeShader* cs = compute(test_image_bindings);
  ASSERT_NE(cs, nullptr);
  const uint32_t usage = uint32_t(ETextureUsage::UAV);
  // Storage texture: 8x8, one mip, with UAV usage.
  Texture* output = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, usage, ETextureFormat::RGBA8_UNorm, nullptr, "out");
  // Sampled texture: 8x8 with three mips (8x8, 4x4, 2x2) and no UAV usage.
  Texture* input = create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 3, 0, ETextureFormat::RGBA8_UNorm, nullptr, "in");
  ASSERT_NE(output, nullptr);
  ASSERT_NE(input, nullptr);
  // One RGBA8 byte block per mip: 256 + 64 + 16 = 336 bytes.
  const std::vector<uint8_t> pixels = pattern(8 * 8 * 4 + 4 * 4 * 4 + 2 * 2 * 4, 3);
  GraphicsBuffer* staging = upload_buffer(pixels);
  run([&] { cmdb_upload_texture(cmd, staging, 0, input); });
  // 256 bytes hold exactly mip 0 of an 8x8 RGBA8 texture.
  GraphicsBuffer* readback = create_buffer(device, 256, 4, EBufferType::Readback, 0, "rb");
  run([&] { cmdb_copy_texture_to_buffer(cmd, input, 0, 0, readback, 0); });  // leaves it in TRANSFER_SRC_OPTIMAL
  // Confirms the starting layout, so the first sampled bind below must transition away from
  // TRANSFER_SRC and not from UNDEFINED.
  ASSERT_EQ(input->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  ConstantBuffer* globals = create_constant_buffer(device, 16, EConstantBufferType::HostWritable);
  const float one[4] = {1, 1, 1, 1};
  set_constant_buffer_data(globals, one, 16);
  SamplerDesc samplerDesc;
  samplerDesc.filter = ESamplerFilter::Point;
  Sampler* sampler = create_sampler(device, &samplerDesc);

  // Recorded by hand rather than through run(), so the barrier count and layouts can be read
  // between individual calls.
  begin_command_buffer(cmd);
  const uint32_t before = cmd->mBarrierCount;
  cmdb_set_compute_shader_texture(cmd, cs, "_OutputTextureRW", output);  // storage image, from UNDEFINED
  EXPECT_EQ(cmd->mBarrierCount, before + 1);
  cmdb_set_compute_shader_texture(cmd, cs, "_InputTexture", input);  // sampled image, from TRANSFER_SRC
  EXPECT_EQ(cmd->mBarrierCount, before + 2);
  cmdb_set_compute_shader_texture(cmd, cs, "_OutputTextureRW", output);
  cmdb_set_compute_shader_texture(cmd, cs, "_InputTexture", input);
  EXPECT_EQ(cmd->mBarrierCount, before + 2);  // already GENERAL: no further barrier
  EXPECT_EQ(output->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
  EXPECT_EQ(input->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
  cmdb_set_compute_shader_cbuffer(cmd, cs, "_GlobalCB", globals);
  cmdb_set_compute_shader_sampler(cmd, cs, "_PointSampler", sampler);
  cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  {
    // Scoped so the logger sees only the two mip binds below.
    CapturingLogger logger;
    const uint32_t barriers = cmd->mBarrierCount;
    // An out-of-range mip must leave the barrier count unchanged and log one warning.
    cmdb_set_compute_shader_texture_mip(cmd, cs, "_InputTexture", input, 3);  // the texture has mips 0 to 2
    EXPECT_EQ(cmd->mBarrierCount, barriers);
    ASSERT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(logger.messages[0].text, "cmdb_set_compute_shader_texture_mip invalid mip for binding _InputTexture.");
    // Mip 1 is in range, so the message count must stay at one.
    cmdb_set_compute_shader_texture_mip(cmd, cs, "_InputTexture", input, 1);
    EXPECT_EQ(logger.messages.size(), 1u);
  }
  end_command_buffer(cmd);
  // The recording is submitted and waited on before the copy below, so the copy reads what the
  // dispatch wrote.
  submit_command_buffer(queue, cmd);
  wait_command_queue(queue);

  run([&] { cmdb_copy_texture_to_buffer(cmd, output, 0, 0, readback, 0); });
  // The output's 256 bytes must equal mip 0 of the input, the first 256 bytes of the uploaded
  // pattern.
  EXPECT_EQ(read(readback, 256), std::vector<uint8_t>(pixels.begin(), pixels.begin() + 256));
  destroy_buffer(readback);
  destroy_sampler(sampler);
  destroy_constant_buffer(globals);
  destroy_buffer(staging);
  destroy_texture(input);
  destroy_texture(output);
  destroy_compute_shader(cs);
}

// Element i gets a buffer of four words 10 * (i + 1) and a 1x1 texture whose red byte is i + 1.
// The expected words are 1000 times the texel value plus the buffer word of the same element:
// element 1 is 2 * 1000 + 20 = 2020.
TEST_F(BindingTest, BindlessArraysAreWrittenFromElementZeroAndClampedAt512) {
  ComputeShader* cs = compute(test_bindless);
  ASSERT_NE(cs, nullptr);
  GraphicsBuffer* sources[3];
  Texture* textures[3];
  for (uint32_t i = 0; i < 3; ++i) {
    sources[i] = words_buffer(4, 10 * (i + 1));
    textures[i] = create_texture(device, ETextureDimension::Tex2D, 1, 1, 1, 1, 0, ETextureFormat::RGBA8_UNorm, nullptr, "b");
    // One RGBA8 texel, with red set to i + 1 and alpha full.
    GraphicsBuffer* texel = upload_buffer({uint8_t(i + 1), 0, 0, 255});
    run([&] { cmdb_upload_texture(cmd, texel, 0, textures[i]); });
    destroy_buffer(texel);
  }
  GraphicsBuffer* out = words_buffer(3);
  const Constants k = constants({3});
  run([&] {
    cmdb_set_compute_shader_bindless_buffers(cmd, cs, "_Buffers", sources, 3);
    cmdb_set_compute_shader_bindless_textures(cmd, cs, "_Textures", textures, 3);
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, cs, &k);
    cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  });
  EXPECT_EQ(read_words(out, 3), (std::vector<uint32_t>{1010, 2020, 3030}));

  // More than the array holds: the first 512 are written and the rest left out with a warning.
  std::vector<GraphicsBuffer*> many(600, sources[1]);
  // 600 copies of the third texture, 88 more than the 512 the array holds.
  std::vector<Texture*> manyTextures(600, textures[2]);
  CapturingLogger logger;
  run([&] {
    cmdb_set_compute_shader_bindless_buffers(cmd, cs, "_Buffers", many.data(), 600);
    cmdb_set_compute_shader_bindless_textures(cmd, cs, "_Textures", manyTextures.data(), 600);
    // Because count 0 changes nothing, the 512 descriptors written just above stay in place and no
    // third warning is logged.
    cmdb_set_compute_shader_bindless_buffers(cmd, cs, "_Buffers", many.data(), 0);  // count 0: nothing at all
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, cs, &k);
    cmdb_dispatch(cmd, cs, 1, 1, 1, true);
  });
  EXPECT_EQ(logger.count("Bindless binding _Buffers holds 512 descriptors; 600 were given, the rest are left out."), 1u);
  EXPECT_EQ(logger.count("Bindless binding _Textures holds 512 descriptors; 600 were given, the rest are left out."), 1u);
  // Two messages in total, one per oversized array, confirms the count-0 call logged nothing.
  EXPECT_EQ(logger.messages.size(), 2u);
  // Every element now reads texture 3 and buffer 20: 3 * 1000 + 20 = 3020.
  EXPECT_EQ(read_words(out, 3), (std::vector<uint32_t>{3020, 3020, 3020}));
  destroy_buffer(out);
  for (uint32_t i = 0; i < 3; ++i) {
    destroy_buffer(sources[i]);
    destroy_texture(textures[i]);
  }
  destroy_compute_shader(cs);
}

// The same device with the layer's synchronisation checks on (validation runs only), so hazards between the
// commands recorded around a barrier are reported.
class SynchronisedBindingTest : public ShaderGpuTest {
 protected:
  void SetUp() override {
    // Skipped before the variable is set, so runs without validation never touch the environment.
    if (!validation_run()) GTEST_SKIP() << "not a validation run";
    ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    // The variable is set only around the base SetUp and removed right after, so it does not carry
    // over to later tests in the same process.
    ShaderGpuTest::SetUp();
    ::unsetenv("VK_LAYER_ENABLES");
  }
};

// What a dispatch writes is copied out (a readback) behind one buffer barrier, without a hazard.
TEST_F(SynchronisedBindingTest, ABufferBarrierMakesADispatchsOutputReadyForACopy) {
  // Count 64, base 100, step 2: word i must read 100 + 2i, so word 63 reads 226.
  ComputeShader* cs = compute(test_write_buffer);
  ASSERT_NE(cs, nullptr);
  // The dispatch writes a device-local buffer, and a copy into the readback buffer brings the
  // values to the host.
  GraphicsBuffer* out = create_buffer(device, 64 * 4, 4, EBufferType::DeviceLocal, 0, "out");
  GraphicsBuffer* readback = create_buffer(device, 64 * 4, 4, EBufferType::Readback, 0, "readback");
  const Constants k = constants({64, 100, 2});
  run([&] {
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, cs, &k);
    cmdb_dispatch(cmd, cs, 1, 1, 1, true);
    // This barrier separates the dispatch's write of out from the copy's read of it. Without it,
    // synchronisation validation would report a read-after-write hazard.
    cmdb_buffer_barrier(cmd, out);
    cmdb_copy_buffer(cmd, out, 0, readback, 0, 64 * 4);
  });
  const std::vector<uint32_t> words = read_words(readback, 64);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(words[i], 100 + 2 * i) << i;
  // Every validation message collected during the test becomes its own failure, so a clean run
  // must produce none.
  for (const std::string& m : take_validation_messages()) ADD_FAILURE() << m;
  destroy_buffer(readback);
  destroy_buffer(out);
  destroy_compute_shader(cs);
}

}  // namespace
}  // namespace qor
