// Test helpers of the video-encode layer: a Vulkan instance and device with the layer enabled through the
// loader's environment (the validation layer enabled by the application in a validation run), with a messenger
// that collects every error (the layer's contract checks report through it) and validation warning, and
// RawVideoEncoder, an H.264 encode session driven with raw Vulkan calls as the rules want them: NV12 frames are
// uploaded on a graphics queue and moved to the video family by a release and an acquire (or uploaded on the
// video queue), each coding scope begins with the session's current rate control; the slices and the feedback
// come back.
#pragma once

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qor::video_layer::testing {

// The queue family index this harness uses for video: the session, the video command pool, the
// video queue and the second family of concurrently shared buffers. Family 0 is used as the
// graphics family throughout.
constexpr uint32_t kVideoFamily = 1;

// Every kept message of the process, appended by on_validation_message. A function-local static of
// an inline function, so all translation units that include this header share one list. Nothing in
// this header ever clears it.
inline std::vector<std::string>& validation_messages() {
  static std::vector<std::string> messages;
  return messages;
}

// Messenger callback. It keeps errors of any message type but warnings only of the validation
// type, so a general or performance warning is dropped even though the messenger asks for them.
// Returning VK_FALSE lets the call that raised the message go on as usual.
inline VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                            VkDebugUtilsMessageTypeFlagsEXT types,
                                                            const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                            void*) {
  // Each severity is a single bit, and a higher bit is a more severe level, so ">=" compares
  // levels: ERROR passes both tests, WARNING only the second.
  const bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  const bool warning = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT &&
                       (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) != 0;
  // A message without text is not stored, whatever its severity.
  if ((error || warning) && data != nullptr && data->pMessage != nullptr) {
    validation_messages().push_back(data->pMessage);
  }
  return VK_FALSE;
}

