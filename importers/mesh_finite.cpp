// Drops the triangles with a non-finite corner position and the non-finite vertices from an imported mesh,
// in place, and makes again from the kept triangles any normal the dropped corners left non-finite. Scratch
// (a kept-triangle prefix count and a vertex renumbering) comes from the mesh's allocator; without it the
// mesh loses every triangle rather than keep one that holds an infinity.
#include "importers/mesh_finite.h"

#include "core/log.h"
#include "core/vector.h"
#include "core/vector_math.h"
#include "importers/mesh_asset.h"

namespace qor {
namespace {

constexpr const char* kTag = "ASSETDB";
constexpr uint32_t kRemoved = 0xFFFFFFFFu;

// Drops every triangle and vertex (no memory for the bookkeeping): nothing non-finite stays.
uint64_t drop_all(MeshAsset& mesh, uint64_t triangles) {
  mesh.mIndices.shrink(0);
  mesh.mVertices.shrink(0);
  for (SubmeshRange& range : mesh.mSubmeshes) range = {0, 0, 0};
  return triangles;
}

}  // namespace

uint64_t drop_non_finite_triangles(MeshAsset& mesh, const char* name) {
  const uint32_t n = mesh.mVertices.size();
  const MeshVertex* vertices = mesh.mVertices.data();
  uint32_t badVertices = 0;
  for (uint32_t v = 0; v < n; ++v) badVertices += is_finite(vertices[v].mPosition) ? 0u : 1u;
  if (badVertices == 0) return 0;

  const uint32_t triangles = mesh.mIndices.size() / 3;
  uint32_t* indices = mesh.mIndices.data();
  const auto bad = [&](uint32_t index) { return index < n && !is_finite(vertices[index].mPosition); };
  // kept[t]: triangles kept before triangle t (t up to the triangle count), so a submesh range [start, end)
  // becomes [kept[start], kept[end]).
  Vector<uint32_t> kept(mesh.mAllocator);
  Vector<uint32_t> renumber(mesh.mAllocator);
  uint64_t dropped = 0;
  if (!kept.resize(triangles + 1) || !renumber.resize(n)) {
    QOR_LOG_ERROR(kTag, "Mesh %s: out of memory while dropping non-finite triangles; every triangle is dropped.",
                  name != nullptr ? name : "");
    dropped = drop_all(mesh, triangles);
  } else {
    uint32_t out = 0;
    for (uint32_t t = 0; t < triangles; ++t) {
      kept[t] = out;
      const uint32_t* corner = indices + 3 * uint64_t(t);
      if (bad(corner[0]) || bad(corner[1]) || bad(corner[2])) continue;
      if (out != t)
        for (uint32_t c = 0; c < 3; ++c) indices[3 * uint64_t(out) + c] = corner[c];
      ++out;
    }
    kept[triangles] = out;
    dropped = triangles - out;
    mesh.mIndices.shrink(3 * out);
    for (SubmeshRange& range : mesh.mSubmeshes) {
      const uint32_t start = kept[range.start < triangles ? range.start : triangles];
      const uint32_t end = kept[range.end < triangles ? range.end : triangles];
      range = {start, end > start ? end : start, end > start ? end - start : 0};
    }
    // The vertices: finite ones move down in order; indices past the old count stay past the new one.
    uint32_t next = 0;
    MeshVertex* moved = mesh.mVertices.data();
    for (uint32_t v = 0; v < n; ++v) {
      if (!is_finite(moved[v].mPosition)) {
        renumber[v] = kRemoved;
        continue;
      }
      renumber[v] = next;
      if (next != v) moved[next] = moved[v];
      ++next;
    }
    for (uint32_t i = 0; i < 3 * out; ++i) {
      const uint32_t index = indices[i];
      indices[i] = index < n ? renumber[index] : index - badVertices;
    }
    mesh.mVertices.shrink(next);
  }
  if (dropped == 0) return 0;  // only vertices no triangle used were not finite
  // Normals an importer made from the dropped corners are made again from the triangles kept.
  bool remade = false;
  for (MeshVertex& vertex : mesh.mVertices) {
    if (is_finite(vertex.mNormal)) continue;
    vertex.mNormal = float3{0.0f, 0.0f, 0.0f};
    remade = true;
  }
  if (remade) generate_fallback_normals(mesh);
  QOR_LOG_WARNING(kTag, "Mesh %s: %llu triangle(s) dropped: a corner position is not finite.",
                  name != nullptr ? name : "", static_cast<unsigned long long>(dropped));
  return dropped;
}

}  // namespace qor
