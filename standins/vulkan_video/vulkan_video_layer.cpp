// A Vulkan layer (test tooling, never part of a module) that gives a driver without video hardware an H.264
// encode queue: it advertises VK_KHR_video_queue, VK_KHR_video_encode_queue and VK_KHR_video_encode_h264, a
// video-encode queue family (with transfer) and four queues on the graphics family, all mapped onto the
// driver's own queues with submissions serialised. Video sessions, parameters and the encode-feedback query
// are emulated; video commands are kept per command buffer and run on the CPU with libx264 at submission,
// after the driver finished the work submitted before them. Video commands run before the driver's commands
// of the same command buffer (see README.md).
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
#include "standins/vulkan_video/x264_settings.h"

#define QOR_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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

void report(const char* message) { std::fprintf(stderr, "[%s] %s\n", kLayerName, message); }

// A chain whose video structures cannot be taken out without copying a structure of a kind the layer does
// not know: refused rather than handed down with structures the driver does not know.
VkResult refuse_unknown_chain(const char* call) {
  std::fprintf(stderr, "[%s] %s: a structure of unknown kind comes before a video structure in the pNext chain; "
               "refused.\n", kLayerName, call);
  return VK_ERROR_INITIALIZATION_FAILED;
}

void* dispatch_key(const void* handle) { return *static_cast<void* const*>(handle); }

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
  std::unordered_map<VkPhysicalDevice, PhysicalDeviceInfo> physicalDevices;
};

struct DeviceData;

std::mutex gLock;  // guards the maps below and every emulated object's state
std::unordered_map<void*, std::unique_ptr<InstanceData>> gInstances;
std::unordered_map<void*, std::unique_ptr<DeviceData>> gDevices;

InstanceData* instance_data(const void* handle) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gInstances.find(dispatch_key(handle));
  return it == gInstances.end() ? nullptr : it->second.get();
}

// Reads (once) what the layer needs of a physical device. Called without gLock held.
PhysicalDeviceInfo physical_device_info(InstanceData* inst, VkPhysicalDevice pd) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = inst->physicalDevices.find(pd);
    if (it != inst->physicalDevices.end()) return it->second;
  }
  PhysicalDeviceInfo info;
  uint32_t count = 0;
  inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  if (count > 0) inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, exts.data());
  exts.resize(count);
  bool hasVideo = false;
  for (const auto& e : exts) {
    if (std::strcmp(e.extensionName, VK_KHR_VIDEO_QUEUE_EXTENSION_NAME) == 0) hasVideo = true;
  }
  uint32_t familyCount = 0;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  if (familyCount > 0) inst->GetPhysicalDeviceQueueFamilyProperties(pd, &familyCount, families.data());
  families.resize(familyCount);
  info.realFamilyCount = familyCount;
  info.hostFamily = UINT32_MAX;
  for (uint32_t i = 0; i < familyCount; ++i) {
    info.realQueueCounts.push_back(families[i].queueCount);
    if (info.hostFamily == UINT32_MAX && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 &&
        families[i].queueCount > 0) {
      info.hostFamily = i;
    }
  }
  info.emulate = !hasVideo && info.hostFamily != UINT32_MAX;
  VkPhysicalDeviceMemoryProperties memory{};
  inst->GetPhysicalDeviceMemoryProperties(pd, &memory);
  info.memoryTypeBits = memory.memoryTypeCount >= 32 ? 0xFFFFFFFFu : (1u << memory.memoryTypeCount) - 1u;
  std::lock_guard<std::mutex> lock(gLock);
  inst->physicalDevices[pd] = info;
  return info;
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
  bool hasRateControl = false;
  RateControl rateControl;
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
  // Queries
  VkQueryPool pool = VK_NULL_HANDLE;
  uint32_t first = 0;
  uint32_t count = 0;
  VkDeviceSize stride = 0;
  VkQueryResultFlags resultFlags = 0;
};

VideoOp make_op(VideoOp::Kind kind) {
  VideoOp op;
  op.kind = kind;
  return op;
}

struct CommandBufferState {
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VideoOp> ops;
};

// A queue handed to the application: its own dispatchable object that names a driver queue.
struct LayerQueue {
  void* loaderData = nullptr;  // the loader writes its dispatch table here
  VkQueue real = VK_NULL_HANDLE;
  uint32_t family = 0;
  uint32_t index = 0;
  std::mutex* submitLock = nullptr;
};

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
  X(CmdPipelineBarrier) X(CmdPipelineBarrier2) X(CmdWaitEvents) X(CmdWaitEvents2) X(CmdSetEvent2)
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
};

DeviceData* device_data(const void* handle) {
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
LayerQueue* layer_queue(DeviceData* d, VkQueue queue) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->queueByHandle.find(queue);
  return it == d->queueByHandle.end() ? nullptr : it->second;
}
VkQueue real_queue(DeviceData* d, VkQueue queue) {
  LayerQueue* q = layer_queue(d, queue);
  return q != nullptr ? q->real : queue;
}

// ---------------------------------------------------------------------------------------------------------
// Profile and capability checks
// ---------------------------------------------------------------------------------------------------------

