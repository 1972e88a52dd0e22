// Test-only switches of the Vulkan backend: failures and limits a test cannot provoke on a healthy driver.
// Only tests call these; nothing in the engine sets them, and no environment variable reaches them.
#pragma once

#include "gfx/graphics_types.h"

namespace qor::vk_backend::testing {

// The next submit_command_buffer is refused as if the driver had answered VK_ERROR_DEVICE_LOST: nothing is
// submitted, the failure is reported as a real one would be, and the switch resets itself.
void fail_next_submission();
// The same for the submission that follows `successfulSubmissions` more submissions (0: the next one), so a test
// can refuse one pass of several made by one call.
void fail_submission_after(uint32_t successfulSubmissions);

// Compute shaders and graphics pipelines created from now on from the shader named `shaderName` (a compute
// shader's name, or a graphics pipeline's vertex shader's) have every build refused as if the driver had
// answered VK_ERROR_OUT_OF_HOST_MEMORY: the record is made, its build reports the failure as a real one would
// and leaves no pipeline. Null ends the refusals for records created after it.
void refuse_pipeline_builds(const char* shaderName);

// From now on the device reports these limits (get_device_limits) instead of the driver's, so a test can
// show a refusal without allocating past the driver's real limits. Nothing else of the device changes;
// pass the limits read before to restore them.
void set_device_limits(GraphicsDevice* device, const DeviceLimits& limits);

}  // namespace qor::vk_backend::testing
