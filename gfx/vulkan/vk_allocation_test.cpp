// Allocation failure behind the Vulkan allocation callbacks: a failing allocator installed as the graphics
// allocator refuses the first, second, ... request of a buffer, texture, render-texture, constant-buffer or
// device creation in turn (the driver's own host allocations and the backend's records alike). Each failed
// creation must answer null, keep every live-object counter at 0 and give back every byte it took; the run
// ends with the first budget under which the creation succeeds, whose object must then release cleanly.
#include <gtest/gtest.h>

#include <future>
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

// Pipelines the driver refuses to build on a builder thread: the record exists, its dispatch or draw is refused
// with one ERROR and leaves its output as it was, the recording that holds it is not submitted (one ERROR more,
// counted as a refused submission), and destroying it releases everything. The failing allocator
// grants the creation's own requests and refuses the first of its build. (The software driver leaks when a
// later request of a graphics build is refused, and crashes when a descriptor-set layout's is: neither is
// refused here.)
class PipelineBuildFailureTest : public testing::ShaderGpuTest {
 protected:
  static constexpr const char* kNotSubmitted =
      "Vulkan API: A command of the command buffer was not recorded; the command buffer is not submitted.";
  // A build that holds the builder's thread until `release` is set.
  struct HeldBuild {
    PipelineBuild build;
    VkPipeline handle = VK_NULL_HANDLE;
    std::shared_future<void> release;
  };

  // The requests `make` makes itself before it queues its build: counted while the builder's one thread is held,
  // so that the build cannot start before the count is read.
  template <typename Make, typename Destroy>
  uint64_t own_requests(Make make, Destroy destroy) {
    device->mPipelineBuilder.stop();
    EXPECT_EQ(device->mPipelineBuilder.start(1), 1u);
    std::promise<void> release;
    HeldBuild held;
    held.release = release.get_future().share();
    held.build.build = [](void* owner) -> VkPipeline {
      static_cast<HeldBuild*>(owner)->release.wait();
      return VK_NULL_HANDLE;
    };
    held.build.owner = &held;
    held.build.target = &held.handle;
    device->mPipelineBuilder.submit(&held.build);
    FailingGraphicsAllocator counting;
    auto* record = make();
    const uint64_t requests = counting->granted();
    release.set_value();
    vk_backend::wait_for_build(held.build);
    if (record != nullptr) destroy(record);  // waits for its build, still under the counting allocator
    return requests;
  }

  // Makes a record with `make` whose build alone is refused and hands it, with the log of its creation, to
  // `use` while the failing allocator is in place (the records keep the allocator they were made with).
  template <typename Make, typename Destroy, typename Use>
  void with_refused_build(Make make, Destroy destroy, Use use) {
    destroy(make());  // what the driver keeps for the device's lifetime is there from now on
    const uint64_t requests = own_requests(make, destroy);
    ASSERT_GT(requests, 0u);
    FailingGraphicsAllocator failing;
    failing->fail_after(requests);
    qor::testing::CapturingLogger logger;
    auto* record = make();
    const VkPipeline handle = record != nullptr ? vk_backend::pipeline_handle(record->mState) : VK_NULL_HANDLE;
    failing->grant_all();
    ASSERT_NE(record, nullptr) << "the creation itself was refused";
    EXPECT_EQ(handle, VK_NULL_HANDLE) << "the build was not refused";
    EXPECT_GT(failing->refused(), 0u);
    if (handle == VK_NULL_HANDLE) use(record, logger);
    destroy(record);
  }
  // The messages of level ERROR.
  static size_t errors(const qor::testing::CapturingLogger& logger) {
    size_t n = 0;
    for (const qor::testing::LoggedMessage& m : logger.messages) n += m.level == ELogLevel::Error;
    return n;
  }
};

