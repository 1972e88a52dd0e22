// RenderingScene: build of the merged CPU records from a SceneInstance, their upload with the acceleration
// structures and the connectivity, and the per-frame update, uploads, deformation passes and rebuilds.
// Relies on the asset database for mesh and material payloads, the shader library for shaders 10 to 15 and
// the TextureManager for slots. Every count is checked in 64 bits before a Vector grows.
#include "rendering/scene/rendering_scene.h"

#include <cstring>

#include "assets/asset_db.h"
#include "core/hash_combine.h"
#include "core/log.h"
#include "core/matrix.h"
#include "core/singleton.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene_shaders.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

// Tag for every QOR_LOG_ERROR in this file.
constexpr const char* kTag = "RenderingScene";
// Raised through report when build or upload finds data from an earlier build.
constexpr const char* kRebuild = "RenderingScene::build: The rendering scene was rebuild with pre-existing data.";
// The largest count a 32-bit size can hold. Every total is formed in 64 bits and compared with
// this before it is narrowed, so a sum one past 0xFFFFFFFF fails instead of wrapping to 0.
constexpr uint64_t kMaxElements = 0xFFFFFFFFull;

// Sends a message through the assertion macro rather than the log; callers carry on after it.
void report(const char* message) { QOR_ASSERT_MSG(false, message); }

// Ready means a record exists, its status counts as loaded and its payload has data; a loaded
// asset with a null payload is not Ready.
bool is_ready(const AssetInfo* info) {
  return info != nullptr && is_loaded(info->status) && info->payload.data != nullptr;
}

// The mesh payload of a Ready mesh or primitive asset; null otherwise.
const MeshAsset* ready_mesh(AssetDB* db, AssetId id) {
  // Id 0 names no asset, and a missing database yields nothing.
  if (db == nullptr || id == 0) return nullptr;
  const AssetInfo* info = db->get_asset_info(id);
  // A payload smaller than MeshAsset is refused, so the cast below never reads past it.
  if (!is_ready(info) || info->payload.size < sizeof(MeshAsset)) return nullptr;
  return static_cast<const MeshAsset*>(info->payload.data);
}

// The inverse is stored next to the matrix, and the scale is kept apart as well.
void fill_transform(GPUEntity& e, const InstanceNode& node) {
  e.world = float4x4_from_trs(node.position, node.rotation, node.scale);
  e.worldInverse = inverse(e.world);
  e.scale = node.scale;
}

// The three inputs fill_transform reads, stored so that update can tell whether they changed.
EntityPose pose_of(const InstanceNode& node) { return {node.position, node.rotation, node.scale}; }

// Bit-for-bit equality: the transform is a pure function of these bits (NaN and -0 included).
bool same_pose(const EntityPose& p, const InstanceNode& node) {
  // memcmp instead of ==: a NaN component matches itself and does not force a recompute on every
  // call, while a switch between -0 and +0 does force one.
  return std::memcmp(&p.position, &node.position, sizeof(float3)) == 0 &&
         std::memcmp(&p.rotation, &node.rotation, sizeof(quaternion)) == 0 &&
         std::memcmp(&p.scale, &node.scale, sizeof(float3)) == 0;
}

// Sidedness sits at bit 0, clipping from bit 1 and opacity from bit 2 of the instance flags.
uint32_t instance_flags(const GPUMaterial& m) {
  return m.sidedness() | m.clipping() << 1 | m.opacity() << 2;
}

// Room for `extra` more elements without a reallocation inside a loop; false when the storage cannot grow.
template <typename T>
bool reserve_more(Vector<T>& v, uint64_t extra) {
  // With size 10 and extra 5, a capacity of 16 needs nothing and a capacity of 12 grows to exactly
  // 15. The 64-bit sum keeps size + extra from wrapping before the check against kMaxElements.
  const uint64_t need = uint64_t(v.size()) + extra;
  if (need > kMaxElements) return false;
  return need <= v.capacity() || v.grow(uint32_t(need));
}

// The pointer is cleared even when it was already null, so a second call does nothing.
void destroy_and_null(GraphicsBuffer*& buffer) {
  if (buffer != nullptr) destroy_buffer(buffer);
  buffer = nullptr;
}

}  // namespace

// ---- AccelerationStructures ----

AccelerationStructures::AccelerationStructures(Allocator* allocator)
    : mAllocator(allocator), mDynamicPositions(allocator), mDynamic(allocator), mBlases(allocator), mTlases(allocator) {}

// Creates a BLAS over a range of the shared vertex and index buffers, using the MeshVertex stride,
// and returns its position in mBlases, or kNoIndex when creation or the append fails.
uint32_t AccelerationStructures::add_blas(GraphicsBuffer* vertices, uint32_t maxVertexIndex, GraphicsBuffer* indices,
                                          uint32_t triangleCount, uint32_t indexByteOffset) {
  BLAS* blas = create_blas(mDevice, vertices, maxVertexIndex, 0, indices, triangleCount, indexByteOffset,
                           sizeof(MeshVertex));
  if (blas == nullptr) return kNoIndex;  // reported by the backend
  // A structure that cannot be listed is destroyed here, because release frees only what mBlases
  // holds.
  if (!mBlases.push_back(blas)) {
    destroy_blas(blas);
    return kNoIndex;
  }
  return mBlases.size() - 1;
}

// The same pattern as add_blas, for a TLAS with room for instanceCount instances.
uint32_t AccelerationStructures::add_tlas(uint32_t instanceCount) {
  TLAS* tlas = create_tlas(mDevice, instanceCount);
  if (tlas == nullptr) return kNoIndex;
  if (!mTlases.push_back(tlas)) {
    destroy_tlas(tlas);
    return kNoIndex;
  }
  return mTlases.size() - 1;
}

// Membership in mDynamicPositions decides; a null structure is never dynamic.
bool AccelerationStructures::is_dynamic(uint32_t blasIndex) const {
  BLAS* b = blas(blasIndex);
  return b != nullptr && mDynamicPositions.find_value(b) != nullptr;
}

// mDynamic is the dense list that build hands to the backend, and mDynamicPositions maps each
// listed BLAS to its index there; the two must change together.
void AccelerationStructures::set_dynamic(uint32_t blasIndex, bool on) {
  if (!QOR_ASSERT(blasIndex < mBlases.size())) return;
  BLAS* b = mBlases[blasIndex];
  uint32_t* position = mDynamicPositions.find_value(b);
  if (on) {
    // Already listed, so no duplicate entry is made.
    if (position != nullptr) return;
    if (!mDynamic.push_back(b)) {
      QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for the dynamic BLAS list.");
      return;
    }
    // The list entry is made first, so a failed map insert pops it again and the two stay in step.
    uint32_t* slot = mDynamicPositions.try_find_or_insert(b);
    if (slot == nullptr) {
      QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for the dynamic BLAS list.");
      mDynamic.shrink(mDynamic.size() - 1);
      return;
    }
    *slot = mDynamic.size() - 1;
    return;
  }
  // Not listed, so there is nothing to remove.
  if (position == nullptr) return;
  // Swap-remove: the last entry takes the removed one's place. With [A, B, C], removing A puts C
  // at 0, sets C's position to 0 and leaves [C, B]; when the removed entry is itself last, it
  // overwrites itself before the shrink and the erase.
  const uint32_t at = *position;
  BLAS* last = mDynamic.back();
  mDynamic[at] = last;
  *mDynamicPositions.find_value(last) = at;  // every listed structure has its position
  mDynamic.shrink(mDynamic.size() - 1);
  // Erased after the position update above, so removing the last entry leaves no position behind
  // for it.
  mDynamicPositions.erase(b);
}

