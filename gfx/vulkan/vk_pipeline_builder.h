// Pipelines built off the creating thread. A driver compiles a pipeline's shaders when the pipeline is created,
// and a renderer creates its pipelines one after the other at start-up; the device's builder threads take the
// vkCreate*Pipelines calls so that those compilations run side by side while the creating thread goes on.
//
// Rules of use:
// - A PipelineBuild lives inside the record whose pipeline it makes. submit() queues it; the builder then
//   calls `build(owner)` once on a builder thread and stores the handle (null when the build failed, after
//   the build's own report) in `*target`.
// - Everything the build reads is set before submit() and left alone until the build has finished: wait
//   (wait_for_build) before using the handle, and before destroying the record or anything the build reads.
// - stop() runs whatever is still queued and joins the threads; the device stops its builder before it is
//   destroyed. A builder without threads (never started, stopping, or none could start) builds on the
//   submitting thread.
// - start and stop belong to the device's owner; submit and the waits may come from any thread.
// - A process that is ending switches builder threads off (set_threads_allowed(false)): start then starts none,
//   so the builds of a device created afterwards run on the submitting thread and no thread outlives its joiner.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qor {

struct PipelineBuild {
  VkPipeline (*build)(void* owner) = nullptr;
  void* owner = nullptr;
  VkPipeline* target = nullptr;
  // True while nothing is queued or once the build has stored its handle.
  std::atomic<bool> finished{true};
  std::mutex mutex;
  std::condition_variable done;
  PipelineBuild* next = nullptr;  // the builder's queue
};

inline constexpr uint32_t kMaxPipelineBuilderThreads = 8;
// The name every builder thread carries (as the system shows it, e.g. /proc/self/task/*/comm).
inline constexpr const char* kPipelineBuilderThreadName = "qor-pipelines";

class PipelineBuilder {
 public:
  PipelineBuilder() = default;
  PipelineBuilder(const PipelineBuilder&) = delete;
  PipelineBuilder& operator=(const PipelineBuilder&) = delete;
  ~PipelineBuilder() { stop(); }

  // Starts up to `threads` builder threads (at most kMaxPipelineBuilderThreads; none while threads are switched
  // off); the number running.
  uint32_t start(uint32_t threads);
  // Process-wide, for every builder: whether start may start threads (on until switched off). Threads already
  // running are left alone.
  static void set_threads_allowed(bool allowed);
  void stop();
  // Queues `job` (build, owner and target set); builds it at once when the builder has no thread.
  void submit(PipelineBuild* job);
  uint32_t thread_count();

 private:
  void run();

  std::mutex mMutex;
  std::condition_variable mWork;
  PipelineBuild* mHead = nullptr;
  PipelineBuild* mTail = nullptr;
  bool mStopping = false;
  std::thread mThreads[kMaxPipelineBuilderThreads];
  uint32_t mThreadCount = 0;
};

namespace vk_backend {

// Blocks until `job` has stored its handle (at once when nothing is queued).
void wait_for_build(PipelineBuild& job);

// The builder threads a device starts: the machine's hardware threads, at most kMaxPipelineBuilderThreads.
uint32_t default_pipeline_builder_threads();

}  // namespace vk_backend
}  // namespace qor