VkResult check_profile(const VkVideoProfileInfoKHR* profile) {
  if (profile == nullptr) return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  if (profile->videoCodecOperation != VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
  }
  const auto* h264 = find_in_chain<VkVideoEncodeH264ProfileInfoKHR>(
      profile->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
  if (h264 == nullptr || h264->stdProfileIdc != STD_VIDEO_H264_PROFILE_IDC_MAIN) {
    return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  }
  if (profile->chromaSubsampling != VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR;
  }
  if (profile->lumaBitDepth != VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR ||
      profile->chromaBitDepth != VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR) {
    return VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR;
  }
  return VK_SUCCESS;
}

VkResult check_profile_list(const void* next) {
  const auto* list =
      find_in_chain<VkVideoProfileListInfoKHR>(next, VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR);
  if (list == nullptr || list->profileCount == 0 || list->pProfiles == nullptr) {
    return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  }
  for (uint32_t i = 0; i < list->profileCount; ++i) {
    VkResult r = check_profile(&list->pProfiles[i]);
    if (r != VK_SUCCESS) return r;
  }
  return VK_SUCCESS;
}

int level_idc_times_ten(StdVideoH264LevelIdc level) {
  static const int kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  const int index = static_cast<int>(level);
  return index >= 0 && index < static_cast<int>(sizeof(kLevels) / sizeof(kLevels[0])) ? kLevels[index] : 41;
}

// The displayed picture size an SPS describes (4:2:0, crop units of two pixels).
SpsInfo read_sps(const StdVideoH264SequenceParameterSet& sps) {
  SpsInfo info;
  const int64_t mapUnitHeight = sps.flags.frame_mbs_only_flag ? 1 : 2;
  int64_t width = (static_cast<int64_t>(sps.pic_width_in_mbs_minus1) + 1) * 16;
  int64_t height = (static_cast<int64_t>(sps.pic_height_in_map_units_minus1) + 1) * 16 * mapUnitHeight;
  if (sps.flags.frame_cropping_flag) {
    width -= 2 * (static_cast<int64_t>(sps.frame_crop_left_offset) + sps.frame_crop_right_offset);
    height -= 2 * mapUnitHeight *
              (static_cast<int64_t>(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset);
  }
  info.levelIdc = level_idc_times_ten(sps.level_idc);
  info.usable = sps.flags.frame_mbs_only_flag && width > 0 && height > 0 && width % 2 == 0 &&
                height % 2 == 0 && width <= kMaxCodedSize && height <= kMaxCodedSize &&
                (sps.chroma_format_idc == STD_VIDEO_H264_CHROMA_FORMAT_IDC_420);
  info.width = static_cast<int>(width > 0 ? width : 0);
  info.height = static_cast<int>(height > 0 ? height : 0);
  return info;
}

// ---------------------------------------------------------------------------------------------------------
// libx264
// ---------------------------------------------------------------------------------------------------------

uint32_t to_kbit(uint64_t bits) { return static_cast<uint32_t>(std::min<uint64_t>((bits + 999) / 1000, INT32_MAX)); }

// The settings for a session's current rate control and a picture size/level.
qor::video_layer::X264Settings settings_for(const VideoSession& s, const SpsInfo& sps) {
  qor::video_layer::X264Settings x;
  x.width = sps.width;
  x.height = sps.height;
  x.levelIdc = sps.levelIdc;
  const RateControl& rc = s.rateControl;
  x.fpsNum = rc.fpsNum;
  x.fpsDen = rc.fpsDen;
  x.qpMin = rc.qpMin;
  x.qpMax = rc.qpMax;
  x.constantQp = rc.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR;
  const uint64_t maxBits = std::max(rc.maxBitrate, rc.averageBitrate);
  x.bitrateKbps = std::max<uint32_t>(1, to_kbit(rc.averageBitrate));
  x.maxBitrateKbps = std::max<uint32_t>(1, to_kbit(maxBits));
  x.vbvBufferKbit = std::max<uint32_t>(1, to_kbit(maxBits * rc.virtualBufferMs / 1000));
  x.vbvInit = rc.virtualBufferMs > 0
                  ? std::min(1.0f, static_cast<float>(rc.initialVirtualBufferMs) / rc.virtualBufferMs)
                  : 0.5f;
  return x;
}

// Bitrate control keeps the frame rate the encoder was opened with: a new frame rate scales the bitrate so
// that every frame gets the budget it would get at that rate.
void scale_for_frame_rate(const VideoSession& s, qor::video_layer::X264Settings* x) {
  if (x->constantQp || x->fpsNum == 0 || x->fpsDen == 0) return;
  const double factor = (static_cast<double>(s.createdFpsNum) / s.createdFpsDen) /
                        (static_cast<double>(x->fpsNum) / x->fpsDen);
  auto scale = [factor](uint32_t v) {
    return static_cast<uint32_t>(std::clamp(v * factor, 1.0, static_cast<double>(INT32_MAX)));
  };
  x->bitrateKbps = scale(x->bitrateKbps);
  x->maxBitrateKbps = scale(x->maxBitrateKbps);
  x->vbvBufferKbit = scale(x->vbvBufferKbit);
  x->fpsNum = s.createdFpsNum;
  x->fpsDen = s.createdFpsDen;
}

// Makes the session's encoder match the picture size/level of `sps` and the current rate control:
// bitrate changes are applied in place, anything else reopens the encoder.
bool ensure_encoder(VideoSession* s, const SpsInfo& sps) {
  qor::video_layer::X264Settings want = settings_for(*s, sps);
  if (s->encoder != nullptr) {
    const auto& have = s->settings;
    const bool sameStream = have.width == want.width && have.height == want.height &&
                            have.levelIdc == want.levelIdc && have.constantQp == want.constantQp &&
                            have.qpMin == want.qpMin && have.qpMax == want.qpMax;
    if (sameStream) {
      scale_for_frame_rate(*s, &want);
      if (!want.constantQp &&
          (have.bitrateKbps != want.bitrateKbps || have.maxBitrateKbps != want.maxBitrateKbps ||
           have.vbvBufferKbit != want.vbvBufferKbit)) {
        x264_param_t param;
        x264_encoder_parameters(s->encoder, &param);
        param.rc.i_bitrate = static_cast<int>(want.bitrateKbps);
        param.rc.i_vbv_max_bitrate = static_cast<int>(want.maxBitrateKbps);
        param.rc.i_vbv_buffer_size = static_cast<int>(want.vbvBufferKbit);
        if (x264_encoder_reconfig(s->encoder, &param) < 0) {
          report("libx264 refused the new bitrate; keeping the old one.");
        } else {
          s->settings = want;
        }
      }
      return true;
    }
    x264_encoder_close(s->encoder);
    s->encoder = nullptr;
  }
  x264_param_t param;
  if (!qor::video_layer::configure_x264(&param, want)) {
    report("libx264 refused the encoder settings.");
    return false;
  }
  s->encoder = x264_encoder_open(&param);
  if (s->encoder == nullptr) {
    report("libx264 could not open an encoder.");
    return false;
  }
  s->settings = want;
  s->createdFpsNum = want.fpsNum;
  s->createdFpsDen = want.fpsDen;
  s->pts = 0;
  return true;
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
// Executing recorded video commands
// ---------------------------------------------------------------------------------------------------------

// Writes the results of queries [first, first + count) in the layout vkGetQueryPoolResults defines.
// False when a query is unavailable and the flags ask for complete results only.
bool write_query_results(const FeedbackQueryPool& pool, uint32_t first, uint32_t count, uint8_t* out,
                         VkDeviceSize stride, VkQueryResultFlags flags) {
  const bool wide = (flags & VK_QUERY_RESULT_64_BIT) != 0;
  bool all = true;
  for (uint32_t i = 0; i < count; ++i) {
    const QueryResult& q = pool.queries[first + i];
    uint8_t* p = out + static_cast<VkDeviceSize>(i) * stride;
    auto put = [&](int64_t v) {
      if (wide) {
        std::memcpy(p, &v, 8);
        p += 8;
      } else {
        const uint32_t v32 = static_cast<uint32_t>(v);
        std::memcpy(p, &v32, 4);
        p += 4;
      }
    };
    if (!q.available) all = false;
    const bool writeValues = q.available || (flags & VK_QUERY_RESULT_PARTIAL_BIT) != 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const VkVideoEncodeFeedbackFlagsKHR f = pool.flags & (1u << bit);
      if (f == 0) continue;
      int64_t v = 0;
      if (f == VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR) v = q.bytes;
      if (f == VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR) v = q.available ? 1 : 0;
      if (writeValues) {
        put(v);
      } else {
        p += wide ? 8 : 4;
      }
    }
    if ((flags & VK_QUERY_RESULT_WITH_STATUS_BIT_KHR) != 0) {
      put(q.available ? q.status : VK_QUERY_RESULT_STATUS_NOT_READY_KHR);
    } else if ((flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) != 0) {
      put(q.available ? 1 : 0);
    }
  }
  return all;
}

VkDeviceSize query_result_size(const FeedbackQueryPool& pool, VkQueryResultFlags flags) {
  VkDeviceSize values = static_cast<VkDeviceSize>(__builtin_popcount(pool.flags));
  if ((flags & (VK_QUERY_RESULT_WITH_STATUS_BIT_KHR | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT)) != 0) ++values;
  return values * ((flags & VK_QUERY_RESULT_64_BIT) != 0 ? 8 : 4);
}

// Encodes one picture; returns the query status and the bytes written.
int32_t run_encode(DeviceData* d, const VideoOp& op, VideoSession* session, SessionParameters* params,
                   uint32_t* bytesOut) {
  *bytesOut = 0;
  if (!op.pictureValid || session == nullptr || params == nullptr) {
    report("encode without a valid session, parameters or H.264 picture information.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  SpsInfo sps;
  ViewInfo view;
  ImageInfo image;
  BufferInfo dst;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto pps = params->pps.find(op.ppsId);
    auto spsIt = pps == params->pps.end() ? params->sps.end() : params->sps.find(pps->second);
    auto viewIt = d->views.find(op.srcView);
    auto imageIt = viewIt == d->views.end() ? d->images.end() : d->images.find(viewIt->second.image);
    auto dstIt = d->buffers.find(op.dstBuffer);
    if (spsIt == params->sps.end() || imageIt == d->images.end() || dstIt == d->buffers.end()) {
      report("encode with an unknown parameter set, source picture or bitstream buffer.");
      return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    }
    sps = spsIt->second;
    view = viewIt->second;
    image = imageIt->second;
    dst = dstIt->second;
  }
  const int64_t x = op.srcOffset.x;
  const int64_t y = op.srcOffset.y;
  const uint32_t layer = view.baseLayer + op.srcLayer;
  if (!sps.usable || image.format != kPictureFormat || x < 0 || y < 0 || x % 2 != 0 || y % 2 != 0 ||
      x + sps.width > image.extent.width || y + sps.height > image.extent.height ||
      op.srcExtent.width < static_cast<uint32_t>(sps.width) ||
      op.srcExtent.height < static_cast<uint32_t>(sps.height) || layer >= image.layers ||
      sps.width > static_cast<int>(session->maxWidth) || sps.height > static_cast<int>(session->maxHeight) ||
      image.memory == VK_NULL_HANDLE || dst.memory == VK_NULL_HANDLE) {
    report("encode source picture does not fit the parameter set or the session.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  VkSubresourceLayout planes[2]{};
  const VkImageAspectFlagBits aspects[2] = {VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT};
  VkDeviceSize end = 0;
  for (int i = 0; i < 2; ++i) {
    const VkImageSubresource sub{static_cast<VkImageAspectFlags>(aspects[i]), view.baseMip, layer};
    d->GetImageSubresourceLayout(d->device, view.image, &sub, &planes[i]);
    end = std::max(end, planes[i].offset + planes[i].size);
  }
  HostRange source(d, image.memory, image.offset, end);
  if (source.data() == nullptr) {
    report("cannot read the encode source picture.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  thread_local std::vector<uint8_t> encoded;
  {
    std::lock_guard<std::mutex> lock(gLock);  // the session's encoder
    if (!ensure_encoder(session, sps)) return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = static_cast<int>(planes[0].rowPitch);
    in.img.i_stride[1] = static_cast<int>(planes[1].rowPitch);
    in.img.plane[0] = source.data() + planes[0].offset + y * planes[0].rowPitch + x;
    in.img.plane[1] = source.data() + planes[1].offset + (y / 2) * planes[1].rowPitch + x;
    in.i_type = op.frameType;
    in.i_pts = session->pts++;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(session->encoder, &nals, &nalCount, &in, &out);
    if (size <= 0 || nals == nullptr) {
      report("libx264 returned no picture.");
      return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    }
    encoded.assign(nals[0].p_payload, nals[0].p_payload + size);  // x264's payloads are contiguous
  }
  const VkDeviceSize size = encoded.size();
  if (op.dstOffset > dst.size || op.dstRange > dst.size - op.dstOffset || size > op.dstRange) {
    return VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR;  // nothing is written
  }
  HostRange target(d, dst.memory, dst.offset + op.dstOffset, size);
  if (target.data() == nullptr) {
    report("cannot write the bitstream buffer.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  std::memcpy(target.data(), encoded.data(), encoded.size());
  *bytesOut = static_cast<uint32_t>(size);
  return VK_QUERY_RESULT_STATUS_COMPLETE_KHR;
}

void run_video_ops(DeviceData* d, const std::vector<VideoOp>& ops) {
  VideoSession* session = nullptr;
  SessionParameters* params = nullptr;
  FeedbackQueryPool* activePool = nullptr;
  uint32_t activeQuery = 0;
  auto find_pool = [d](VkQueryPool pool) -> FeedbackQueryPool* {
    auto it = d->queryPools.find(pool);
    return it == d->queryPools.end() ? nullptr : it->second.get();
  };
  for (const VideoOp& op : ops) {
    switch (op.kind) {
      case VideoOp::Kind::Begin: {
        std::lock_guard<std::mutex> lock(gLock);
        auto s = d->sessions.find(op.session);
        auto p = d->parameters.find(op.parameters);
        session = s == d->sessions.end() ? nullptr : s->second.get();
        params = p == d->parameters.end() ? nullptr : p->second.get();
        if (params != nullptr && params->session != session) params = nullptr;  // of another session
        break;
      }
      case VideoOp::Kind::Control: {
        std::lock_guard<std::mutex> lock(gLock);
        if (session == nullptr) break;
        if ((op.controlFlags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR) != 0 && session->encoder != nullptr) {
          x264_encoder_close(session->encoder);  // a reset starts a new stream with an IDR picture
          session->encoder = nullptr;
        }
        if (op.hasRateControl) session->rateControl = op.rateControl;
        break;
      }
      case VideoOp::Kind::Encode: {
        uint32_t bytes = 0;
        const int32_t status = run_encode(d, op, session, params, &bytes);
        std::lock_guard<std::mutex> lock(gLock);
        if (activePool != nullptr && activeQuery < activePool->queries.size()) {
          activePool->queries[activeQuery] = QueryResult{true, status, bytes};
        }
        break;
      }
      case VideoOp::Kind::End:
        session = nullptr;
        params = nullptr;
        break;
      case VideoOp::Kind::QueryReset: {
        std::lock_guard<std::mutex> lock(gLock);
        if (FeedbackQueryPool* pool = find_pool(op.pool)) {
          for (uint32_t i = 0; i < op.count; ++i) pool->queries[op.first + i] = QueryResult{};
        }
        break;
      }
      case VideoOp::Kind::QueryBegin: {
        std::lock_guard<std::mutex> lock(gLock);
        activePool = find_pool(op.pool);
        activeQuery = op.first;
        if (activePool != nullptr) activePool->queries[activeQuery] = QueryResult{};
        break;
      }
      case VideoOp::Kind::QueryEnd:
        activePool = nullptr;
        break;
      case VideoOp::Kind::QueryCopy: {
        FeedbackQueryPool pool;
        BufferInfo dst;
        {
          std::lock_guard<std::mutex> lock(gLock);
          FeedbackQueryPool* p = find_pool(op.pool);
          auto b = d->buffers.find(op.dstBuffer);
          if (p == nullptr || b == d->buffers.end()) break;
          pool = *p;
          dst = b->second;
        }
        const VkDeviceSize each = query_result_size(pool, op.resultFlags);
        const bool strideOk = op.count <= 1 || (op.stride >= each && op.stride <= dst.size);
        const VkDeviceSize need = op.count == 0 || !strideOk ? 0 : (op.count - 1) * op.stride + each;
        if (need == 0 || op.dstOffset > dst.size || need > dst.size - op.dstOffset) {
          report("query result copy does not fit the buffer.");
          break;
        }
        HostRange target(d, dst.memory, dst.offset + op.dstOffset, need);
        if (target.data() != nullptr) {
          write_query_results(pool, op.first, op.count, target.data(), op.stride, op.resultFlags);
        }
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Instance entry points
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                              const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
  if (pCreateInfo == nullptr || pInstance == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  auto* chain = const_cast<VkLayerInstanceCreateInfo*>(
      find_in_chain<VkLayerInstanceCreateInfo>(pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO));
  while (chain != nullptr && chain->function != VK_LAYER_LINK_INFO) {
    chain = const_cast<VkLayerInstanceCreateInfo*>(
        find_in_chain<VkLayerInstanceCreateInfo>(chain->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO));
  }
  if (chain == nullptr || chain->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_GetPhysicalDeviceProcAddr gpdpa = chain->u.pLayerInfo->pfnNextGetPhysicalDeviceProcAddr;
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
  VkResult result = create(pCreateInfo, pAllocator, pInstance);
  if (result != VK_SUCCESS) return result;
  auto data = std::make_unique<InstanceData>();
  data->instance = *pInstance;
  data->gipa = gipa;
  data->gpdpa = gpdpa;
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
#undef QOR_LOAD
  if (data->GetPhysicalDeviceQueueFamilyProperties2 == nullptr) {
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
  std::lock_guard<std::mutex> lock(gLock);
  gInstances[dispatch_key(*pInstance)] = std::move(data);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
  if (instance == VK_NULL_HANDLE) return;
  std::unique_ptr<InstanceData> data;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gInstances.find(dispatch_key(instance));
    if (it == gInstances.end()) return;
    data = std::move(it->second);
    gInstances.erase(it);
  }
  data->DestroyInstance(instance, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char* pLayerName,
                                                                  uint32_t* pCount,
                                                                  VkExtensionProperties* pProperties) {
  if (pCount == nullptr) return VK_INCOMPLETE;
  const bool ours = pLayerName != nullptr && std::strcmp(pLayerName, kLayerName) == 0;
  InstanceData* inst = pd != VK_NULL_HANDLE ? instance_data(pd) : nullptr;
  if (ours) {
    const uint32_t total = sizeof(kDeviceExtensions) / sizeof(kDeviceExtensions[0]);
    if (pProperties == nullptr) {
      *pCount = total;
      return VK_SUCCESS;
    }
    const uint32_t n = std::min(*pCount, total);
    std::copy(kDeviceExtensions, kDeviceExtensions + n, pProperties);
    *pCount = n;
    return n < total ? VK_INCOMPLETE : VK_SUCCESS;
  }
  if (inst == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (pLayerName != nullptr || !physical_device_info(inst, pd).emulate) {
    return inst->EnumerateDeviceExtensionProperties(pd, pLayerName, pCount, pProperties);
  }
  uint32_t count = 0;
  VkResult r = inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<VkExtensionProperties> all(count);
  r = inst->EnumerateDeviceExtensionProperties(pd, nullptr, &count, all.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return r;
  all.resize(count);
  all.insert(all.end(), std::begin(kDeviceExtensions), std::end(kDeviceExtensions));
  const uint32_t total = static_cast<uint32_t>(all.size());
  if (pProperties == nullptr) {
    *pCount = total;
    return VK_SUCCESS;
  }
  const uint32_t n = std::min(*pCount, total);
  std::copy(all.begin(), all.begin() + n, pProperties);
  *pCount = n;
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

// The families the application sees: the driver's, the host family with at least four queues, and the
// video-encode family last.
void fill_video_family(VkQueueFamilyProperties* p, const VkQueueFamilyProperties& host) {
  *p = host;
  p->queueFlags = VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT;
  p->queueCount = kVideoQueueCount;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd, uint32_t* pCount,
                                                                  VkQueueFamilyProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCount == nullptr) return;
  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  if (!info.emulate) return inst->GetPhysicalDeviceQueueFamilyProperties(pd, pCount, pProperties);
  const uint32_t total = info.realFamilyCount + 1;
  if (pProperties == nullptr) {
    *pCount = total;
    return;
  }
  std::vector<VkQueueFamilyProperties> real(info.realFamilyCount);
  uint32_t realCount = info.realFamilyCount;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &realCount, real.data());
  real[info.hostFamily].queueCount = std::max(real[info.hostFamily].queueCount, kGraphicsQueueCount);
  VkQueueFamilyProperties video;
  fill_video_family(&video, real[info.hostFamily]);
  real.push_back(video);
  const uint32_t n = std::min(*pCount, total);
  std::copy(real.begin(), real.begin() + n, pProperties);
  *pCount = n;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice pd, uint32_t* pCount,
                                                                   VkQueueFamilyProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCount == nullptr) return;
  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  if (!info.emulate) return inst->GetPhysicalDeviceQueueFamilyProperties2(pd, pCount, pProperties);
  const uint32_t total = info.realFamilyCount + 1;
  if (pProperties == nullptr) {
    *pCount = total;
    return;
  }
  // The driver fills the application's records of its own families (their chains included).
  uint32_t realCount = std::min(*pCount, info.realFamilyCount);
  inst->GetPhysicalDeviceQueueFamilyProperties2(pd, &realCount, pProperties);
  for (uint32_t i = 0; i < realCount; ++i) {
    if (i == info.hostFamily) {
      auto& q = pProperties[i].queueFamilyProperties.queueCount;
      q = std::max(q, kGraphicsQueueCount);
    }
    if (auto* v = find_in_out_chain<VkQueueFamilyVideoPropertiesKHR>(
            pProperties[i].pNext, VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR)) {
      v->videoCodecOperations = 0;
    }
  }
  if (*pCount <= info.realFamilyCount) {
    *pCount = realCount;
    return;
  }
  // The video family: the host family's record, with the video fields and the known chained records set.
  std::vector<VkQueueFamilyProperties> real(info.realFamilyCount);
  uint32_t n = info.realFamilyCount;
  inst->GetPhysicalDeviceQueueFamilyProperties(pd, &n, real.data());
  VkQueueFamilyProperties2& out = pProperties[info.realFamilyCount];
  fill_video_family(&out.queueFamilyProperties, real[info.hostFamily]);
  for (auto* s = static_cast<VkBaseOutStructure*>(out.pNext); s != nullptr; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR) {
      reinterpret_cast<VkQueueFamilyVideoPropertiesKHR*>(s)->videoCodecOperations =
          VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    } else if (s->sType == VK_STRUCTURE_TYPE_QUEUE_FAMILY_QUERY_RESULT_STATUS_PROPERTIES_KHR) {
      reinterpret_cast<VkQueueFamilyQueryResultStatusPropertiesKHR*>(s)->queryResultStatusSupport = VK_TRUE;
    }
  }
  *pCount = total;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                             VkFormatProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pProperties == nullptr) return;
  inst->GetPhysicalDeviceFormatProperties(pd, format, pProperties);
  if (format == kPictureFormat && physical_device_info(inst, pd).emulate &&
      pProperties->optimalTilingFeatures != 0) {
    pProperties->optimalTilingFeatures |=
        VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_VIDEO_ENCODE_DPB_BIT_KHR;
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties2(VkPhysicalDevice pd, VkFormat format,
                                                              VkFormatProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pProperties == nullptr) return;
  inst->GetPhysicalDeviceFormatProperties2(pd, format, pProperties);
  if (format != kPictureFormat || !physical_device_info(inst, pd).emulate ||
      pProperties->formatProperties.optimalTilingFeatures == 0) {
    return;
  }
  pProperties->formatProperties.optimalTilingFeatures |=
      VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_VIDEO_ENCODE_DPB_BIT_KHR;
  if (auto* p3 = find_in_out_chain<VkFormatProperties3>(pProperties->pNext,
                                                         VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3)) {
    p3->optimalTilingFeatures |=
        VK_FORMAT_FEATURE_2_VIDEO_ENCODE_INPUT_BIT_KHR | VK_FORMAT_FEATURE_2_VIDEO_ENCODE_DPB_BIT_KHR;
  }
}

// Whether the layer makes video pictures of this kind: 2-D NV12 in optimal tiling, with no video usage but
// encode source and reference.
bool is_picture_kind(VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage) {
  return format == kPictureFormat && type == VK_IMAGE_TYPE_2D && tiling == VK_IMAGE_TILING_OPTIMAL &&
         (usage & kVideoImageUsage & ~kPictureUsage) == 0;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice pd, VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage,
    VkImageCreateFlags flags, VkImageFormatProperties* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if ((usage & kVideoImageUsage) != 0 && physical_device_info(inst, pd).emulate) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;  // video images need a profile list (the "2" query)
  }
  return inst->GetPhysicalDeviceImageFormatProperties(pd, format, type, tiling, usage, flags, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties2(
    VkPhysicalDevice pd, const VkPhysicalDeviceImageFormatInfo2* pInfo, VkImageFormatProperties2* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) {
    return inst->GetPhysicalDeviceImageFormatProperties2(pd, pInfo, pProperties);
  }
  VkPhysicalDeviceImageFormatInfo2 plain = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkGetPhysicalDeviceImageFormatProperties2");
  plain.pNext = chain.head();
  if ((pInfo->usage & kVideoImageUsage) == 0) {
    return inst->GetPhysicalDeviceImageFormatProperties2(pd, &plain, pProperties);
  }
  if (!is_picture_kind(pInfo->format, pInfo->type, pInfo->tiling, pInfo->usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  if (VkResult r = check_profile_list(pInfo->pNext); r != VK_SUCCESS) return r;
  plain.usage &= ~kVideoImageUsage;
  plain.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  plain.tiling = VK_IMAGE_TILING_LINEAR;  // what the layer creates for video pictures
  return inst->GetPhysicalDeviceImageFormatProperties2(pd, &plain, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoCapabilitiesKHR(VkPhysicalDevice pd,
                                                                     const VkVideoProfileInfoKHR* pProfile,
                                                                     VkVideoCapabilitiesKHR* pCaps) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCaps == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) return VK_ERROR_FEATURE_NOT_PRESENT;
  if (VkResult r = check_profile(pProfile); r != VK_SUCCESS) return r;
  auto* encode = find_in_out_chain<VkVideoEncodeCapabilitiesKHR>(pCaps->pNext,
                                                                 VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR);
  auto* h264 = find_in_out_chain<VkVideoEncodeH264CapabilitiesKHR>(
      pCaps->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR);
  if (encode == nullptr || h264 == nullptr) {  // both are required
    report("video capabilities asked without the encode and H.264 encode records chained.");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  pCaps->flags = 0;
  pCaps->minBitstreamBufferOffsetAlignment = 1;
  pCaps->minBitstreamBufferSizeAlignment = 1;
  pCaps->pictureAccessGranularity = {16, 16};
  pCaps->minCodedExtent = {kMinCodedSize, kMinCodedSize};
  pCaps->maxCodedExtent = {kMaxCodedSize, kMaxCodedSize};
  pCaps->maxDpbSlots = kMaxDpbSlots;
  pCaps->maxActiveReferencePictures = kMaxActiveReferences;
  std::memset(pCaps->stdHeaderVersion.extensionName, 0, sizeof(pCaps->stdHeaderVersion.extensionName));
  std::strncpy(pCaps->stdHeaderVersion.extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
               VK_MAX_EXTENSION_NAME_SIZE - 1);
  pCaps->stdHeaderVersion.specVersion = VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION;
  encode->flags = 0;
  encode->rateControlModes = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR |
                             VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR |
                             VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
  encode->maxRateControlLayers = 1;
  encode->maxBitrate = kMaxBitrate;
  encode->maxQualityLevels = 1;
  encode->encodeInputPictureGranularity = {1, 1};
  encode->supportedEncodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                         VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR |
                                         VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR;
  h264->flags = 0;
  h264->maxLevelIdc = STD_VIDEO_H264_LEVEL_IDC_5_2;
  h264->maxSliceCount = 1;
  h264->maxPPictureL0ReferenceCount = 1;
  h264->maxBPictureL0ReferenceCount = 0;
  h264->maxL1ReferenceCount = 0;
  h264->maxTemporalLayerCount = 1;
  h264->expectDyadicTemporalLayerPattern = VK_FALSE;
  h264->minQp = 1;
  h264->maxQp = 51;
  h264->prefersGopRemainingFrames = VK_FALSE;
  h264->requiresGopRemainingFrames = VK_FALSE;
  h264->stdSyntaxFlags = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoFormatPropertiesKHR(
    VkPhysicalDevice pd, const VkPhysicalDeviceVideoFormatInfoKHR* pInfo, uint32_t* pCount,
    VkVideoFormatPropertiesKHR* pProperties) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pInfo == nullptr || pCount == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!physical_device_info(inst, pd).emulate) return VK_ERROR_FEATURE_NOT_PRESENT;
  const VkImageUsageFlags video = pInfo->imageUsage & kVideoImageUsage;
  if (video == 0 || (video & ~kPictureUsage) != 0) return VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR;
  if (VkResult r = check_profile_list(pInfo->pNext); r != VK_SUCCESS) return r;
  if (pProperties == nullptr) {
    *pCount = 1;
    return VK_SUCCESS;
  }
  if (*pCount == 0) return VK_INCOMPLETE;
  VkVideoFormatPropertiesKHR& p = pProperties[0];
  p.format = kPictureFormat;
  p.componentMapping = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  p.imageCreateFlags = 0;
  p.imageType = VK_IMAGE_TYPE_2D;
  p.imageTiling = VK_IMAGE_TILING_OPTIMAL;
  p.imageUsageFlags = kPictureUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *pCount = 1;
  return VK_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Device creation and queues
// ---------------------------------------------------------------------------------------------------------

bool is_our_extension(const char* name) {
  for (const auto& e : kDeviceExtensions) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
  InstanceData* inst = instance_data(pd);
  if (inst == nullptr || pCreateInfo == nullptr || pDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  auto* link = const_cast<VkLayerDeviceCreateInfo*>(
      find_in_chain<VkLayerDeviceCreateInfo>(pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO));
  while (link != nullptr && link->function != VK_LAYER_LINK_INFO) {
    link = const_cast<VkLayerDeviceCreateInfo*>(
        find_in_chain<VkLayerDeviceCreateInfo>(link->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO));
  }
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
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;

  const PhysicalDeviceInfo info = physical_device_info(inst, pd);
  VkDeviceCreateInfo ci = *pCreateInfo;
  std::vector<const char*> extensions;
  std::vector<VkDeviceQueueCreateInfo> queueInfos;
  std::vector<float> priorities;
  if (info.emulate) {
    for (uint32_t i = 0; i < pCreateInfo->enabledExtensionCount; ++i) {
      const char* name = pCreateInfo->ppEnabledExtensionNames[i];
      if (name != nullptr && !is_our_extension(name)) extensions.push_back(name);
    }
    ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ci.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    // Every requested family becomes one entry on the driver's family (the video family on the host
    // family), with no more queues than the driver has.
    std::map<uint32_t, VkDeviceQueueCreateInfo> merged;
    for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
      const VkDeviceQueueCreateInfo& q = pCreateInfo->pQueueCreateInfos[i];
      if (q.queueFamilyIndex > info.realFamilyCount) return VK_ERROR_INITIALIZATION_FAILED;
      const uint32_t family = q.queueFamilyIndex == info.realFamilyCount ? info.hostFamily : q.queueFamilyIndex;
      if (merged.count(family) == 0 || q.queueFamilyIndex != info.realFamilyCount) {
        VkDeviceQueueCreateInfo entry = q;
        entry.queueFamilyIndex = family;
        entry.queueCount = std::max<uint32_t>(1, std::min(q.queueCount, info.realQueueCounts[family]));
        merged[family] = entry;
      }
    }
    size_t total = 0;
    for (auto& [family, q] : merged) total += q.queueCount;
    priorities.assign(total, 1.0f);
    size_t at = 0;
    for (auto& [family, q] : merged) {
      q.pQueuePriorities = priorities.data() + at;
      at += q.queueCount;
      queueInfos.push_back(q);
    }
    ci.queueCreateInfoCount = static_cast<uint32_t>(queueInfos.size());
    ci.pQueueCreateInfos = queueInfos.data();
  }
  VkResult result = create(pd, &ci, pAllocator, pDevice);
  if (result != VK_SUCCESS) return result;

  auto data = std::make_unique<DeviceData>();
  data->device = *pDevice;
  data->physicalDevice = pd;
  data->instance = inst;
  data->info = info;
  data->emulate = info.emulate;
  data->gdpa = gdpa;
  data->setLoaderData = loaderData != nullptr ? loaderData->u.pfnSetDeviceLoaderData : nullptr;
#define QOR_LOAD(name) data->name = reinterpret_cast<PFN_vk##name>(gdpa(*pDevice, "vk" #name));
  QOR_DEVICE_ENTRY_POINTS(QOR_LOAD)
#undef QOR_LOAD
  if (data->QueueSubmit2 == nullptr) {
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
  if (data->CmdWriteTimestamp2 == nullptr) {
    data->CmdWriteTimestamp2 =
        reinterpret_cast<PFN_vkCmdWriteTimestamp2>(gdpa(*pDevice, "vkCmdWriteTimestamp2KHR"));
  }
  if (data->emulate) {
    // The application's queues: (family, index) for every queue it asked for, each its own object.
    for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
      const VkDeviceQueueCreateInfo& q = pCreateInfo->pQueueCreateInfos[i];
      const bool video = q.queueFamilyIndex == info.realFamilyCount;
      const uint32_t family = video ? info.hostFamily : q.queueFamilyIndex;
      const uint32_t limit = video ? kVideoQueueCount
                                   : (family == info.hostFamily
                                          ? std::max(kGraphicsQueueCount, info.realQueueCounts[family])
                                          : info.realQueueCounts[family]);
      for (uint32_t index = 0; index < std::min(q.queueCount, limit); ++index) {
        VkQueue real = VK_NULL_HANDLE;
        const uint32_t created = std::max<uint32_t>(1, std::min(q.queueCount, info.realQueueCounts[family]));
        const uint32_t realIndex = std::min(index, created - 1);
        data->GetDeviceQueue(*pDevice, family, video ? 0 : realIndex, &real);
        if (real == VK_NULL_HANDLE) continue;
        // The loader set its dispatch pointer only in the queue it handed out (ours); layers below look the
        // driver queue up by that pointer too.
        if (data->setLoaderData != nullptr) data->setLoaderData(*pDevice, real);
        auto layerQueue = std::make_unique<LayerQueue>();
        layerQueue->loaderData = dispatch_key(*pDevice);
        layerQueue->real = real;
        layerQueue->family = q.queueFamilyIndex;
        layerQueue->index = index;
        layerQueue->submitLock = &data->submitLocks[real];
        if (data->setLoaderData != nullptr) data->setLoaderData(*pDevice, layerQueue.get());
        data->queueByHandle[reinterpret_cast<VkQueue>(layerQueue.get())] = layerQueue.get();
        data->queues[{q.queueFamilyIndex, index}] = std::move(layerQueue);
      }
    }
  }
  std::lock_guard<std::mutex> lock(gLock);
  gDevices[dispatch_key(*pDevice)] = std::move(data);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
  if (device == VK_NULL_HANDLE) return;
  std::unique_ptr<DeviceData> data;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gDevices.find(dispatch_key(device));
    if (it == gDevices.end()) return;
    data = std::move(it->second);
    gDevices.erase(it);
  }
  data->DestroyDevice(device, pAllocator);
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue* pQueue) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pQueue == nullptr) return;
  if (!d->emulate) return d->GetDeviceQueue(device, family, index, pQueue);
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->queues.find({family, index});
  *pQueue = it == d->queues.end() ? VK_NULL_HANDLE : reinterpret_cast<VkQueue>(it->second.get());
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* pInfo, VkQueue* pQueue) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pQueue == nullptr) return;
  if (!d->emulate) return d->GetDeviceQueue2(device, pInfo, pQueue);
  *pQueue = VK_NULL_HANDLE;  // the layer makes no protected queues
  if (pInfo->flags == 0) GetDeviceQueue(device, pInfo->queueFamilyIndex, pInfo->queueIndex, pQueue);
}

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

// ---------------------------------------------------------------------------------------------------------
// Barriers: the driver (and any layer below) knows no video layouts, stages, accesses or queue family
// ---------------------------------------------------------------------------------------------------------

bool is_video_layout(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_DST_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_SRC_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_DST_KHR:
    case VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR:
      return true;
    default:
      return false;
  }
}
VkImageLayout driver_layout(VkImageLayout layout) { return is_video_layout(layout) ? VK_IMAGE_LAYOUT_GENERAL : layout; }

constexpr VkPipelineStageFlags2 kVideoStages =
    VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR | VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR;
constexpr VkAccessFlags2 kVideoReads = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR;
constexpr VkAccessFlags2 kVideoWrites =
    VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR;

VkPipelineStageFlags2 driver_stages(VkPipelineStageFlags2 stages) {
  if ((stages & kVideoStages) == 0) return stages;
  return (stages & ~kVideoStages) | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}
VkAccessFlags2 driver_access(VkAccessFlags2 access) {
  VkAccessFlags2 out = access & ~(kVideoReads | kVideoWrites);
  if ((access & kVideoReads) != 0) out |= VK_ACCESS_2_MEMORY_READ_BIT;
  if ((access & kVideoWrites) != 0) out |= VK_ACCESS_2_MEMORY_WRITE_BIT;
  return out;
}

struct BarrierRewriter {
  DeviceData* d;
  uint32_t family(uint32_t f) const { return f == d->info.realFamilyCount ? d->info.hostFamily : f; }
  bool family_needs(uint32_t f) const { return f == d->info.realFamilyCount; }
  template <typename B>
  void families(B* b) const {
    b->srcQueueFamilyIndex = family(b->srcQueueFamilyIndex);
    b->dstQueueFamilyIndex = family(b->dstQueueFamilyIndex);
  }
};

bool needs_rewrite(const BarrierRewriter& w, uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                   uint32_t imageCount, const VkImageMemoryBarrier* images) {
  for (uint32_t i = 0; i < bufferCount && buffers != nullptr; ++i) {
    if (w.family_needs(buffers[i].srcQueueFamilyIndex) || w.family_needs(buffers[i].dstQueueFamilyIndex)) return true;
  }
  for (uint32_t i = 0; i < imageCount && images != nullptr; ++i) {
    const auto& b = images[i];
    if (is_video_layout(b.oldLayout) || is_video_layout(b.newLayout) || w.family_needs(b.srcQueueFamilyIndex) ||
        w.family_needs(b.dstQueueFamilyIndex)) {
      return true;
    }
  }
  return false;
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer cb, VkPipelineStageFlags srcStages,
                                              VkPipelineStageFlags dstStages, VkDependencyFlags flags,
                                              uint32_t memoryCount, const VkMemoryBarrier* memory,
                                              uint32_t bufferCount, const VkBufferMemoryBarrier* buffers,
                                              uint32_t imageCount, const VkImageMemoryBarrier* images) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  const BarrierRewriter w{d};
  if (!needs_rewrite(w, bufferCount, buffers, imageCount, images)) {
    return d->CmdPipelineBarrier(cb, srcStages, dstStages, flags, memoryCount, memory, bufferCount, buffers,
                                 imageCount, images);
  }
  std::vector<VkBufferMemoryBarrier> b(buffers, buffers + bufferCount);
  std::vector<VkImageMemoryBarrier> im(images, images + imageCount);
  for (auto& x : b) w.families(&x);
  for (auto& x : im) {
    w.families(&x);
    x.oldLayout = driver_layout(x.oldLayout);
    x.newLayout = driver_layout(x.newLayout);
  }
  d->CmdPipelineBarrier(cb, srcStages, dstStages, flags, memoryCount, memory, bufferCount, b.data(), imageCount,
                        im.data());
}

VkDependencyInfo* rewrite_dependency(const BarrierRewriter& w, const VkDependencyInfo& in, VkDependencyInfo* out,
                                     std::vector<VkMemoryBarrier2>* m, std::vector<VkBufferMemoryBarrier2>* b,
                                     std::vector<VkImageMemoryBarrier2>* im) {
  *out = in;
  if (in.pMemoryBarriers != nullptr) m->assign(in.pMemoryBarriers, in.pMemoryBarriers + in.memoryBarrierCount);
  if (in.pBufferMemoryBarriers != nullptr) {
    b->assign(in.pBufferMemoryBarriers, in.pBufferMemoryBarriers + in.bufferMemoryBarrierCount);
  }
  if (in.pImageMemoryBarriers != nullptr) {
    im->assign(in.pImageMemoryBarriers, in.pImageMemoryBarriers + in.imageMemoryBarrierCount);
  }
  auto masks = [](auto& x) {
    x.srcStageMask = driver_stages(x.srcStageMask);
    x.dstStageMask = driver_stages(x.dstStageMask);
    x.srcAccessMask = driver_access(x.srcAccessMask);
    x.dstAccessMask = driver_access(x.dstAccessMask);
  };
  for (auto& x : *m) masks(x);
  for (auto& x : *b) {
    masks(x);
    w.families(&x);
  }
  for (auto& x : *im) {
    masks(x);
    w.families(&x);
    x.oldLayout = driver_layout(x.oldLayout);
    x.newLayout = driver_layout(x.newLayout);
  }
  out->pMemoryBarriers = m->empty() ? nullptr : m->data();
  out->pBufferMemoryBarriers = b->empty() ? nullptr : b->data();
  out->pImageMemoryBarriers = im->empty() ? nullptr : im->data();
  return out;
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdPipelineBarrier2 == nullptr || pInfo == nullptr) return;
  VkDependencyInfo info;
  std::vector<VkMemoryBarrier2> m;
  std::vector<VkBufferMemoryBarrier2> b;
  std::vector<VkImageMemoryBarrier2> im;
  d->CmdPipelineBarrier2(cb, rewrite_dependency(BarrierRewriter{d}, *pInfo, &info, &m, &b, &im));
}

VKAPI_ATTR void VKAPI_CALL CmdWaitEvents(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                         VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages,
                                         uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                         const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                         const VkImageMemoryBarrier* images) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  const BarrierRewriter w{d};
  std::vector<VkBufferMemoryBarrier> b;
  std::vector<VkImageMemoryBarrier> im;
  if (needs_rewrite(w, bufferCount, buffers, imageCount, images)) {
    b.assign(buffers, buffers + bufferCount);
    im.assign(images, images + imageCount);
    for (auto& x : b) w.families(&x);
    for (auto& x : im) {
      w.families(&x);
      x.oldLayout = driver_layout(x.oldLayout);
      x.newLayout = driver_layout(x.newLayout);
    }
    buffers = b.data();
    images = im.data();
  }
  d->CmdWaitEvents(cb, eventCount, events, srcStages, dstStages, memoryCount, memory, bufferCount, buffers,
                   imageCount, images);
}

VKAPI_ATTR void VKAPI_CALL CmdWaitEvents2(VkCommandBuffer cb, uint32_t eventCount, const VkEvent* events,
                                          const VkDependencyInfo* pInfos) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdWaitEvents2 == nullptr) return;
  if (pInfos == nullptr || eventCount == 0) return d->CmdWaitEvents2(cb, eventCount, events, pInfos);
  std::vector<VkDependencyInfo> infos(eventCount);
  std::vector<std::vector<VkMemoryBarrier2>> m(eventCount);
  std::vector<std::vector<VkBufferMemoryBarrier2>> b(eventCount);
  std::vector<std::vector<VkImageMemoryBarrier2>> im(eventCount);
  for (uint32_t i = 0; i < eventCount; ++i) {
    rewrite_dependency(BarrierRewriter{d}, pInfos[i], &infos[i], &m[i], &b[i], &im[i]);
  }
  d->CmdWaitEvents2(cb, eventCount, events, infos.data());
}

VKAPI_ATTR void VKAPI_CALL CmdSetEvent2(VkCommandBuffer cb, VkEvent event, const VkDependencyInfo* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdSetEvent2 == nullptr || pInfo == nullptr) return;
  VkDependencyInfo info;
  std::vector<VkMemoryBarrier2> m;
  std::vector<VkBufferMemoryBarrier2> b;
  std::vector<VkImageMemoryBarrier2> im;
  d->CmdSetEvent2(cb, event, rewrite_dependency(BarrierRewriter{d}, *pInfo, &info, &m, &b, &im));
}

// ---------------------------------------------------------------------------------------------------------
// Images, views, buffers and memory (tracked for host access)
// ---------------------------------------------------------------------------------------------------------

// A resource shared concurrently names the driver's families: the emulated video family becomes the host
// family, each family stands once, and with fewer than two left the resource is exclusive. `families` holds
// the list `info` points at afterwards.
template <class CreateInfo>
void share_with_driver_families(const DeviceData* d, CreateInfo& info, std::vector<uint32_t>& families) {
  if (info.sharingMode != VK_SHARING_MODE_CONCURRENT || info.pQueueFamilyIndices == nullptr) return;
  for (uint32_t i = 0; i < info.queueFamilyIndexCount; ++i) {
    uint32_t f = info.pQueueFamilyIndices[i];
    if (f == d->info.realFamilyCount) f = d->info.hostFamily;
    if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
  }
  if (families.size() < 2) {
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 0;
    info.pQueueFamilyIndices = nullptr;
  } else {
    info.queueFamilyIndexCount = static_cast<uint32_t>(families.size());
    info.pQueueFamilyIndices = families.data();
  }
}

// Records where an image or buffer of `records` (the device's images or buffers) was bound.
template <class Records, class Handle>
void note_bound_memory(Records& records, Handle handle, VkDeviceMemory memory, VkDeviceSize offset) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = records.find(handle);
  if (it != records.end()) {
    it->second.memory = memory;
    it->second.offset = offset;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice device, const VkImageCreateInfo* pInfo,
                                           const VkAllocationCallbacks* pAllocator, VkImage* pImage) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pImage == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!d->emulate) return d->CreateImage(device, pInfo, pAllocator, pImage);
  VkImageCreateInfo info = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkCreateImage");
  info.pNext = chain.head();
  if ((pInfo->usage & kVideoImageUsage) == 0) return d->CreateImage(device, &info, pAllocator, pImage);
  if (!is_picture_kind(pInfo->format, pInfo->imageType, pInfo->tiling, pInfo->usage)) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  // Pictures are read on the host: the driver image is linear, so its plane layout may be asked for.
  info.usage &= ~kVideoImageUsage;
  info.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.tiling = VK_IMAGE_TILING_LINEAR;
  constexpr VkImageUsageFlags kViewUsage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  const bool viewsEmulated = (info.usage & kViewUsage) == 0;
  std::vector<uint32_t> families;
  share_with_driver_families(d, info, families);
  VkResult r = d->CreateImage(device, &info, pAllocator, pImage);
  if (r != VK_SUCCESS) {
    // No linear picture of this shape: an optimal one, whose plane layout the driver still reports.
    info.tiling = pInfo->tiling;
    r = d->CreateImage(device, &info, pAllocator, pImage);
  }
  if (r != VK_SUCCESS) return r;
  std::lock_guard<std::mutex> lock(gLock);
  d->images[*pImage] = ImageInfo{info.format, info.extent, info.arrayLayers, VK_NULL_HANDLE, 0, viewsEmulated};
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    d->images.erase(image);
  }
  d->DestroyImage(device, image, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize offset) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindImageMemory(device, image, memory, offset);
  if (r == VK_SUCCESS) note_bound_memory(d->images, image, memory, offset);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory2(VkDevice device, uint32_t count,
                                                const VkBindImageMemoryInfo* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindImageMemory2(device, count, pInfos);
  if (r != VK_SUCCESS || pInfos == nullptr) return r;
  for (uint32_t i = 0; i < count; ++i) {
    note_bound_memory(d->images, pInfos[i].image, pInfos[i].memory, pInfos[i].memoryOffset);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkImageView* pView) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pView == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const ViewInfo view{pInfo->image, pInfo->subresourceRange.baseMipLevel, pInfo->subresourceRange.baseArrayLayer,
                      false};
  bool emulated = false;
  bool tracked = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->images.find(pInfo->image);
    tracked = it != d->images.end();
    emulated = tracked && it->second.viewsEmulated;
  }
  if (emulated) {
    // A view of a picture used only for video: only the layer's video commands ever look at it.
    auto object = std::make_unique<EmulatedView>();
    object->info = view;
    object->info.emulated = true;
    *pView = to_handle<VkImageView>(object.get());
    std::lock_guard<std::mutex> lock(gLock);
    d->views[*pView] = object->info;
    d->emulatedViews[*pView] = std::move(object);
    return VK_SUCCESS;
  }
  VkResult r = d->CreateImageView(device, pInfo, pAllocator, pView);
  if (r != VK_SUCCESS || !tracked) return r;
  std::lock_guard<std::mutex> lock(gLock);
  d->views[*pView] = view;
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view,
                                            const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    d->views.erase(view);
    if (d->emulatedViews.erase(view) != 0) return;
  }
  d->DestroyImageView(device, view, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device, const VkBufferCreateInfo* pInfo,
                                            const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pBuffer == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!d->emulate) return d->CreateBuffer(device, pInfo, pAllocator, pBuffer);
  VkBufferCreateInfo info = *pInfo;
  qor::video_layer::ChainWithoutVideo chain;
  if (!chain.copy(pInfo->pNext)) return refuse_unknown_chain("vkCreateBuffer");
  info.pNext = chain.head();
  constexpr VkBufferUsageFlags kVideoBufferUsage =
      VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR | VK_BUFFER_USAGE_VIDEO_ENCODE_SRC_BIT_KHR |
      VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR | VK_BUFFER_USAGE_VIDEO_DECODE_DST_BIT_KHR;
  if ((info.usage & kVideoBufferUsage) != 0) {
    info.usage = (info.usage & ~kVideoBufferUsage) | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                 VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  }
  std::vector<uint32_t> families;
  share_with_driver_families(d, info, families);
  VkResult r = d->CreateBuffer(device, &info, pAllocator, pBuffer);
  if (r != VK_SUCCESS) return r;
  std::lock_guard<std::mutex> lock(gLock);
  d->buffers[*pBuffer] = BufferInfo{info.size, VK_NULL_HANDLE, 0};
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    d->buffers.erase(buffer);
  }
  d->DestroyBuffer(device, buffer, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize offset) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindBufferMemory(device, buffer, memory, offset);
  if (r == VK_SUCCESS) note_bound_memory(d->buffers, buffer, memory, offset);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory2(VkDevice device, uint32_t count,
                                                 const VkBindBufferMemoryInfo* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->BindBufferMemory2(device, count, pInfos);
  if (r != VK_SUCCESS || pInfos == nullptr) return r;
  for (uint32_t i = 0; i < count; ++i) {
    note_bound_memory(d->buffers, pInfos[i].buffer, pInfos[i].memory, pInfos[i].memoryOffset);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* pInfo,
                                              const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pMemory == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->AllocateMemory(device, pInfo, pAllocator, pMemory);
  if (r != VK_SUCCESS || !d->emulate) return r;
  std::lock_guard<std::mutex> lock(gLock);
  MemoryInfo info;
  info.size = pInfo->allocationSize;
  d->memories[*pMemory] = info;
  return r;
}

VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    d->memories.erase(memory);
  }
  d->FreeMemory(device, memory, pAllocator);
}