// Both indices are asserted before the backend sees the pointers.
void AccelerationStructures::set_instance_blas(uint32_t tlasIndex, uint32_t instance, uint32_t blasIndex) {
  if (!QOR_ASSERT(tlasIndex < mTlases.size()) || !QOR_ASSERT(blasIndex < mBlases.size())) return;
  set_tlas_instance_blas(mTlases[tlasIndex], instance, mBlases[blasIndex]);
}

// Only the entity's world matrix goes into the TLAS instance.
void AccelerationStructures::set_instance(uint32_t tlasIndex, uint32_t instance, const GPUEntity& entity) {
  if (!QOR_ASSERT(tlasIndex < mTlases.size())) return;
  set_tlas_instance(mTlases[tlasIndex], instance, &entity.world);
}

void AccelerationStructures::upload_instances(uint32_t tlasIndex) {
  if (!QOR_ASSERT(tlasIndex < mTlases.size())) return;
  upload_tlas_instances(mTlases[tlasIndex]);
}

// kAllBlases includes the dynamic BLASes, so when both bits are set the dynamic list is not built
// a second time. TLASes are recorded after the BLASes they reference.
void AccelerationStructures::build(CommandBuffer* cmd, uint32_t flags) {
  if ((flags & kAllBlases) != 0) {
    if (!mBlases.empty()) cmdb_build_blases(cmd, mBlases.data(), mBlases.size());
  } else if ((flags & kDynamicBlases) != 0) {
    if (!mDynamic.empty()) cmdb_build_blases(cmd, mDynamic.data(), mDynamic.size());
  }
  if ((flags & kTlases) != 0 && !mTlases.empty()) cmdb_build_tlases(cmd, mTlases.data(), mTlases.size());
}

// The dynamic list and its map are emptied before the structures are destroyed, so neither holds a
// freed pointer.
void AccelerationStructures::release() {
  mDynamic.shrink(0);
  mDynamicPositions.clear();
  for (BLAS* b : mBlases) destroy_blas(b);
  for (TLAS* t : mTlases) destroy_tlas(t);
  mBlases.shrink(0);
  mTlases.shrink(0);
}

// ---- RenderingScene: life cycle ----

RenderingScene::RenderingScene(Allocator* allocator)
    : mAllocator(allocator),
      mSceneLights(allocator),
      mSplatFields(allocator),
      mCameraSet(allocator),
      mTextureManager(allocator),
      mAccelerationStructures(allocator),
      mVoxelLightField(allocator),
      mMeshes(allocator),
      mMaterialIndices(allocator),
      mEntityIndices(allocator),
      mEntityNodes(allocator),
      mEntityPoses(allocator),
      mMaterialStamps(allocator),
      mVertices(allocator),
      mMeshletIndices(allocator),
      mInstances(allocator),
      mEntities(allocator),
      mMaterials(allocator) {}

RenderingScene::~RenderingScene() = default;

// Without a device, nothing is started.
void RenderingScene::startup(GraphicsDevice* device) {
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "RenderingScene: startup needs a device.");
    return;
  }
  mDevice = device;
  mSceneLights.startup(device);
  mCameraSet.startup(device);
  mSplatFields.startup(device);
  mTextureManager.set_device(device);
  mAccelerationStructures.startup(device);
  mVoxelLightField.startup(device);
  if (AssetDB* db = AssetDB::get()) {
    // The default sampler is requested first and must take bindless slot 0; any other slot means a
    // sampler was registered earlier.
    mDefaultSampler = db->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
    if (mTextureManager.sampler_slot(mDefaultSampler) != 0)
      report("RenderingScene: A sampler was already present in the bindless list.");
  }
  // Shaders from an earlier startup are destroyed before new ones are made.
  release_shaders();
  // Without a shader library no shader is created, and the passes that need one are skipped later.
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
  if (library == nullptr) return;
// Expands once per entry of QOR_RENDERING_SCENE_SHADERS; an id the library lacks leaves its member
// null.
#define QOR_RENDERING_SCENE_CREATE_SHADER(id, member)            \
  if (const ShaderEntry* entry = library->get_shader(id)) member = create_compute_shader(device, entry);
  QOR_RENDERING_SCENE_SHADERS(QOR_RENDERING_SCENE_CREATE_SHADER)
#undef QOR_RENDERING_SCENE_CREATE_SHADER
}

// Each shader is destroyed only if it was made, and its member is nulled, so a second call does
// nothing.
void RenderingScene::release_shaders() {
#define QOR_RENDERING_SCENE_RELEASE_SHADER(id, member) \
  if (member != nullptr) destroy_compute_shader(member); \
  member = nullptr;
  QOR_RENDERING_SCENE_SHADERS(QOR_RENDERING_SCENE_RELEASE_SHADER)
#undef QOR_RENDERING_SCENE_RELEASE_SHADER
}

// Each buffer is checked and nulled on its own.
void RenderingScene::destroy_geometry_buffers() {
  // Every buffer on its own: a scene whose entities have no geometry has "Entities" without "Vertices".
  destroy_and_null(mVertexBuffer);
  destroy_and_null(mMeshletBuffer);
  destroy_and_null(mConnectivityBuffer);
  destroy_and_null(mFaceCounterBuffer);
  destroy_and_null(mInstanceBuffer);
  destroy_and_null(mEntityBuffer);
  destroy_and_null(mMaterialBuffer);
}

// Empties the CPU records and maps, then frees every GPU object a build or upload made. The
// device, the default sampler and the shaders stay, so build and upload can run again.
void RenderingScene::clear() {
  mMeshes.clear();
  mMaterialIndices.clear();
  mEntityIndices.clear();
  mTextureManager.clear();
  mSceneLights.clear();
  mCameraSet.clear();
  mHasDeformables = 0;
  mVertices.shrink(0);
  mMeshletIndices.shrink(0);
  mInstances.shrink(0);
  mEntities.shrink(0);
  mMaterials.shrink(0);
  mEntityNodes.shrink(0);
  mEntityPoses.shrink(0);
  mMaterialStamps.shrink(0);

  destroy_geometry_buffers();
  mTextureManager.release();
  mSceneLights.release();
  mCameraSet.release_buffers();
  mSplatFields.release();
  mAccelerationStructures.release();
  mVoxelLightField.release();
  // The staging buffer is not among the geometry buffers and is freed on its own.
  destroy_and_null(mUploadBuffer);
}

