// Allocation failure behind the Vulkan allocation callbacks: a failing allocator installed as the graphics
// allocator refuses the first, second, ... request of a buffer, texture, render-texture, constant-buffer or
// device creation in turn (the driver's own host allocations and the backend's records alike). Each failed
// creation must answer null, keep every live-object counter at 0 and give back every byte it took; the run
// ends with the first budget under which the creation succeeds, whose object must then release cleanly.
#include <gtest/gtest.h>

#include <vector>

#include "core/memory_globals.h"
#include "core/testing/test_logger.h"
#include "gfx/testing/failing_allocator.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/testing/shader_test_env.h"

namespace qor {
namespace {

using testing::FailingAllocator;

// Largest budget tried; a creation that still fails beyond it is a failure of the test.
constexpr uint64_t kMaxBudget = 400;

// Puts the failing allocator in the graphics allocator's place for the lifetime of the object.
class FailingGraphicsAllocator {
 public:
  FailingGraphicsAllocator() : mSaved(get_graphics_api().mSystemAllocator), mFailing(mSaved) {
    get_graphics_api().mSystemAllocator = &mFailing;
  }
  ~FailingGraphicsAllocator() { get_graphics_api().mSystemAllocator = mSaved; }
  FailingAllocator& operator*() { return mFailing; }
  FailingAllocator* operator->() { return &mFailing; }

 private:
  Allocator* mSaved;
  FailingAllocator mFailing;
};

// A failed creation says so: at least one ERROR.
bool reported(const qor::testing::CapturingLogger& logger) {
  for (const qor::testing::LoggedMessage& m : logger.messages)
    if (m.level == ELogLevel::Error) return true;
  return false;
}

struct ResourceCase {
  const char* what;
  EDeviceFeatures needs;  // DebugUtils: every device can run the case
  void* (*create)(GraphicsDevice* device);
  void (*destroy)(void* object);
};

void destroy_buffer_object(void* object) { destroy_buffer(static_cast<GraphicsBuffer*>(object)); }
void destroy_texture_object(void* object) { destroy_texture(static_cast<Texture*>(object)); }
void destroy_render_texture_object(void* object) { destroy_render_texture(static_cast<RenderTexture*>(object)); }
void destroy_constant_buffer_object(void* object) { destroy_constant_buffer(static_cast<ConstantBuffer*>(object)); }

const ResourceCase kResourceCases[] = {
    {"device-local buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* { return create_buffer(d, 256, 4, EBufferType::DeviceLocal, 0, "local"); },
     destroy_buffer_object},
    {"upload vertex and index buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_buffer(d, 4096, 16, EBufferType::Upload, EBufferFlags::Vertex | EBufferFlags::Index, "upload");
     },
     destroy_buffer_object},
    {"addressable buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_buffer(d, 512, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::AccelerationStructureInput),
                            "input");
     },
     destroy_buffer_object},
    {"exportable buffer", EDeviceFeatures::ExternalMemory,
     [](GraphicsDevice* d) -> void* {
       return create_buffer(d, 1024, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), "export");
     },
     destroy_buffer_object},
    {"2D texture with mips", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_texture(d, ETextureDimension::Tex2D, 32, 32, 1, 3, uint8_t(ETextureUsage::UAV),
                             ETextureFormat::RGBA8_UNorm, nullptr, "texture");
     },
     destroy_texture_object},
    {"cube texture", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_texture(d, ETextureDimension::Cube, 8, 8, 6, 1, 0, ETextureFormat::RGBA8_UNorm, nullptr, "cube");
     },
     destroy_texture_object},
    {"colour render texture with mips", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_render_texture(d, ETextureDimension::Tex2D, 16, 16, 1, 2, ESampleCount::Count1, 0,
                                    ETextureFormat::RGBA8_UNorm, nullptr, "target");
     },
     destroy_render_texture_object},
    {"depth render texture", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* {
       return create_render_texture(d, ETextureDimension::Tex2D, 16, 16, 1, 1, ESampleCount::Count1, 0,
                                    ETextureFormat::D32_Float, nullptr, "depth");
     },
     destroy_render_texture_object},
    {"device-local constant buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* { return create_constant_buffer(d, 64, EConstantBufferType::DeviceLocal); },
     destroy_constant_buffer_object},
    {"host-writable constant buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* { return create_constant_buffer(d, 48, EConstantBufferType::HostWritable); },
     destroy_constant_buffer_object},
    {"staged constant buffer", EDeviceFeatures::DebugUtils,
     [](GraphicsDevice* d) -> void* { return create_constant_buffer(d, 100, EConstantBufferType::Staged); },
     destroy_constant_buffer_object},
};

