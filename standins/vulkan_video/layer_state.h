// The video-encode layer's shared state: its limits, the records of instances, devices and every emulated
// object (sessions, parameters, feedback pools, pictures, recorded video commands, the application's queues),
// the lock that guards them, the host view of driver memory, and the functions its files call across. A Vulkan
// layer (test tooling, never part of a module) that gives a driver without video hardware an H.264 encode
// queue: see vulkan_video_layer.cpp for the whole, and README.md.
#pragma once

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "standins/vulkan_video/layer_chain.h"
#include "standins/vulkan_video/layer_checks.h"
#include "standins/vulkan_video/x264_settings.h"

namespace qor::video_layer {

constexpr char kLayerName[] = "VK_LAYER_QOR_video_encode";
constexpr uint32_t kGraphicsQueueCount = 4;
constexpr uint32_t kVideoQueueCount = 1;
constexpr uint32_t kMaxCodedSize = 4096;
constexpr uint32_t kMinCodedSize = 16;
constexpr uint32_t kMaxDpbSlots = 4;
constexpr uint32_t kMaxActiveReferences = 1;
constexpr uint32_t kMaxBitrate = 200000000;
constexpr VkDeviceSize kSessionMemorySize = 4096;
constexpr VkFormat kPictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

constexpr VkImageUsageFlags kVideoImageUsage =
    VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR |
    VK_IMAGE_USAGE_VIDEO_ENCODE_DST_BIT_KHR | VK_IMAGE_USAGE_VIDEO_DECODE_SRC_BIT_KHR |
    VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR | VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR;

// The video usages a picture may have: encode source and reference.
constexpr VkImageUsageFlags kPictureUsage =
    VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;

constexpr VkExtensionProperties kDeviceExtensions[] = {
    {VK_KHR_VIDEO_QUEUE_EXTENSION_NAME, VK_KHR_VIDEO_QUEUE_SPEC_VERSION},
    {VK_KHR_VIDEO_ENCODE_QUEUE_EXTENSION_NAME, VK_KHR_VIDEO_ENCODE_QUEUE_SPEC_VERSION},
    {VK_KHR_VIDEO_ENCODE_H264_EXTENSION_NAME, VK_KHR_VIDEO_ENCODE_H264_SPEC_VERSION},
};

inline void report(const char* message) { std::fprintf(stderr, "[%s] %s\n", kLayerName, message); }

// A chain whose video structures cannot be taken out without copying a structure of a kind the layer does
// not know: refused rather than handed down with structures the driver does not know.
inline VkResult refuse_unknown_chain(const char* call) {
  std::fprintf(stderr, "[%s] %s: a structure of unknown kind comes before a video structure in the pNext chain; "
               "refused.\n", kLayerName, call);
  return VK_ERROR_INITIALIZATION_FAILED;
}

inline void* dispatch_key(const void* handle) { return *static_cast<void* const*>(handle); }

template <typename T>
const T* find_in_chain(const void* next, VkStructureType type) {
  for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
    if (s->sType == type) return reinterpret_cast<const T*>(s);
  }
  return nullptr;
}

