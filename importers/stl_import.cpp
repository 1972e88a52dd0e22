// Binary STL reading and conversion. The size check runs in 64-bit arithmetic and bounds the triangle count
// by what a 32-bit index list can hold (3 n indices), so the one read of all records never overruns the list
// and the mesh arrays are sized once.
#include "importers/stl_import.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/axis_convention.h"
#include "core/log.h"
#include "importers/primitives.h"

namespace qor {
namespace {

// The tag shared by every message of the STL reader and conversion.
constexpr const char* kTag = "ASSETDB";
// The mesh holds 3 n vertices and indices in 32-bit sized arrays.
constexpr uint64_t kMaxStlTriangles = 0xFFFFFFFFull / 3;

// Checks the header and size; answers the triangle count, or 0 after the matching WARNING.
uint32_t check_stl_size(uint64_t size, const uint8_t header[kStlHeaderSize], const char* name) {
  // Shorter than 84 bytes means the count at offset 80 cannot be read. The callers pass a zeroed
  // header in this case.
  if (size < kStlHeaderSize) {
    QOR_LOG_WARNING(kTag, "Invalid STL data in file: %s", name);
    return 0;
  }
  uint32_t count = 0;
  // The count is copied out because it sits unaligned in the header, and it is read in the
  // machine's byte order.
  std::memcpy(&count, header + 80, sizeof(count));
  if (count == 0) {
    QOR_LOG_WARNING(kTag, "STL file contains no triangles: %s", name);
    return 0;
  }
  // The product is taken in 64 bits: with count 0xFFFFFFFF the expected size is 84 + 50 ×
  // 4294967295 = 214748364834, which would wrap in 32 bits and could then match a short file.
  const uint64_t expected = kStlHeaderSize + uint64_t(sizeof(StlTriangle)) * count;
  if (size != expected) {
    QOR_LOG_WARNING(kTag,
                    "STL file size unexpected (%" PRIu64 " instead of %" PRIu64
                    "): either it's an ASCII STL (unsupported) or corrupted binary: %s",
                    size, expected, name);
    return 0;
  }
  // Checked after the size match, so only a file really that long reaches it. For example,
  // 1431655766 × 3 = 4294967298 would not fit the 32-bit vertex and index counts.
  if (count > kMaxStlTriangles) {
    QOR_LOG_WARNING(kTag, "STL file holds %u triangles, more than a mesh can index: %s", count, name);
    return 0;
  }
  return count;
}

// Allocation and resize are both checked: on either failure one ERROR is logged, the list is
// freed, and null is returned with nothing held.
Vector<StlTriangle>* new_triangle_list(uint32_t count, const char* name, Allocator* allocator) {
  Vector<StlTriangle>* list = new_object<Vector<StlTriangle>>(allocator, allocator);
  if (list != nullptr && !list->resize(count)) {
    delete_object(allocator, list);
    list = nullptr;
  }
  if (list == nullptr) QOR_LOG_ERROR(kTag, "Failed to allocate memory for STL triangles: %s", name);
  return list;
}

}  // namespace

Vector<StlTriangle>* read_stl_bytes(const uint8_t* data, uint64_t size, const char* name, Allocator* allocator) {
  // Null data with size 0 is accepted here and then refused by the size check as "Invalid STL
  // data".
  if (allocator == nullptr || (data == nullptr && size != 0)) {
    QOR_LOG_ERROR(kTag, "STL reader: no data or no allocator for %s", name ? name : "");
    return nullptr;
  }
  if (name == nullptr) name = "";
  uint8_t header[kStlHeaderSize] = {};
  // Only complete headers are copied. A shorter input keeps the zeroed header, which
  // check_stl_size refuses before reading the count.
  if (size >= kStlHeaderSize) std::memcpy(header, data, kStlHeaderSize);
  const uint32_t count = check_stl_size(size, header, name);
  if (count == 0) return nullptr;
  Vector<StlTriangle>* list = new_triangle_list(count, name, allocator);
  if (list == nullptr) return nullptr;
  // size equals 84 + 50 n by now, so one copy of n records stays inside data and fills the list
  // exactly.
  std::memcpy(list->data(), data + kStlHeaderSize, uint64_t(count) * sizeof(StlTriangle));
  return list;
}

Vector<StlTriangle>* read_stl_file(const char* path, Allocator* allocator) {
  if (path == nullptr || allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "STL reader: no path or no allocator");
    return nullptr;
  }
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    QOR_LOG_WARNING(kTag, "Failed to open STL file: %s", path);
    return nullptr;
  }
  int64_t fileSize = -1;
  // The size comes from seeking to the end; the file is rewound before the header is read.
  if (std::fseek(file, 0, SEEK_END) == 0) fileSize = ftello(file);
  if (fileSize < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    QOR_LOG_WARNING(kTag, "Failed to open STL file: %s", path);
    return nullptr;
  }
  uint8_t header[kStlHeaderSize] = {};
  // The header is read only from files long enough to hold it. Shorter files go straight to
  // check_stl_size, which logs them.
  if (uint64_t(fileSize) >= kStlHeaderSize && std::fread(header, 1, kStlHeaderSize, file) != kStlHeaderSize) {
    std::fclose(file);
    QOR_LOG_WARNING(kTag, "Invalid STL data in file: %s", path);
    return nullptr;
  }
  const uint32_t count = check_stl_size(uint64_t(fileSize), header, path);
  if (count == 0) {
    std::fclose(file);
    return nullptr;
  }
  Vector<StlTriangle>* list = new_triangle_list(count, path, allocator);
  if (list == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  // All n records are read in one call into the list sized for them. A short read frees the list,
  // so a refused file leaves nothing allocated.
  const size_t read = std::fread(list->data(), sizeof(StlTriangle), count, file);
  std::fclose(file);
  if (read != count) {
    QOR_LOG_WARNING(kTag, "Failed to read STL triangles: %s", path);
    delete_object(allocator, list);
    return nullptr;
  }
  return list;
}

