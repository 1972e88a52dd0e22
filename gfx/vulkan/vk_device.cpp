// Device creation and destruction: the windowing library, the Vulkan instance, the choice of a physical
// device, its queue families, extensions and features, the logical device with its queues and entry points,
// and the device queries. A device is handed out only whole: every failure on the way releases what was made
// and answers null after reporting why. On a software (CPU) device the C heap is set to keep freed memory
// mapped (see keep_software_driver_memory).
#include <GLFW/glfw3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/allocators.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_extensions.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";

bool gDebugLayer = false;
std::atomic<uint32_t> gLiveDevices{0};

// GLFW is process-wide: it starts with the first live device and stops with the last one, so windows of one
// device survive the destruction of another.
std::mutex gGlfwMutex;
uint32_t gGlfwUsers = 0;
bool gGlfwReady = false;

bool acquire_glfw() {
  std::lock_guard<std::mutex> lock(gGlfwMutex);
  if (gGlfwUsers++ == 0) gGlfwReady = glfwInit() == GLFW_TRUE;
  return gGlfwReady;
}

void release_glfw() {
  std::lock_guard<std::mutex> lock(gGlfwMutex);
  if (gGlfwUsers == 0 || --gGlfwUsers > 0) return;
  if (gGlfwReady) glfwTerminate();
  gGlfwReady = false;
}

// An enumeration that filled the caller's array only in part (VK_INCOMPLETE) still succeeded.
VkResult enumeration_result(VkResult result) { return result == VK_INCOMPLETE ? VK_SUCCESS : result; }

const char* const kValidationLayer = "VK_LAYER_KHRONOS_validation";
const float kQueuePriorities[kMaxQueuesPerFamily] = {1.0f, 1.0f, 0.5f, 0.0f};

uint32_t type_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

// Releases a device that failed half-way: queues, logical device, instance, GLFW, the record.
void release_device(GraphicsDevice* device) {
  device->mPipelineBuilder.stop();  // every build has finished before the device goes
  for (CommandQueue& queue : device->mGraphicsQueues) destroy_command_queue(queue);
  for (CommandQueue& queue : device->mVideoEncodeQueues) destroy_command_queue(queue);
  device->mGraphicsQueues.free();
  device->mVideoEncodeQueues.free();
  if (device->mDebugUtils.mMessenger != VK_NULL_HANDLE && device->mDebugUtils.vkDestroyDebugUtilsMessengerEXT != nullptr)
    device->mDebugUtils.vkDestroyDebugUtilsMessengerEXT(device->mInstance, device->mDebugUtils.mMessenger, nullptr);
  if (device->mLogicalDevice != VK_NULL_HANDLE) vkDestroyDevice(device->mLogicalDevice, get_allocation_callbacks());
  if (device->mInstance != VK_NULL_HANDLE) vkDestroyInstance(device->mInstance, nullptr);
  release_glfw();
  delete_object(device->mAllocator, device);
}

bool instance_supports(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  Vector<VkExtensionProperties> supported(get_scratch_allocator(), count);
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, supported.data()) < 0) return false;
  for (uint32_t i = 0; i < count && i < supported.size(); ++i)
    if (std::strcmp(supported[i].extensionName, name) == 0) return true;
  return false;
}

// The Vulkan API version the validation layer was written against, 0 when it is not installed.
uint32_t validation_layer_version() {
  uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  Vector<VkLayerProperties> layers(get_scratch_allocator(), count);
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) < 0) return 0;
  for (uint32_t i = 0; i < count && i < layers.size(); ++i)
    if (std::strcmp(layers[i].layerName, kValidationLayer) == 0) return layers[i].specVersion;
  return 0;
}

// Validation layers before 1.3.240 (Debian 12 ships 1.3.239) check a draw's attachment sample count against
// the pipeline's static rasterizationSamples even when the pipeline makes it dynamic state
// (VUID-vkCmdDraw-colorAttachmentCount-06188), so under such a layer draws use the per-count pipeline variants.
constexpr uint32_t kFirstLayerWithDynamicSampleCount = VK_MAKE_API_VERSION(0, 1, 3, 240);