template <typename T>
T* find_in_out_chain(void* next, VkStructureType type) {
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s != nullptr; s = s->pNext) {
    if (s->sType == type) return reinterpret_cast<T*>(s);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Instance level
// ---------------------------------------------------------------------------------------------------------


struct PhysicalDeviceInfo {
  bool emulate = false;           // the driver has no video queue of its own
  uint32_t realFamilyCount = 0;
  std::vector<uint32_t> realQueueCounts;
  uint32_t hostFamily = 0;        // the driver family that carries the video family's work
  uint32_t memoryTypeBits = 0;
};

struct InstanceData {
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  PFN_GetPhysicalDeviceProcAddr gpdpa = nullptr;
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties2 GetPhysicalDeviceQueueFamilyProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties GetPhysicalDeviceFormatProperties = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties2 GetPhysicalDeviceFormatProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties GetPhysicalDeviceImageFormatProperties = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties2 GetPhysicalDeviceImageFormatProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkCreateDebugUtilsMessengerEXT CreateDebugUtilsMessengerEXT = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT DestroyDebugUtilsMessengerEXT = nullptr;
  std::vector<Messenger> messengers;  // the application's, called by the layer's contract checks
  std::unordered_map<VkPhysicalDevice, PhysicalDeviceInfo> physicalDevices;
};

struct DeviceData;

extern std::mutex gLock;  // guards the maps below and every emulated object's state
extern std::unordered_map<void*, std::unique_ptr<InstanceData>> gInstances;

extern std::unordered_map<void*, std::unique_ptr<DeviceData>> gDevices;

inline InstanceData* instance_data(const void* handle) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gInstances.find(dispatch_key(handle));
  return it == gInstances.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------------------
// Emulated objects
// ---------------------------------------------------------------------------------------------------------


struct RateControl {
  VkVideoEncodeRateControlModeFlagBitsKHR mode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR;
  uint32_t averageBitrate = 5000000;
  uint32_t maxBitrate = 5000000;
  uint32_t fpsNum = 30;
  uint32_t fpsDen = 1;
  uint32_t virtualBufferMs = 1000;
  uint32_t initialVirtualBufferMs = 500;
  int qpMin = -1;
  int qpMax = -1;
};

struct SpsInfo {
  int width = 0;
  int height = 0;
  int levelIdc = 41;
  bool usable = false;
};

struct VideoSession {
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  bool memoryBound = false;
  RateControl rateControl;
  x264_t* encoder = nullptr;
  qor::video_layer::X264Settings settings;  // what `encoder` was opened with
  uint32_t createdFpsNum = 30;
  uint32_t createdFpsDen = 1;
  int64_t pts = 0;
  RateControlState currentRateControl;  // the session's rate-control state as the contract checks see it
  VkDeviceSize bitstreamCap = 0;        // the bitstream range of the latest encode (0: none yet), in bytes
  ~VideoSession() {
    if (encoder != nullptr) x264_encoder_close(encoder);
  }
};

struct SessionParameters {
  VideoSession* session = nullptr;
  uint32_t maxSps = 0;
  uint32_t maxPps = 0;
  std::map<uint8_t, SpsInfo> sps;
  std::map<uint8_t, uint8_t> pps;  // PPS id -> SPS id
};

struct QueryResult {
  bool available = false;
  int32_t status = VK_QUERY_RESULT_STATUS_NOT_READY_KHR;
  uint32_t bytes = 0;
};

struct FeedbackQueryPool {
  VkVideoEncodeFeedbackFlagsKHR flags = 0;
  std::vector<QueryResult> queries;
};

struct ImageInfo {
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent3D extent{};
  uint32_t layers = 1;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  bool viewsEmulated = false;  // the driver image has no usage a view needs: views are the layer's own
  bool exclusive = true;       // VK_SHARING_MODE_EXCLUSIVE: queue-family ownership is checked
};

struct ViewInfo {
  VkImage image = VK_NULL_HANDLE;
  uint32_t baseMip = 0;
  uint32_t baseLayer = 0;
  bool emulated = false;
};

struct EmulatedView {
  ViewInfo info;
};

struct BufferInfo {
  VkDeviceSize size = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  bool exclusive = true;
};

struct MemoryInfo {
  VkDeviceSize size = 0;
  void* appMapping = nullptr;  // the application's own mapping, when it has one
  VkDeviceSize appOffset = 0;
  VkDeviceSize appSize = 0;
  void* layerMapping = nullptr;  // the layer's own, while host views use it
  uint32_t layerRefs = 0;
};

// One recorded video command.
struct VideoOp {
  enum class Kind { Begin, Control, Encode, End, QueryReset, QueryBegin, QueryEnd, QueryCopy };
  Kind kind = Kind::End;
  VkVideoSessionKHR session = VK_NULL_HANDLE;
  VkVideoSessionParametersKHR parameters = VK_NULL_HANDLE;
  VkVideoCodingControlFlagsKHR controlFlags = 0;
  // Encode
  VkBuffer dstBuffer = VK_NULL_HANDLE;
  VkDeviceSize dstOffset = 0;
  VkDeviceSize dstRange = 0;
  VkImageView srcView = VK_NULL_HANDLE;
  VkOffset2D srcOffset{};
  VkExtent2D srcExtent{};
  uint32_t srcLayer = 0;
  uint8_t ppsId = 0;
  int frameType = X264_TYPE_P;
  bool pictureValid = false;
  // Begin and Control: the rate control the command carries (checked against the session's state)
  RateControlState rateControlState;
  bool rateControlGiven = false;
  // Queries
  VkQueryPool pool = VK_NULL_HANDLE;
  uint32_t first = 0;
  uint32_t count = 0;
  VkDeviceSize stride = 0;
  VkQueryResultFlags resultFlags = 0;
};

inline VideoOp make_op(VideoOp::Kind kind) {
  VideoOp op;
  op.kind = kind;
  return op;
}

// A run of video commands with no driver command that does work between them. A run with no work before it in
// its command buffer ("leading") runs once the queue has drained, before the command buffer goes to the
// driver; a run after work ("placed") runs when the driver sets "reached", recorded at its place, and no work
// may follow it in the command buffer (the driver cannot wait for the host inside a command buffer).
struct VideoRun {
  size_t first = 0;  // index of the first command in the command buffer's ops
  size_t count = 0;
  VkEvent reached = VK_NULL_HANDLE;
  bool leading = false;
};

struct CommandBufferState {
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VideoOp> ops;
  uint32_t family = 0;                 // the application's family of the pool
  std::vector<VideoRun> runs;
  std::vector<VkEvent> events;         // the "reached" events of the placed runs, kept across recordings
  bool inScope = false;                // between a begin and an end of video coding
  bool runOpen = false;                // the latest command recorded is a video command of the current run
  bool workSeen = false;               // a command that does work was recorded
  std::string violation;               // the first broken rule recorded: submissions are refused
  std::vector<OwnershipEvent> accesses;
  VkVideoSessionKHR scopeSession = VK_NULL_HANDLE;
  VkImage scopeReferenceImage = VK_NULL_HANDLE;  // the one DPB image of the scope, without separate images
};

// A queue handed to the application: its own dispatchable object that names a driver queue.
struct LayerQueue {
  void* loaderData = nullptr;  // the loader writes its dispatch table here
  VkQueue real = VK_NULL_HANDLE;
  uint32_t family = 0;
  uint32_t index = 0;
  std::mutex* submitLock = nullptr;
};

// Driver commands that do work and that the layer passes through only to know where video runs end: name,
// parameters, arguments.
#define QOR_WORK_COMMANDS(X)                                                                                   \
  X(CmdDispatch, (VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z), (cb, x, y, z))                      \
  X(CmdDispatchIndirect, (VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset), (cb, buffer, offset))     \
  X(CmdDispatchBase,                                                                                           \
    (VkCommandBuffer cb, uint32_t bx, uint32_t by, uint32_t bz, uint32_t x, uint32_t y, uint32_t z),           \
    (cb, bx, by, bz, x, y, z))                                                                                 \
  X(CmdBeginRenderPass, (VkCommandBuffer cb, const VkRenderPassBeginInfo* info, VkSubpassContents contents),   \
    (cb, info, contents))                                                                                      \
  X(CmdBeginRenderPass2,                                                                                       \
    (VkCommandBuffer cb, const VkRenderPassBeginInfo* info, const VkSubpassBeginInfo* subpass),                \
    (cb, info, subpass))                                                                                       \
  X(CmdBeginRendering, (VkCommandBuffer cb, const VkRenderingInfo* info), (cb, info))                          \
  X(CmdBlitImage,                                                                                              \
    (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,           \
     uint32_t count, const VkImageBlit* regions, VkFilter filter),                                             \
    (cb, src, srcLayout, dst, dstLayout, count, regions, filter))                                              \
  X(CmdBlitImage2, (VkCommandBuffer cb, const VkBlitImageInfo2* info), (cb, info))                             \
  X(CmdClearColorImage,                                                                                        \
    (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue* color, uint32_t count,   \
     const VkImageSubresourceRange* ranges),                                                                   \
    (cb, image, layout, color, count, ranges))                                                                 \
  X(CmdClearDepthStencilImage,                                                                                 \
    (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearDepthStencilValue* value,           \
     uint32_t count, const VkImageSubresourceRange* ranges),                                                   \
    (cb, image, layout, value, count, ranges))                                                                 \
  X(CmdResolveImage,                                                                                           \
    (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,           \
     uint32_t count, const VkImageResolve* regions),                                                           \
    (cb, src, srcLayout, dst, dstLayout, count, regions))                                                      \
  X(CmdResolveImage2, (VkCommandBuffer cb, const VkResolveImageInfo2* info), (cb, info))                       \
  X(CmdExecuteCommands, (VkCommandBuffer cb, uint32_t count, const VkCommandBuffer* buffers), (cb, count, buffers))
#define QOR_WORK_ENTRY(name, params, args) PFN_vk##name name = nullptr;

struct DeviceData {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  InstanceData* instance = nullptr;
  PhysicalDeviceInfo info;
  bool emulate = false;
  PFN_vkSetDeviceLoaderData setLoaderData = nullptr;
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
#define QOR_DEVICE_ENTRY_POINTS(X)                                                                         \
  X(DestroyDevice) X(GetDeviceQueue) X(GetDeviceQueue2) X(QueueSubmit) X(QueueSubmit2) X(QueueWaitIdle)    \
  X(QueueBindSparse) X(QueuePresentKHR) X(QueueBeginDebugUtilsLabelEXT) X(QueueEndDebugUtilsLabelEXT)      \
  X(QueueInsertDebugUtilsLabelEXT) X(SetDebugUtilsObjectNameEXT) X(SetDebugUtilsObjectTagEXT)              \
  X(SetPrivateData) X(GetPrivateData) X(CreateCommandPool) X(DestroyCommandPool) X(ResetCommandPool)       \
  X(AllocateCommandBuffers) X(FreeCommandBuffers) X(BeginCommandBuffer) X(ResetCommandBuffer)              \
  X(CreateImage) X(DestroyImage) X(BindImageMemory) X(BindImageMemory2) X(CreateImageView)                \
  X(DestroyImageView) X(CreateBuffer) X(DestroyBuffer) X(BindBufferMemory) X(BindBufferMemory2)            \
  X(AllocateMemory) X(FreeMemory) X(MapMemory) X(UnmapMemory) X(MapMemory2) X(UnmapMemory2)               \
  X(GetImageSubresourceLayout) X(CreateQueryPool) X(DestroyQueryPool) X(ResetQueryPool)                   \
  X(GetQueryPoolResults) X(CmdResetQueryPool) X(CmdBeginQuery) X(CmdEndQuery) X(CmdCopyQueryPoolResults)   \
  X(CmdBeginQueryIndexedEXT) X(CmdEndQueryIndexedEXT) X(CmdWriteTimestamp) X(CmdWriteTimestamp2)            \
  X(CmdPipelineBarrier) X(CmdPipelineBarrier2) X(CmdWaitEvents) X(CmdWaitEvents2) X(CmdSetEvent2)         \
  X(CmdSetEvent) X(CreateEvent) X(DestroyEvent) X(GetEventStatus) X(SetEvent) X(ResetEvent)                 \
  X(CmdCopyBuffer) X(CmdCopyBuffer2) X(CmdCopyBufferToImage) X(CmdCopyBufferToImage2) X(CmdCopyImage)      \
  X(CmdCopyImage2) X(CmdCopyImageToBuffer) X(CmdCopyImageToBuffer2) X(CmdFillBuffer) X(CmdUpdateBuffer)
  QOR_WORK_COMMANDS(QOR_WORK_ENTRY)
#define QOR_DECLARE(name) PFN_vk##name name = nullptr;
  QOR_DEVICE_ENTRY_POINTS(QOR_DECLARE)
#undef QOR_DECLARE
  std::map<VkQueue, std::mutex> submitLocks;  // one per driver queue
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<LayerQueue>> queues;
  std::unordered_map<VkQueue, LayerQueue*> queueByHandle;
  std::unordered_map<VkVideoSessionKHR, std::unique_ptr<VideoSession>> sessions;
  std::unordered_map<VkVideoSessionParametersKHR, std::unique_ptr<SessionParameters>> parameters;
  std::unordered_map<VkQueryPool, std::unique_ptr<FeedbackQueryPool>> queryPools;
  std::unordered_map<VkImage, ImageInfo> images;
  std::unordered_map<VkImageView, ViewInfo> views;
  std::unordered_map<VkImageView, std::unique_ptr<EmulatedView>> emulatedViews;
  std::unordered_map<VkBuffer, BufferInfo> buffers;
  std::unordered_map<VkDeviceMemory, MemoryInfo> memories;
  std::unordered_map<VkCommandBuffer, CommandBufferState> commandBuffers;
  std::unordered_map<VkCommandPool, uint32_t> commandPoolFamilies;  // the application's family of each pool
  std::unordered_map<uint64_t, OwnershipState> owners;              // exclusive images and buffers
};

inline DeviceData* device_data(const void* handle) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gDevices.find(dispatch_key(handle));
  return it == gDevices.end() ? nullptr : it->second.get();
}

