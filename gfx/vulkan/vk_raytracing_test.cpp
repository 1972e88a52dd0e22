// Tests of ray-tracing pipelines and traces: the binding-table layout rule (table of cases, no wrap-around),
// the table of a real pipeline against the device's own properties and handles, a scene of two quads and a
// cube traced by the pipeline and by a ray-query compute shader against the CPU's answer, a moved instance,
// and the binding of names to a ray-tracing pipeline. Skipped on a device without ray tracing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/testing/test_logger.h"
#include "gfx/testing/ray_test_scene.h"
#include "gfx/testing/shader_test_env.h"
#include "gfx/vulkan/vk_acceleration.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_raytracing.h"

namespace qor {
namespace {

using namespace testing;  // test shader ids
using GraphicsTestWithoutDevice = GraphicsTest;

// Each case gives the table's start address, the buffer size, the handle size, its aligned stride
// and the base alignment, with the expected verdict and pad. For example, 64 * 5 + 16 = 336 is 16
// past a multiple of 64, so 48 bytes of pad bring the first record to 384.
TEST(ShaderBindingTableLayout, RecordsSitOneBaseAlignmentApartFromTheFirstAlignedByte) {
  // One row of the table: the inputs to layout_shader_binding_table, the verdict it must return,
  // and the pad expected when the layout fits.
  struct Case {
    uint64_t address, bufferSize;
    uint32_t handleSize, handleSizeAligned, baseAlignment;
    bool fits;
    uint64_t pad;
  };
  // In the last case the address is 2^64 - 9, which is 55 mod 64, so the pad is 9. Address plus
  // pad then wraps to 0 in 64 bits, which still passes the modulo check below. In the case at
  // address 16 with an alignment of 2^31, the pad is 2^31 - 16.
  const Case cases[] = {
      {64 * 5 + 16, 256, 32, 32, 64, true, 48},   // 16 mod 64: the table starts 48 bytes in
      {64 * 5, 256, 32, 32, 64, true, 0},         // already aligned
      {64 * 5 + 63, 256, 32, 32, 64, true, 1},    // the largest pad still fits 4A
      {64 * 5 + 1, 128 + 32, 32, 32, 64, false, 0},  // the hit record would end past the buffer
      {0, 4ull << 32, 32, 32, 0x80000000u, true, 0},  // 3A does not wrap in 64 bits
      {16, 4ull << 32, 32, 32, 0x80000000u, true, 0x80000000ull - 16},
      {0, 256, 32, 32, 48, false, 0},  // not a power of two
      {0, 256, 32, 32, 0, false, 0},
      {0, 256, 33, 32, 64, false, 0},  // the handle does not fit its stride
      {~0ull - 8, 256, 32, 32, 64, true, 9},
  };
  for (const Case& c : cases) {
    vk_backend::ShaderBindingTableLayout layout;
    const bool fits =
        vk_backend::layout_shader_binding_table(c.address, c.bufferSize, c.handleSize, c.handleSizeAligned, c.baseAlignment, &layout);
    // The address and alignment are streamed so that a failing row can be told apart from the
    // others in the loop.
    EXPECT_EQ(fits, c.fits) << c.address << " A " << c.baseAlignment;
    // The pad and stride checks only mean something for a layout that fits, so a row where either
    // side says no is judged by the verdict alone.
    if (!fits || !c.fits) continue;
    EXPECT_EQ(layout.pad, c.pad) << c.address;
    // Checked apart from the exact pad so that a wrong expected pad and a wrongly aligned start
    // are reported separately.
    EXPECT_EQ((c.address + layout.pad) % c.baseAlignment, 0u) << c.address;
    // Records sit one base alignment apart, while each region's stride stays the aligned handle
    // size.
    EXPECT_EQ(layout.recordStep, c.baseAlignment);
    EXPECT_EQ(layout.stride, c.handleSizeAligned);
  }
}

// Every call gets null or zero arguments. The logger, made before them, must show one error per
// call, in call order. The void commands can only show their refusal through this log.
TEST_F(GraphicsTestWithoutDevice, RayTracingOperationsRefuseMissingArgumentsWithAnError) {
  // Created before any call so that the first refusal is already captured.
  CapturingLogger logger;
  EXPECT_EQ(create_rt_pipeline(nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(create_blas(nullptr, nullptr, 0, 0, nullptr, 1, 0, 16), nullptr);
  EXPECT_EQ(create_tlas(nullptr, 1), nullptr);
  cmdb_trace_rays(nullptr, nullptr, 1, 1, 1);
  cmdb_build_blas(nullptr, nullptr);
  cmdb_build_tlases(nullptr, nullptr, 2);
  set_tlas_instance(nullptr, 0, nullptr);
  const std::vector<std::string> expected = {
      "Vulkan API: create_rt_pipeline needs a device.", "Vulkan API: create_blas needs a device.",
      "Vulkan API: create_tlas needs a device.", "Vulkan API: A trace needs a command buffer and a ray-tracing pipeline.",
      "Vulkan API: cmdb_build_blas needs a command buffer and its structures.",
      "Vulkan API: cmdb_build_tlases needs a command buffer and its structures.", "Vulkan API: set_tlas_instance needs a TLAS."};
  // Asserted, not expected, because the loop below indexes both lists by the expected count.
  ASSERT_EQ(logger.messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(logger.messages[i].text, expected[i]);
    EXPECT_EQ(logger.messages[i].level, ELogLevel::Error);
  }
}

class RayTracingTest : public ShaderGpuTest {
 protected:
  void SetUp() override {
    ShaderGpuTest::SetUp();
    // A failed or skipped base setup may leave no usable device, so the feature query is not
    // reached.
    if (HasFatalFailure() || IsSkipped()) return;
    if (!has(EDeviceFeatures::RayTracing)) GTEST_SKIP() << "the device has no ray tracing";
  }
  // The live counters must be back to zero, so any pipeline or acceleration structure a test
  // leaves alive fails that test. The device is null when the base setup failed.
  void TearDown() override {
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveRTPipelines.load(), 0u);
      EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u);
    }
    ShaderGpuTest::TearDown();
  }
  // Groups are raygen, miss and closest hit, in that order. The binding-table test reads the
  // handles of groups 0, 1 and 2 in that order.
  RTPipeline* trace_pipeline() {
    return create_rt_pipeline(device, shader(test_trace_rgen), shader(test_trace_rmiss), shader(test_trace_rchit));
  }
};

TEST_F(RayTracingTest, TheBindingTableFollowsTheDevicesHandleSizeAndAlignments) {
  VkPhysicalDeviceRayTracingPipelinePropertiesKHR rt = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
  VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rt};
  vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties);
  const uint64_t a = rt.shaderGroupBaseAlignment, h = rt.shaderGroupHandleSize;
  // Rounds the handle size up to the handle alignment. For example, h = 32 with an alignment of 32
  // gives 32, and h = 33 gives 64.
  const uint64_t stride = (h + rt.shaderGroupHandleAlignment - 1) / rt.shaderGroupHandleAlignment * rt.shaderGroupHandleAlignment;

  RTPipeline* p = trace_pipeline();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(device->mLiveRTPipelines.load(), 1u);
  // The raygen record starts at the first aligned byte; the miss record is one base alignment
  // later and the hit record two.
  const uint64_t start = p->mRaygenRegion.deviceAddress;
  EXPECT_EQ(start % a, 0u);
  EXPECT_EQ(p->mMissRegion.deviceAddress, start + a);
  EXPECT_EQ(p->mHitRegion.deviceAddress, start + 2 * a);
  for (const VkStridedDeviceAddressRegionKHR* r : {&p->mRaygenRegion, &p->mMissRegion, &p->mHitRegion}) {
    EXPECT_EQ(r->stride, stride);
    EXPECT_EQ(r->size, stride);
  }
  EXPECT_EQ(p->mCallableRegion.size, 0u);
  // Three records take 3A. The fourth A is the room that create_buffer adds to a binding-table
  // buffer so its start can be aligned.
  EXPECT_EQ(p->mShaderBindingTable->mSize, 4 * a);

  // The records hold the driver's own handles of groups 0, 1 and 2.
  std::vector<uint8_t> handles(3 * h);
  ASSERT_EQ(device->mRayTracing.vkGetRayTracingShaderGroupHandlesKHR(device->mLogicalDevice, p->mState.mPipeline, 0, 3,
                                                                     handles.size(), handles.data()),
            VK_SUCCESS);
  // start - base is the pad in front of the first record, so record g lies at that pad plus g * a
  // within the read-back bytes.
  const uint64_t base = vk_backend::get_buffer_device_address(p->mShaderBindingTable);
  const std::vector<uint8_t> table = read(p->mShaderBindingTable, p->mShaderBindingTable->mSize);
  for (uint32_t g = 0; g < 3; ++g)
    EXPECT_EQ(std::memcmp(table.data() + (start - base) + g * a, handles.data() + g * h, h), 0) << "group " << g;
  destroy_rt_pipeline(p);
  EXPECT_EQ(device->mLiveRTPipelines.load(), 0u);
}

