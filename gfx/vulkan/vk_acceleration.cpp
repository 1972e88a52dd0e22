// Creation, instance writes and recorded builds of bottom- and top-level acceleration structures. Every
// buffer a structure owns is made with create_buffer once, at creation; builds always rebuild (mode build,
// prefer fast trace). A creation step that fails releases what was made and answers null after the report.
// Scratch addresses are aligned up to the device's scratch alignment (the scratch buffers carry the spare
// bytes). Each build command ends with one global barrier from the build stage to the shader stages and to
// later builds.
#include "gfx/vulkan/vk_acceleration.h"

#include <cstring>

#include "core/allocator.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

// Log tag passed with every report from this file; each message also starts with "Vulkan API:"
// itself.
constexpr const char* kTag = "Vulkan API";
// Shared by the structure buffer, the scratch buffer and the TLAS instance buffer, so every buffer
// a build reads or writes carries the same flag.
constexpr uint32_t kStructureBufferFlags = uint32_t(EBufferFlags::AccelerationStructureInput);

// Checks the device's feature bitmask for RayTracing. Both creators call it first, so a null or
// non-ray-tracing device is reported by name and nothing is allocated.
bool device_has_ray_tracing(const GraphicsDevice* device, const char* operation) {
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s needs a device.", operation);
    return false;
  }
  if ((device->mFeatures & uint32_t(EDeviceFeatures::RayTracing)) == 0) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s needs a device with ray tracing.", operation);
    return false;
  }
  return true;
}

// Reads the device's minimum scratch offset alignment through the properties2 chain. A reported 0
// becomes 1, so the rounding in create_storage never divides by zero and leaves the address as it
// is.
uint64_t scratch_alignment(GraphicsDevice* device) {
  VkPhysicalDeviceAccelerationStructurePropertiesKHR as = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
  VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &as};
  vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties);
  return as.minAccelerationStructureScratchOffsetAlignment == 0 ? 1 : as.minAccelerationStructureScratchOffsetAlignment;
}

// The build info of the type over its one (opaque) geometry, always a full build preferring fast trace; then
// the structure buffer, the scratch buffer (room to align its address) and the structure over the first, for
// the sizes the driver asks for that geometry. The build info gets the destination and the aligned scratch
// address. False after a report; what was made is left in the out-parameters for the caller to release.
bool create_storage(GraphicsDevice* device, VkAccelerationStructureTypeKHR type, VkAccelerationStructureGeometryKHR& geometry,
                    VkAccelerationStructureBuildGeometryInfoKHR& build, uint32_t primitiveCount, const char* structureName,
                    const char* scratchName, GraphicsBuffer** structureBuffer, GraphicsBuffer** scratchBuffer,
                    VkAccelerationStructureKHR* handle) {
  // Fills in the shared build info before the size query, because
  // vkGetAccelerationStructureBuildSizesKHR sizes exactly this type, mode, flag set and geometry
  // for the given primitive count.
  geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
  build.type = type;
  build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
  build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  build.geometryCount = 1;
  build.pGeometries = &geometry;
  const RayTracingTable& rt = device->mRayTracing;
  VkAccelerationStructureBuildSizesInfoKHR sizes = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
  rt.vkGetAccelerationStructureBuildSizesKHR(device->mLogicalDevice, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build,
                                             &primitiveCount, &sizes);
  // A zero structure size means the query produced nothing usable, so no buffers are made and the
  // caller gets false with its out-parameters untouched.
  if (sizes.accelerationStructureSize == 0) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The driver gave no size for the acceleration structure %s.", structureName);
    return false;
  }
  // The scratch buffer gets alignment extra bytes so that rounding its address up still leaves
  // buildScratchSize bytes. For example, address 4100 and alignment 128 give (4100 + 127) / 128 *
  // 128 = 4224, a shift of 124 bytes, which is less than the 128 spare bytes.
  const uint64_t alignment = scratch_alignment(device);
  *structureBuffer = vk_backend::create_buffer(device, sizes.accelerationStructureSize, 4, EBufferType::AccelerationStructure,
                                   kStructureBufferFlags, structureName);
  *scratchBuffer = vk_backend::create_buffer(device, sizes.buildScratchSize + alignment, 4, EBufferType::AccelerationStructure,
                                 kStructureBufferFlags, scratchName);
  // On either failure the buffer that was made stays in its out-parameter; destroy_blas or
  // destroy_tlas releases it through the caller's failure path.
  if (*structureBuffer == nullptr || *scratchBuffer == nullptr) return false;
  const uint64_t scratch = get_buffer_device_address(*scratchBuffer);
  // Without a device address there is no scratch location for the build, so creation stops here.
  if (scratch == 0) return false;
  build.scratchData.deviceAddress = (scratch + alignment - 1) / alignment * alignment;

  VkAccelerationStructureCreateInfoKHR info = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
  info.buffer = (*structureBuffer)->mBuffer;
  info.offset = 0;
  info.size = sizes.accelerationStructureSize;
  info.type = type;
  // The structure occupies the whole structure buffer from offset 0, at the size the driver asked
  // for.
  const VkResult r = rt.vkCreateAccelerationStructureKHR(device->mLogicalDevice, &info, get_allocation_callbacks(), handle);
  // Clearing the handle on failure makes destroy_structure skip it when the caller tears the
  // half-made object down.
  if (!vk_check(r, "Vulkan API: Failed to create the acceleration structure.")) {
    *handle = VK_NULL_HANDLE;
    return false;
  }
  // Only now does the build info name its destination, so a build info from a failed creation
  // never points at an invalid handle.
  build.dstAccelerationStructure = *handle;
  return true;
}

