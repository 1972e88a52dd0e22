// The device-limit check of a rendering scene over a table of scene sizes and device limits (the software
// driver's 128 MiB storage range and a typical desktop device's 4 GiB - 1, both with 65,535 groups a dispatch):
// each storage buffer and each dispatch just within and just past its limit, the deformation's buffers and
// dispatches only when a deformable exists, and one ERROR naming the first buffer or dispatch past a limit.
#include "rendering/scene/scene_device_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr uint64_t kSoftwareRange = 128ull << 20;
constexpr uint64_t kDesktopRange = 0xFFFFFFFFull;
constexpr uint32_t kGroups = 65535;

DeviceLimits limits(uint64_t storage) {
  DeviceLimits l;
  l.maxStorageBufferRange = storage;
  for (uint32_t& g : l.maxComputeWorkGroupCount) g = kGroups;
  l.maxImageDimension2D = 16384;
  return l;
}

// A scene of `vertices` static vertices, with `meshlets` meshlets (instances) in one entity, and optionally
// one deformable entity of `deformMeshlets` meshlets and `deformBlocks` vertex blocks of its own.
SceneDemand demand(uint64_t vertices, uint64_t meshlets, uint64_t deformMeshlets = 0, uint64_t deformBlocks = 0) {
  SceneDemand d;
  d.vertices = vertices + 128 * deformBlocks;
  d.meshletIndices = 192 * (meshlets + deformMeshlets);
  d.instances = meshlets + deformMeshlets;
  d.entities = deformMeshlets > 0 ? 2 : 1;
  d.materials = 1;
  d.deformables = deformMeshlets > 0;
  d.deformableMeshlets = deformMeshlets;
  d.deformableVertexBlocks = deformBlocks;
  d.largestDeformableMeshlets = deformMeshlets;
  return d;
}

TEST(SceneDeviceLimits, EachBufferAndDispatchAgainstItsLimit) {
  const struct {
    const char* name;
    SceneDemand demand;
    uint64_t storage;
    const char* message;  // null: the scene fits
  } kCases[] = {
      {"a small scene", demand(128, 1), kSoftwareRange, nullptr},
      // 128 MiB / 48 bytes = 2,796,202.67 vertices: 21,845 blocks fit, 21,846 do not.
      {"Vertices at the software range", demand(21845 * 128, 1), kSoftwareRange, nullptr},
      {"Vertices past the software range", demand(21846 * 128, 1), kSoftwareRange,
       "RenderingScene: The scene's Vertices buffer needs 134221824 bytes, more than the device's "
       "maxStorageBufferRange (134217728 bytes); the scene is refused."},
      // 128 MiB / 4 bytes = 33,554,432 meshlet indices: 174,762 meshlets fit.
      {"Meshlets past the software range", demand(128, 174763), kSoftwareRange,
       "RenderingScene: The scene's Meshlets buffer needs 134217984 bytes, more than the device's "
       "maxStorageBufferRange (134217728 bytes); the scene is refused."},
      // The connectivity clear takes one group per 128 vertices: 65,535 blocks (8,388,480 vertices) at most.
      {"connectivity clear at the group count", demand(65535ull * 128, 1), kDesktopRange, nullptr},
      {"connectivity clear past the group count", demand(65536ull * 128, 1), kDesktopRange,
       "RenderingScene: The scene's connectivity clear dispatch needs 65536 work groups, more than the device's "
       "maxComputeWorkGroupCount[0] (65535); the scene is refused."},
      // The deformation takes 2048 bytes per instance and one group per deformable meshlet.
      {"deformation at the software range", demand(128, 1, 65535, 1), kSoftwareRange, nullptr},
      {"deformation buffer past the software range", demand(128, 2, 65535, 1), kSoftwareRange,
       "RenderingScene: The scene's deformation buffer needs 134219776 bytes, more than the device's "
       "maxStorageBufferRange (134217728 bytes); the scene is refused."},
      {"no deformable, no deformation buffer", demand(128, 65537), kSoftwareRange, nullptr},
      {"connectivity build past the group count", demand(128, 1, 65536, 1), kDesktopRange,
       "RenderingScene: The scene's connectivity build dispatch needs 65536 work groups, more than the device's "
       "maxComputeWorkGroupCount[0] (65535); the scene is refused."},
      // A deformable's vertex blocks are among the scene's: the connectivity clear passes its limit first.
      {"deformable vertex blocks past the group count", demand(0, 1, 1, 65536), kDesktopRange,
       "RenderingScene: The scene's connectivity clear dispatch needs 65536 work groups, more than the device's "
       "maxComputeWorkGroupCount[0] (65535); the scene is refused."},
  };
  for (const auto& c : kCases) {
    CapturingLogger log;
    EXPECT_EQ(scene_fits_device(c.demand, limits(c.storage)), c.message == nullptr) << c.name;
    if (c.message == nullptr) {
      EXPECT_TRUE(log.messages.empty()) << c.name;
    } else {
      EXPECT_EQ(log.count(c.message), 1u) << c.name;
      EXPECT_EQ(log.messages.size(), 1u) << c.name;
    }
  }
}

// Deformable meshlets of several entities add up in the one indirect dispatch of the meshlet deformation.
TEST(SceneDeviceLimits, DeformableMeshletsOfAllEntitiesShareOneDispatch) {
  SceneDemand d = demand(128, 1, 40000, 2);
  d.entities = 3;
  d.deformableMeshlets = 80000;  // two deformables of 40,000 meshlets each
  d.instances = 80001;
  d.meshletIndices = 192 * d.instances;
  CapturingLogger log;
  EXPECT_FALSE(scene_fits_device(d, limits(kDesktopRange)));
  EXPECT_EQ(log.count("RenderingScene: The scene's meshlet deformation dispatch needs 80000 work groups, more than the "
                      "device's maxComputeWorkGroupCount[0] (65535); the scene is refused."),
            1u);
}

}  // namespace
}  // namespace qor