// After clear, the sampler asset is released and the subsystems shut down; with mDevice null,
// upload refuses to run.
void RenderingScene::shutdown() {
  clear();
  if (mDefaultSampler != 0) {
    if (AssetDB* db = AssetDB::get()) db->release_asset(mDefaultSampler, true);
  }
  mDefaultSampler = 0;
  release_shaders();
  mAccelerationStructures.shutdown();
  mTextureManager.shutdown();
  mVoxelLightField.shutdown();
  mSceneLights.shutdown();
  mCameraSet.shutdown();
  mSplatFields.release();
  mDevice = nullptr;
}

// ---- Build ----

void RenderingScene::build(const SceneInstance& scene) {
  // A second build without clear is reported but still appends, so entity indices continue after
  // the earlier ones.
  if (!mEntities.empty()) report(kRebuild);
  // The four subsystems build from the scene first; their results do not stop the entity build.
  mSceneLights.build(scene, mTextureManager);
  mCameraSet.build(scene, mTextureManager);
  mSplatFields.build(scene);
  mVoxelLightField.build(scene);
  const uint32_t first = mEntities.size();
  // The new total is formed in 64 bits: 0xFFFFFFF0 existing entities plus 32 instances exceed
  // kMaxElements and fail instead of wrapping.
  const uint64_t count = uint64_t(first) + scene.instance_count();
  // The three lists grow together, and a failure shrinks all of them back to first, so entity k
  // always has a record, a node and a pose.
  if (count > kMaxElements || !mEntities.resize(uint32_t(count)) || !mEntityNodes.resize(uint32_t(count)) ||
      !mEntityPoses.resize(uint32_t(count))) {
    QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for %u entities.", scene.instance_count());
    mEntities.shrink(first);
    mEntityNodes.shrink(first);
    mEntityPoses.shrink(first);
    return;
  }
  // A null node pointer marks a record no entity has filled, so the fast path in update never
  // matches it.
  for (uint32_t k = first; k < uint32_t(count); ++k) mEntityNodes[k] = nullptr;
  // Null instances are skipped and take no entity index, so the entities after one shift down a
  // place.
  for (uint32_t i = 0; i < scene.instance_count(); ++i) {
    const InstanceNode* node = scene.instance(i);
    if (node != nullptr) add_entity(*node);
  }
}

// kNoIndex when the node was never added.
uint32_t RenderingScene::entity_of(const InstanceNode* node) const {
  const uint32_t* k = mEntityIndices.find_value(node);
  return k != nullptr ? *k : kNoIndex;
}

// Entity indices are handed out in the order nodes are first inserted, k = map size - 1, so a node
// added twice reuses its entity and record.
uint32_t RenderingScene::add_entity(const InstanceNode& node) {
  uint32_t k = entity_of(&node);
  if (k == kNoIndex) {
    uint32_t* slot = mEntityIndices.try_find_or_insert(&node);
    if (slot == nullptr) {
      QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for the entity map.");
      return kNoIndex;
    }
    k = mEntityIndices.size() - 1;
    *slot = k;
  }
  // An index past the resized records means the lists were not sized by build; the map entry
  // stays.
  if (!QOR_ASSERT(k < mEntities.size())) return k;

  // A deformable entity gets its own geometry range each time, while static entities share one
  // SceneMesh per mesh asset.
  SceneMesh deformable(mAllocator);
  const SceneMesh* g = nullptr;
  if (node.dynamic == 1) {
    add_deformable_geometry(node, deformable);
    g = &deformable;
  } else {
    g = add_mesh(node.meshAsset);
  }
  // Without geometry, the entity points at the current end of the merged lists with zero counts.
  SceneMesh empty(mAllocator);
  if (g == nullptr) {
    empty.firstVertexBlock = mVertices.size() / kVertexBlockSize;
    empty.firstMeshlet = meshlet_count();
    g = &empty;
  }

  GPUEntity& e = mEntities[k];
  e.deformable = node.dynamic == 1 ? 1u : 0u;
  if (e.deformable != 0) {
    // A deformable entity stores its vertex and triangle counts in the two mesh-asset words
    // instead of an asset id, and starts with all its triangles active.
    e.meshAssetLow = node.numVertices;
    e.meshAssetHigh = node.numTriangles;
    e.activeTriangleCount = node.numTriangles;
  } else {
    e.set_mesh_asset(node.meshAsset);
    e.activeTriangleCount = 0;
  }
  e.reserved = 0;
  fill_transform(e, node);
  mEntityNodes[k] = &node;
  // The pose is stored with the node, so update recomputes the matrices only when these bits
  // change.
  mEntityPoses[k] = pose_of(node);
  e.meshletCount = g->meshletCount;
  // The entity's instances are appended from here on, one per meshlet.
  e.firstInstance = mInstances.size();
  e.vertexBlockCount = g->vertexBlockCount;
  e.firstVertexBlock = g->firstVertexBlock;

  // Only Ready static meshes supply per-submesh materials; a deformable entity uses the node's
  // override as its material.
  const MeshAsset* mesh = e.deformable != 0 ? nullptr : ready_mesh(AssetDB::get(), node.meshAsset);
  // Room for every meshlet is made at once; on failure the entity keeps no instances.
  if (!reserve_more(mInstances, g->meshletCount)) {
    QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for %u instances.", g->meshletCount);
    e.meshletCount = 0;
    return k;
  }
  for (uint32_t i = 0; i < g->meshletCount; ++i) {
    AssetId material = node.materialOverride, override_ = 0;
    if (e.deformable == 0) {
      const uint32_t s = g->meshletSubmeshes[i];
      // A submesh without a material entry gets id 0, and so the default record.
      material = mesh != nullptr && s < mesh->mMaterials.size() ? mesh->mMaterials[s] : 0;
      override_ = node.materialOverride;
    }
    // For a static mesh, the node's override is merged into each submesh material; for a
    // deformable entity, the override itself is the material, with no further override.
    const uint32_t m = add_material(material, override_);
    // Room was made above, so the append cannot fail; a material without a record draws nothing further.
    if (m == kNoIndex || !mInstances.push_back(GPUInstance{k, g->firstMeshlet + i, m, instance_flags(mMaterials[m]), 0u})) {
      QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for the instances of entity %u.", k);
      // The count shrinks to the instances actually made, so the entity never names an instance
      // that does not exist.
      e.meshletCount = i;
      break;
    }
  }
  return k;
}

