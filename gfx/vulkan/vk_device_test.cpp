// Tests of device creation and its queries on the machine's Vulkan driver (skipped without one), of the
// default physical-device choice, of the extension groups and feature bits, of the fallback entry points, of
// the debug messenger's log lines and of the capture-tool probe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_capture.h"
#include "gfx/vulkan/vk_extensions.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::GpuTest;
using testing::GraphicsTest;
using vk_backend::ExtensionGroup;

// Uses the usual two calls: the first only reports the count, and the second fills an array of
// that size. The null layer name means only extensions of the driver and its implicit layers are
// listed, so the result is what a device of this physical device could enable.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice physicalDevice) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, extensions.data());
  return extensions;
}

// True only when every name of the group is in the list. An empty group (count 0) gives true.
// Example: a group of three names whose second name is absent returns false at i = 1 without
// looking at the third.
bool supports_group(const std::vector<VkExtensionProperties>& extensions, const ExtensionGroup& group) {
  for (uint32_t i = 0; i < group.count; ++i) {
    bool found = false;
    // A linear scan of the whole list for each name. Once found is true it stays true, because of
    // the short-circuit or.
    for (const VkExtensionProperties& e : extensions) found = found || std::strcmp(e.extensionName, group.names[i]) == 0;
    if (!found) return false;
  }
  return true;
}

using DeviceTest = GpuTest;

// The limits are the driver's own; the test hook replaces them for the queries alone, and restores them.
TEST_F(DeviceTest, ReportsTheDriversLimitsAndTheTestHookLowersThem) {
  // The driver's own limits are read straight from the physical device, so each value the backend
  // reports can be checked against its source.
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(device->mPhysicalDevice, &properties);
  const DeviceLimits real = get_device_limits(device);
  EXPECT_EQ(real.maxStorageBufferRange, properties.limits.maxStorageBufferRange);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(real.maxComputeWorkGroupCount[i], properties.limits.maxComputeWorkGroupCount[i]);
  EXPECT_EQ(real.maxImageDimension2D, properties.limits.maxImageDimension2D);
  EXPECT_GT(real.maxStorageBufferRange, 0u);
  // These values are far below what a real driver reports, so reading them back shows the hook
  // answers the query, not the driver.
  DeviceLimits lowered;
  lowered.maxStorageBufferRange = 4096;
  lowered.maxComputeWorkGroupCount[0] = 3;
  lowered.maxComputeWorkGroupCount[1] = lowered.maxComputeWorkGroupCount[2] = 1;
  lowered.maxImageDimension2D = 64;
  vk_backend::testing::set_device_limits(device, lowered);
  const DeviceLimits seen = get_device_limits(device);
  EXPECT_EQ(seen.maxStorageBufferRange, 4096u);
  EXPECT_EQ(seen.maxComputeWorkGroupCount[0], 3u);
  EXPECT_EQ(seen.maxImageDimension2D, 64u);
  // The saved driver values are put back, and the reads below check that the device reports them
  // again after the hook was used.
  vk_backend::testing::set_device_limits(device, real);
  const DeviceLimits restored = get_device_limits(device);
  EXPECT_EQ(restored.maxStorageBufferRange, real.maxStorageBufferRange);
  EXPECT_EQ(restored.maxComputeWorkGroupCount[0], real.maxComputeWorkGroupCount[0]);
  EXPECT_EQ(restored.maxImageDimension2D, real.maxImageDimension2D);
}

