// submit_and_wait on the device: work that runs answers true; a submission the driver refuses (the backend's
// test switch stands in for the driver) or a null queue answers false after the failure text through the
// assertion path and the result on its own line, and nothing of the recorded work happens. The switch
// resets itself, so the next submission runs.
#include "gfx/gpu_submit.h"

#include <gtest/gtest.h>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor {
namespace {

class SubmitAndWaitTest : public testing::GpuTest {
 protected:
  // Records a copy of 64 pattern bytes into a zeroed readback buffer.
  void record_copy(GraphicsBuffer* source, GraphicsBuffer* destination) {
    begin_command_buffer(cmd);
    cmdb_copy_buffer(cmd, source, 0, destination, 0, 64);
    end_command_buffer(cmd);
  }
};

TEST_F(SubmitAndWaitTest, ARefusedSubmissionIsReportedAndRunsNothing) {
  GraphicsBuffer* source = upload_buffer(testing::pattern(64, 3));
  GraphicsBuffer* destination = create_buffer(device, 64, 1, EBufferType::Readback, 0, "destination");
  ASSERT_NE(source, nullptr);
  ASSERT_NE(destination, nullptr);
  set_buffer_data(destination, std::vector<uint8_t>(64, 0).data(), 64, 0);

  testing::CapturingLogger logger;
  vk_backend::testing::fail_next_submission();
  record_copy(source, destination);
  EXPECT_FALSE(submit_and_wait(queue, cmd));
  ASSERT_EQ(logger.messages.size(), 2u);
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
  EXPECT_EQ(logger.messages[0].tag, kAssertTag);
  EXPECT_EQ(logger.messages[0].text, "Vulkan API: Failed to submit command buffer.");
  EXPECT_EQ(logger.messages[1].tag, "Vulkan API");
  EXPECT_EQ(logger.messages[1].text, "VkResult -4 (VK_ERROR_DEVICE_LOST)");
  EXPECT_EQ(read(destination, 64), std::vector<uint8_t>(64, 0)) << "the refused copy ran";

  // The switch has reset itself: the same work now runs.
  logger.clear();
  record_copy(source, destination);
  EXPECT_TRUE(submit_and_wait(queue, cmd));
  EXPECT_TRUE(logger.messages.empty());
  EXPECT_EQ(read(destination, 64), testing::pattern(64, 3));
  destroy_buffer(source);
  destroy_buffer(destination);
}

TEST_F(SubmitAndWaitTest, ANullQueueIsAFailure) {
  testing::CapturingLogger logger;
  begin_command_buffer(cmd);
  end_command_buffer(cmd);
  EXPECT_FALSE(submit_and_wait(nullptr, cmd));
  EXPECT_TRUE(logger.saw("Vulkan API: Submission to a null queue."));
}

TEST_F(SubmitAndWaitTest, EveryFailureRaisesTheCountOnce) {
  const uint64_t before = failed_queue_operation_count();
  begin_command_buffer(cmd);
  end_command_buffer(cmd);
  EXPECT_TRUE(submit_and_wait(queue, cmd));
  EXPECT_EQ(failed_queue_operation_count(), before);
  testing::CapturingLogger logger;
  vk_backend::testing::fail_next_submission();
  begin_command_buffer(cmd);
  end_command_buffer(cmd);
  EXPECT_FALSE(submit_and_wait(queue, cmd));
  EXPECT_EQ(failed_queue_operation_count(), before + 1);  // the wait after a refused submission is no failure
}

}  // namespace
}  // namespace qor
