# Runs the Vulkan header check on one folder (cmake -DQOR_CHECK_DIR=<folder> -P vulkan_headers_check.cmake);
# used by the check's test.
include(${CMAKE_CURRENT_LIST_DIR}/../QorVulkanHeaders.cmake)
qor_check_vulkan_headers("${QOR_CHECK_DIR}")