TEST_F(DeviceTest, EnablesExactlyTheGroupsTheDriverHas) {
  // Each optional feature bit must equal whether the driver offers the whole extension group. A
  // partly supported group must leave its bit clear.
  const std::vector<VkExtensionProperties> extensions = device_extensions(device->mPhysicalDevice);
  const bool captureTool = vk_backend::is_gpu_capture_tool_present();
  EXPECT_EQ(has(EDeviceFeatures::RayTracing), supports_group(extensions, vk_backend::kRayTracingExtensions));
  // External memory is also off while a capture tool is present, even when the driver has the
  // group, as in the "capture tool" case of the selection test.
  EXPECT_EQ(has(EDeviceFeatures::ExternalMemory),
            !captureTool && supports_group(extensions, vk_backend::kExternalMemoryExtensions));
  EXPECT_EQ(has(EDeviceFeatures::VideoEncode), supports_group(extensions, vk_backend::kVideoExtensions));
  // DebugUtils follows whether this run uses validation, not the extension list.
  EXPECT_EQ(has(EDeviceFeatures::DebugUtils), testing::validation_run());
  // A zero mask asks for nothing, so it passes. A mask with every bit set must fail, so the check
  // needs all requested bits rather than any one of them.
  EXPECT_TRUE(has_device_features(device, 0));
  EXPECT_FALSE(has_device_features(device, 0xFFFFFFFFu));
  // A device without video encode gets the video fallbacks and no video queues.
  if (!has(EDeviceFeatures::VideoEncode)) {
    EXPECT_EQ(get_queue_count(device, EQueueType::VideoEncode), 0u);
    // The pointer is not null even without video support, because the fallback entry points are
    // installed in its place. Their behaviour is checked in FallbacksDoNothingAndZeroTheirOutputs.
    EXPECT_NE(device->mVideo.vkCreateVideoSessionKHR, nullptr);
  }
  if (has(EDeviceFeatures::RayTracing)) {
    EXPECT_GT(device->mRayTracing.mShaderGroupHandleSize, 0u);
    // The aligned size must be a multiple of the alignment and no smaller than the raw size. For
    // example, size 32 with alignment 64 gives 64.
    EXPECT_EQ(device->mRayTracing.mShaderGroupHandleSizeAligned % device->mRayTracing.mShaderGroupHandleAlignment, 0u);
    EXPECT_GE(device->mRayTracing.mShaderGroupHandleSizeAligned, device->mRayTracing.mShaderGroupHandleSize);
  }
}

TEST_F(DeviceTest, ReportsTheMultisampleCountsAndDepthResolveItHas) {
  // The resolve properties are chained through pNext into the properties2 query, so one call fills
  // both structures.
  VkPhysicalDeviceDepthStencilResolveProperties resolve = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES};
  VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &resolve;
  vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties);
  // A sample count counts only when both colour and depth attachments support it. For example,
  // colour 1|2|4|8 and depth 1|2|4 give 1|2|4, so MultiSample8 must be off.
  const VkSampleCountFlags counts =
      properties.properties.limits.framebufferColorSampleCounts & properties.properties.limits.framebufferDepthSampleCounts;
  EXPECT_EQ(has(EDeviceFeatures::MultiSample2), (counts & VK_SAMPLE_COUNT_2_BIT) != 0);
  EXPECT_EQ(has(EDeviceFeatures::MultiSample4), (counts & VK_SAMPLE_COUNT_4_BIT) != 0);
  EXPECT_EQ(has(EDeviceFeatures::MultiSample8), (counts & VK_SAMPLE_COUNT_8_BIT) != 0);
  EXPECT_EQ(has(EDeviceFeatures::DepthResolveMax), (resolve.supportedDepthResolveModes & VK_RESOLVE_MODE_MAX_BIT) != 0);
}

TEST_F(DeviceTest, Queries) {
  // A returned device always has a vendor value from 0 to 3. The record's starting value 4 must
  // never reach callers.
  EXPECT_LE(uint32_t(get_device_vendor(device)), 3u);
  ASSERT_NE(get_device_name(device), nullptr);
  EXPECT_GT(std::strlen(get_device_name(device)), 0u);
  // The native device is the VkDevice handle itself, cast to a pointer.
  EXPECT_EQ(get_native_device(device), reinterpret_cast<void*>(device->mLogicalDevice));
  const uint32_t graphicsQueues = get_queue_count(device, EQueueType::Graphics);
  EXPECT_GE(graphicsQueues, 1u);
  EXPECT_LE(graphicsQueues, kMaxQueuesPerFamily);
  // An EQueueType value of 2 is neither of the two queue types this device keeps, so the query
  // reports no queues instead of failing.
  EXPECT_EQ(get_queue_count(device, static_cast<EQueueType>(2)), 0u);
  EXPECT_GT(device->mTimestampPeriod, 0.0f);
  // There is one CommandQueue record per counted queue.
  EXPECT_EQ(device->mGraphicsQueues.size(), graphicsQueues);
}