// Handles of emulated non-dispatchable objects are the addresses of their records.
template <typename Handle, typename T>
Handle to_handle(T* object) {
  return reinterpret_cast<Handle>(object);
}

// The driver queue behind an application queue (the handle itself when it is not one of ours).
inline LayerQueue* layer_queue(DeviceData* d, VkQueue queue) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->queueByHandle.find(queue);
  return it == d->queueByHandle.end() ? nullptr : it->second;
}

inline VkQueue real_queue(DeviceData* d, VkQueue queue) {
  LayerQueue* q = layer_queue(d, queue);
  return q != nullptr ? q->real : queue;
}

// ---------------------------------------------------------------------------------------------------------
// Memory access on the host (the driver's memory is host-visible)
// ---------------------------------------------------------------------------------------------------------


// A host view of [offset, offset + size) of a memory object. The application's mapping is used when it
// covers the range; otherwise the layer maps the whole object, shared by nested views (a picture and a
// bitstream may share one allocation) and unmapped when the last one goes.
class HostRange {
 public:
  HostRange(DeviceData* d, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size) : mDevice(d) {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->memories.find(memory);
    if (it == d->memories.end()) return;
    MemoryInfo& info = it->second;
    if (size == 0 || offset > info.size || size > info.size - offset) return;
    if (info.appMapping != nullptr) {
      if (offset >= info.appOffset && offset - info.appOffset <= info.appSize &&
          size <= info.appSize - (offset - info.appOffset)) {
        mData = static_cast<uint8_t*>(info.appMapping) + (offset - info.appOffset);
      }
      return;  // mapped by the application elsewhere: it cannot be mapped twice
    }
    if (info.layerRefs == 0) {
      void* p = nullptr;
      if (d->MapMemory(d->device, memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || p == nullptr) return;
      info.layerMapping = p;
    }
    ++info.layerRefs;
    mMemory = memory;
    mData = static_cast<uint8_t*>(info.layerMapping) + offset;
  }
  ~HostRange() {
    if (mMemory == VK_NULL_HANDLE) return;
    std::lock_guard<std::mutex> lock(gLock);
    auto it = mDevice->memories.find(mMemory);
    if (it == mDevice->memories.end() || it->second.layerRefs == 0) return;
    if (--it->second.layerRefs == 0) {
      it->second.layerMapping = nullptr;
      mDevice->UnmapMemory(mDevice->device, mMemory);
    }
  }
  HostRange(const HostRange&) = delete;
  HostRange& operator=(const HostRange&) = delete;
  uint8_t* data() const { return mData; }

 private:
  DeviceData* mDevice;
  VkDeviceMemory mMemory = VK_NULL_HANDLE;
  uint8_t* mData = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Functions called across the layer's files, and the entry points (by file)
// ---------------------------------------------------------------------------------------------------------

// vulkan_video_layer.cpp
// Reads (once) what the layer needs of a physical device. Called without gLock held.
PhysicalDeviceInfo physical_device_info(InstanceData* inst, VkPhysicalDevice pd);
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                              const VkAllocationCallbacks* pAllocator, VkInstance* pInstance);
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks* pAllocator, VkDevice* pDevice);
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue* pQueue);
VKAPI_ATTR void VKAPI_CALL GetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* pInfo, VkQueue* pQueue);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetPhysicalDeviceProcAddr(VkInstance instance, const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

// layer_capabilities.cpp
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR(
    VkPhysicalDevice pd, const VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR* pInfo,
    VkVideoEncodeQualityLevelPropertiesKHR* pProperties);
VkResult check_profile(const VkVideoProfileInfoKHR* profile);
VkResult check_profile_list(const void* next);
VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char* pLayerName,
                                                                  uint32_t* pCount,
                                                                  VkExtensionProperties* pProperties);
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd, uint32_t* pCount,
                                                                  VkQueueFamilyProperties* pProperties);
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice pd, uint32_t* pCount,
                                                                   VkQueueFamilyProperties2* pProperties);
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                             VkFormatProperties* pProperties);
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties2(VkPhysicalDevice pd, VkFormat format,
                                                              VkFormatProperties2* pProperties);
