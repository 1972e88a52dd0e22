// The video-encode layer as the loader sees it: a layer (test tooling, never part of a module) that gives a
// driver without video hardware an H.264 encode queue. Here the instance and device chain (creation links the
// next layer; the device gets the driver's queues for the emulated families, each application queue its own
// dispatchable object on a driver queue) and the entry-point tables the loader asks through. The concerns are
// in files of their own: capability queries (layer_capabilities), queues and submission (layer_submit),
// pictures and barriers (layer_pictures), sessions and parameters (layer_sessions), the x264 encode
// (layer_encode) and the encode-feedback query (layer_feedback); their shared records are in layer_state.h.
#include "standins/vulkan_video/layer_state.h"

#define QOR_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace qor::video_layer {

// Guards gInstances, gDevices and the maps reached through their records (physicalDevices,
// messengers, queues). The functions shown here hold it only around map access and release it
// before calling down the chain.
std::mutex gLock;
// Keyed by dispatch_key of the instance handle the next layer returned. The record stays owned
// here until DestroyInstance moves it out.
std::unordered_map<void*, std::unique_ptr<InstanceData>> gInstances;
// Keyed by dispatch_key of the device. DestroyDevice takes the record out under gLock and tears it
// down after releasing the lock.
std::unordered_map<void*, std::unique_ptr<DeviceData>> gDevices;

// ---------------------------------------------------------------------------------------------------------
// Instance level
// ---------------------------------------------------------------------------------------------------------

// Reads (once) what the layer needs of a physical device. Called without gLock held.
PhysicalDeviceInfo physical_device_info(InstanceData* inst, VkPhysicalDevice pd) {
  {
    // A cached entry is returned at once. The lock is dropped before the driver queries below, so
    // no lock is held while calling into the next layer.
    std::lock_guard<std::mutex> lock(gLock);
    auto it = inst->physicalDevices.find(pd);
    if (it != inst->physicalDevices.end()) return it->second;
  }
  PhysicalDeviceInfo info;
  uint32_t count = 0;
  // Two-call enumeration: first the count, then the data. The resize keeps only what the second
  // call actually wrote, in case the count shrank between the calls.
  inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  if (count > 0) inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, exts.data());
  exts.resize(count);
  bool hasVideo = false;
  for (const auto& e : exts) {
    // A driver that already exposes the video-queue extension never gets emulation. The layer then
    // passes its device through untouched.
    if (std::strcmp(e.extensionName, VK_KHR_VIDEO_QUEUE_EXTENSION_NAME) == 0) hasVideo = true;
  }
  uint32_t familyCount = 0;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  if (familyCount > 0) inst->GetPhysicalDeviceQueueFamilyProperties(pd, &familyCount, families.data());
  families.resize(familyCount);
  info.realFamilyCount = familyCount;
  // UINT32_MAX stands for "no host family yet" and stays so if no family qualifies.
  info.hostFamily = UINT32_MAX;
  for (uint32_t i = 0; i < familyCount; ++i) {
    info.realQueueCounts.push_back(families[i].queueCount);
    // The host family is the first family with graphics and at least one queue. For example,
    // families {compute-only, graphics with 16 queues, transfer} give hostFamily 1.
    if (info.hostFamily == UINT32_MAX && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 &&
        families[i].queueCount > 0) {
      info.hostFamily = i;
    }
  }
  // Emulation needs both conditions: no native video queues, and a graphics family to carry the
  // video work.
  info.emulate = !hasVideo && info.hostFamily != UINT32_MAX;
  VkPhysicalDeviceMemoryProperties memory{};
  inst->GetPhysicalDeviceMemoryProperties(pd, &memory);
  // One bit per memory type. For example, 11 types give (1<<11)-1 = 0x7FF. With 32 types the shift
  // would overflow, so all 32 bits are set directly.
  info.memoryTypeBits = memory.memoryTypeCount >= 32 ? 0xFFFFFFFFu : (1u << memory.memoryTypeCount) - 1u;
  // Stored under the lock. Two threads that both miss the cache compute the same info, and the
  // later write simply stands.
  std::lock_guard<std::mutex> lock(gLock);
  inst->physicalDevices[pd] = info;
  return info;
}

