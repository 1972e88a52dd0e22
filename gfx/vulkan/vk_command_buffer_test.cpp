// Tests of command buffers and submission: the recording state across begins, the type check, submission
// and waiting (including the misuses a queue now survives), refused recordings and the image layouts a
// submission that is not made puts back, and that the validation layer really watches a validation run.
#include <gtest/gtest.h>

#include <functional>

#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/failing_allocator.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/shader_test_env.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_resources.h"
#include "gfx/vulkan/vk_test_hooks.h"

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

using RefusedRecordingTest = testing::ShaderGpuTest;

// A command that records nothing of what it was asked (its pipeline, descriptor sets or arguments refused)
// refuses the recording that holds it: the submission is not made and is counted as refused (submit_and_wait
// answers false) with one ERROR beside the command's own, the work recorded before it does not run, and the
// image layouts the recording moved are put back; so are they when the driver refuses the submission. The next
// recording starts from the layouts the GPU last saw and runs (a validation run checks its transitions).
TEST_F(RefusedRecordingTest, ACommandThatRecordsNothingRefusesItsSubmissionAndTheLayoutsStay) {
  constexpr uint32_t kUntouched = 0xDEADBEEFu;
  constexpr const char* kNotSubmitted =
      "Vulkan API: A command of the command buffer was not recorded; the command buffer is not submitted.";
  RenderTexture* target = create_render_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::Count1,
                                                uint8_t(ETextureUsage::RenderTarget) | uint8_t(ETextureUsage::UAV),
                                                ETextureFormat::RGBA8_UNorm, nullptr, "target");
  GraphicsBuffer* out = words_buffer(64, kUntouched);
  GraphicsBuffer* small = create_buffer(device, 16, 4, EBufferType::Readback, 0, "small");
  GraphicsBuffer* copied = create_buffer(device, 4 * 4 * 4, 4, EBufferType::Readback, 0, "copied");
  ComputeShader* writer = compute(testing::test_write_buffer);
  ComputeShader* bindless = compute(testing::test_bindless);
  ComputeShader* ringed = compute(testing::test_write_buffer);  // its descriptor ring has the first entry only
  vk_backend::testing::refuse_pipeline_builds(shader(testing::test_write_buffer)->debugName.c_str());
  ComputeShader* refused = compute(testing::test_write_buffer);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(vk_backend::pipeline_handle(refused->mState), VK_NULL_HANDLE);  // waits for the refused build
  vk_backend::testing::refuse_pipeline_builds(nullptr);
  GraphicsPipelineDesc desc;
  desc.colorFormats[0] = ETextureFormat::RGBA8_UNorm;
  desc.cullMode = kCullModeNone;
  GraphicsPipeline* triangle = create_graphics_pipeline(device, &desc, shader(testing::test_triangle_vs),
                                                        shader(testing::test_triangle_fs));
  ASSERT_TRUE(target != nullptr && out != nullptr && small != nullptr && copied != nullptr && writer != nullptr &&
              bindless != nullptr && ringed != nullptr && triangle != nullptr);
  const Constants write = constants({64, 1, 1});

  struct Case {
    const char* what;
    const char* message;  // the refusal's ERROR
    std::function<void()> record;
    bool byDriver = false;  // the recording is whole; the driver refuses its submission
  };
  const Case cases[] = {
      {"dispatch of a refused build", "Vulkan API: The compute shader's pipeline could not be created; nothing was recorded.",
       [&] {
         cmdb_set_compute_shader_buffer(cmd, refused, "_OutputBufferRW", out);
         cmdb_set_compute_shader_constants(cmd, refused, &write);
         cmdb_dispatch(cmd, refused, 1, 1, 1, true);
       }},
      {"dispatch without a shader", "Vulkan API: A dispatch needs a command buffer and a compute shader.",
       [&] { cmdb_dispatch(cmd, nullptr, 1, 1, 1, true); }},
      {"trace without a pipeline", "Vulkan API: A trace needs a command buffer and a ray-tracing pipeline.",
       [&] { cmdb_trace_rays(cmd, nullptr, 1, 1, 1); }},
      {"draw without a render target", "Vulkan API: The API expects at least one render target.",
       [&] { cmdb_draw(cmd, triangle, 1, 1, EDrawTopology::Triangles, false); }},
      {"indirect dispatch outside an indirect buffer",
       "Vulkan API: The indirect arguments do not lie in an indirect buffer; nothing was recorded.",
       [&] { cmdb_dispatch_indirect(cmd, writer, out, 0, true); }},
      {"copy outside the buffer", "Vulkan API: Copy outside the texture or the buffer.",
       [&] { cmdb_copy_render_texture_to_buffer(cmd, target, 0, small, 0); }},
      {"bindless array with a null element",
       "vk_backend::cmdb_set_compute_shader_bindless_buffers: element 1 of _Buffers is null; nothing was bound.",
       [&] {
         GraphicsBuffer* buffers[2] = {out, nullptr};
         cmdb_set_compute_shader_bindless_buffers(cmd, bindless, "_Buffers", buffers, 2);
       }},
      {"binding whose descriptor ring entry could not be made", "Vulkan API: Out of memory for a descriptor ring entry record.",
       [&] {
         cmdb_set_compute_shader_buffer(cmd, ringed, "_OutputBufferRW", out);
         cmdb_set_compute_shader_constants(cmd, ringed, &write);
         cmdb_dispatch(cmd, ringed, 1, 1, 1, true);  // its one entry is now part of a recorded command
         Allocator* system = get_graphics_api().mSystemAllocator;
         testing::FailingAllocator failing(system);
         failing.fail_after(0);
         get_graphics_api().mSystemAllocator = &failing;
         cmdb_set_compute_shader_buffer(cmd, ringed, "_OutputBufferRW", out);  // needs a second entry
         get_graphics_api().mSystemAllocator = system;
       }},
      {"submission refused by the driver", "Vulkan API: Failed to submit command buffer.", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float4 blue = {0, 0, 1, 1};
    run([&] { cmdb_clear_render_texture(cmd, target, &blue); });
    ASSERT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
    const uint64_t failures = failed_queue_operation_count();
    testing::CapturingLogger logger(uint8_t(ELogLevel::Error));
    begin_command_buffer(cmd);
    // Work before the refused command: a dispatch that would write `out`, and a copy of the target (moved for it).
    cmdb_set_compute_shader_buffer(cmd, writer, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, writer, &write);
    cmdb_dispatch(cmd, writer, 1, 1, 1, true);
    cmdb_copy_render_texture_to_buffer(cmd, target, 0, copied, 0);
    EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    c.record();
    end_command_buffer(cmd);
    if (c.byDriver) vk_backend::testing::fail_next_submission();
    EXPECT_FALSE(submit_and_wait(queue, cmd)) << "the recording was submitted";
    EXPECT_EQ(failed_queue_operation_count(), failures + 1);
    EXPECT_EQ(logger.count(c.message), 1u);
    EXPECT_EQ(logger.count(kNotSubmitted), c.byDriver ? 0u : 1u);
    EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL)) << "a layout of work that never ran";
    EXPECT_TRUE(cmd->mLayoutChanges.empty());
    EXPECT_EQ(read_words(out, 64), std::vector<uint32_t>(64, kUntouched));
    // The next recording runs, from the layout the clear left.
    const std::vector<uint8_t> pixels = read_render_texture(target, 4 * 4 * 4);
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
  }
  destroy_graphics_pipeline(triangle);
  destroy_compute_shader(refused);
  destroy_compute_shader(ringed);
  destroy_compute_shader(bindless);
  destroy_compute_shader(writer);
  destroy_buffer(copied);
  destroy_buffer(small);
  destroy_buffer(out);
  destroy_render_texture(target);
}

// A submission that is made keeps the layouts its recording moved, and the next recording moves on from them.
TEST_F(RefusedRecordingTest, AMadeSubmissionKeepsTheLayoutsItsRecordingMoved) {
  RenderTexture* target = create_render_texture(device, ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::Count1,
                                                uint8_t(ETextureUsage::RenderTarget), ETextureFormat::RGBA8_UNorm,
                                                nullptr, "target");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_UNDEFINED));
  run([&] { cmdb_set_render_target(cmd, target); });
  EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  EXPECT_TRUE(cmd->mLayoutChanges.empty());
  const float4 red = {1, 0, 0, 1};
  run([&] { cmdb_clear_render_texture(cmd, target, &red); });
  const std::vector<uint8_t> pixels = read_render_texture(target, 4 * 4 * 4);
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  destroy_render_texture(target);
}

}  // namespace
}  // namespace qor