bool create_instance(GraphicsDevice* device) {
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "None";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "Qor Renderer";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  app.apiVersion = VK_API_VERSION_1_4;

  Vector<const char*> extensions(get_scratch_allocator());
  bool listed = true;
  if (device->mWindowSupport) {
    uint32_t count = 0;
    const char** required = glfwGetRequiredInstanceExtensions(&count);
    for (uint32_t i = 0; required != nullptr && i < count; ++i) listed = listed && extensions.push_back(required[i]);
  }
  // Swap chains are a required device extension, and that extension needs the surface extension on the
  // instance even where the windowing library could not start.
  bool surface = false;
  for (const char* name : extensions) surface = surface || std::strcmp(name, "VK_KHR_surface") == 0;
  if (!surface && instance_supports("VK_KHR_surface")) listed = listed && extensions.push_back("VK_KHR_surface");
  listed = listed && extensions.push_back("VK_EXT_debug_utils");
  if (!listed) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of scratch memory for the list of instance extensions.");
    return false;
  }

  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = extensions.size();
  info.ppEnabledExtensionNames = extensions.data();
  // With the debug layer the messenger also watches instance creation and destruction.
  const VkDebugUtilsMessengerCreateInfoEXT messenger = make_messenger_create_info(false);
  if (gDebugLayer) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &kValidationLayer;
    info.pNext = &messenger;
  }
  const VkResult result = vkCreateInstance(&info, nullptr, &device->mInstance);
  if (result != VK_SUCCESS) device->mInstance = VK_NULL_HANDLE;
  return vk_check(result, "Vulkan API: Failed to create instance.");
}

VkPhysicalDevice choose_physical_device(VkInstance instance, EDeviceSelection mode, uint32_t value) {
  uint32_t count = 0;
  const VkResult counted = vkEnumeratePhysicalDevices(instance, &count, nullptr);
  if (!vk_check(enumeration_result(counted), "Vulkan API: Failed to enumerate physical devices.")) return VK_NULL_HANDLE;
  if (!QOR_ASSERT_MSG(count > 0, "Vulkan API: No vulkan compatible devices found")) return VK_NULL_HANDLE;
  Vector<VkPhysicalDevice> devices(get_scratch_allocator(), count);
  // Scratch memory that cannot hold the handles fails like the call would.
  const VkResult fetched = devices.size() == count ? vkEnumeratePhysicalDevices(instance, &count, devices.data())
                                                   : VK_ERROR_OUT_OF_HOST_MEMORY;
  if (!vk_check(enumeration_result(fetched), "Vulkan API: Failed to enumerate physical devices.")) return VK_NULL_HANDLE;
  if (count > devices.size()) count = devices.size();

  switch (mode) {
    case EDeviceSelection::Default: {
      Vector<VkPhysicalDeviceMemoryProperties> memory(get_scratch_allocator(), count);
      Vector<PhysicalDeviceCandidate> candidates(get_scratch_allocator(), count);
      if (memory.size() != count || candidates.size() != count) return VK_NULL_HANDLE;
      for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        vkGetPhysicalDeviceMemoryProperties(devices[i], &memory[i]);
        candidates[i] = {properties.deviceType, memory[i].memoryHeaps, memory[i].memoryHeapCount};
      }
      const uint32_t best = select_default_physical_device(candidates.data(), count);
      return best == kNoDevice ? VK_NULL_HANDLE : devices[best];
    }
    case EDeviceSelection::ByVendor: {
      const uint32_t id = pci_id_from_vendor(static_cast<EGpuVendor>(value));
      for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        if (properties.vendorID == id) return devices[i];
      }
      return VK_NULL_HANDLE;
    }
    case EDeviceSelection::ByIndex: return value < count ? devices[value] : VK_NULL_HANDLE;
    default: return VK_NULL_HANDLE;
  }
}

// The last family with graphics and compute, and the last with video encode (up to four queues each).
void find_queue_families(GraphicsDevice* device) {
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &count, nullptr);
  Vector<VkQueueFamilyProperties> families(device->mAllocator, count);
  if (families.size() != count) return;
  vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &count, families.data());
  for (uint32_t i = 0; i < count; ++i) {
    const VkQueueFlags flags = families[i].queueFlags;
    const uint32_t queues = families[i].queueCount < kMaxQueuesPerFamily ? families[i].queueCount : kMaxQueuesPerFamily;
    if ((flags & VK_QUEUE_GRAPHICS_BIT) && (flags & VK_QUEUE_COMPUTE_BIT)) {
      device->mGraphicsFamily = i;
      device->mGraphicsQueueCount = queues;
    }
    if (flags & VK_QUEUE_VIDEO_ENCODE_BIT_KHR) {
      device->mVideoEncodeFamily = i;
      device->mVideoEncodeQueueCount = queues;
    }
  }
}