// ---------------------------------------------------------------------------------------------------------
// Instance entry points
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                              const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
  if (pCreateInfo == nullptr || pInstance == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The loader may place several VkLayerInstanceCreateInfo entries in pNext. Only the one whose
  // function is VK_LAYER_LINK_INFO carries the next layer's lookups, so the others are skipped.
  auto* chain = const_cast<VkLayerInstanceCreateInfo*>(
      find_in_chain<VkLayerInstanceCreateInfo>(pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO));
  while (chain != nullptr && chain->function != VK_LAYER_LINK_INFO) {
    chain = const_cast<VkLayerInstanceCreateInfo*>(
        find_in_chain<VkLayerInstanceCreateInfo>(chain->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO));
  }
  if (chain == nullptr || chain->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Both lookups are read before the link is advanced, since advancing replaces pLayerInfo with
  // the next layer's entry.
  PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_GetPhysicalDeviceProcAddr gpdpa = chain->u.pLayerInfo->pfnNextGetPhysicalDeviceProcAddr;
  // vkCreateInstance is asked for with a null instance, as global functions are.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The link must be advanced before calling down, so the next layer finds its own link info in
  // the same create-info.
  chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
  VkResult result = create(pCreateInfo, pAllocator, pInstance);
  // On failure nothing is recorded, so the handle never enters gInstances.
  if (result != VK_SUCCESS) return result;
  auto data = std::make_unique<InstanceData>();
  data->instance = *pInstance;
  data->gipa = gipa;
  data->gpdpa = gpdpa;
// Each QOR_LOAD(X) fills data->X with the next layer's vkX. A function the next layer lacks leaves
// its pointer null.
#define QOR_LOAD(name) data->name = reinterpret_cast<PFN_vk##name>(gipa(*pInstance, "vk" #name));
  QOR_LOAD(DestroyInstance)
  QOR_LOAD(EnumeratePhysicalDevices)
  QOR_LOAD(EnumerateDeviceExtensionProperties)
  QOR_LOAD(GetPhysicalDeviceQueueFamilyProperties)
  QOR_LOAD(GetPhysicalDeviceQueueFamilyProperties2)
  QOR_LOAD(GetPhysicalDeviceFormatProperties)
  QOR_LOAD(GetPhysicalDeviceFormatProperties2)
  QOR_LOAD(GetPhysicalDeviceImageFormatProperties)
  QOR_LOAD(GetPhysicalDeviceImageFormatProperties2)
  QOR_LOAD(GetPhysicalDeviceMemoryProperties)
  QOR_LOAD(CreateDevice)
  // While the instance is being made the next layer (or the loader's terminator) gives its own messenger
  // functions; asked later, the loader may give its trampoline, which leads back to this layer.
  QOR_LOAD(CreateDebugUtilsMessengerEXT)
  QOR_LOAD(DestroyDebugUtilsMessengerEXT)
#undef QOR_LOAD
  if (data->GetPhysicalDeviceQueueFamilyProperties2 == nullptr) {
    // Where the core "2" query is missing (for example on a 1.0 instance), the KHR alias is tried.
    // If both are missing the pointer stays null.
    data->GetPhysicalDeviceQueueFamilyProperties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties2>(
        gipa(*pInstance, "vkGetPhysicalDeviceQueueFamilyProperties2KHR"));
  }
  if (data->GetPhysicalDeviceFormatProperties2 == nullptr) {
    data->GetPhysicalDeviceFormatProperties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties2>(
        gipa(*pInstance, "vkGetPhysicalDeviceFormatProperties2KHR"));
  }
  if (data->GetPhysicalDeviceImageFormatProperties2 == nullptr) {
    data->GetPhysicalDeviceImageFormatProperties2 =
        reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
            gipa(*pInstance, "vkGetPhysicalDeviceImageFormatProperties2KHR"));
  }
  // Published only after every pointer is filled, so no other thread can find a half-loaded
  // record.
  std::lock_guard<std::mutex> lock(gLock);
  gInstances[dispatch_key(*pInstance)] = std::move(data);
  return VK_SUCCESS;
}

// The application's messengers are made below as usual, and kept so that the contract checks report to them.
VKAPI_ATTR VkResult VKAPI_CALL CreateDebugUtilsMessengerEXT(VkInstance instance,
                                                            const VkDebugUtilsMessengerCreateInfoEXT* pInfo,
                                                            const VkAllocationCallbacks* pAllocator,
                                                            VkDebugUtilsMessengerEXT* pMessenger) {
  InstanceData* inst = instance_data(instance);
  if (inst == nullptr || pInfo == nullptr || pMessenger == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // No next-layer function means the extension is reported absent, not an initialization failure.
  if (inst->CreateDebugUtilsMessengerEXT == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
  // The messenger is created below first; only a successful one is kept.
  const VkResult r = inst->CreateDebugUtilsMessengerEXT(instance, pInfo, pAllocator, pMessenger);
  if (r != VK_SUCCESS) return r;
  std::lock_guard<std::mutex> lock(gLock);
  // Callback, user data and filters are copied out of pInfo into the record. The contract checks
  // later filter by severity and type from this copy, not from the caller's create-info.
  inst->messengers.push_back(
      Messenger{*pMessenger, pInfo->pfnUserCallback, pInfo->pUserData, pInfo->messageSeverity, pInfo->messageType});
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyDebugUtilsMessengerEXT(VkInstance instance, VkDebugUtilsMessengerEXT messenger,
                                                         const VkAllocationCallbacks* pAllocator) {
  InstanceData* inst = instance_data(instance);
  if (inst == nullptr) return;
  {
    // Removed under the lock before the call down, so once this block ends no report can pick the
    // messenger up. Every entry with that handle is erased.
    std::lock_guard<std::mutex> lock(gLock);
    auto& list = inst->messengers;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Messenger& m) { return m.handle == messenger; }),
               list.end());
  }
  if (inst->DestroyDebugUtilsMessengerEXT != nullptr) inst->DestroyDebugUtilsMessengerEXT(instance, messenger, pAllocator);
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
  if (instance == VK_NULL_HANDLE) return;
  std::unique_ptr<InstanceData> data;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // The record is moved out and erased under the lock, so no other thread can find it. The
    // driver's destroy then runs unlocked, and the record is freed when data leaves scope, after
    // that call.
    auto it = gInstances.find(dispatch_key(instance));
    if (it == gInstances.end()) return;
    data = std::move(it->second);
    gInstances.erase(it);
  }
  data->DestroyInstance(instance, pAllocator);
}

