// The glTF bake: the model's materials become the mesh's submeshes, the node walk lists the placements, and
// each placement of each triangle primitive adds its welded vertices (placed in world space) and its
// triangles (grouped by submesh). A mesh placed more than once is read and welded once: its primitives'
// arrays are kept for the later placements. What is skipped (primitives that cannot be read, points and
// lines, triangles past the POSITION data) is counted and reported once per bake.
#include "importers/gltf_bake.h"

#include <vector>

#include "core/log.h"
#include "core/matrix.h"
#include "importers/gltf_accessors.h"
#include "importers/gltf_materials.h"
#include "importers/gltf_node_walk.h"
#include "importers/gltf_primitive.h"
#include "importers/gltf_submeshes.h"

namespace qor::gltf {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr const char* kImporterTag = "GTLF Importer";

// A kept primitive's arrays: unread before the mesh's first placement, then read (and welded) or failed.
enum class EKept : uint8_t { Unread, Read, Failed };
struct CachedPrimitive {
  explicit CachedPrimitive(Allocator* a) : arrays(a) {}
  PrimitiveArrays arrays;
  EKept state = EKept::Unread;
  bool noNormals = false;
};
constexpr uint32_t kNotKept = 0xFFFFFFFFu;

// A welded primitive's triangles for one placement: the welded corners (`written` of them), where the
// placement's numbered corners go (null when it makes none), and how many triangles that room was asked for.
struct PlacedCorners {
  const uint32_t* welded = nullptr;
  uint32_t* place = nullptr;
  uint32_t written = 0;
  uint64_t asked = 0;
};

// The placements of the file's meshes baked one after another into the mesh.
class PlacementBake {
 public:
  PlacementBake(const tinygltf::Model& model, bool force, MeshAsset& mesh, SubmeshTriangles& triangles)
      : mModel(model),
        mForce(force),
        mMesh(mesh),
        mTriangles(triangles),
        mCacheStart(mesh.mAllocator),
        mCache(mesh.mAllocator),
        mScratch(mesh.mAllocator),
        mRemap(mesh.mAllocator) {}

  // Makes room to keep the arrays of the primitives of meshes placed more than once (`uses`: placements per
  // mesh): a mesh's primitives from mCacheStart[mesh] on (kNotKept: a mesh placed once reads into the
  // scratch arrays). False when the lists cannot be made.
  bool keep_shared_meshes(const Vector<uint32_t>& uses) {
    uint64_t keptCount = 0;
    if (!mCacheStart.resize(uses.size())) return false;
    for (uint32_t m = 0; m < uses.size(); ++m) {
      const bool keep = uses.data()[m] > 1 && keptCount + mModel.meshes[m].primitives.size() < kNotKept;
      mCacheStart.data()[m] = keep ? uint32_t(keptCount) : kNotKept;
      if (keep) keptCount += mModel.meshes[m].primitives.size();
    }
    return mCache.resize(uint32_t(keptCount));
  }

  // Bakes every primitive of the instance's mesh (a mesh that does not exist is skipped with a WARNING).
  // False when an array could not grow.
  bool place(const GltfNodeInstance& instance) {
    if (instance.mesh < 0 || static_cast<size_t>(instance.mesh) >= mModel.meshes.size()) {
      QOR_LOG_WARNING(kTag, "glTF node refers to mesh %d of %u; skipped", instance.mesh,
                      uint32_t(mModel.meshes.size()));
      return true;
    }
    const tinygltf::Mesh& gm = mModel.meshes[size_t(instance.mesh)];
    for (uint32_t p = 0; p < gm.primitives.size(); ++p)
      if (!bake_primitive(instance, p, gm.primitives[p])) return false;
    return true;
  }

  // The WARNINGs of what the bake skipped.
  void report() const {
    if (mSkipped > 0) QOR_LOG_WARNING(kTag, "%u glTF primitive(s) skipped", mSkipped);
    if (mNotTriangles > 0)
      QOR_LOG_WARNING(kTag, "%u glTF primitive(s) of points, lines or an unknown mode skipped; only triangles, "
                      "triangle strips and triangle fans are read", mNotTriangles);
    if (mPastPositions > 0)
      QOR_LOG_WARNING(kTag, "%llu glTF triangle(s) skipped: a corner index lies past the POSITION data",
                      static_cast<unsigned long long>(mPastPositions));
  }