// Whether the layer makes video pictures of this kind: 2-D NV12 in optimal tiling, with no video usage but
// encode source and reference.
bool is_picture_kind(VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage);
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice pd, VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage,
    VkImageCreateFlags flags, VkImageFormatProperties* pProperties);
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties2(
    VkPhysicalDevice pd, const VkPhysicalDeviceImageFormatInfo2* pInfo, VkImageFormatProperties2* pProperties);
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoCapabilitiesKHR(VkPhysicalDevice pd,
                                                                     const VkVideoProfileInfoKHR* pProfile,
                                                                     VkVideoCapabilitiesKHR* pCaps);
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoFormatPropertiesKHR(
    VkPhysicalDevice pd, const VkPhysicalDeviceVideoFormatInfoKHR* pInfo, uint32_t* pCount,
    VkVideoFormatPropertiesKHR* pProperties);

// layer_submit.cpp, layer_command_buffers.cpp
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* pSubmits,
                                           VkFence fence);
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* pSubmits,
                                            VkFence fence);
VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue queue);
VKAPI_ATTR VkResult VKAPI_CALL QueueBindSparse(VkQueue queue, uint32_t count, const VkBindSparseInfo* pInfo,
                                               VkFence fence);
VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pInfo);
VKAPI_ATTR void VKAPI_CALL QueueBeginDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* pLabel);
VKAPI_ATTR void VKAPI_CALL QueueEndDebugUtilsLabelEXT(VkQueue queue);
VKAPI_ATTR void VKAPI_CALL QueueInsertDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* pLabel);
VKAPI_ATTR VkResult VKAPI_CALL SetDebugUtilsObjectNameEXT(VkDevice device,
                                                          const VkDebugUtilsObjectNameInfoEXT* pInfo);
