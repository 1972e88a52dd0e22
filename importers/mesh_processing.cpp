// Mesh operations on a MeshAsset in place: angle-weighted fallback normals, grouping triangles by
// submesh, per-vertex tangents and smoothing (welding by quantised position and normal similarity).
// Every triangle's indices are checked against the vertex count before any vertex is read; a bad triangle
// is skipped and reported once per call. Scratch comes from the thread's linear allocator (the system
// allocator when it would not fit there) or, for smoothing, from the system allocator.
#include <cmath>

#include "core/allocators.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/transform.h"
#include "core/vector_math.h"
#include "importers/mesh_asset.h"
#include "importers/mesh_scratch.h"

namespace qor {

namespace {

// Edges and cross products shorter than this count as zero, so a triangle with a near-zero edge or
// near-zero area gives no normal.
constexpr float kDegenerateLength = 1.1920929e-7f;  // 2^-23
constexpr float kSmoothingThreshold = 0.9f;
// The position box grows by 0.1% of its extent on each side before position keys are taken.
constexpr float kBoxPadding = 0.001f;

}  // namespace

// Returns true when i < mSize. The first failure on a report fires one assertion, logged as
// "Assertion failed: i < mSize"; later failures only return false. Each call that makes its own
// BoundsReport therefore logs at most once.
bool BoundsReport::check(uint32_t i, uint32_t mSize) {
  if (i < mSize) return true;
  if (!mReported) {
    mReported = true;
    QOR_ASSERT(i < mSize);
  }
  return false;
}

// Stops at the first bad corner, so one triangle never reports twice.
bool triangle_in_range(const uint32_t* tri, uint32_t vertexCount, BoundsReport& report) {
  return report.check(tri[0], vertexCount) && report.check(tri[1], vertexCount) && report.check(tri[2], vertexCount);
}

// Each non-degenerate triangle adds its unit face normal to its three corners, weighted by each
// corner's angle. Only vertices whose normal is exactly zero take the averaged result; given
// normals are kept.
void generate_fallback_normals(MeshAsset& mesh) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(linear);
  const uint32_t vertexCount = mesh.mVertices.size();
  // One weight and one running sum per vertex, freed when the LinearAllocatorScope above ends.
  Vector<float> weight = scratch_vector<float>(linear, vertexCount);
  Vector<float3> sum = scratch_vector<float3>(linear, vertexCount);
  // A short vector means the scratch could not be had, and the normals are left as they were.
  if (weight.size() != vertexCount || sum.size() != vertexCount) {
    QOR_LOG_ERROR("MeshAsset", "Fallback normals: no scratch memory for %u vertices.", vertexCount);
    return;
  }
  MeshVertex* vertices = mesh.mVertices.data();
  const uint32_t* indices = mesh.mIndices.data();
  const uint32_t triangles = mesh.triangle_count();
  BoundsReport report;
  for (uint32_t t = 0; t < triangles; ++t) {
    const uint32_t* tri = indices + 3 * t;
    if (!triangle_in_range(tri, vertexCount, report)) continue;
    const float3 p0 = vertices[tri[0]].mPosition, p1 = vertices[tri[1]].mPosition, p2 = vertices[tri[2]].mPosition;
    const float3 e1 = p1 - p0;
    // A near-zero edge, or below it a near-zero cross product, marks a degenerate triangle; it is
    // skipped before lc is used as a divisor.
    if (nearly_equal(length(e1), 0.0f, kDegenerateLength)) continue;
    const float3 e2 = p2 - p0;
    if (nearly_equal(length(e2), 0.0f, kDegenerateLength)) continue;
    const float3 c = cross(e1, e2);
    const float lc = length(c);
    if (nearly_equal(lc, 0.0f, kDegenerateLength)) continue;
    const float3 n = c / lc;
    // Each corner's angle is taken with that corner first and the other two in cyclic order.
    const float a0 = corner_angle(p0, p1, p2);
    sum.data()[tri[0]] = sum.data()[tri[0]] + n * a0;
    weight.data()[tri[0]] += a0;
    const float a1 = corner_angle(p1, p2, p0);
    sum.data()[tri[1]] = sum.data()[tri[1]] + n * a1;
    weight.data()[tri[1]] += a1;
    const float a2 = corner_angle(p2, p0, p1);
    sum.data()[tri[2]] = sum.data()[tri[2]] + n * a2;
    weight.data()[tri[2]] += a2;
  }
  for (uint32_t v = 0; v < vertexCount; ++v) {
    MeshVertex& vertex = vertices[v];
    // This skips vertices no good triangle touched, and !(w > 0) also catches a NaN weight. It
    // also skips vertices that already have a nonzero normal, so they keep it.
    if (!(weight.data()[v] > 0.0f) || length(vertex.mNormal) != 0.0f) continue;
    const float3 m = sum.data()[v] / weight.data()[v];
    const float lm = length(m);
    // A sum that cancels to zero, as between opposite faces, gives a zero normal instead of a NaN.
    vertex.mNormal = lm > 0.0f ? m / lm : float3{};
  }
}

