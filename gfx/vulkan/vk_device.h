// The Vulkan backend's device record, its queue records and the entry-point tables filled at creation.
// A GraphicsDevice owns its instance, logical device and queues; every other backend record points at it and
// must be destroyed before it (destroy_device reports the live-object counters that are not back to 0).
// Everything but the live counters is written only by create_device; the counters change by atomic
// operations only, so resources may be counted from any thread.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "core/log.h"
#include "core/str.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "gfx/vulkan/vk_pipeline_builder.h"

namespace qor {

// Frames in flight: three swap-chain images, three semaphores of each kind per queue.
inline constexpr uint32_t kFramesInFlight = 3;
// Queues used per family at most.
inline constexpr uint32_t kMaxQueuesPerFamily = 4;

// One queue of the device, held by value in the device's queue lists. The fence starts unsignalled; every
// submission signals it and exactly one wait_command_queue consumes it.
struct CommandQueue {
  explicit CommandQueue(Allocator* allocator) : mAllocator(allocator) {}

  Allocator* mAllocator = nullptr;  // the queue list's allocator
  GraphicsDevice* mDevice = nullptr;
  VkQueue mQueue = VK_NULL_HANDLE;
  VkFence mFence = VK_NULL_HANDLE;
  VkSemaphore mImageAvailable[kFramesInFlight] = {};
  VkSemaphore mRenderFinished[kFramesInFlight] = {};
  uint32_t mFrameIndex = 0;  // frame slot whose image-available semaphore the next acquisition uses
  uint32_t mImageIndex = 0;  // swap-chain image of the last acquisition
  bool mPending = false;     // a submission signals mFence and has not been waited for yet
};

struct DynamicState3Table {
  PFN_vkCmdSetPrimitiveTopologyEXT vkCmdSetPrimitiveTopologyEXT = nullptr;
  PFN_vkCmdSetPolygonModeEXT vkCmdSetPolygonModeEXT = nullptr;
  PFN_vkCmdSetRasterizationSamplesEXT vkCmdSetRasterizationSamplesEXT = nullptr;
};

struct RayTracingTable {
  uint32_t mShaderGroupBaseAlignment = 0;
  uint32_t mShaderGroupHandleSize = 0;
  uint32_t mShaderGroupHandleAlignment = 0;
  uint32_t mShaderGroupHandleSizeAligned = 0;  // handle size rounded up to the handle alignment
  PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
  PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
  PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
  PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;
  PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
  PFN_vkCreateRayTracingPipelinesKHR vkCreateRayTracingPipelinesKHR = nullptr;
  PFN_vkCmdTraceRaysKHR vkCmdTraceRaysKHR = nullptr;
  PFN_vkGetRayTracingShaderGroupHandlesKHR vkGetRayTracingShaderGroupHandlesKHR = nullptr;
};

struct DebugUtilsTable {
  PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT vkCmdBeginDebugUtilsLabelEXT = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT vkCmdEndDebugUtilsLabelEXT = nullptr;
  PFN_vkSetDebugUtilsObjectNameEXT vkSetDebugUtilsObjectNameEXT = nullptr;
  VkDebugUtilsMessengerEXT mMessenger = VK_NULL_HANDLE;
};

// Video-encode entry points and the H.264 profile. The structures live in the device record so that their
// addresses stay valid for every video object made later.
struct VideoTable {
  PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR vkGetPhysicalDeviceVideoFormatPropertiesKHR = nullptr;
  PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR vkGetPhysicalDeviceVideoCapabilitiesKHR = nullptr;
  PFN_vkCreateVideoSessionKHR vkCreateVideoSessionKHR = nullptr;
  PFN_vkDestroyVideoSessionKHR vkDestroyVideoSessionKHR = nullptr;
  PFN_vkCreateVideoSessionParametersKHR vkCreateVideoSessionParametersKHR = nullptr;
  PFN_vkDestroyVideoSessionParametersKHR vkDestroyVideoSessionParametersKHR = nullptr;
  PFN_vkUpdateVideoSessionParametersKHR vkUpdateVideoSessionParametersKHR = nullptr;
  PFN_vkGetVideoSessionMemoryRequirementsKHR vkGetVideoSessionMemoryRequirementsKHR = nullptr;
  PFN_vkBindVideoSessionMemoryKHR vkBindVideoSessionMemoryKHR = nullptr;
  PFN_vkCmdBeginVideoCodingKHR vkCmdBeginVideoCodingKHR = nullptr;
  PFN_vkCmdControlVideoCodingKHR vkCmdControlVideoCodingKHR = nullptr;
  PFN_vkCmdEncodeVideoKHR vkCmdEncodeVideoKHR = nullptr;
  PFN_vkCmdEndVideoCodingKHR vkCmdEndVideoCodingKHR = nullptr;
  PFN_vkGetEncodedVideoSessionParametersKHR vkGetEncodedVideoSessionParametersKHR = nullptr;
  VkVideoEncodeH264ProfileInfoKHR mH264Profile = {};
  VkVideoProfileInfoKHR mProfile = {};
  VkVideoProfileListInfoKHR mProfileList = {};
  char mStdHeaderName[256] = {};
  uint32_t mStdHeaderVersion = 0;
  uint32_t mMaxCodedWidth = 0;
  uint32_t mMaxCodedHeight = 0;
  uint64_t mBitstreamSizeAlignment = 1;  // an encode's destination range is a multiple of it
  VkFormat mSourceFormat = VK_FORMAT_UNDEFINED;
};

// Core entry points of Vulkan 1.3 and later, fetched through the device (the system loader may predate them).
struct CoreTable {
  PFN_vkCmdPipelineBarrier2 vkCmdPipelineBarrier2 = nullptr;
  PFN_vkCmdBeginRendering vkCmdBeginRendering = nullptr;  // dynamic rendering (draws, resolves)
  PFN_vkCmdEndRendering vkCmdEndRendering = nullptr;
};

struct GraphicsDevice {
  explicit GraphicsDevice(Allocator* allocator)
      : mAllocator(allocator), mName(allocator), mGraphicsQueues(allocator), mVideoEncodeQueues(allocator) {}