// The pipeline's reflected names include the scene structure and the output buffer. An unknown
// buffer name is logged and does nothing else.
TEST_F(RayTracingTest, NamesBindToARayTracingPipelineAndUnknownOnesWarn) {
  RTPipeline* p = trace_pipeline();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->mState.mBindings.find_value("_SceneRTAS"), nullptr);
  EXPECT_NE(p->mState.mBindings.find_value("_OutputBufferRW"), nullptr);
  GraphicsBuffer* out = words_buffer(4);
  // Created after pipeline and buffer creation, so only the two commands below can add messages.
  CapturingLogger logger;
  run([&] {
    cmdb_set_rt_pipeline_buffer(cmd, p, "_Missing", out);
    cmdb_set_rt_pipeline_rtas(cmd, p, "_MissingRTAS", nullptr);  // refused before the name is looked at
  });
  EXPECT_TRUE(logger.saw("cmdb_set_rt_pipeline_buffer unknown binding _Missing"));
  // Exactly one message, so the null-TLAS call adds no warning of its own.
  EXPECT_EQ(logger.messages.size(), 1u);
  destroy_buffer(out);
  destroy_rt_pipeline(p);
}

// Two quads and a cube; the second quad floats above part of the cube, so the closest hit decides there.
class RayTracedSceneTest : public RayTracingTest {
 protected:
  // Image side in pixels; the dispatch in query divides it by 8.
  static constexpr uint32_t kSize = 64;
  // Passed both to the camera constants and to cpu_trace, so GPU and CPU images use the same view.
  static constexpr float kExtent = 1.0f;

