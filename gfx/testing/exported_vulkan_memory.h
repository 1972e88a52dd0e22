// Test helper: exportable Vulkan device memory made with raw Vulkan calls (VK_KHR_external_memory_fd,
// opaque file descriptors), independent of the engine's backend. Lets CUDA-side tests import memory the
// software Vulkan driver really exported and check its bytes through Vulkan's own mapping. In a validation run
// (QOR_GPU_VALIDATION=1) the device runs under the Khronos validation layer, whose warnings and errors go to
// the same log as the engine's devices (take_validation_messages).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "gfx/testing/gpu_test_env.h"

namespace qor::testing {

// One instance and device with the external-memory-fd extension; ok() is false when the machine has none.
class ExportingVulkanDevice {
 public:
  ExportingVulkanDevice() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* debugUtils = "VK_EXT_debug_utils";
    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = &record_message;
    if (validation_run()) {
      instanceInfo.enabledLayerCount = 1;
      instanceInfo.ppEnabledLayerNames = &layer;
      instanceInfo.enabledExtensionCount = 1;
      instanceInfo.ppEnabledExtensionNames = &debugUtils;
      instanceInfo.pNext = &messenger;  // also watches instance creation and destruction
    }
    if (vkCreateInstance(&instanceInfo, nullptr, &mInstance) != VK_SUCCESS) {
      mInstance = VK_NULL_HANDLE;
      return;
    }
    if (validation_run()) {
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(mInstance, "vkCreateDebugUtilsMessengerEXT"));
      if (create == nullptr || create(mInstance, &messenger, nullptr, &mMessenger) != VK_SUCCESS) return;
    }
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkResult enumerated = vkEnumeratePhysicalDevices(mInstance, &count, &physical);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) return;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char* extensions[] = {"VK_KHR_external_memory_fd"};
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queue;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = extensions;
    if (vkCreateDevice(physical, &deviceInfo, nullptr, &mDevice) != VK_SUCCESS) return;
    mGetMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(mDevice, "vkGetMemoryFdKHR"));
  }
  ~ExportingVulkanDevice() {
    if (mDevice != VK_NULL_HANDLE) vkDestroyDevice(mDevice, nullptr);
    if (mMessenger != VK_NULL_HANDLE) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(mInstance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy != nullptr) destroy(mInstance, mMessenger, nullptr);
    }
    if (mInstance != VK_NULL_HANDLE) vkDestroyInstance(mInstance, nullptr);
  }
  ExportingVulkanDevice(const ExportingVulkanDevice&) = delete;
  ExportingVulkanDevice& operator=(const ExportingVulkanDevice&) = delete;

  bool ok() const { return mGetMemoryFd != nullptr; }
  // True when the validation layer watches this device (validation runs only).
  bool validated() const { return mMessenger != VK_NULL_HANDLE; }
  VkDevice device() const { return mDevice; }
  PFN_vkGetMemoryFdKHR get_memory_fd() const { return mGetMemoryFd; }

 private:
  static VKAPI_ATTR VkBool32 VKAPI_CALL record_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT types,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    record_validation_message(severity, types,
                              data != nullptr && data->pMessageIdName != nullptr ? data->pMessageIdName : "",
                              data != nullptr && data->pMessage != nullptr ? data->pMessage : "");
    return VK_FALSE;
  }

  VkInstance mInstance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT mMessenger = VK_NULL_HANDLE;
  VkDevice mDevice = VK_NULL_HANDLE;
  PFN_vkGetMemoryFdKHR mGetMemoryFd = nullptr;
};

// Host-visible memory allocated exportable as an opaque file descriptor, mapped for the test's checks.
class ExportedVulkanMemory {
 public:
  ExportedVulkanMemory(const ExportingVulkanDevice& device, uint64_t bytes) : mDevice(device) {
    VkExportMemoryAllocateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = &exportInfo;
    allocateInfo.allocationSize = bytes;
    allocateInfo.memoryTypeIndex = 0;  // the software driver's one type: device-local, host-visible, coherent
    if (vkAllocateMemory(device.device(), &allocateInfo, nullptr, &mMemory) != VK_SUCCESS) return;
    if (vkMapMemory(device.device(), mMemory, 0, VK_WHOLE_SIZE, 0, &mHost) != VK_SUCCESS) mHost = nullptr;
  }
  ~ExportedVulkanMemory() {
    if (mHost != nullptr) vkUnmapMemory(mDevice.device(), mMemory);
    if (mMemory != VK_NULL_HANDLE) vkFreeMemory(mDevice.device(), mMemory, nullptr);
  }
  ExportedVulkanMemory(const ExportedVulkanMemory&) = delete;
  ExportedVulkanMemory& operator=(const ExportedVulkanMemory&) = delete;

  bool ok() const { return mHost != nullptr; }
  uint8_t* host() const { return static_cast<uint8_t*>(mHost); }
  VkDeviceMemory memory() const { return mMemory; }
  // A new descriptor of the memory, owned by the caller; -1 on failure.
  int export_fd() const {
    VkMemoryGetFdInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    info.memory = mMemory;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    if (mDevice.get_memory_fd()(mDevice.device(), &info, &fd) != VK_SUCCESS) return -1;
    return fd;
  }

 private:
  const ExportingVulkanDevice& mDevice;
  VkDeviceMemory mMemory = VK_NULL_HANDLE;
  void* mHost = nullptr;
};

}  // namespace qor::testing
