// Test scenes of the raster-pass suite: stand-in mesh and material kinds whose records the test fills by name,
// and small meshes built on the CPU (a box, a ground quad, a one-sided square), each one meshlet of 64
// triangles padded with degenerate (0, 0, 0) triangles, wound counter-clockwise seen from outside.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/math_types.h"
#include "core/vector_math.h"
#include "core/scene_assets.h"
#include "core/testing/must.h"
#include "importers/mesh_asset.h"
#include "rendering/resources/testing/render_asset_test_env.h"

namespace qor::testing {

struct RasterMeshSource {
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> indices;
  AssetId material = 0;
};
inline std::map<std::string, RasterMeshSource>& raster_meshes() {
  static std::map<std::string, RasterMeshSource> m;
  return m;
}
inline std::map<std::string, MaterialAsset>& raster_materials() {
  static std::map<std::string, MaterialAsset> m;
  return m;
}

inline EAssetResult load_raster_mesh(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = raster_meshes().find(name);
  if (it == raster_meshes().end()) return EAssetResult::UriNotFound;
  const RasterMeshSource& s = it->second;
  MeshAsset* m = new_object<MeshAsset>(db_alloc(), db_alloc());
  for (const MeshVertex& v : s.vertices) QOR_MUST(m->mVertices.push_back(v));
  for (uint32_t i : s.indices) QOR_MUST(m->mIndices.push_back(i));
  const uint32_t triangles = uint32_t(s.indices.size() / 3);
  QOR_MUST((m->mSubmeshes.push_back({0, triangles, triangles})));
  QOR_MUST(m->mMaterials.push_back(s.material));
  info->payload = {uint32_t(sizeof(MeshAsset)), m};
  return EAssetResult::Success;
}
inline EAssetResult load_raster_material(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = raster_materials().find(name);
  if (it == raster_materials().end()) return EAssetResult::UriNotFound;
  MaterialAsset* m = new_object<MaterialAsset>(db_alloc());
  *m = it->second;
  info->payload = {uint32_t(sizeof(MaterialAsset)), m};
  return EAssetResult::Success;
}

// A vertex with every attribute set; the colour is given as RGBA8 bytes.
inline MeshVertex raster_vertex(float3 p, float3 n, float2 uv, float3 t, uint32_t rgba) {
  MeshVertex v{};
  v.mPosition = p;
  v.mNormal = n;
  v.mUv = uv;
  v.mTangent = t;
  v.mColor = rgba;
  return v;
}

// Adds the quad centred at `c` with half-axes u and v (its normal is u x v) as two triangles.
inline void add_quad(RasterMeshSource& s, float3 c, float3 u, float3 v, uint32_t rgba) {
  const float3 n = normalize(cross(u, v));
  const float3 t = normalize(u);
  const uint32_t base = uint32_t(s.vertices.size());
  s.vertices.push_back(raster_vertex(c - u - v, n, {0.0f, 1.0f}, t, rgba));
  s.vertices.push_back(raster_vertex(c + u - v, n, {1.0f, 1.0f}, t, rgba));
  s.vertices.push_back(raster_vertex(c + u + v, n, {1.0f, 0.0f}, t, rgba));
  s.vertices.push_back(raster_vertex(c - u + v, n, {0.0f, 0.0f}, t, rgba));
  for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) s.indices.push_back(base + i);
}

// Pads the index list to one full meshlet (64 triangles) with (0, 0, 0) triangles.
inline void pad_to_meshlet(RasterMeshSource& s) {
  while (s.indices.size() < 192) s.indices.push_back(0);
}

// A box of half-size h around the origin, one vertex colour per face.
inline RasterMeshSource box_mesh(float h) {
  RasterMeshSource s;
  const float3 x{h, 0.0f, 0.0f}, y{0.0f, h, 0.0f}, z{0.0f, 0.0f, h};
  add_quad(s, z, x, y, 0xFF0000FFu);                          // +z
  add_quad(s, float3{0.0f, 0.0f, -h}, float3{-h, 0.0f, 0.0f}, y, 0xFF00FF00u);  // -z
  add_quad(s, x, float3{0.0f, 0.0f, -h}, y, 0xFFFF0000u);    // +x
  add_quad(s, float3{-h, 0.0f, 0.0f}, z, y, 0xFF00FFFFu);    // -x
  add_quad(s, y, x, float3{0.0f, 0.0f, -h}, 0xFFFF00FFu);    // +y
  add_quad(s, float3{0.0f, -h, 0.0f}, x, z, 0xFFFFFF00u);    // -y
  pad_to_meshlet(s);
  return s;
}

// A square in the y = 0 plane of half-size h facing +y.
inline RasterMeshSource ground_mesh(float h) {
  RasterMeshSource s;
  add_quad(s, float3{0.0f, 0.0f, 0.0f}, float3{h, 0.0f, 0.0f}, float3{0.0f, 0.0f, -h}, 0xFF808080u);
  pad_to_meshlet(s);
  return s;
}

// A sphere of radius r around the origin (smooth normals, `stacks` x `slices` quads, the pole rows as
// triangles), padded to whole meshlets.
inline RasterMeshSource sphere_mesh(float r, uint32_t stacks, uint32_t slices) {
  RasterMeshSource s;
  for (uint32_t i = 0; i <= stacks; ++i) {
    const float theta = 3.14159265f * float(i) / float(stacks);
    for (uint32_t j = 0; j <= slices; ++j) {
      const float phi = 2.0f * 3.14159265f * float(j) / float(slices);
      const float3 n = {std::sin(theta) * std::cos(phi), std::cos(theta), -std::sin(theta) * std::sin(phi)};
      const float3 t = {-std::sin(phi), 0.0f, -std::cos(phi)};
      s.vertices.push_back(raster_vertex(n * r, n, {float(j) / float(slices), float(i) / float(stacks)}, t, 0xFFFFFFFFu));
    }
  }
  for (uint32_t i = 0; i < stacks; ++i) {
    for (uint32_t j = 0; j < slices; ++j) {
      const uint32_t a = i * (slices + 1) + j, b = a + slices + 1;
      // Counter-clockwise seen from outside.
      if (i != 0) for (uint32_t k : {a, b, a + 1}) s.indices.push_back(k);
      if (i + 1 != stacks) for (uint32_t k : {a + 1, b, b + 1}) s.indices.push_back(k);
    }
  }
  while (s.indices.size() % 192 != 0) s.indices.push_back(0);
  return s;
}

// A square in the z = 0 plane of half-size h facing +z.
inline RasterMeshSource facing_square(float h) {
  RasterMeshSource s;
  add_quad(s, float3{0.0f, 0.0f, 0.0f}, float3{h, 0.0f, 0.0f}, float3{0.0f, h, 0.0f}, 0xFFFFFFFFu);
  pad_to_meshlet(s);
  return s;
}

}  // namespace qor::testing