// Merges a mesh into the shared lists once per asset id and returns its cached record; a null
// result means only that the map could not take the entry.
SceneMesh* RenderingScene::add_mesh(AssetId id) {
  if (SceneMesh* found = mMeshes.find_value(id)) return found;
  const MeshAsset* mesh = ready_mesh(AssetDB::get(), id);
  SceneMesh* s = mMeshes.try_find_or_insert(id);
  if (s == nullptr) return nullptr;
  s->meshAsset = id;
  // The mesh's geometry starts at the current end; vertices are always appended in whole blocks,
  // so this division is exact.
  s->firstVertexBlock = mVertices.size() / kVertexBlockSize;
  s->firstMeshlet = meshlet_count();
  if (mesh == nullptr) {
    // Not Ready: entered with no geometry, so its instances draw nothing and it is reported once.
    report("Rendering Scene: Failed to fetch mesh.");
    return s;
  }

  const uint32_t n = mesh->mVertices.size();
  // Vertices round up to whole blocks: with block size B, B + 1 vertices take 2 blocks.
  const uint64_t blocks = (uint64_t(n) + kVertexBlockSize - 1) / kVertexBlockSize;
  uint64_t meshlets = 0;
  // Each submesh rounds up to whole meshlets on its own, so two partial submeshes take two
  // meshlets, not one.
  for (const SubmeshRange& r : mesh->mSubmeshes) meshlets += (uint64_t(r.count) + kMeshletTriangles - 1) / kMeshletTriangles;
  const uint64_t V = mVertices.size(), X = mMeshletIndices.size();
  const uint64_t newV = V + blocks * kVertexBlockSize, newX = X + meshlets * kMeshletIndexCount;
  // All three sizes are checked in 64 bits before anything grows. On failure everything shrinks
  // back, and the mesh stays in the map with no geometry.
  if (newV > kMaxElements || newX > kMaxElements || !mVertices.resize(uint32_t(newV)) ||
      !mMeshletIndices.resize(uint32_t(newX)) || !s->meshletSubmeshes.resize(uint32_t(meshlets))) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The merged buffers cannot hold the mesh (%u vertices, %llu meshlets).", n,
                  static_cast<unsigned long long>(meshlets));
    mVertices.shrink(uint32_t(V));
    mMeshletIndices.shrink(uint32_t(X));
    s->meshletSubmeshes.shrink(0);
    return s;
  }
  // Vertices are copied into the front of the reserved blocks; the rest of the last block stays as
  // resize left it.
  if (n > 0) std::memcpy(static_cast<void*>(mVertices.data() + V), mesh->mVertices.data(), uint64_t(n) * sizeof(MeshVertex));
  s->vertexCount = n;
  s->vertexBlockCount = uint32_t(blocks);

  // Submeshes lie one after the other in the index list; a count that is not a multiple of 64 reserves the
  // rounded-up meshlet count, and indices past the list or the mesh's vertices are left as padding.
  const uint32_t available = mesh->mIndices.size();
  // Read position in the mesh's own index list; it advances by 3t per submesh even when the list
  // is shorter.
  uint64_t source = 0;
  // Write position in the merged index list.
  uint64_t out = X;
  uint32_t meshlet = 0;  // meshletSubmeshes holds one entry per meshlet of the mesh
  bool badIndex = false;
  for (uint32_t sub = 0; sub < mesh->mSubmeshes.size(); ++sub) {
    const uint64_t t = mesh->mSubmeshes[sub].count;
    if (t % kMeshletTriangles != 0) report("Rendering scene: Meshlet packing expected.");
    const uint64_t subMeshlets = (t + kMeshletTriangles - 1) / kMeshletTriangles;
    // Copies 3t indices when the list has them, otherwise whatever remains, otherwise none: with
    // 90 indices left and t = 40, 90 are copied and the rest are padded.
    const uint64_t copy = source + 3 * t <= available ? 3 * t : (source < available ? available - source : 0);
    for (uint64_t j = 0; j < copy; ++j) {
      uint32_t index = mesh->mIndices[uint32_t(source + j)];
      // An index past the mesh's vertices becomes 0, its first vertex, and is reported once after
      // the loop.
      if (index >= n) {
        badIndex = true;
        index = 0;
      }
      // Indices are offset by V so they address the merged vertex list; structures built over the
      // shared buffer rely on this.
      mMeshletIndices[uint32_t(out + j)] = index + uint32_t(V);
    }
    // Padding of a partial meshlet repeats the mesh's first vertex, as the packer's (0, 0, 0) triangles do.
    for (uint64_t j = copy; j < subMeshlets * kMeshletIndexCount; ++j) mMeshletIndices[uint32_t(out + j)] = uint32_t(V);
    source += 3 * t;
    out += subMeshlets * kMeshletIndexCount;
    // Each meshlet records its submesh, so add_entity can find its material.
    for (uint64_t m = 0; m < subMeshlets; ++m) s->meshletSubmeshes[meshlet++] = sub;
  }
  if (badIndex) report("Rendering scene: Mesh index past its vertices.");
  s->meshletCount = uint32_t(meshlets);
  return s;
}

// Reserves room for a deformable mesh's vertices and meshlets from the node's counts, without
// writing any geometry.
void RenderingScene::add_deformable_geometry(const InstanceNode& node, SceneMesh& out) {
  const uint64_t V = mVertices.size(), X = mMeshletIndices.size();
  const uint64_t blocks = (uint64_t(node.numVertices) + kVertexBlockSize - 1) / kVertexBlockSize;
  const uint64_t meshlets = (uint64_t(node.numTriangles) + kMeshletTriangles - 1) / kMeshletTriangles;
  // Both start positions are set before the checks, so a failure still leaves an empty range at
  // the current end.
  out.firstVertexBlock = uint32_t(V / kVertexBlockSize);
  out.firstMeshlet = uint32_t(X / kMeshletIndexCount);
  const uint64_t newV = V + blocks * kVertexBlockSize, newX = X + meshlets * kMeshletIndexCount;
  // On failure the counts stay as out was constructed with, and the entity draws no more than
  // that.
  if (newV > kMaxElements || newX > kMaxElements || !mVertices.resize(uint32_t(newV)) ||
      !mMeshletIndices.resize(uint32_t(newX)) || !out.meshletSubmeshes.resize(uint32_t(meshlets))) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The merged buffers cannot hold the deformable mesh (%u vertices, %u triangles).",
                  node.numVertices, node.numTriangles);
    mVertices.shrink(uint32_t(V));
    mMeshletIndices.shrink(uint32_t(X));
    return;
  }
  out.vertexCount = node.numVertices;
  out.vertexBlockCount = uint32_t(blocks);
  out.meshletCount = uint32_t(meshlets);
}

// Starts from a default MaterialAsset, replaces it with the Ready payload, merges the override and
// fills in a missing sampler. A failure at any step is reported, and the values reached so far
// stay.
MaterialAsset RenderingScene::resolve_material(AssetId material, AssetId override_) const {
  MaterialAsset m;
  AssetDB* db = AssetDB::get();
  if (material != 0 && db != nullptr) {
    const AssetInfo* info = db->get_asset_info(material);
    if (is_ready(info) && info->payload.size >= sizeof(MaterialAsset))
      m = *static_cast<const MaterialAsset*>(info->payload.data);
    else
      report("Rendering Scene: Failed to fetch material.");
  }
  if (override_ != 0 && db != nullptr) {
    const AssetPayload* payload = db->get_asset_payload(override_);
    // The override is read through its payload alone; its status is not checked.
    if (payload == nullptr || payload->data == nullptr || payload->size < sizeof(MaterialAsset))
      report("Rendering Scene: Failed to query material override");
    else
      merge_material_override(m, *static_cast<const MaterialAsset*>(payload->data));
  }
  // Sampler 0 means none was chosen, so the scene's default sampler, which holds slot 0, is used.
  if (m.sampler == 0) m.sampler = mDefaultSampler;
  return m;
}

