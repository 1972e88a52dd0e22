// The pipeline builder (see vk_pipeline_builder.h): a queue of builds and the threads that run them.
#include "gfx/vulkan/vk_pipeline_builder.h"

#include <system_error>

#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "Vulkan API";

void run_build(PipelineBuild* job) {
  const VkPipeline pipeline = job->build(job->owner);
  // The handle is stored and the flag raised under the job's lock, and the waiter is woken while it is held:
  // a waiter that sees the flag may destroy the job at once, and the builder touches nothing of it afterwards.
  std::lock_guard<std::mutex> lock(job->mutex);
  *job->target = pipeline;
  job->finished.store(true, std::memory_order_release);
  job->done.notify_all();
}

}  // namespace

uint32_t PipelineBuilder::start(uint32_t threads) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopping = false;
  const uint32_t wanted = threads < kMaxPipelineBuilderThreads ? threads : kMaxPipelineBuilderThreads;
  while (mThreadCount < wanted) {
    try {
      mThreads[mThreadCount] = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      QOR_LOG_WARNING(kTag, "Vulkan API: A pipeline builder thread could not start (%s); pipelines are built with %u.",
                      e.what(), mThreadCount);
      break;
    }
    ++mThreadCount;
  }
  return mThreadCount;
}

void PipelineBuilder::stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mThreadCount == 0) return;
    mStopping = true;
  }
  mWork.notify_all();
  for (uint32_t i = 0; i < mThreadCount; ++i) mThreads[i].join();
  std::lock_guard<std::mutex> lock(mMutex);
  mThreadCount = 0;
  mStopping = false;
}

void PipelineBuilder::submit(PipelineBuild* job) {
  job->finished.store(false, std::memory_order_relaxed);
  job->next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mThreadCount > 0) {
      if (mTail != nullptr) mTail->next = job; else mHead = job;
      mTail = job;
      mWork.notify_one();
      return;
    }
  }
  run_build(job);
}

void PipelineBuilder::run() {
  for (;;) {
    PipelineBuild* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWork.wait(lock, [this] { return mHead != nullptr || mStopping; });
      if (mHead == nullptr) return;  // stopping with nothing left
      job = mHead;
      mHead = job->next;
      if (mHead == nullptr) mTail = nullptr;
    }
    run_build(job);
  }
}

namespace vk_backend {

void wait_for_build(PipelineBuild& job) {
  if (job.finished.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done.wait(lock, [&job] { return job.finished.load(std::memory_order_acquire); });
}

uint32_t default_pipeline_builder_threads() {
  const uint32_t hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : (hardware < kMaxPipelineBuilderThreads ? hardware : kMaxPipelineBuilderThreads);
}

}  // namespace vk_backend
}  // namespace qor