// ---------------------------------------------------------------------------------------------------------
// Device creation and queues
// ---------------------------------------------------------------------------------------------------------

bool is_our_extension(const char* name) {
  // Exact, case-sensitive match against kDeviceExtensions. CreateDevice uses it to strip these
  // names from the list it passes to the driver.
  for (const auto& e : kDeviceExtensions) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// The next layer's device functions the layer calls, with the extension names where a core one is missing.
void load_device_entry_points(DeviceData* data, PFN_vkGetDeviceProcAddr gdpa) {
  // The lookups read the handle through this pointer, so data->device must be set first, as
  // CreateDevice does just before calling here.
  VkDevice* const pDevice = &data->device;
#define QOR_LOAD(name) data->name = reinterpret_cast<PFN_vk##name>(gdpa(*pDevice, "vk" #name));
  // QOR_DEVICE_ENTRY_POINTS expands QOR_LOAD once per listed name. Any name the next layer lacks
  // leaves a null pointer.
  QOR_DEVICE_ENTRY_POINTS(QOR_LOAD)
#undef QOR_LOAD
#define QOR_LOAD_WORK(name, params, args) data->name = reinterpret_cast<PFN_vk##name>(gdpa(*pDevice, "vk" #name));
  QOR_WORK_COMMANDS(QOR_LOAD_WORK)
#undef QOR_LOAD_WORK
  if (data->QueueSubmit2 == nullptr) {
    // Falls back to the KHR-suffixed alias when the core name gives nothing. If both are absent
    // the pointer stays null.
    data->QueueSubmit2 = reinterpret_cast<PFN_vkQueueSubmit2>(gdpa(*pDevice, "vkQueueSubmit2KHR"));
  }
  if (data->MapMemory2 == nullptr) {
    data->MapMemory2 = reinterpret_cast<PFN_vkMapMemory2>(gdpa(*pDevice, "vkMapMemory2KHR"));
  }
  if (data->UnmapMemory2 == nullptr) {
    data->UnmapMemory2 = reinterpret_cast<PFN_vkUnmapMemory2>(gdpa(*pDevice, "vkUnmapMemory2KHR"));
  }
  if (data->CmdPipelineBarrier2 == nullptr) {
    data->CmdPipelineBarrier2 =
        reinterpret_cast<PFN_vkCmdPipelineBarrier2>(gdpa(*pDevice, "vkCmdPipelineBarrier2KHR"));
  }
  if (data->CmdWaitEvents2 == nullptr) {
    data->CmdWaitEvents2 = reinterpret_cast<PFN_vkCmdWaitEvents2>(gdpa(*pDevice, "vkCmdWaitEvents2KHR"));
  }
  if (data->CmdSetEvent2 == nullptr) {
    data->CmdSetEvent2 = reinterpret_cast<PFN_vkCmdSetEvent2>(gdpa(*pDevice, "vkCmdSetEvent2KHR"));
  }
  // The "2" copies under their extension names where the core ones are missing.
#define QOR_LOAD_KHR(name) \
  if (data->name == nullptr) data->name = reinterpret_cast<PFN_vk##name>(gdpa(*pDevice, "vk" #name "KHR"));
  // Each line checks the core pointer and, if null, loads the KHR name. For example,
  // CmdCopyBuffer2 falls back to vkCmdCopyBuffer2KHR.
  QOR_LOAD_KHR(CmdCopyBuffer2)
  QOR_LOAD_KHR(CmdCopyBufferToImage2)
  QOR_LOAD_KHR(CmdCopyImageToBuffer2)
  QOR_LOAD_KHR(CmdCopyImage2)
  QOR_LOAD_KHR(CmdDispatchBase)
  QOR_LOAD_KHR(CmdBeginRenderPass2)
  QOR_LOAD_KHR(CmdBeginRendering)
  QOR_LOAD_KHR(CmdBlitImage2)
  QOR_LOAD_KHR(CmdResolveImage2)
#undef QOR_LOAD_KHR
  if (data->CmdWriteTimestamp2 == nullptr) {
    // Same fallback for the synchronization2 timestamp command.
    data->CmdWriteTimestamp2 =
        reinterpret_cast<PFN_vkCmdWriteTimestamp2>(gdpa(*pDevice, "vkCmdWriteTimestamp2KHR"));
  }
}

// The application's queues: (family, index) for every queue it asked for, each its own object on a driver queue.
void make_application_queues(DeviceData* data, const VkDeviceCreateInfo& createInfo) {
  const PhysicalDeviceInfo& info = data->info;
  const VkDeviceCreateInfo* pCreateInfo = &createInfo;
  VkDevice* const pDevice = &data->device;
  for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& q = pCreateInfo->pQueueCreateInfos[i];
    // The video family is the index one past the driver's families. With 3 real families, the
    // application asks for family 3 and it lands on hostFamily.
    const bool video = q.queueFamilyIndex == info.realFamilyCount;
    const uint32_t family = video ? info.hostFamily : q.queueFamilyIndex;
    // How many queues the layer hands out for this entry. The video family gets kVideoQueueCount.
    // The host family gets at least kGraphicsQueueCount even if the driver has fewer. Any other
    // family gets exactly the driver's count.
    const uint32_t limit = video ? kVideoQueueCount
                                 : (family == info.hostFamily
                                        ? std::max(kGraphicsQueueCount, info.realQueueCounts[family])
                                        : info.realQueueCounts[family]);
    // Indices stop at the smaller of what was asked and that limit. For example, asking 4 on a
    // non-host family of 2 yields indices 0 and 1 only.
    for (uint32_t index = 0; index < std::min(q.queueCount, limit); ++index) {
      VkQueue real = VK_NULL_HANDLE;
      // For a directly requested family, this equals the count CreateDevice asked of the driver,
      // at least 1 and at most the driver's count. realIndex therefore never names an unmade
      // queue. For example, 4 asked on a host family of 2 gives created 2, and indices 0..3 map to
      // driver queues 0,1,1,1.
      const uint32_t created = std::max<uint32_t>(1, std::min(q.queueCount, info.realQueueCounts[family]));
      const uint32_t realIndex = std::min(index, created - 1);
      // Every video queue rides on driver queue 0 of the host family.
      data->GetDeviceQueue(*pDevice, family, video ? 0 : realIndex, &real);
      // A driver that returns no queue for this slot gets no layer queue either, so GetDeviceQueue
      // later returns null for it.
      if (real == VK_NULL_HANDLE) continue;
      // The loader set its dispatch pointer only in the queue it handed out (ours); layers below look the
      // driver queue up by that pointer too.
      if (data->setLoaderData != nullptr) data->setLoaderData(*pDevice, real);
      // Each application queue is its own LayerQueue, and its address is the VkQueue the
      // application sees. Several LayerQueues can wrap one driver queue: all video queues, and
      // host indices past created-1.
      auto layerQueue = std::make_unique<LayerQueue>();
      layerQueue->loaderData = dispatch_key(*pDevice);
      layerQueue->real = real;
      // family keeps the application's index, so video queues remember they are on the emulated
      // family and not the host one.
      layerQueue->family = q.queueFamilyIndex;
      // The application's index, not the driver's; realIndex may differ from it.
      layerQueue->index = index;
      // LayerQueues on the same driver queue share one mutex from submitLocks, keyed by the driver
      // handle. Submissions from them are serialised through it.
      layerQueue->submitLock = &data->submitLocks[real];
      if (data->setLoaderData != nullptr) data->setLoaderData(*pDevice, layerQueue.get());
      // Maps the handle given to the application back to its record, for the submit and label
      // entry points.
      data->queueByHandle[reinterpret_cast<VkQueue>(layerQueue.get())] = layerQueue.get();
      // Keyed by the (application family, index) pair that GetDeviceQueue looks up.
      data->queues[{q.queueFamilyIndex, index}] = std::move(layerQueue);
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCreateInfo == nullptr || pDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The link info is found as in CreateInstance: skip create-info entries that are not
  // VK_LAYER_LINK_INFO.
  auto* link = const_cast<VkLayerDeviceCreateInfo*>(
      find_in_chain<VkLayerDeviceCreateInfo>(pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO));
  while (link != nullptr && link->function != VK_LAYER_LINK_INFO) {
    link = const_cast<VkLayerDeviceCreateInfo*>(
        find_in_chain<VkLayerDeviceCreateInfo>(link->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO));
  }
  // A second scan of the same chain looks for the loader-data callback. It is used to install the
  // loader's dispatch pointer in objects the layer hands out as queues.
  const auto* loaderData = find_in_chain<VkLayerDeviceCreateInfo>(pCreateInfo->pNext,
                                                                  VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
  while (loaderData != nullptr && loaderData->function != VK_LOADER_DATA_CALLBACK) {
    loaderData = find_in_chain<VkLayerDeviceCreateInfo>(loaderData->pNext,
                                                        VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
  }
  if (link == nullptr || link->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(inst->instance, "vkCreateDevice"));
  if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Advanced before calling down, so the next layer reads its own link.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;

  // Read before the device exists, and before any lock: physical_device_info takes gLock itself.
  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  // Shallow copy of the application's create-info. When emulating, its extension and queue arrays
  // are pointed at the local vectors, which must outlive the create call below.
  VkDeviceCreateInfo ci = *pCreateInfo;
  std::vector<const char*> extensions;
  std::vector<VkDeviceQueueCreateInfo> queueInfos;
  std::vector<float> priorities;
  if (info.emulate) {
    for (uint32_t i = 0; i < pCreateInfo->enabledExtensionCount; ++i) {
      const char* name = pCreateInfo->ppEnabledExtensionNames[i];
      // The layer's own extension names are dropped, because the driver does not offer them and
      // would reject the device. Null names are dropped too.
      if (name != nullptr && !is_our_extension(name)) extensions.push_back(name);
    }
    ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ci.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    // Every requested family becomes one entry on the driver's family (the video family on the host
    // family), with no more queues than the driver has.
    std::map<uint32_t, VkDeviceQueueCreateInfo> merged;
    for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
      const VkDeviceQueueCreateInfo& q = pCreateInfo->pQueueCreateInfos[i];
      // Any family past the video family is out of range, and the call fails before anything is
      // created.
      if (q.queueFamilyIndex > info.realFamilyCount) return VK_ERROR_INITIALIZATION_FAILED;
      const uint32_t family = q.queueFamilyIndex == info.realFamilyCount ? info.hostFamily : q.queueFamilyIndex;
      // A directly requested family always sets or replaces its entry. The video family fills the
      // host slot only if it is empty. For example, [video, graphics] and [graphics, video] both
      // end with the graphics request's entry.
      if (merged.count(family) == 0 || q.queueFamilyIndex != info.realFamilyCount) {
        VkDeviceQueueCreateInfo entry = q;
        entry.queueFamilyIndex = family;
        // Clamped to the driver's count and raised to at least 1. For example, 8 asked on a family
        // of 2 becomes 2, and 0 asked becomes 1.
        entry.queueCount = std::max<uint32_t>(1, std::min(q.queueCount, info.realQueueCounts[family]));
        merged[family] = entry;
      }
    }
    size_t total = 0;
    for (auto& [family, q] : merged) total += q.queueCount;
    // The application's priorities are replaced by one shared array of 1.0 values, sliced per
    // entry below.
    priorities.assign(total, 1.0f);
    size_t at = 0;
    for (auto& [family, q] : merged) {
      // Slices follow std::map's ascending family order. For example, entries of 2 and 1 queues
      // point at priorities+0 and priorities+2.
      q.pQueuePriorities = priorities.data() + at;
      at += q.queueCount;
      queueInfos.push_back(q);
    }
    ci.queueCreateInfoCount = static_cast<uint32_t>(queueInfos.size());
    ci.pQueueCreateInfos = queueInfos.data();
  }
  // A device that is not emulated reaches the driver with the application's create-info unchanged.
  VkResult result = create(pd, &ci, pAllocator, pDevice);
  if (result != VK_SUCCESS) return result;

  auto data = std::make_unique<DeviceData>();
  data->device = *pDevice;
  data->physicalDevice = pd;
  data->instance = inst;
  data->info = info;
  data->emulate = info.emulate;
  data->gdpa = gdpa;
  // Left null if the loader gave no callback; queue objects then get no dispatch pointer set.
  data->setLoaderData = loaderData != nullptr ? loaderData->u.pfnSetDeviceLoaderData : nullptr;
  // Needs data->device already set, which the line above the allocation does.
  load_device_entry_points(data.get(), gdpa);
  // Only emulated devices get layer queues. Otherwise GetDeviceQueue forwards to the driver and
  // this map stays empty.
  if (data->emulate) make_application_queues(data.get(), *pCreateInfo);
  // The record is published last, after its entry points and queues exist.
  std::lock_guard<std::mutex> lock(gLock);
  gDevices[dispatch_key(*pDevice)] = std::move(data);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
  if (device == VK_NULL_HANDLE) return;
  std::unique_ptr<DeviceData> data;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Taken out of the map under the lock, so no other call finds the record while the device is
    // torn down.
    auto it = gDevices.find(dispatch_key(device));
    if (it == gDevices.end()) return;
    data = std::move(it->second);
    gDevices.erase(it);
  }
  std::vector<VkEvent> events;  // the events that placed video commands
  // Events recorded per command buffer were made on this device, so they are collected and
  // destroyed before the device itself.
  for (auto& [cb, state] : data->commandBuffers) events.insert(events.end(), state.events.begin(), state.events.end());
  destroy_events(data.get(), &events);
  data->DestroyDevice(device, pAllocator);
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue* pQueue) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pQueue == nullptr) return;
  // Pass-through: handles from an unemulated device are the driver's own.
  if (!d->emulate) return d->GetDeviceQueue(device, family, index, pQueue);
  std::lock_guard<std::mutex> lock(gLock);
  // Returns the LayerQueue's address as the handle. A (family, index) pair that
  // make_application_queues never built yields VK_NULL_HANDLE.
  auto it = d->queues.find({family, index});
  *pQueue = it == d->queues.end() ? VK_NULL_HANDLE : reinterpret_cast<VkQueue>(it->second.get());
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* pInfo, VkQueue* pQueue) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pQueue == nullptr) return;
  if (!d->emulate) return d->GetDeviceQueue2(device, pInfo, pQueue);
  *pQueue = VK_NULL_HANDLE;  // the layer makes no protected queues
  // Only flags 0 reaches the normal lookup; any other flags value keeps the null set above.
  if (pInfo->flags == 0) GetDeviceQueue(device, pInfo->queueFamilyIndex, pInfo->queueIndex, pQueue);
}

