// Tests of the pipeline builder: every queued build runs once, on a builder thread, and wakes its waiter with
// its handle; stop runs what is still queued; a builder without threads builds on the submitting thread; its
// threads carry the builder's name; while threads are switched off a builder starts none.
#include "gfx/vulkan/vk_pipeline_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qor {
namespace {

// A build that records how often and where it ran and gives a handle made of its number.
struct CountedBuild {
  PipelineBuild build;
  VkPipeline handle = VK_NULL_HANDLE;
  uint64_t number = 0;
  std::atomic<int> runs{0};
  std::thread::id thread;

  void queue(PipelineBuilder& builder, uint64_t n, std::chrono::microseconds work) {
    number = n;
    mWork = work;
    build.build = [](void* owner) -> VkPipeline {
      CountedBuild* self = static_cast<CountedBuild*>(owner);
      self->runs.fetch_add(1);
      self->thread = std::this_thread::get_id();
      std::this_thread::sleep_for(self->mWork);
      return reinterpret_cast<VkPipeline>(static_cast<uintptr_t>(self->number));
    };
    build.owner = this;
    build.target = &handle;
    builder.submit(&build);
  }

 private:
  std::chrono::microseconds mWork{0};
};

TEST(PipelineBuilderTest, EveryQueuedBuildRunsOnceOnABuilderThreadAndWakesItsWaiter) {
  PipelineBuilder builder;
  ASSERT_EQ(builder.start(4), 4u);
  EXPECT_EQ(builder.start(4), 4u);  // already running: no more threads
  CountedBuild builds[64];
  for (uint64_t i = 0; i < 64; ++i) builds[i].queue(builder, i + 1, std::chrono::microseconds(200));
  for (uint64_t i = 0; i < 64; ++i) {
    vk_backend::wait_for_build(builds[i].build);
    EXPECT_TRUE(builds[i].build.finished.load());
    EXPECT_EQ(builds[i].handle, reinterpret_cast<VkPipeline>(static_cast<uintptr_t>(i + 1))) << i;
    EXPECT_EQ(builds[i].runs.load(), 1) << i;
    EXPECT_NE(builds[i].thread, std::this_thread::get_id()) << i;
  }
  builder.stop();
  EXPECT_EQ(builder.thread_count(), 0u);
}

TEST(PipelineBuilderTest, StopRunsWhatIsStillQueued) {
  PipelineBuilder builder;
  ASSERT_EQ(builder.start(1), 1u);
  CountedBuild builds[16];
  for (uint64_t i = 0; i < 16; ++i) builds[i].queue(builder, i + 1, std::chrono::milliseconds(2));
  builder.stop();  // one thread, 2 ms a build: most are still queued here
  for (uint64_t i = 0; i < 16; ++i) {
    EXPECT_TRUE(builds[i].build.finished.load()) << i;
    EXPECT_EQ(builds[i].runs.load(), 1) << i;
    EXPECT_EQ(builds[i].handle, reinterpret_cast<VkPipeline>(static_cast<uintptr_t>(i + 1))) << i;
  }
  // A stopped builder starts again.
  ASSERT_EQ(builder.start(2), 2u);
  CountedBuild again;
  again.queue(builder, 99, std::chrono::microseconds(0));
  vk_backend::wait_for_build(again.build);
  EXPECT_EQ(again.handle, reinterpret_cast<VkPipeline>(uintptr_t(99)));
}

TEST(PipelineBuilderTest, WithoutThreadsABuildRunsOnTheSubmittingThread) {
  PipelineBuilder builder;  // never started
  CountedBuild build;
  build.queue(builder, 7, std::chrono::microseconds(0));
  EXPECT_TRUE(build.build.finished.load());  // done before submit returned
  EXPECT_EQ(build.thread, std::this_thread::get_id());
  EXPECT_EQ(build.handle, reinterpret_cast<VkPipeline>(uintptr_t(7)));
  // Nothing queued: the wait returns at once.
  PipelineBuild idle;
  vk_backend::wait_for_build(idle);
  EXPECT_TRUE(idle.finished.load());
}

// Switched off, a builder starts no thread and builds on the submitting thread; threads already running go on
// building until they stop, and switched on again a builder starts its threads as before.
TEST(PipelineBuilderTest, WhileThreadsAreSwitchedOffABuilderStartsNone) {
  PipelineBuilder running;
  ASSERT_EQ(running.start(1), 1u);
  PipelineBuilder::set_threads_allowed(false);
  PipelineBuilder builder;
  const uint32_t started = builder.start(3);
  EXPECT_EQ(started, 0u);
  CountedBuild build;
  build.queue(builder, 7, std::chrono::microseconds(0));
  EXPECT_TRUE(build.build.finished.load());
  EXPECT_EQ(build.thread, std::this_thread::get_id());
  CountedBuild queued;
  queued.queue(running, 8, std::chrono::microseconds(0));
  vk_backend::wait_for_build(queued.build);
  EXPECT_NE(queued.thread, std::this_thread::get_id());
  PipelineBuilder::set_threads_allowed(true);
  const uint32_t restarted = builder.start(2);
  EXPECT_EQ(restarted, 2u);
  builder.stop();
  running.stop();
}

// The threads of this process that carry the builder's name.
uint32_t named_builder_threads() {
  uint32_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kPipelineBuilderThreadName) ++count;
  }
  return count;
}

TEST(PipelineBuilderTest, BuilderThreadsCarryTheBuildersNameUntilTheyStop) {
  const uint32_t before = named_builder_threads();  // other tests' builders are all stopped
  PipelineBuilder builder;
  ASSERT_EQ(builder.start(3), 3u);
  CountedBuild build;  // the threads have named themselves once one of them has run a build
  build.queue(builder, 5, std::chrono::microseconds(0));
  vk_backend::wait_for_build(build.build);
  for (int waited = 0; named_builder_threads() != before + 3 && waited < 2000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(named_builder_threads(), before + 3);
  builder.stop();
  EXPECT_EQ(named_builder_threads(), before);
}

TEST(PipelineBuilderTest, TheDefaultThreadCountIsTheMachinesWithinTheLimit) {
  const uint32_t threads = vk_backend::default_pipeline_builder_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, kMaxPipelineBuilderThreads);
  const uint32_t hardware = std::thread::hardware_concurrency();
  if (hardware != 0 && hardware <= kMaxPipelineBuilderThreads) EXPECT_EQ(threads, hardware);
}

}  // namespace
}  // namespace qor