  Allocator* mAllocator;
  VkInstance mInstance = VK_NULL_HANDLE;
  VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
  VkDevice mLogicalDevice = VK_NULL_HANDLE;
  String mName;
  EGpuVendor mVendor = static_cast<EGpuVendor>(4);  // 4: no vendor yet; a returned device has 0 to 3
  uint32_t mGraphicsFamily = 0xFFFFFFFFu;
  uint32_t mGraphicsQueueCount = 0;
  Vector<CommandQueue> mGraphicsQueues;
  uint32_t mVideoEncodeFamily = 0xFFFFFFFFu;
  uint32_t mVideoEncodeQueueCount = 0;
  Vector<CommandQueue> mVideoEncodeQueues;
  float mTimestampPeriod = 0.0f;  // nanoseconds per timestamp tick
  bool mWindowSupport = true;     // false when the windowing library failed to start
  uint32_t mFeatures = 0;         // EDeviceFeatures bits
  DynamicState3Table mDynamicState3;
  // The sample count of draws is dynamic state (extended dynamic state 3 offers it and it is enabled).
  bool mDynamicSampleCount = false;
  RayTracingTable mRayTracing;
  PFN_vkGetMemoryFdKHR mGetMemoryWin32Handle = nullptr;  // exports memory as a file descriptor
  DebugUtilsTable mDebugUtils;
  VideoTable mVideo;
  CoreTable mCore;
  VkPhysicalDeviceFeatures mEnabledFeatures = {};  // core features enabled on the logical device
  VkPhysicalDeviceLimits mLimits = {};
  bool mMemoryBudget = false;  // the device supports VK_EXT_memory_budget
  PipelineBuilder mPipelineBuilder;  // compiles the pipelines of compute shaders and graphics pipelines

  std::atomic<uint64_t> mLiveBufferBytes{0};
  std::atomic<uint64_t> mLiveImageBytes{0};
  std::atomic<uint32_t> mLiveTextures{0};  // textures and render textures
  std::atomic<uint32_t> mLiveBuffers{0};   // including the buffers inside constant buffers
  std::atomic<uint32_t> mLiveComputeShaders{0};
  std::atomic<uint32_t> mLiveGraphicsPipelines{0};
  std::atomic<uint32_t> mLiveRTPipelines{0};
  std::atomic<uint32_t> mLiveSamplers{0};
  std::atomic<uint32_t> mLiveAccelerationStructures{0};  // bottom and top level together
};

namespace vk_backend {

// Scratch memory for the temporary arrays of one call: the calling thread's linear allocator (rewind it with a
// LinearAllocatorScope), or the graphics allocator on a thread that never registered.
Allocator* get_scratch_allocator();

// Devices handed out by create_device and not destroyed yet, process-wide (the other live-object counters
// are the device's own).
uint32_t get_live_device_count();

// Whether enable_debug_layer has been called in this process (never cleared).
bool is_debug_layer_enabled();

// Observer of the debug messenger's messages, called after they are logged, from any driver thread, with the
// message's id name (the layer's VUID or hazard name, such as SYNC-HAZARD-READ-AFTER-WRITE; "" when it gives
// none) and its text. Null (the default) observes nothing; test fixtures use it to fail on validation messages.
using DebugMessageHook = void (*)(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                  VkDebugUtilsMessageTypeFlagsEXT types, const char* id, const char* message);
void set_debug_message_hook(DebugMessageHook hook);
DebugMessageHook get_debug_message_hook();

// One physical device as the Default selection sees it.
struct PhysicalDeviceCandidate {
  VkPhysicalDeviceType type;
  const VkMemoryHeap* heaps;
  uint32_t heapCount;
};
inline constexpr uint32_t kNoDevice = 0xFFFFFFFFu;
// The Default selection: the largest device-local heap wins, never giving the choice to a device of a lower
// type rank (discrete 4, virtual 3, integrated 2, CPU 1, other 0) than the current best. kNoDevice when no
// device has a device-local heap.
uint32_t select_default_physical_device(const PhysicalDeviceCandidate* candidates, uint32_t count);

// Queue records: get the queue, create its fence (unsignalled) and its six semaphores; wait idle and destroy.
void init_command_queue(GraphicsDevice* device, CommandQueue& queue, uint32_t family, uint32_t index);
void destroy_command_queue(CommandQueue& queue);

}  // namespace vk_backend
}  // namespace qor
