// Tests of the video-encode layer with raw Vulkan calls on the software driver: what it advertises, and
// frames of a moving NV12 pattern encoded through a video session, written as header (IDR only) + slices and
// decoded with ffmpeg (frame count, size, IDR positions, PSNR against the source). With QOR_GPU_VALIDATION=1
// the Khronos validation layer sits above this one.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kVideoFamily = 1;

std::vector<std::string>& validation_messages() {
  static std::vector<std::string> messages;
  return messages;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  const bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  const bool warning = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT &&
                       (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) != 0;
  if ((error || warning) && data != nullptr && data->pMessage != nullptr) {
    validation_messages().push_back(data->pMessage);
  }
  return VK_FALSE;
}

bool validation_run() {
  const char* v = std::getenv("QOR_GPU_VALIDATION");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

struct Env {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue graphics = VK_NULL_HANDLE;
  VkQueue video = VK_NULL_HANDLE;
  VkQueue graphics3 = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
#define QOR_VIDEO_FNS(X)                                                                                 \
  X(GetPhysicalDeviceVideoCapabilitiesKHR) X(GetPhysicalDeviceVideoFormatPropertiesKHR)                  \
  X(CreateVideoSessionKHR) X(DestroyVideoSessionKHR) X(GetVideoSessionMemoryRequirementsKHR)             \
  X(BindVideoSessionMemoryKHR) X(CreateVideoSessionParametersKHR) X(DestroyVideoSessionParametersKHR)    \
  X(GetEncodedVideoSessionParametersKHR) X(CmdBeginVideoCodingKHR) X(CmdControlVideoCodingKHR)           \
  X(CmdEncodeVideoKHR) X(CmdEndVideoCodingKHR)
#define QOR_DECL(n) PFN_vk##n n = nullptr;
  QOR_VIDEO_FNS(QOR_DECL)
#undef QOR_DECL
};

// Instance and device with the layer enabled through the loader's environment.
bool make_env(Env* e) {
  setenv("VK_ADD_LAYER_PATH", QOR_VIDEO_LAYER_DIR, 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_QOR_video_encode", 1);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  // The validation layer is enabled by the application, as the engine's debug layer is; the loader puts
  // layers named in the environment above it.
  const char* validation = "VK_LAYER_KHRONOS_validation";
  const char* debugUtils = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  mci.pfnUserCallback = on_validation_message;
  if (validation_run()) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = &validation;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = &debugUtils;
  }
  if (vkCreateInstance(&ici, nullptr, &e->instance) != VK_SUCCESS) return false;
  if (validation_run()) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(e->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create == nullptr || create(e->instance, &mci, nullptr, &e->messenger) != VK_SUCCESS) return false;
  }
  uint32_t n = 1;
  vkEnumeratePhysicalDevices(e->instance, &n, &e->pd);
  if (n == 0) return false;
  const float priorities[4] = {1, 1, 1, 1};
  VkDeviceQueueCreateInfo q[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}, {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
  q[0].queueFamilyIndex = 0;
  q[0].queueCount = 4;
  q[0].pQueuePriorities = priorities;
  q[1].queueFamilyIndex = kVideoFamily;
  q[1].queueCount = 1;
  q[1].pQueuePriorities = priorities;
  const char* exts[] = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264"};
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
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
#define QOR_LOAD_I(n) e->n = reinterpret_cast<PFN_vk##n>(vkGetInstanceProcAddr(e->instance, "vk" #n));
#define QOR_LOAD_D(n) \
  if (e->n == nullptr) e->n = reinterpret_cast<PFN_vk##n>(vkGetDeviceProcAddr(e->device, "vk" #n));
  QOR_VIDEO_FNS(QOR_LOAD_I)
  QOR_VIDEO_FNS(QOR_LOAD_D)
#undef QOR_LOAD_I
#undef QOR_LOAD_D
  return e->CmdEncodeVideoKHR != nullptr && e->GetPhysicalDeviceVideoCapabilitiesKHR != nullptr;
}

void destroy_env(Env* e) {
  if (e->device != VK_NULL_HANDLE) vkDestroyDevice(e->device, nullptr);
  if (e->messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(e->instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy != nullptr) destroy(e->instance, e->messenger, nullptr);
  }
  if (e->instance != VK_NULL_HANDLE) vkDestroyInstance(e->instance, nullptr);
}

struct Profile {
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
};

class VideoLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!make_env(&mEnv)) {
      destroy_env(&mEnv);
      if (validation_run()) FAIL() << "no Vulkan device with the video-encode layer";
      GTEST_SKIP() << "no Vulkan device with the video-encode layer";
    }
  }
  void TearDown() override {
    destroy_env(&mEnv);
    for (const std::string& m : validation_messages()) ADD_FAILURE() << "validation: " << m;
    validation_messages().clear();
  }
  Env mEnv;
};

