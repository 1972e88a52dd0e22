// Result checking of Vulkan calls (see vk_check.h): the result names come from one list.
#include "gfx/vulkan/vk_check.h"

#include "core/log.h"

namespace qor::vk_backend {

// The names come from one X-macro list, where each entry expands to a case that returns its own
// spelling. Naming another code only needs an entry added to the list, and any value outside the
// list answers "VK_RESULT_UNKNOWN".
const char* vk_result_name(VkResult result) {
#define QOR_VK_RESULTS(X)                                                                                \
  X(VK_SUCCESS) X(VK_NOT_READY) X(VK_TIMEOUT) X(VK_EVENT_SET) X(VK_EVENT_RESET) X(VK_INCOMPLETE)          \
  X(VK_ERROR_OUT_OF_HOST_MEMORY) X(VK_ERROR_OUT_OF_DEVICE_MEMORY) X(VK_ERROR_INITIALIZATION_FAILED)       \
  X(VK_ERROR_DEVICE_LOST) X(VK_ERROR_MEMORY_MAP_FAILED) X(VK_ERROR_LAYER_NOT_PRESENT)                    \
  X(VK_ERROR_EXTENSION_NOT_PRESENT) X(VK_ERROR_FEATURE_NOT_PRESENT) X(VK_ERROR_INCOMPATIBLE_DRIVER)      \
  X(VK_ERROR_TOO_MANY_OBJECTS) X(VK_ERROR_FORMAT_NOT_SUPPORTED) X(VK_ERROR_FRAGMENTED_POOL)              \
  X(VK_ERROR_UNKNOWN) X(VK_ERROR_OUT_OF_POOL_MEMORY) X(VK_ERROR_INVALID_EXTERNAL_HANDLE)                 \
  X(VK_ERROR_FRAGMENTATION) X(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS) X(VK_PIPELINE_COMPILE_REQUIRED)   \
  X(VK_ERROR_SURFACE_LOST_KHR) X(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR) X(VK_SUBOPTIMAL_KHR)                 \
  X(VK_ERROR_OUT_OF_DATE_KHR) X(VK_ERROR_VALIDATION_FAILED_EXT)
// QOR_VK_RESULT_CASE(VK_TIMEOUT) becomes case VK_TIMEOUT: return "VK_TIMEOUT";, and both macros
// are undefined after the switch so they reach no other code in this file.
#define QOR_VK_RESULT_CASE(name) \
  case name: return #name;
  switch (result) {
    QOR_VK_RESULTS(QOR_VK_RESULT_CASE)
    default: return "VK_RESULT_UNKNOWN";
  }
#undef QOR_VK_RESULT_CASE
#undef QOR_VK_RESULTS
}

// A null record is the only failure, and the text is built from what, so "buffer" gives "Vulkan
// API: Out of memory for a buffer record.".
bool check_record(const void* record, const char* what) {
  if (record != nullptr) return true;
  QOR_LOG_ERROR("Vulkan API", "Vulkan API: Out of memory for a %s record.", what);
  return false;
}

// Any result other than VK_SUCCESS fails, including codes that are not errors such as VK_TIMEOUT
// or VK_INCOMPLETE. The caller's message is logged first and the code second, so the two lines
// read as the failure and then its cause.
bool vk_check(VkResult result, const char* message) {
  if (result == VK_SUCCESS) return true;
  QOR_LOG_ERROR(kAssertTag, "%s", message);
  QOR_LOG_ERROR("Vulkan API", "VkResult %d (%s)", int(result), vk_result_name(result));
  return false;
}

}  // namespace qor::vk_backend
