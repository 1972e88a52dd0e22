// Queues of the video-encode layer: submissions to the application's queues go to the driver queue behind
// them, serialised. A submission is checked first (the contract checks of layer_checks) and refused whole when
// it breaks a rule; then it goes to the driver (cut where a video run must finish before the command buffers
// after it), and each run of video commands in it runs on the CPU (layer_encode) once the driver reached the
// run's place: video commands keep their order with the driver's commands around them. Also queue labels,
// object names and private data (dropped for emulated objects).
#include <chrono>
#include <thread>
#include <type_traits>

#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------------------------------------

// What a submitted command buffer holds for the layer, copied under the lock.
struct SubmittedBuffer {
  uint32_t family = 0;
  std::vector<VideoOp> ops;
  std::vector<VideoRun> runs;
  std::vector<OwnershipEvent> accesses;
  std::string violation;
};

std::vector<SubmittedBuffer> submitted_buffers(DeviceData* d, const std::vector<VkCommandBuffer>& cbs) {
  std::vector<SubmittedBuffer> out;
  std::lock_guard<std::mutex> lock(gLock);
  for (VkCommandBuffer cb : cbs) {
    auto it = d->commandBuffers.find(cb);
    if (it == d->commandBuffers.end()) {
      out.emplace_back();  // one entry per command buffer, so indices match the submission's
      continue;
    }
    const CommandBufferState& s = it->second;
    out.push_back(SubmittedBuffer{s.family, s.ops, s.runs, s.accesses, s.violation});
  }
  return out;
}

// Checks a submission before anything of it runs: rules broken while recording, the rate control each coding
// scope begins with, and queue-family ownership. False (after reporting) when one is broken.
bool check_submission(DeviceData* d, const std::vector<SubmittedBuffer>& buffers) {
  std::vector<const std::vector<VideoOp>*> ops;
  std::vector<RecordedAccesses> accesses;
  for (const SubmittedBuffer& b : buffers) {
    if (!b.violation.empty()) {
      report_violation(d->instance, "QOR-video-layer-refused-submission",
                       "a command buffer that broke a rule while it was recorded is submitted: " + b.violation);
      return false;
    }
    ops.push_back(&b.ops);
    accesses.push_back(RecordedAccesses{b.family, &b.accesses});
  }
  std::string error = check_rate_control(d, ops);
  if (!error.empty()) {
    report_violation(d->instance, "VUID-vkCmdBeginVideoCodingKHR-pBeginInfo-08253", error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(gLock);
    error = apply_ownership(&d->owners, accesses);
  }
  if (!error.empty()) {
    report_violation(d->instance, "VUID-VkImageMemoryBarrier2-image-queue-family-ownership", error);
    return false;
  }
  return true;
}

// Waits until the driver sets `event`; false when it does not within a minute (the submission waits for work
// that was never submitted) or the device is lost.
bool wait_for_driver(DeviceData* d, VkEvent event) {
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t polls = 0;; ++polls) {
    const VkResult status = d->GetEventStatus(d->device, event);
    if (status == VK_EVENT_SET) return true;
    if (status != VK_EVENT_RESET) return false;
    if (polls < 256) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return false;
    }
  }
}

// Runs one run of video commands of `b`.
void run_once(DeviceData* d, const SubmittedBuffer& b, const VideoRun& run) {
  const std::vector<VideoOp> part(b.ops.begin() + run.first, b.ops.begin() + run.first + run.count);
  run_video_ops(d, part);
}

// Runs the placed runs of buffers [first, last) in order, each once the driver reached it; `*lost` when the
// driver does not get there (the runs left do not run).
void run_placed(DeviceData* d, const std::vector<SubmittedBuffer>& buffers, size_t first, size_t last, bool* lost) {
  for (size_t i = first; i < last; ++i) {
    for (const VideoRun& run : buffers[i].runs) {
      if (run.leading) continue;
      if (!*lost && !wait_for_driver(d, run.reached)) {
        report("the driver did not reach a video command of a submission (does it wait for work never "
               "submitted?); its video commands do not run.");
        *lost = true;
      }
      if (!*lost) run_once(d, buffers[i], run);
    }
  }
}

bool has_leading_run(const SubmittedBuffer& b) { return !b.runs.empty() && b.runs.front().leading; }

// Where a submission is cut: before a command buffer with a leading run (it runs once what comes before is done)
// and after one with a placed run (what comes after must not start before it ran).
std::vector<bool> cuts_before(const std::vector<SubmittedBuffer>& buffers) {
  std::vector<bool> cut(buffers.size() + 1, false);
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (has_leading_run(buffers[i])) cut[i] = true;
    const bool placed = !buffers[i].runs.empty() && !buffers[i].runs.back().leading;
    if (placed) cut[i + 1] = true;
  }
  return cut;
}