TEST_F(VideoLayerTest, AdvertisesTheVideoFamilyExtensionsAndCapabilities) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties2(mEnv.pd, &n, nullptr);
  ASSERT_EQ(n, 2u);
  VkQueueFamilyVideoPropertiesKHR video[2] = {{VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR},
                                              {VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR}};
  VkQueueFamilyProperties2 families[2] = {{VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &video[0]},
                                          {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &video[1]}};
  vkGetPhysicalDeviceQueueFamilyProperties2(mEnv.pd, &n, families);
  EXPECT_EQ(families[0].queueFamilyProperties.queueCount, 4u);
  EXPECT_NE(families[0].queueFamilyProperties.queueFlags & VK_QUEUE_GRAPHICS_BIT, 0u);
  EXPECT_EQ(video[0].videoCodecOperations, 0u);
  EXPECT_EQ(families[1].queueFamilyProperties.queueFlags, VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT);
  EXPECT_EQ(video[1].videoCodecOperations, VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR);
  EXPECT_NE(mEnv.graphics3, VK_NULL_HANDLE);
  EXPECT_NE(mEnv.graphics3, mEnv.graphics);  // distinct queue objects on one driver queue

  Profile p;
  VkVideoEncodeH264CapabilitiesKHR h264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR};
  VkVideoEncodeCapabilitiesKHR encode{VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR, &h264};
  VkVideoCapabilitiesKHR caps{VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &encode};
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoCapabilitiesKHR(mEnv.pd, &p.profile, &caps), VK_SUCCESS);
  EXPECT_STREQ(caps.stdHeaderVersion.extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME);
  EXPECT_GE(caps.maxCodedExtent.width, 1920u);
  EXPECT_GE(caps.maxDpbSlots, 2u);
  EXPECT_NE(encode.rateControlModes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR, 0u);
  EXPECT_NE(encode.supportedEncodeFeedbackFlags & VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR, 0u);

  // Other profiles are refused.
  Profile high;
  high.h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_HIGH_444_PREDICTIVE;
  EXPECT_EQ(mEnv.GetPhysicalDeviceVideoCapabilitiesKHR(mEnv.pd, &high.profile, &caps),
            VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR);

  VkPhysicalDeviceVideoFormatInfoKHR info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR, &p.list};
  info.imageUsage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
  uint32_t count = 0;
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoFormatPropertiesKHR(mEnv.pd, &info, &count, nullptr), VK_SUCCESS);
  ASSERT_EQ(count, 1u);
  VkVideoFormatPropertiesKHR format{VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR};
  ASSERT_EQ(mEnv.GetPhysicalDeviceVideoFormatPropertiesKHR(mEnv.pd, &info, &count, &format), VK_SUCCESS);
  EXPECT_EQ(format.format, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
}

uint32_t memory_type(VkPhysicalDevice pd, uint32_t bits);

