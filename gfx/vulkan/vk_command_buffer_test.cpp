// Tests of command buffers and submission: the recording state across begins, the type check, submission
// and waiting (including the misuses a queue now survives), and that the validation layer really watches a
// validation run.
#include <gtest/gtest.h>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_backend.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using CommandBufferTest = testing::GpuTest;

TEST_F(CommandBufferTest, BeginCountsUsesAndClearsTheTargetsButNotTheRenderArea) {
  EXPECT_EQ(cmd->mUseCount, 0u);
  EXPECT_EQ(cmd->mRenderTargetCount, 0xFFFFFFFFu);
  EXPECT_EQ(cmd->mDevice, device);
  EXPECT_NE(cmd->mPool, VK_NULL_HANDLE);
  EXPECT_NE(cmd->mCommandBuffer, VK_NULL_HANDLE);
  run([] {});
  EXPECT_EQ(cmd->mUseCount, 1u);
  EXPECT_EQ(cmd->mRenderTargetCount, 0u);
  cmd->mRenderAreaX = 3;
  cmd->mRenderAreaWidth = 64;
  cmd->mRenderTargetCount = 2;
  cmd->mRenderTargets[1] = reinterpret_cast<RenderTexture*>(cmd);
  cmd->mPresent = true;
  begin_command_buffer(cmd);
  EXPECT_EQ(cmd->mUseCount, 2u);
  EXPECT_EQ(cmd->mRenderTargetCount, 0u);
  EXPECT_EQ(cmd->mRenderTargets[1], nullptr);
  EXPECT_FALSE(cmd->mPresent);
  EXPECT_EQ(cmd->mPresentSwapChain, nullptr);
  EXPECT_EQ(cmd->mRenderAreaX, 3);
  EXPECT_EQ(cmd->mRenderAreaWidth, 64u);
  end_command_buffer(cmd);
}

TEST_F(CommandBufferTest, UnsupportedTypeIsReportedAndUsesFamilyZero) {
  CapturingLogger logger;
  CommandBuffer* other = create_command_buffer(device, static_cast<EQueueType>(2));
  EXPECT_EQ(logger.count("VulkanAPI: Unsupported command buffer type."), 1u);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->mCommandBuffer, VK_NULL_HANDLE);
  destroy_command_buffer(other);
}

TEST_F(CommandBufferTest, VideoEncodeNeedsAVideoFamily) {
  if (get_queue_count(device, EQueueType::VideoEncode) > 0) GTEST_SKIP() << "the device has a video-encode family";
  CapturingLogger logger;
  EXPECT_EQ(create_command_buffer(device, EQueueType::VideoEncode), nullptr);
  EXPECT_EQ(logger.count("Vulkan API: The device has no queue family for this command buffer type."), 1u);
}

TEST_F(CommandBufferTest, SubmittedWorkIsDoneAfterTheWait) {
  GraphicsBuffer* source = upload_buffer(testing::pattern(256));
  GraphicsBuffer* target = create_buffer(device, 256, 4, EBufferType::Readback, 0, "target");
  for (int round = 0; round < 3; ++round) {  // the same command buffer and queue, re-recorded
    set_buffer_data(source, testing::pattern(256, uint8_t(round)).data(), 256, 0);
    run([&] { cmdb_copy_buffer(cmd, source, 0, target, 0, 256); });
    EXPECT_EQ(read(target, 256), testing::pattern(256, uint8_t(round))) << round;
  }
  destroy_buffer(target);
  destroy_buffer(source);
}

TEST_F(CommandBufferTest, QueueMisuseIsSurvived) {
  CapturingLogger logger;
  wait_command_queue(queue);  // nothing submitted: returns at once
  EXPECT_TRUE(logger.messages.empty());
  GraphicsBuffer* source = upload_buffer(testing::pattern(64));
  GraphicsBuffer* target = create_buffer(device, 64, 4, EBufferType::Readback, 0, "target");
  begin_command_buffer(cmd);
  cmdb_copy_buffer(cmd, source, 0, target, 0, 64);
  end_command_buffer(cmd);
  submit_command_buffer(queue, cmd);
  submit_command_buffer(queue, cmd);  // the first submission is waited for before the second
  EXPECT_EQ(logger.count("Vulkan API: Submission before the previous one was waited for."), 1u);
  wait_command_queue(queue);
  wait_command_queue(queue);
  EXPECT_EQ(read(target, 64), testing::pattern(64));
  submit_command_buffer(nullptr, cmd);
  EXPECT_EQ(logger.count("Vulkan API: Submission to a null queue."), 1u);
  destroy_buffer(target);
  destroy_buffer(source);
}

TEST_F(CommandBufferTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

}  // namespace
}  // namespace qor