// Scatters the source triangles into the submesh ranges. Triangle i goes to its submesh's start
// plus the count of that submesh's earlier triangles, so order within a submesh and winding are
// kept. Example: ranges of 2, 2 and 1 triangles starting at 0, 2 and 4, with submeshOf 1,0,1,0,2,
// give the slot order 1,3,0,2,4.
void group_triangles_by_material(MeshAsset& mesh, const Vector<uint32_t>& source, const Vector<uint32_t>& submeshOf) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(linear);
  const uint32_t submeshCount = mesh.mSubmeshes.size();
  // How many triangles each submesh has received so far.
  Vector<uint32_t> cursor = scratch_vector<uint32_t>(linear, submeshCount);
  const uint32_t triangles = source.size() / 3;
  // mIndices is sized to whole source triangles, so a trailing partial triangle in the source is
  // dropped.
  if (cursor.size() != submeshCount || !mesh.mIndices.resize(triangles * 3)) {
    QOR_LOG_ERROR("MeshAsset", "Grouping by material: no memory for %u triangles.", triangles);
    return;
  }
  BoundsReport report;
  uint32_t* out = mesh.mIndices.data();
  for (uint32_t i = 0; i < triangles; ++i) {
    // A submeshOf shorter than the triangle list stops the scatter, and the remaining slots are
    // not written.
    if (!report.check(i, submeshOf.size())) break;
    const uint32_t m = submeshOf.data()[i];
    // A bad submesh number, or a slot past the index list, skips only that triangle; the rest
    // continue.
    if (!report.check(m, submeshCount)) continue;
    const uint32_t slot = mesh.mSubmeshes.data()[m].start + cursor.data()[m];
    if (!report.check(slot, triangles)) continue;
    for (uint32_t c = 0; c < 3; ++c) out[3 * slot + c] = source.data()[3 * i + c];
    cursor.data()[m] += 1;
  }
}