TEST_F(DeviceTest, MemoryUsageFollowsTheResources) {
  // The fixture device starts with no buffer or texture memory counted.
  EXPECT_EQ(get_buffer_memory_usage(device), 0u);
  EXPECT_EQ(get_texture_memory_usage(device), 0u);
  GraphicsBuffer* buffer = create_buffer(device, 1 << 20, 4, EBufferType::DeviceLocal, 0, "usage");
  Texture* texture = create_texture(device, ETextureDimension::Tex2D, 64, 64, 1, 1, 0, ETextureFormat::RGBA8_UNorm,
                                    nullptr, "usage");
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(texture, nullptr);
  // Buffer usage equals the requested size exactly (1 << 20 bytes). Texture usage is only bounded
  // below by 64 * 64 * 4 = 16384 texel bytes, so the counter may hold the larger allocation size.
  EXPECT_EQ(get_buffer_memory_usage(device), 1u << 20);
  EXPECT_GE(get_texture_memory_usage(device), 64u * 64u * 4u);
  // Device-wide usage is checked only when the memory budget extension is supported.
  if (device->mMemoryBudget) {
    EXPECT_GT(get_device_memory_usage(device), 0u);
  }
  destroy_texture(texture);
  destroy_buffer(buffer);
  // Destroying both resources brings both counters back to 0.
  EXPECT_EQ(get_buffer_memory_usage(device), 0u);
  EXPECT_EQ(get_texture_memory_usage(device), 0u);
}

