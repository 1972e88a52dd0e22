// Command pools and buffers of the video-encode layer: pools of the video family are made on the host family
// (each pool remembers the application's family); a command buffer keeps the video commands recorded into it,
// grouped in runs, each placed in the driver's command buffer by a pair of events (see start_run), and the
// accesses to exclusive resources and the rule broken while it was recorded, for the checks at submission.
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Command pools and buffers
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* pInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkCommandPool* pPool) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkCommandPoolCreateInfo info = *pInfo;
  if (d->emulate && info.queueFamilyIndex == d->info.realFamilyCount) info.queueFamilyIndex = d->info.hostFamily;
  const VkResult r = d->CreateCommandPool(device, &info, pAllocator, pPool);
  if (r == VK_SUCCESS && d->emulate && pPool != nullptr) {
    std::lock_guard<std::mutex> lock(gLock);
    d->commandPoolFamilies[*pPool] = pInfo->queueFamilyIndex;
  }
  return r;
}

// What a command buffer recorded for the layer, forgotten when it is reset or begun again (its events stay).
void clear_recording(CommandBufferState* s) {
  s->ops.clear();
  s->runs.clear();
  s->inScope = false;
  s->runOpen = false;
  s->violation.clear();
  s->accesses.clear();
  s->scopeSession = VK_NULL_HANDLE;
  s->scopeReferenceImage = VK_NULL_HANDLE;
  s->workSeen = false;
}

void destroy_events(DeviceData* d, std::vector<VkEvent>* events) {
  for (VkEvent e : *events) d->DestroyEvent(d->device, e, nullptr);
  events->clear();
}

void forget_pool(DeviceData* d, VkCommandPool pool, bool erase) {
  std::vector<VkEvent> events;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (auto it = d->commandBuffers.begin(); it != d->commandBuffers.end();) {
      if (it->second.pool != pool) {
        ++it;
      } else if (erase) {
        events.insert(events.end(), it->second.events.begin(), it->second.events.end());
        it = d->commandBuffers.erase(it);
      } else {
        clear_recording(&it->second);
        ++it;
      }
    }
    if (erase) d->commandPoolFamilies.erase(pool);
  }
  destroy_events(d, &events);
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
  auto family = d->commandPoolFamilies.find(pInfo->commandPool);
  for (uint32_t i = 0; i < pInfo->commandBufferCount; ++i) {
    CommandBufferState state;
    state.pool = pInfo->commandPool;
    state.family = family == d->commandPoolFamilies.end() ? 0 : family->second;
    d->commandBuffers[pBuffers[i]] = std::move(state);
  }
  return r;
}

VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, uint32_t count,
                                              const VkCommandBuffer* pBuffers) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  std::vector<VkEvent> events;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (uint32_t i = 0; i < count && pBuffers != nullptr; ++i) {
      auto it = d->commandBuffers.find(pBuffers[i]);
      if (it == d->commandBuffers.end()) continue;
      events.insert(events.end(), it->second.events.begin(), it->second.events.end());
      d->commandBuffers.erase(it);
    }
  }
  d->FreeCommandBuffers(device, pool, count, pBuffers);
  destroy_events(d, &events);
}

void clear_ops(DeviceData* d, VkCommandBuffer cb) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  if (it != d->commandBuffers.end()) clear_recording(&it->second);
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

// Starts a run of video commands at the current place of the command buffer. A leading run (no work before
// it) needs nothing in the driver's command buffer; a placed one gets "reached": the driver makes its earlier
// work visible to the host and sets it, and the layer runs the run from there (see layer_submit).
bool start_run(DeviceData* d, VkCommandBuffer cb, CommandBufferState* s) {
  VideoRun run;
  run.first = s->ops.size();
  run.leading = !s->workSeen;
  if (!run.leading) {
    size_t placed = 0;
    for (const VideoRun& r : s->runs) placed += r.leading ? 0 : 1;
    if (s->events.size() <= placed) {
      VkEventCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
      VkEvent event = VK_NULL_HANDLE;
      if (d->CreateEvent(d->device, &info, nullptr, &event) != VK_SUCCESS) return false;
      s->events.push_back(event);
    }
    run.reached = s->events[placed];
    VkMemoryBarrier toHost{};
    toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    toHost.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT;
    d->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                          nullptr, 0, nullptr);
    d->CmdSetEvent(cb, run.reached, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  }
  s->runs.push_back(run);
  s->runOpen = true;
  return true;
}