// The feature structures chained into device creation, in chain order. Each named member is enabled when the
// device supports it (queried through the same chain first).
struct FeatureChain {
  VkPhysicalDeviceFeatures2 root = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic3 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
  VkPhysicalDevice16BitStorageFeatures storage16 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
  VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR};
  VkPhysicalDeviceAccelerationStructureFeaturesKHR accel = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  VkPhysicalDeviceRayQueryFeaturesKHR rayQuery = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
  VkPhysicalDeviceRayTracingPipelineFeaturesKHR rtPipeline = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR};

  // Links the structures; the derivative and ray-tracing ones only with the ray-tracing group, whose
  // extensions they belong to.
  void link(bool rayTracing) {
    root.pNext = &v12;
    v12.pNext = &v13;
    v13.pNext = &dynamic;
    dynamic.pNext = &dynamic3;
    dynamic3.pNext = &storage16;
    storage16.pNext = rayTracing ? &derivatives : nullptr;
    derivatives.pNext = &accel;
    accel.pNext = &rayQuery;
    rayQuery.pNext = &rtPipeline;
    rtPipeline.pNext = nullptr;
  }
};

void fill_enabled_features(const FeatureChain& s, FeatureChain& e) {
  e.root.features = s.root.features;  // every supported core feature
  e.v12.shaderFloat16 = s.v12.shaderFloat16;
  e.v12.shaderInt8 = s.v12.shaderInt8;
  e.v12.descriptorIndexing = s.v12.descriptorIndexing;
  e.v12.shaderSampledImageArrayNonUniformIndexing = s.v12.shaderSampledImageArrayNonUniformIndexing;
  e.v12.shaderStorageBufferArrayNonUniformIndexing = s.v12.shaderStorageBufferArrayNonUniformIndexing;  // bindless arrays
  e.v12.shaderStorageImageArrayNonUniformIndexing = s.v12.shaderStorageImageArrayNonUniformIndexing;
  e.v12.descriptorBindingPartiallyBound = s.v12.descriptorBindingPartiallyBound;
  e.v12.descriptorBindingVariableDescriptorCount = s.v12.descriptorBindingVariableDescriptorCount;
  e.v12.runtimeDescriptorArray = s.v12.runtimeDescriptorArray;
  e.v12.scalarBlockLayout = s.v12.scalarBlockLayout;
  e.v12.separateDepthStencilLayouts = s.v12.separateDepthStencilLayouts;
  e.v12.bufferDeviceAddress = s.v12.bufferDeviceAddress;
  e.v12.vulkanMemoryModel = s.v12.vulkanMemoryModel;
  e.v12.vulkanMemoryModelDeviceScope = s.v12.vulkanMemoryModelDeviceScope;
  e.v12.samplerMirrorClampToEdge = s.v12.samplerMirrorClampToEdge;  // the MirrorOnce address mode
  e.v13.shaderDemoteToHelperInvocation = s.v13.shaderDemoteToHelperInvocation;
  e.v13.synchronization2 = s.v13.synchronization2;
  e.v13.dynamicRendering = s.v13.dynamicRendering;
  e.v13.maintenance4 = s.v13.maintenance4;  // shaders built for Vulkan 1.3 declare their work-group size by id
  e.dynamic.extendedDynamicState = s.dynamic.extendedDynamicState;
  e.dynamic3.extendedDynamicState3PolygonMode = s.dynamic3.extendedDynamicState3PolygonMode;
  e.dynamic3.extendedDynamicState3RasterizationSamples = s.dynamic3.extendedDynamicState3RasterizationSamples;
  e.storage16.storageBuffer16BitAccess = s.storage16.storageBuffer16BitAccess;
  e.storage16.uniformAndStorageBuffer16BitAccess = s.storage16.uniformAndStorageBuffer16BitAccess;
  e.derivatives.computeDerivativeGroupQuads = s.derivatives.computeDerivativeGroupQuads;
  e.accel.accelerationStructure = s.accel.accelerationStructure;
  e.rayQuery.rayQuery = s.rayQuery.rayQuery;
  e.rtPipeline.rayTracingPipeline = s.rtPipeline.rayTracingPipeline;
}