VKAPI_ATTR VkResult VKAPI_CALL SetDebugUtilsObjectTagEXT(VkDevice device,
                                                         const VkDebugUtilsObjectTagInfoEXT* pInfo);
VKAPI_ATTR VkResult VKAPI_CALL SetPrivateData(VkDevice device, VkObjectType type, uint64_t handle,
                                              VkPrivateDataSlot slot, uint64_t data);
VKAPI_ATTR void VKAPI_CALL GetPrivateData(VkDevice device, VkObjectType type, uint64_t handle,
                                          VkPrivateDataSlot slot, uint64_t* pData);
VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* pInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkCommandPool* pPool);
VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice device, VkCommandPool pool,
                                              const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandPool(VkDevice device, VkCommandPool pool,
                                                VkCommandPoolResetFlags flags);
VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pInfo,
                                                      VkCommandBuffer* pBuffers);
VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, uint32_t count,
                                              const VkCommandBuffer* pBuffers);
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* pInfo);
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags);
void record(DeviceData* d, VkCommandBuffer cb, VideoOp op);
// A driver command that does work was recorded into `cb`: the next video command starts a run (refused after a
// placed run, which the driver cannot wait for).
void work_recorded(DeviceData* d, VkCommandBuffer cb);
// An access of `cb` to an image or buffer, kept when the resource is exclusive (checked at submission).
void note_access(DeviceData* d, VkCommandBuffer cb, const OwnershipEvent& event);
// A rule broken while `cb` was recorded: reported now, and every submission of `cb` is refused.
void note_violation(DeviceData* d, VkCommandBuffer cb, const char* id, const std::string& message);
// The application's queue family of the pool of `cb` (OwnershipState::kNone when unknown).
uint32_t command_buffer_family(DeviceData* d, VkCommandBuffer cb);
void destroy_events(DeviceData* d, std::vector<VkEvent>* events);
#define QOR_DECLARE_WORK(name, params, args) VKAPI_ATTR void VKAPI_CALL name params;
QOR_WORK_COMMANDS(QOR_DECLARE_WORK)
#undef QOR_DECLARE_WORK