// Returns the index of the single record for a material-and-override pair, packing it on first
// use, or kNoIndex when memory runs out.
uint32_t RenderingScene::add_material(AssetId material, AssetId override_) {
  // Material id 0 (a deformable instance without an override) gets the default material's record, so every
  // GPUInstance names a record that exists.
  const uint64_t key = hash_combine(material, material == 0 ? 0 : override_);
  // On a hit, the pair's record is shared by every instance that uses it.
  if (const uint32_t* index = mMaterialIndices.find_value(key)) return *index;
  const MaterialAsset m = resolve_material(material, material == 0 ? 0 : override_);
  GPUMaterial record{};
  // Texture slots are requested while packing, before the lists are checked for room.
  pack_material(m, request_material_slots(m, mTextureManager), record);
  uint32_t* slot = nullptr;
  // Both lists and the map entry are secured before anything is appended, so a failure leaves all
  // three as they were.
  if (!reserve_more(mMaterialStamps, 1) || !reserve_more(mMaterials, 1) ||
      (slot = mMaterialIndices.try_find_or_insert(key)) == nullptr) {
    QOR_LOG_ERROR(kTag, "RenderingScene: Out of memory for material %llu.", static_cast<unsigned long long>(material));
    return kNoIndex;
  }
  // Both lists have room, so the appends cannot fail.
  const uint32_t index = mMaterials.size();
  *slot = index;
  // A failed append undoes the map entry and both lists, so material, stamp and index stay
  // aligned.
  if (!mMaterials.push_back(record) || !mMaterialStamps.push_back(0)) {
    mMaterialIndices.erase(key);
    mMaterials.shrink(index);
    mMaterialStamps.shrink(index);
    return kNoIndex;
  }
  return index;
}

uint64_t RenderingScene::upload_buffer_bytes() const {
  // Sized to cover the parts the first upload lays end to end: 48 of the 80 bytes per vertex, then
  // 4 per meshlet index, 20 per instance, 176 per entity and 64 per material.
  return 80ull * mVertices.size() + 176ull * mEntities.size() + 64ull * mMaterials.size() + 20ull * mInstances.size() +
         4ull * mMeshletIndices.size();
}

// ---- Upload ----