TEST_F(PipelineBuildFailureTest, ARefusedBuildRefusesTheDispatchAndTheShaderStillReleasesEverything) {
  constexpr uint32_t kUntouched = 0xDEADBEEFu;
  GraphicsBuffer* out = words_buffer(64, kUntouched);
  ASSERT_NE(out, nullptr);
  with_refused_build([&] { return compute(testing::test_write_buffer); },
                     [&](ComputeShader* cs) {
                       destroy_compute_shader(cs);
                       EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
                     },
                     [&](ComputeShader* cs, qor::testing::CapturingLogger& logger) {
                       EXPECT_TRUE(logger.saw("Vulkan API: Failed to create the compute pipeline."));
                       logger.clear();
                       const testing::ShaderGpuTest::Constants c = constants({64, 1, 1});
                       const uint64_t failures = failed_queue_operation_count();
                       begin_command_buffer(cmd);
                       cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
                       cmdb_set_compute_shader_constants(cmd, cs, &c);
                       cmdb_dispatch(cmd, cs, 1, 1, 1, true);
                       end_command_buffer(cmd);
                       EXPECT_FALSE(submit_and_wait(queue, cmd)) << "a recording without its dispatch was submitted";
                       EXPECT_EQ(failed_queue_operation_count(), failures + 1);
                       EXPECT_TRUE(logger.saw(
                           "Vulkan API: The compute shader's pipeline could not be created; nothing was recorded."));
                       EXPECT_TRUE(logger.saw(kNotSubmitted));
                       EXPECT_EQ(errors(logger), 2u);
                       EXPECT_EQ(read_words(out, 64), std::vector<uint32_t>(64, kUntouched));
                     });
  destroy_buffer(out);
}

TEST_F(PipelineBuildFailureTest, ARefusedBuildRefusesTheDrawAndThePipelineStillReleasesEverything) {
  constexpr uint32_t kSize = 8;
  RenderTexture* target = create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1,
                                                ESampleCount::Count1, uint8_t(ETextureUsage::RenderTarget),
                                                ETextureFormat::RGBA8_UNorm, nullptr, "target");
  ASSERT_NE(target, nullptr);
  GraphicsPipelineDesc desc;
  desc.colorFormats[0] = ETextureFormat::RGBA8_UNorm;
  desc.cullMode = kCullModeNone;
  // A red triangle over the whole target (clip-space corners, then the colour), were it drawn.
  const float triangle[16] = {-1, -1, 0.5f, 1, 3, -1, 0.5f, 1, -1, 3, 0.5f, 1, 1, 0, 0, 1};
  with_refused_build(
      [&] { return create_graphics_pipeline(device, &desc, shader(testing::test_triangle_vs), shader(testing::test_triangle_fs)); },
      [&](GraphicsPipeline* p) {
        destroy_graphics_pipeline(p);
        EXPECT_EQ(device->mLiveGraphicsPipelines.load(), 0u);
      },
      [&](GraphicsPipeline* p, qor::testing::CapturingLogger& logger) {
        EXPECT_TRUE(logger.saw("Vulkan API: Failed to create the graphics pipeline."));
        run([&] {
          const float4 blue = {0, 0, 1, 1};
          cmdb_clear_render_texture(cmd, target, &blue);
        });
        logger.clear();
        const uint64_t failures = failed_queue_operation_count();
        begin_command_buffer(cmd);
        cmdb_set_render_target(cmd, target);
        cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
        cmdb_set_graphics_pipeline_constants(cmd, p, triangle);
        cmdb_draw(cmd, p, 1, 1, EDrawTopology::Triangles, false);
        end_command_buffer(cmd);
        EXPECT_FALSE(submit_and_wait(queue, cmd)) << "a recording without its draw was submitted";
        EXPECT_EQ(failed_queue_operation_count(), failures + 1);
        EXPECT_TRUE(logger.saw("Vulkan API: The graphics pipeline could not be created; nothing was drawn."));
        EXPECT_TRUE(logger.saw(kNotSubmitted));
        EXPECT_EQ(errors(logger), 2u);
        // The refused recording moved nothing: the target is still where the clear left it.
        EXPECT_EQ(target->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
        const std::vector<uint8_t> pixels = read_render_texture(target, kSize * kSize * 4);
        for (uint32_t i = 0; i < kSize * kSize; ++i)
          ASSERT_EQ(std::vector<uint8_t>(pixels.begin() + 4 * i, pixels.begin() + 4 * i + 4),
                    (std::vector<uint8_t>{0, 0, 255, 255})) << "pixel " << i;
      });
  destroy_render_texture(target);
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
