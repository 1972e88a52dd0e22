// Test set-up of the rendering-server suites: a fixture with the memory globals, the string cache and the
// Vulkan backend (with the validation layer in a validation run) around one RenderingServer, and small scene
// files written by the test: boxes of 1 m at given places, optionally with one camera.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/temp_path.h"
#include "gfx/graphics_api.h"
#include "gfx/gpu_submit.h"
#include "gfx/testing/gpu_test_env.h"
#include "rendering/server/rendering_server.h"

namespace qor::testing {

struct TestBox {
  uint64_t uuid;
  const char* name;
  float3 position;
  float3 color;
  float scale = 1.0f;  // of the unit box, on every axis
};

struct TestCamera {
  float3 position;
  quaternion rotation;
  uint2 resolution;
};

// A scene file of boxes (1 m unless scaled, coloured), a directional light and, when given, one camera.
inline std::string write_boxes_scene(const std::filesystem::path& path, const std::vector<TestBox>& boxes,
                                     const TestCamera* camera) {
  std::filesystem::create_directories(path.parent_path());
  std::string text = R"({"version":1,"instance_array":[)";
  for (size_t i = 0; i < boxes.size(); ++i) {
    const TestBox& b = boxes[i];
    if (i != 0) text += ",";
    text += "{\"uuid\":" + std::to_string(b.uuid) + ",\"name\":\"" + b.name + "\",\"position\":[" +
            std::to_string(b.position.x) + "," + std::to_string(b.position.y) + "," + std::to_string(b.position.z) +
            "],\"rotation\":[0,0,0,1],\"scale\":[" + std::to_string(b.scale) + "," + std::to_string(b.scale) + "," +
            std::to_string(b.scale) + R"(],"instance_type":"primitive","primitive_type":"box",)" +
            R"("material_override":{"albedo_color":[)" + std::to_string(b.color.x) + "," +
            std::to_string(b.color.y) + "," + std::to_string(b.color.z) + "]}}";
  }
  text += "]";
  if (camera != nullptr) {
    const TestCamera& c = *camera;
    text += R"(,"camera_array":[{"uuid":900,"position":[)" + std::to_string(c.position.x) + "," +
            std::to_string(c.position.y) + "," + std::to_string(c.position.z) + "],\"rotation\":[" +
            std::to_string(c.rotation.x) + "," + std::to_string(c.rotation.y) + "," + std::to_string(c.rotation.z) +
            "," + std::to_string(c.rotation.w) + "],\"resolution\":[" + std::to_string(c.resolution.x) + "," +
            std::to_string(c.resolution.y) + R"(],"near_plane":0.05,"far_plane":100,"anti_aliasing":"none"}])";
  }
  text += R"(,"light_array":[{"uuid":950,"type":"directional","direction":[-0.3,-1,-0.5],"color":[1,1,1],)"
          R"("intensity":3,"shadow":false}]})";
  std::ofstream(path) << text;
  return path.string();
}

class ServerTest : public GraphicsTest {
 protected:
  void SetUp() override {
    GraphicsTest::SetUp();
    if (HasFatalFailure()) return;
    take_validation_messages();
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    server = RenderingServer::create_server(memory_globals::get_system_allocator());
    ASSERT_NE(server, nullptr);
    folder = unique_test_temp_path("server");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    if (server != nullptr) {
      if (server->is_started()) server->shutdown();
      RenderingServer::destroy_server(server);
      EXPECT_EQ(vk_backend::get_live_device_count(), 0u) << "the server left a device behind";
    }
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    for (const std::string& m : take_validation_messages()) ADD_FAILURE() << "validation: " << m;
    GraphicsTest::TearDown();
  }

  // Starts the server; skips the test when no device can be made (fails in a validation run).
  void start(uint32_t width, uint32_t height, uint32_t flags) {
    const bool ok = server->startup(width, height, QOR_RESOURCES_DIR, flags);
    if (!ok && server->mDevice == nullptr) {
      if (validation_run()) FAIL() << "no Vulkan device in a validation run";
      GTEST_SKIP() << "no Vulkan device";
    }
    ASSERT_TRUE(ok);
  }

  std::string scene_file(const char* name, const std::vector<TestBox>& boxes, const TestCamera* camera) {
    return write_boxes_scene(folder / name, boxes, camera);
  }

  // The colour target's RGBA8 bytes, copied on the server's own command buffer.
  std::vector<uint8_t> read_color_target() {
    Renderer& r = server->mRenderer;
    const uint64_t bytes = uint64_t(r.mWidth) * r.mHeight * 4;
    std::vector<uint8_t> pixels;
    GraphicsBuffer* readback = create_buffer(r.mDevice, bytes, 4, EBufferType::Readback, 0, "test readback");
    if (readback == nullptr) return pixels;
    begin_command_buffer(server->mCommandBuffer);
    cmdb_copy_render_texture_to_buffer(server->mCommandBuffer, r.mColorTarget, 0, readback, 0);
    end_command_buffer(server->mCommandBuffer);
    if (submit_and_wait(r.mQueue, server->mCommandBuffer)) {
      if (const void* mapped = map_buffer(readback)) {
        pixels.resize(bytes);
        std::memcpy(pixels.data(), mapped, bytes);
        unmap_buffer(readback);
      }
    }
    destroy_buffer(readback);
    return pixels;
  }

  // The bytes of a host-readable buffer.
  static std::vector<uint8_t> read_buffer(GraphicsBuffer* buffer, uint64_t bytes) {
    std::vector<uint8_t> out;
    if (const void* mapped = map_buffer(buffer)) {
      out.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + bytes);
      unmap_buffer(buffer);
    }
    return out;
  }

  RenderingServer* server = nullptr;
  std::filesystem::path folder;
};

}  // namespace qor::testing