void destroy_stl_triangles(Vector<StlTriangle>* triangles, Allocator* allocator) {
  if (triangles != nullptr && allocator != nullptr) delete_object(allocator, triangles);
}

MeshAsset* load_stl_mesh(Vector<StlTriangle>* triangles, bool convert, Allocator* allocator) {
  if (triangles == nullptr || allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "STL conversion: no triangle list or no allocator");
    return nullptr;
  }
  const uint32_t n = triangles->size();
  MeshAsset* mesh = new_object<MeshAsset>(allocator, allocator);
  // The triangle bound is checked again because the list may come from a caller other than the
  // readers, and 3 * n must not wrap.
  const bool sized = mesh != nullptr && uint64_t(n) <= kMaxStlTriangles && mesh->mVertices.resize(3 * n) &&
                     mesh->mIndices.resize(3 * n);
  if (!sized) {
    QOR_LOG_ERROR(kTag, "Failed to allocate memory for STL triangles: %u triangles", n);
    delete_object(allocator, mesh);
    // The triangle list is freed on this failure path too, so the caller gives up the list on
    // every path.
    destroy_stl_triangles(triangles, allocator);
    return nullptr;
  }
  static constexpr float2 kCornerUv[3] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  bool zeroNormal = false;
  for (uint32_t t = 0; t < n; ++t) {
    // Records are packed at 50-byte strides, so their floats are copied out rather than referenced.
    float f[12];
    std::memcpy(f, reinterpret_cast<const uint8_t*>(triangles->data()) + uint64_t(t) * sizeof(StlTriangle), sizeof(f));
    const float3 corners[3] = {{f[3], f[4], f[5]}, {f[6], f[7], f[8]}, {f[9], f[10], f[11]}};
    // The facet normal is converted once per triangle, and all three vertices share it.
    const float3 normal = float3_to_y_up_a({f[0], f[1], f[2]}, convert);
    // The flag becomes true if any triangle's converted normal is exactly (0, 0, 0); only then are
    // fallback normals generated.
    zeroNormal |= normal.x == 0.0f && normal.y == 0.0f && normal.z == 0.0f;
    for (uint32_t k = 0; k < 3; ++k) {
      MeshVertex& v = mesh->mVertices.data()[3 * t + k];
      // Each vertex starts from default values, so fields that are not set here, such as the
      // colour, are 0.
      v = MeshVertex{};
      v.mPosition = float3_to_y_up_a(corners[k], convert);
      v.mNormal = normal;
      v.mUv = kCornerUv[k];
      // Every index points at its own vertex: triangle t uses 3t, 3t + 1 and 3t + 2.
      mesh->mIndices.data()[3 * t + k] = 3 * t + k;
    }
  }
  // The records have all been copied into the vertices, so the list is freed before the submesh
  // and material are added.
  destroy_stl_triangles(triangles, allocator);
  DefaultMaterialRequest request = query_default_material();
  // One submesh covers all n triangles and uses the single default material. If either push fails,
  // the mesh is freed; the list was already freed above.
  if (!mesh->mSubmeshes.push_back({0, n, n}) || !mesh->mMaterials.push_back(request.id)) {
    QOR_LOG_ERROR(kTag, "Failed to allocate memory for STL triangles: %u triangles", n);
    delete_object(allocator, mesh);
    return nullptr;
  }
  // Each triangle owns its vertices, so a zero facet normal becomes the triangle's own normal.
  if (zeroNormal) generate_fallback_normals(*mesh);
  return mesh;
}

}  // namespace qor