  void SetUp() override {
    RayTracingTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const RayMesh quad = add_unit_quad(geometry), cube = add_unit_cube(geometry);
    // Instances 0 and 1 use the quad mesh and instance 2 the cube. Pixel ids 1 to 3 and background
    // 0 are what ThePipelineAndARayQueryGiveTheCpuImage counts.
    instances = {{quad, scale_translate(0.75f, -0.5f, 0.5f, 0.0f)},
                 {quad, scale_translate(0.5f, 0.25f, -0.25f, 1.0f)},
                 {cube, scale_translate(0.625f, 0.0f, -0.5f, 0.0f)}};
    upload_ray_geometry(device, geometry, &vertices, &indices);
    ASSERT_NE(vertices, nullptr);
    ASSERT_NE(indices, nullptr);
    // blases[0] is the quad and blases[1] the cube; the loop below picks between them by instance
    // index.
    for (const RayMesh& m : {quad, cube}) blases.push_back(create_mesh_blas(device, vertices, indices, m));
    tlas = create_tlas(device, 3);
    ASSERT_NE(blases[0], nullptr);
    ASSERT_NE(blases[1], nullptr);
    ASSERT_NE(tlas, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      set_tlas_instance_blas(tlas, i, blases[i == 2 ? 1 : 0]);
      set_tlas_instance(tlas, i, &instances[i].transform);
    }
    // Uploaded once all three instances have a BLAS and a transform. The structures are only built
    // later, inside trace.
    upload_tlas_instances(tlas);
  }
  // Resources are released before the base TearDown, whose live counters must then read zero.
  void TearDown() override {
    if (device != nullptr) {
      destroy_tlas(tlas);
      for (BLAS* b : blases) destroy_blas(b);
      destroy_buffer(vertices);
      destroy_buffer(indices);
    }
    RayTracingTest::TearDown();
  }

  Constants camera() const {
    Constants c = constants({kSize, kSize});
    // The view extent goes into the third constant word as its float bits, after whatever
    // constants() puts in the first two.
    std::memcpy(&c.words[2], &kExtent, 4);
    return c;
  }
  // Builds the BLASes (when asked) and the TLAS, then traces with the pipeline; the image read back.
  std::vector<uint32_t> trace(RTPipeline* p, bool buildBlases) {
    // Filled with 0xDEADBEEF, which is none of the ids 0 to 3, so a pixel the shader never writes
    // shows as a difference.
    GraphicsBuffer* out = words_buffer(kSize * kSize, 0xDEADBEEF);
    const Constants k = camera();
    run([&] {
      // With buildBlases false only the TLAS is rebuilt, which is how a moved instance is traced
      // again over unchanged meshes.
      if (buildBlases) cmdb_build_blases(cmd, blases.data(), uint32_t(blases.size()));
      cmdb_build_tlas(cmd, tlas);
      cmdb_set_rt_pipeline_rtas(cmd, p, "_SceneRTAS", tlas);
      cmdb_set_rt_pipeline_buffer(cmd, p, "_OutputBufferRW", out);
      cmdb_set_rt_pipeline_constants(cmd, p, &k);
      cmdb_trace_rays(cmd, p, kSize, kSize, 1);
    });
    std::vector<uint32_t> image = read_words(out, kSize * kSize);
    destroy_buffer(out);
    return image;
  }
  // Does not build anything, so it relies on a TLAS already built by an earlier trace in the same
  // test.
  std::vector<uint32_t> query(ComputeShader* cs) {
    GraphicsBuffer* out = words_buffer(kSize * kSize, 0xDEADBEEF);
    const Constants k = camera();
    run([&] {
      cmdb_set_compute_shader_rtas(cmd, cs, "_SceneRTAS", tlas);
      cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
      cmdb_set_compute_shader_constants(cmd, cs, &k);
      // 64 / 8 = 8 groups on each axis.
      cmdb_dispatch(cmd, cs, kSize / 8, kSize / 8, 1, true);
    });
    std::vector<uint32_t> image = read_words(out, kSize * kSize);
    destroy_buffer(out);
    return image;
  }