// True only when QOR_GPU_VALIDATION is exactly "1". Unset, "true" or "01" all give false.
inline bool validation_run() {
  const char* v = std::getenv("QOR_GPU_VALIDATION");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Handles of one test environment, filled by make_env. graphics is queue 0 and graphics3 is queue
// 3 of family 0; video is queue 0 of kVideoFamily. The function pointers are declared by the macro
// below.
struct Env {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue graphics = VK_NULL_HANDLE;
  VkQueue video = VK_NULL_HANDLE;
  VkQueue graphics3 = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
// X-macro over the video entry points. It is expanded once here to declare the members and twice
// in make_env to load them.
#define QOR_VIDEO_FNS(X)                                                                                 \
  X(GetPhysicalDeviceVideoCapabilitiesKHR) X(GetPhysicalDeviceVideoFormatPropertiesKHR)                  \
  X(CreateVideoSessionKHR) X(DestroyVideoSessionKHR) X(GetVideoSessionMemoryRequirementsKHR)             \
  X(BindVideoSessionMemoryKHR) X(CreateVideoSessionParametersKHR) X(DestroyVideoSessionParametersKHR)    \
  X(GetEncodedVideoSessionParametersKHR) X(CmdBeginVideoCodingKHR) X(CmdControlVideoCodingKHR)           \
  X(CmdEncodeVideoKHR) X(CmdEndVideoCodingKHR)
// Declares one null-initialised pointer per entry, named without the "vk" prefix, for example
// CmdEncodeVideoKHR of type PFN_vkCmdEncodeVideoKHR.
#define QOR_DECL(n) PFN_vk##n n = nullptr;
  QOR_VIDEO_FNS(QOR_DECL)
#undef QOR_DECL
};

// Destroys the device first, then the messenger and the instance, since both children belong to
// the instance. Resetting to Env{} also nulls the loaded function pointers, so a second call finds
// nothing to destroy.
inline void destroy_env(Env* e) {
  if (e->device != VK_NULL_HANDLE) vkDestroyDevice(e->device, nullptr);
  if (e->messenger != VK_NULL_HANDLE) {
    // The messenger's destroy function is an extension entry point, so it must be looked up
    // through the instance.
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(e->instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy != nullptr) destroy(e->instance, e->messenger, nullptr);
  }
  if (e->instance != VK_NULL_HANDLE) vkDestroyInstance(e->instance, nullptr);
  *e = Env{};
}

// Instance and device with the layer at `layerDir`; four graphics queues and the video queue.
inline bool make_env(Env* e, const char* layerDir) {
  // Both variables are set, replacing any earlier value, before vkCreateInstance, so the loader
  // finds the layer's directory and enables the layer when it builds the instance's layer list.
  setenv("VK_ADD_LAYER_PATH", layerDir, 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_QOR_video_encode", 1);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  // API 1.3 makes vkCmdPipelineBarrier2, vkQueueSubmit2 and VkPhysicalDeviceVulkan13Features, all
  // used later, core.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  // The validation layer is enabled by the application, as the engine's debug layer is; the loader puts
  // layers named in the environment above it.
  // Debug utils in every run: the video-encode layer reports the rules it checks through the messenger.
  const char* validation = "VK_LAYER_KHRONOS_validation";
  const char* debugUtils = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  // Debug utils is enabled in every run; the validation layer only when validation_run() is true.
  ici.enabledExtensionCount = 1;
  ici.ppEnabledExtensionNames = &debugUtils;
  if (validation_run()) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = &validation;
  }
  // On any later failure the instance stays created; the caller cleans up with destroy_env.
  if (vkCreateInstance(&ici, nullptr, &e->instance) != VK_SUCCESS) return false;
  {
    // The messenger asks for warnings and errors of all three types; on_validation_message narrows
    // this further.
    VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mci.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mci.pfnUserCallback = on_validation_message;
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(e->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create == nullptr || create(e->instance, &mci, nullptr, &e->messenger) != VK_SUCCESS) return false;
  }
  // A count of 1 with a one-element destination takes only the first physical device. The call
  // sets n to 0 when there is none, and make_env then gives up.
  uint32_t n = 1;
  vkEnumeratePhysicalDevices(e->instance, &n, &e->pd);
  if (n == 0) return false;
  // Four priorities cover the four graphics queues; the single video queue reads only the first.
  const float priorities[4] = {1, 1, 1, 1};
  VkDeviceQueueCreateInfo q[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                  {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
  // Four queues are created in family 0, but only indices 0 and 3 are fetched below.
  q[0].queueFamilyIndex = 0;
  q[0].queueCount = 4;
  q[0].pQueuePriorities = priorities;
  q[1].queueFamilyIndex = kVideoFamily;
  q[1].queueCount = 1;
  q[1].pQueuePriorities = priorities;
  const char* exts[] = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264"};
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // synchronization2 must be enabled for the vkCmdPipelineBarrier2 and vkQueueSubmit2 calls made
  // by RawVideoEncoder::encode.
  f13.synchronization2 = VK_TRUE;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.pNext = &f13;
  dci.queueCreateInfoCount = 2;
  dci.pQueueCreateInfos = q;
  dci.enabledExtensionCount = 3;
  dci.ppEnabledExtensionNames = exts;
  if (vkCreateDevice(e->pd, &dci, nullptr, &e->device) != VK_SUCCESS) return false;
  vkGetDeviceQueue(e->device, 0, 0, &e->graphics);
  vkGetDeviceQueue(e->device, 0, 3, &e->graphics3);
  vkGetDeviceQueue(e->device, kVideoFamily, 0, &e->video);
// Each entry is first looked up through the instance. The device lookup then fills only the
// entries still null, so a physical-device query such as GetPhysicalDeviceVideoCapabilitiesKHR
// keeps its instance-level pointer.
#define QOR_LOAD_I(n) e->n = reinterpret_cast<PFN_vk##n>(vkGetInstanceProcAddr(e->instance, "vk" #n));
#define QOR_LOAD_D(n) \
  if (e->n == nullptr) e->n = reinterpret_cast<PFN_vk##n>(vkGetDeviceProcAddr(e->device, "vk" #n));
  QOR_VIDEO_FNS(QOR_LOAD_I)
  QOR_VIDEO_FNS(QOR_LOAD_D)
#undef QOR_LOAD_I
#undef QOR_LOAD_D
  return e->CmdEncodeVideoKHR != nullptr && e->GetPhysicalDeviceVideoCapabilitiesKHR != nullptr &&
         e->video != VK_NULL_HANDLE;
}

// The H.264 Main 4:2:0 8-bit encode profile and a one-profile list.
struct Profile {
  // profile.pNext points at h264 and list.pProfiles at profile, so the struct holds pointers into
  // itself. Copying is deleted because a copy would still point into the original.
  VkVideoEncodeH264ProfileInfoKHR h264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR};
  VkVideoProfileInfoKHR profile{VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR};
  VkVideoProfileListInfoKHR list{VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR};
  Profile() {
    h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
    profile.pNext = &h264;
    profile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    profile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    list.profileCount = 1;
    list.pProfiles = &profile;
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// The H.264 encode std header version the layer implements.
inline VkExtensionProperties h264_std_header() {
  // Name and version come from the macros of the headers this is compiled against.
  return VkExtensionProperties{VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
                               VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION};
}

// An NV12 session of `width` x `height` for `profile` with two DPB slots and one active reference, declaring
// `header` (both must outlive the session's creation).
inline VkVideoSessionCreateInfoKHR session_create_info(const Profile& profile, const VkExtensionProperties* header,
                                                       uint32_t width, uint32_t height) {
  // The result holds pointers to profile.profile and header, so both must stay alive until
  // CreateVideoSessionKHR has used it. The NV12 picture format matches the image
  // RawVideoEncoder::init creates.
  VkVideoSessionCreateInfoKHR sci{VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR};
  sci.queueFamilyIndex = kVideoFamily;
  sci.pVideoProfile = &profile.profile;
  sci.pictureFormat = sci.referencePictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  sci.maxCodedExtent = {width, height};
  sci.maxDpbSlots = 2;
  sci.maxActiveReferencePictures = 1;
  sci.pStdHeaderVersion = header;
  return sci;
}

// Returns the first memory type allowed by `bits` that is both host-visible and host-coherent. For
// bits 0b0110 only types 1 and 2 are tried. Returns 0 when none matches.
inline uint32_t memory_type(VkPhysicalDevice pd, uint32_t bits) {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(pd, &props);
  // Coherent memory means host writes to Buffer::data need no flush before the GPU reads them, and
  // GPU writes need no invalidate before the host reads them.
  const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return 0;
}

// A host-visible, mapped buffer.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Points at the start of the whole mapped allocation. It stays valid until destroy_buffer frees
  // the memory, which also unmaps it.
  uint8_t* data = nullptr;
};

// `shared`: used by the graphics and the video family alike (concurrent sharing), as a staging buffer the host
// fills for uploads on either family is.
inline bool make_buffer(const Env& e, VkDeviceSize size, VkBufferUsageFlags usage, const void* next, Buffer* b,
                        bool shared = false) {
  // `next` lets a caller chain extra structures; the bitstream buffer passes the profile list, as
  // encode destination buffers require.
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, next};
  bci.size = size;
  bci.usage = usage;
  const uint32_t families[2] = {0, kVideoFamily};
  // Without `shared` the buffer uses exclusive sharing, owned by one queue family at a time.
  if (shared) {
    bci.sharingMode = VK_SHARING_MODE_CONCURRENT;
    bci.queueFamilyIndexCount = 2;
    bci.pQueueFamilyIndices = families;
  }
  // On a failure part way, the handles already created stay in `b`, and destroy_buffer releases
  // whichever are non-null.
  if (vkCreateBuffer(e.device, &bci, nullptr, &b->buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(e.device, b->buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(e.pd, req.memoryTypeBits);
  if (vkAllocateMemory(e.device, &mai, nullptr, &b->memory) != VK_SUCCESS) return false;
  if (vkBindBufferMemory(e.device, b->buffer, b->memory, 0) != VK_SUCCESS) return false;
  void* p = nullptr;
  // The whole allocation is mapped from offset 0; it can be larger than `size`, since it follows
  // the memory requirements.
  if (vkMapMemory(e.device, b->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) return false;
  b->data = static_cast<uint8_t*>(p);
  return true;
}

// The buffer is destroyed before its memory is freed. Resetting to Buffer{} makes a repeated call
// do nothing.
inline void destroy_buffer(const Env& e, Buffer* b) {
  if (b->buffer != VK_NULL_HANDLE) vkDestroyBuffer(e.device, b->buffer, nullptr);
  if (b->memory != VK_NULL_HANDLE) vkFreeMemory(e.device, b->memory, nullptr);
  *b = Buffer{};
}

// One frame's outcome: the feedback query's values and the slices.
struct EncodedFrame {
  // VK_ERROR_UNKNOWN remains when encode returns before the feedback is read.
  VkResult result = VK_ERROR_UNKNOWN;  // of the feedback read
  // offset, bytes and status are the three 64-bit values the query writes, in that order:
  // bitstream offset, bytes written, then the result status.
  uint64_t offset = 0;
  uint64_t bytes = 0;
  int64_t status = 0;
  VkResult submitted = VK_SUCCESS;  // of the submissions (the layer refuses one that breaks a rule it checks)
  const uint8_t* data = nullptr;  // the bitstream buffer, valid until the next encode
};

struct FrameRequest {
  bool idr = false;
  // Also sets PicOrderCnt to twice this value; for example frameNum 3 gives a picture order count
  // of 6.
  uint32_t frameNum = 0;          // position in the GOP
  // The upload is recorded into the video pool's second command buffer and submitted in the same
  // batch as the encode.
  bool oneSubmit = false;         // upload and encode in one submission on the video queue
  bool reset = false;             // a coding control with reset and rate control first
  bool rateControl = false;       // a coding control with the current rate control first
  VkDeviceSize dstRange = 0;      // 0: the whole bitstream buffer
  // When false, the barrier before the encode takes the image from VIDEO_ENCODE_SRC, the layout
  // the previous encode left it in.
  bool upload = true;             // copy `nv12` into the picture first (else the picture is encoded as it is)
  // Deliberate departures, for the tests of the layer's contract checks:
  bool handOver = true;           // release and acquire the picture between the graphics and the video family
  bool uploadWithEncode = false;  // the upload in the encode's own command buffer, just before the encode
  bool beginWithoutRateControl = false;  // the encode's scope begins without the session's rate control
  // Each view gets slotIndex -1 in the encode's begin info; an empty list binds no reference
  // slots.
  std::vector<VkImageView> referenceViews;  // bound as reference pictures by the encode's scope (slots 0, 1..)
  VkBuffer copyBitstreamTo = VK_NULL_HANDLE;  // copies the bitstream there right after the encode's scope
};

// An encode session of `width` x `height` on the layer, with an SPS/PPS as an application fills them.
class RawVideoEncoder {
 public:
  // Builds only the rate-control chain: mRate points to mRate264 and to the single layer mLayer,
  // which points to mLayer264. No Vulkan object exists until init. CBR with the average and
  // maximum bitrate equal, and a frame rate of fps/1.
  RawVideoEncoder(Env& env, uint32_t width, uint32_t height, uint64_t bitrate, uint32_t fps)
      : mEnv(env), mWidth(width), mHeight(height) {
    mLayer264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR;
    mLayer.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR;
    mLayer.pNext = &mLayer264;
    mLayer.averageBitrate = mLayer.maxBitrate = bitrate;
    mLayer.frameRateNumerator = fps;
    mLayer.frameRateDenominator = 1;
    mRate264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR;
    mRate264.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR;
    mRate264.temporalLayerCount = 1;
    mRate.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR;
    mRate.pNext = &mRate264;
    mRate.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
    mRate.layerCount = 1;
    mRate.pLayers = &mLayer;
    // Virtual buffer of 200 ms, starting 100 ms full.
    mRate.virtualBufferSizeInMs = 200;
    mRate.initialVirtualBufferSizeInMs = 100;
  }
  RawVideoEncoder(const RawVideoEncoder&) = delete;
  RawVideoEncoder& operator=(const RawVideoEncoder&) = delete;
  ~RawVideoEncoder() { destroy(); }

  // NV12 is a full-size luma plane plus an interleaved chroma plane of half width and half height
  // at two bytes per sample: 1280x720 gives 921600 + 460800 = 1382400 bytes. The cast to
  // VkDeviceSize comes before the multiply, so a large frame does not overflow 32 bits.
  VkDeviceSize frame_bytes() const { return VkDeviceSize{mWidth} * mHeight * 3 / 2; }
  // Changes mRate in place. The next encode begins its scope with it, and the next control applies
  // it; mAppliedRate keeps the previous values until that control.
  void set_rate(uint64_t bitrate, uint32_t fps) {
    mLayer.averageBitrate = mLayer.maxBitrate = bitrate;
    mLayer.frameRateNumerator = fps;
  }
  // Sets the GOP length and the IDR period to the same value, for example 30 for an IDR frame
  // every 30 frames. Both are 0 until this is called.
  void set_gop(uint32_t gop) { mRate264.gopFrameCount = mRate264.idrPeriod = gop; }
  // Read only by init, so it must be called before it. With false the session memory is still
  // allocated but never bound.
  void set_bind_session_memory(bool bind) { mBindSessionMemory = bind; }

  // Everything up to the first frame; false (with the step in `mFailure`) when a call fails.
  bool init() {
    // The image is chained with the profile list so the video session can use it. Its usages let
    // one image serve as the copy destination, the encode source and a DPB picture.
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &mProfile.list};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    ici.extent = {mWidth, mHeight, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR |
                VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
    if (vkCreateImage(mEnv.device, &ici, nullptr, &mImage) != VK_SUCCESS) return fail("image");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(mEnv.device, mImage, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = memory_type(mEnv.pd, req.memoryTypeBits);
    if (vkAllocateMemory(mEnv.device, &mai, nullptr, &mImageMemory) != VK_SUCCESS) return fail("image memory");
    if (vkBindImageMemory(mEnv.device, mImage, mImageMemory, 0) != VK_SUCCESS) return fail("image bind");
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = mImage;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = ici.format;
    // A single COLOR-aspect view covers both NV12 planes, as video picture views do.
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(mEnv.device, &vci, nullptr, &mView) != VK_SUCCESS) return fail("view");
    // The upload buffer is shared because it is read on the graphics queue or on the video queue
    // depending on the request. The bitstream buffer is exclusive, written only on the video
    // queue, and chained with the profile list.
    if (!make_buffer(mEnv, frame_bytes(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, nullptr, &mUpload, true)) return fail("upload");
    if (!make_buffer(mEnv, frame_bytes(), VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR, &mProfile.list, &mBitstream)) {
      return fail("bitstream");
    }

    // stdHeader lives on the stack, but session_create_info's result is only used by
    // CreateVideoSessionKHR on the next lines.
    const VkExtensionProperties stdHeader = h264_std_header();
    const VkVideoSessionCreateInfoKHR sci = session_create_info(mProfile, &stdHeader, mWidth, mHeight);
    if (mEnv.CreateVideoSessionKHR(mEnv.device, &sci, nullptr, &mSession) != VK_SUCCESS) return fail("session");
    // The usual two-call pattern: the count first, then the array. Each element's sType is set
    // before the second call because the driver fills structures it recognises by type.
    uint32_t count = 0;
    if (mEnv.GetVideoSessionMemoryRequirementsKHR(mEnv.device, mSession, &count, nullptr) != VK_SUCCESS) {
      return fail("session memory count");
    }
    std::vector<VkVideoSessionMemoryRequirementsKHR> reqs(count,
                                                          {VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR});
    if (mEnv.GetVideoSessionMemoryRequirementsKHR(mEnv.device, mSession, &count, reqs.data()) != VK_SUCCESS) {
      return fail("session memory requirements");
    }
    // One allocation per memory bind index, each bound on its own. The memory is pushed to
    // mSessionMemory before binding, so destroy frees it even when the bind fails.
    for (const auto& r : reqs) {
      VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      ai.allocationSize = r.memoryRequirements.size;
      ai.memoryTypeIndex = memory_type(mEnv.pd, r.memoryRequirements.memoryTypeBits);
      VkDeviceMemory m;
      if (vkAllocateMemory(mEnv.device, &ai, nullptr, &m) != VK_SUCCESS) return fail("session memory");
      mSessionMemory.push_back(m);
      VkBindVideoSessionMemoryInfoKHR bind{VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR};
      bind.memoryBindIndex = r.memoryBindIndex;
      bind.memory = m;
      bind.memorySize = r.memoryRequirements.size;
      if (mBindSessionMemory && mEnv.BindVideoSessionMemoryKHR(mEnv.device, mSession, 1, &bind) != VK_SUCCESS) {
        return fail("session bind");
      }
    }

    StdVideoH264SequenceParameterSet sps{};
    sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
    sps.level_idc = STD_VIDEO_H264_LEVEL_IDC_4_1;
    sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
    sps.flags.frame_mbs_only_flag = 1;
    sps.flags.direct_8x8_inference_flag = 1;
    sps.max_num_ref_frames = 1;
    // Dimensions are rounded up to whole 16-pixel macroblocks: a width of 1366 gives (1366 + 15) /
    // 16 = 86 macroblocks, stored as 85.
    sps.pic_width_in_mbs_minus1 = (mWidth + 15) / 16 - 1;
    sps.pic_height_in_map_units_minus1 = (mHeight + 15) / 16 - 1;
    // Cropping is counted in 2-sample units for 4:2:0. A height of 1080 is padded to 1088, and the
    // 8 extra rows give a bottom offset of 4.
    if (mWidth % 16 != 0 || mHeight % 16 != 0) {
      sps.flags.frame_cropping_flag = 1;
      sps.frame_crop_right_offset = ((mWidth + 15) / 16 * 16 - mWidth) / 2;
      sps.frame_crop_bottom_offset = ((mHeight + 15) / 16 * 16 - mHeight) / 2;
    }
    StdVideoH264PictureParameterSet pps{};
    // CABAC entropy coding, with the deblocking filter controls present in the slice headers.
    pps.flags.entropy_coding_mode_flag = 1;
    pps.flags.deblocking_filter_control_present_flag = 1;
    VkVideoEncodeH264SessionParametersAddInfoKHR add{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR};
    add.stdSPSCount = 1;
    add.pStdSPSs = &sps;
    add.stdPPSCount = 1;
    add.pStdPPSs = &pps;
    VkVideoEncodeH264SessionParametersCreateInfoKHR h264Params{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR};
    // Room for exactly the one SPS and one PPS added above.
    h264Params.maxStdSPSCount = 1;
    h264Params.maxStdPPSCount = 1;
    h264Params.pParametersAddInfo = &add;
    VkVideoSessionParametersCreateInfoKHR pci{VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR,
                                              &h264Params};
    pci.videoSession = mSession;
    if (mEnv.CreateVideoSessionParametersKHR(mEnv.device, &pci, nullptr, &mParams) != VK_SUCCESS) {
      return fail("parameters");
    }

    // A feedback pool for this profile with offset and bytes flags. Together with the status bit,
    // each query yields three values, matching values[3] in feedback and the 24-byte stride in
    // copy_feedback.
    VkQueryPoolVideoEncodeFeedbackCreateInfoKHR qfb{
        VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR, &mProfile.profile};
    qfb.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                              VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
    VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, &qfb};
    qci.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
    qci.queryCount = 1;
    if (vkCreateQueryPool(mEnv.device, &qci, nullptr, &mQueries) != VK_SUCCESS) return fail("query pool");

    // i = 0 creates the graphics pool and its command buffer, i = 1 the video pool and its buffer.
    // i = 2 only allocates a second buffer from the video pool and stops, since there are only two
    // pools. The reset flag lets encode re-record the same buffers on every call.
    for (uint32_t i = 0; i < 3; ++i) {  // graphics, video, and an upload on the video queue
      if (i == 2) {
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = mPools[1];
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(mEnv.device, &cai, &mCbs[2]) != VK_SUCCESS) return fail("command buffer");
        break;
      }
      VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
      cpi.queueFamilyIndex = i == 0 ? 0 : kVideoFamily;
      if (vkCreateCommandPool(mEnv.device, &cpi, nullptr, &mPools[i]) != VK_SUCCESS) return fail("command pool");
      VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      cai.commandPool = mPools[i];
      cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      cai.commandBufferCount = 1;
      if (vkAllocateCommandBuffers(mEnv.device, &cai, &mCbs[i]) != VK_SUCCESS) return fail("command buffer");
    }
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created unsignalled; wait() resets it after each wait, so every submission finds it
    // unsignalled.
    if (vkCreateFence(mEnv.device, &fci, nullptr, &mFence) != VK_SUCCESS) return fail("fence");
    return true;
  }

  // The encoded SPS and PPS.
  std::vector<uint8_t> header() {
    // Asks the parameters object to write both its SPS and its PPS. Two calls: the size first,
    // then the bytes. The vector is resized to the size the second call reports. Any failing call
    // gives an empty vector.
    VkVideoEncodeH264SessionParametersGetInfoKHR get{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR};
    get.writeStdSPS = VK_TRUE;
    get.writeStdPPS = VK_TRUE;
    VkVideoEncodeSessionParametersGetInfoKHR gi{VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR,
                                                &get};
    gi.videoSessionParameters = mParams;
    VkVideoEncodeH264SessionParametersFeedbackInfoKHR fb264{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR};
    VkVideoEncodeSessionParametersFeedbackInfoKHR fb{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_FEEDBACK_INFO_KHR, &fb264};
    size_t size = 0;
    if (mEnv.GetEncodedVideoSessionParametersKHR(mEnv.device, &gi, &fb, &size, nullptr) != VK_SUCCESS) return {};
    std::vector<uint8_t> bytes(size);
    if (mEnv.GetEncodedVideoSessionParametersKHR(mEnv.device, &gi, &fb, &size, bytes.data()) != VK_SUCCESS) return {};
    bytes.resize(size);
    return bytes;
  }

  // Reads the feedback of the query without submitting anything.
  EncodedFrame feedback(VkQueryResultFlags extra = 0) {
    // values starts at zero and takes one query with a 24-byte stride. `extra` lets encode add
    // VK_QUERY_RESULT_WAIT_BIT; without it the result can be VK_NOT_READY.
    EncodedFrame out;
    int64_t values[3] = {};
    out.result = vkGetQueryPoolResults(mEnv.device, mQueries, 0, 1, sizeof(values), values, sizeof(values),
                                       VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR | extra);
    out.offset = static_cast<uint64_t>(values[0]);
    out.bytes = static_cast<uint64_t>(values[1]);
    out.status = values[2];
    out.data = mBitstream.data;
    return out;
  }

  // Uploads `nv12` (frame_bytes() bytes) and encodes it; waits; returns the feedback.
  EncodedFrame encode(const uint8_t* nv12, const FrameRequest& r) {
    EncodedFrame failed;
    // When nv12 is null or upload is off, the staging buffer keeps its earlier contents.
    if (r.upload && nv12 != nullptr) std::memcpy(mUpload.data, nv12, frame_bytes());
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // The upload runs on the graphics family and hands the picture over to the video family, or (one
    // submission) runs on the video queue itself.
    const VkCommandBuffer upload = r.oneSubmit ? mCbs[2] : mCbs[0];
    // The ownership handover is recorded only when the upload runs as its own submission on a
    // graphics queue and handOver is left on.
    const bool transfer = r.upload && !r.oneSubmit && !r.uploadWithEncode && r.handOver;
    if (vkBeginCommandBuffer(upload, &bi) != VK_SUCCESS) return failed;
    // UNDEFINED discards the image's old contents, which is fine because the copy overwrites both
    // planes.
    VkImageMemoryBarrier toDst{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toDst.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toDst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    toDst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toDst.srcQueueFamilyIndex = toDst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toDst.image = mImage;
    toDst.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(upload, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &toDst);
    // Plane 0 is copied from buffer offset 0 at full size. Plane 1 starts right after the luma and
    // has half the extent in two-byte chroma texels. For 640x480 it starts at 307200 with an
    // extent of 320x240.
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
    regions[0].imageExtent = {mWidth, mHeight, 1};
    regions[1].bufferOffset = VkDeviceSize{mWidth} * mHeight;
    regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    regions[1].imageExtent = {mWidth / 2, mHeight / 2, 1};
    // The upload buffer is recorded on every call. It is submitted only when upload is set and
    // uploadWithEncode is not: on the video queue with oneSubmit, otherwise on graphics3.
    vkCmdCopyBufferToImage(upload, mUpload.buffer, mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    // Release and acquire use the same families and layouts, with no layout change across the
    // transfer. The release keeps only the source access and the acquire only the destination
    // access.
    VkImageMemoryBarrier handOver = toDst;  // release (here) and acquire (on the video queue)
    handOver.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    handOver.dstAccessMask = 0;
    handOver.oldLayout = handOver.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    handOver.srcQueueFamilyIndex = 0;
    handOver.dstQueueFamilyIndex = kVideoFamily;
    if (transfer) {
      vkCmdPipelineBarrier(upload, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &handOver);
    }
    if (vkEndCommandBuffer(upload) != VK_SUCCESS) return failed;

    VkCommandBuffer cb = mCbs[1];
    if (vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) return failed;
    // The upload's barrier and copy are recorded into the video command buffer itself, just before
    // the encode's own barrier.
    if (r.uploadWithEncode) {
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &toDst);
      vkCmdCopyBufferToImage(cb, mUpload.buffer, mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    }
    // The acquire half of the handover, recorded on the video family before the image moves to the
    // encode source layout.
    if (transfer) {
      handOver.srcAccessMask = 0;
      handOver.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &handOver);
    }
    // Moves the picture to VIDEO_ENCODE_SRC. Its source side, all commands and memory writes,
    // covers both a copy in this buffer and the acquire before it.
    VkImageMemoryBarrier2 toSource{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    toSource.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    toSource.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    toSource.dstStageMask = VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR;
    toSource.dstAccessMask = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR;
    toSource.oldLayout = r.upload ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR;
    toSource.newLayout = VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR;
    toSource.srcQueueFamilyIndex = toSource.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toSource.image = mImage;
    toSource.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &toSource;
    vkCmdPipelineBarrier2(cb, &dep);
    // The query is reset outside any coding scope, before the scope begins, so query 0 can be
    // begun again on each encode.
    vkCmdResetQueryPool(cb, mQueries, 0, 1);
    VkVideoBeginCodingInfoKHR begin{VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR};
    begin.videoSession = mSession;
    begin.videoSessionParameters = mParams;
    VkVideoEndCodingInfoKHR end{VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
    // The control gets a scope of its own. It begins with the rate control the session already has
    // (mAppliedRate, or none before the first control) and applies mRate. remember_applied_rate
    // then records mRate as the session's state. For example, the first frame with reset begins
    // with no rate control and applies CBR.
    if (r.reset || r.rateControl) {
      // The scope begins with the rate control the session has (none before the first control).
      begin.pNext = mRateApplied ? &mAppliedRate : nullptr;
      mEnv.CmdBeginVideoCodingKHR(cb, &begin);
      VkVideoCodingControlInfoKHR control{VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR, &mRate};
      control.flags = VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR;
      if (r.reset) control.flags |= VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR;
      mEnv.CmdControlVideoCodingKHR(cb, &control);
      mEnv.CmdEndVideoCodingKHR(cb, &end);
      remember_applied_rate();
    }
    // The encode's scope begins with the current mRate. After a control earlier in this call, that
    // is exactly the state just applied.
    begin.pNext = r.beginWithoutRateControl ? nullptr : &mRate;
    // pictures and slots are locals that stay alive until CmdBeginVideoCodingKHR has read them.
    std::vector<VkVideoPictureResourceInfoKHR> pictures(r.referenceViews.size());
    std::vector<VkVideoReferenceSlotInfoKHR> slots(r.referenceViews.size());
    for (size_t i = 0; i < r.referenceViews.size(); ++i) {
      pictures[i] = {VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR};
      pictures[i].codedExtent = {mWidth, mHeight};
      pictures[i].imageViewBinding = r.referenceViews[i];
      slots[i] = {VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR};
      slots[i].slotIndex = -1;  // bound, not yet holding a picture
      slots[i].pPictureResource = &pictures[i];
    }
    begin.referenceSlotCount = static_cast<uint32_t>(slots.size());
    begin.pReferenceSlots = slots.empty() ? nullptr : slots.data();
    mEnv.CmdBeginVideoCodingKHR(cb, &begin);
    // The feedback query brackets only the single encode command.
    vkCmdBeginQuery(cb, mQueries, 0, 0);
    StdVideoEncodeH264SliceHeader slice{};
    slice.slice_type = r.idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
    VkVideoEncodeH264NaluSliceInfoKHR nalu{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR};
    nalu.pStdSliceHeader = &slice;
    StdVideoEncodeH264PictureInfo pic{};
    pic.flags.IdrPicFlag = r.idr ? 1 : 0;
    pic.flags.is_reference = 1;
    pic.primary_pic_type = r.idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
    pic.frame_num = r.frameNum;
    pic.PicOrderCnt = static_cast<int32_t>(2 * r.frameNum);
    VkVideoEncodeH264PictureInfoKHR pic264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR};
    pic264.naluSliceEntryCount = 1;
    pic264.pNaluSliceEntries = &nalu;
    pic264.pStdPictureInfo = &pic;
    VkVideoEncodeInfoKHR enc{VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR, &pic264};
    enc.dstBuffer = mBitstream.buffer;
    // The encode writes from offset 0 of the bitstream buffer.
    enc.dstBufferRange = r.dstRange != 0 ? r.dstRange : frame_bytes();
    enc.srcPictureResource = {VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR};
    enc.srcPictureResource.codedExtent = {mWidth, mHeight};
    enc.srcPictureResource.imageViewBinding = mView;
    mEnv.CmdEncodeVideoKHR(cb, &enc);
    vkCmdEndQuery(cb, mQueries, 0);
    mEnv.CmdEndVideoCodingKHR(cb, &end);
    // The copy goes after the scope ends. The barrier makes all earlier writes to the bitstream
    // visible to the transfer read. The target must hold at least frame_bytes() bytes.
    if (r.copyBitstreamTo != VK_NULL_HANDLE) {
      VkBufferMemoryBarrier written{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
      written.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
      written.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      written.srcQueueFamilyIndex = written.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      written.buffer = mBitstream.buffer;
      written.size = VK_WHOLE_SIZE;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1,
                           &written, 0, nullptr);
      const VkBufferCopy region{0, 0, frame_bytes()};
      vkCmdCopyBuffer(cb, mBitstream.buffer, r.copyBitstreamTo, 1, &region);
    }
    if (vkEndCommandBuffer(cb) != VK_SUCCESS) return failed;

    // All of these paths submit on the video queue. With a separate upload, mCbs[2] (the
    // video-pool upload) comes first and the encode second in one batch. Otherwise only the encode
    // is submitted, with any upload already inside it.
    if (r.oneSubmit || !r.upload || r.uploadWithEncode) {
      const VkCommandBuffer both[2] = {mCbs[2], mCbs[1]};
      const bool separateUpload = r.upload && !r.uploadWithEncode;
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = separateUpload ? 2 : 1;
      si.pCommandBuffers = separateUpload ? both : &mCbs[1];
      // Keeps the driver's or the layer's result. For example, a refused submission returns
      // VK_ERROR_VALIDATION_FAILED_EXT.
      failed.submitted = vkQueueSubmit(mEnv.video, 1, &si, mFence);
      if (failed.submitted != VK_SUCCESS) return failed;
    } else {
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = 1;
      si.pCommandBuffers = &mCbs[0];
      // The upload runs on graphics3, and the host waits for it before the encode is submitted.
      // That wait orders the release before the acquire without a semaphore. The encode then goes
      // through vkQueueSubmit2.
      failed.submitted = vkQueueSubmit(mEnv.graphics3, 1, &si, mFence);
      if (failed.submitted != VK_SUCCESS || !wait()) return failed;
      VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
      cbi.commandBuffer = cb;
      VkSubmitInfo2 si2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      si2.commandBufferInfoCount = 1;
      si2.pCommandBufferInfos = &cbi;
      failed.submitted = vkQueueSubmit2(mEnv.video, 1, &si2, mFence);
      if (failed.submitted != VK_SUCCESS) return failed;
    }
    // After the fence, the WAIT bit still makes the read block until the query result is
    // available.
    if (!wait()) return failed;
    return feedback(VK_QUERY_RESULT_WAIT_BIT);
  }

  // Copies the query's results (64-bit values with status) into `target` at `offset` with a command on the
  // video queue; false when a call fails.
  bool copy_feedback(const Buffer& target, VkDeviceSize offset) {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    if (vkBeginCommandBuffer(mCbs[1], &bi) != VK_SUCCESS) return false;
    vkCmdCopyQueryPoolResults(mCbs[1], mQueries, 0, 1, target.buffer, offset, 24,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
    if (vkEndCommandBuffer(mCbs[1]) != VK_SUCCESS) return false;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &mCbs[1];
    return vkQueueSubmit(mEnv.video, 1, &si, mFence) == VK_SUCCESS && wait();
  }

  // Also called by the destructor. Does nothing when the environment's device is gone, since
  // nothing could be destroyed then. Children go before their parents: parameters before the
  // session, the session before its memory, the view before the image, and the image before its
  // memory. Destroying a pool also frees its command buffers.
  void destroy() {
    if (mEnv.device == VK_NULL_HANDLE) return;
    if (mFence != VK_NULL_HANDLE) vkDestroyFence(mEnv.device, mFence, nullptr);
    for (VkCommandPool& p : mPools) {
      if (p != VK_NULL_HANDLE) vkDestroyCommandPool(mEnv.device, p, nullptr);
      p = VK_NULL_HANDLE;
    }
    if (mQueries != VK_NULL_HANDLE) vkDestroyQueryPool(mEnv.device, mQueries, nullptr);
    if (mParams != VK_NULL_HANDLE) mEnv.DestroyVideoSessionParametersKHR(mEnv.device, mParams, nullptr);
    if (mSession != VK_NULL_HANDLE) mEnv.DestroyVideoSessionKHR(mEnv.device, mSession, nullptr);
    for (VkDeviceMemory m : mSessionMemory) vkFreeMemory(mEnv.device, m, nullptr);
    destroy_buffer(mEnv, &mUpload);
    destroy_buffer(mEnv, &mBitstream);
    if (mView != VK_NULL_HANDLE) vkDestroyImageView(mEnv.device, mView, nullptr);
    if (mImage != VK_NULL_HANDLE) vkDestroyImage(mEnv.device, mImage, nullptr);
    if (mImageMemory != VK_NULL_HANDLE) vkFreeMemory(mEnv.device, mImageMemory, nullptr);
    mFence = VK_NULL_HANDLE;
    mQueries = VK_NULL_HANDLE;
    mParams = VK_NULL_HANDLE;
    mSession = VK_NULL_HANDLE;
    mSessionMemory.clear();
    mView = VK_NULL_HANDLE;
    mImage = VK_NULL_HANDLE;
    mImageMemory = VK_NULL_HANDLE;
  }

  // Returns a reference, so a test can read Buffer::data or pass the buffer as a copy source.
  Buffer& bitstream() { return mBitstream; }
  VkImageView view() const { return mView; }
  VkQueryPool queries() const { return mQueries; }
  const std::string& failure() const { return mFailure; }

 private:
  // Records which step failed and returns false, so a step can end with `return fail(...)`.
  bool fail(const char* step) {
    mFailure = step;
    return false;
  }
  // Copies the whole rate-control chain into the mApplied* members and repoints their pNext and
  // pLayers at the copies. Later set_rate or set_gop calls then leave untouched the rate control
  // the session was given.
  void remember_applied_rate() {
    mAppliedLayer264 = mLayer264;
    mAppliedLayer = mLayer;
    mAppliedLayer.pNext = &mAppliedLayer264;
    mAppliedRate264 = mRate264;
    mAppliedRate = mRate;
    mAppliedRate.pNext = &mAppliedRate264;
    mAppliedRate.pLayers = &mAppliedLayer;
    mRateApplied = true;
  }
  // Waits without a timeout, then resets the fence so the next submission can use it. False when
  // either call fails.
  bool wait() {
    return vkWaitForFences(mEnv.device, 1, &mFence, VK_TRUE, UINT64_MAX) == VK_SUCCESS &&
           vkResetFences(mEnv.device, 1, &mFence) == VK_SUCCESS;
  }

  // A reference: the Env must outlive the encoder, and destroy_env must come after destroy.
  Env& mEnv;
  uint32_t mWidth;
  uint32_t mHeight;
  Profile mProfile;
  VkVideoEncodeH264RateControlLayerInfoKHR mLayer264{};
  VkVideoEncodeRateControlLayerInfoKHR mLayer{};
  VkVideoEncodeH264RateControlInfoKHR mRate264{};
  VkVideoEncodeRateControlInfoKHR mRate{};
  // The rate control the session has: the last one a control applied.
  bool mRateApplied = false;
  bool mBindSessionMemory = true;
  VkVideoEncodeH264RateControlLayerInfoKHR mAppliedLayer264{};
  VkVideoEncodeRateControlLayerInfoKHR mAppliedLayer{};
  VkVideoEncodeH264RateControlInfoKHR mAppliedRate264{};
  VkVideoEncodeRateControlInfoKHR mAppliedRate{};
  VkImage mImage = VK_NULL_HANDLE;
  VkDeviceMemory mImageMemory = VK_NULL_HANDLE;
  VkImageView mView = VK_NULL_HANDLE;
  Buffer mUpload;
  Buffer mBitstream;
  VkVideoSessionKHR mSession = VK_NULL_HANDLE;
  std::vector<VkDeviceMemory> mSessionMemory;
  VkVideoSessionParametersKHR mParams = VK_NULL_HANDLE;
  VkQueryPool mQueries = VK_NULL_HANDLE;
  // [0] is the graphics pool (family 0), [1] the video pool. mCbs[0] comes from pool 0; mCbs[1],
  // the encode, and mCbs[2], the video-queue upload, both come from pool 1.
  VkCommandPool mPools[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkCommandBuffer mCbs[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkFence mFence = VK_NULL_HANDLE;
  std::string mFailure;
};

// The moving pattern: luma and chroma gradients shifted by the frame index.
inline void fill_frame(uint8_t* nv12, uint32_t w, uint32_t h, uint32_t frame) {
  // Luma is 16 + ((x + 3*frame)*2 + y) % 200, in the range 16..215. For x = 0, y = 0, frame 1 it
  // is 16 + 6 = 22; each later frame moves the pattern by 3 columns. nv12 must hold w*h*3/2 bytes,
  // the same as frame_bytes().
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) nv12[y * w + x] = static_cast<uint8_t>(16 + ((x + 3 * frame) * 2 + y) % 200);
  }
  // The chroma plane starts right after the w*h luma bytes. Each of its h/2 rows is w bytes: w/2
  // interleaved pairs, the first byte varying with x and the second with y, both in 64..191.
  uint8_t* uv = nv12 + size_t{w} * h;
  for (uint32_t y = 0; y < h / 2; ++y) {
    for (uint32_t x = 0; x < w / 2; ++x) {
      uv[y * w + 2 * x] = static_cast<uint8_t>(64 + (x + frame) % 128);
      uv[y * w + 2 * x + 1] = static_cast<uint8_t>(64 + (y * 2 + frame) % 128);
    }
  }
}

}  // namespace qor::video_layer::testing