bool supports_extension(VkPhysicalDevice physicalDevice, const char* name) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
  Vector<VkExtensionProperties> supported(get_scratch_allocator(), count);
  if (vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, supported.data()) < 0) return false;
  for (uint32_t i = 0; i < count && i < supported.size(); ++i)
    if (std::strcmp(supported[i].extensionName, name) == 0) return true;
  return false;
}

bool create_logical_device(GraphicsDevice* device, const Vector<const char*>& extensions) {
  VkDeviceQueueCreateInfo queues[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                       {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
  uint32_t queueInfoCount = 1;
  queues[0].queueFamilyIndex = device->mGraphicsFamily;
  queues[0].queueCount = device->mGraphicsQueueCount;
  queues[0].pQueuePriorities = kQueuePriorities;
  if (device->mVideoEncodeQueueCount > 0) {
    if (device->mVideoEncodeFamily == device->mGraphicsFamily) {
      // One family serves both kinds: one entry with the larger count, shared by both queue lists.
      if (device->mVideoEncodeQueueCount > queues[0].queueCount) queues[0].queueCount = device->mVideoEncodeQueueCount;
    } else {
      queues[1].queueFamilyIndex = device->mVideoEncodeFamily;
      queues[1].queueCount = device->mVideoEncodeQueueCount;
      queues[1].pQueuePriorities = kQueuePriorities;
      queueInfoCount = 2;
    }
  }

  const bool rayTracing = (device->mFeatures & uint32_t(EDeviceFeatures::RayTracing)) != 0;
  FeatureChain supported, enabled;
  supported.link(rayTracing);
  enabled.link(rayTracing);
  vkGetPhysicalDeviceFeatures2(device->mPhysicalDevice, &supported.root);
  fill_enabled_features(supported, enabled);
  device->mEnabledFeatures = enabled.root.features;

  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &enabled.root};
  info.queueCreateInfoCount = queueInfoCount;
  info.pQueueCreateInfos = queues;
  info.enabledExtensionCount = extensions.size();
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult result = vkCreateDevice(device->mPhysicalDevice, &info, get_allocation_callbacks(), &device->mLogicalDevice);
  if (result != VK_SUCCESS) device->mLogicalDevice = VK_NULL_HANDLE;
  device->mDynamicSampleCount = enabled.dynamic3.extendedDynamicState3RasterizationSamples == VK_TRUE &&
                                (!gDebugLayer || validation_layer_version() >= kFirstLayerWithDynamicSampleCount);
  return vk_check(result, "Vulkan API: Failed to create the device.");
}

}  // namespace

Allocator* get_scratch_allocator() {
  if (LinearAllocator* linear = memory_globals::get_thread_linear_allocator()) return linear;
  return get_graphics_allocator();
}

bool is_debug_layer_enabled() { return gDebugLayer; }

uint32_t get_live_device_count() { return gLiveDevices.load(); }