TEST_F(DeviceTest, FindMemoryType) {
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(device->mPhysicalDevice, &memory);
  // Allows every memory type: one bit per type. For example, 11 types give 0x7FF.
  const uint32_t all = (1u << memory.memoryTypeCount) - 1;
  const uint32_t local = vk_backend::find_memory_type(device->mPhysicalDevice, all, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  ASSERT_LT(local, memory.memoryTypeCount);
  EXPECT_TRUE(memory.memoryTypes[local].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Flags no allowed type has: the lowest allowed type instead of a failure.
  const uint32_t highest = 1u << (memory.memoryTypeCount - 1);
  // With only the highest type allowed and a flag no type has, that type's index is returned. For
  // example, with 11 types the mask 1 << 10 returns 10.
  EXPECT_EQ(vk_backend::find_memory_type(device->mPhysicalDevice, highest, 0x80000000u), memory.memoryTypeCount - 1);
  CapturingLogger logger;
  // An empty mask leaves no type to fall back on. This is the case that fails: it returns
  // kNoMemoryType and writes the log line checked below.
  EXPECT_EQ(vk_backend::find_memory_type(device->mPhysicalDevice, 0, 0), vk_backend::kNoMemoryType);
  EXPECT_TRUE(logger.saw("Vulkan API: Failed to find suitable memory type."));
}

TEST_F(DeviceTest, AMissingQueueIndexGivesTheFamilysLastQueue) {
  const uint32_t count = get_queue_count(device, EQueueType::Graphics);
  // count - 1 is the last valid index. The requests past it below must return this same record.
  CommandQueue* last = request_command_queue(device, EQueueType::Graphics, count - 1);
  ASSERT_NE(last, nullptr);
  // An index one past the end is clamped to the last queue rather than rejected.
  EXPECT_EQ(request_command_queue(device, EQueueType::Graphics, count), last);
  // Whether or not the device has four queues, index 3 gives the same record as min(3, count - 1).
  EXPECT_EQ(request_command_queue(device, EQueueType::Graphics, 3), request_command_queue(device, EQueueType::Graphics, 3 < count ? 3 : count - 1));
  // The returned pointer is the record inside the device's vector, not a copy.
  EXPECT_EQ(request_command_queue(device, EQueueType::Graphics, 0), &device->mGraphicsQueues[0]);
  // An unknown queue type gives null instead of clamping.
  EXPECT_EQ(request_command_queue(device, static_cast<EQueueType>(2), 0), nullptr);
  if (get_queue_count(device, EQueueType::VideoEncode) == 0) {
    // A device without video queues returns null for every index, because there is no last queue
    // to clamp to.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(request_command_queue(device, EQueueType::VideoEncode, i), nullptr);
  }
}

TEST_F(DeviceTest, AFreshQueueHasAnUnsignalledFenceAndFrameSlotZero) {
  const CommandQueue& q = device->mGraphicsQueues[0];
  // VK_NOT_READY means the fence is unsignalled. No submission has signalled it yet, so no wait is
  // owed.
  EXPECT_EQ(vkGetFenceStatus(device->mLogicalDevice, q.mFence), VK_NOT_READY);
  EXPECT_EQ(q.mFrameIndex, 0u);
  EXPECT_EQ(q.mImageIndex, 0u);
  EXPECT_EQ(q.mDevice, device);
  // All six semaphores, three of each kind, are created for every frame slot.
  for (uint32_t i = 0; i < kFramesInFlight; ++i) {
    EXPECT_NE(q.mImageAvailable[i], VK_NULL_HANDLE);
    EXPECT_NE(q.mRenderFinished[i], VK_NULL_HANDLE);
  }
}

TEST_F(DeviceTest, FinishingThePipelineBuildsStopsTheBuilderThreads) {
  // The fixture device's builder must have threads running before the call, or the drop to 0 would
  // prove nothing.
  ASSERT_GT(device->mPipelineBuilder.thread_count(), 0u);
  finish_pipeline_builds(device);
  EXPECT_EQ(device->mPipelineBuilder.thread_count(), 0u);
  // A second call finds no threads left and must still leave the count at 0.
  finish_pipeline_builds(device);  // again: nothing left to stop
  EXPECT_EQ(device->mPipelineBuilder.thread_count(), 0u);
  CapturingLogger logger;
  // A null device is reported in the log and the call returns without touching any builder.
  finish_pipeline_builds(nullptr);
  EXPECT_TRUE(logger.saw("Vulkan API: Finishing the pipeline builds of a null device."));
}

TEST_F(DeviceTest, DestroyingWithLiveObjectsReportsTheLeakOnce) {
  // A separate device is used, so raising its counter cannot affect the fixture device or its
  // checks.
  GraphicsDevice* other = create_device(EDeviceSelection::Default, 0);
  ASSERT_NE(other, nullptr);
  // Raising a counter without making a buffer is enough for destroy_device to find a live object.
  ++other->mLiveBuffers;  // as if a buffer were still alive
  CapturingLogger logger;
  destroy_device(other);
  // The leak line must appear exactly once for the one counter that is not back to 0.
  EXPECT_EQ(logger.count("Vulkan API: Vulkan Device has still active resources, memory leak detected."), 1u);
}

TEST_F(GraphicsTest, DeviceSelectionOutsideTheEnumerationGivesNull) {
  // Index 0 is the first enumerated physical device. Without one there is nothing to test, so the
  // test is skipped.
  GraphicsDevice* first = create_device(EDeviceSelection::ByIndex, 0);
  if (first == nullptr) GTEST_SKIP() << "no Vulkan device";
  const EGpuVendor vendor = get_device_vendor(first);
  destroy_device(first);
  // A separate instance is created to count the physical devices and read their vendors
  // independently of the backend.
  uint32_t count = 0;
  VkInstance instance = VK_NULL_HANDLE;
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physical(count);
  vkEnumeratePhysicalDevices(instance, &count, physical.data());
  bool vendorSeen[3] = {};
  for (VkPhysicalDevice p : physical) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(p, &properties);
    // Only vendor values 0 to 2 are marked as seen. EGpuVendor::Other is requested separately
    // below.
    const EGpuVendor v = vk_backend::vendor_from_pci_id(properties.vendorID);
    if (uint32_t(v) < 3) vendorSeen[uint32_t(v)] = true;
  }
  vkDestroyInstance(instance, nullptr);

  CapturingLogger logger;
  // An index equal to the count is one past the last physical device.
  EXPECT_EQ(create_device(EDeviceSelection::ByIndex, count), nullptr);
  // A selection value of 3 is none of the selections used here.
  EXPECT_EQ(create_device(static_cast<EDeviceSelection>(3), 0), nullptr);
  // Asking for the Other vendor by value must not match any device.
  EXPECT_EQ(create_device(EDeviceSelection::ByVendor, uint32_t(EGpuVendor::Other)), nullptr);
  // A vendor that no physical device reported must give null.
  for (uint32_t v = 0; v < 3; ++v)
    if (!vendorSeen[v]) {
      EXPECT_EQ(create_device(EDeviceSelection::ByVendor, v), nullptr) << "vendor " << v;
    }
  // The first device's vendor is known to exist, so selecting by that vendor must give a device.
  // It is destroyed again.
  if (uint32_t(vendor) < 3) {
    GraphicsDevice* byVendor = create_device(EDeviceSelection::ByVendor, uint32_t(vendor));
    EXPECT_NE(byVendor, nullptr);
    if (byVendor != nullptr) destroy_device(byVendor);
  }
}

// One table row: two candidate devices with one heap each, and the index the Default selection
// must return.
struct SelectionCase {
  const char* name;
  VkPhysicalDeviceType types[2];
  uint64_t heaps[2];  // one heap per device, in GiB; 0 = a heap without the device-local flag
  uint32_t expected;
};

TEST(DeviceSelection, DefaultTakesTheLargestLocalHeapWithoutDroppingToALowerType) {
  constexpr auto I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                 C = VK_PHYSICAL_DEVICE_TYPE_CPU;
  // Trace of the rule. In the first row the integrated 8 GiB is best, and the discrete 6 GiB,
  // though of higher rank, is smaller, so index 0 stays. In the third row the integrated 8 GiB is
  // larger but ranks below the current best discrete, so index 0 stays. In the fourth row the heap
  // must be strictly larger, so the first stays.
  const SelectionCase cases[] = {
      {"integrated 8 first, discrete 6", {I, D}, {8, 6}, 0},
      {"integrated 6 first, discrete 8", {I, D}, {6, 8}, 1},
      {"discrete 6 first, integrated 8", {D, I}, {6, 8}, 0},
      {"same type and size: the first stays", {D, D}, {8, 8}, 0},
      {"no device-local heap anywhere", {D, I}, {0, 0}, vk_backend::kNoDevice},
      {"only the second has a local heap", {D, C}, {0, 2}, 1},
  };
  for (const SelectionCase& c : cases) {
    VkMemoryHeap heaps[2];
    vk_backend::PhysicalDeviceCandidate candidates[2];
    for (int i = 0; i < 2; ++i) {
      // Sizes in GiB are shifted by 30 into bytes: 8 becomes 8 << 30. A heap without the local
      // flag gets 16 GiB, more than any local heap in the table, so a choice made by size alone
      // would pick it.
      heaps[i].size = (c.heaps[i] == 0 ? 16ull : c.heaps[i]) << 30;
      heaps[i].flags = c.heaps[i] == 0 ? 0 : VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
      candidates[i] = {c.types[i], &heaps[i], 1};
    }
    EXPECT_EQ(vk_backend::select_default_physical_device(candidates, 2), c.expected) << c.name;
  }
  // An empty candidate list gives kNoDevice.
  EXPECT_EQ(vk_backend::select_default_physical_device(nullptr, 0), vk_backend::kNoDevice);
}

// Supported-extension records for a list of names.
std::vector<VkExtensionProperties> extension_records(const std::vector<const char*>& names) {
  // The records are value-initialised, so every byte starts at zero.
  std::vector<VkExtensionProperties> records(names.size());
  // At most size - 1 bytes are copied, so the last byte stays zero and every name is terminated.
  for (size_t i = 0; i < names.size(); ++i) std::strncpy(records[i].extensionName, names[i], VK_MAX_EXTENSION_NAME_SIZE - 1);
  return records;
}

std::vector<const char*> names_of(std::initializer_list<const ExtensionGroup*> groups) {
  std::vector<const char*> names;
  // Appends the groups' names in the order the groups are given.
  for (const ExtensionGroup* g : groups) names.insert(names.end(), g->names, g->names + g->count);
  return names;
}

TEST_F(GraphicsTest, ExtensionGroupsAreChosenWholeAndInOrder) {
  using namespace vk_backend;
  struct Case {
    const char* name;
    std::vector<const char*> supported;
    bool captureTool, debug, accepted;
    uint32_t features;
    bool bindingReport;
    std::vector<const char*> list;
  };
  // Holds the required group plus the ray-tracing group with one name removed.
  std::vector<const char*> rayTracingButOne = names_of({&kRequiredExtensions, &kRayTracingExtensions});
  rayTracingButOne.erase(rayTracingButOne.begin() + kRequiredExtensions.count + 5);  // deferred host operations
  // The driver's list names the groups in reverse order. Because the expected list follows group
  // order, the output order must come from the groups, not from the driver's list.
  const std::vector<const char*> all = names_of({&kVideoExtensions, &kBindingReportExtensions, &kExternalMemoryExtensions,
                                                 &kRayTracingExtensions, &kRequiredExtensions});
  const std::vector<const char*> ordered =
      names_of({&kRequiredExtensions, &kRayTracingExtensions, &kExternalMemoryExtensions, &kBindingReportExtensions,
                &kVideoExtensions});
  // "capture tool" drops the external-memory group and adds DebugUtils through the debug flag. The
  // partial ray-tracing group is refused whole. Without the required group the device is rejected
  // with no features and an empty list.
  const Case cases[] = {
      {"everything", all, false, false, true, EDeviceFeatures::RayTracing | EDeviceFeatures::ExternalMemory | 8u, true, ordered},
      {"capture tool", all, true, true, true, EDeviceFeatures::RayTracing | EDeviceFeatures::DebugUtils | 8u, true,
       names_of({&kRequiredExtensions, &kRayTracingExtensions, &kBindingReportExtensions, &kVideoExtensions})},
      {"ray tracing without deferred host operations", rayTracingButOne, false, false, true, 0, false,
       names_of({&kRequiredExtensions})},
      {"no required group", names_of({&kRayTracingExtensions, &kExternalMemoryExtensions}), false, true, false, 0, false, {}},
  };
  for (const Case& c : cases) {
    const std::vector<VkExtensionProperties> records = extension_records(c.supported);
    Vector<const char*> list(get_graphics_allocator());
    // Features starts with bits set, so the test sees the call overwrite them. The rejected case
    // must end at 0, not keep these bits.
    uint32_t features = 0xFFu;
    bool bindingReport = false;
    EXPECT_EQ(select_device_features_from(records.data(), uint32_t(records.size()), c.captureTool, c.debug, &features,
                                          list, &bindingReport),
              c.accepted)
        << c.name;
    EXPECT_EQ(features, c.features) << c.name;
    ASSERT_EQ(list.size(), c.list.size()) << c.name;
    for (uint32_t i = 0; i < list.size(); ++i) EXPECT_STREQ(list[i], c.list[i]) << c.name << " #" << i;
    EXPECT_EQ(bindingReport, c.bindingReport) << c.name;
  }
}

TEST_F(GraphicsTest, FallbacksDoNothingAndZeroTheirOutputs) {
  // A bare record with no driver behind it, so the fallbacks are called without any Vulkan device.
  GraphicsDevice* record = new_object<GraphicsDevice>(get_graphics_allocator(), get_graphics_allocator());
  // A nonzero handle size is set first. Installing the ray-tracing fallbacks must reset it to 0.
  record->mRayTracing.mShaderGroupHandleSize = 32;
  vk_backend::install_ray_tracing_fallbacks(record);
  vk_backend::install_memory_export_fallback(record);
  vk_backend::install_debug_utils_fallbacks(record);
  vk_backend::install_video_fallbacks(record);
  const RayTracingTable& rt = record->mRayTracing;
  EXPECT_EQ(rt.mShaderGroupHandleSize, 0u);
  VkAccelerationStructureBuildSizesInfoKHR sizes = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
  rt.vkGetAccelerationStructureBuildSizesKHR(VK_NULL_HANDLE, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, nullptr,
                                             nullptr, &sizes);
  // The size fallback reports 64 for each of the three sizes.
  EXPECT_EQ(sizes.accelerationStructureSize, 64u);
  EXPECT_EQ(sizes.updateScratchSize, 64u);
  EXPECT_EQ(sizes.buildScratchSize, 64u);
  // The address fallback returns this fixed value.
  EXPECT_EQ(rt.vkGetAccelerationStructureDeviceAddressKHR(VK_NULL_HANDLE, nullptr), 0xDEADBEEFu);
  // Out-handles start non-null, so the test sees the fallback write VK_NULL_HANDLE into them.
  VkAccelerationStructureKHR structure = reinterpret_cast<VkAccelerationStructureKHR>(uintptr_t(1));
  EXPECT_EQ(rt.vkCreateAccelerationStructureKHR(VK_NULL_HANDLE, nullptr, nullptr, &structure), VK_SUCCESS);
  EXPECT_EQ(structure, VK_NULL_HANDLE);
  // Every byte starts nonzero. The fallback must zero all dataSize bytes while reporting success.
  uint8_t handles[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(rt.vkGetRayTracingShaderGroupHandlesKHR(VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 1, sizeof(handles), handles), VK_SUCCESS);
  for (uint8_t b : handles) EXPECT_EQ(b, 0);
  int fd = 5;
  EXPECT_EQ(record->mGetMemoryWin32Handle(VK_NULL_HANDLE, nullptr, &fd), VK_SUCCESS);
  // The export fallback writes -1 over the preset descriptor 5.
  EXPECT_EQ(fd, -1);
  VkDebugUtilsMessengerEXT messenger = reinterpret_cast<VkDebugUtilsMessengerEXT>(uintptr_t(1));
  EXPECT_EQ(record->mDebugUtils.vkCreateDebugUtilsMessengerEXT(VK_NULL_HANDLE, nullptr, nullptr, &messenger), VK_SUCCESS);
  EXPECT_EQ(messenger, VK_NULL_HANDLE);
  uint32_t count = 7;
  EXPECT_EQ(record->mVideo.vkGetPhysicalDeviceVideoFormatPropertiesKHR(VK_NULL_HANDLE, nullptr, &count, nullptr), VK_SUCCESS);
  EXPECT_EQ(count, 0u);
  // The sizes structure is chained through pNext. The capabilities fallback must zero the fields
  // but keep pNext, as checked at 544.
  VkVideoCapabilitiesKHR caps = {VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR, &sizes};
  caps.maxDpbSlots = 9;
  EXPECT_EQ(record->mVideo.vkGetPhysicalDeviceVideoCapabilitiesKHR(VK_NULL_HANDLE, nullptr, &caps), VK_SUCCESS);
  EXPECT_EQ(caps.maxDpbSlots, 0u);
  EXPECT_EQ(caps.pNext, &sizes);
  size_t size = 100;
  EXPECT_EQ(record->mVideo.vkGetEncodedVideoSessionParametersKHR(VK_NULL_HANDLE, nullptr, nullptr, &size, nullptr), VK_SUCCESS);
  // The parameters fallback reports 0 bytes of encoded data.
  EXPECT_EQ(size, 0u);
  // The record is freed with the same allocator that made it.
  delete_object(get_graphics_allocator(), record);
}

TEST_F(GraphicsTest, MessengerLinesTakeTheLevelOfTheirSeverity) {
  const struct {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    ELogLevel level;
  } cases[] = {{VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, ELogLevel::Verbose},
               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, ELogLevel::Info},
               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, ELogLevel::Warning},
               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, ELogLevel::Error}};
  // The current hook is saved here and restored at the end, after these calls.
  const vk_backend::DebugMessageHook hook = vk_backend::get_debug_message_hook();
  vk_backend::set_debug_message_hook(nullptr);  // these lines are ours, not the layer's
  for (const auto& c : cases) {
    CapturingLogger logger;
    VkDebugUtilsMessengerCallbackDataEXT data = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    // The percent sign must appear literally in the logged line.
    data.pMessage = "a 100% real message";
    // Returns VK_FALSE, so under the debug utils rules the Vulkan call that raised the message is
    // not aborted.
    EXPECT_EQ(vk_backend::vulkan_debug_messenger_callback(c.severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
                                                          nullptr),
              VK_FALSE);
    ASSERT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(logger.messages[0].level, c.level);
    // Every messenger line carries this tag, whatever its severity.
    EXPECT_EQ(logger.messages[0].tag, "VulkanDebugLayer");
    EXPECT_EQ(logger.messages[0].text, "Messenger: a 100% real message");
  }
  vk_backend::set_debug_message_hook(hook);
}

