// The engine's in-memory triangle mesh: the 48-byte vertex (also the GPU vertex format), submesh ranges,
// the MeshAsset record with its four arrays, the vertex accessors, colour packing and comparison helpers,
// and the mesh operations (fallback normals, grouping by material, tangents, smoothing, meshlet packing).
//
// Rules of use:
// - A MeshAsset and its four arrays live on one allocator, given at construction and never changed; the
//   operations replace array contents in place.
// - The operations run on the calling thread, which must be registered with the memory globals (they take
//   scratch from its linear allocator, and smoothing and packing also from the system allocator).
// - Out-of-range data (an index at or past the vertex count, a submesh number or range past the lists) is
//   reported once per call through the assertion path and skipped; no operation reads or writes outside
//   its arrays.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

// Identifier of an asset in the asset database; 0 means none.
using AssetId = uint64_t;

// Colour packing. RGBA8 keeps R in bits 0-7 .. A in bits 24-31; channels are expected in [0, 1] and are not
// clamped (the low 8 bits of the truncated value are kept; NaN packs to 0).
uint32_t pack_rgba8(const float4& color);
uint32_t pack_rgba8(const float3& color);  // A byte 0
float4 unpack_rgba8(uint32_t packed);
float3 unpack_rgba8_rgb(uint32_t packed);
// 11-11-10 bit unsigned floats: negative and NaN channels become 0, lower half-float mantissa bits dropped.
uint32_t pack_r11g11b10(const float3& color);
float3 unpack_r11g11b10(uint32_t packed);

// True when every component differs by at most epsilon; false when any difference is NaN.
bool nearly_equal(float a, float b, float epsilon);
bool nearly_equal(const float2& a, const float2& b, float epsilon);
bool nearly_equal(const float3& a, const float3& b, float epsilon);
bool nearly_equal(const float4& a, const float4& b, float epsilon);

// 48 bytes, little-endian, no padding; the shaders read this layout with stride 48.
struct MeshVertex {
  float3 mPosition;
  float3 mNormal;   // (0, 0, 0) marks a vertex without normal
  float2 mUv;
  float3 mTangent;  // towards increasing u; no handedness
  uint32_t mColor;  // RGBA8

  void set_position(const float3& p) { mPosition = p; }
  void set_normal(const float3& n) { mNormal = n; }
  void set_uv(const float2& uv) { mUv = uv; }
  void set_tangent(const float3& t) { mTangent = t; }
  // Each byte is the channel times 255 truncated toward zero (0.5 gives 127), low 8 bits kept.
  void set_color(const float4& rgba);
  float3 position() const { return mPosition; }
  float3 normal() const { return mNormal; }
  float2 uv() const { return mUv; }
  float3 tangent() const { return mTangent; }
  float4 color() const { return unpack_rgba8(mColor); }
};
static_assert(sizeof(MeshVertex) == 48, "MeshVertex is the 48-byte GPU vertex");

// A submesh's triangles: [start, end), count = end - start, all counted in triangles.
struct SubmeshRange {
  uint32_t start;
  uint32_t end;
  uint32_t count;
};
static_assert(sizeof(SubmeshRange) == 12);

class MeshAsset {
 public:
  explicit MeshAsset(Allocator* allocator)
      : mAllocator(allocator), mVertices(allocator), mIndices(allocator), mSubmeshes(allocator),
        mMaterials(allocator) {}

  uint32_t triangle_count() const { return mIndices.size() / 3; }

  // Recomputes every tangent from positions and texture coordinates (basis tangent of the normal where
  // the triangles give none).
  void evaluate_tangents();
  // Welds vertices that share a quantised position and a normal within dot 0.9 of their group's seed,
  // keeping the seed's position, uv and colour; then recomputes normals. Tangents become zero.
  void smooth();
  // Rewrites the index list as 64-triangle meshlets, submesh by submesh (meshlets.cpp).
  void repack_as_meshlets();

  Allocator* mAllocator;
  Vector<MeshVertex> mVertices;
  Vector<uint32_t> mIndices;         // three per triangle, in winding order
  Vector<SubmeshRange> mSubmeshes;   // one per material, tiling the triangles in order
  Vector<AssetId> mMaterials;        // material asset of each submesh
};
static_assert(sizeof(MeshAsset) == 104, "MeshAsset is the 104-byte payload of mesh and primitive assets");

// Gives every vertex whose normal is exactly zero the angle-weighted normal of its non-degenerate triangles.
void generate_fallback_normals(MeshAsset& mesh);

// Writes the source triangles into the mesh's index list so that each submesh's triangles are contiguous
// at its range (the ranges' counts and starts are filled by the caller); source order and winding kept.
// submeshOf holds one submesh number per source triangle.
void group_triangles_by_material(MeshAsset& mesh, const Vector<uint32_t>& source, const Vector<uint32_t>& submeshOf);

// Scratch record of smoothing: one per source vertex.
struct SmoothingRecord {
  float3 normal;
  uint32_t vertex;     // index before welding
  uint32_t group;      // 0xFFFFFFFF while not grouped
  int32_t newVertex;   // -1 while not numbered
};

// Morton interleave of the low 21 bits of each: x in bits 2, 5, ..., y in 1, 4, ..., z in 0, 3, ...
uint64_t morton_key3(uint32_t x, uint32_t y, uint32_t z);
// Morton key of a point quantised to 2^21 steps per axis of the box [lo, hi]. An axis whose extent is zero
// or not finite contributes 0, and so does a non-finite coordinate.
uint64_t position_key(const float3& p, const float3& lo, const float3& hi);
// Angle at corner c of the triangle (c, a, b), with the cosine clamped to [0, 1]: at most pi / 2.
float corner_angle(const float3& c, const float3& a, const float3& b);
// Groups records around seeds (the earliest ungrouped record): a record joins when dot(normal, seed
// normal) >= threshold. Groups are numbered from 0 in seed order.
void group_by_normal(Vector<SmoothingRecord>& records, float threshold);

}  // namespace qor