void note_mapping(DeviceData* d, VkDeviceMemory memory, void* pointer, VkDeviceSize offset, VkDeviceSize size) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->memories.find(memory);
  if (it == d->memories.end()) return;
  it->second.appMapping = pointer;
  it->second.appOffset = offset;
  it->second.appSize = size == VK_WHOLE_SIZE ? (offset <= it->second.size ? it->second.size - offset : 0) : size;
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                         VkDeviceSize size, VkMemoryMapFlags flags, void** ppData) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->MapMemory(device, memory, offset, size, flags, ppData);
  if (r == VK_SUCCESS && ppData != nullptr) note_mapping(d, memory, *ppData, offset, size);
  return r;
}

VKAPI_ATTR void VKAPI_CALL UnmapMemory(VkDevice device, VkDeviceMemory memory) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  note_mapping(d, memory, nullptr, 0, 0);
  d->UnmapMemory(device, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory2(VkDevice device, const VkMemoryMapInfo* pInfo, void** ppData) {
  DeviceData* d = device_data(device);
  if (d == nullptr || d->MapMemory2 == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = d->MapMemory2(device, pInfo, ppData);
  if (r == VK_SUCCESS && ppData != nullptr) note_mapping(d, pInfo->memory, *ppData, pInfo->offset, pInfo->size);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL UnmapMemory2(VkDevice device, const VkMemoryUnmapInfo* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || d->UnmapMemory2 == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  note_mapping(d, pInfo->memory, nullptr, 0, 0);
  return d->UnmapMemory2(device, pInfo);
}

// ---------------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------------

FeedbackQueryPool* feedback_pool(DeviceData* d, VkQueryPool pool) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->queryPools.find(pool);
  return it == d->queryPools.end() ? nullptr : it->second.get();
}

VKAPI_ATTR VkResult VKAPI_CALL CreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkQueryPool* pPool) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pPool == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (!d->emulate) return d->CreateQueryPool(device, pInfo, pAllocator, pPool);
  if (pInfo->queryType == VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR) return VK_ERROR_FEATURE_NOT_PRESENT;
  if (pInfo->queryType != VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR) {
    return d->CreateQueryPool(device, pInfo, pAllocator, pPool);
  }
  const auto* profile = find_in_chain<VkVideoProfileInfoKHR>(pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
  const auto* feedback = find_in_chain<VkQueryPoolVideoEncodeFeedbackCreateInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR);
  if (VkResult r = check_profile(profile); r != VK_SUCCESS) return r;
  constexpr VkVideoEncodeFeedbackFlagsKHR kSupported = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                                       VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR |
                                                       VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR;
  if (feedback == nullptr || feedback->encodeFeedbackFlags == 0 ||
      (feedback->encodeFeedbackFlags & ~kSupported) != 0 || pInfo->queryCount == 0 ||
      pInfo->queryCount > (1u << 20)) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto pool = std::make_unique<FeedbackQueryPool>();
  pool->flags = feedback->encodeFeedbackFlags;
  pool->queries.resize(pInfo->queryCount);
  *pPool = to_handle<VkQueryPool>(pool.get());
  std::lock_guard<std::mutex> lock(gLock);
  d->queryPools[*pPool] = std::move(pool);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyQueryPool(VkDevice device, VkQueryPool pool,
                                            const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (d->queryPools.erase(pool) != 0) return;
  }
  d->DestroyQueryPool(device, pool, pAllocator);
}