// The message id (VUID or hazard name): older layers write it into the text, newer ones only into its field.
// Either way the line names it once, and the hook gets the field and the text as the layer gave them.
struct HookedMessage {
  std::string id, message;
};
// A global list, because the hook is a plain function pointer with no user-data argument.
std::vector<HookedMessage> gHooked;
void keep_hooked(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT, const char* id, const char* message) {
  // The callback passes "" in place of a null id, as the null-id case expects, so a string can be
  // built from id here.
  gHooked.push_back({id, message});
}

TEST_F(GraphicsTest, MessengerLinesNameTheMessageIdOnEveryLayerVersion) {
  const struct {
    const char* id;
    const char* message;
    const char* line;
  } cases[] = {
      {nullptr, "a message without an id", "Messenger: a message without an id"},
      {"", "an empty id", "Messenger: an empty id"},
      {"SYNC-HAZARD-READ-AFTER-WRITE",
       "Validation Error: [ SYNC-HAZARD-READ-AFTER-WRITE ] Object 0: handle = 0x1 | vkCmdCopyBuffer: Hazard READ_AFTER_WRITE",
       "Messenger: Validation Error: [ SYNC-HAZARD-READ-AFTER-WRITE ] Object 0: handle = 0x1 | vkCmdCopyBuffer: Hazard "
       "READ_AFTER_WRITE"},
      {"SYNC-HAZARD-READ-AFTER-WRITE", "vkCmdCopyBuffer(): READ_AFTER_WRITE hazard detected. 100% of it.",
       "Messenger: [ SYNC-HAZARD-READ-AFTER-WRITE ] vkCmdCopyBuffer(): READ_AFTER_WRITE hazard detected. 100% of it."},
  };
  const vk_backend::DebugMessageHook hook = vk_backend::get_debug_message_hook();
  vk_backend::set_debug_message_hook(&keep_hooked);
  // A null or empty id leaves the text as it is. Text that already holds "[ id ]" (older layers)
  // is logged unchanged. Otherwise "[ id ] " is put before the text (newer layers), so each line
  // names the id once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared for each case, so the size check counts only this case's call.
    gHooked.clear();
    CapturingLogger logger;
    VkDebugUtilsMessengerCallbackDataEXT data = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    data.pMessageIdName = c.id;
    data.pMessage = c.message;
    vk_backend::vulkan_debug_messenger_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr);
    ASSERT_EQ(logger.messages.size(), 1u);
    EXPECT_EQ(logger.messages[0].text, c.line);
    ASSERT_EQ(gHooked.size(), 1u);
    // The hook gets "" for a null id.
    EXPECT_EQ(gHooked[0].id, c.id != nullptr ? c.id : "");
    // The hook gets the layer's text, not the prefixed log line.
    EXPECT_EQ(gHooked[0].message, c.message);
  }
  vk_backend::set_debug_message_hook(hook);
}