uint32_t select_default_physical_device(const PhysicalDeviceCandidate* candidates, uint32_t count) {
  uint32_t best = kNoDevice;
  uint32_t bestRank = 0;  // rank of the best device type so far ("other" at first)
  uint64_t bestHeap = 0;  // carried over from device to device
  for (uint32_t d = 0; d < count; ++d) {
    const uint32_t rank = type_rank(candidates[d].type);
    for (uint32_t h = 0; h < candidates[d].heapCount; ++h) {
      const VkMemoryHeap& heap = candidates[d].heaps[h];
      if (rank < bestRank || !(heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
      if (heap.size > bestHeap) {
        best = d;
        bestRank = rank;
        bestHeap = heap.size;
      }
    }
  }
  return best;
}

void enable_debug_layer() { gDebugLayer = true; }

namespace {

// The multisample counts a colour and depth attachment pair can both have, and whether depth resolves by MAX.
uint32_t multisample_features(VkPhysicalDevice physicalDevice, const VkPhysicalDeviceLimits& limits) {
  const VkSampleCountFlags counts = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts;
  uint32_t features = 0;
  if (counts & VK_SAMPLE_COUNT_2_BIT) features |= uint32_t(EDeviceFeatures::MultiSample2);
  if (counts & VK_SAMPLE_COUNT_4_BIT) features |= uint32_t(EDeviceFeatures::MultiSample4);
  if (counts & VK_SAMPLE_COUNT_8_BIT) features |= uint32_t(EDeviceFeatures::MultiSample8);
  VkPhysicalDeviceDepthStencilResolveProperties resolve = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES};
  VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &resolve;
  vkGetPhysicalDeviceProperties2(physicalDevice, &properties);
  if (resolve.supportedDepthResolveModes & VK_RESOLVE_MODE_MAX_BIT) features |= uint32_t(EDeviceFeatures::DepthResolveMax);
  return features;
}

// A software driver bins every frame's triangles into heap memory it frees at the end of the frame (tens of
// megabytes for a scene of a few hundred thousand triangles); the heap keeps that much mapped so the next
// frame does not fault it in again page by page.
void keep_software_driver_memory() {
  constexpr uint64_t kRetainedHeapBytes = 256ull << 20;
  static std::once_flag once;
  std::call_once(once, [] {
    // Only a cost when refused (a sanitizer's heap ignores the settings): frames fault their memory back in.
    if (!keep_freed_heap_memory(kRetainedHeapBytes))
      QOR_LOG_INFO(kTag, "Vulkan API: The C heap does not keep freed memory; software rendering frames fault it back in.");
  });
}

}  // namespace

GraphicsDevice* create_device(EDeviceSelection mode, uint32_t value) {
  Allocator* allocator = get_graphics_allocator();
  GraphicsDevice* device = new_object<GraphicsDevice>(allocator, allocator);
  if (!check_record(device, "device")) return nullptr;
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());

  // Instance.
  device->mWindowSupport = acquire_glfw();
  if (device->mWindowSupport) {
    const bool vulkanSupported = glfwVulkanSupported() == GLFW_TRUE;
    QOR_ASSERT_MSG(vulkanSupported, "Vulkan API: GLFW does not support Vulkan.");
  }
  if (!create_instance(device)) {
    release_device(device);
    return nullptr;
  }

  // Physical device and its queue families.
  device->mPhysicalDevice = choose_physical_device(device->mInstance, mode, value);
  if (device->mPhysicalDevice == VK_NULL_HANDLE) {
    release_device(device);
    return nullptr;
  }
  find_queue_families(device);
  if (!QOR_ASSERT_MSG(device->mGraphicsQueueCount > 0, "Vulkan API: No graphics queue family found.")) {
    release_device(device);
    return nullptr;
  }
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(device->mPhysicalDevice, &properties);
  device->mVendor = vendor_from_pci_id(properties.vendorID);
  if (properties.deviceName[0] != 0) device->mName.assign(properties.deviceName);
  device->mLimits = properties.limits;
  device->mTimestampPeriod = properties.limits.timestampPeriod;
  device->mMemoryBudget = supports_extension(device->mPhysicalDevice, "VK_EXT_memory_budget");
  if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) keep_software_driver_memory();

  // Extensions: a device without the required group would fail at its first swap chain or barrier, so it is
  // not made at all.
  Vector<const char*> extensions(allocator);
  bool bindingReport = false;
  const bool selected = select_device_features(device->mPhysicalDevice, &device->mFeatures, extensions, &bindingReport);
  if (!QOR_ASSERT_MSG(selected, "Vulkan API: The minimum extensions not supported.")) {
    release_device(device);
    return nullptr;
  }
  device->mFeatures |= multisample_features(device->mPhysicalDevice, properties.limits);
  if (!create_logical_device(device, extensions)) {
    release_device(device);
    return nullptr;
  }
  extensions.free();

  // Queues.
  if (!device->mGraphicsQueues.resize(device->mGraphicsQueueCount) ||
      !device->mVideoEncodeQueues.resize(device->mVideoEncodeQueueCount)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the queue records.");
    device->mGraphicsQueues.free();
    device->mVideoEncodeQueues.free();
    release_device(device);
    return nullptr;
  }
  for (uint32_t i = 0; i < device->mGraphicsQueues.size(); ++i)
    init_command_queue(device, device->mGraphicsQueues[i], device->mGraphicsFamily, i);
  for (uint32_t i = 0; i < device->mVideoEncodeQueues.size(); ++i)
    init_command_queue(device, device->mVideoEncodeQueues[i], device->mVideoEncodeFamily, i);

  const bool loaded = load_device_entry_points(device, bindingReport);
  if (!QOR_ASSERT_MSG(loaded, "Vulkan API: The minimum extensions not supported.")) {
    release_device(device);
    return nullptr;
  }
  device->mPipelineBuilder.start(default_pipeline_builder_threads());
  ++gLiveDevices;
  return device;
}

