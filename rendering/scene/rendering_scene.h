// RenderingScene: the GPU form of a SceneInstance. Every instance's geometry is merged into shared buffers
// ("Vertices" in 128-vertex blocks, "Meshlets" as 64-triangle meshlets of global indices), with one GPUInstance
// per drawn meshlet, one GPUEntity per instance record and one GPUMaterial per (material, override) pair; one
// BLAS per distinct mesh and per deformable instance, one TLAS over the entities (TLAS instance k = entity k).
// Per frame: update (transforms, materials, lights, cameras), uploads through the one "Upload Buffer", the
// deformation passes (shaders 12 to 15) and the rebuild of the deformable BLASes and the TLAS.
//
// Rules of use: main thread only, with the asset database and the shader library up. Order: construct,
// startup; per scene clear, build, upload, then the per-frame calls; clear on unload; shutdown, destroy.
// upload submits and waits; the per-frame calls record into the caller's command buffer. Failures are
// reported through the assertion path and the work goes on: a mesh that is not Ready contributes no geometry,
// a material that is not Ready packs the default material, material id 0 packs the default material (never
// index 0xFFFFFFFF). All byte sizes are computed in 64 bits; a scene whose buffers would pass 32-bit counts, or
// whose storage buffers or dispatches would pass the device's limits (scene_device_limits.h), is refused at
// upload (reported), never written past.
#pragma once

#include <cstddef>
#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "importers/mesh_asset.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/gpu_scene_records.h"
#include "shaders/shader_ids.h"

namespace qor {

class AssetDB;
class SceneInstance;
class TransientPool;
struct InstanceNode;

// The rendering scene's compute shaders, one list (manifest id, member).
#define QOR_RENDERING_SCENE_SHADERS(X)                     \
  X(shaders::connectivity_clear, mConnectivityClearShader) \
  X(shaders::connectivity_build, mConnectivityBuildShader) \
  X(shaders::deform_schedule_reset, mScheduleResetShader)  \
  X(shaders::deform_schedule, mScheduleShader)             \
  X(shaders::deform_meshlet, mDeformMeshletShader)         \
  X(shaders::deform_vertex, mDeformVertexShader)
static_assert(shaders::connectivity_clear == 10 && shaders::deform_vertex == 15, "the scene's shaders are ids 10 to 15");

inline constexpr uint32_t kVertexBlockSize = 128;
inline constexpr uint32_t kMeshletTriangles = 64;
inline constexpr uint32_t kMeshletIndexCount = 192;
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// One per drawn meshlet (20 bytes, "_InstanceBuffer").
struct GPUInstance {
  uint32_t entity;
  uint32_t meshlet;   // its indices start at uint32 192 x meshlet of "Meshlets"
  uint32_t material;  // index of its GPUMaterial
  uint32_t flags;     // 0: double-sided; 1: clipping; 2: transparent
  uint32_t reserved;  // 0
};
static_assert(sizeof(GPUInstance) == 20, "GPUInstance layout");

// One per instance record (176 bytes, "_EntityBuffer"). A new record has bytes 0-159 zero, 160-175 all ones.
struct GPUEntity {
  float4x4 world{};         // row-major, row vectors, translation in the last row
  float4x4 worldInverse{};  // zero matrix when world is singular
  float3 scale{};
  uint32_t deformable = 0;
  uint32_t meshAssetLow = 0;   // static: low half of the mesh id; deformable: vertex count
  uint32_t meshAssetHigh = 0;  // static: high half of the mesh id; deformable: triangle count
  uint32_t activeTriangleCount = 0;
  uint32_t reserved = 0;
  uint32_t meshletCount = kNoIndex;
  uint32_t firstInstance = kNoIndex;
  uint32_t vertexBlockCount = kNoIndex;
  uint32_t firstVertexBlock = kNoIndex;

