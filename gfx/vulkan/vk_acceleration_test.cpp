// Tests of acceleration structures on the device: the buffers a TLAS owns, instance transforms and references,
// refused creations and indices, the pending instance copy, single and batched builds with one barrier each,
// and the live counters back to 0 after destruction. Skipped on a device without ray tracing.
#include <gtest/gtest.h>

#include <cstring>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/ray_test_scene.h"
#include "gfx/vulkan/vk_acceleration.h"
#include "gfx/vulkan/vk_backend.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RayGeometry;
using testing::RayMesh;

// Each test gets a device, one geometry upload holding a unit quad and a unit cube, and shared
// vertex and index buffers that every BLAS reads.
class AccelerationTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Skipping here also skips TearDown's counter check on devices that cannot create acceleration
    // structures.
    if (!has(EDeviceFeatures::RayTracing)) GTEST_SKIP() << "the device has no ray tracing";
    quad = add_unit_quad(geometry);
    cube = add_unit_cube(geometry);
    testing::upload_ray_geometry(device, geometry, &vertices, &indices);
    ASSERT_NE(vertices, nullptr);
    ASSERT_NE(indices, nullptr);
  }
  void TearDown() override {
    if (device != nullptr) {
      destroy_buffer(vertices);
      destroy_buffer(indices);
      // Every test must destroy each structure it made; the device's live count of acceleration
      // structures has to be back to 0.
      EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u);
    }
    GpuTest::TearDown();
  }

  // Builds a BLAS over one mesh's part of the shared buffers.
  BLAS* blas_of(const RayMesh& m) { return testing::create_mesh_blas(device, vertices, indices, m); }

  RayGeometry geometry;
  RayMesh quad = {}, cube = {};
  GraphicsBuffer* vertices = nullptr;
  GraphicsBuffer* indices = nullptr;
};

TEST_F(AccelerationTest, ATlasOwnsItsInstanceBuffersAndCountsOnce) {
  // Live buffer counts are checked as well, so the four TLAS buffers and the two BLAS buffers must
  // all be released.
  const uint32_t structures = device->mLiveAccelerationStructures, buffers = device->mLiveBuffers;
  TLAS* tlas = create_tlas(device, 4);
  ASSERT_NE(tlas, nullptr);
  EXPECT_EQ(device->mLiveAccelerationStructures.load(), structures + 1);
  // Four 64-byte instance records make 256 bytes.
  EXPECT_EQ(tlas->mUploadBuffer->mSize, 256u);
  EXPECT_EQ(tlas->mInstanceBuffer->mSize, 256u);
  EXPECT_EQ(get_tlas_instance_buffer(tlas), tlas->mInstanceBuffer);
  EXPECT_EQ(tlas->mInstances.size(), 4u);
  for (const VkAccelerationStructureInstanceKHR& i : tlas->mInstances) EXPECT_EQ(i.accelerationStructureReference, 0u);
  destroy_tlas(tlas);
  BLAS* blas = blas_of(quad);
  ASSERT_NE(blas, nullptr);
  EXPECT_NE(vk_backend::get_blas_device_address(blas), 0u);
  destroy_blas(blas);
  EXPECT_EQ(device->mLiveAccelerationStructures.load(), structures);
  EXPECT_EQ(device->mLiveBuffers.load(), buffers);
}

TEST_F(AccelerationTest, InstanceWritesFollowTheEngineMatrixAndKeepEachOther) {
  TLAS* tlas = create_tlas(device, 2);
  BLAS* blas = blas_of(cube);
  ASSERT_NE(tlas, nullptr);
  ASSERT_NE(blas, nullptr);
  // Row-major engine matrix with translation (1, 2, 3) in its last row; the expected instance rows
  // below are its columns with the last column dropped.
  const float4x4 m = {1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0, 1, 2, 3, 1};
  set_tlas_instance(tlas, 1, &m);
  const VkTransformMatrixKHR& t = tlas->mInstances[1].transform;
  const float expected[3][4] = {{1, 2, 3, 1}, {5, 6, 7, 2}, {9, 10, 11, 3}};
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(t.matrix[r][c], expected[r][c]) << r << "," << c;
  // Nonzero values are planted so the next call can be seen to reset them while keeping the
  // transform.
  tlas->mInstances[1].instanceCustomIndex = 7;
  tlas->mInstances[1].mask = 1;
  set_tlas_instance_blas(tlas, 1, blas);
  const VkAccelerationStructureInstanceKHR& i = tlas->mInstances[1];
  EXPECT_EQ(std::memcmp(&i.transform, expected, sizeof(expected)), 0);
  EXPECT_EQ(i.instanceCustomIndex, 0u);
  EXPECT_EQ(i.mask, 0xFFu);
  EXPECT_EQ(i.instanceShaderBindingTableRecordOffset, 0u);
  EXPECT_EQ(i.flags, kInstanceForceOpaque);
  EXPECT_EQ(i.accelerationStructureReference, vk_backend::get_blas_device_address(blas));
  destroy_blas(blas);
  destroy_tlas(tlas);
}