  // Exact match (tolerance: no pixel may differ; no pixel centre lies on an outline). On failure the
  // images are written as text files for inspection.
  void expect_same(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected, const char* what) {
    uint32_t differing = 0;
    // Counts differing pixels, so the failure message gives how many pixels differ and not just
    // the first.
    for (size_t i = 0; i < expected.size(); ++i) differing += actual[i] != expected[i];
    EXPECT_EQ(differing, 0u) << what;
    if (differing == 0) return;
    const std::string path = std::string(::testing::TempDir()) + "rt_" + what + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      for (uint32_t y = 0; y < kSize; ++y) {
        // Each pixel is written as its id mod 10. The actual row is on the left and the expected
        // row on the right, three spaces apart.
        for (uint32_t x = 0; x < kSize; ++x) std::fprintf(f, "%c", char('0' + actual[y * kSize + x] % 10));
        std::fprintf(f, "   ");
        for (uint32_t x = 0; x < kSize; ++x) std::fprintf(f, "%c", char('0' + expected[y * kSize + x] % 10));
        std::fprintf(f, "\n");
      }
      std::fclose(f);
      ADD_FAILURE() << "actual and expected images: " << path;
    }
  }

  RayGeometry geometry;
  std::vector<RayInstance> instances;
  GraphicsBuffer* vertices = nullptr;
  GraphicsBuffer* indices = nullptr;
  std::vector<BLAS*> blases;
  TLAS* tlas = nullptr;
};

TEST_F(RayTracedSceneTest, ThePipelineAndARayQueryGiveTheCpuImage) {
  // The CPU answer is the reference that both GPU paths must match exactly.
  const std::vector<uint32_t> expected = cpu_trace(geometry, instances, kSize, kSize, kExtent);
  uint32_t counts[4] = {};
  // Indexes by pixel value, so the CPU trace must give ids 0 to 3 only.
  for (uint32_t v : expected) ++counts[v];
  ASSERT_GT(counts[0], 0u);  // every instance and the background are seen
  ASSERT_GT(counts[1], 0u);
  ASSERT_GT(counts[2], 0u);
  ASSERT_GT(counts[3], 0u);

  RTPipeline* p = trace_pipeline();
  ComputeShader* cs = compute(test_ray_query);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(cs, nullptr);
  // The pipeline trace goes first: it builds the BLASes and the TLAS that the ray query then
  // reads.
  expect_same(trace(p, true), expected, "pipeline");
  expect_same(query(cs), expected, "ray_query");
  destroy_compute_shader(cs);
  destroy_rt_pipeline(p);
}

// The quad moves right by a whole number of pixels. Every pixel it covered must then show it 8
// columns further on, and nothing of it is left in the first 8 columns.
TEST_F(RayTracedSceneTest, AMovedInstanceMovesItsHitRegion) {
  RTPipeline* p = trace_pipeline();
  ASSERT_NE(p, nullptr);
  const std::vector<uint32_t> before = trace(p, true);
  // The first quad moves a quarter to the right: 8 pixels at 64 pixels over a width of 2.
  instances[0].transform = scale_translate(0.75f, -0.25f, 0.5f, 0.0f);
  set_tlas_instance(tlas, 0, &instances[0].transform);
  upload_tlas_instances(tlas);
  // The meshes did not change, so only the TLAS is rebuilt with the new transform.
  const std::vector<uint32_t> after = trace(p, false);
  expect_same(after, cpu_trace(geometry, instances, kSize, kSize, kExtent), "moved");
  uint32_t moved = 0;
  // Stops 8 columns short of the edge so that x + 8 stays within the row.
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x + 8 < kSize; ++x)
      if (before[y * kSize + x] == 1) {
        EXPECT_EQ(after[y * kSize + x + 8], 1u) << x << "," << y;
        ++moved;
      }
  // Guards against an empty before-image, which would make the loop above pass with no checks.
  EXPECT_GT(moved, 0u);
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_NE(after[y * kSize + x], 1u) << x << "," << y;
  destroy_rt_pipeline(p);
}

}  // namespace
}  // namespace qor
