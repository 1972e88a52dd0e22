// Test set-up of the graphics tests. GraphicsTest gives each test the memory globals (tracking allocator, leak
// check at the end), a registered thread and the Vulkan backend. GpuTest adds a device, its graphics queue and a
// command buffer; it skips when no Vulkan device exists and checks at the end that every live-object counter is
// back to 0 and no device is left. With QOR_GPU_VALIDATION=1 the tests use the Khronos validation layer
// (enable_debug_layer), a missing device fails instead of skipping, and any validation warning or error fails
// the test it arrived in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/memory_globals_fixture.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::testing {

inline bool validation_run() {
  const char* value = std::getenv("QOR_GPU_VALIDATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct ValidationLog {
  std::mutex mutex;
  std::vector<std::string> messages;
};
inline ValidationLog& validation_log() {
  static ValidationLog log;
  return log;
}

// Debug hook: keeps every validation warning and every error, as "[ id ] text" (the text alone when the layer
// gives no id): the id field names the check on every layer version, while only older layers repeat it in the
// text. The loader's own warnings (general type, such as a layer older than the API version asked for)
// describe the machine, not our use of Vulkan.
inline void record_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                      VkDebugUtilsMessageTypeFlagsEXT types, const char* id, const char* message) {
  const bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  const bool validationWarning = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT &&
                                 (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) != 0;
  if (!error && !validationWarning) return;
  std::string line = *id != '\0' ? "[ " + std::string(id) + " ] " : std::string();
  line += message;
  std::lock_guard<std::mutex> lock(validation_log().mutex);
  validation_log().messages.push_back(std::move(line));
}

// Whether a kept message is one of the layer's `id` (its id field, as record_validation_message keeps it).
inline bool is_validation_message(const std::string& kept, const char* id) {
  return kept.rfind("[ " + std::string(id) + " ] ", 0) == 0;
}

inline std::vector<std::string> take_validation_messages() {
  std::lock_guard<std::mutex> lock(validation_log().mutex);
  std::vector<std::string> messages;
  messages.swap(validation_log().messages);
  return messages;
}

// Per test: the memory globals with the tracking allocator, the calling thread registered and the Vulkan
// backend set; afterwards everything is undone and the memory globals must be leak-free.
class GraphicsTest : public MemoryGlobalsTest {
 protected:
  void SetUp() override {
    MemoryGlobalsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_backend(EGraphicsBackend::Vulkan));
    if (validation_run()) {
      enable_debug_layer();
      vk_backend::set_debug_message_hook(&record_validation_message);
    }
  }
  void TearDown() override {
    if (get_graphics_api().mBackend == EGraphicsBackend::Vulkan) reset_backend();
    MemoryGlobalsTest::TearDown();
  }
};

class GpuTest : public GraphicsTest {
 protected:
  void SetUp() override {
    GraphicsTest::SetUp();
    if (HasFatalFailure()) return;
    take_validation_messages();
    device = create_device(EDeviceSelection::Default, 0);
    if (device == nullptr) {
      if (validation_run()) FAIL() << "no Vulkan device in a validation run";
      GTEST_SKIP() << "no Vulkan device";
    }
    queue = request_command_queue(device, EQueueType::Graphics, 0);
    cmd = create_command_buffer(device, EQueueType::Graphics);
    ASSERT_NE(queue, nullptr);
    ASSERT_NE(cmd, nullptr);
  }

  void TearDown() override {
    if (device != nullptr) {
      destroy_command_buffer(cmd);
      EXPECT_EQ(device->mLiveBuffers.load(), 0u);
      EXPECT_EQ(device->mLiveBufferBytes.load(), 0u);
      EXPECT_EQ(device->mLiveTextures.load(), 0u);
      EXPECT_EQ(device->mLiveImageBytes.load(), 0u);
      EXPECT_EQ(device->mLiveSamplers.load(), 0u);
      destroy_device(device);
      EXPECT_EQ(vk_backend::get_live_device_count(), 0u);
    }
    const std::vector<std::string> messages = take_validation_messages();
    for (const std::string& m : messages) ADD_FAILURE() << "validation: " << m;
    GraphicsTest::TearDown();
  }

  bool has(EDeviceFeatures feature) const { return has_device_features(device, uint32_t(feature)); }

  // In a validation run, a deliberate misuse (a copy of 0 bytes) must reach the test's hook: the layer really
  // watches this program's device, so a clean run of the other tests means something.
  void expect_the_layer_to_report_a_misuse() {
    GraphicsBuffer* buffer = create_buffer(device, 64, 4, EBufferType::DeviceLocal, 0, "buffer");
    begin_command_buffer(cmd);
    const VkBufferCopy empty = {0, 0, 0};
    vkCmdCopyBuffer(cmd->mCommandBuffer, buffer->mBuffer, buffer->mBuffer, 1, &empty);
    end_command_buffer(cmd);
    EXPECT_FALSE(take_validation_messages().empty());
    destroy_buffer(buffer);
  }

  // Records what `record` adds between begin and end, submits, waits; a failure of the test when the work
  // did not run.
  template <typename Record>
  void run(Record&& record) {
    begin_command_buffer(cmd);
    record();
    end_command_buffer(cmd);
    EXPECT_TRUE(submit_and_wait(queue, cmd)) << "the recorded work was not run";
  }

  // A host-visible buffer holding `bytes`.
  GraphicsBuffer* upload_buffer(const std::vector<uint8_t>& bytes) {
    GraphicsBuffer* buffer = create_buffer(device, bytes.size(), 1, EBufferType::Upload, 0, "test upload");
    if (buffer != nullptr) set_buffer_data(buffer, bytes.data(), bytes.size(), 0);
    return buffer;
  }

  // The first `count` bytes of a host-visible buffer (zeros, and a failure of the test, when it cannot be mapped).
  std::vector<uint8_t> read(GraphicsBuffer* buffer, uint64_t count) {
    const uint8_t* p = buffer != nullptr ? static_cast<const uint8_t*>(map_buffer(buffer)) : nullptr;
    if (p == nullptr) {
      ADD_FAILURE() << "the buffer to read could not be mapped";
      return std::vector<uint8_t>(count, 0);
    }
    std::vector<uint8_t> bytes(p, p + count);
    unmap_buffer(buffer);
    return bytes;
  }

  // The first `count` bytes of layer 0 of a render texture, copied into a read-back buffer and read.
  std::vector<uint8_t> read_render_texture(RenderTexture* texture, uint64_t count) {
    GraphicsBuffer* readback = create_buffer(device, count, 4, EBufferType::Readback, 0, "render texture readback");
    if (readback == nullptr) {
      ADD_FAILURE() << "no read-back buffer of " << count << " bytes";
      return std::vector<uint8_t>(count, 0);
    }
    run([&] { cmdb_copy_render_texture_to_buffer(cmd, texture, 0, readback, 0); });
    std::vector<uint8_t> bytes = read(readback, count);
    destroy_buffer(readback);
    return bytes;
  }

  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
};

// Bytes 0, 1, 2, ... offset by a seed, so different blocks differ.
inline std::vector<uint8_t> pattern(size_t count, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

}  // namespace qor::testing