TEST_F(AccelerationTest, RefusedCreationsAndIndicesSayWhyAndTouchNothing) {
  CapturingLogger logger;
  EXPECT_EQ(create_tlas(device, 0), nullptr);
  EXPECT_TRUE(logger.saw("Vulkan API: create_tlas needs at least one instance."));
  // Triangles past the index buffer, vertices past the vertex buffer, no triangles.
  EXPECT_EQ(create_blas(device, vertices, 11, 0, indices, 100, 0, 16), nullptr);
  // A maximum index of 1000 at stride 16 reaches 16012 bytes, which the test expects to lie past
  // the vertex buffer.
  EXPECT_EQ(create_blas(device, vertices, 1000, 0, indices, 1, 0, 16), nullptr);
  EXPECT_EQ(create_blas(device, vertices, 3, 0, indices, 0, 0, 16), nullptr);
  // Refused BLAS creations return before the object exists, so nothing was counted.
  EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u);

  TLAS* tlas = create_tlas(device, 2);
  ASSERT_NE(tlas, nullptr);
  BLAS* blas = blas_of(quad);
  ASSERT_NE(blas, nullptr);
  // Snapshot used to prove that out-of-range writes leave every instance unchanged.
  const std::vector<VkAccelerationStructureInstanceKHR> before(tlas->mInstances.begin(), tlas->mInstances.end());
  const float4x4 m = float4x4_identity();
  logger.clear();
  set_tlas_instance(tlas, 2, &m);
  // The largest 32-bit index is logged as 4294967295.
  set_tlas_instance_blas(tlas, 0xFFFFFFFFu, blas);
  EXPECT_TRUE(logger.saw("Vulkan API: set_tlas_instance: instance 2 is outside the TLAS of 2 instances; nothing was written."));
  EXPECT_TRUE(logger.saw("Vulkan API: set_tlas_instance_blas: instance 4294967295 is outside the TLAS of 2 instances; "
                         "nothing was written."));
  EXPECT_EQ(std::memcmp(before.data(), tlas->mInstances.data(), before.size() * sizeof(before[0])), 0);
  destroy_blas(blas);
  destroy_tlas(tlas);
}

TEST_F(AccelerationTest, BuildsRecordOneBarrierAndCopyPendingInstancesOnce) {
  BLAS* blases[2] = {blas_of(quad), blas_of(cube)};
  TLAS* tlas = create_tlas(device, 2);
  ASSERT_NE(blases[0], nullptr);
  ASSERT_NE(blases[1], nullptr);
  ASSERT_NE(tlas, nullptr);
  for (uint32_t i = 0; i < 2; ++i) {
    const float4x4 m = testing::scale_translate(0.5f, float(i), 0, 0);
    set_tlas_instance_blas(tlas, i, blases[i]);
    set_tlas_instance(tlas, i, &m);
  }
  upload_tlas_instances(tlas);
  EXPECT_TRUE(tlas->mPendingCopy);
  // Barrier counts are sampled between commands; each step must add exactly the barriers it is
  // expected to add.
  uint32_t counts[5] = {};
  run([&] {
    counts[0] = cmd->mBarrierCount;
    cmdb_build_blases(cmd, blases, 0);  // nothing, not even a barrier
    cmdb_build_tlases(cmd, &tlas, 0);
    counts[1] = cmd->mBarrierCount;
    cmdb_build_blases(cmd, blases, 2);  // one build call, one barrier
    counts[2] = cmd->mBarrierCount;
    cmdb_build_tlas(cmd, tlas);  // the instance copy's barrier and the build's
    counts[3] = cmd->mBarrierCount;
    cmdb_build_tlas(cmd, tlas);  // no pending copy any more
    counts[4] = cmd->mBarrierCount;
  });
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(counts[2], counts[1] + 1);
  // Two barriers: the pending instance copy's transfer barrier and the build's barrier.
  EXPECT_EQ(counts[3], counts[2] + 2);
  EXPECT_EQ(counts[4], counts[3] + 1);
  EXPECT_FALSE(tlas->mPendingCopy);
  // The same through the batched TLAS build after a new upload.
  upload_tlas_instances(tlas);
  run([&] {
    counts[0] = cmd->mBarrierCount;
    cmdb_build_blas(cmd, blases[0]);
    cmdb_build_tlases(cmd, &tlas, 1);
    counts[1] = cmd->mBarrierCount;
  });
  // Three barriers: the BLAS build, the TLAS instance copy, and the TLAS build.
  EXPECT_EQ(counts[1], counts[0] + 3);
  EXPECT_FALSE(tlas->mPendingCopy);
  destroy_tlas(tlas);
  destroy_blas(blases[0]);
  destroy_blas(blases[1]);
}

}  // namespace
}  // namespace qor