void record(DeviceData* d, VkCommandBuffer cb, VideoOp op) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  if (it == d->commandBuffers.end()) {
    report("video command recorded into an unknown command buffer; ignored.");
    return;
  }
  CommandBufferState& s = it->second;
  if (!s.runOpen && !start_run(d, cb, &s)) {
    s.violation = "the layer could not make the events that place a video command";
    report("cannot create the events that place a video command; the command buffer is refused.");
    return;
  }
  const VideoOp::Kind kind = op.kind;
  s.ops.push_back(std::move(op));
  ++s.runs.back().count;
  if (kind == VideoOp::Kind::Begin) s.inScope = true;
  if (kind == VideoOp::Kind::End) s.inScope = false;
}

// A driver command that does work (copies, clears, dispatches, render passes, secondary command buffers): the
// next video command starts a new run. Work after a placed run cannot be held back until the run ran (a
// command buffer cannot wait for the host: an event the host sets must not be waited on by a pending command
// buffer), so the command buffer is refused rather than run out of order. Barriers, state and queries do no work
// on what video commands use and do not separate runs.
void work_recorded(DeviceData* d, VkCommandBuffer cb) {
  bool placedBefore = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->commandBuffers.find(cb);
    if (it == d->commandBuffers.end()) return;
    CommandBufferState& s = it->second;
    s.runOpen = false;
    s.workSeen = true;
    placedBefore = !s.runs.empty() && !s.runs.back().leading && s.violation.empty();
  }
  if (placedBefore) {
    note_violation(d, cb, "QOR-video-layer-video-between-work",
                   "video commands recorded between driver commands that do work in one command buffer: the layer "
                   "runs them on the CPU and cannot hold the work after them back; end the command buffer after "
                   "them or begin one with them");
  }
}

void note_access(DeviceData* d, VkCommandBuffer cb, const OwnershipEvent& event) {
  std::lock_guard<std::mutex> lock(gLock);
  bool exclusive = false;  // only exclusive images and buffers the layer knows have an owner
  if (event.image) {
    auto image = d->images.find(reinterpret_cast<VkImage>(event.resource));
    exclusive = image != d->images.end() && image->second.exclusive;
  } else {
    auto buffer = d->buffers.find(reinterpret_cast<VkBuffer>(event.resource));
    exclusive = buffer != d->buffers.end() && buffer->second.exclusive;
  }
  auto it = d->commandBuffers.find(cb);
  if (exclusive && it != d->commandBuffers.end()) it->second.accesses.push_back(event);
}

uint32_t command_buffer_family(DeviceData* d, VkCommandBuffer cb) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  return it == d->commandBuffers.end() ? OwnershipState::kNone : it->second.family;
}

void note_violation(DeviceData* d, VkCommandBuffer cb, const char* id, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->commandBuffers.find(cb);
    if (it != d->commandBuffers.end() && it->second.violation.empty()) it->second.violation = message;
  }
  report_violation(d->instance, id, message);
}
// ---------------------------------------------------------------------------------------------------------
// Driver commands that do work, watched only for where video runs end
// ---------------------------------------------------------------------------------------------------------

#define QOR_WORK_COMMAND(name, params, args)          \
  VKAPI_ATTR void VKAPI_CALL name params {            \
    DeviceData* d = device_data(cb);                  \
    if (d == nullptr || d->name == nullptr) return;   \
    work_recorded(d, cb);                             \
    d->name args;                                     \
  }
QOR_WORK_COMMANDS(QOR_WORK_COMMAND)
#undef QOR_WORK_COMMAND

}  // namespace qor::video_layer
