// Test helper for refusals past the device's limits: a row type for tables of lowered limits, and the limits
// lowered for one scope, so a test shows a refusal without allocating past the driver's real limits. The
// driver's own limits come back when the scope ends, also when an assertion ends the test early.
#pragma once

#include <cstdint>

#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor::testing {

// One row of a limit table: the storage-buffer range and the x work-group count the device reports, and the
// ERROR the work is refused with (null: the work fits).
struct DeviceLimitCase {
  const char* name;
  uint64_t storage;
  uint32_t groups;
  const char* message;
};

// The device reports `storage` as its maxStorageBufferRange and `groups` as its maxComputeWorkGroupCount[0]
// while this lives; every other limit stays the driver's.
class ScopedDeviceLimits {
 public:
  ScopedDeviceLimits(GraphicsDevice* device, uint64_t storage, uint32_t groups)
      : mDevice(device), mReal(get_device_limits(device)) {
    DeviceLimits lowered = mReal;
    lowered.maxStorageBufferRange = storage;
    lowered.maxComputeWorkGroupCount[0] = groups;
    vk_backend::testing::set_device_limits(device, lowered);
  }
  ~ScopedDeviceLimits() { vk_backend::testing::set_device_limits(mDevice, mReal); }
  ScopedDeviceLimits(const ScopedDeviceLimits&) = delete;
  ScopedDeviceLimits& operator=(const ScopedDeviceLimits&) = delete;

 private:
  GraphicsDevice* mDevice;
  DeviceLimits mReal;
};

}  // namespace qor::testing