bool query_range_ok(const FeedbackQueryPool* pool, uint32_t first, uint32_t count) {
  return first <= pool->queries.size() && count <= pool->queries.size() - first;
}

VKAPI_ATTR void VKAPI_CALL ResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  if (FeedbackQueryPool* p = feedback_pool(d, pool)) {
    std::lock_guard<std::mutex> lock(gLock);
    if (!query_range_ok(p, first, count)) return report("host query reset out of range; ignored.");
    for (uint32_t i = 0; i < count; ++i) p->queries[first + i] = QueryResult{};
    return;
  }
  if (d->ResetQueryPool != nullptr) d->ResetQueryPool(device, pool, first, count);
}

VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, size_t dataSize, void* pData,
                                                   VkDeviceSize stride, VkQueryResultFlags flags) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->GetQueryPoolResults(device, pool, first, count, dataSize, pData, stride, flags);
  std::lock_guard<std::mutex> lock(gLock);
  if (count == 0) return VK_SUCCESS;
  const VkDeviceSize each = query_result_size(*p, flags);
  const bool strideOk = count == 1 || (stride >= each && stride <= dataSize);  // one query: stride unused
  if (!query_range_ok(p, first, count) || pData == nullptr || !strideOk || (count - 1) * stride + each > dataSize) {
    report("query results requested outside the pool or the data given.");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // Video work runs at submission, so a query not yet available was never submitted: waiting would hang.
  return write_query_results(*p, first, count, static_cast<uint8_t*>(pData), stride, flags) ? VK_SUCCESS
                                                                                            : VK_NOT_READY;
}