// The parts of one batch: [begin, end) of its command buffers, whether the part is the batch's first (it takes
// the waits) and last (it takes the signals).
struct BatchPart {
  uint32_t begin, end;
  bool first, last;
};
std::vector<BatchPart> batch_parts(const std::vector<bool>& cutBefore, size_t flat, uint32_t count) {
  std::vector<BatchPart> parts;
  uint32_t begin = 0;
  for (uint32_t c = 1; c <= count; ++c) {
    if (c == count || cutBefore[flat + c]) {
      parts.push_back(BatchPart{begin, c, begin == 0, c == count});
      begin = c;
    }
  }
  if (count == 0) parts.push_back(BatchPart{0, 0, true, true});
  return parts;
}

// One part of a batch as the driver's submission: the batch's waits on its first part, its signals (and the
// fence of the whole submission) on its last.
struct DriverPart {
  VkSubmitInfo info{};
  VkTimelineSemaphoreSubmitInfo values{};
};
void make_part(const VkSubmitInfo& s, const BatchPart& p, bool waits, DriverPart* out) {
  const auto* timeline =
      find_in_chain<VkTimelineSemaphoreSubmitInfo>(s.pNext, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
  out->info = {};
  out->info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  out->values = {};
  out->values.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
  if (waits) {
    out->info.waitSemaphoreCount = s.waitSemaphoreCount;
    out->info.pWaitSemaphores = s.pWaitSemaphores;
    out->info.pWaitDstStageMask = s.pWaitDstStageMask;
    if (timeline != nullptr) {
      out->values.waitSemaphoreValueCount = timeline->waitSemaphoreValueCount;
      out->values.pWaitSemaphoreValues = timeline->pWaitSemaphoreValues;
    }
  }
  if (p.last) {
    out->info.signalSemaphoreCount = s.signalSemaphoreCount;
    out->info.pSignalSemaphores = s.pSignalSemaphores;
    if (timeline != nullptr) {
      out->values.signalSemaphoreValueCount = timeline->signalSemaphoreValueCount;
      out->values.pSignalSemaphoreValues = timeline->pSignalSemaphoreValues;
    }
  }
  if (timeline != nullptr) out->info.pNext = &out->values;
  out->info.commandBufferCount = p.end - p.begin;
  out->info.pCommandBuffers = s.pCommandBuffers + p.begin;
}
VkResult submit_part(DeviceData* d, LayerQueue* q, const DriverPart& part, VkFence fence) {
  return d->QueueSubmit(q->real, 1, &part.info, fence);
}
uint32_t batch_size(const VkSubmitInfo& s) { return s.commandBufferCount; }
bool has_waits(const VkSubmitInfo& s) { return s.waitSemaphoreCount != 0; }

struct DriverPart2 {
  VkSubmitInfo2 info{};
};
void make_part(const VkSubmitInfo2& s, const BatchPart& p, bool waits, DriverPart2* out) {
  out->info = {};
  out->info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
  out->info.flags = s.flags;
  if (waits) {
    out->info.waitSemaphoreInfoCount = s.waitSemaphoreInfoCount;
    out->info.pWaitSemaphoreInfos = s.pWaitSemaphoreInfos;
  }
  if (p.last) {
    out->info.signalSemaphoreInfoCount = s.signalSemaphoreInfoCount;
    out->info.pSignalSemaphoreInfos = s.pSignalSemaphoreInfos;
  }
  out->info.commandBufferInfoCount = p.end - p.begin;
  out->info.pCommandBufferInfos = s.pCommandBufferInfos + p.begin;
}
VkResult submit_part(DeviceData* d, LayerQueue* q, const DriverPart2& part, VkFence fence) {
  return d->QueueSubmit2(q->real, 1, &part.info, fence);
}
uint32_t batch_size(const VkSubmitInfo2& s) { return s.commandBufferInfoCount; }
bool has_waits(const VkSubmitInfo2& s) { return s.waitSemaphoreInfoCount != 0; }

// A submission cut into parts (see cuts_before). Before a part that opens with a leading run, the queue drains
// (the batch's waits go first, alone) and the run runs; then the part goes to the driver and its placed runs run
// as the driver reaches them.
template <typename SubmitInfo, typename Part>
VkResult submit_in_parts(DeviceData* d, LayerQueue* q, uint32_t count, const SubmitInfo* pSubmits, VkFence fence,
                         const std::vector<SubmittedBuffer>& buffers, const std::vector<bool>& cutBefore) {
  bool lost = false;
  size_t flat = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const SubmitInfo& s = pSubmits[i];
    for (const BatchPart& p : batch_parts(cutBefore, flat, batch_size(s))) {
      bool waits = p.first;
      if (p.end > p.begin && has_leading_run(buffers[flat + p.begin])) {
        if (waits && has_waits(s)) {
          Part only;
          make_part(s, BatchPart{p.begin, p.begin, true, false}, true, &only);
          if (VkResult r = submit_part(d, q, only, VK_NULL_HANDLE); r != VK_SUCCESS) return r;
        }
        waits = false;
        if (VkResult r = d->QueueWaitIdle(q->real); r != VK_SUCCESS) return r;
        run_once(d, buffers[flat + p.begin], buffers[flat + p.begin].runs.front());
      }
      Part part;
      make_part(s, p, waits, &part);
      const VkFence partFence = i + 1 == count && p.last ? fence : VK_NULL_HANDLE;
      if (VkResult r = submit_part(d, q, part, partFence); r != VK_SUCCESS) return r;
      run_placed(d, buffers, flat + p.begin, flat + p.end, &lost);
    }
    flat += batch_size(s);
  }
  return lost ? VK_ERROR_DEVICE_LOST : VK_SUCCESS;
}

// Checks a submission, then hands it to the driver (whole, or in parts where video runs must run between its
// command buffers) and runs its video commands, each in its place among the driver's commands. Returns once
// every video command ran.
template <typename SubmitInfo, typename Part>
VkResult submit_and_run_video(DeviceData* d, LayerQueue* q, uint32_t count, const SubmitInfo* pSubmits,
                              VkFence fence, const std::vector<VkCommandBuffer>& cbs) {
  const std::vector<SubmittedBuffer> buffers = submitted_buffers(d, cbs);
  if (!check_submission(d, buffers)) return VK_ERROR_VALIDATION_FAILED_EXT;
  bool video = false;
  for (const SubmittedBuffer& b : buffers) {
    for (const VideoRun& run : b.runs) {
      video = true;
      if (!run.leading) d->ResetEvent(d->device, run.reached);
    }
  }
  const std::vector<bool> cutBefore = cuts_before(buffers);
  if (std::find(cutBefore.begin(), cutBefore.end(), true) != cutBefore.end()) {
    return submit_in_parts<SubmitInfo, Part>(d, q, count, pSubmits, fence, buffers, cutBefore);
  }
  VkResult r = VK_SUCCESS;
  if constexpr (std::is_same_v<SubmitInfo, VkSubmitInfo>) {
    r = d->QueueSubmit(q->real, count, pSubmits, fence);
  } else {
    r = d->QueueSubmit2(q->real, count, pSubmits, fence);
  }
  if (r != VK_SUCCESS || !video) return r;
  bool lost = false;
  run_placed(d, buffers, 0, buffers.size(), &lost);
  return lost ? VK_ERROR_DEVICE_LOST : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* pSubmits,
                                           VkFence fence) {
  DeviceData* d = device_data(queue);
  if (d == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueSubmit(queue, count, pSubmits, fence);
  std::lock_guard<std::mutex> submitLock(*q->submitLock);
  std::vector<VkCommandBuffer> cbs;
  for (uint32_t i = 0; i < count && pSubmits != nullptr; ++i) {
    const VkSubmitInfo& s = pSubmits[i];
    if (s.pCommandBuffers != nullptr) cbs.insert(cbs.end(), s.pCommandBuffers, s.pCommandBuffers + s.commandBufferCount);
  }
  return submit_and_run_video<VkSubmitInfo, DriverPart>(d, q, count, pSubmits, fence, cbs);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* pSubmits,
                                            VkFence fence) {
  DeviceData* d = device_data(queue);
  if (d == nullptr || d->QueueSubmit2 == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueSubmit2(queue, count, pSubmits, fence);
  std::lock_guard<std::mutex> submitLock(*q->submitLock);
  std::vector<VkCommandBuffer> cbs;
  for (uint32_t i = 0; i < count && pSubmits != nullptr; ++i) {
    const VkSubmitInfo2& s = pSubmits[i];
    for (uint32_t c = 0; c < s.commandBufferInfoCount && s.pCommandBufferInfos != nullptr; ++c) {
      cbs.push_back(s.pCommandBufferInfos[c].commandBuffer);
    }
  }
  return submit_and_run_video<VkSubmitInfo2, DriverPart2>(d, q, count, pSubmits, fence, cbs);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue queue) {
  DeviceData* d = device_data(queue);
  if (d == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueWaitIdle(queue);
  std::lock_guard<std::mutex> lock(*q->submitLock);
  return d->QueueWaitIdle(q->real);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueBindSparse(VkQueue queue, uint32_t count, const VkBindSparseInfo* pInfo,
                                               VkFence fence) {
  DeviceData* d = device_data(queue);
  if (d == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueBindSparse(queue, count, pInfo, fence);
  std::lock_guard<std::mutex> lock(*q->submitLock);
  return d->QueueBindSparse(q->real, count, pInfo, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pInfo) {
  DeviceData* d = device_data(queue);
  if (d == nullptr || d->QueuePresentKHR == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueuePresentKHR(queue, pInfo);
  std::lock_guard<std::mutex> lock(*q->submitLock);
  return d->QueuePresentKHR(q->real, pInfo);
}

VKAPI_ATTR void VKAPI_CALL QueueBeginDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* pLabel) {
  DeviceData* d = device_data(queue);
  if (d != nullptr && d->QueueBeginDebugUtilsLabelEXT != nullptr) {
    d->QueueBeginDebugUtilsLabelEXT(real_queue(d, queue), pLabel);
  }
}

VKAPI_ATTR void VKAPI_CALL QueueEndDebugUtilsLabelEXT(VkQueue queue) {
  DeviceData* d = device_data(queue);
  if (d != nullptr && d->QueueEndDebugUtilsLabelEXT != nullptr) d->QueueEndDebugUtilsLabelEXT(real_queue(d, queue));
}

VKAPI_ATTR void VKAPI_CALL QueueInsertDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* pLabel) {
  DeviceData* d = device_data(queue);
  if (d != nullptr && d->QueueInsertDebugUtilsLabelEXT != nullptr) {
    d->QueueInsertDebugUtilsLabelEXT(real_queue(d, queue), pLabel);
  }
}

// Object names, tags and private data of emulated objects stay with the layer (they are dropped); queues
// are named through the driver queue.
bool is_emulated_object(DeviceData* d, VkObjectType type, uint64_t handle) {
  std::lock_guard<std::mutex> lock(gLock);
  switch (type) {
    case VK_OBJECT_TYPE_VIDEO_SESSION_KHR:
      return d->sessions.count(reinterpret_cast<VkVideoSessionKHR>(handle)) != 0;
    case VK_OBJECT_TYPE_VIDEO_SESSION_PARAMETERS_KHR:
      return d->parameters.count(reinterpret_cast<VkVideoSessionParametersKHR>(handle)) != 0;
    case VK_OBJECT_TYPE_QUERY_POOL:
      return d->queryPools.count(reinterpret_cast<VkQueryPool>(handle)) != 0;
    case VK_OBJECT_TYPE_IMAGE_VIEW:
      return d->emulatedViews.count(reinterpret_cast<VkImageView>(handle)) != 0;
    default:
      return false;
  }
}

uint64_t driver_object(DeviceData* d, VkObjectType type, uint64_t handle) {
  if (type != VK_OBJECT_TYPE_QUEUE) return handle;
  return reinterpret_cast<uint64_t>(real_queue(d, reinterpret_cast<VkQueue>(handle)));
}

VKAPI_ATTR VkResult VKAPI_CALL SetDebugUtilsObjectNameEXT(VkDevice device,
                                                          const VkDebugUtilsObjectNameInfoEXT* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || d->SetDebugUtilsObjectNameEXT == nullptr) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (is_emulated_object(d, pInfo->objectType, pInfo->objectHandle)) return VK_SUCCESS;
  VkDebugUtilsObjectNameInfoEXT info = *pInfo;
  info.objectHandle = driver_object(d, info.objectType, info.objectHandle);
  return d->SetDebugUtilsObjectNameEXT(device, &info);
}

VKAPI_ATTR VkResult VKAPI_CALL SetDebugUtilsObjectTagEXT(VkDevice device,
                                                         const VkDebugUtilsObjectTagInfoEXT* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || d->SetDebugUtilsObjectTagEXT == nullptr) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (is_emulated_object(d, pInfo->objectType, pInfo->objectHandle)) return VK_SUCCESS;
  VkDebugUtilsObjectTagInfoEXT info = *pInfo;
  info.objectHandle = driver_object(d, info.objectType, info.objectHandle);
  return d->SetDebugUtilsObjectTagEXT(device, &info);
}

VKAPI_ATTR VkResult VKAPI_CALL SetPrivateData(VkDevice device, VkObjectType type, uint64_t handle,
                                              VkPrivateDataSlot slot, uint64_t data) {
  DeviceData* d = device_data(device);
  if (d == nullptr || d->SetPrivateData == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (is_emulated_object(d, type, handle)) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return d->SetPrivateData(device, type, driver_object(d, type, handle), slot, data);
}

VKAPI_ATTR void VKAPI_CALL GetPrivateData(VkDevice device, VkObjectType type, uint64_t handle,
                                          VkPrivateDataSlot slot, uint64_t* pData) {
  DeviceData* d = device_data(device);
  if (d == nullptr || d->GetPrivateData == nullptr || pData == nullptr) return;
  if (is_emulated_object(d, type, handle)) {
    *pData = 0;
    return;
  }
  d->GetPrivateData(device, type, driver_object(d, type, handle), slot, pData);
}

}  // namespace qor::video_layer
