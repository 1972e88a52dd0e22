// Generators of the built-in primitive meshes. All arithmetic is single precision; angles are (index x pi
// or 2 pi) x (1 / count). Arrays are sized once before they are written (so the capsule's parallel loops
// only store into existing slots, through the Vector's checked access) and every write stays below the
// sizes the layout comments give.
#include "importers/primitives.h"

#include <cmath>

#include "assets/asset_db.h"
#include "core/log.h"
#include "core/scalar_math.h"
#include "core/singleton.h"
#include "core/vector_math.h"

namespace qor {

namespace {

constexpr const char* kTag = "Primitives";
constexpr float4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};
// Capsules with fewer vertices are written by the calling thread alone (see generate_capsule_mesh).
constexpr uint64_t kCapsuleParallelMinimum = 1u << 16;

void write_vertex(MeshAsset& mesh, uint32_t i, const float3& position, const float3& normal, const float2& uv,
                  const float3& tangent) {
  MeshVertex& v = mesh.mVertices[i];
  v.set_position(position);
  v.set_normal(normal);
  v.set_uv(uv);
  v.set_tangent(tangent);
  v.set_color(kWhite);
}

// Sizes the vertex and index arrays (three entries per triangle); false, with the mesh emptied, when the
// counts do not fit 32-bit sizes or the memory is not there.
bool size_mesh(MeshAsset& mesh, const char* shape, uint64_t vertexCount, uint64_t triangleCount) {
  const uint64_t indexCount = triangleCount * 3;
  if (vertexCount > 0xFFFFFFFFull || indexCount > 0xFFFFFFFFull || !mesh.mVertices.resize(uint32_t(vertexCount)) ||
      !mesh.mIndices.resize(uint32_t(indexCount))) {
    QOR_LOG_ERROR(kTag, "The %s with %llu vertices and %llu triangles does not fit a mesh.", shape,
                  static_cast<unsigned long long>(vertexCount), static_cast<unsigned long long>(triangleCount));
    mesh.mVertices.clear();
    mesh.mIndices.clear();
    return false;
  }
  return true;
}

// One submesh over every triangle, then the default material as the only material. A mesh whose lists
// cannot hold them is emptied (no triangles, no submesh, no material) after an ERROR.
void finish_mesh(MeshAsset& mesh) {
  const uint32_t triangles = mesh.mIndices.size() / 3;
  mesh.mSubmeshes.clear();
  mesh.mMaterials.clear();
  const DefaultMaterialRequest request = query_default_material();
  if (!mesh.mSubmeshes.push_back({0, triangles, triangles}) || !mesh.mMaterials.push_back(request.id)) {
    QOR_LOG_ERROR(kTag, "Out of memory for the submesh of a built-in shape; the shape is left empty.");
    mesh.mVertices.clear();
    mesh.mIndices.clear();
    mesh.mSubmeshes.clear();
    mesh.mMaterials.clear();
  }
}

template <typename T>
T raise_to_minimum(T segments, T minimum, const char* shape) {
  if (segments >= minimum) return segments;
  QOR_LOG_WARNING(kTag, "The %s needs at least %d segments; %lld raised to %d.", shape, int(minimum),
                  static_cast<long long>(segments), int(minimum));
  return minimum;
}

// The six faces of the box: normal and the signs of the four corners (times half the edge).
struct BoxFace {
  float3 normal;
  float3 corners[4];
};
constexpr BoxFace kBoxFaces[6] = {
    {{0, 0, 1}, {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}},
    {{0, 0, -1}, {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}}},
    {{-1, 0, 0}, {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}}},
    {{1, 0, 0}, {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}}},
    {{0, -1, 0}, {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}}},
    {{0, 1, 0}, {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}}},
};
constexpr float2 kBoxUvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
constexpr uint32_t kQuadCorners[6] = {0, 1, 2, 2, 3, 0};

}  // namespace

DefaultMaterialRequest query_default_material() {
  DefaultMaterialRequest request{0, false};
  if (AssetDB* db = Singleton<AssetDB>::try_get()) {
    request.id = db->request_asset("default", EAssetType::Material, -1, kEmptyAssetPayload, 0, true);
    const EAssetStatus status = db->get_asset_info(request.id)->status;
    request.ready = request.id != 0 && (is_loaded(status));
  }
  if (!request.ready) QOR_LOG_ERROR(kAssertTag, "Failed to create default material");
  return request;
}

void generate_box_mesh(MeshAsset& mesh, float size) {
  if (!size_mesh(mesh, "box", 24, 12)) return;
  const float h = 0.5f * size;
  for (uint32_t f = 0; f < 6; ++f) {
    const BoxFace& face = kBoxFaces[f];
    for (uint32_t k = 0; k < 4; ++k)
      write_vertex(mesh, 4 * f + k, face.corners[k] * h, face.normal, kBoxUvs[k], {1, 0, 0});
    for (uint32_t e = 0; e < 6; ++e) mesh.mIndices[6 * f + e] = 4 * f + kQuadCorners[e];
  }
  finish_mesh(mesh);
}