// Null-tolerant, so the destroyers can call it on objects whose creation stopped before the handle
// existed.
void destroy_structure(GraphicsDevice* device, VkAccelerationStructureKHR handle) {
  if (handle != VK_NULL_HANDLE)
    device->mRayTracing.vkDestroyAccelerationStructureKHR(device->mLogicalDevice, handle, get_allocation_callbacks());
}

// Makes the builds recorded before it visible to ray-tracing, compute and fragment shaders and to later
// builds (a TLAS reads the BLASes built before it in the same command buffer).
void build_barrier(CommandBuffer* cmd) {
  // One global memory barrier, not per-buffer barriers, covers every structure written by the
  // preceding build call.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR |
                          VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
  const VkPipelineStageFlags dst = VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
  vkCmdPipelineBarrier(cmd->mCommandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, dst, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
  // Counted on the command buffer; the tests use this count to check that each build command adds
  // exactly one barrier.
  ++cmd->mBarrierCount;
}

// The pending instance copy of a TLAS: upload buffer into the instance buffer, then its transfer barrier.
void copy_pending_instances(CommandBuffer* cmd, TLAS* tlas) {
  // Runs only after upload_tlas_instances; a second build with no new upload records no copy and
  // no barrier.
  if (!tlas->mPendingCopy) return;
  // Copies the smaller of the two sizes. create_tlas gives both buffers the same byte count, so in
  // practice the whole instance array is copied.
  const uint64_t bytes = tlas->mUploadBuffer->mSize < tlas->mInstanceBuffer->mSize ? tlas->mUploadBuffer->mSize
                                                                                    : tlas->mInstanceBuffer->mSize;
  const VkBufferCopy region = {0, 0, bytes};
  vkCmdCopyBuffer(cmd->mCommandBuffer, tlas->mUploadBuffer->mBuffer, tlas->mInstanceBuffer->mBuffer, 1, &region);
  // The instance buffer is the build's input, so the transfer write must be made visible before
  // vkCmdBuildAccelerationStructuresKHR reads it.
  transfer_write_barrier(cmd, tlas->mInstanceBuffer);
  tlas->mPendingCopy = false;
}

// One build call over `count` records (BLAS or TLAS) and one barrier; nothing for 0.
template <typename T>
void record_builds(CommandBuffer* cmd, T** structures, uint32_t count, const char* operation) {
  // Zero structures return before any check, so an empty batch records neither a build nor a
  // barrier, even with a null command buffer or array.
  if (count == 0) return;
  if (cmd == nullptr || structures == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s needs a command buffer and its structures.", operation);
    return;
  }
  // Every entry is checked before anything is recorded, so a batch with one null entry records
  // nothing rather than part of the batch.
  for (uint32_t i = 0; i < count; ++i) {
    if (structures[i] == nullptr) {
      QOR_LOG_ERROR(kTag, "Vulkan API: %s: structure %u is null; nothing was recorded.", operation, i);
      return;
    }
  }
  // The scratch vectors live inside this scope for the length of the call; the build call takes
  // only pointers into them while it records.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Vector<VkAccelerationStructureBuildGeometryInfoKHR> infos(get_scratch_allocator(), count);
  Vector<const VkAccelerationStructureBuildRangeInfoKHR*> ranges(get_scratch_allocator(), count);
  // A vector shorter than count is taken as a failed scratch allocation, and the whole batch is
  // dropped with a report.
  if (infos.size() != count || ranges.size() != count) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s: no scratch memory for %u builds; nothing was recorded.", operation, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    infos[i] = structures[i]->mBuildInfo;
    infos[i].pGeometries = &structures[i]->mGeometry;  // the record's own geometry (the copy keeps no stale pointer)
    // Each record has exactly one geometry, so its single range info is passed by address as that
    // geometry's array of ranges.
    ranges[i] = &structures[i]->mRange;
  }
  cmd->mDevice->mRayTracing.vkCmdBuildAccelerationStructuresKHR(cmd->mCommandBuffer, count, infos.data(), ranges.data());
  build_barrier(cmd);
}