VKAPI_ATTR void VKAPI_CALL CmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->CmdResetQueryPool(cb, pool, first, count);
  if (!query_range_ok(p, first, count)) return report("query reset out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryReset);
  op.pool = pool;
  op.first = first;
  op.count = count;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                         VkQueryControlFlags flags) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->CmdBeginQuery(cb, pool, query, flags);
  if (!query_range_ok(p, query, 1)) return report("query begin out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryBegin);
  op.pool = pool;
  op.first = query;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) == nullptr) return d->CmdEndQuery(cb, pool, query);
  VideoOp op = make_op(VideoOp::Kind::QueryEnd);
  op.pool = pool;
  op.first = query;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdBeginQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                   VkQueryControlFlags flags, uint32_t index) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) {
    if (index == 0) CmdBeginQuery(cb, pool, query, flags);
    return;
  }
  if (d->CmdBeginQueryIndexedEXT != nullptr) d->CmdBeginQueryIndexedEXT(cb, pool, query, flags, index);
}

VKAPI_ATTR void VKAPI_CALL CmdEndQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                 uint32_t index) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) {
    if (index == 0) CmdEndQuery(cb, pool, query);
    return;
  }
  if (d->CmdEndQueryIndexedEXT != nullptr) d->CmdEndQueryIndexedEXT(cb, pool, query, index);
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                                             uint32_t query) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) return report("timestamp into an encode-feedback pool; ignored.");
  d->CmdWriteTimestamp(cb, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || d->CmdWriteTimestamp2 == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) return report("timestamp into an encode-feedback pool; ignored.");
  d->CmdWriteTimestamp2(cb, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, VkBuffer dst, VkDeviceSize dstOffset,
                                                   VkDeviceSize stride, VkQueryResultFlags flags) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->CmdCopyQueryPoolResults(cb, pool, first, count, dst, dstOffset, stride, flags);
  if (!query_range_ok(p, first, count)) return report("query copy out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryCopy);
  op.pool = pool;
  op.first = first;
  op.count = count;
  op.dstBuffer = dst;
  op.dstOffset = dstOffset;
  op.stride = stride;
  op.resultFlags = flags;
  record(d, cb, op);
}