  // Whether a baked primitive had no normals.
  bool missing_normals() const { return mMissingNormals; }

 private:
  bool bake_primitive(const GltfNodeInstance& instance, uint32_t p, const tinygltf::Primitive& primitive) {
    if (!is_triangle_mode(primitive.mode)) {
      ++mNotTriangles;
      return true;
    }
    const bool known = primitive.material >= 0 && uint32_t(primitive.material) < mMesh.mSubmeshes.size();
    const uint32_t slot = known ? uint32_t(primitive.material) : 0u;
    PrimitiveArrays* arrays = nullptr;
    EPrimitiveRead step = read_arrays(instance.mesh, p, primitive, arrays);
    PlacedCorners corners;
    if (step == EPrimitiveRead::Read)
      step = arrays != &mScratch ? weld_kept(*arrays, primitive.mode, slot, corners)
                                 : weld_in_place(primitive.mode, slot, corners);
    if (step == EPrimitiveRead::OutOfMemory) return false;
    if (step == EPrimitiveRead::Skipped) {
      ++mSkipped;
      return true;
    }
    return add_placement(instance, slot, *arrays, corners);
  }

  // The primitive's arrays, read into the scratch arrays or, for a mesh placed more than once, kept from its
  // first placement. A primitive that could not be read is read (and reported) again at each placement, as
  // any other; a kept one that failed gives its arrays back.
  EPrimitiveRead read_arrays(int32_t meshIndex, uint32_t p, const tinygltf::Primitive& primitive,
                             PrimitiveArrays*& arrays) {
    arrays = &mScratch;
    const uint32_t keptAt = mCacheStart.data()[meshIndex];
    CachedPrimitive* kept = keptAt != kNotKept ? &mCache.data()[keptAt + p] : nullptr;
    if (kept != nullptr && kept->state == EKept::Read) {
      arrays = &kept->arrays;
      mMissingNormals = mMissingNormals || kept->noNormals;
      return EPrimitiveRead::Read;
    }
    if (kept != nullptr && kept->state == EKept::Unread) arrays = &kept->arrays;
    bool noNormals = false;
    const EPrimitiveRead read = read_primitive(mModel, primitive, meshIndex, p, *arrays, noNormals);
    mMissingNormals = mMissingNormals || noNormals;
    if (read == EPrimitiveRead::OutOfMemory) return read;
    if (arrays != &mScratch) {
      kept->state = read == EPrimitiveRead::Read ? EKept::Read : EKept::Failed;
      kept->noNormals = noNormals;
      if (read != EPrimitiveRead::Read) arrays->free_reads();
    }
    return read;
  }

  // A kept primitive is welded once, at its first placement, into its own corner list and staged vertices
  // (its read arrays are then no longer needed); every placement asks room for its triangles.
  EPrimitiveRead weld_kept(PrimitiveArrays& a, int mode, uint32_t slot, PlacedCorners& out) {
    if (!a.welded) {
      const uint64_t triangleCount = triangles_of_mode(mode, a.indices.size());
      uint32_t written = 0;
      if (3 * triangleCount > 0xFFFFFFFFull || !a.corners.resize(uint32_t(3 * triangleCount)))
        return EPrimitiveRead::OutOfMemory;
      const EPrimitiveRead weld = weld_primitive(mode, a, mRemap, a.corners.data(), written);
      if (weld != EPrimitiveRead::Read) return weld;
      a.corners.shrink(written);
      if (!stage_vertices(a)) return EPrimitiveRead::OutOfMemory;
      // What later placements read is the corner list and the staged vertices.
      a.free_reads();
      a.welded = true;
    }
    out.written = a.corners.size();
    out.welded = a.corners.data();
    out.asked = out.written / 3;
    if (out.written > 0 && (out.place = mTriangles.room(slot, out.asked)) == nullptr)
      return EPrimitiveRead::OutOfMemory;
    return EPrimitiveRead::Read;
  }

  // Any other primitive is welded straight into its triangles' place (room for every triangle of its mode;
  // what the weld does not use is given back).
  EPrimitiveRead weld_in_place(int mode, uint32_t slot, PlacedCorners& out) {
    const uint64_t triangleCount = triangles_of_mode(mode, mScratch.indices.size());
    out.asked = triangleCount;
    if (triangleCount > 0 && (out.place = mTriangles.room(slot, triangleCount)) == nullptr)
      return EPrimitiveRead::OutOfMemory;
    const EPrimitiveRead weld = weld_primitive(mode, mScratch, mRemap, out.place, out.written);
    if (weld == EPrimitiveRead::Skipped && triangleCount > 0 && !mTriangles.take(slot, 0, triangleCount))
      return EPrimitiveRead::OutOfMemory;
    out.welded = out.place;
    return weld;
  }

