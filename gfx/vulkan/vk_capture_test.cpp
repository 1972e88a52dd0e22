// Tests of the capture hooks with a stand-in capture library loaded into a child process (the library and
// the interface stay for the life of a process, so the parent's other tests never see them): the probe finds
// it without loading anything, new devices leave external memory off, and the frame-capture brackets reach
// the tool with the device's instance.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_capture.h"
#include "gfx/vulkan/vk_device.h"

namespace qor {
namespace {

#define CHILD_CHECK(condition)                                          \
  if (!(condition)) {                                                   \
    std::fprintf(stderr, "failed: %s\n", #condition);                   \
    return 1;                                                           \
  }

int capture_tool_child() {
  CHILD_CHECK(!vk_backend::is_gpu_capture_tool_present());
  void* tool = dlopen(QOR_FAKE_RENDERDOC_PATH, RTLD_NOW | RTLD_GLOBAL);
  CHILD_CHECK(tool != nullptr);
  CHILD_CHECK(vk_backend::is_gpu_capture_tool_present());
  auto starts = reinterpret_cast<int (*)()>(dlsym(tool, "fake_renderdoc_starts"));
  auto ends = reinterpret_cast<int (*)()>(dlsym(tool, "fake_renderdoc_ends"));
  auto lastDevice = reinterpret_cast<void* (*)()>(dlsym(tool, "fake_renderdoc_last_device"));
  CHILD_CHECK(starts != nullptr && ends != nullptr && lastDevice != nullptr);

  CHILD_CHECK(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  CHILD_CHECK(set_backend(EGraphicsBackend::Vulkan));
  GraphicsDevice* device = create_device(EDeviceSelection::Default, 0);
  if (device == nullptr) return 0;  // nothing more to see without a device
  CHILD_CHECK(!has_device_features(device, uint32_t(EDeviceFeatures::ExternalMemory)));
  vk_backend::start_frame_capture(device);  // no interface yet: nothing happens
  CHILD_CHECK(starts() == 0);
  CHILD_CHECK(vk_backend::load_renderdoc_api());
  vk_backend::start_frame_capture(device);
  vk_backend::end_frame_capture(device);
  CHILD_CHECK(starts() == 1 && ends() == 1);
  CHILD_CHECK(lastDevice() == *reinterpret_cast<void**>(device->mInstance));
  destroy_device(device);
  reset_backend();
  memory_globals::unregister_thread();
  CHILD_CHECK(memory_globals::is_leak_free());
  memory_globals::shutdown();
  return 0;
}

TEST(CaptureTool, PresentToolTurnsExternalMemoryOffAndReceivesTheBrackets) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // a fresh process, not a fork of this one
  EXPECT_EXIT(std::exit(capture_tool_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor
