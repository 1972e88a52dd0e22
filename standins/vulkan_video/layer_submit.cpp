// Queues and command buffers of the video-encode layer: submissions to the application's queues go to the
// driver queue behind them, serialised; a submission with video work is split at the command buffers that hold
// it, the work before is waited for, then the video commands run on the CPU (layer_encode). Also the command
// pools of the video family (on the host family), the video commands kept per command buffer, and object names
// and private data (dropped for emulated objects).
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------------------------------------

std::vector<VideoOp> take_ops(DeviceData* d, VkCommandBuffer cb) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  return it == d->commandBuffers.end() ? std::vector<VideoOp>{} : it->second.ops;
}

bool has_video_work(DeviceData* d, const VkCommandBuffer* cbs, uint32_t count) {
  if (cbs == nullptr) return false;
  std::lock_guard<std::mutex> lock(gLock);
  for (uint32_t i = 0; i < count; ++i) {
    auto it = d->commandBuffers.find(cbs[i]);
    if (it != d->commandBuffers.end() && !it->second.ops.empty()) return true;
  }
  return false;
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* pSubmits,
                                           VkFence fence) {
  DeviceData* d = device_data(queue);
  if (d == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueSubmit(queue, count, pSubmits, fence);
  std::lock_guard<std::mutex> submitLock(*q->submitLock);
  bool video = false;
  for (uint32_t i = 0; i < count && pSubmits != nullptr; ++i) {
    video = video || has_video_work(d, pSubmits[i].pCommandBuffers, pSubmits[i].commandBufferCount);
  }
  if (!video) return d->QueueSubmit(q->real, count, pSubmits, fence);
  // Split each submission at the command buffers holding video work: what comes before goes to the
  // driver and is waited for, then the video work runs, then the rest continues.
  for (uint32_t i = 0; i < count; ++i) {
    const VkSubmitInfo& s = pSubmits[i];
    const VkFence lastFence = i + 1 == count ? fence : VK_NULL_HANDLE;
    if (!has_video_work(d, s.pCommandBuffers, s.commandBufferCount)) {
      if (VkResult r = d->QueueSubmit(q->real, 1, &s, lastFence); r != VK_SUCCESS) return r;
      continue;
    }
    const auto* timeline = find_in_chain<VkTimelineSemaphoreSubmitInfo>(
        s.pNext, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    bool waited = false;
    std::vector<VkCommandBuffer> pending;
    for (uint32_t c = 0; c < s.commandBufferCount; ++c) {
      std::vector<VideoOp> ops = take_ops(d, s.pCommandBuffers[c]);
      if (!ops.empty()) {
        VkTimelineSemaphoreSubmitInfo waitValues{};
        waitValues.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        VkSubmitInfo part{};
        part.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        if (!waited) {
          part.waitSemaphoreCount = s.waitSemaphoreCount;
          part.pWaitSemaphores = s.pWaitSemaphores;
          part.pWaitDstStageMask = s.pWaitDstStageMask;
          if (timeline != nullptr) {
            waitValues.waitSemaphoreValueCount = timeline->waitSemaphoreValueCount;
            waitValues.pWaitSemaphoreValues = timeline->pWaitSemaphoreValues;
            part.pNext = &waitValues;
          }
        }
        part.commandBufferCount = static_cast<uint32_t>(pending.size());
        part.pCommandBuffers = pending.data();
        // Nothing to hand the driver (the usual case: a command buffer of video work first, no waits): the
        // queue only needs to drain what was submitted before, which saves a round trip per frame.
        if (part.commandBufferCount != 0 || part.waitSemaphoreCount != 0) {
          if (VkResult r = d->QueueSubmit(q->real, 1, &part, VK_NULL_HANDLE); r != VK_SUCCESS) return r;
        }
        if (VkResult r = d->QueueWaitIdle(q->real); r != VK_SUCCESS) return r;
        waited = true;
        pending.clear();
        run_video_ops(d, ops);
      }
      pending.push_back(s.pCommandBuffers[c]);
    }
    VkTimelineSemaphoreSubmitInfo values{};
    values.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    VkSubmitInfo part = s;
    part.pNext = nullptr;
    if (timeline != nullptr) {
      values.signalSemaphoreValueCount = timeline->signalSemaphoreValueCount;
      values.pSignalSemaphoreValues = timeline->pSignalSemaphoreValues;
      part.pNext = &values;
    }
    if (waited) {
      part.waitSemaphoreCount = 0;
      part.pWaitSemaphores = nullptr;
      part.pWaitDstStageMask = nullptr;
    }
    part.commandBufferCount = static_cast<uint32_t>(pending.size());
    part.pCommandBuffers = pending.data();
    if (VkResult r = d->QueueSubmit(q->real, 1, &part, lastFence); r != VK_SUCCESS) return r;
  }
  if (count == 0 && fence != VK_NULL_HANDLE) return d->QueueSubmit(q->real, 0, nullptr, fence);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* pSubmits,
                                            VkFence fence) {
  DeviceData* d = device_data(queue);
  if (d == nullptr || d->QueueSubmit2 == nullptr) return VK_ERROR_DEVICE_LOST;
  LayerQueue* q = layer_queue(d, queue);
  if (q == nullptr) return d->QueueSubmit2(queue, count, pSubmits, fence);
  std::lock_guard<std::mutex> submitLock(*q->submitLock);
  auto video_in = [d](const VkSubmitInfo2& s) {
    std::vector<VkCommandBuffer> cbs;
    for (uint32_t c = 0; c < s.commandBufferInfoCount && s.pCommandBufferInfos != nullptr; ++c) {
      cbs.push_back(s.pCommandBufferInfos[c].commandBuffer);
    }
    return has_video_work(d, cbs.data(), static_cast<uint32_t>(cbs.size()));
  };
  bool video = false;
  for (uint32_t i = 0; i < count && pSubmits != nullptr; ++i) video = video || video_in(pSubmits[i]);
  if (!video) return d->QueueSubmit2(q->real, count, pSubmits, fence);
  for (uint32_t i = 0; i < count; ++i) {
    const VkSubmitInfo2& s = pSubmits[i];
    const VkFence lastFence = i + 1 == count ? fence : VK_NULL_HANDLE;
    if (!video_in(s)) {
      if (VkResult r = d->QueueSubmit2(q->real, 1, &s, lastFence); r != VK_SUCCESS) return r;
      continue;
    }
    bool waited = false;
    std::vector<VkCommandBufferSubmitInfo> pending;
    for (uint32_t c = 0; c < s.commandBufferInfoCount; ++c) {
      std::vector<VideoOp> ops = take_ops(d, s.pCommandBufferInfos[c].commandBuffer);
      if (!ops.empty()) {
        VkSubmitInfo2 part{};
        part.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        part.flags = s.flags;
        if (!waited) {
          part.waitSemaphoreInfoCount = s.waitSemaphoreInfoCount;
          part.pWaitSemaphoreInfos = s.pWaitSemaphoreInfos;
        }
        part.commandBufferInfoCount = static_cast<uint32_t>(pending.size());
        part.pCommandBufferInfos = pending.data();
        if (part.commandBufferInfoCount != 0 || part.waitSemaphoreInfoCount != 0) {  // as in QueueSubmit
          if (VkResult r = d->QueueSubmit2(q->real, 1, &part, VK_NULL_HANDLE); r != VK_SUCCESS) return r;
        }
        if (VkResult r = d->QueueWaitIdle(q->real); r != VK_SUCCESS) return r;
        waited = true;
        pending.clear();
        run_video_ops(d, ops);
      }
      pending.push_back(s.pCommandBufferInfos[c]);
    }
    VkSubmitInfo2 part = s;
    part.pNext = nullptr;
    if (waited) {
      part.waitSemaphoreInfoCount = 0;
      part.pWaitSemaphoreInfos = nullptr;
    }
    part.commandBufferInfoCount = static_cast<uint32_t>(pending.size());
    part.pCommandBufferInfos = pending.data();
    if (VkResult r = d->QueueSubmit2(q->real, 1, &part, lastFence); r != VK_SUCCESS) return r;
  }
  if (count == 0 && fence != VK_NULL_HANDLE) return d->QueueSubmit2(q->real, 0, nullptr, fence);
  return VK_SUCCESS;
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

// ---------------------------------------------------------------------------------------------------------
// Command pools and buffers
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* pInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkCommandPool* pPool) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkCommandPoolCreateInfo info = *pInfo;
  if (d->emulate && info.queueFamilyIndex == d->info.realFamilyCount) info.queueFamilyIndex = d->info.hostFamily;
  return d->CreateCommandPool(device, &info, pAllocator, pPool);
}

void forget_pool(DeviceData* d, VkCommandPool pool, bool erase) {
  std::lock_guard<std::mutex> lock(gLock);
  for (auto it = d->commandBuffers.begin(); it != d->commandBuffers.end();) {
    if (it->second.pool != pool) {
      ++it;
    } else if (erase) {
      it = d->commandBuffers.erase(it);
    } else {
      it->second.ops.clear();
      ++it;
    }
  }
}

VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice device, VkCommandPool pool,
                                              const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  forget_pool(d, pool, true);
  d->DestroyCommandPool(device, pool, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL ResetCommandPool(VkDevice device, VkCommandPool pool,
                                                VkCommandPoolResetFlags flags) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  forget_pool(d, pool, false);
  return d->ResetCommandPool(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pInfo,
                                                      VkCommandBuffer* pBuffers) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->AllocateCommandBuffers(device, pInfo, pBuffers);
  if (r != VK_SUCCESS || !d->emulate) return r;
  std::lock_guard<std::mutex> lock(gLock);
  for (uint32_t i = 0; i < pInfo->commandBufferCount; ++i) {
    d->commandBuffers[pBuffers[i]] = CommandBufferState{pInfo->commandPool, {}};
  }
  return r;
}

VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, uint32_t count,
                                              const VkCommandBuffer* pBuffers) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (uint32_t i = 0; i < count && pBuffers != nullptr; ++i) d->commandBuffers.erase(pBuffers[i]);
  }
  d->FreeCommandBuffers(device, pool, count, pBuffers);
}

void clear_ops(DeviceData* d, VkCommandBuffer cb) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  if (it != d->commandBuffers.end()) it->second.ops.clear();
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  clear_ops(d, cb);
  return d->BeginCommandBuffer(cb, pInfo);
}

VKAPI_ATTR VkResult VKAPI_CALL ResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  clear_ops(d, cb);
  return d->ResetCommandBuffer(cb, flags);
}

void record(DeviceData* d, VkCommandBuffer cb, VideoOp op) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  if (it == d->commandBuffers.end()) {
    report("video command recorded into an unknown command buffer; ignored.");
    return;
  }
  it->second.ops.push_back(std::move(op));
}

}  // namespace qor::video_layer