void finish_pipeline_builds(GraphicsDevice* device) {
  if (!QOR_ASSERT_MSG(device != nullptr, "Vulkan API: Finishing the pipeline builds of a null device.")) return;
  device->mPipelineBuilder.stop();  // the queue runs dry, the threads are joined; later builds run on the caller
}

void destroy_device(GraphicsDevice* device) {
  if (!QOR_ASSERT_MSG(device != nullptr, "Vulkan API: Destroying a null device.")) return;
  for (CommandQueue& queue : device->mGraphicsQueues) destroy_command_queue(queue);
  for (CommandQueue& queue : device->mVideoEncodeQueues) destroy_command_queue(queue);
  device->mGraphicsQueues.free();
  device->mVideoEncodeQueues.free();
  const bool clean = device->mLiveBufferBytes == 0 && device->mLiveImageBytes == 0 && device->mLiveTextures == 0 &&
                     device->mLiveBuffers == 0 && device->mLiveComputeShaders == 0 &&
                     device->mLiveGraphicsPipelines == 0 && device->mLiveRTPipelines == 0 &&
                     device->mLiveSamplers == 0 && device->mLiveAccelerationStructures == 0;
  QOR_ASSERT_MSG(clean, "Vulkan API: Vulkan Device has still active resources, memory leak detected.");
  --gLiveDevices;
  release_device(device);
}

EGpuVendor get_device_vendor(GraphicsDevice* device) { return device->mVendor; }

const char* get_device_name(GraphicsDevice* device) { return device->mName.c_str(); }

void* get_native_device(GraphicsDevice* device) { return reinterpret_cast<void*>(device->mLogicalDevice); }

uint32_t get_queue_count(GraphicsDevice* device, EQueueType type) {
  switch (type) {
    case EQueueType::Graphics: return device->mGraphicsQueueCount;
    case EQueueType::VideoEncode: return device->mVideoEncodeQueueCount;
    default: return 0;
  }
}

bool has_device_features(GraphicsDevice* device, uint32_t features) { return (device->mFeatures & features) == features; }

uint64_t get_device_memory_usage(GraphicsDevice* device) {
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  if (device->mMemoryBudget) properties.pNext = &budget;  // only where the driver fills it
  vkGetPhysicalDeviceMemoryProperties2(device->mPhysicalDevice, &properties);
  uint64_t usage = 0;
  for (uint32_t i = 0; i < properties.memoryProperties.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
    if (properties.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) usage += budget.heapUsage[i];
  return usage;
}

uint64_t get_buffer_memory_usage(GraphicsDevice* device) { return device->mLiveBufferBytes; }
uint64_t get_texture_memory_usage(GraphicsDevice* device) { return device->mLiveImageBytes; }

DeviceLimits get_device_limits(GraphicsDevice* device) {
  const VkPhysicalDeviceLimits& l = device->mLimits;
  DeviceLimits limits;
  limits.maxStorageBufferRange = l.maxStorageBufferRange;
  for (uint32_t i = 0; i < 3; ++i) limits.maxComputeWorkGroupCount[i] = l.maxComputeWorkGroupCount[i];
  limits.maxImageDimension2D = l.maxImageDimension2D;
  return limits;
}

void testing::set_device_limits(GraphicsDevice* device, const DeviceLimits& limits) {
  VkPhysicalDeviceLimits& l = device->mLimits;
  l.maxStorageBufferRange = limits.maxStorageBufferRange < 0xFFFFFFFFull ? uint32_t(limits.maxStorageBufferRange) : 0xFFFFFFFFu;
  for (uint32_t i = 0; i < 3; ++i) l.maxComputeWorkGroupCount[i] = limits.maxComputeWorkGroupCount[i];
  l.maxImageDimension2D = limits.maxImageDimension2D;
}

}  // namespace qor::vk_backend