  uint64_t mesh_asset() const { return uint64_t(meshAssetHigh) << 32 | meshAssetLow; }
  void set_mesh_asset(uint64_t id) {
    meshAssetLow = uint32_t(id);
    meshAssetHigh = uint32_t(id >> 32);
  }
  uint32_t vertex_count() const { return meshAssetLow; }
  uint32_t triangle_count() const { return meshAssetHigh; }
};
static_assert(sizeof(GPUEntity) == 176 && offsetof(GPUEntity, scale) == 128 && offsetof(GPUEntity, deformable) == 140 &&
                  offsetof(GPUEntity, meshAssetLow) == 144 && offsetof(GPUEntity, activeTriangleCount) == 152 &&
                  offsetof(GPUEntity, meshletCount) == 160 && offsetof(GPUEntity, firstVertexBlock) == 172,
              "GPUEntity layout");

// The inputs of an entity's transform: world = float4x4_from_trs (position, rotation, scale).
struct EntityPose {
  float3 position{};
  quaternion rotation{};
  float3 scale{};
};

// One per distinct mesh (and a temporary one per deformable instance).
struct SceneMesh {
  explicit SceneMesh(Allocator* allocator) : meshletSubmeshes(allocator) {}
  AssetId meshAsset = 0;
  uint32_t meshletCount = 0;
  uint32_t vertexBlockCount = 0;
  uint32_t vertexCount = 0;
  uint32_t firstMeshlet = 0;
  uint32_t firstVertexBlock = 0;
  Vector<uint32_t> meshletSubmeshes;  // submesh of each meshlet, in order
  uint32_t blasIndex = kNoIndex;
};

// The BLAS and TLAS lists, and the dynamic set rebuilt every frame.
class AccelerationStructures {
 public:
  enum EBuildFlags : uint32_t { kAllBlases = 1, kDynamicBlases = 2, kTlases = 4 };

  explicit AccelerationStructures(Allocator* allocator);
  ~AccelerationStructures() = default;
  AccelerationStructures(const AccelerationStructures&) = delete;
  AccelerationStructures& operator=(const AccelerationStructures&) = delete;

  void startup(GraphicsDevice* device) { mDevice = device; }
  // create_blas with the highest vertex index the indices address (`maxVertexIndex`); kNoIndex on failure.
  uint32_t add_blas(GraphicsBuffer* vertices, uint32_t maxVertexIndex, GraphicsBuffer* indices,
                    uint32_t triangleCount, uint32_t indexByteOffset);
  uint32_t add_tlas(uint32_t instanceCount);
  void set_dynamic(uint32_t blasIndex, bool on);
  void set_instance_blas(uint32_t tlasIndex, uint32_t instance, uint32_t blasIndex);
  void set_instance(uint32_t tlasIndex, uint32_t instance, const GPUEntity& entity);
  void upload_instances(uint32_t tlasIndex);
  void build(CommandBuffer* cmd, uint32_t flags);
  void release();
  void shutdown() {
    release();
    mDevice = nullptr;
  }

  uint32_t blas_count() const { return mBlases.size(); }
  uint32_t tlas_count() const { return mTlases.size(); }
  uint32_t dynamic_count() const { return mDynamic.size(); }
  BLAS* blas(uint32_t index) const { return index < mBlases.size() ? mBlases[index] : nullptr; }
  TLAS* tlas(uint32_t index) const { return index < mTlases.size() ? mTlases[index] : nullptr; }
  bool is_dynamic(uint32_t blasIndex) const;

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  HashMap<BLAS*, uint32_t> mDynamicPositions;
  Vector<BLAS*> mDynamic;
  Vector<BLAS*> mBlases;
  Vector<TLAS*> mTlases;
};

class RenderingScene {
 public:
  static constexpr uint32_t kMaterialBytes = 64;
  static constexpr uint32_t kEntityBytes = 176;

  explicit RenderingScene(Allocator* allocator);
  ~RenderingScene();
  RenderingScene(const RenderingScene&) = delete;
  RenderingScene& operator=(const RenderingScene&) = delete;

  void startup(GraphicsDevice* device);
  void shutdown();
  void clear();
  void build(const SceneInstance& scene);
  // Creates and fills the GPU buffers and acceleration structures, builds the connectivity and uploads the
  // textures; submits on `queue` and waits after each step. False (reported) when the scene's buffers cannot
  // be made or the GPU did not run a submission; the steps after a failed submission are not attempted, and
  // `clear` releases what was made.
  bool upload(CommandQueue* queue, CommandBuffer* cmd);
  void build_connectivity(CommandBuffer* cmd);

