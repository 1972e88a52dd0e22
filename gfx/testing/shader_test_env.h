// Test set-up of the pipeline, binding and draw tests: GpuTest plus the test shader library (packed at build
// time from gfx/testdata/shaders into QOR_TEST_SHADER_DIR), the test shader ids generated from its manifest,
// and small helpers for buffers of 32-bit words and render-texture read-back. At the end every pipeline must
// be destroyed (the device's pipeline counters back to 0).
#pragma once

#include <cstring>
#include <vector>

#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/test_shader_ids.h"
#include "gfx/vulkan/vk_pipelines.h"

namespace qor::testing {

class ShaderGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    library = new_object<ShaderLibrary>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
    library->set_resources_path(QOR_TEST_SHADER_DIR);
    library->load();
    ASSERT_NE(library->get_shader(test_write_buffer), nullptr) << "test shader library in " QOR_TEST_SHADER_DIR;
  }
  void TearDown() override {
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
      EXPECT_EQ(device->mLiveGraphicsPipelines.load(), 0u);
    }
    if (library != nullptr) delete_object(library->mAllocator, library);
    GpuTest::TearDown();
  }

  const ShaderEntry* shader(ETestShader id) { return library->get_shader(id); }
  ComputeShader* compute(ETestShader id) { return create_compute_shader(device, shader(id)); }

  // A host-visible storage buffer of `count` words, all `fill`.
  GraphicsBuffer* words_buffer(uint32_t count, uint32_t fill = 0) {
    const std::vector<uint32_t> words(count, fill);
    GraphicsBuffer* buffer = create_buffer(device, uint64_t(count) * 4, 4, EBufferType::Upload, 0, "words");
    if (buffer != nullptr) set_buffer_data(buffer, words.data(), words.size() * 4, 0);
    return buffer;
  }
  std::vector<uint32_t> read_words(GraphicsBuffer* buffer, uint32_t count) {
    const std::vector<uint8_t> bytes = read(buffer, uint64_t(count) * 4);
    std::vector<uint32_t> words(count);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }

  // 64 bytes of push constants starting with the given words.
  struct Constants {
    uint32_t words[16] = {};
  };
  static Constants constants(std::initializer_list<uint32_t> values) {
    Constants c;
    uint32_t i = 0;
    for (uint32_t v : values) c.words[i++] = v;
    return c;
  }

  ShaderLibrary* library = nullptr;
};

}  // namespace qor::testing