bool RenderingScene::upload(CommandQueue* queue, CommandBuffer* cmd) {
  // Returns false at the first refused submission. A failed buffer creation is reported, but the
  // later steps still run and the result is false.
  if (mDevice == nullptr || queue == nullptr || cmd == nullptr) {
    QOR_LOG_ERROR(kTag, "RenderingScene: upload needs a started scene, a queue and a command buffer.");
    return false;
  }
  // A second upload without clear is reported; buffers that exist are kept.
  if (mVertexBuffer != nullptr || mUploadBuffer != nullptr) report(kRebuild);

  // Lights, cameras and fields go in their own submission first, so a refused submission stops the
  // upload before any geometry buffer is made.
  begin_command_buffer(cmd);
  mSceneLights.upload(cmd);
  mCameraSet.upload_all(cmd);
  mSplatFields.upload(cmd);
  mVoxelLightField.upload(cmd);
  end_command_buffer(cmd);
  if (!submit_and_wait(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The lights, cameras and fields were not uploaded by the GPU.");
    return false;
  }

  // Set to false only when the scene buffers could not be made.
  bool ok = true;
  const uint64_t V = mVertices.size(), X = mMeshletIndices.size(), I = mInstances.size(), E = mEntities.size(),
                 M = mMaterials.size();
  // Buffers are made only on the first upload of a scene with entities. Later calls reuse them,
  // or, after a failed creation has nulled them all, try again.
  if (E > 0 && mUploadBuffer == nullptr && mEntityBuffer == nullptr) {
    // Every buffer a record set needs, the staging buffer whenever entities exist (the per-frame uploads use it).
    mUploadBuffer = create_buffer(mDevice, upload_buffer_bytes(), 4, EBufferType::Upload, 0, "Upload Buffer");
    // Connectivity takes 32 bytes per vertex, and the face counter 4.
    if (V > 0) {
      mVertexBuffer = create_buffer(mDevice, 48 * V, 48, EBufferType::DeviceLocal,
                                    EBufferFlags::Vertex | EBufferFlags::AccelerationStructureInput, "Vertices");
      mConnectivityBuffer = create_buffer(mDevice, 32 * V, 32, EBufferType::DeviceLocal, 0, "Connectivity");
    }
    // The meshlet list is the index buffer, at 4 bytes per index.
    if (X > 0)
      mMeshletBuffer = create_buffer(mDevice, 4 * X, 4, EBufferType::DeviceLocal,
                                     EBufferFlags::Index | EBufferFlags::AccelerationStructureInput, "Meshlets");
    if (I > 0) mInstanceBuffer = create_buffer(mDevice, 20 * I, 20, EBufferType::DeviceLocal, 0, "Instances");
    mEntityBuffer = create_buffer(mDevice, 176 * E, 176, EBufferType::DeviceLocal, 0, "Entities");
    if (M > 0) mMaterialBuffer = create_buffer(mDevice, 64 * M, 64, EBufferType::DeviceLocal, 0, "Materials");
    if (V > 0) mFaceCounterBuffer = create_buffer(mDevice, 4 * V, 4, EBufferType::DeviceLocal, 0, nullptr);

    // Optional buffers are required only when their count is nonzero; any missing one undoes them
    // all.
    const bool made = mUploadBuffer != nullptr && mEntityBuffer != nullptr &&
                      (V == 0 || (mVertexBuffer != nullptr && mConnectivityBuffer != nullptr && mFaceCounterBuffer != nullptr)) &&
                      (X == 0 || mMeshletBuffer != nullptr) && (I == 0 || mInstanceBuffer != nullptr) &&
                      (M == 0 || mMaterialBuffer != nullptr);
    if (!made) {
      QOR_LOG_ERROR(kTag, "RenderingScene: Failed to create the scene buffers.");
      destroy_geometry_buffers();
      destroy_and_null(mUploadBuffer);
      ok = false;
    } else {
      struct Part {
        const void* data;
        uint64_t bytes;
        GraphicsBuffer* destination;
      };
      // This order fixes the staging offsets: with V = 64 and X = 192, the meshlets start at 48 *
      // 64 = 3072 and the instances at 3072 + 4 * 192 = 3840.
      const Part parts[] = {{mVertices.data(), 48 * V, mVertexBuffer},
                            {mMeshletIndices.data(), 4 * X, mMeshletBuffer},
                            {mInstances.data(), 20 * I, mInstanceBuffer},
                            {mEntities.data(), 176 * E, mEntityBuffer},
                            {mMaterials.data(), 64 * M, mMaterialBuffer}};
      uint64_t offset = 0;
      // Every part is written to the staging buffer before any copy is recorded; the offset
      // advances even for empty parts, which add 0.
      for (const Part& p : parts) {
        if (p.bytes > 0) set_buffer_data(mUploadBuffer, p.data, p.bytes, offset);
        offset += p.bytes;
      }
      begin_command_buffer(cmd);
      offset = 0;
      // One copy per nonempty part, from the offset its data was staged at to offset 0 of its own
      // buffer.
      for (const Part& p : parts) {
        if (p.bytes > 0) cmdb_copy_buffer(cmd, mUploadBuffer, offset, p.destination, 0, p.bytes);
        offset += p.bytes;
      }
      end_command_buffer(cmd);
      // If the copy submission is refused, the buffers stay and the function returns without
      // building structures or connectivity.
      if (!submit_and_wait(queue, cmd)) {
        QOR_LOG_ERROR(kTag, "RenderingScene: The scene buffers were not uploaded by the GPU.");
        return false;
      }
      // Structures are built only when instances exist.
      if (I > 0 && !create_acceleration_structures(queue, cmd)) return false;
    }
  }

  // Connectivity is recorded on every upload; build_connectivity returns early itself when
  // vertices, buffers or shaders are missing.
  begin_command_buffer(cmd);
  build_connectivity(cmd);
  end_command_buffer(cmd);
  if (!submit_and_wait(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The connectivity was not built by the GPU.");
    return false;
  }

  // Textures that cannot be used get placeholders; a false result means the GPU objects were not all made.
  if (!mTextureManager.upload(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The scene's textures were not all uploaded.");
    return false;
  }
  // False here means the scene buffers were not made, even though the remaining steps ran.
  return ok;
}

// Makes one BLAS per mesh with geometry, one per deformable entity marked dynamic, and one TLAS
// with an instance per entity, and builds them all in one submission.
bool RenderingScene::create_acceleration_structures(CommandQueue* queue, CommandBuffer* cmd) {
  // A structure's indices are global, so the highest vertex it may address is its range's last vertex.
  auto add = [&](uint32_t firstVertexBlock, uint32_t vertexCount, uint32_t meshletCount, uint32_t firstMeshlet) {
    // There is nothing to build without vertices or meshlets, and kNoIndex marks that.
    if (vertexCount == 0 || meshletCount == 0) return kNoIndex;
    // With block size B, a range starting at block 2 with 10 vertices may address vertices up to
    // 2B + 9.
    const uint64_t maxVertex = uint64_t(firstVertexBlock) * kVertexBlockSize + vertexCount - 1;
    // Whole meshlets are counted, so padding triangles are part of the structure.
    const uint64_t triangles = uint64_t(meshletCount) * kMeshletTriangles;
    // The offset is in bytes, 4 per index, to the range's first meshlet.
    const uint64_t offset = uint64_t(firstMeshlet) * kMeshletIndexCount * 4;
    // Any of these values past 32 bits leaves the range without a structure.
    if (maxVertex > kMaxElements || triangles > kMaxElements || offset > kMaxElements) return kNoIndex;
    return mAccelerationStructures.add_blas(mVertexBuffer, uint32_t(maxVertex), mMeshletBuffer, uint32_t(triangles),
                                            uint32_t(offset));
  };
  for (auto& entry : mMeshes) {
    SceneMesh& s = entry.value;
    s.blasIndex = add(s.firstVertexBlock, s.vertexCount, s.meshletCount, s.firstMeshlet);
  }
  // The TLAS is sized for every entity record, filled or not.
  const uint32_t tlas = mAccelerationStructures.add_tlas(mEntities.size());
  // Instances are written only into TLAS 0; any other index skips them below.
  if (tlas == kNoIndex) {
    QOR_LOG_ERROR(kTag, "RenderingScene: Failed to create the TLAS.");
  } else if (tlas != 0) {
    report("RenderingScene: Already allocated TLAS, shouldn't happen.");
  }
  for (uint32_t j = 0; j < mEntities.size(); ++j) {
    const GPUEntity& e = mEntities[j];
    uint32_t b = kNoIndex;
    if (e.deformable == 1) {
      // A deformable entity's first meshlet comes from its first instance, since its record holds
      // no meshlet start.
      if (e.meshletCount > 0 && e.firstInstance < mInstances.size()) {
        b = add(e.firstVertexBlock, e.vertex_count(), e.meshletCount, mInstances[e.firstInstance].meshlet);
        if (b != kNoIndex) {
          // Marked dynamic, so it is part of every per-frame BLAS build.
          mAccelerationStructures.set_dynamic(b, true);
          mHasDeformables = 1;
        }
      }
    } else if (const SceneMesh* s = mMeshes.find_value(e.mesh_asset())) {
      // Static entities share their mesh's structure, which is kNoIndex when the mesh had no
      // geometry.
      b = s->blasIndex;
    }
    if (tlas != 0) continue;
    // An entity without geometry keeps an inactive TLAS instance (no structure referenced).
    if (b != kNoIndex) mAccelerationStructures.set_instance_blas(0, j, b);
    // Every entity gets its transform, even without a structure.
    mAccelerationStructures.set_instance(0, j, e);
  }
  // The instance data goes up once, after all entities are set.
  if (tlas == 0) mAccelerationStructures.upload_instances(0);
  begin_command_buffer(cmd);
  mAccelerationStructures.build(cmd, AccelerationStructures::kAllBlases | AccelerationStructures::kTlases);
  end_command_buffer(cmd);
  if (!submit_and_wait(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "RenderingScene: The acceleration structures were not built by the GPU.");
    return false;
  }
  return true;
}

// Clears the connectivity and face-counter buffers over the whole vertex list, then runs the build
// pass once for each deformable entity that has meshlets.
void RenderingScene::build_connectivity(CommandBuffer* cmd) {
  const uint32_t V = mVertices.size();
  if (V == 0 || cmd == nullptr || mConnectivityBuffer == nullptr || mFaceCounterBuffer == nullptr) return;
  if (mConnectivityClearShader == nullptr || mConnectivityBuildShader == nullptr) return;
  cmdb_begin_marker(cmd, "Build Connectivity", float4{1.0f, 1.0f, 1.0f, 1.0f});
  cmdb_set_compute_shader_buffer(cmd, mConnectivityClearShader, scene_binding::kConnectivityRW, mConnectivityBuffer);
  cmdb_set_compute_shader_buffer(cmd, mConnectivityClearShader, scene_binding::kFaceCounterRW, mFaceCounterBuffer);
  // One group per vertex block; V is a whole number of blocks, since every append adds whole
  // blocks.
  cmdb_dispatch(cmd, mConnectivityClearShader, V / kVertexBlockSize, 1, 1, true);
  // Both buffers are barriered so the build passes see the cleared contents.
  cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
  cmdb_buffer_barrier(cmd, mConnectivityBuffer);
  if (mMeshletBuffer != nullptr && mInstanceBuffer != nullptr) {
    for (const GPUEntity& e : mEntities) {
      if (e.deformable != 1 || e.meshletCount == 0) continue;
      // The entity's first instance is the only constant; the other 15 words are zero.
      uint32_t constants[16] = {e.firstInstance};
      cmdb_set_compute_shader_constants(cmd, mConnectivityBuildShader, constants);
      cmdb_set_compute_shader_buffer(cmd, mConnectivityBuildShader, scene_binding::kFaceCounterRW, mFaceCounterBuffer);
      cmdb_set_compute_shader_buffer(cmd, mConnectivityBuildShader, scene_binding::kMeshlets, mMeshletBuffer);
      cmdb_set_compute_shader_buffer(cmd, mConnectivityBuildShader, scene_binding::kInstances, mInstanceBuffer);
      cmdb_set_compute_shader_buffer(cmd, mConnectivityBuildShader, scene_binding::kConnectivityRW, mConnectivityBuffer);
      // One group per meshlet of the entity.
      cmdb_dispatch(cmd, mConnectivityBuildShader, e.meshletCount, 1, 1, true);
      // A barrier after each entity, since every entity writes the same connectivity and
      // face-counter buffers.
      cmdb_buffer_barrier(cmd, mConnectivityBuffer);
    }
  }
  cmdb_end_marker(cmd);
}

// ---- Per frame ----

void RenderingScene::update(const SceneInstance& scene, bool transforms) {
  // Without a database nothing is updated, lights and cameras included.
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return;
  // Lights and cameras are rebuilt from the scene on every call.
  mSceneLights.build(scene, mTextureManager);
  mCameraSet.build(scene, mTextureManager);
  // A new stamp per call; on wrap-around every record's stamp is reset so none looks repacked already.
  if (++mUpdateStamp == 0) {
    // When the stamp wraps from its maximum to 0, all stamps are cleared and the stamp restarts at
    // 1, so no record stamped before the wrap is skipped.
    for (uint32_t& stamp : mMaterialStamps) stamp = 0;
    mUpdateStamp = 1;
  }
  // TLAS instances are updated only when a TLAS exists.
  const bool haveTlas = mAccelerationStructures.tlas(0) != nullptr;
  const InstanceNode* previous = nullptr;
  for (uint32_t i = 0; i < scene.instance_count(); ++i) {
    const InstanceNode* node = scene.instance(i);
    if (node == nullptr) continue;
    if (transforms) {
      // Entity k is the k-th record, so the map is consulted only when that does not hold.
      const uint32_t k = i < mEntityNodes.size() && mEntityNodes[i] == node ? i : entity_of(node);
      // A node added after build has no entity; it is reported and its transform is skipped, but
      // its materials are still repacked.
      if (k == kNoIndex || k >= mEntities.size()) {
        report("Rendering scene: Adding new mesh instance entity not supported in update");
      } else {
        // The matrices are recomputed only when the pose bits change, while the TLAS instance is
        // set on every call.
        if (!same_pose(mEntityPoses[k], *node)) {
          fill_transform(mEntities[k], *node);
          mEntityPoses[k] = pose_of(*node);
        }
        if (haveTlas) mAccelerationStructures.set_instance(0, k, mEntities[k]);
      }
    }
    // A node with the previous node's mesh and override names the same records, all repacked already.
    if (previous != nullptr && previous->meshAsset == node->meshAsset &&
        previous->materialOverride == node->materialOverride)
      continue;
    // Adjacent nodes with the same mesh and override are skipped above; other nodes that share
    // records are caught by the stamps.
    update_node_materials(*node, db);
    previous = node;
  }
  // One upload covers all instance transforms.
  if (transforms && haveTlas) mAccelerationStructures.upload_instances(0);
}

// Repacks each material record the node uses, once per update stamp, looking it up with the same
// keys add_material made.
void RenderingScene::update_node_materials(const InstanceNode& node, AssetDB* db) {
  auto visit = [&](AssetId material, AssetId override_) {
    const uint32_t* index = mMaterialIndices.find_value(hash_combine(material, override_));
    // Pairs that build never packed are skipped, because update adds no records.
    if (index == nullptr || *index >= mMaterials.size() || *index >= mMaterialStamps.size()) return;
    // This record was already repacked in the current update.
    if (mMaterialStamps[*index] == mUpdateStamp) return;
    mMaterialStamps[*index] = mUpdateStamp;
    repack_material(*index, material, override_);
  };
  // For a mesh, each submesh material is paired with the node's override; without a mesh, the
  // override alone is the material, as for a deformable entity in add_entity.
  if (node.meshAsset != 0) {
    if (const MeshAsset* mesh = ready_mesh(db, node.meshAsset))
      for (AssetId h : mesh->mMaterials) visit(h, node.materialOverride);
  } else if (node.materialOverride != 0) {
    visit(node.materialOverride, 0);
  }
}

// Repacks one pair's record at once, without the stamp check; unknown pairs are ignored.
void RenderingScene::update_material(AssetId material, AssetId override_) {
  const uint32_t* index = mMaterialIndices.find_value(hash_combine(material, override_));
  if (index == nullptr || *index >= mMaterials.size()) return;
  repack_material(*index, material, override_);
}

// Re-resolves the material and packs it with the record's current texture slots, so no new texture
// is requested; the GPU copy changes only when upload_scene_records sends it.
void RenderingScene::repack_material(uint32_t index, AssetId material, AssetId override_) {
  GPUMaterial& record = mMaterials[index];
  const MaterialAsset m = resolve_material(material, override_);
  MaterialSlots slots;
  slots.albedo = record.albedoSlot;
  slots.arm = record.armSlot;
  slots.normal = record.normalSlot;
  slots.emission = record.emissionSlot;
  // A sampler the build registered keeps its slot; one it never saw has no GPU object, so the record keeps
  // the sampler it was uploaded with.
  const uint32_t* samplerSlot = mTextureManager.mSamplerSlots.find_value(m.sampler);
  slots.sampler = samplerSlot != nullptr ? *samplerSlot : record.samplerSlot;
  pack_material(m, slots, record);
}

// Entity records go into the staging buffer after the material region, so a material write at
// offset 0 in the same frame does not overlap them: with 3 materials they start at 3 *
// kMaterialBytes.
void RenderingScene::upload_entities(CommandBuffer* cmd) {
  const uint64_t E = mEntities.size();
  if (E == 0 || cmd == nullptr || mUploadBuffer == nullptr || mEntityBuffer == nullptr) return;
  const uint64_t offset = uint64_t(kMaterialBytes) * mMaterials.size();
  set_buffer_data(mUploadBuffer, mEntities.data(), kEntityBytes * E, offset);
  cmdb_copy_buffer(cmd, mUploadBuffer, offset, mEntityBuffer, 0, kEntityBytes * E);
}

// Lights are uploaded on every call; materials only when both the staging buffer and the material
// buffer exist.
void RenderingScene::upload_scene_records(CommandBuffer* cmd) {
  if (cmd == nullptr) return;
  mSceneLights.upload(cmd);
  const uint64_t M = mMaterials.size();
  if (M == 0 || mUploadBuffer == nullptr || mMaterialBuffer == nullptr) return;
  set_buffer_data(mUploadBuffer, mMaterials.data(), kMaterialBytes * M, 0);
  cmdb_copy_buffer(cmd, mUploadBuffer, 0, mMaterialBuffer, 0, kMaterialBytes * M);
}

// Records the deformation of deformable entities: a reset pass, a schedule pass over all entities,
// then the meshlet and vertex passes, dispatched indirectly from the arguments the schedule pass
// wrote.
void RenderingScene::update_geometry(CommandBuffer* cmd, TransientPool& pool) {
  if (mHasDeformables == 0 || cmd == nullptr) return;
  // Any missing shader or buffer skips the whole pass.
  if (mScheduleResetShader == nullptr || mScheduleShader == nullptr || mDeformMeshletShader == nullptr ||
      mDeformVertexShader == nullptr || mVertexBuffer == nullptr || mInstanceBuffer == nullptr ||
      mConnectivityBuffer == nullptr || mEntityBuffer == nullptr || mMeshletBuffer == nullptr)
    return;
  const uint64_t V = mVertices.size(), I = mInstances.size(), E = mEntities.size();
  // 2048 bytes per instance, checked against 32 bits because the pool takes 32-bit sizes; 3
  // instances need 6144 bytes.
  const uint64_t deformationBytes = 2048 * I;
  if (deformationBytes > kMaxElements) {
    QOR_LOG_ERROR(kTag, "RenderingScene: %llu instances need more deformation memory than one buffer holds.",
                  static_cast<unsigned long long>(I));
    return;
  }
  // The two schedules take 4 bytes per vertex block and 4 bytes per instance.
  TransientHandle vertexSchedule = pool.acquire_buffer(uint32_t(4 * (V / kVertexBlockSize)), 4, 0, 0);
  TransientHandle instanceSchedule = pool.acquire_buffer(uint32_t(4 * I), 4, 0, 0);
  // 24 bytes hold two 12-byte sets of dispatch arguments: the meshlet pass reads offset 12 and the
  // vertex pass offset 0.
  TransientHandle args = pool.acquire_buffer(24, 12, uint32_t(EBufferFlags::Indirect), 0);
  TransientHandle deformation = pool.acquire_buffer(uint32_t(deformationBytes), 32, 0, 0);
  if (vertexSchedule.is_valid() && instanceSchedule.is_valid() && args.is_valid() && deformation.is_valid()) {
    cmdb_set_compute_shader_buffer(cmd, mScheduleResetShader, scene_binding::kIndirectArgsRW, args.buffer());
    // One group fills the argument buffer before the schedule pass reads it.
    cmdb_dispatch(cmd, mScheduleResetShader, 1, 1, 1, true);
    cmdb_buffer_barrier(cmd, args.buffer());

    // The entity count is the only constant.
    uint32_t constants[16] = {uint32_t(E)};
    cmdb_set_compute_shader_constants(cmd, mScheduleShader, constants);
    cmdb_set_compute_shader_buffer(cmd, mScheduleShader, scene_binding::kEntities, mEntityBuffer);
    cmdb_set_compute_shader_buffer(cmd, mScheduleShader, scene_binding::kIndirectArgsRW, args.buffer());
    cmdb_set_compute_shader_buffer(cmd, mScheduleShader, scene_binding::kVertexScheduleRW, vertexSchedule.buffer());
    cmdb_set_compute_shader_buffer(cmd, mScheduleShader, scene_binding::kInstanceScheduleRW, instanceSchedule.buffer());
    // 32 entities per group, so 70 entities take 3 groups.
    cmdb_dispatch(cmd, mScheduleShader, uint32_t((E + 31) / 32), 1, 1, true);
    // The schedule pass writes the dispatch arguments and both schedules; the two deformation passes read them.
    cmdb_buffer_barrier(cmd, args.buffer());
    cmdb_buffer_barrier(cmd, instanceSchedule.buffer());
    cmdb_buffer_barrier(cmd, vertexSchedule.buffer());

    cmdb_set_compute_shader_buffer(cmd, mDeformMeshletShader, scene_binding::kSchedule, instanceSchedule.buffer());
    cmdb_set_compute_shader_buffer(cmd, mDeformMeshletShader, scene_binding::kInstances, mInstanceBuffer);
    cmdb_set_compute_shader_buffer(cmd, mDeformMeshletShader, scene_binding::kMeshlets, mMeshletBuffer);
    cmdb_set_compute_shader_buffer(cmd, mDeformMeshletShader, scene_binding::kVertices, mVertexBuffer);
    cmdb_set_compute_shader_buffer(cmd, mDeformMeshletShader, scene_binding::kDeformationRW, deformation.buffer());
    // The meshlet pass writes the deformation buffer, which the vertex pass then reads.
    cmdb_dispatch_indirect(cmd, mDeformMeshletShader, args.buffer(), 12, true);
    cmdb_buffer_barrier(cmd, deformation.buffer());

    cmdb_set_compute_shader_buffer(cmd, mDeformVertexShader, scene_binding::kSchedule, vertexSchedule.buffer());
    cmdb_set_compute_shader_buffer(cmd, mDeformVertexShader, scene_binding::kDeformation, deformation.buffer());
    cmdb_set_compute_shader_buffer(cmd, mDeformVertexShader, scene_binding::kConnectivity, mConnectivityBuffer);
    cmdb_set_compute_shader_buffer(cmd, mDeformVertexShader, scene_binding::kVerticesRW, mVertexBuffer);
    // The vertex pass writes the vertex buffer in place, and the barrier orders that write before
    // later use.
    cmdb_dispatch_indirect(cmd, mDeformVertexShader, args.buffer(), 0, true);
    cmdb_buffer_barrier(cmd, mVertexBuffer);
  } else {
    QOR_LOG_ERROR(kTag, "RenderingScene: The deformation buffers could not be acquired.");
  }
  // All four handles are released after recording, whether or not they were acquired.
  pool.release(deformation);
  pool.release(vertexSchedule);
  pool.release(instanceSchedule);
  pool.release(args);
}

// Per frame, only the dynamic BLASes and the TLASes are rebuilt; static BLASes were built once
// during upload.
void RenderingScene::build_acceleration_structures(CommandBuffer* cmd) {
  if (cmd == nullptr) return;
  mAccelerationStructures.build(cmd, AccelerationStructures::kDynamicBlases | AccelerationStructures::kTlases);
}

}  // namespace qor