// Shared by both instance setters; an out-of-range index is logged with the instance count and
// leaves mInstances unchanged.
bool instance_in_range(TLAS* tlas, uint32_t index, const char* operation) {
  if (tlas == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s needs a TLAS.", operation);
    return false;
  }
  if (index >= tlas->mInstances.size()) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s: instance %u is outside the TLAS of %u instances; nothing was written.", operation,
                  index, tlas->mInstances.size());
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 for a null BLAS or one without a handle, and the assertion then fires. Otherwise it
// asks the device's loaded function for the address that TLAS instances reference.
uint64_t get_blas_device_address(BLAS* blas) {
  uint64_t address = 0;
  if (blas != nullptr && blas->mHandle != VK_NULL_HANDLE) {
    VkAccelerationStructureDeviceAddressInfoKHR info = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    info.accelerationStructure = blas->mHandle;
    address = blas->mDevice->mRayTracing.vkGetAccelerationStructureDeviceAddressKHR(blas->mDevice->mLogicalDevice, &info);
  }
  QOR_ASSERT_MSG(address != 0, "Vulkan API: BLAS address was null.");
  return address;
}

// Builds the transposed top three rows: t.matrix[r][c] = m[c] component r, so the fourth
// components of m's rows are dropped. For rows {1,5,9,0}, {2,6,10,0}, {3,7,11,0}, {1,2,3,1},
// result row 0 is {1,2,3,1}, with the translation in the last column.
VkTransformMatrixKHR to_instance_transform(const float4x4& m) {
  VkTransformMatrixKHR t = {};
  const float4 rows[4] = {m[0], m[1], m[2], m[3]};
  for (uint32_t c = 0; c < 4; ++c) {
    t.matrix[0][c] = rows[c].x;
    t.matrix[1][c] = rows[c].y;
    t.matrix[2][c] = rows[c].z;
  }
  return t;
}

// ---- BLAS ----

void destroy_blas(BLAS* blas) {
  // Also the failure path of create_blas, so every member may still be null here; the counter was
  // already incremented, so it is decremented unconditionally.
  if (blas == nullptr) return;
  GraphicsDevice* device = blas->mDevice;
  vk_backend::destroy_buffer(blas->mScratchBuffer);
  // The structure handle is destroyed before the BVH buffer that backs it.
  destroy_structure(device, blas->mHandle);
  vk_backend::destroy_buffer(blas->mBvhBuffer);
  device->mLiveAccelerationStructures.fetch_sub(1);
  delete_object(blas->mAllocator, blas);
}