// ---------------------------------------------------------------------------------------------------------
// Video sessions and parameters
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionKHR(VkDevice device, const VkVideoSessionCreateInfoKHR* pInfo,
                                                     const VkAllocationCallbacks*, VkVideoSessionKHR* pSession) {
  DeviceData* d = device_data(device);
  if (d == nullptr || !d->emulate || pInfo == nullptr || pSession == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  if (pInfo->queueFamilyIndex != d->info.realFamilyCount) return VK_ERROR_INITIALIZATION_FAILED;
  if (VkResult r = check_profile(pInfo->pVideoProfile); r != VK_SUCCESS) return r;
  if (pInfo->pictureFormat != kPictureFormat ||
      (pInfo->maxDpbSlots > 0 && pInfo->referencePictureFormat != kPictureFormat)) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  const VkExtent2D e = pInfo->maxCodedExtent;
  if (e.width < kMinCodedSize || e.height < kMinCodedSize || e.width > kMaxCodedSize || e.height > kMaxCodedSize ||
      pInfo->maxDpbSlots > kMaxDpbSlots || pInfo->maxActiveReferencePictures > kMaxActiveReferences) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  const VkExtensionProperties* header = pInfo->pStdHeaderVersion;
  if (header == nullptr ||
      std::strncmp(header->extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
                   VK_MAX_EXTENSION_NAME_SIZE) != 0 ||
      header->specVersion > VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION) {
    return VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR;
  }
  auto session = std::make_unique<VideoSession>();
  session->maxWidth = e.width;
  session->maxHeight = e.height;
  *pSession = to_handle<VkVideoSessionKHR>(session.get());
  std::lock_guard<std::mutex> lock(gLock);
  d->sessions[*pSession] = std::move(session);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionKHR(VkDevice device, VkVideoSessionKHR session,
                                                  const VkAllocationCallbacks*) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->sessions.find(session);
  if (it == d->sessions.end()) return;
  for (auto& [handle, params] : d->parameters) {
    if (params->session == it->second.get()) params->session = nullptr;  // parameters outliving their session
  }
  d->sessions.erase(it);
}

VKAPI_ATTR VkResult VKAPI_CALL GetVideoSessionMemoryRequirementsKHR(
    VkDevice device, VkVideoSessionKHR session, uint32_t* pCount, VkVideoSessionMemoryRequirementsKHR* pReqs) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pCount == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (d->sessions.count(session) == 0) return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (pReqs == nullptr) {
    *pCount = 1;
    return VK_SUCCESS;
  }
  if (*pCount == 0) return VK_INCOMPLETE;
  pReqs[0].memoryBindIndex = 0;
  pReqs[0].memoryRequirements = {kSessionMemorySize, 256, d->info.memoryTypeBits};
  *pCount = 1;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL BindVideoSessionMemoryKHR(VkDevice device, VkVideoSessionKHR session, uint32_t count,
                                                         const VkBindVideoSessionMemoryInfoKHR* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr || (count > 0 && pInfos == nullptr)) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->sessions.find(session);
  if (it == d->sessions.end()) return VK_ERROR_INITIALIZATION_FAILED;
  for (uint32_t i = 0; i < count; ++i) {
    const VkBindVideoSessionMemoryInfoKHR& b = pInfos[i];
    auto m = d->memories.find(b.memory);
    if (b.memoryBindIndex != 0 || m == d->memories.end() || b.memorySize < kSessionMemorySize ||
        b.memoryOffset > m->second.size || b.memorySize > m->second.size - b.memoryOffset) {
      report("video session memory binding does not match the requirements.");
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    it->second->memoryBound = true;
  }
  return VK_SUCCESS;
}

// Adds the H.264 parameter sets of `add` to `p`; false when they do not fit the capacity.
bool add_parameter_sets(SessionParameters* p, const VkVideoEncodeH264SessionParametersAddInfoKHR* add,
                        bool replace) {
  if (add == nullptr) return true;
  if ((add->stdSPSCount > 0 && add->pStdSPSs == nullptr) || (add->stdPPSCount > 0 && add->pStdPPSs == nullptr)) {
    return false;
  }
  for (uint32_t i = 0; i < add->stdSPSCount; ++i) {
    const uint8_t id = add->pStdSPSs[i].seq_parameter_set_id;
    if (!replace && p->sps.count(id) != 0) return false;
    if (p->sps.count(id) == 0 && p->sps.size() >= p->maxSps) return false;
    p->sps[id] = read_sps(add->pStdSPSs[i]);
  }
  for (uint32_t i = 0; i < add->stdPPSCount; ++i) {
    const uint8_t id = add->pStdPPSs[i].pic_parameter_set_id;
    if (!replace && p->pps.count(id) != 0) return false;
    if (p->pps.count(id) == 0 && p->pps.size() >= p->maxPps) return false;
    p->pps[id] = add->pStdPPSs[i].seq_parameter_set_id;
  }
  return true;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionParametersKHR(VkDevice device,
                                                               const VkVideoSessionParametersCreateInfoKHR* pInfo,
                                                               const VkAllocationCallbacks*,
                                                               VkVideoSessionParametersKHR* pParams) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pParams == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const auto* h264 = find_in_chain<VkVideoEncodeH264SessionParametersCreateInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR);
  if (h264 == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto s = d->sessions.find(pInfo->videoSession);
  if (s == d->sessions.end()) return VK_ERROR_INITIALIZATION_FAILED;
  auto params = std::make_unique<SessionParameters>();
  params->session = s->second.get();
  params->maxSps = h264->maxStdSPSCount;
  params->maxPps = h264->maxStdPPSCount;
  if (pInfo->videoSessionParametersTemplate != VK_NULL_HANDLE) {
    auto t = d->parameters.find(pInfo->videoSessionParametersTemplate);
    if (t == d->parameters.end() || t->second->session != params->session) return VK_ERROR_INITIALIZATION_FAILED;
    params->sps = t->second->sps;
    params->pps = t->second->pps;
    params->maxSps = std::max<uint32_t>(params->maxSps, static_cast<uint32_t>(params->sps.size()));
    params->maxPps = std::max<uint32_t>(params->maxPps, static_cast<uint32_t>(params->pps.size()));
  }
  if (!add_parameter_sets(params.get(), h264->pParametersAddInfo, true)) return VK_ERROR_TOO_MANY_OBJECTS;
  *pParams = to_handle<VkVideoSessionParametersKHR>(params.get());
  d->parameters[*pParams] = std::move(params);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL UpdateVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                               const VkVideoSessionParametersUpdateInfoKHR* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto p = d->parameters.find(params);
  if (p == d->parameters.end()) return VK_ERROR_INITIALIZATION_FAILED;
  const auto* add = find_in_chain<VkVideoEncodeH264SessionParametersAddInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
  SessionParameters updated = *p->second;
  if (!add_parameter_sets(&updated, add, false)) return VK_ERROR_INITIALIZATION_FAILED;
  *p->second = std::move(updated);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                            const VkAllocationCallbacks*) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(gLock);
  d->parameters.erase(params);
}