// Sums each triangle's unnormalised tangent into its corners, then normalises. Vertices that get
// no tangent, from collinear uvs or no triangles at all, take the basis tangent of their normal.
// Existing tangents are always overwritten.
void MeshAsset::evaluate_tangents() {
  const uint32_t vertexCount = mVertices.size();
  MeshVertex* vertices = mVertices.data();
  for (uint32_t v = 0; v < vertexCount; ++v) vertices[v].mTangent = float3{};
  const uint32_t triangles = triangle_count();
  BoundsReport report;
  for (uint32_t t = 0; t < triangles; ++t) {
    const uint32_t* tri = mIndices.data() + 3 * t;
    if (!triangle_in_range(tri, vertexCount, report)) continue;
    const MeshVertex &v0 = vertices[tri[0]], &v1 = vertices[tri[1]], &v2 = vertices[tri[2]];
    const float3 e1 = v1.mPosition - v0.mPosition;
    const float3 e2 = v2.mPosition - v0.mPosition;
    const float du1 = v1.mUv.x - v0.mUv.x, dv1 = v1.mUv.y - v0.mUv.y;
    const float du2 = v2.mUv.x - v0.mUv.x, dv2 = v2.mUv.y - v0.mUv.y;
    // The tangent below solves for the direction in which u grows and v stays fixed. Example: e1 =
    // +x, e2 = +y, uv1 (1,0) and uv2 (0,1) give det 1 and tangent +x.
    const float det = dv2 * du1 - dv1 * du2;
    if (det == 0.0f) continue;  // collinear texture coordinates; a NaN det is not skipped
    const float3 tangent = (e1 * dv2 - e2 * dv1) / det;
    for (uint32_t c = 0; c < 3; ++c) vertices[tri[c]].mTangent = vertices[tri[c]].mTangent + tangent;
  }
  for (uint32_t v = 0; v < vertexCount; ++v) {
    float3 t = vertices[v].mTangent;
    // A sum that cancels to zero also gets the basis tangent here.
    if (length(t) == 0.0f) {
      const float3x3 basis = orthonormal_basis(vertices[v].mNormal);
      t = {basis[0].x, basis[1].x, basis[2].x};  // first column: the tangent
    }
    const float lt = length(t);
    // A zero or NaN length leaves a zero tangent.
    vertices[v].mTangent = lt > 0.0f ? t / lt : float3{};
  }
}

// Greedy grouping. The first unassigned record seeds a new group and takes every unassigned record
// whose normal's dot with the seed's is at least threshold. Groups are numbered 0, 1, … in seed
// order, and the cost is quadratic in the list length.
void group_by_normal(Vector<SmoothingRecord>& records, float threshold) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  SmoothingRecord* r = records.data();
  const uint32_t n = records.size();
  for (uint32_t i = 0; i < n; ++i) r[i].group = kNone;
  uint32_t g = 0;
  for (uint32_t j = 0; j < n; ++j) {
    if (r[j].group != kNone) continue;
    // The seed joins before the scan, so even a seed with a NaN normal gets a group of its own.
    r[j].group = g;
    // Membership is measured against the seed only; a NaN dot never joins.
    for (uint32_t k = 0; k < n; ++k)
      if (r[k].group == kNone && dot(r[k].normal, r[j].normal) >= threshold) r[k].group = g;
    ++g;
  }
}

namespace {

// Stable order by ascending group (insertion sort: the lists are the records of one key cell).
void sort_by_group(Vector<SmoothingRecord>& records) {
  // The strict > keeps equal groups in vertex order, so the first record of each group is its
  // seed, the lowest vertex in it.
  SmoothingRecord* r = records.data();
  for (uint32_t i = 1; i < records.size(); ++i) {
    const SmoothingRecord moving = r[i];
    uint32_t j = i;
    for (; j > 0 && r[j - 1].group > moving.group; --j) r[j] = r[j - 1];
    r[j] = moving;
  }
}

}  // namespace