// layer_checks.cpp (the contract checks that need the layer's records)
// The rate control each coding scope of a submission's command buffers begins with against the session's state
// as the controls before it leave it; empty when every one matches, else the first mismatch.
std::string check_rate_control(DeviceData* d, const std::vector<const std::vector<VideoOp>*>& buffers);
// A coding scope's session memory and reference pictures (one image without separate reference images).
void check_begin_coding(DeviceData* d, VkCommandBuffer cb, const VkVideoBeginCodingInfoKHR& info);
// An encode's pictures and bitstream: their accesses, and one reference image without separate images.
void check_encode_pictures(DeviceData* d, VkCommandBuffer cb, const VkVideoEncodeInfoKHR& info);

// layer_pictures.cpp
VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count,
                                         const VkBufferCopy* regions);
VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer2(VkCommandBuffer cb, const VkCopyBufferInfo2* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                                                uint32_t count, const VkBufferImageCopy* regions);
VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage2(VkCommandBuffer cb, const VkCopyBufferToImageInfo2* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                                                uint32_t count, const VkBufferImageCopy* regions);
VKAPI_ATTR void VKAPI_CALL CmdCopyImageToBuffer2(VkCommandBuffer cb, const VkCopyImageToBufferInfo2* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst,
                                        VkImageLayout dstLayout, uint32_t count, const VkImageCopy* regions);