// ---------------------------------------------------------------------------------------------------------
// Entry-point lookup
// ---------------------------------------------------------------------------------------------------------

struct NamedFunction {
  const char* name;
  PFN_vkVoidFunction function;
};

// Every entry is stored as the generic function pointer type the loader returns; callers cast it
// back by name.
#define QOR_FN(name, fn) {name, reinterpret_cast<PFN_vkVoidFunction>(fn)}

// Physical-device functions (the loader asks for these through vk_layerGetPhysicalDeviceProcAddr too).
const NamedFunction kPhysicalDeviceFunctions[] = {
    QOR_FN("vkEnumerateDeviceExtensionProperties", EnumerateDeviceExtensionProperties),
    QOR_FN("vkGetPhysicalDeviceQueueFamilyProperties", GetPhysicalDeviceQueueFamilyProperties),
    QOR_FN("vkGetPhysicalDeviceQueueFamilyProperties2", GetPhysicalDeviceQueueFamilyProperties2),
    QOR_FN("vkGetPhysicalDeviceQueueFamilyProperties2KHR", GetPhysicalDeviceQueueFamilyProperties2),
    QOR_FN("vkGetPhysicalDeviceFormatProperties", GetPhysicalDeviceFormatProperties),
    QOR_FN("vkGetPhysicalDeviceFormatProperties2", GetPhysicalDeviceFormatProperties2),
    QOR_FN("vkGetPhysicalDeviceFormatProperties2KHR", GetPhysicalDeviceFormatProperties2),
    QOR_FN("vkGetPhysicalDeviceImageFormatProperties", GetPhysicalDeviceImageFormatProperties),
    QOR_FN("vkGetPhysicalDeviceImageFormatProperties2", GetPhysicalDeviceImageFormatProperties2),
    QOR_FN("vkGetPhysicalDeviceImageFormatProperties2KHR", GetPhysicalDeviceImageFormatProperties2),
    QOR_FN("vkGetPhysicalDeviceVideoCapabilitiesKHR", GetPhysicalDeviceVideoCapabilitiesKHR),
    QOR_FN("vkGetPhysicalDeviceVideoFormatPropertiesKHR", GetPhysicalDeviceVideoFormatPropertiesKHR),
    QOR_FN("vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR",
           GetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR),
    QOR_FN("vkCreateDevice", CreateDevice),
};

