// Test-only switches of the Vulkan backend: failures a test cannot provoke on a healthy driver. Only tests
// call these; nothing in the engine sets them, and no environment variable reaches them.
#pragma once

namespace qor::vk_backend::testing {

// The next submit_command_buffer is refused as if the driver had answered VK_ERROR_DEVICE_LOST: nothing is
// submitted, the failure is reported as a real one would be, and the switch resets itself.
void fail_next_submission();

}  // namespace qor::vk_backend::testing