VKAPI_ATTR void VKAPI_CALL CmdCopyImage2(VkCommandBuffer cb, const VkCopyImageInfo2* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                                         uint32_t data);
VKAPI_ATTR void VKAPI_CALL CmdUpdateBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                                           const void* pData);
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer cb, VkPipelineStageFlags srcStages,
                                              VkPipelineStageFlags dstStages, VkDependencyFlags flags,
                                              uint32_t memoryCount, const VkMemoryBarrier* memory,
                                              uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                                              uint32_t imageCount, const VkImageMemoryBarrier* images);
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdWaitEvents(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                         VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages,
                                         uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                         const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                         const VkImageMemoryBarrier* images);
VKAPI_ATTR void VKAPI_CALL CmdWaitEvents2(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                          const VkDependencyInfo* pInfos);
VKAPI_ATTR void VKAPI_CALL CmdSetEvent2(VkCommandBuffer cb, VkEvent event, const VkDependencyInfo* pInfo);
VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice device, const VkImageCreateInfo* pInfo,
                                           const VkAllocationCallbacks* pAllocator, VkImage* pImage);
VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize offset);
VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory2(VkDevice device, uint32_t count,
                                                const VkBindImageMemoryInfo* pInfos);
VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkImageView* pView);
VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view,
                                            const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device, const VkBufferCreateInfo* pInfo,
                                            const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer);
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize offset);
VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory2(VkDevice device, uint32_t count,
                                                 const VkBindBufferMemoryInfo* pInfos);
VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* pInfo,
                                              const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory);
VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                         VkDeviceSize size, VkMemoryMapFlags flags, void** ppData);
VKAPI_ATTR void VKAPI_CALL UnmapMemory(VkDevice device, VkDeviceMemory memory);
VKAPI_ATTR VkResult VKAPI_CALL MapMemory2(VkDevice device, const VkMemoryMapInfo* pInfo, void** ppData);
VKAPI_ATTR VkResult VKAPI_CALL UnmapMemory2(VkDevice device, const VkMemoryUnmapInfo* pInfo);

