// Tests of the Vulkan result check: success passes silently, every other result is refused with the caller's
// message, as given, through the assertion path, and the result code and name on a line of their own.
#include "gfx/vulkan/vk_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/test_logger.h"

namespace qor {
namespace {

// One expected pairing of a result code with the name that vk_result_name and the second log line
// must both give.
struct ResultCase {
  VkResult result;
  const char* name;
};

TEST(VkCheck, SuccessPassesWithoutAMessage) {
  testing::CapturingLogger logger;
  EXPECT_TRUE(vk_backend::vk_check(VK_SUCCESS, "Vulkan API: Failed to create a buffer."));
  EXPECT_TRUE(logger.messages.empty());
}

TEST(VkCheck, EveryOtherResultLogsTheMessageThenItsCodeAndName) {
  // Besides error codes, the list holds VK_TIMEOUT and VK_INCOMPLETE, which are not errors yet
  // still fail the check. It also holds a value outside the named list, which must come out as
  // VK_RESULT_UNKNOWN.
  const ResultCase cases[] = {{VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
                              {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
                              {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
                              {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED"},
                              {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED"},
                              {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR_VALIDATION_FAILED_EXT"},
                              {VK_TIMEOUT, "VK_TIMEOUT"},
                              {VK_INCOMPLETE, "VK_INCOMPLETE"},
                              {static_cast<VkResult>(-123456), "VK_RESULT_UNKNOWN"}};
  for (const ResultCase& c : cases) {
    // A fresh logger for each round, so the count of two lines belongs to this case alone.
    testing::CapturingLogger logger;
    EXPECT_FALSE(vk_backend::vk_check(c.result, "Vulkan API: Failed to wait on fence.")) << c.name;
    ASSERT_EQ(logger.messages.size(), 2u) << c.name;
    EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
    EXPECT_EQ(logger.messages[0].tag, kAssertTag);
    EXPECT_EQ(logger.messages[0].text, "Vulkan API: Failed to wait on fence.");
    EXPECT_EQ(logger.messages[1].level, ELogLevel::Error);
    EXPECT_EQ(logger.messages[1].tag, "Vulkan API");
    // For VK_ERROR_OUT_OF_HOST_MEMORY (-1) this expects the text "VkResult -1
    // (VK_ERROR_OUT_OF_HOST_MEMORY)".
    EXPECT_EQ(logger.messages[1].text, "VkResult " + std::to_string(int(c.result)) + " (" + c.name + ")");
    EXPECT_STREQ(vk_backend::vk_result_name(c.result), c.name);
  }
}

TEST(VkCheck, AMissingRecordIsReported) {
  testing::CapturingLogger logger;
  int record = 0;
  // Any non-null pointer counts as a record, and what it points to is never read.
  EXPECT_TRUE(vk_backend::check_record(&record, "buffer"));
  EXPECT_TRUE(logger.messages.empty());
  // Only the null case logs, and it logs a single line under "Vulkan API", without the assertion
  // line that vk_check adds.
  EXPECT_FALSE(vk_backend::check_record(nullptr, "buffer"));
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
  EXPECT_EQ(logger.messages[0].tag, "Vulkan API");
  EXPECT_EQ(logger.messages[0].text, "Vulkan API: Out of memory for a buffer record.");
}

}  // namespace
}  // namespace qor
