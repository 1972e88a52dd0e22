// Acceleration structures: bottom-level structures over one triangle geometry (BLAS) and top-level structures
// over a fixed number of instances of them (TLAS), with every buffer they own, and the recorded builds.
// Rules of use: the vertex and index buffers of a BLAS are created with AccelerationStructureInput and outlive
// it (not owned); every build rebuilds from scratch; the recorded work is submitted and waited for before a
// structure is read on the CPU side or destroyed. Each build command ends with one barrier that makes the
// builds visible to shaders (ray tracing, compute, fragment) and to later builds, so a TLAS built after its
// BLASes in the same command buffer sees them. Main thread only; the device's counter is atomic.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class Allocator;

struct BLAS {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  GraphicsBuffer* mBvhBuffer = nullptr;  // "BLAS BVH": the structure's storage
  VkAccelerationStructureKHR mHandle = VK_NULL_HANDLE;
  VkAccelerationStructureGeometryKHR mGeometry = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  VkAccelerationStructureBuildRangeInfoKHR mRange = {};
  VkAccelerationStructureBuildGeometryInfoKHR mBuildInfo = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  GraphicsBuffer* mScratchBuffer = nullptr;  // "Scratch Buffer", kept for the structure's lifetime
  GraphicsBuffer* mVertexBuffer = nullptr;   // not owned
  GraphicsBuffer* mIndexBuffer = nullptr;    // not owned
};

struct TLAS {
  explicit TLAS(Allocator* allocator) : mAllocator(allocator), mInstances(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  Vector<VkAccelerationStructureInstanceKHR> mInstances;  // CPU copy, count fixed at creation
  GraphicsBuffer* mUploadBuffer = nullptr;                // "Instance Buffer Upload"
  bool mPendingCopy = false;                              // the upload buffer holds instances not yet copied
  GraphicsBuffer* mInstanceBuffer = nullptr;              // "Instance Buffer RT": the build input
  GraphicsBuffer* mTlasBuffer = nullptr;                  // "TLAS"
  VkAccelerationStructureKHR mHandle = VK_NULL_HANDLE;
  VkAccelerationStructureGeometryKHR mGeometry = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  VkAccelerationStructureBuildRangeInfoKHR mRange = {};
  VkAccelerationStructureBuildGeometryInfoKHR mBuildInfo = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  GraphicsBuffer* mScratchBuffer = nullptr;  // "TLAS Scratch Buffer"
};

// Vulkan's instance flag that forces every hit of the instance opaque.
inline constexpr uint32_t kInstanceForceOpaque = 4;

namespace vk_backend {

// Device address of the structure (through the device's loaded address function). 0 is reported
// ("Vulkan API: BLAS address was null.") and returned.
uint64_t get_blas_device_address(BLAS* blas);

// The instance transform (3 x 4, row-major) of an engine matrix whose translation is its last row: row r of
// the result is column r of the matrix. The matrix's last column is not used.
VkTransformMatrixKHR to_instance_transform(const float4x4& matrix);

}  // namespace vk_backend
}  // namespace qor