void generate_plane_mesh(MeshAsset& mesh, float width, float depth) {
  if (!size_mesh(mesh, "plane", 4, 2)) return;
  const float hw = 0.5f * width, hd = 0.5f * depth;
  const float3 up{0, 1, 0}, tangent{1, 0, 0};
  write_vertex(mesh, 0, {-hw, 0, -hd}, up, {0, 1}, tangent);
  write_vertex(mesh, 1, {hw, 0, -hd}, up, {0, 0}, tangent);
  write_vertex(mesh, 2, {hw, 0, hd}, up, {1, 0}, tangent);
  write_vertex(mesh, 3, {-hw, 0, hd}, up, {1, 1}, tangent);
  constexpr uint32_t kPlaneIndices[6] = {0, 2, 1, 0, 3, 2};
  for (uint32_t e = 0; e < 6; ++e) mesh.mIndices[e] = kPlaneIndices[e];
  finish_mesh(mesh);
}

void generate_sphere_mesh(MeshAsset& mesh, float radius, int32_t segments) {
  const uint32_t n = static_cast<uint32_t>(raise_to_minimum<int32_t>(segments, 2, "sphere"));
  const uint32_t m = n / 2;
  if (!size_mesh(mesh, "sphere", uint64_t(n + 1ull) * (m + 1ull), 2ull * n * m)) return;
  const float rn = 1.0f / float(n), rm = 1.0f / float(m);
  for (uint32_t j = 0; j <= m; ++j) {
    const float phi = (float(j) * kPi) * rm;
    const float sinPhi = std::sin(phi), cosPhi = std::cos(phi);
    for (uint32_t k = 0; k <= n; ++k) {
      const float theta = (float(k) * kTwoPi) * rn;
      const float3 p{radius * sinPhi * std::cos(theta), radius * cosPhi, radius * sinPhi * std::sin(theta)};
      write_vertex(mesh, j * (n + 1) + k, p, normalize(p), {float(k) * rn, float(j) * rm}, {1, 0, 0});
    }
  }
  uint32_t e = 0;
  for (uint32_t l = 0; l < m; ++l) {
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t a = l * (n + 1) + k, b = a + n + 1;
      const uint32_t quad[6] = {a, a + 1, b, a + 1, b + 1, b};
      for (uint32_t q : quad) mesh.mIndices[e++] = q;
    }
  }
  finish_mesh(mesh);
}

void generate_cylinder_mesh(MeshAsset& mesh, float radius, float height, int32_t segments) {
  const uint32_t n = static_cast<uint32_t>(raise_to_minimum<int32_t>(segments, 1, "cylinder"));
  if (!size_mesh(mesh, "cylinder", 6ull * n + 4, 4ull * n)) return;
  const float hh = 0.5f * height;
  const float rn = 1.0f / float(n);
  auto angle = [&](uint32_t j) { return (float(j) * kTwoPi) * rn; };
  // Side: four vertices per segment, not shared between segments.
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t s = 0; s < 2; ++s) {  // s = 0: angle j, s = 1: angle j + 1
      const float theta = angle(j + s);
      const float c = std::cos(theta), sn = std::sin(theta);
      const float u = 1.0f - float(j + s) * rn;
      const float3 normal = normalize(float3{radius * c, 0.0f, radius * sn});
      const float3 tangent{sn, 0.0f, -c};
      write_vertex(mesh, 4 * j + s, {radius * c, -hh, radius * sn}, normal, {u, 1.0f}, tangent);
      write_vertex(mesh, 4 * j + 2 + s, {radius * c, hh, radius * sn}, normal, {u, 0.0f}, tangent);
    }
  }
  // Caps: centre, then a ring of n + 1 vertices (the last repeating the first).
  const uint32_t bottom = 4 * n, top = 5 * n + 2;
  const float3 down{0, -1, 0}, up{0, 1, 0}, xAxis{1, 0, 0};
  write_vertex(mesh, bottom, {0, -hh, 0}, down, {0.5f, 0.5f}, xAxis);
  write_vertex(mesh, top, {0, hh, 0}, up, {0.5f, 0.5f}, xAxis);
  for (uint32_t j = 0; j <= n; ++j) {
    const float theta = angle(j);
    const float c = std::cos(theta), sn = std::sin(theta);
    const float2 uv{(c + 1.0f) * 0.5f, (sn + 1.0f) * 0.5f};
    write_vertex(mesh, bottom + 1 + j, {radius * c, -hh, radius * sn}, down, uv, xAxis);
    write_vertex(mesh, top + 1 + j, {radius * c, hh, radius * sn}, up, uv, xAxis);
  }
  uint32_t e = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t u = 4 * j;
    const uint32_t quad[6] = {u, u + 2, u + 1, u + 1, u + 2, u + 3};
    for (uint32_t q : quad) mesh.mIndices[e++] = q;
  }
  for (uint32_t j = 0; j < n; ++j) {
    mesh.mIndices[e++] = bottom;
    mesh.mIndices[e++] = bottom + 1 + j;
    mesh.mIndices[e++] = bottom + 2 + j;
  }
  for (uint32_t j = 0; j < n; ++j) {
    mesh.mIndices[e++] = top;
    mesh.mIndices[e++] = top + 2 + j;
    mesh.mIndices[e++] = top + 1 + j;
  }
  finish_mesh(mesh);
}