// Served by GetDeviceProcAddr only for emulated devices, and by GetInstanceProcAddr for any
// instance. KHR and EXT aliases point at the same function as the core name.
const NamedFunction kDeviceFunctions[] = {
    QOR_FN("vkDestroyDevice", DestroyDevice),
    QOR_FN("vkGetDeviceQueue", GetDeviceQueue),
    QOR_FN("vkGetDeviceQueue2", GetDeviceQueue2),
    QOR_FN("vkQueueSubmit", QueueSubmit),
    QOR_FN("vkQueueSubmit2", QueueSubmit2),
    QOR_FN("vkQueueSubmit2KHR", QueueSubmit2),
    QOR_FN("vkQueueWaitIdle", QueueWaitIdle),
    QOR_FN("vkQueueBindSparse", QueueBindSparse),
    QOR_FN("vkQueuePresentKHR", QueuePresentKHR),
    QOR_FN("vkQueueBeginDebugUtilsLabelEXT", QueueBeginDebugUtilsLabelEXT),
    QOR_FN("vkQueueEndDebugUtilsLabelEXT", QueueEndDebugUtilsLabelEXT),
    QOR_FN("vkQueueInsertDebugUtilsLabelEXT", QueueInsertDebugUtilsLabelEXT),
    QOR_FN("vkSetDebugUtilsObjectNameEXT", SetDebugUtilsObjectNameEXT),
    QOR_FN("vkSetDebugUtilsObjectTagEXT", SetDebugUtilsObjectTagEXT),
    QOR_FN("vkSetPrivateData", SetPrivateData),
    QOR_FN("vkSetPrivateDataEXT", SetPrivateData),
    QOR_FN("vkGetPrivateData", GetPrivateData),
    QOR_FN("vkGetPrivateDataEXT", GetPrivateData),
    QOR_FN("vkCreateCommandPool", CreateCommandPool),
    QOR_FN("vkDestroyCommandPool", DestroyCommandPool),
    QOR_FN("vkResetCommandPool", ResetCommandPool),
    QOR_FN("vkAllocateCommandBuffers", AllocateCommandBuffers),
    QOR_FN("vkFreeCommandBuffers", FreeCommandBuffers),
    QOR_FN("vkBeginCommandBuffer", BeginCommandBuffer),
    QOR_FN("vkResetCommandBuffer", ResetCommandBuffer),
    QOR_FN("vkCreateImage", CreateImage),
    QOR_FN("vkDestroyImage", DestroyImage),
    QOR_FN("vkBindImageMemory", BindImageMemory),
    QOR_FN("vkBindImageMemory2", BindImageMemory2),
    QOR_FN("vkBindImageMemory2KHR", BindImageMemory2),
    QOR_FN("vkCreateImageView", CreateImageView),
    QOR_FN("vkDestroyImageView", DestroyImageView),
    QOR_FN("vkCreateBuffer", CreateBuffer),
    QOR_FN("vkDestroyBuffer", DestroyBuffer),
    QOR_FN("vkBindBufferMemory", BindBufferMemory),
    QOR_FN("vkBindBufferMemory2", BindBufferMemory2),
    QOR_FN("vkBindBufferMemory2KHR", BindBufferMemory2),
    QOR_FN("vkAllocateMemory", AllocateMemory),
    QOR_FN("vkFreeMemory", FreeMemory),
    QOR_FN("vkMapMemory", MapMemory),
    QOR_FN("vkUnmapMemory", UnmapMemory),
    QOR_FN("vkMapMemory2", MapMemory2),
    QOR_FN("vkMapMemory2KHR", MapMemory2),
    QOR_FN("vkUnmapMemory2", UnmapMemory2),
    QOR_FN("vkUnmapMemory2KHR", UnmapMemory2),
    QOR_FN("vkCreateQueryPool", CreateQueryPool),
    QOR_FN("vkDestroyQueryPool", DestroyQueryPool),
    QOR_FN("vkResetQueryPool", ResetQueryPool),
    QOR_FN("vkResetQueryPoolEXT", ResetQueryPool),
    QOR_FN("vkGetQueryPoolResults", GetQueryPoolResults),
    QOR_FN("vkCmdResetQueryPool", CmdResetQueryPool),
    QOR_FN("vkCmdBeginQuery", CmdBeginQuery),
    QOR_FN("vkCmdEndQuery", CmdEndQuery),
    QOR_FN("vkCmdBeginQueryIndexedEXT", CmdBeginQueryIndexedEXT),
    QOR_FN("vkCmdEndQueryIndexedEXT", CmdEndQueryIndexedEXT),
    QOR_FN("vkCmdWriteTimestamp", CmdWriteTimestamp),
    QOR_FN("vkCmdWriteTimestamp2", CmdWriteTimestamp2),
    QOR_FN("vkCmdWriteTimestamp2KHR", CmdWriteTimestamp2),
    QOR_FN("vkCmdCopyQueryPoolResults", CmdCopyQueryPoolResults),
    QOR_FN("vkCmdPipelineBarrier", CmdPipelineBarrier),
    QOR_FN("vkCmdPipelineBarrier2", CmdPipelineBarrier2),
    QOR_FN("vkCmdPipelineBarrier2KHR", CmdPipelineBarrier2),
    QOR_FN("vkCmdWaitEvents", CmdWaitEvents),
    QOR_FN("vkCmdWaitEvents2", CmdWaitEvents2),
    QOR_FN("vkCmdWaitEvents2KHR", CmdWaitEvents2),
    QOR_FN("vkCmdSetEvent2", CmdSetEvent2),
    QOR_FN("vkCmdSetEvent2KHR", CmdSetEvent2),
    QOR_FN("vkCmdCopyBuffer", CmdCopyBuffer),
    QOR_FN("vkCmdCopyBuffer2", CmdCopyBuffer2),
    QOR_FN("vkCmdCopyBuffer2KHR", CmdCopyBuffer2),
    QOR_FN("vkCmdCopyBufferToImage", CmdCopyBufferToImage),
    QOR_FN("vkCmdCopyBufferToImage2", CmdCopyBufferToImage2),
    QOR_FN("vkCmdCopyBufferToImage2KHR", CmdCopyBufferToImage2),
    QOR_FN("vkCmdCopyImageToBuffer", CmdCopyImageToBuffer),
    QOR_FN("vkCmdCopyImageToBuffer2", CmdCopyImageToBuffer2),
    QOR_FN("vkCmdCopyImageToBuffer2KHR", CmdCopyImageToBuffer2),
    QOR_FN("vkCmdCopyImage", CmdCopyImage),
    QOR_FN("vkCmdCopyImage2", CmdCopyImage2),
    QOR_FN("vkCmdCopyImage2KHR", CmdCopyImage2),
    QOR_FN("vkCmdFillBuffer", CmdFillBuffer),
    QOR_FN("vkCmdUpdateBuffer", CmdUpdateBuffer),
#define QOR_WORK_FN(name, params, args) QOR_FN("vk" #name, name),
    QOR_WORK_COMMANDS(QOR_WORK_FN)
#undef QOR_WORK_FN
    QOR_FN("vkCmdDispatchBaseKHR", CmdDispatchBase),
    QOR_FN("vkCmdBeginRenderPass2KHR", CmdBeginRenderPass2),
    QOR_FN("vkCmdBeginRenderingKHR", CmdBeginRendering),
    QOR_FN("vkCmdBlitImage2KHR", CmdBlitImage2),
    QOR_FN("vkCmdResolveImage2KHR", CmdResolveImage2),
    QOR_FN("vkCreateVideoSessionKHR", CreateVideoSessionKHR),
    QOR_FN("vkDestroyVideoSessionKHR", DestroyVideoSessionKHR),
    QOR_FN("vkGetVideoSessionMemoryRequirementsKHR", GetVideoSessionMemoryRequirementsKHR),
    QOR_FN("vkBindVideoSessionMemoryKHR", BindVideoSessionMemoryKHR),
    QOR_FN("vkCreateVideoSessionParametersKHR", CreateVideoSessionParametersKHR),
    QOR_FN("vkUpdateVideoSessionParametersKHR", UpdateVideoSessionParametersKHR),
    QOR_FN("vkDestroyVideoSessionParametersKHR", DestroyVideoSessionParametersKHR),
    QOR_FN("vkGetEncodedVideoSessionParametersKHR", GetEncodedVideoSessionParametersKHR),
    QOR_FN("vkCmdBeginVideoCodingKHR", CmdBeginVideoCodingKHR),
    QOR_FN("vkCmdControlVideoCodingKHR", CmdControlVideoCodingKHR),
    QOR_FN("vkCmdEncodeVideoKHR", CmdEncodeVideoKHR),
    QOR_FN("vkCmdEndVideoCodingKHR", CmdEndVideoCodingKHR),
};

