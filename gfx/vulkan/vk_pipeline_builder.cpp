// The pipeline builder (see vk_pipeline_builder.h): a queue of builds and the threads that run them.
#include "gfx/vulkan/vk_pipeline_builder.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "Vulkan API";
std::atomic<bool> gThreadsAllowed{true};

void run_build(PipelineBuild* job) {
  const VkPipeline pipeline = job->build(job->owner);
  // The handle is stored, the flag raised and the waiter woken under the job's lock. A waiter takes that lock
  // before it returns (wait_for_build), so it cannot free the job while the builder still holds it.
  std::lock_guard<std::mutex> lock(job->mutex);
  *job->target = pipeline;
  job->finished.store(true, std::memory_order_release);
  job->done.notify_all();
}

}  // namespace

uint32_t PipelineBuilder::thread_count() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mThreadCount;
}

void PipelineBuilder::set_threads_allowed(bool allowed) { gThreadsAllowed.store(allowed); }

uint32_t PipelineBuilder::start(uint32_t threads) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopping = false;
  const uint32_t limit = gThreadsAllowed.load() ? kMaxPipelineBuilderThreads : 0;
  const uint32_t wanted = threads < limit ? threads : limit;
  while (mThreadCount < wanted) {
    try {
      mThreads[mThreadCount] = std::thread([this] { run(); });
    } catch (const std::exception& e) {  // no thread resource, or no memory for the thread's state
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
    // A stopping builder's threads leave once the queue is empty: a build queued then might never run.
    if (mThreadCount > 0 && !mStopping) {
      if (mTail != nullptr) mTail->next = job; else mHead = job;
      mTail = job;
      mWork.notify_one();
      return;
    }
  }
  run_build(job);
}

void PipelineBuilder::run() {
  pthread_setname_np(pthread_self(), kPipelineBuilderThreadName);  // a name only: a refusal changes nothing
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
  // Always under the job's lock, also when the flag is already up: the builder raises it while holding the lock
  // and touches the job until it lets go, and the caller may destroy the job as soon as this returns.
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done.wait(lock, [&job] { return job.finished.load(std::memory_order_acquire); });
}

uint32_t default_pipeline_builder_threads() {
  const uint32_t hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : (hardware < kMaxPipelineBuilderThreads ? hardware : kMaxPipelineBuilderThreads);
}

}  // namespace vk_backend
}  // namespace qor