BLAS* create_blas(GraphicsDevice* device, GraphicsBuffer* vertexBuffer, uint32_t maxVertexIndex, uint32_t firstVertex,
                  GraphicsBuffer* indexBuffer, uint32_t triangleCount, uint32_t primitiveOffset, uint32_t vertexStride) {
  if (!device_has_ray_tracing(device, "create_blas")) return nullptr;
  // A stride below 12 could not hold the three 32-bit floats of one R32G32B32_SFLOAT position.
  if (vertexBuffer == nullptr || indexBuffer == nullptr || triangleCount == 0 || vertexStride < 12) {
    QOR_LOG_ERROR(kTag, "Vulkan API: create_blas needs vertex and index buffers, at least one triangle and a vertex stride "
                        "of at least 12 bytes.");
    return nullptr;
  }
  // The geometry must lie in the buffers: indices from the primitive offset, vertices up to the maximum index.
  const uint64_t indexEnd = uint64_t(primitiveOffset) + uint64_t(triangleCount) * 12;
  const uint64_t vertexEnd = uint64_t(maxVertexIndex) * vertexStride + 12;  // the maximum index counts from the buffer start
  // The primitive offset must be a multiple of 4 to address 32-bit indices. Example vertex bound:
  // max index 11 at stride 16 gives 11 * 16 + 12 = 188 bytes.
  if (primitiveOffset % 4 != 0 || indexEnd > indexBuffer->mSize || vertexEnd > vertexBuffer->mSize) {
    QOR_LOG_ERROR(kTag, "Vulkan API: create_blas: the triangles or vertices lie outside their buffers.");
    return nullptr;
  }
  const uint64_t vertexAddress = get_buffer_device_address(vertexBuffer);
  const uint64_t indexAddress = get_buffer_device_address(indexBuffer);
  if (vertexAddress == 0 || indexAddress == 0) return nullptr;

  Allocator* allocator = get_graphics_allocator();
  BLAS* blas = new_object<BLAS>(allocator);
  if (blas == nullptr) return nullptr;
  blas->mAllocator = allocator;
  blas->mDevice = device;
  blas->mVertexBuffer = vertexBuffer;
  blas->mIndexBuffer = indexBuffer;
  device->mLiveAccelerationStructures.fetch_add(1);  // counted from here so destroy_blas balances it

  blas->mGeometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  VkAccelerationStructureGeometryTrianglesDataKHR& triangles = blas->mGeometry.geometry.triangles;
  triangles = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR};
  triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
  triangles.vertexData.deviceAddress = vertexAddress;
  triangles.vertexStride = vertexStride;
  triangles.maxVertex = maxVertexIndex;
  triangles.indexType = VK_INDEX_TYPE_UINT32;
  triangles.indexData.deviceAddress = indexAddress;
  // Range fields are primitive count, primitive offset, first vertex and transform offset; no
  // transform data is used.
  blas->mRange = {triangleCount, primitiveOffset, firstVertex, 0};
  if (!create_storage(device, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, blas->mGeometry, blas->mBuildInfo, triangleCount,
                      "BLAS BVH", "Scratch Buffer", &blas->mBvhBuffer, &blas->mScratchBuffer, &blas->mHandle)) {
    vk_backend::destroy_blas(blas);
    return nullptr;
  }
  return blas;
}

// ---- TLAS ----

void destroy_tlas(TLAS* tlas) {
  // Also the failure path of create_tlas, so buffers and handle may still be null here.
  if (tlas == nullptr) return;
  GraphicsDevice* device = tlas->mDevice;
  destroy_structure(device, tlas->mHandle);
  vk_backend::destroy_buffer(tlas->mTlasBuffer);
  vk_backend::destroy_buffer(tlas->mScratchBuffer);
  vk_backend::destroy_buffer(tlas->mUploadBuffer);
  vk_backend::destroy_buffer(tlas->mInstanceBuffer);
  device->mLiveAccelerationStructures.fetch_sub(1);
  delete_object(tlas->mAllocator, tlas);
}

TLAS* create_tlas(GraphicsDevice* device, uint32_t instanceCount) {
  if (!device_has_ray_tracing(device, "create_tlas")) return nullptr;
  if (instanceCount == 0) {
    QOR_LOG_ERROR(kTag, "Vulkan API: create_tlas needs at least one instance.");
    return nullptr;
  }
  Allocator* allocator = get_graphics_allocator();
  // TLAS takes the allocator in its constructor because its instance vector needs it.
  TLAS* tlas = new_object<TLAS>(allocator, allocator);
  if (tlas == nullptr) return nullptr;
  tlas->mDevice = device;
  device->mLiveAccelerationStructures.fetch_add(1);
  // Each instance record is 64 bytes, so 4 instances take 256 bytes in both the upload buffer and
  // the instance buffer.
  const uint64_t bytes = uint64_t(instanceCount) * sizeof(VkAccelerationStructureInstanceKHR);
  bool ok = tlas->mInstances.resize(instanceCount);
  // Zeroing leaves every instance with a null BLAS reference and a zero transform until the
  // setters write it.
  if (ok) std::memset(tlas->mInstances.data(), 0, bytes);
  if (ok) {
    tlas->mUploadBuffer = vk_backend::create_buffer(device, bytes, 64, EBufferType::Upload, 0, "Instance Buffer Upload");
    tlas->mInstanceBuffer =
        vk_backend::create_buffer(device, bytes, 64, EBufferType::DeviceLocal, kStructureBufferFlags, "Instance Buffer RT");
    ok = tlas->mUploadBuffer != nullptr && tlas->mInstanceBuffer != nullptr;
  }
  // The chain of ok steps means any earlier failure skips the geometry setup and ends in
  // destroy_tlas through the else branch.
  const uint64_t instanceAddress = ok ? get_buffer_device_address(tlas->mInstanceBuffer) : 0;
  if (instanceAddress != 0) {
    tlas->mGeometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    VkAccelerationStructureGeometryInstancesDataKHR& instances = tlas->mGeometry.geometry.instances;
    instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR};
    instances.arrayOfPointers = VK_FALSE;
    instances.data.deviceAddress = instanceAddress;
    // A TLAS is built over all instanceCount instances from offset 0, whether or not each one was
    // set.
    tlas->mRange = {instanceCount, 0, 0, 0};
    ok = create_storage(device, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, tlas->mGeometry, tlas->mBuildInfo, instanceCount,
                        "TLAS", "TLAS Scratch Buffer", &tlas->mTlasBuffer, &tlas->mScratchBuffer, &tlas->mHandle);
  } else {
    ok = false;
  }
  if (!ok) {
    vk_backend::destroy_tlas(tlas);
    return nullptr;
  }
  return tlas;
}