// In a validation run: the validation layer (below this one) really reports a misuse made through it.
TEST_F(VideoLayerTest, ValidationLayerReportsAMisuseThroughTheLayer) {
  if (!validation_run()) GTEST_SKIP() << "only in a validation run (QOR_GPU_VALIDATION=1)";
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = 64;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer;
  ASSERT_EQ(vkCreateBuffer(mEnv.device, &bci, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(mEnv.device, buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(mEnv.pd, req.memoryTypeBits);
  VkDeviceMemory memory;
  ASSERT_EQ(vkAllocateMemory(mEnv.device, &mai, nullptr, &memory), VK_SUCCESS);
  ASSERT_EQ(vkBindBufferMemory(mEnv.device, buffer, memory, 0), VK_SUCCESS);
  VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  cpi.queueFamilyIndex = kVideoFamily;
  VkCommandPool pool;
  ASSERT_EQ(vkCreateCommandPool(mEnv.device, &cpi, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cb;
  ASSERT_EQ(vkAllocateCommandBuffers(mEnv.device, &cai, &cb), VK_SUCCESS);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
  const VkBufferCopy empty = {0, 0, 0};
  vkCmdCopyBuffer(cb, buffer, buffer, 1, &empty);
  ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
  EXPECT_FALSE(validation_messages().empty());
  validation_messages().clear();
  vkDestroyCommandPool(mEnv.device, pool, nullptr);
  vkDestroyBuffer(mEnv.device, buffer, nullptr);
  vkFreeMemory(mEnv.device, memory, nullptr);
}

// Session creation refuses what it cannot encode, each with its own result.
TEST_F(VideoLayerTest, SessionCreationRefusesWhatItCannotEncode) {
  struct Case {
    const char* name;
    void (*change)(VkVideoSessionCreateInfoKHR*, VkExtensionProperties*);
    VkResult expected;
  };
  const Case cases[] = {
      {"valid", [](VkVideoSessionCreateInfoKHR*, VkExtensionProperties*) {}, VK_SUCCESS},
      {"graphics family", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->queueFamilyIndex = 0; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"zero extent", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->maxCodedExtent = {0, 0}; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"huge extent",
       [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->maxCodedExtent = {65536, 65536}; },
       VK_ERROR_INITIALIZATION_FAILED},
      {"rgba pictures",
       [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pictureFormat = VK_FORMAT_R8G8B8A8_UNORM; },
       VK_ERROR_FORMAT_NOT_SUPPORTED},
      {"newer std header",
       [](VkVideoSessionCreateInfoKHR*, VkExtensionProperties* h) { h->specVersion = VK_MAKE_VIDEO_STD_VERSION(9, 0, 0); },
       VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR},
      {"no std header", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pStdHeaderVersion = nullptr; },
       VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR},
      {"no profile", [](VkVideoSessionCreateInfoKHR* c, VkExtensionProperties*) { c->pVideoProfile = nullptr; },
       VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR},
  };
  Profile p;
  for (const Case& c : cases) {
    VkExtensionProperties header{VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
                                 VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION};
    VkVideoSessionCreateInfoKHR sci{VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR};
    sci.queueFamilyIndex = kVideoFamily;
    sci.pVideoProfile = &p.profile;
    sci.pictureFormat = sci.referencePictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    sci.maxCodedExtent = {640, 480};
    sci.maxDpbSlots = 2;
    sci.maxActiveReferencePictures = 1;
    sci.pStdHeaderVersion = &header;
    c.change(&sci, &header);
    VkVideoSessionKHR session = VK_NULL_HANDLE;
    EXPECT_EQ(mEnv.CreateVideoSessionKHR(mEnv.device, &sci, nullptr, &session), c.expected) << c.name;
    if (session != VK_NULL_HANDLE) mEnv.DestroyVideoSessionKHR(mEnv.device, session, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------------

uint32_t memory_type(VkPhysicalDevice pd, uint32_t bits) {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(pd, &props);
  const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return 0;
}

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint8_t* data = nullptr;
};

Buffer make_buffer(Env& e, VkDeviceSize size, VkBufferUsageFlags usage, const void* next) {
  Buffer b;
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, next};
  bci.size = size;
  bci.usage = usage;
  EXPECT_EQ(vkCreateBuffer(e.device, &bci, nullptr, &b.buffer), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(e.device, b.buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(e.pd, req.memoryTypeBits);
  EXPECT_EQ(vkAllocateMemory(e.device, &mai, nullptr, &b.memory), VK_SUCCESS);
  EXPECT_EQ(vkBindBufferMemory(e.device, b.buffer, b.memory, 0), VK_SUCCESS);
  void* p = nullptr;
  EXPECT_EQ(vkMapMemory(e.device, b.memory, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
  b.data = static_cast<uint8_t*>(p);
  return b;
}
void destroy_buffer(Env& e, Buffer& b) {
  vkDestroyBuffer(e.device, b.buffer, nullptr);
  vkFreeMemory(e.device, b.memory, nullptr);
}

// The moving pattern: luma and chroma gradients shifted by the frame index.
void fill_frame(uint8_t* nv12, uint32_t w, uint32_t h, uint32_t frame) {
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      nv12[y * w + x] = static_cast<uint8_t>(16 + ((x + 3 * frame) * 2 + y) % 200);
    }
  }
  uint8_t* uv = nv12 + w * h;
  for (uint32_t y = 0; y < h / 2; ++y) {
    for (uint32_t x = 0; x < w / 2; ++x) {
      uv[y * w + 2 * x] = static_cast<uint8_t>(64 + (x + frame) % 128);
      uv[y * w + 2 * x + 1] = static_cast<uint8_t>(64 + (y * 2 + frame) % 128);
    }
  }
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const uint8_t* p, size_t n) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      types.push_back(p[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}

struct EncodeCase {
  const char* name;
  uint32_t width, height, frames, gop;
  bool oneSubmit;  // upload and encode in one submission (the layer splits it)
  uint32_t forceIdrAt;  // 0: none
  uint32_t rateChangeAt;  // 0: none; else a new bitrate and frame rate from that frame on (no IDR)
};

class VideoLayerEncodeTest : public VideoLayerTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(VideoLayerEncodeTest, EncodesFramesThatDecodeToTheSource) {
  const EncodeCase c = GetParam();
  Env& e = mEnv;
  Profile p;
  const uint32_t w = c.width, h = c.height;
  const VkDeviceSize frameBytes = VkDeviceSize{w} * h * 3 / 2;

  // Source picture: NV12, video-encode source usage.
  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &p.list};
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  ici.extent = {w, h, 1};
  ici.mipLevels = 1;
  ici.arrayLayers = 1;
  ici.samples = VK_SAMPLE_COUNT_1_BIT;
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR |
              VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image;
  ASSERT_EQ(vkCreateImage(e.device, &ici, nullptr, &image), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(e.device, image, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = memory_type(e.pd, req.memoryTypeBits);
  VkDeviceMemory imageMemory;
  ASSERT_EQ(vkAllocateMemory(e.device, &mai, nullptr, &imageMemory), VK_SUCCESS);
  ASSERT_EQ(vkBindImageMemory(e.device, image, imageMemory, 0), VK_SUCCESS);
  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = image;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = ici.format;
  vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view;
  ASSERT_EQ(vkCreateImageView(e.device, &vci, nullptr, &view), VK_SUCCESS);

  Buffer upload = make_buffer(e, frameBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, nullptr);
  Buffer bitstream = make_buffer(e, frameBytes, VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR, &p.list);

  // Session with its memory.
  VkExtensionProperties stdHeader{VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
                                  VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION};
  VkVideoSessionCreateInfoKHR sci{VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR};
  sci.queueFamilyIndex = kVideoFamily;
  sci.pVideoProfile = &p.profile;
  sci.pictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  sci.maxCodedExtent = {w, h};
  sci.referencePictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  sci.maxDpbSlots = 2;
  sci.maxActiveReferencePictures = 1;
  sci.pStdHeaderVersion = &stdHeader;
  VkVideoSessionKHR session;
  ASSERT_EQ(e.CreateVideoSessionKHR(e.device, &sci, nullptr, &session), VK_SUCCESS);
  uint32_t reqCount = 0;
  ASSERT_EQ(e.GetVideoSessionMemoryRequirementsKHR(e.device, session, &reqCount, nullptr), VK_SUCCESS);
  std::vector<VkVideoSessionMemoryRequirementsKHR> reqs(reqCount, {VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR});
  ASSERT_EQ(e.GetVideoSessionMemoryRequirementsKHR(e.device, session, &reqCount, reqs.data()), VK_SUCCESS);
  std::vector<VkDeviceMemory> sessionMemory;
  for (const auto& r : reqs) {
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = r.memoryRequirements.size;
    ai.memoryTypeIndex = memory_type(e.pd, r.memoryRequirements.memoryTypeBits);
    VkDeviceMemory m;
    ASSERT_EQ(vkAllocateMemory(e.device, &ai, nullptr, &m), VK_SUCCESS);
    sessionMemory.push_back(m);
    VkBindVideoSessionMemoryInfoKHR bind{VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR};
    bind.memoryBindIndex = r.memoryBindIndex;
    bind.memory = m;
    bind.memorySize = r.memoryRequirements.size;
    ASSERT_EQ(e.BindVideoSessionMemoryKHR(e.device, session, 1, &bind), VK_SUCCESS);
  }

  // Parameters: SPS/PPS as an application fills them (Main, level 4.1, cropping to the odd-MB size).
  StdVideoH264SequenceParameterSet sps{};
  sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
  sps.level_idc = STD_VIDEO_H264_LEVEL_IDC_4_1;
  sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
  sps.flags.frame_mbs_only_flag = 1;
  sps.flags.direct_8x8_inference_flag = 1;
  sps.max_num_ref_frames = 1;
  sps.pic_width_in_mbs_minus1 = (w + 15) / 16 - 1;
  sps.pic_height_in_map_units_minus1 = (h + 15) / 16 - 1;
  if (w % 16 != 0 || h % 16 != 0) {
    sps.flags.frame_cropping_flag = 1;
    sps.frame_crop_right_offset = ((w + 15) / 16 * 16 - w) / 2;
    sps.frame_crop_bottom_offset = ((h + 15) / 16 * 16 - h) / 2;
  }
  StdVideoH264PictureParameterSet pps{};
  pps.flags.entropy_coding_mode_flag = 1;
  pps.flags.deblocking_filter_control_present_flag = 1;
  VkVideoEncodeH264SessionParametersAddInfoKHR add{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR};
  add.stdSPSCount = 1;
  add.pStdSPSs = &sps;
  add.stdPPSCount = 1;
  add.pStdPPSs = &pps;
  VkVideoEncodeH264SessionParametersCreateInfoKHR h264Params{
      VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR};
  h264Params.maxStdSPSCount = 1;
  h264Params.maxStdPPSCount = 1;
  h264Params.pParametersAddInfo = &add;
  VkVideoSessionParametersCreateInfoKHR pci{VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR, &h264Params};
  pci.videoSession = session;
  VkVideoSessionParametersKHR params;
  ASSERT_EQ(e.CreateVideoSessionParametersKHR(e.device, &pci, nullptr, &params), VK_SUCCESS);

  auto fetch_header = [&]() {
    VkVideoEncodeH264SessionParametersGetInfoKHR get{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR};
    get.writeStdSPS = VK_TRUE;
    get.writeStdPPS = VK_TRUE;
    VkVideoEncodeSessionParametersGetInfoKHR gi{VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR, &get};
    gi.videoSessionParameters = params;
    VkVideoEncodeH264SessionParametersFeedbackInfoKHR fb264{
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR};
    VkVideoEncodeSessionParametersFeedbackInfoKHR fb{VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_FEEDBACK_INFO_KHR, &fb264};
    size_t size = 0;
    EXPECT_EQ(e.GetEncodedVideoSessionParametersKHR(e.device, &gi, &fb, &size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(e.GetEncodedVideoSessionParametersKHR(e.device, &gi, &fb, &size, bytes.data()), VK_SUCCESS);
    bytes.resize(size);
    return bytes;
  };
  std::vector<uint8_t> header = fetch_header();
  EXPECT_EQ(nal_types(header.data(), header.size()), (std::vector<int>{7, 8}));

  // Feedback query pool.
  VkQueryPoolVideoEncodeFeedbackCreateInfoKHR qfb{VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR,
                                                  &p.profile};
  qfb.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                            VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
  VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, &qfb};
  qci.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
  qci.queryCount = 1;
  VkQueryPool pool;
  ASSERT_EQ(vkCreateQueryPool(e.device, &qci, nullptr, &pool), VK_SUCCESS);
  {
    uint32_t result[3] = {};
    EXPECT_EQ(vkGetQueryPoolResults(e.device, pool, 0, 1, sizeof(result), result, sizeof(result),
                                    VK_QUERY_RESULT_WITH_STATUS_BIT_KHR),
              VK_NOT_READY);  // never submitted
  }

  // Command buffers: upload on the graphics family, encode on the video family.
  VkCommandPool pools[2];
  VkCommandBuffer cbs[2];
  for (uint32_t i = 0; i < 2; ++i) {
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cpi.queueFamilyIndex = i == 0 ? 0 : kVideoFamily;
    ASSERT_EQ(vkCreateCommandPool(e.device, &cpi, nullptr, &pools[i]), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pools[i];
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    ASSERT_EQ(vkAllocateCommandBuffers(e.device, &cai, &cbs[i]), VK_SUCCESS);
  }
  VkFence fence;
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  ASSERT_EQ(vkCreateFence(e.device, &fci, nullptr, &fence), VK_SUCCESS);

  VkVideoEncodeH264RateControlLayerInfoKHR rcLayer264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR};
  VkVideoEncodeRateControlLayerInfoKHR rcLayer{VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR, &rcLayer264};
  rcLayer.averageBitrate = rcLayer.maxBitrate = std::max<uint64_t>(4000000, uint64_t{w} * h * 8);
  rcLayer.frameRateNumerator = 30;
  rcLayer.frameRateDenominator = 1;
  VkVideoEncodeH264RateControlInfoKHR rc264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR};
  rc264.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR;
  rc264.gopFrameCount = rc264.idrPeriod = c.gop;
  rc264.temporalLayerCount = 1;
  VkVideoEncodeRateControlInfoKHR rc{VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR, &rc264};
  rc.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
  rc.layerCount = 1;
  rc.pLayers = &rcLayer;
  rc.virtualBufferSizeInMs = 200;
  rc.initialVirtualBufferSizeInMs = 100;

  std::vector<uint8_t> stream;
  std::vector<uint8_t> source(frameBytes * c.frames);
  std::vector<int> idrFrames;
  uint32_t gopIndex = 0;
  for (uint32_t f = 0; f < c.frames; ++f) {
    if (c.forceIdrAt != 0 && f == c.forceIdrAt) gopIndex = 0;
    const bool idr = gopIndex == 0;
    fill_frame(&source[frameBytes * f], w, h, f);
    std::memcpy(upload.data, &source[frameBytes * f], frameBytes);

    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(cbs[0], &bi), VK_SUCCESS);
    VkImageMemoryBarrier toDst{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toDst.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toDst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    toDst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toDst.srcQueueFamilyIndex = toDst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toDst.image = image;
    toDst.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cbs[0], VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &toDst);
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
    regions[0].imageExtent = {w, h, 1};
    regions[1].bufferOffset = VkDeviceSize{w} * h;
    regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    regions[1].imageExtent = {w / 2, h / 2, 1};
    vkCmdCopyBufferToImage(cbs[0], upload.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    ASSERT_EQ(vkEndCommandBuffer(cbs[0]), VK_SUCCESS);

    ASSERT_EQ(vkBeginCommandBuffer(cbs[1], &bi), VK_SUCCESS);
    VkImageMemoryBarrier2 toSource{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    toSource.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    toSource.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    toSource.dstStageMask = VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR;
    toSource.dstAccessMask = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR;
    toSource.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toSource.newLayout = VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR;
    toSource.srcQueueFamilyIndex = toSource.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toSource.image = image;
    toSource.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &toSource;
    vkCmdPipelineBarrier2(cbs[1], &dep);
    vkCmdResetQueryPool(cbs[1], pool, 0, 1);
    VkVideoBeginCodingInfoKHR begin{VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR};
    begin.videoSession = session;
    begin.videoSessionParameters = params;
    const bool rateChange = c.rateChangeAt != 0 && f == c.rateChangeAt;
    if (rateChange) {
      rcLayer.averageBitrate = rcLayer.maxBitrate = 2000000;
      rcLayer.frameRateNumerator = 60;
    }
    if (f == 0 || rateChange) {
      e.CmdBeginVideoCodingKHR(cbs[1], &begin);
      VkVideoCodingControlInfoKHR control{VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR, &rc};
      control.flags = VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR;
      if (f == 0) control.flags |= VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR;
      e.CmdControlVideoCodingKHR(cbs[1], &control);
      VkVideoEndCodingInfoKHR end{VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
      e.CmdEndVideoCodingKHR(cbs[1], &end);
    }
    begin.pNext = &rc;
    e.CmdBeginVideoCodingKHR(cbs[1], &begin);
    vkCmdBeginQuery(cbs[1], pool, 0, 0);
    StdVideoEncodeH264SliceHeader slice{};
    slice.slice_type = idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
    VkVideoEncodeH264NaluSliceInfoKHR nalu{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR};
    nalu.pStdSliceHeader = &slice;
    StdVideoEncodeH264PictureInfo pic{};
    pic.flags.IdrPicFlag = idr ? 1 : 0;
    pic.flags.is_reference = 1;
    pic.primary_pic_type = idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
    pic.frame_num = gopIndex;
    pic.PicOrderCnt = static_cast<int32_t>(2 * gopIndex);
    VkVideoEncodeH264PictureInfoKHR pic264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR};
    pic264.naluSliceEntryCount = 1;
    pic264.pNaluSliceEntries = &nalu;
    pic264.pStdPictureInfo = &pic;
    VkVideoEncodeInfoKHR enc{VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR, &pic264};
    enc.dstBuffer = bitstream.buffer;
    enc.dstBufferRange = frameBytes;
    enc.srcPictureResource = {VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR};
    enc.srcPictureResource.codedExtent = {w, h};
    enc.srcPictureResource.imageViewBinding = view;
    e.CmdEncodeVideoKHR(cbs[1], &enc);
    vkCmdEndQuery(cbs[1], pool, 0);
    VkVideoEndCodingInfoKHR end{VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
    e.CmdEndVideoCodingKHR(cbs[1], &end);
    ASSERT_EQ(vkEndCommandBuffer(cbs[1]), VK_SUCCESS);

    if (c.oneSubmit) {
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = 2;
      si.pCommandBuffers = cbs;
      ASSERT_EQ(vkQueueSubmit(e.video, 1, &si, fence), VK_SUCCESS);
    } else {
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = 1;
      si.pCommandBuffers = &cbs[0];
      ASSERT_EQ(vkQueueSubmit(e.graphics3, 1, &si, fence), VK_SUCCESS);
      ASSERT_EQ(vkWaitForFences(e.device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
      ASSERT_EQ(vkResetFences(e.device, 1, &fence), VK_SUCCESS);
      VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
      cbi.commandBuffer = cbs[1];
      VkSubmitInfo2 si2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      si2.commandBufferInfoCount = 1;
      si2.pCommandBufferInfos = &cbi;
      ASSERT_EQ(vkQueueSubmit2(e.video, 1, &si2, fence), VK_SUCCESS);
    }
    ASSERT_EQ(vkWaitForFences(e.device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    ASSERT_EQ(vkResetFences(e.device, 1, &fence), VK_SUCCESS);

    uint32_t result[3] = {};
    ASSERT_EQ(vkGetQueryPoolResults(e.device, pool, 0, 1, sizeof(result), result, sizeof(result),
                                    VK_QUERY_RESULT_WITH_STATUS_BIT_KHR | VK_QUERY_RESULT_WAIT_BIT),
              VK_SUCCESS);
    EXPECT_EQ(result[0], 0u);  // offset
    ASSERT_GT(result[1], 0u);
    ASSERT_LE(result[1], frameBytes);
    EXPECT_EQ(static_cast<int32_t>(result[2]), VK_QUERY_RESULT_STATUS_COMPLETE_KHR);
    if (f == 0) header = fetch_header();  // after the control, as an encoder would
    if (rateChange) EXPECT_EQ(fetch_header(), header);  // new rate control, same parameter sets
    if (idr) {
      idrFrames.push_back(static_cast<int>(f));
      stream.insert(stream.end(), header.begin(), header.end());
    }
    const std::vector<int> types = nal_types(bitstream.data, result[1]);
    ASSERT_FALSE(types.empty());
    for (int t : types) EXPECT_EQ(t, idr ? 5 : 1) << "frame " << f;  // slices only, of the right kind
    stream.insert(stream.end(), bitstream.data, bitstream.data + result[1]);
    gopIndex = (gopIndex + 1) % c.gop;
  }

  // A bitstream range too small: nothing written, 0 bytes, the insufficient-range status.
  {
    std::memset(bitstream.data, 0xAB, 64);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(vkBeginCommandBuffer(cbs[1], &bi), VK_SUCCESS);
    vkCmdResetQueryPool(cbs[1], pool, 0, 1);
    VkVideoBeginCodingInfoKHR begin{VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR, &rc};
    begin.videoSession = session;
    begin.videoSessionParameters = params;
    e.CmdBeginVideoCodingKHR(cbs[1], &begin);
    vkCmdBeginQuery(cbs[1], pool, 0, 0);
    StdVideoEncodeH264SliceHeader slice{};
    slice.slice_type = STD_VIDEO_H264_SLICE_TYPE_I;
    VkVideoEncodeH264NaluSliceInfoKHR nalu{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR};
    nalu.pStdSliceHeader = &slice;
    StdVideoEncodeH264PictureInfo pic{};
    pic.flags.IdrPicFlag = 1;
    pic.primary_pic_type = STD_VIDEO_H264_PICTURE_TYPE_IDR;
    VkVideoEncodeH264PictureInfoKHR pic264{VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR};
    pic264.naluSliceEntryCount = 1;
    pic264.pNaluSliceEntries = &nalu;
    pic264.pStdPictureInfo = &pic;
    VkVideoEncodeInfoKHR enc{VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR, &pic264};
    enc.dstBuffer = bitstream.buffer;
    enc.dstBufferRange = 16;
    enc.srcPictureResource = {VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR};
    enc.srcPictureResource.codedExtent = {w, h};
    enc.srcPictureResource.imageViewBinding = view;
    e.CmdEncodeVideoKHR(cbs[1], &enc);
    vkCmdEndQuery(cbs[1], pool, 0);
    VkVideoEndCodingInfoKHR end{VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR};
    e.CmdEndVideoCodingKHR(cbs[1], &end);
    ASSERT_EQ(vkEndCommandBuffer(cbs[1]), VK_SUCCESS);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cbs[1];
    ASSERT_EQ(vkQueueSubmit(e.video, 1, &si, fence), VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(e.device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    int64_t result[3] = {};
    ASSERT_EQ(vkGetQueryPoolResults(e.device, pool, 0, 1, sizeof(result), result, sizeof(result),
                                    VK_QUERY_RESULT_WITH_STATUS_BIT_KHR | VK_QUERY_RESULT_64_BIT),
              VK_SUCCESS);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(result[2], VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bitstream.data[i], 0xAB);
  }

  vkDestroyFence(e.device, fence, nullptr);
  for (uint32_t i = 0; i < 2; ++i) vkDestroyCommandPool(e.device, pools[i], nullptr);
  vkDestroyQueryPool(e.device, pool, nullptr);
  e.DestroyVideoSessionParametersKHR(e.device, params, nullptr);
  e.DestroyVideoSessionKHR(e.device, session, nullptr);
  for (VkDeviceMemory m : sessionMemory) vkFreeMemory(e.device, m, nullptr);
  destroy_buffer(e, upload);
  destroy_buffer(e, bitstream);
  vkDestroyImageView(e.device, view, nullptr);
  vkDestroyImage(e.device, image, nullptr);
  vkFreeMemory(e.device, imageMemory, nullptr);

  std::vector<int> expectedIdr;
  for (uint32_t f = 0, g = 0; f < c.frames; ++f, g = (g + 1) % c.gop) {
    if (c.forceIdrAt != 0 && f == c.forceIdrAt) g = 0;
    if (g == 0) expectedIdr.push_back(static_cast<int>(f));
  }
  EXPECT_EQ(idrFrames, expectedIdr);

  // Decode with ffmpeg: no complaint, every frame, the right size, close to the source.
  const std::string dir = ::testing::TempDir();
  const std::string base = dir + "/qor_video_layer_" + c.name;
  {
    std::ofstream out(base + ".h264", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::string cmd = "ffmpeg -nostdin -y -v error -i " + base + ".h264 -f rawvideo -pix_fmt nv12 " + base +
                          ".yuv 2> " + base + ".err";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(read_file(base + ".err").empty()) << std::string(reinterpret_cast<const char*>(read_file(base + ".err").data()), read_file(base + ".err").size());
  const std::vector<uint8_t> decoded = read_file(base + ".yuv");
  ASSERT_EQ(decoded.size(), source.size()) << "frames decoded: " << decoded.size() / frameBytes;
  double se = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const double dv = static_cast<double>(source[i]) - decoded[i];
    se += dv * dv;
  }
  const double mse = se / static_cast<double>(source.size());
  const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  std::printf("%s: %zu bytes, PSNR %.2f dB\n", c.name, stream.size(), psnr);
  EXPECT_GE(psnr, 35.0);
  std::remove((base + ".h264").c_str());
  std::remove((base + ".yuv").c_str());
  std::remove((base + ".err").c_str());
}

const EncodeCase kEncodeCases[] = {
    {"gop30_320x180", 320, 180, 60, 30, false, 0, 0},
    {"one_submit_gop8_256x144", 256, 144, 20, 8, true, 0, 0},
    {"forced_idr_gop30_352x288", 352, 288, 24, 30, false, 11, 0},
    {"gop1_128x96", 128, 96, 5, 1, false, 0, 0},
    {"rate_change_gop30_320x240", 320, 240, 20, 30, false, 0, 7},
    {"full_hd_1920x1080", 1920, 1080, 12, 30, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, VideoLayerEncodeTest, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