// The test fixtures keep a message as "[ id ] text", so a check is found by its id field on every layer version.
TEST(ValidationMessages, AKeptMessageIsFoundByItsIdField) {
  // Drains messages kept earlier, so only the three recorded here are returned.
  testing::take_validation_messages();
  testing::record_validation_message(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                                     "SYNC-HAZARD-READ-AFTER-WRITE", "vkCmdCopyBuffer(): READ_AFTER_WRITE hazard detected.");
  // This message's id differs. It only mentions the searched id in its text.
  testing::record_validation_message(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                                     "SYNC-HAZARD-WRITE-AFTER-WRITE", "names SYNC-HAZARD-READ-AFTER-WRITE in its text only");
  // With an empty id the message is kept as its text alone, with no brackets.
  testing::record_validation_message(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                                     "", "no id");
  const std::vector<std::string> kept = testing::take_validation_messages();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "[ SYNC-HAZARD-READ-AFTER-WRITE ] vkCmdCopyBuffer(): READ_AFTER_WRITE hazard detected.");
  EXPECT_EQ(kept[2], "no id");
  const bool found[] = {testing::is_validation_message(kept[0], "SYNC-HAZARD-READ-AFTER-WRITE"),
                        testing::is_validation_message(kept[1], "SYNC-HAZARD-READ-AFTER-WRITE"),
                        testing::is_validation_message(kept[2], "SYNC-HAZARD-READ-AFTER-WRITE")};
  EXPECT_TRUE(found[0]);
  // A mention in the text alone is not a match, because the search goes by the kept id prefix.
  EXPECT_FALSE(found[1]);
  EXPECT_FALSE(found[2]);
}

TEST(CaptureHooks, NothingHappensWithoutACaptureTool) {
  // Skipped when a capture tool is loaded, since loading would then succeed.
  if (vk_backend::is_gpu_capture_tool_present()) GTEST_SKIP() << "a capture tool is loaded into this process";
  // Without a capture tool the API fails to load and stays unloaded.
  EXPECT_FALSE(vk_backend::load_renderdoc_api());
  EXPECT_FALSE(vk_backend::is_renderdoc_loaded());
  // The start and end calls with a null device must return without effect when no capture API is
  // loaded.
  vk_backend::start_frame_capture(nullptr);
  vk_backend::end_frame_capture(nullptr);
}

}  // namespace
}  // namespace qor