// Overwrites the custom index, mask, shader binding table offset and flags along with the
// reference, and leaves the transform as it is. Mask 0xFF includes the instance for any ray mask.
void set_tlas_instance_blas(TLAS* tlas, uint32_t index, BLAS* blas) {
  if (!instance_in_range(tlas, index, "set_tlas_instance_blas")) return;
  if (blas == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: set_tlas_instance_blas needs a BLAS.");
    return;
  }
  VkAccelerationStructureInstanceKHR& instance = tlas->mInstances[index];
  instance.instanceCustomIndex = 0;
  instance.mask = 0xFF;
  instance.instanceShaderBindingTableRecordOffset = 0;
  instance.flags = kInstanceForceOpaque;
  instance.accelerationStructureReference = get_blas_device_address(blas);
}

// Writes only the transform, so it can come before or after set_tlas_instance_blas.
void set_tlas_instance(TLAS* tlas, uint32_t index, const float4x4* transform) {
  if (!instance_in_range(tlas, index, "set_tlas_instance")) return;
  if (transform == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: set_tlas_instance needs a transform.");
    return;
  }
  tlas->mInstances[index].transform = to_instance_transform(*transform);
}

// CPU writes reach the GPU only in two steps: this call fills the upload buffer, and the next
// cmdb_build_tlas or cmdb_build_tlases records the copy into the instance buffer.
void upload_tlas_instances(TLAS* tlas) {
  if (tlas == nullptr) return;
  void* mapped = vk_backend::map_buffer(tlas->mUploadBuffer);
  if (!QOR_ASSERT_MSG(mapped != nullptr, "Vulkan API: Failed to map memory.")) return;
  std::memcpy(mapped, tlas->mInstances.data(), uint64_t(tlas->mInstances.size()) * sizeof(VkAccelerationStructureInstanceKHR));
  vk_backend::unmap_buffer(tlas->mUploadBuffer);
  // Another upload before the next build just overwrites the upload buffer; one copy then carries
  // the latest instances.
  tlas->mPendingCopy = true;
}

GraphicsBuffer* get_tlas_instance_buffer(TLAS* tlas) { return tlas == nullptr ? nullptr : tlas->mInstanceBuffer; }

// ---- Builds ----

void cmdb_build_blas(CommandBuffer* cmd, BLAS* blas) { record_builds(cmd, &blas, 1, "cmdb_build_blas"); }

void cmdb_build_blases(CommandBuffer* cmd, BLAS** blases, uint32_t count) {
  record_builds(cmd, blases, count, "cmdb_build_blases");
}

// The pending copy is recorded before the build, so the build reads the instances that were just
// uploaded; invalid arguments skip the copy and are reported by record_builds.
void cmdb_build_tlas(CommandBuffer* cmd, TLAS* tlas) {
  if (cmd != nullptr && tlas != nullptr) copy_pending_instances(cmd, tlas);
  record_builds(cmd, &tlas, 1, "cmdb_build_tlas");
}

// Copies are recorded only when the whole batch is valid, so a batch with a null entry records
// neither copies nor builds.
void cmdb_build_tlases(CommandBuffer* cmd, TLAS** tlases, uint32_t count) {
  if (count == 0) return;
  bool complete = cmd != nullptr && tlases != nullptr;
  for (uint32_t i = 0; complete && i < count; ++i) complete = tlases[i] != nullptr;
  if (complete)
    for (uint32_t i = 0; i < count; ++i) copy_pending_instances(cmd, tlases[i]);
  record_builds(cmd, tlases, count, "cmdb_build_tlases");
}

}  // namespace qor::vk_backend