class AllocationFailureTest : public testing::GpuTest {
 protected:
  // Every counter a resource creation may raise is back to 0.
  void expect_no_live_resources(const char* what, uint64_t budget) {
    EXPECT_EQ(device->mLiveBuffers.load(), 0u) << what << ", budget " << budget;
    EXPECT_EQ(device->mLiveBufferBytes.load(), 0u) << what << ", budget " << budget;
    EXPECT_EQ(device->mLiveTextures.load(), 0u) << what << ", budget " << budget;
    EXPECT_EQ(device->mLiveImageBytes.load(), 0u) << what << ", budget " << budget;
  }
};

TEST_F(AllocationFailureTest, EveryFailedResourceCreationReleasesWhatItMade) {
  for (const ResourceCase& c : kResourceCases) {
    if (c.needs != EDeviceFeatures::DebugUtils && !has(c.needs)) continue;
    // One creation first, so what the driver keeps for the device's lifetime is already there.
    void* warm = c.create(device);
    ASSERT_NE(warm, nullptr) << c.what;
    c.destroy(warm);
    const uint64_t bytes = memory_globals::get_bytes_in_use();
    uint64_t failures = 0;
    bool made = false;
    for (uint64_t budget = 0; budget <= kMaxBudget && !made; ++budget) {
      FailingGraphicsAllocator failing;
      failing->fail_after(budget);
      qor::testing::CapturingLogger logger;
      void* object = c.create(device);
      failing->grant_all();
      if (object != nullptr) {
        made = true;
        c.destroy(object);
      } else {
        ++failures;
        EXPECT_GT(failing->refused(), 0u) << c.what << ": failed without a refused allocation, budget " << budget;
        EXPECT_TRUE(reported(logger)) << c.what << ": failed without an error, budget " << budget;
      }
      expect_no_live_resources(c.what, budget);
      EXPECT_EQ(memory_globals::get_bytes_in_use(), bytes) << c.what << ", budget " << budget;
    }
    EXPECT_TRUE(made) << c.what << " still fails with " << kMaxBudget << " allocations granted";
    EXPECT_GT(failures, 0u) << c.what << " never allocated through the graphics allocator";
  }
}

TEST_F(AllocationFailureTest, ARefusedDriverAllocationIsLoggedWithItsResult) {
  FailingGraphicsAllocator failing;
  failing->fail_after(1);  // the record is granted, the driver's buffer object is not
  qor::testing::CapturingLogger logger;
  EXPECT_EQ(create_buffer(device, 256, 4, EBufferType::DeviceLocal, 0, "refused"), nullptr);
  failing->grant_all();
  // The backend's own report: the text through the assertion path, then the result on a line of its own (a
  // validation run adds the layer's note of the same result).
  std::vector<qor::testing::LoggedMessage> backend;
  for (const qor::testing::LoggedMessage& m : logger.messages)
    if (m.tag == "Vulkan API" || m.tag == kAssertTag) backend.push_back(m);
  ASSERT_EQ(backend.size(), 2u);
  EXPECT_EQ(backend[0].level, ELogLevel::Error);
  EXPECT_EQ(backend[0].tag, kAssertTag);
  EXPECT_EQ(backend[0].text, "Vulkan API: Failed to create a buffer.");
  EXPECT_EQ(backend[1].level, ELogLevel::Error);
  EXPECT_EQ(backend[1].tag, "Vulkan API");
  EXPECT_EQ(backend[1].text, "VkResult -1 (VK_ERROR_OUT_OF_HOST_MEMORY)");
  expect_no_live_resources("refused buffer", 1);
}

// A pipeline the driver refuses to build on a builder thread: the compute shader exists, its dispatch is
// refused with an error and records nothing, and destroying it releases everything. A creation makes all its
// own requests before it queues the build, and this thread makes none while it waits for the build, so the
// build's requests are the last of the creation: refusing the last ones refuses the build's. Their number is
// counted once with the builder stopped (the build then runs in the creation, in the same order).
using PipelineBuildFailureTest = testing::ShaderGpuTest;

TEST_F(PipelineBuildFailureTest, ARefusedBuildRefusesTheDispatchAndTheShaderStillReleasesEverything) {
  GraphicsBuffer* out = words_buffer(64);
  ASSERT_NE(out, nullptr);
  destroy_compute_shader(compute(testing::test_write_buffer));  // what the driver keeps is there from now on
  uint64_t requests = 0;
  device->mPipelineBuilder.stop();
  {
    FailingGraphicsAllocator counting;
    ComputeShader* cs = compute(testing::test_write_buffer);
    requests = counting->granted();
    if (cs != nullptr) destroy_compute_shader(cs);
  }
  ASSERT_GT(device->mPipelineBuilder.start(2), 0u);
  ASSERT_GT(requests, 0u);
  bool refusedBuild = false;
  for (uint64_t budget = requests; budget-- > 0 && !refusedBuild;) {
    // The records keep the allocator they were made with: everything happens while it is in place.
    FailingGraphicsAllocator failing;
    failing->fail_after(budget);
    qor::testing::CapturingLogger logger;
    ComputeShader* cs = compute(testing::test_write_buffer);
    const VkPipeline handle = cs != nullptr ? vk_backend::pipeline_handle(cs->mState) : VK_NULL_HANDLE;
    failing->grant_all();
    ASSERT_NE(cs, nullptr) << "the creation itself was refused before a build was: budget " << budget;
    if (handle == VK_NULL_HANDLE) {
      refusedBuild = true;
      EXPECT_TRUE(logger.saw("Vulkan API: Failed to create the compute pipeline.")) << budget;
      const testing::ShaderGpuTest::Constants c = constants({64, 1, 1});
      begin_command_buffer(cmd);
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
      cmdb_set_compute_shader_constants(cmd, cs, &c);
      cmdb_dispatch(cmd, cs, 1, 1, 1, true);
      end_command_buffer(cmd);
      EXPECT_TRUE(logger.saw("Vulkan API: The compute shader's pipeline could not be created; nothing was recorded."));
    }
    destroy_compute_shader(cs);
    EXPECT_EQ(device->mLiveComputeShaders.load(), 0u) << budget;
  }
  EXPECT_TRUE(refusedBuild) << "no refused request made the build fail";
  destroy_buffer(out);
}