namespace {

// One ring of a capsule hemisphere: ring i of q, centred at (0, centreY, 0), pointing down (sign -1) or up.
void write_capsule_ring(MeshAsset& mesh, uint32_t first, uint32_t i, uint32_t n, float rq, float rn, float radius,
                        float centreY, float sign, float vBase) {
  const float c = float(i) * rq * 0.5f;
  const float alpha = c * kPi;
  const float ring = std::cos(alpha) * radius;
  const float y = centreY + sign * (std::sin(alpha) * radius);
  const float v = vBase - sign * 0.5f * c;  // bottom: 0.75 + 0.5c, top: 0.25 - 0.5c
  const float3 centre{0.0f, centreY, 0.0f};
  for (uint32_t j = 0; j <= n; ++j) {
    const float theta = (float(j) * kTwoPi) * rn;
    const float ct = std::cos(theta), st = std::sin(theta);
    const float3 p{ct * ring, y, st * ring};
    write_vertex(mesh, first + i * (n + 1) + j, p, normalize(p - centre), {float(j) * rn, v}, {st, 0.0f, -ct});
  }
}

}  // namespace

void generate_capsule_mesh(MeshAsset& mesh, float radius, float height, uint32_t segments) {
  const uint32_t n = raise_to_minimum<uint32_t>(segments, 4, "capsule");
  const uint32_t q = n / 4;
  const uint64_t hemisphere = uint64_t(q + 1ull) * (n + 1ull);
  if (!size_mesh(mesh, "capsule", 2 * hemisphere, (4ull * q + 2) * n)) return;
  const uint32_t T = static_cast<uint32_t>(hemisphere);
  const float hh = 0.5f * height;
  const float rq = 1.0f / float(q), rn = 1.0f / float(n);
  const int64_t rings = int64_t(q) + 1, bands = q, columns = n;

  // The loops below run on OpenMP workers: they only store into the arrays sized above. A small capsule (the
  // asset kind's 64 segments write 2210 vertices) is written in microseconds, far less than waking a team of
  // workers costs on a busy machine, so each loop takes its team only from kCapsuleParallelMinimum vertices.
  const bool parallel = 2 * hemisphere >= kCapsuleParallelMinimum;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t i = 0; i < rings; ++i)
    write_capsule_ring(mesh, 0, uint32_t(i), n, rq, rn, radius, -hh, -1.0f, 0.75f);
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t i = 0; i < rings; ++i)
    write_capsule_ring(mesh, T, uint32_t(i), n, rq, rn, radius, hh, 1.0f, 0.25f);

#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t i = 0; i < bands; ++i) {
    const uint32_t A = uint32_t(i) * (n + 1), B = (uint32_t(i) + 1) * (n + 1);
    uint32_t e = 6 * uint32_t(i) * n;
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t quad[6] = {A + j, A + j + 1, B + j, A + j + 1, B + j + 1, B + j};
      for (uint32_t x : quad) mesh.mIndices[e++] = x;
    }
  }
  const uint32_t sideStart = 6 * q * n;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t jj = 0; jj < columns; ++jj) {
    const uint32_t j = uint32_t(jj);
    uint32_t e = sideStart + 6 * j;
    const uint32_t quad[6] = {j, T + j, j + 1, j + 1, T + j, T + j + 1};
    for (uint32_t x : quad) mesh.mIndices[e++] = x;
  }
  const uint32_t topStart = sideStart + 6 * n;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t i = 0; i < bands; ++i) {
    const uint32_t A = T + uint32_t(i) * (n + 1), B = T + (uint32_t(i) + 1) * (n + 1);
    uint32_t e = topStart + 6 * uint32_t(i) * n;
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t quad[6] = {B + j, B + j + 1, A + j, B + j + 1, A + j + 1, A + j};
      for (uint32_t x : quad) mesh.mIndices[e++] = x;
    }
  }
  finish_mesh(mesh);
}

}  // namespace qor
