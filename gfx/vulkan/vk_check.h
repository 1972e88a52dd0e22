// The one place a Vulkan call's result is judged: vk_check answers whether the call succeeded and, when it did
// not, reports the caller's message through the assertion path (ERROR, "QOR][ASSERT_FAILURE", the text as
// given) and then the result code, named, on a line of its own under "Vulkan API". Calls are made on their own
// line and their result handed in, never made inside an assertion. Safe on any thread.
#pragma once

#include <vulkan/vulkan.h>

namespace qor::vk_backend {

// True for VK_SUCCESS. Any other result logs "<message>" under the assertion tag, then
// "VkResult <code> (<name>)" under "Vulkan API", and answers false.
bool vk_check(VkResult result, const char* message);
// False (with "Vulkan API: Out of memory for a <what> record.") when the graphics allocator could not give a
// backend record; true when the record exists.
bool check_record(const void* record, const char* what);
// The name of a result code ("VK_ERROR_OUT_OF_HOST_MEMORY"); "VK_RESULT_UNKNOWN" for a code not listed.
const char* vk_result_name(VkResult result);

}  // namespace qor::vk_backend