#undef QOR_FN

// Linear scan with exact, case-sensitive names. The first match wins, and an unknown name returns
// null.
PFN_vkVoidFunction find_function(const NamedFunction* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].name, name) == 0) return table[i].function;
  }
  return nullptr;
}

PFN_vkVoidFunction physical_device_function(const char* name) {
  return find_function(kPhysicalDeviceFunctions, std::size(kPhysicalDeviceFunctions), name);
}

PFN_vkVoidFunction device_function(const char* name) {
  return find_function(kDeviceFunctions, std::size(kDeviceFunctions), name);
}

// Lookup order: the layer's own instance functions, then its two tables, then the next layer.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetInstanceProcAddr);
  if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
  if (std::strcmp(name, "vkDestroyInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyInstance);
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
  if (std::strcmp(name, "vkCreateDebugUtilsMessengerEXT") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(CreateDebugUtilsMessengerEXT);
  }
  if (std::strcmp(name, "vkDestroyDebugUtilsMessengerEXT") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(DestroyDebugUtilsMessengerEXT);
  }
  // Table functions are returned whatever the instance, even a null one.
  if (PFN_vkVoidFunction f = physical_device_function(name)) return f;
  if (PFN_vkVoidFunction f = device_function(name)) return f;
  // A name the layer lacks can only be forwarded with a real instance; a null instance returns
  // null.
  if (instance == VK_NULL_HANDLE) return nullptr;
  InstanceData* inst = instance_data(instance);
  // An instance not made through this layer returns null rather than being forwarded.
  return inst == nullptr ? nullptr : inst->gipa(instance, name);
}

// Serves the loader's physical-device lookup: the layer's own table first, then the next layer's
// gpdpa, which may be null if the next layer gave none.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetPhysicalDeviceProcAddr(VkInstance instance, const char* name) {
  if (name == nullptr) return nullptr;
  if (PFN_vkVoidFunction f = physical_device_function(name)) return f;
  InstanceData* inst = instance != VK_NULL_HANDLE ? instance_data(instance) : nullptr;
  if (inst == nullptr || inst->gpdpa == nullptr) return nullptr;
  return inst->gpdpa(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  // A null device returns null, even for vkGetDeviceProcAddr.
  if (name == nullptr || device == VK_NULL_HANDLE) return nullptr;
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
  DeviceData* d = device_data(device);
  if (d == nullptr) return nullptr;
  // An emulated device has every table function intercepted. An unemulated one has only
  // vkDestroyDevice intercepted, so its record still leaves gDevices; every other name goes
  // straight to the next layer.
  if (d->emulate) {
    if (PFN_vkVoidFunction f = device_function(name)) return f;
  } else if (std::strcmp(name, "vkDestroyDevice") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(DestroyDevice);
  }
  return d->gdpa(device, name);
}

}  // namespace qor::video_layer