// layer_feedback.cpp
// Writes the results of queries [first, first + count) in the layout vkGetQueryPoolResults defines.
// False when a query is unavailable and the flags ask for complete results only.
bool write_query_results(const FeedbackQueryPool& pool, uint32_t first, uint32_t count, uint8_t* out,
                         VkDeviceSize stride, VkQueryResultFlags flags);
VkDeviceSize query_result_size(const FeedbackQueryPool& pool, VkQueryResultFlags flags);
VKAPI_ATTR VkResult VKAPI_CALL CreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkQueryPool* pPool);
VKAPI_ATTR void VKAPI_CALL DestroyQueryPool(VkDevice device, VkQueryPool pool,
                                            const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR void VKAPI_CALL ResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count);
VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, size_t dataSize, void* pData,
                                                   VkDeviceSize stride, VkQueryResultFlags flags);
VKAPI_ATTR void VKAPI_CALL CmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count);
VKAPI_ATTR void VKAPI_CALL CmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                         VkQueryControlFlags flags);
VKAPI_ATTR void VKAPI_CALL CmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query);
VKAPI_ATTR void VKAPI_CALL CmdBeginQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                   VkQueryControlFlags flags, uint32_t index);
VKAPI_ATTR void VKAPI_CALL CmdEndQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                 uint32_t index);
VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                                             uint32_t query);
VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query);
VKAPI_ATTR void VKAPI_CALL CmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, VkBuffer dst, VkDeviceSize dstOffset,
                                                   VkDeviceSize stride, VkQueryResultFlags flags);

// layer_sessions.cpp
VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionKHR(VkDevice device, const VkVideoSessionCreateInfoKHR* pInfo,
                                                     const VkAllocationCallbacks*, VkVideoSessionKHR* pSession);
VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionKHR(VkDevice device, VkVideoSessionKHR session,
                                                  const VkAllocationCallbacks*);
VKAPI_ATTR VkResult VKAPI_CALL GetVideoSessionMemoryRequirementsKHR(
    VkDevice device, VkVideoSessionKHR session, uint32_t* pCount, VkVideoSessionMemoryRequirementsKHR* pReqs);
VKAPI_ATTR VkResult VKAPI_CALL BindVideoSessionMemoryKHR(VkDevice device, VkVideoSessionKHR session, uint32_t count,
                                                         const VkBindVideoSessionMemoryInfoKHR* pInfos);
VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionParametersKHR(VkDevice device,
                                                               const VkVideoSessionParametersCreateInfoKHR* pInfo,
                                                               const VkAllocationCallbacks*,
                                                               VkVideoSessionParametersKHR* pParams);
VKAPI_ATTR VkResult VKAPI_CALL UpdateVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                               const VkVideoSessionParametersUpdateInfoKHR* pInfo);
VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                            const VkAllocationCallbacks*);
VKAPI_ATTR VkResult VKAPI_CALL GetEncodedVideoSessionParametersKHR(
    VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* pInfo,
    VkVideoEncodeSessionParametersFeedbackInfoKHR* pFeedback, size_t* pDataSize, void* pData);
VKAPI_ATTR void VKAPI_CALL CmdBeginVideoCodingKHR(VkCommandBuffer cb, const VkVideoBeginCodingInfoKHR* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdControlVideoCodingKHR(VkCommandBuffer cb, const VkVideoCodingControlInfoKHR* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdEncodeVideoKHR(VkCommandBuffer cb, const VkVideoEncodeInfoKHR* pInfo);
VKAPI_ATTR void VKAPI_CALL CmdEndVideoCodingKHR(VkCommandBuffer cb, const VkVideoEndCodingInfoKHR* pInfo);

// layer_encode.cpp
// Makes the session's encoder match the picture size/level of `sps` and the current rate control:
// bitrate changes are applied in place, anything else reopens the encoder.
bool ensure_encoder(VideoSession* s, const SpsInfo& sps);
void run_video_ops(DeviceData* d, const std::vector<VideoOp>& ops);

}  // namespace qor::video_layer