// The parameter sets are x264's own, made by the session's encoder for the requested SPS.
VKAPI_ATTR VkResult VKAPI_CALL GetEncodedVideoSessionParametersKHR(
    VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* pInfo,
    VkVideoEncodeSessionParametersFeedbackInfoKHR* pFeedback, size_t* pDataSize, void* pData) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pDataSize == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const auto* get = find_in_chain<VkVideoEncodeH264SessionParametersGetInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR);
  if (get == nullptr || (!get->writeStdSPS && !get->writeStdPPS)) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto p = d->parameters.find(pInfo->videoSessionParameters);
  if (p == d->parameters.end()) return VK_ERROR_INITIALIZATION_FAILED;
  SessionParameters* params = p->second.get();
  if (params->session == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  uint8_t spsId = static_cast<uint8_t>(get->stdSPSId);
  if (get->writeStdPPS) {
    auto pps = params->pps.find(static_cast<uint8_t>(get->stdPPSId));
    if (pps == params->pps.end()) return VK_ERROR_INITIALIZATION_FAILED;
    if (!get->writeStdSPS) spsId = pps->second;
  }
  auto sps = params->sps.find(spsId);
  if (get->stdSPSId > 31 || get->stdPPSId > 255 || sps == params->sps.end() || !sps->second.usable) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (!ensure_encoder(params->session, sps->second)) return VK_ERROR_INITIALIZATION_FAILED;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  if (x264_encoder_headers(params->session->encoder, &nals, &nalCount) < 0) return VK_ERROR_INITIALIZATION_FAILED;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < nalCount; ++i) {
    const bool want = (nals[i].i_type == NAL_SPS && get->writeStdSPS) ||
                      (nals[i].i_type == NAL_PPS && get->writeStdPPS);
    if (want) bytes.insert(bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  if (pFeedback != nullptr) {
    pFeedback->hasOverrides = VK_TRUE;
    if (auto* f = find_in_out_chain<VkVideoEncodeH264SessionParametersFeedbackInfoKHR>(
            pFeedback->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR)) {
      f->hasStdSPSOverrides = get->writeStdSPS ? VK_TRUE : VK_FALSE;
      f->hasStdPPSOverrides = get->writeStdPPS ? VK_TRUE : VK_FALSE;
    }
  }
  if (pData == nullptr) {
    *pDataSize = bytes.size();
    return VK_SUCCESS;
  }
  const size_t n = std::min(*pDataSize, bytes.size());
  std::memcpy(pData, bytes.data(), n);
  *pDataSize = n;
  return n < bytes.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Video commands
// ---------------------------------------------------------------------------------------------------------

bool read_rate_control(const void* next, RateControl* rc) {
  const auto* info =
      find_in_chain<VkVideoEncodeRateControlInfoKHR>(next, VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR);
  if (info == nullptr) return false;
  rc->mode = info->rateControlMode;
  if (info->rateControlMode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR ||
      info->rateControlMode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR) {
    if (info->layerCount == 0 || info->pLayers == nullptr) return false;
    const VkVideoEncodeRateControlLayerInfoKHR& layer = info->pLayers[0];
    rc->averageBitrate = static_cast<uint32_t>(std::clamp<uint64_t>(layer.averageBitrate, 1000, kMaxBitrate));
    rc->maxBitrate = static_cast<uint32_t>(std::clamp<uint64_t>(layer.maxBitrate, rc->averageBitrate, kMaxBitrate));
    if (layer.frameRateNumerator != 0 && layer.frameRateDenominator != 0) {
      rc->fpsNum = layer.frameRateNumerator;
      rc->fpsDen = layer.frameRateDenominator;
    }
    if (info->virtualBufferSizeInMs != 0) {
      rc->virtualBufferMs = info->virtualBufferSizeInMs;
      rc->initialVirtualBufferMs = std::min(info->initialVirtualBufferSizeInMs, info->virtualBufferSizeInMs);
    }
    const auto* h264 = find_in_chain<VkVideoEncodeH264RateControlLayerInfoKHR>(
        layer.pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR);
    rc->qpMin = h264 != nullptr && h264->useMinQp ? std::clamp(std::min(h264->minQp.qpI, h264->minQp.qpP), 1, 51) : -1;
    rc->qpMax = h264 != nullptr && h264->useMaxQp ? std::clamp(std::max(h264->maxQp.qpI, h264->maxQp.qpP), 1, 51) : -1;
  }
  return true;
}

VKAPI_ATTR void VKAPI_CALL CmdBeginVideoCodingKHR(VkCommandBuffer cb, const VkVideoBeginCodingInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  VideoOp op = make_op(VideoOp::Kind::Begin);
  op.session = pInfo->videoSession;
  op.parameters = pInfo->videoSessionParameters;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdControlVideoCodingKHR(VkCommandBuffer cb, const VkVideoCodingControlInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  VideoOp op = make_op(VideoOp::Kind::Control);
  op.controlFlags = pInfo->flags;
  if ((pInfo->flags & VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR) != 0) {
    op.hasRateControl = read_rate_control(pInfo->pNext, &op.rateControl);
  }
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEncodeVideoKHR(VkCommandBuffer cb, const VkVideoEncodeInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  VideoOp op = make_op(VideoOp::Kind::Encode);
  op.dstBuffer = pInfo->dstBuffer;
  op.dstOffset = pInfo->dstBufferOffset;
  op.dstRange = pInfo->dstBufferRange;
  op.srcView = pInfo->srcPictureResource.imageViewBinding;
  op.srcOffset = pInfo->srcPictureResource.codedOffset;
  op.srcExtent = pInfo->srcPictureResource.codedExtent;
  op.srcLayer = pInfo->srcPictureResource.baseArrayLayer;
  const auto* h264 = find_in_chain<VkVideoEncodeH264PictureInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR);
  if (h264 != nullptr && h264->pStdPictureInfo != nullptr && h264->naluSliceEntryCount >= 1 &&
      h264->pNaluSliceEntries != nullptr) {
    const StdVideoEncodeH264PictureInfo& pic = *h264->pStdPictureInfo;
    op.ppsId = pic.pic_parameter_set_id;
    op.pictureValid = pic.primary_pic_type != STD_VIDEO_H264_PICTURE_TYPE_B;
    if (pic.flags.IdrPicFlag || pic.primary_pic_type == STD_VIDEO_H264_PICTURE_TYPE_IDR) {
      op.frameType = X264_TYPE_IDR;
    } else if (pic.primary_pic_type == STD_VIDEO_H264_PICTURE_TYPE_I) {
      op.frameType = X264_TYPE_I;
    } else {
      op.frameType = X264_TYPE_P;
    }
  }
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEndVideoCodingKHR(VkCommandBuffer cb, const VkVideoEndCodingInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  record(d, cb, make_op(VideoOp::Kind::End));
}

// ---------------------------------------------------------------------------------------------------------
// Entry-point lookup
// ---------------------------------------------------------------------------------------------------------

struct NamedFunction {
  const char* name;
  PFN_vkVoidFunction function;
};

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
    QOR_FN("vkCreateDevice", CreateDevice),
};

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

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetInstanceProcAddr);
  if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
  if (std::strcmp(name, "vkDestroyInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyInstance);
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
  if (PFN_vkVoidFunction f = physical_device_function(name)) return f;
  if (PFN_vkVoidFunction f = device_function(name)) return f;
  if (instance == VK_NULL_HANDLE) return nullptr;
  InstanceData* inst = instance_data(instance);
  return inst == nullptr ? nullptr : inst->gipa(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetPhysicalDeviceProcAddr(VkInstance instance, const char* name) {
  if (name == nullptr) return nullptr;
  if (PFN_vkVoidFunction f = physical_device_function(name)) return f;
  InstanceData* inst = instance != VK_NULL_HANDLE ? instance_data(instance) : nullptr;
  if (inst == nullptr || inst->gpdpa == nullptr) return nullptr;
  return inst->gpdpa(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  if (name == nullptr || device == VK_NULL_HANDLE) return nullptr;
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
  DeviceData* d = device_data(device);
  if (d == nullptr) return nullptr;
  if (d->emulate) {
    if (PFN_vkVoidFunction f = device_function(name)) return f;
  } else if (std::strcmp(name, "vkDestroyDevice") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(DestroyDevice);
  }
  return d->gdpa(device, name);
}

}  // namespace

QOR_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* p) {
  if (p == nullptr || p->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) return VK_ERROR_INITIALIZATION_FAILED;
  if (p->loaderLayerInterfaceVersion >= 2) {
    p->pfnGetInstanceProcAddr = GetInstanceProcAddr;
    p->pfnGetDeviceProcAddr = GetDeviceProcAddr;
    p->pfnGetPhysicalDeviceProcAddr = GetPhysicalDeviceProcAddr;
  }
  if (p->loaderLayerInterfaceVersion > 2) p->loaderLayerInterfaceVersion = 2;
  return VK_SUCCESS;
}

QOR_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  return GetInstanceProcAddr(instance, name);
}

QOR_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  return GetDeviceProcAddr(device, name);
}