using qor::video_layer::GetDeviceProcAddr;
using qor::video_layer::GetInstanceProcAddr;
using qor::video_layer::GetPhysicalDeviceProcAddr;

QOR_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* p) {
  // Anything other than a negotiate struct with the expected sType is refused.
  if (p == nullptr || p->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) return VK_ERROR_INITIALIZATION_FAILED;
  // Versions 2 and above receive the three lookup functions. A lower version gets none, and is
  // then served by the exported vkGetInstanceProcAddr and vkGetDeviceProcAddr below.
  if (p->loaderLayerInterfaceVersion >= 2) {
    p->pfnGetInstanceProcAddr = GetInstanceProcAddr;
    p->pfnGetDeviceProcAddr = GetDeviceProcAddr;
    p->pfnGetPhysicalDeviceProcAddr = GetPhysicalDeviceProcAddr;
  }
  // A higher version is lowered to 2, the interface this layer implements.
  if (p->loaderLayerInterfaceVersion > 2) p->loaderLayerInterfaceVersion = 2;
  return VK_SUCCESS;
}

// Exported under the standard names, for loaders that look them up directly; both forward to the
// layer's lookups.
QOR_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  return GetInstanceProcAddr(instance, name);
}

QOR_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  return GetDeviceProcAddr(device, name);
}