// Welds vertices that share a position key and whose normals group together, then remaps the
// indices and rebuilds the normals. Every early return comes before the mesh is touched and leaves
// it unchanged; after the copy, mVertices shrinks to the welded count.
void MeshAsset::smooth() {
  Allocator* heap = memory_globals::get_system_allocator();
  if (heap == nullptr) {
    QOR_LOG_ERROR("MeshAsset", "Smoothing needs the memory globals.");
    return;
  }
  const uint32_t vertexCount = mVertices.size();
  const uint32_t triangles = triangle_count();
  const MeshVertex* vertices = mVertices.data();

  // Starts at the float extremes so any finite position replaces them. fminf and fmaxf ignore a
  // NaN coordinate.
  float3 lo(3.4028235e38f), hi(-3.4028235e38f);
  for (uint32_t v = 0; v < vertexCount; ++v) {
    const float3 p = vertices[v].mPosition;
    lo = {std::fminf(lo.x, p.x), std::fminf(lo.y, p.y), std::fminf(lo.z, p.z)};
    hi = {std::fmaxf(hi.x, p.x), std::fmaxf(hi.y, p.y), std::fmaxf(hi.z, p.z)};
  }
  // Example: a box 10 wide grows by 0.01 on each side.
  const float3 pad = (hi - lo) * kBoxPadding;
  lo = lo - pad;
  hi = hi + pad;

  // Records grouped by key; each list keeps vertex order.
  HashMap<uint64_t, Vector<SmoothingRecord>> cells(heap);
  for (uint32_t v = 0; v < vertexCount; ++v) {
    // Vertices whose positions give the same key share a cell.
    Vector<SmoothingRecord>* list = cells.try_find_or_insert(position_key(vertices[v].mPosition, lo, hi));
    // Each record holds the vertex's normal, its index, group 0 and a new index of -1 until it is
    // numbered.
    if (list == nullptr || !list->push_back({vertices[v].mNormal, v, 0, -1})) {
      QOR_LOG_ERROR("MeshAsset", "Smoothing: out of memory at vertex %u of %u; mesh left unchanged.", v, vertexCount);
      return;
    }
  }

  // Number the welded vertices cell by cell; an index naming no vertex maps to 0.
  Vector<uint32_t> source(heap);
  // oldToNew has one entry per original vertex; source lists, for each welded vertex, the original
  // that seeds it.
  Vector<uint32_t> oldToNew(heap, vertexCount);
  if (oldToNew.size() != vertexCount || !source.reallocate(vertexCount)) {
    QOR_LOG_ERROR("MeshAsset", "Smoothing: out of memory for %u vertices; mesh left unchanged.", vertexCount);
    return;
  }
  // Cells are visited in the map's iteration order, so welded numbering follows that order and not
  // vertex order.
  for (auto& cell : cells) {
    Vector<SmoothingRecord>& list = cell.value;
    // A one-record cell keeps the initial group 0 and becomes one welded vertex.
    if (list.size() > 1) {
      group_by_normal(list, kSmoothingThreshold);
      sort_by_group(list);
    }
    // Starts at a value no group reaches, so the first record of a cell always opens a welded
    // vertex.
    uint32_t currentGroup = 0xFFFFFFFFu;
    for (SmoothingRecord& record : list) {
      if (record.group != currentGroup) {
        currentGroup = record.group;
        // Fits the reservation (at most one welded vertex per source vertex); checked all the same.
        if (!source.push_back(record.vertex)) {
          QOR_LOG_ERROR("MeshAsset", "Smoothing: out of memory for %u vertices; mesh left unchanged.", vertexCount);
          return;
        }
      }
      // Every record of a group maps to the welded vertex that its group opened.
      record.newVertex = static_cast<int32_t>(source.size() - 1);
      oldToNew.data()[record.vertex] = source.size() - 1;
    }
  }

  // The welded vertex takes its seed's position, uv and colour; normal and tangent start at zero.
  const uint32_t n = source.size();
  // Built apart from mVertices because seeds are still read through vertices while the welded
  // copies are filled.
  Vector<MeshVertex> welded(heap, n);
  if (welded.size() != n) {
    QOR_LOG_ERROR("MeshAsset", "Smoothing: out of memory for %u welded vertices; mesh left unchanged.", n);
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    const MeshVertex& seed = vertices[source.data()[k]];
    MeshVertex& out = welded.data()[k];
    out.mPosition = seed.mPosition;
    out.mUv = seed.mUv;
    out.mColor = seed.mColor;
  }
  mVertices.shrink(n);  // n <= vertexCount
  for (uint32_t k = 0; k < n; ++k) mVertices.data()[k] = welded.data()[k];

  mIndices.shrink(triangles * 3);  // drops a partial last triangle
  uint32_t* indices = mIndices.data();
  // An index naming no vertex becomes 0, which is valid whenever the mesh has at least one vertex.
  for (uint32_t i = 0; i < triangles * 3; ++i) indices[i] = indices[i] < vertexCount ? oldToNew.data()[indices[i]] : 0;

  // Welded vertices have zero normals, so every vertex touched by a non-degenerate triangle gets a
  // freshly computed angle-weighted normal.
  generate_fallback_normals(*this);
}

}  // namespace qor
