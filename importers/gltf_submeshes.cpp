// The grouping of the glTF bake's triangles by submesh: the up-front bound of every submesh's triangles and
// of the vertices (from the index counts and modes of every placed primitive), the index list made at that
// bound with one place per submesh, the fall-back to a list of triangles and runs in bake order, and the end
// that closes the places up or copies the runs to their submeshes.
#include "importers/gltf_submeshes.h"

#include <algorithm>
#include <cstring>

#include "core/platform.h"
#include "importers/gltf_accessors.h"

namespace qor::gltf {

namespace {

// Upper bounds of the triangles (in all and, when `perSlot` is given, added to each submesh's entry) and of
// the vertices the placed primitives make; capped at 2^40, so no product overflows.
void bound_triangles(const tinygltf::Model& model, const Vector<uint32_t>& uses, uint32_t submeshCount,
                     uint64_t* perSlot, uint64_t& triangleGuess, uint64_t& vertexGuess) {
  for (size_t m = 0; m < model.meshes.size(); ++m) {
    const uint64_t placings = uses.data()[m];
    if (placings == 0) continue;
    for (const tinygltf::Primitive& primitive : model.meshes[m].primitives) {
      const int position = find_attribute(primitive, "POSITION");
      const int source = primitive.indices >= 0 ? primitive.indices : position;
      if (source < 0 || static_cast<size_t>(source) >= model.accessors.size()) continue;
      // Counts past 2^40 cannot fit anyway; so capped, no product below overflows.
      const uint64_t count = std::min<uint64_t>(model.accessors[size_t(source)].count, uint64_t(1) << 40);
      const uint64_t bound = triangles_of_mode(primitive.mode, count) * placings;
      triangleGuess = std::min<uint64_t>(triangleGuess + bound, uint64_t(1) << 40);
      if (perSlot != nullptr) {
        const bool known = primitive.material >= 0 && uint32_t(primitive.material) < submeshCount;
        const uint32_t slot = known ? uint32_t(primitive.material) : 0u;
        perSlot[slot] = std::min<uint64_t>(perSlot[slot] + bound, uint64_t(1) << 40);
      }
      const uint64_t vertices = position >= 0 && static_cast<size_t>(position) < model.accessors.size()
                                    ? std::min<uint64_t>(model.accessors[size_t(position)].count, count)
                                    : 0;
      vertexGuess = std::min<uint64_t>(vertexGuess + vertices * placings, uint64_t(1) << 40);
    }
  }
}

}  // namespace

SubmeshTriangles::SubmeshTriangles(MeshAsset& mesh, uint32_t submeshCount)
    : mMesh(mesh),
      mSubmeshCount(submeshCount),
      mTriangles(mesh.mAllocator),
      mRuns(mesh.mAllocator),
      mPlaceStart(mesh.mAllocator),
      mPlaceCursor(mesh.mAllocator) {}

void SubmeshTriangles::reserve(const tinygltf::Model& model, const Vector<uint32_t>& uses) {
  // The bounds are capped at what 32-bit arrays hold: a file that claims more only grows them as it goes.
  uint64_t triangleGuess = 0, vertexGuess = 0;
  const bool counted = mPlaceStart.resize(mSubmeshCount) && mPlaceCursor.resize(mSubmeshCount);
  bound_triangles(model, uses, mSubmeshCount, counted ? mPlaceCursor.data() : nullptr, triangleGuess, vertexGuess);
  constexpr uint64_t kCap = 0x3FFFFFFFull;
  mMesh.mVertices.reserve_written_whole(uint32_t(std::min(vertexGuess, kCap)));
  if (counted && 3 * triangleGuess <= kCap) {
    mMesh.mIndices.reserve(uint32_t(3 * triangleGuess));
    advise_huge_pages(mMesh.mIndices.data(), uint64_t(mMesh.mIndices.capacity()) * sizeof(uint32_t));
    // Only the parts the submeshes write are ever read: they are moved together at the end.
    mPlaced = mMesh.mIndices.capacity() >= 3 * triangleGuess &&
              mMesh.mIndices.grow_for_overwrite(uint32_t(3 * triangleGuess));
    uint64_t start = 0;
    for (uint32_t s = 0; s < mSubmeshCount; ++s) {
      const uint64_t bound = mPlaceCursor.data()[s];
      mPlaceStart.data()[s] = mPlaceCursor.data()[s] = start;
      start += bound;
    }
  }
  if (!mPlaced) {
    mMesh.mIndices.clear();
    mTriangles.reserve(uint32_t(std::min(3 * std::min(triangleGuess, kCap), kCap)));
    advise_huge_pages(mTriangles.data(), uint64_t(mTriangles.capacity()) * sizeof(uint32_t));
  }
  mPlaceEnd = mPlaced ? mMesh.mIndices.size() / 3 : 0;
}

// A primitive that makes more triangles than its bound said (a POSITION accessor of four components read
// without indices) turns the placement back into the list of triangles and runs, which gives the same result.
bool SubmeshTriangles::unplace() {
  mTriangles.reserve(mMesh.mIndices.capacity());
  for (uint32_t s = 0; s < mSubmeshCount; ++s) {
    const uint64_t count = mPlaceCursor.data()[s] - mPlaceStart.data()[s];
    if (count == 0) continue;
    const uint32_t first = mTriangles.size() / 3;
    if (!mTriangles.resize(uint32_t(3 * (first + count))) || !mRuns.push_back({s, first, uint32_t(count)}))
      return false;
    std::memcpy(mTriangles.data() + 3ull * first, mMesh.mIndices.data() + 3 * mPlaceStart.data()[s],
                sizeof(uint32_t) * 3 * count);
  }
  mMesh.mIndices.free();
  mPlaced = false;
  return true;
}

uint32_t* SubmeshTriangles::room(uint32_t slot, uint64_t count) {
  if (mPlaced &&
      mPlaceCursor.data()[slot] + count > (slot + 1 < mSubmeshCount ? mPlaceStart.data()[slot + 1] : mPlaceEnd) &&
      !unplace())
    return nullptr;
  if (mPlaced) return mMesh.mIndices.data() + 3 * mPlaceCursor.data()[slot];
  const uint64_t size = mTriangles.size();
  if (size + 3 * count > 0xFFFFFFFFull || !mTriangles.resize(uint32_t(size + 3 * count))) return nullptr;
  return mTriangles.data() + size;
}

bool SubmeshTriangles::take(uint32_t slot, uint32_t used, uint64_t count) {
  mMesh.mSubmeshes.data()[slot].count += used;
  if (mPlaced) {
    mPlaceCursor.data()[slot] += used;
    return true;
  }
  const uint32_t first = uint32_t(mTriangles.size() / 3 - count);
  mTriangles.shrink(3 * (first + used));
  if (used == 0) return true;
  if (!mRuns.empty() && mRuns.back().slot == slot) {
    mRuns.back().count += used;
    return true;
  }
  return mRuns.push_back({slot, first, used});
}

// Moves the triangles listed aside into the mesh's index list grouped by submesh, each submesh's triangles in
// the order they were baked (the submesh ranges are set). Triangles of a single submesh are taken over as they
// are; otherwise each run is copied whole to its submesh's next place. False when the list cannot grow.
bool SubmeshTriangles::group_runs() {
  MeshAsset& mesh = mMesh;
  if (mRuns.size() <= 1) {
    mesh.mIndices = std::move(mTriangles);
    return true;
  }
  const uint32_t submeshCount = mesh.mSubmeshes.size();
  Vector<uint32_t> cursor(mesh.mAllocator);
  mesh.mIndices.reserve(mTriangles.size());
  advise_huge_pages(mesh.mIndices.data(), uint64_t(mesh.mIndices.capacity()) * sizeof(uint32_t));
  if (!cursor.resize(submeshCount) || !mesh.mIndices.resize(mTriangles.size())) return false;
  for (uint32_t s = 0; s < submeshCount; ++s) cursor.data()[s] = mesh.mSubmeshes.data()[s].start;
  for (const TriangleRun& run : mRuns) {
    std::memcpy(mesh.mIndices.data() + 3ull * cursor.data()[run.slot], mTriangles.data() + 3ull * run.first,
                sizeof(uint32_t) * 3ull * run.count);
    cursor.data()[run.slot] += run.count;
  }
  return true;
}

bool SubmeshTriangles::finish() {
  MeshAsset& mesh = mMesh;
  uint32_t start = 0;
  for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
    SubmeshRange& range = mesh.mSubmeshes.data()[s];
    range.start = start;
    range.end = start + range.count;
    start = range.end;
  }
  if (!mPlaced) return group_runs();
  // Each submesh's triangles close up to its range (never later than where they were written).
  for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
    const SubmeshRange& range = mesh.mSubmeshes.data()[s];
    if (range.count > 0 && mPlaceStart.data()[s] != range.start)
      std::memmove(mesh.mIndices.data() + 3ull * range.start, mesh.mIndices.data() + 3 * mPlaceStart.data()[s],
                   sizeof(uint32_t) * 3ull * range.count);
  }
  mesh.mIndices.shrink(3 * start);
  return true;
}

}  // namespace qor::gltf