  // Adds the placement's triangles (corners numbered after the mesh's vertices so far) and its vertices.
  bool add_placement(const GltfNodeInstance& instance, uint32_t slot, PrimitiveArrays& arrays,
                     const PlacedCorners& corners) {
    mPastPositions += arrays.pastPositions;
    const uint32_t base = mMesh.mVertices.size();
    const uint32_t made = &arrays == &mScratch ? arrays.fresh.size() : arrays.staged.count;
    if (uint64_t(base) + made > 0xFFFFFFFFull) return false;
    if (corners.place != nullptr) {
      number_corners(corners.welded, corners.written, base, instance.mirrored, corners.place);
      if (!mTriangles.take(slot, corners.written / 3, corners.asked)) return false;
    }
    if (made > 0) {
      if (&arrays == &mScratch && !stage_vertices(arrays)) return false;
      if (!mMesh.mVertices.grow_for_overwrite(base + made)) return false;  // written whole below
      bake_staged_vertices(arrays.staged, instance, mForce, mMesh.mVertices.data() + base);
    }
    return true;
  }

  const tinygltf::Model& mModel;
  bool mForce;
  MeshAsset& mMesh;
  SubmeshTriangles& mTriangles;
  Vector<uint32_t> mCacheStart;
  Vector<CachedPrimitive> mCache;
  PrimitiveArrays mScratch;
  Vector<uint32_t> mRemap;
  bool mMissingNormals = false;
  uint32_t mSkipped = 0;
  uint32_t mNotTriangles = 0;   // primitives of points, lines or an unknown mode
  uint64_t mPastPositions = 0;  // triangles with a corner past the POSITION data
};

// The placements of the meshes: the node walk over every scene, or, when the scenes place nothing, every
// mesh once where it stands. The node records are freed once walked.
bool list_instances(tinygltf::Model& file, Vector<GltfNodeInstance>& instances) {
  const tinygltf::Model& model = file;
  if (!walk_scenes(model, instances)) return false;
  // The node records are not read again (materials were converted before): their memory goes back before
  // the mesh's arrays are made, which can then take it over.
  std::vector<tinygltf::Node>().swap(file.nodes);
  if (instances.empty())
    for (size_t m = 0; m < model.meshes.size(); ++m)
      if (!instances.push_back(make_instance(int32_t(m), float4x4_identity()))) return false;
  return true;
}

// How many instances place each mesh.
bool count_uses(const tinygltf::Model& model, const Vector<GltfNodeInstance>& instances, Vector<uint32_t>& uses) {
  if (!uses.resize(static_cast<uint32_t>(model.meshes.size()))) return false;
  for (uint32_t i = 0; i < instances.size(); ++i) {
    const int32_t m = instances.data()[i].mesh;
    if (m >= 0 && static_cast<size_t>(m) < model.meshes.size()) uses.data()[m] += 1;
  }
  return true;
}

}  // namespace

bool bake_model(tinygltf::Model& file, const char* directory, bool force, MeshAsset& mesh) {
  const tinygltf::Model& model = file;
  Allocator* allocator = mesh.mAllocator;
  if (!add_materials(model, directory, mesh)) return false;
  Vector<GltfNodeInstance> instances(allocator);
  Vector<uint32_t> uses(allocator);
  if (!list_instances(file, instances) || !count_uses(model, instances, uses)) return false;
  SubmeshTriangles triangles(mesh, mesh.mSubmeshes.size());
  triangles.reserve(model, uses);
  PlacementBake bake(model, force, mesh, triangles);
  if (!bake.keep_shared_meshes(uses)) return false;
  for (uint32_t i = 0; i < instances.size(); ++i)
    if (!bake.place(instances.data()[i])) return false;
  bake.report();
  if (!triangles.finish()) return false;
  if (bake.missing_normals()) {
    QOR_LOG_WARNING(kImporterTag, "Some meshes in the gltf file had missing normals, generating fallback normals.");
    generate_fallback_normals(mesh);
  }
  return true;
}

}  // namespace qor::gltf