using DeviceAllocationFailureTest = testing::GraphicsTest;

TEST_F(DeviceAllocationFailureTest, EveryFailedDeviceCreationReleasesWhatItMade) {
  // Count the requests of a whole creation, then fail each of the first ones and a spread of the later ones.
  uint64_t requests = 0;
  {
    FailingGraphicsAllocator failing;
    GraphicsDevice* device = create_device(EDeviceSelection::Default, 0);
    if (device == nullptr) GTEST_SKIP() << "no Vulkan device";
    requests = failing->granted();
    destroy_device(device);
  }
  ASSERT_GT(requests, 0u);
  EXPECT_EQ(vk_backend::get_live_device_count(), 0u);
  std::vector<uint64_t> budgets;
  for (uint64_t b = 0; b < requests; b += b < 24 ? 1 : (requests - 24) / 24 + 1) budgets.push_back(b);
  const uint64_t bytes = memory_globals::get_bytes_in_use();
  for (uint64_t budget : budgets) {
    FailingGraphicsAllocator failing;
    failing->fail_after(budget);
    qor::testing::CapturingLogger logger;
    GraphicsDevice* device = create_device(EDeviceSelection::Default, 0);
    failing->grant_all();
    if (device != nullptr) {
      // A failure the creation survives (a queue's fence or semaphore) still hands out a whole record.
      EXPECT_EQ(vk_backend::get_live_device_count(), 1u) << "budget " << budget;
      destroy_device(device);
    } else {
      EXPECT_GT(failing->refused(), 0u) << "budget " << budget;
      EXPECT_TRUE(reported(logger)) << "budget " << budget;
    }
    EXPECT_EQ(vk_backend::get_live_device_count(), 0u) << "budget " << budget;
    EXPECT_EQ(memory_globals::get_bytes_in_use(), bytes) << "budget " << budget;
  }
}

// The binding tables of a pipeline layout grow through the graphics allocator, one set and one binding at a
// time, before any driver call. A growth that is refused ends the creation (null, after an ERROR): it used to
// loop forever, pushing into a vector that never grew. (The budgets stop short of the driver's own calls: the
// software driver does not survive a refused host allocation in its layout creation.)
using PipelineAllocationFailureTest = testing::GpuTest;

TEST_F(PipelineAllocationFailureTest, ARefusedGrowthOfTheBindingTablesRefusesTheLayout) {
  BindingMap bindings(memory_globals::get_system_allocator());
  BindingKey* far = bindings.try_find_or_insert("_FarBuffer");
  ASSERT_NE(far, nullptr);
  *far = vk_backend::make_binding_key(2, 40, false, EBindingType::Buffer);
  const uint64_t bytes = memory_globals::get_bytes_in_use();
  for (uint64_t budget = 0; budget < 3; ++budget) {
    qor::testing::CapturingLogger logger;
    FailingGraphicsAllocator failing;
    failing->fail_after(budget);
    PipelineLayout* layout = vk_backend::create_pipeline_layout(device, bindings, VK_SHADER_STAGE_COMPUTE_BIT);
    failing->grant_all();
    EXPECT_EQ(layout, nullptr) << "budget " << budget;
    if (layout != nullptr) vk_backend::destroy_pipeline_layout(layout);
    EXPECT_GT(failing->refused(), 0u) << "budget " << budget;
    EXPECT_TRUE(reported(logger)) << "a refused layout without an error, budget " << budget;
    EXPECT_EQ(memory_globals::get_bytes_in_use(), bytes) << "budget " << budget;
  }
  PipelineLayout* layout = vk_backend::create_pipeline_layout(device, bindings, VK_SHADER_STAGE_COMPUTE_BIT);
  ASSERT_NE(layout, nullptr);
  ASSERT_EQ(layout->mSets.size(), 3u);
  EXPECT_EQ(layout->mSets[2].mKeys.size(), 41u);
  vk_backend::destroy_pipeline_layout(layout);
}

}  // namespace
}  // namespace qor