  // Per frame.
  void update(const SceneInstance& scene, bool transforms);
  void update_material(AssetId material, AssetId override_);
  void upload_entities(CommandBuffer* cmd);
  void upload_scene_records(CommandBuffer* cmd);
  void update_geometry(CommandBuffer* cmd, TransientPool& pool);
  void build_acceleration_structures(CommandBuffer* cmd);

  // Counts.
  uint32_t entity_count() const { return mEntities.size(); }
  uint32_t instance_count() const { return mInstances.size(); }
  uint32_t vertex_count() const { return mVertices.size(); }
  uint32_t material_count() const { return mMaterials.size(); }
  uint32_t meshlet_count() const { return mMeshletIndices.size() / kMeshletIndexCount; }
  bool has_deformables() const { return mHasDeformables != 0; }
  TLAS* tlas() const { return mAccelerationStructures.tlas(0); }
  // The entity of an instance record; kNoIndex when it has none.
  uint32_t entity_of(const InstanceNode* node) const;
  const SceneMesh* find_mesh(AssetId id) const { return mMeshes.find_value(id); }
  // Bytes of "Upload Buffer": 80 V + 176 E + 64 M + 20 I + 4 X, in 64 bits.
  uint64_t upload_buffer_bytes() const;

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
#define QOR_RENDERING_SCENE_SHADER_MEMBER(id, member) ComputeShader* member = nullptr;
  QOR_RENDERING_SCENE_SHADERS(QOR_RENDERING_SCENE_SHADER_MEMBER)
#undef QOR_RENDERING_SCENE_SHADER_MEMBER
  SceneLights mSceneLights;
  SplatFields mSplatFields;
  CameraSet mCameraSet;
  TextureManager mTextureManager;
  AccelerationStructures mAccelerationStructures;
  VoxelLightField mVoxelLightField;
  HashMap<AssetId, SceneMesh> mMeshes;
  HashMap<uint64_t, uint32_t> mMaterialIndices;
  HashMap<const InstanceNode*, uint32_t> mEntityIndices;
  // Per entity: the instance record it was built from and the pose its transform was last computed from
  // (the CPU copy's world, worldInverse and scale are written by `update` alone, so an unchanged pose keeps them).
  Vector<const InstanceNode*> mEntityNodes;
  Vector<EntityPose> mEntityPoses;
  // Per material record: the `update` call that last repacked it, so a pair shared by many instances is
  // repacked once per call.
  Vector<uint32_t> mMaterialStamps;
  uint32_t mUpdateStamp = 0;
  uint8_t mHasDeformables = 0;
  AssetId mDefaultSampler = 0;
  Vector<MeshVertex> mVertices;
  Vector<uint32_t> mMeshletIndices;
  Vector<GPUInstance> mInstances;
  Vector<GPUEntity> mEntities;
  Vector<GPUMaterial> mMaterials;
  GraphicsBuffer* mVertexBuffer = nullptr;
  GraphicsBuffer* mMeshletBuffer = nullptr;
  GraphicsBuffer* mConnectivityBuffer = nullptr;
  GraphicsBuffer* mInstanceBuffer = nullptr;
  GraphicsBuffer* mEntityBuffer = nullptr;
  GraphicsBuffer* mMaterialBuffer = nullptr;
  GraphicsBuffer* mUploadBuffer = nullptr;
  GraphicsBuffer* mFaceCounterBuffer = nullptr;

 private:
  uint32_t add_entity(const InstanceNode& node);
  SceneMesh* add_mesh(AssetId id);
  void add_deformable_geometry(const InstanceNode& node, SceneMesh& out);
  uint32_t add_material(AssetId material, AssetId override_);
  // update_material once per `update` call for each record: the pairs of the node's mesh materials (or its
  // override alone), skipping records this call already repacked.
  void update_node_materials(const InstanceNode& node, AssetDB* db);
  void repack_material(uint32_t index, AssetId material, AssetId override_);
  // The material's record (default when absent or not Ready) with the override merged and the sampler set.
  MaterialAsset resolve_material(AssetId material, AssetId override_) const;
  // False (reported) when the GPU did not run the builds.
  bool create_acceleration_structures(CommandQueue* queue, CommandBuffer* cmd);
  void release_shaders();
  void destroy_geometry_buffers();
};

}  // namespace qor
