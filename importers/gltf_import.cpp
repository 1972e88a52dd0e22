// glTF import: parsing through the parser of gltf_tinygltf.h, the node walk, checked accessor reads, the
// bake of every placed primitive into one welded MeshAsset, and the glTF material conversion. Parser
// exceptions are caught here; every offset from the file is checked in 64 bits before a byte is read.
#include "importers/gltf_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "core/allocators.h"
#include "core/axis_convention.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/matrix.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/transform.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr const char* kImporterTag = "GTLF Importer";
constexpr uint32_t kMaxNodeDepth = 256;             // deeper node chains are cut
constexpr uint32_t kMaxNodeVisits = 1u << 22;       // a node graph that unfolds into more instances is cut
constexpr uint32_t kNoVertex = 0xFFFFFFFFu;

Allocator* db_allocator() {
  AssetDB* db = AssetDB::get();
  return db != nullptr ? db->mAllocator : nullptr;
}

// What the image callback needs: the path names embedded images, the model gives their buffer views.
struct ImageContext {
  const char* path;
  const tinygltf::Model* model;
  Vector<AssetId>* registered;
};

// The byte size of one component of a glTF component type; 0 for an unknown type.
uint32_t component_size(int type) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    case TINYGLTF_COMPONENT_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

uint32_t component_count(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    case TINYGLTF_TYPE_MAT2: return 4;
    case TINYGLTF_TYPE_MAT3: return 9;
    case TINYGLTF_TYPE_MAT4: return 16;
    default: return 0;
  }
}

// The bytes of a buffer view, checked against its buffer; null when the view or its range is invalid.
const uint8_t* buffer_view_bytes(const tinygltf::Model& model, int viewIndex, uint64_t& length) {
  if (viewIndex < 0 || static_cast<size_t>(viewIndex) >= model.bufferViews.size()) return nullptr;
  const tinygltf::BufferView& view = model.bufferViews[size_t(viewIndex)];
  if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) return nullptr;
  const std::vector<unsigned char>& data = model.buffers[size_t(view.buffer)].data;
  const uint64_t size = data.size();
  if (uint64_t(view.byteOffset) > size || uint64_t(view.byteLength) > size - uint64_t(view.byteOffset)) return nullptr;
  length = view.byteLength;
  return data.data() + view.byteOffset;
}

// Where the accessor's elements start and how far apart they lie, after checking that `count` elements of
// `elementBytes` bytes each fit inside the buffer view. False for anything that does not fit.
bool locate_accessor(const tinygltf::Model& model, const tinygltf::Accessor& accessor, uint64_t elementBytes,
                     bool packed, const uint8_t*& first, uint64_t& stride) {
  uint64_t viewLength = 0;
  const uint8_t* view = buffer_view_bytes(model, accessor.bufferView, viewLength);
  if (view == nullptr) return false;
  if (packed) {
    stride = elementBytes;
  } else {
    const int s = accessor.ByteStride(model.bufferViews[size_t(accessor.bufferView)]);
    if (s < 0) return false;
    stride = s == 0 ? elementBytes : uint64_t(s);
  }
  const uint64_t count = accessor.count;
  if (count > 0xFFFFFFFFull || uint64_t(accessor.byteOffset) > viewLength) return false;
  const uint64_t room = viewLength - uint64_t(accessor.byteOffset);
  if (count > 0 && (stride > room || (count - 1) * stride > room - elementBytes || elementBytes > room)) return false;
  first = view + accessor.byteOffset;
  return true;
}

template <typename Source>
bool read_accessor_as_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  out.clear();
  const uint32_t components = component_count(accessor.type);
  const uint8_t* first = nullptr;
  uint64_t stride = 0;
  if (components == 0 || !locate_accessor(model, accessor, uint64_t(components) * sizeof(Source), false, first, stride))
    return false;
  const uint64_t total = uint64_t(components) * accessor.count;
  if (total > 0x7FFFFFFFull || !out.resize(static_cast<uint32_t>(total))) return false;
  float* dst = out.data();
  for (uint64_t e = 0; e < accessor.count; ++e) {
    const uint8_t* element = first + stride * e;
    for (uint32_t c = 0; c < components; ++c) {
      Source value;
      std::memcpy(&value, element + sizeof(Source) * c, sizeof(Source));
      *dst++ = static_cast<float>(value);
    }
  }
  return true;
}

// Reads an attribute accessor of type float or double; false when the type is another one or the data
// does not fit (`unsupported` tells which).
bool read_attribute(const tinygltf::Model& model, int accessorIndex, Vector<float>& out, bool& unsupported) {
  unsupported = false;
  if (accessorIndex < 0 || static_cast<size_t>(accessorIndex) >= model.accessors.size()) return false;
  const tinygltf::Accessor& accessor = model.accessors[size_t(accessorIndex)];
  if (accessor.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT) return read_gltf_accessor_floats(model, accessor, out);
  if (accessor.componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE) return read_gltf_accessor_doubles(model, accessor, out);
  unsupported = true;
  return false;
}

// Triangles that `indexCount` corners make in a primitive of `mode`: lists take three corners each, strips
// and fans one per corner after the first two; points, lines and unknown modes make none.
uint64_t triangles_of_mode(int mode, uint64_t indexCount) {
  switch (mode) {
    case TINYGLTF_MODE_TRIANGLES: return indexCount / 3;
    case TINYGLTF_MODE_TRIANGLE_STRIP:
    case TINYGLTF_MODE_TRIANGLE_FAN: return indexCount > 2 ? indexCount - 2 : 0;
    default: return 0;
  }
}

bool is_triangle_mode(int mode) {
  return mode == TINYGLTF_MODE_TRIANGLES || mode == TINYGLTF_MODE_TRIANGLE_STRIP || mode == TINYGLTF_MODE_TRIANGLE_FAN;
}

// Positions in the index list of the corners of triangle t, as glTF defines its topologies: a list takes
// (3t, 3t + 1, 3t + 2); a strip (t, t + 1, t + 2) for even t and (t, t + 2, t + 1) for odd t, so every
// triangle keeps the winding of the first; a fan (t + 1, t + 2, 0).
void triangle_corners(int mode, uint32_t t, uint32_t (&out)[3]) {
  if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
    const uint32_t odd = t & 1u;
    out[0] = t;
    out[1] = t + 1 + odd;
    out[2] = t + 2 - odd;
  } else if (mode == TINYGLTF_MODE_TRIANGLE_FAN) {
    out[0] = t + 1;
    out[1] = t + 2;
    out[2] = 0;
  } else {
    out[0] = 3 * t;
    out[1] = 3 * t + 1;
    out[2] = 3 * t + 2;
  }
}

int find_attribute(const tinygltf::Primitive& primitive, const char* name) {
  const auto it = primitive.attributes.find(name);
  return it == primitive.attributes.end() ? -2 : it->second;  // -2: absent
}

float3x3 upper3x3(const float4x4& m) {
  return {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[1].x, m.rows[1].y, m.rows[1].z,
          m.rows[2].x, m.rows[2].y, m.rows[2].z};
}

// The cofactor matrix of a 3x3, which is det × transpose(inverse) without the division: it stays exact for
// tiny scales whose determinant falls below any inverse's threshold.
float3x3 cofactor(const float3x3& a) {
  const float3* r = a.rows;
  return {r[1].y * r[2].z - r[1].z * r[2].y, r[1].z * r[2].x - r[1].x * r[2].z, r[1].x * r[2].y - r[1].y * r[2].x,
          r[0].z * r[2].y - r[0].y * r[2].z, r[0].x * r[2].z - r[0].z * r[2].x, r[0].y * r[2].x - r[0].x * r[2].y,
          r[0].y * r[1].z - r[0].z * r[1].y, r[0].z * r[1].x - r[0].x * r[1].z, r[0].x * r[1].y - r[0].y * r[1].x};
}

GltfNodeInstance make_instance(int32_t mesh, const float4x4& world) {
  GltfNodeInstance instance;
  instance.mesh = mesh;
  instance.world = world;
  const float3x3 a = upper3x3(world);
  const float det = determinant(a);
  float3x3 n = cofactor(a);
  if (det < 0.0f)
    for (float3& row : n.rows) row = {-row.x, -row.y, -row.z};
  instance.normalMatrix = n;
  instance.mirrored = det < 0.0f;
  return instance;
}

float4x4 node_local_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    float4x4 m;
    for (uint32_t r = 0; r < 4; ++r)
      m.rows[r] = {float(node.matrix[4 * r]), float(node.matrix[4 * r + 1]), float(node.matrix[4 * r + 2]),
                   float(node.matrix[4 * r + 3])};
    return m;
  }
  float3 t{0.0f, 0.0f, 0.0f}, s{1.0f, 1.0f, 1.0f};
  quaternion q = quaternion_identity();
  if (node.translation.size() == 3) t = {float(node.translation[0]), float(node.translation[1]), float(node.translation[2])};
  if (node.rotation.size() == 4)
    q = {float(node.rotation[0]), float(node.rotation[1]), float(node.rotation[2]), float(node.rotation[3])};
  if (node.scale.size() == 3) s = {float(node.scale[0]), float(node.scale[1]), float(node.scale[2])};
  return float4x4_from_trs(t, q, s);
}

struct NodeWalk {
  const tinygltf::Model& model;
  Vector<GltfNodeInstance>& instances;
  Vector<uint8_t> onPath;
  uint32_t visits = 0;
  bool warnedCycle = false, warnedDepth = false, warnedSize = false;
  bool outOfMemory = false;  // an instance could not be listed: the walk stops and the bake fails
};

void walk_node(NodeWalk& walk, int32_t node, const float4x4& parent, uint32_t depth) {
  if (walk.outOfMemory || node < 0 || static_cast<size_t>(node) >= walk.model.nodes.size()) return;
  if (walk.onPath.data()[node] != 0) {
    if (!walk.warnedCycle) QOR_LOG_WARNING(kTag, "glTF node %d is its own ancestor; the cycle is not followed", node);
    walk.warnedCycle = true;
    return;
  }
  if (depth >= kMaxNodeDepth) {
    if (!walk.warnedDepth) QOR_LOG_WARNING(kTag, "glTF node hierarchy deeper than %u levels is cut", kMaxNodeDepth);
    walk.warnedDepth = true;
    return;
  }
  if (++walk.visits > kMaxNodeVisits) {
    if (!walk.warnedSize) QOR_LOG_WARNING(kTag, "glTF node graph places more than %u nodes; the rest is cut", kMaxNodeVisits);
    walk.warnedSize = true;
    return;
  }
  const tinygltf::Node& n = walk.model.nodes[size_t(node)];
  // Files list nodes about in the order a walk meets them: the records a few places on (and the transform
  // values of a nearer one) are asked for ahead, since a large model's node records are no longer cached.
  if (size_t(node) + 8 < walk.model.nodes.size()) {
    const char* ahead = reinterpret_cast<const char*>(&walk.model.nodes[size_t(node) + 8]);
    for (uint32_t line = 0; line < sizeof(tinygltf::Node); line += 64) __builtin_prefetch(ahead + line);
    const tinygltf::Node& near = walk.model.nodes[size_t(node) + 4];
    __builtin_prefetch(near.translation.data());
    __builtin_prefetch(near.rotation.data());
    __builtin_prefetch(near.scale.data());
  }
  const float4x4 world = mul(node_local_matrix(n), parent);
  if (n.mesh >= 0 && !walk.instances.push_back(make_instance(n.mesh, world))) {
    walk.outOfMemory = true;
    return;
  }
  walk.onPath.data()[node] = 1;
  for (int child : n.children) walk_node(walk, child, world, depth + 1);
  walk.onPath.data()[node] = 0;
}

bool has_glb_magic(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char magic[4] = {};
  const size_t got = std::fread(magic, 1, 4, file);
  std::fclose(file);
  return got == 4 && std::memcmp(magic, "glTF", 4) == 0;
}

bool uses_binary_loader(const char* path) {
  return file_type_of_path(path) == EFileType::Glb || has_glb_magic(path);
}

// An embedded texture asset that is still unloaded must not keep bytes of a model that goes away: a later
// load then finds no bytes (Invalid Data) instead of freed memory.
void forget_embedded_bytes(AssetId id) {
  if (AssetDB* db = AssetDB::get(); db != nullptr) db->drop_unloaded_payload(id);
}

void forget_embedded_images(const tinygltf::Model& model) {
  for (const tinygltf::Image& image : model.images)
    if (!image.image.empty()) forget_embedded_bytes(asset_id_of(image.uri.c_str(), EAssetType::Texture, -1));
}

// The parser's callback for image bytes stored in the file (a buffer view, or a data uri). The bytes are
// kept in the image record of the model, which the texture asset reads until the model is freed.
bool gltf_load_embedded_image(tinygltf::Image* image, const int index, std::string* error, std::string*, int, int,
                              const unsigned char* bytes, int count, void* user) {
  const ImageContext* context = static_cast<const ImageContext*>(user);
  if (bytes == nullptr || count <= 0 || image == nullptr || context == nullptr) return false;
  if (image->bufferView >= 0) {  // the parser does not check the view against its buffer
    uint64_t length = 0;
    const uint8_t* view = buffer_view_bytes(*context->model, image->bufferView, length);
    if (view == nullptr || view != bytes || length != uint64_t(count)) {
      if (error != nullptr) *error += "image[" + std::to_string(index) + "] buffer view lies outside its buffer\n";
      return false;
    }
  }
  Allocator* allocator = db_allocator();
  AssetDB* db = AssetDB::get();
  if (allocator == nullptr || db == nullptr) return false;
  String name(allocator);
  make_embedded_image_name(context->path, index, image->name.c_str(), image->mimeType.c_str(), name);
  image->image.assign(bytes, bytes + count);
  image->uri = name.c_str();
  const AssetPayload bytesPayload{static_cast<uint32_t>(image->image.size()), image->image.data()};
  const AssetId id = db->request_asset(name.c_str(), EAssetType::Texture, -1, bytesPayload, 8, false);
  if (id != 0 && !context->registered->push_back(id)) {
    // Unlisted, the asset would keep pointing at the model's bytes after a failed parse frees them.
    forget_embedded_bytes(id);
    if (error != nullptr) *error += "image[" + std::to_string(index) + "]: out of memory\n";
    return false;
  }
  return true;
}

void free_model(Allocator* allocator, tinygltf::TinyGLTF* parser, tinygltf::Model* model) {
  if (model != nullptr) delete_object(allocator, model);
  if (parser != nullptr) delete_object(allocator, parser);
}

AssetId import_texture(const tinygltf::Model& model, int textureIndex, const char* baseDir, bool srgb) {
  if (textureIndex < 0 || static_cast<size_t>(textureIndex) >= model.textures.size()) return 0;
  const int source = model.textures[size_t(textureIndex)].source;
  if (source < 0 || static_cast<size_t>(source) >= model.images.size()) return 0;
  const tinygltf::Image& image = model.images[size_t(source)];
  if (!image.image.empty()) return import_texture_asset(image.uri.c_str(), baseDir, srgb);  // our own name
  String decoded(db_allocator());
  percent_decode(image.uri.c_str(), decoded);
  return import_texture_asset(decoded.c_str(), baseDir, srgb);
}

// Consecutive baked triangles of one submesh: `count` triangles from triangle `first` of the bake's list.
struct TriangleRun {
  uint32_t slot, first, count;
};

// Moves the baked triangles into the mesh's index list grouped by submesh, each submesh's triangles in the
// order they were baked (the submesh ranges are set). Triangles of a single submesh are taken over as they
// are; otherwise each run is copied whole to its submesh's next place. False when the list cannot grow.
bool group_runs_by_submesh(MeshAsset& mesh, Vector<uint32_t>& triangles, const Vector<TriangleRun>& runs) {
  if (runs.size() <= 1) {
    mesh.mIndices = std::move(triangles);
    return true;
  }
  const uint32_t submeshCount = mesh.mSubmeshes.size();
  Vector<uint32_t> cursor(mesh.mAllocator);
  mesh.mIndices.reserve(triangles.size());
  advise_huge_pages(mesh.mIndices.data(), uint64_t(mesh.mIndices.capacity()) * sizeof(uint32_t));
  if (!cursor.resize(submeshCount) || !mesh.mIndices.resize(triangles.size())) return false;
  for (uint32_t s = 0; s < submeshCount; ++s) cursor.data()[s] = mesh.mSubmeshes.data()[s].start;
  for (const TriangleRun& run : runs) {
    std::memcpy(mesh.mIndices.data() + 3ull * cursor.data()[run.slot], triangles.data() + 3ull * run.first,
                sizeof(uint32_t) * 3ull * run.count);
    cursor.data()[run.slot] += run.count;
  }
  return true;
}

// A welded primitive's new vertices as the bake reads them: their sources gathered in vertex order into
// eight blocks of `stride` floats (position x, y, z, normal x, y, z, u, v; `stride` is the vertex count
// rounded up to four, zero past it), and per vertex all ones when it has a normal. A normal or uv past its
// data is zero, as is a vertex's normal when the primitive has none.
struct StagedVertices {
  explicit StagedVertices(Allocator* allocator) : values(allocator), hasNormal(allocator) {}
  Vector<float> values;
  Vector<uint32_t> hasNormal;
  uint32_t count = 0, stride = 0;
};

// A primitive's attributes as floats (three per position and normal, two per uv) and its corner list.
// After the weld (weld_primitive), its drawable triangles as corners numbered from the primitive's first
// new vertex, and the source index of each new vertex in that numbering; the same for every placement.
struct PrimitiveArrays {
  explicit PrimitiveArrays(Allocator* allocator)
      : positions(allocator), normals(allocator), uvs(allocator), indices(allocator), corners(allocator),
        fresh(allocator), staged(allocator) {}
  Vector<float> positions, normals, uvs;
  Vector<uint32_t> indices;
  bool hasNormals = false, hasUvs = false;
  Vector<uint32_t> corners, fresh;
  uint64_t pastPositions = 0;
  bool welded = false;  // corners, fresh and staged hold the weld (kept primitives only)
  StagedVertices staged;  // triangles skipped: a corner lies past the POSITION data
};

// Makes `count` vertices from the staged ones: the position placed by the instance's world matrix, the
// normal by its normal matrix and scaled to unit length (zero when it has no length or is not a number),
// the uv as it is; position and normal mapped to the engine's axes; tangent and colour zero. Every vertex is
// written whole. Four at a time, each lane computing exactly what the written-out single-precision
// products and sums give: the square roots and divisions of the normals are what a vertex costs most.
void bake_staged_vertices(const StagedVertices& in, const GltfNodeInstance& instance, bool force, MeshVertex* out) {
  const float* px = in.values.data();
  const float* py = px + in.stride;
  const float* pz = py + in.stride;
  const float* nx = pz + in.stride;
  const float* ny = nx + in.stride;
  const float* nz = ny + in.stride;
  const float* u = nz + in.stride;
  const float* v = u + in.stride;
  const uint32_t* hasNormal = in.hasNormal.data();
  const float4* w = instance.world.rows;
  const float3* m = instance.normalMatrix.rows;
#if defined(__SSE2__)
  auto row = [](__m128 a, __m128 b, __m128 c, float m0, float m1, float m2) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(m0)), _mm_mul_ps(b, _mm_set1_ps(m1))),
                      _mm_mul_ps(c, _mm_set1_ps(m2)));
  };
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (uint32_t i = 0; i < in.count; i += 4) {
    const __m128 qx = _mm_loadu_ps(px + i), qy = _mm_loadu_ps(py + i), qz = _mm_loadu_ps(pz + i);
    const __m128 wx = _mm_add_ps(row(qx, qy, qz, w[0].x, w[1].x, w[2].x), _mm_set1_ps(w[3].x));
    const __m128 wy = _mm_add_ps(row(qx, qy, qz, w[0].y, w[1].y, w[2].y), _mm_set1_ps(w[3].y));
    const __m128 wz = _mm_add_ps(row(qx, qy, qz, w[0].z, w[1].z, w[2].z), _mm_set1_ps(w[3].z));
    const __m128 a = _mm_loadu_ps(nx + i), b = _mm_loadu_ps(ny + i), c = _mm_loadu_ps(nz + i);
    const __m128 vx = row(a, b, c, m[0].x, m[1].x, m[2].x), vy = row(a, b, c, m[0].y, m[1].y, m[2].y),
                 vz = row(a, b, c, m[0].z, m[1].z, m[2].z);
    const __m128 length =
        _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz)));
    const __m128 keep = _mm_cmpgt_ps(length, _mm_setzero_ps());
    // A vertex without normal keeps (+0, +0, +0), so its mask also clears the sign the axis mapping sets.
    const __m128 normal = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hasNormal + i)));
    const __m128 ex = _mm_and_ps(keep, _mm_div_ps(vx, length));
    const __m128 ey = _mm_and_ps(keep, _mm_div_ps(vy, length));
    const __m128 ez = _mm_and_ps(keep, _mm_div_ps(vz, length));
    // Axes: forced (y, z, x); otherwise (-z, y, x).
    __m128 r0 = force ? wy : _mm_xor_ps(wz, sign), r1 = force ? wz : wy, r2 = wx;
    __m128 r3 = _mm_and_ps(normal, force ? ey : _mm_xor_ps(ez, sign));
    __m128 s0 = _mm_and_ps(normal, force ? ez : ey), s1 = _mm_and_ps(normal, ex);
    __m128 s2 = _mm_loadu_ps(u + i), s3 = _mm_loadu_ps(v + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // lane l: position x, y, z, normal x of vertex l
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);  // lane l: normal y, z, u, v of vertex l
    const __m128 first[4] = {r0, r1, r2, r3}, second[4] = {s0, s1, s2, s3};
    const uint32_t lanes = in.count - i < 4 ? in.count - i : 4;
    for (uint32_t l = 0; l < lanes; ++l) {
      float* vertex = reinterpret_cast<float*>(out + i + l);
      _mm_storeu_ps(vertex, first[l]);
      _mm_storeu_ps(vertex + 4, second[l]);
      _mm_storeu_ps(vertex + 8, _mm_setzero_ps());
    }
  }
#else
  for (uint32_t i = 0; i < in.count; ++i) {
    MeshVertex& vertex = out[i];
    const float3 p{px[i] * w[0].x + py[i] * w[1].x + pz[i] * w[2].x + w[3].x,
                   px[i] * w[0].y + py[i] * w[1].y + pz[i] * w[2].y + w[3].y,
                   px[i] * w[0].z + py[i] * w[1].z + pz[i] * w[2].z + w[3].z};
    vertex.mPosition = float3_to_y_up_a(p, force);
    vertex.mNormal = {0.0f, 0.0f, 0.0f};
    if (hasNormal[i] != 0) {
      const float3 n{nx[i] * m[0].x + ny[i] * m[1].x + nz[i] * m[2].x, nx[i] * m[0].y + ny[i] * m[1].y + nz[i] * m[2].y,
                     nx[i] * m[0].z + ny[i] * m[1].z + nz[i] * m[2].z};
      const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
      const bool keep = length > 0.0f;
      vertex.mNormal = float3_to_y_up_a(float3{keep ? n.x / length : 0.0f, keep ? n.y / length : 0.0f,
                                               keep ? n.z / length : 0.0f}, force);
    }
    vertex.mUv = {u[i], v[i]};
    vertex.mTangent = {0.0f, 0.0f, 0.0f};
    vertex.mColor = 0;
  }
#endif
}

// Gathers the sources of the welded primitive's new vertices (listed in `fresh`) into `staged`. False when
// the staging arrays cannot grow.
bool stage_vertices(PrimitiveArrays& a) {
  StagedVertices& staged = a.staged;
  const uint32_t count = a.fresh.size();
  const uint32_t stride = (count + 3) & ~3u;
  staged.values.clear();
  staged.hasNormal.clear();
  staged.count = staged.stride = 0;
  if (uint64_t(stride) * 8 > 0xFFFFFFFFull || !staged.values.resize(8 * stride) || !staged.hasNormal.resize(stride))
    return false;
  staged.count = count;
  staged.stride = stride;
  float* px = staged.values.data();
  float *py = px + stride, *pz = py + stride, *nx = pz + stride, *ny = nx + stride, *nz = ny + stride;
  float *u = nz + stride, *v = u + stride;
  const uint32_t normalCount = a.hasNormals ? a.normals.size() / 3 : 0u, uvCount = a.hasUvs ? a.uvs.size() / 2 : 0u;
  const float* positions = a.positions.data();
  const float* normals = a.normals.data();
  const float* uvs = a.uvs.data();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t s = a.fresh.data()[i];
    px[i] = positions[3 * s];
    py[i] = positions[3 * s + 1];
    pz[i] = positions[3 * s + 2];
    if (s < normalCount) {
      nx[i] = normals[3 * s];
      ny[i] = normals[3 * s + 1];
      nz[i] = normals[3 * s + 2];
      staged.hasNormal.data()[i] = 0xFFFFFFFFu;
    }
    if (s < uvCount) {
      u[i] = uvs[2 * s];
      v[i] = uvs[2 * s + 1];
    }
  }
  return true;
}

enum class EPrimitiveRead { Read, Skipped, OutOfMemory };

// Reads the attributes and corners of primitive `p` of mesh `meshIndex` into `out`; Skipped (said in a
// warning) when one does not fit or has a type that cannot be read. `noNormals` is set when the primitive
// names no normals, whether or not it is read.
EPrimitiveRead read_primitive(const tinygltf::Model& model, const tinygltf::Primitive& primitive, int32_t meshIndex,
                              uint32_t p, PrimitiveArrays& out, bool& noNormals) {
  out.positions.clear();
  out.normals.clear();
  out.uvs.clear();
  out.hasNormals = out.hasUvs = false;
  out.indices.clear();
  bool unsupported = false;
  const int positionAccessor = find_attribute(primitive, "POSITION");
  if (positionAccessor != -2 && !read_attribute(model, positionAccessor, out.positions, unsupported)) {
    if (unsupported)
      QOR_LOG_WARNING(kTag, "Unsupported position component type: %d",
                      model.accessors[size_t(positionAccessor)].componentType);
    else
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: POSITION accessor %d does not fit its buffer; skipped",
                      meshIndex, p, positionAccessor);
    return EPrimitiveRead::Skipped;
  }
  const int normalAccessor = find_attribute(primitive, "NORMAL");
  if (normalAccessor == -2) {
    noNormals = true;
  } else {
    out.hasNormals = read_attribute(model, normalAccessor, out.normals, unsupported);
    if (!out.hasNormals && !unsupported) {
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: NORMAL accessor %d does not fit its buffer; skipped",
                      meshIndex, p, normalAccessor);
      return EPrimitiveRead::Skipped;
    }
  }
  const int uvAccessor = find_attribute(primitive, "TEXCOORD_0");
  if (uvAccessor != -2) {
    out.hasUvs = read_attribute(model, uvAccessor, out.uvs, unsupported);
    if (!out.hasUvs && !unsupported) {
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: TEXCOORD_0 accessor %d does not fit its buffer; skipped",
                      meshIndex, p, uvAccessor);
      return EPrimitiveRead::Skipped;
    }
  }
  if (primitive.indices < 0) {
    const uint32_t count = out.positions.size() / 3;
    if (!out.indices.resize(count)) return EPrimitiveRead::OutOfMemory;
    for (uint32_t k = 0; k < count; ++k) out.indices.data()[k] = k;
  } else {
    if (static_cast<size_t>(primitive.indices) >= model.accessors.size()) {
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: index accessor %d does not exist; skipped", meshIndex, p,
                      primitive.indices);
      return EPrimitiveRead::Skipped;
    }
    const tinygltf::Accessor& accessor = model.accessors[size_t(primitive.indices)];
    const int type = accessor.componentType;
    if (type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
        type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
      QOR_LOG_WARNING(kTag, "Unsupported index component type: %d", type);
      return EPrimitiveRead::Skipped;
    }
    const uint32_t size = component_size(type);
    const uint8_t* first = nullptr;
    uint64_t stride = 0;
    if (!locate_accessor(model, accessor, size, true, first, stride) || !out.indices.resize(uint32_t(accessor.count))) {
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: index accessor %d does not fit its buffer; skipped",
                      meshIndex, p, primitive.indices);
      return EPrimitiveRead::Skipped;
    }
    uint32_t* dst = out.indices.data();
    for (uint64_t k = 0; k < accessor.count; ++k) {
      if (size == 1) {
        dst[k] = first[k];
      } else if (size == 2) {
        uint16_t v;
        std::memcpy(&v, first + 2 * k, 2);
        dst[k] = v;
      } else {
        std::memcpy(&dst[k], first + 4 * k, 4);
      }
    }
  }
  return EPrimitiveRead::Read;
}

// Welds the read primitive: a table over the source indices that have a position gives each one used its
// vertex number (from 0, in the order triangles first use them) and lists its source in `fresh`. The corners
// of the drawable triangles go to `out`, which has room for every triangle of the mode; `written` tells how
// many corners. A triangle with a corner past the POSITION data has no place to be drawn and is skipped
// (counted). Skipped when the table cannot be made, OutOfMemory when the vertex list cannot.
EPrimitiveRead weld_primitive(int mode, PrimitiveArrays& a, Vector<uint32_t>& remap, uint32_t* out,
                              uint32_t& written) {
  const uint32_t positionCount = a.positions.size() / 3;
  written = 0;
  a.fresh.clear();
  a.pastPositions = 0;
  remap.clear();
  if (!remap.resize(positionCount)) return EPrimitiveRead::Skipped;
  if (positionCount > 0) std::memset(remap.data(), 0xFF, sizeof(uint32_t) * uint64_t(positionCount));
  // Each position becomes at most one vertex.
  if (!a.fresh.resize(positionCount)) return EPrimitiveRead::OutOfMemory;
  const uint64_t triangleCount = triangles_of_mode(mode, a.indices.size());
  const uint32_t* source = a.indices.data();
  uint32_t* table = remap.data();
  uint32_t* fresh = a.fresh.data();
  uint32_t made = 0, corners = 0;
  for (uint32_t t = 0; t < triangleCount; ++t) {
    uint32_t at[3];
    triangle_corners(mode, t, at);
    const uint32_t s0 = source[at[0]], s1 = source[at[1]], s2 = source[at[2]];
    if (s0 >= positionCount || s1 >= positionCount || s2 >= positionCount) {
      ++a.pastPositions;
      continue;
    }
    for (const uint32_t s : {s0, s1, s2}) {
      uint32_t found = table[s];
      if (found == kNoVertex) {
        found = made++;
        table[s] = found;
        fresh[found] = s;
      }
      out[corners++] = found;
    }
  }
  a.fresh.shrink(made);
  written = corners;
  return EPrimitiveRead::Read;
}

// Writes `count` corners of welded triangles from `from` to `to` (which may be the same place), numbered from
// the vertex `base` on; a mirroring transform turns the winding over, and swapping two corners turns it back.
void number_corners(const uint32_t* from, uint32_t count, uint32_t base, bool mirrored, uint32_t* to) {
  if (!mirrored) {
    for (uint32_t k = 0; k < count; ++k) to[k] = from[k] + base;
    return;
  }
  for (uint32_t k = 0; k + 2 < count; k += 3) {
    const uint32_t a = from[k] + base, b = from[k + 1] + base, c = from[k + 2] + base;
    to[k] = a;
    to[k + 1] = c;
    to[k + 2] = b;
  }
}

// The body of load_gltf_mesh; may throw (std containers of the model), caught by the caller. False when an
// array could not grow (out of memory): the caller then refuses the mesh.
bool bake_model(tinygltf::Model& file, const char* directory, bool force, MeshAsset& mesh) {
  const tinygltf::Model& model = file;
  Allocator* allocator = mesh.mAllocator;
  AssetDB* db = AssetDB::get();
  // Materials: one asset per glTF material, in file order, each id in place (the default material stands
  // in for one that does not load), so submeshes and materials always match.
  uint32_t materialCount = static_cast<uint32_t>(model.materials.size());
  AssetId defaultMaterial = 0;
  for (const tinygltf::Material& material : model.materials) {
    GltfMaterialRef ref{&material, &model};
    const AssetPayload description{static_cast<uint32_t>(sizeof(ref)), &ref};
    AssetId id = import_material_asset("gltf", material.name.c_str(), directory, description);
    if (id == 0) {
      if (defaultMaterial == 0)
        defaultMaterial = db->request_asset("default", EAssetType::Material, -1, kEmptyAssetPayload, 0, true);
      id = defaultMaterial;
    }
    if (!mesh.mMaterials.push_back(id)) return false;
  }
  if (materialCount == 0) {
    if (!mesh.mMaterials.push_back(db->request_asset("default", EAssetType::Material, -1, kEmptyAssetPayload, 0, true)))
      return false;
    materialCount = 1;
  }
  if (!mesh.mSubmeshes.resize(materialCount)) return false;
  for (uint32_t s = 0; s < materialCount; ++s) mesh.mSubmeshes.data()[s] = {0, 0, 0};

  Vector<GltfNodeInstance> instances(allocator);
  if (!model.meshes.empty()) {
    // Each node that names a mesh is placed once in most files (a node reached twice only grows the list).
    uint64_t placing = 0;
    for (const tinygltf::Node& node : model.nodes) placing += node.mesh >= 0;
    const uint64_t hint = std::max<uint64_t>({placing, model.meshes.size(), 10u});
    instances.reserve(uint32_t(std::min<uint64_t>(hint, kMaxNodeVisits)));
  }
  {
    // One on-path set and one visit count for the whole walk over every scene's roots.
    NodeWalk walk{model, instances, Vector<uint8_t>(allocator)};
    if (walk.onPath.resize(static_cast<uint32_t>(model.nodes.size())))
      for (const tinygltf::Scene& scene : model.scenes)
        for (int root : scene.nodes) walk_node(walk, root, float4x4_identity(), 0);
    if (walk.outOfMemory) return false;
  }
  // The node records are not read again (materials were converted above): their memory goes back before
  // the mesh's arrays are made, which can then take it over.
  std::vector<tinygltf::Node>().swap(file.nodes);
  if (instances.empty())
    for (size_t m = 0; m < model.meshes.size(); ++m)
      if (!instances.push_back(make_instance(int32_t(m), float4x4_identity()))) return false;

  // How many instances place each mesh.
  Vector<uint32_t> uses(allocator);
  if (!uses.resize(static_cast<uint32_t>(model.meshes.size()))) return false;
  for (uint32_t i = 0; i < instances.size(); ++i) {
    const int32_t m = instances.data()[i].mesh;
    if (m >= 0 && static_cast<size_t>(m) < model.meshes.size()) uses.data()[m] += 1;
  }

  Vector<uint32_t> triangles(allocator);
  Vector<TriangleRun> runs(allocator);
  // Where each submesh's next triangle goes in the index list when every submesh has its own place there
  // (`placed`); otherwise triangles are listed in bake order with their runs and grouped at the end.
  Vector<uint64_t> placeStart(allocator), placeCursor(allocator);
  bool placed = false;
  {
    // Reserve the per-file arrays once: an upper bound of each submesh's triangles is known from the index
    // counts and the modes (capped at what 32-bit arrays hold; a file that claims more only grows them as it
    // goes). Within the cap, the index list itself is made at that bound and each submesh writes into its
    // own part of it, which is closed up at the end; beyond it, or without the memory, the triangles are
    // listed aside and grouped.
    uint64_t triangleGuess = 0, vertexGuess = 0;
    const bool counted = placeStart.resize(materialCount) && placeCursor.resize(materialCount);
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
        if (counted) {
          const bool known = primitive.material >= 0 && uint32_t(primitive.material) < materialCount;
          const uint32_t slot = known ? uint32_t(primitive.material) : 0u;
          placeCursor.data()[slot] = std::min<uint64_t>(placeCursor.data()[slot] + bound, uint64_t(1) << 40);
        }
        const uint64_t vertices = position >= 0 && static_cast<size_t>(position) < model.accessors.size()
                                      ? std::min<uint64_t>(model.accessors[size_t(position)].count, count)
                                      : 0;
        vertexGuess = std::min<uint64_t>(vertexGuess + vertices * placings, uint64_t(1) << 40);
      }
    }
    constexpr uint64_t kCap = 0x3FFFFFFFull;
    mesh.mVertices.reserve_written_whole(uint32_t(std::min(vertexGuess, kCap)));
    if (counted && 3 * triangleGuess <= kCap) {
      mesh.mIndices.reserve(uint32_t(3 * triangleGuess));
      advise_huge_pages(mesh.mIndices.data(), uint64_t(mesh.mIndices.capacity()) * sizeof(uint32_t));
      // Only the parts the submeshes write are ever read: they are moved together at the end.
      placed = mesh.mIndices.capacity() >= 3 * triangleGuess && mesh.mIndices.grow_for_overwrite(uint32_t(3 * triangleGuess));
      uint64_t start = 0;
      for (uint32_t s = 0; s < materialCount; ++s) {
        const uint64_t bound = placeCursor.data()[s];
        placeStart.data()[s] = placeCursor.data()[s] = start;
        start += bound;
      }
    }
    if (!placed) {
      mesh.mIndices.clear();
      triangles.reserve(uint32_t(std::min(3 * std::min(triangleGuess, kCap), kCap)));
      advise_huge_pages(triangles.data(), uint64_t(triangles.capacity()) * sizeof(uint32_t));
    }
  }
  // A primitive that makes more triangles than its bound said (a POSITION accessor of four components read
  // without indices) turns the placement back into the list of triangles and runs, which gives the same result.
  const uint64_t placeEnd = placed ? mesh.mIndices.size() / 3 : 0;
  auto unplace = [&]() -> bool {
    triangles.reserve(mesh.mIndices.capacity());
    for (uint32_t s = 0; s < materialCount; ++s) {
      const uint64_t count = placeCursor.data()[s] - placeStart.data()[s];
      if (count == 0) continue;
      const uint32_t first = triangles.size() / 3;
      if (!triangles.resize(uint32_t(3 * (first + count))) || !runs.push_back({s, first, uint32_t(count)}))
        return false;
      std::memcpy(triangles.data() + 3ull * first, mesh.mIndices.data() + 3 * placeStart.data()[s],
                  sizeof(uint32_t) * 3 * count);
    }
    mesh.mIndices.free();
    placed = false;
    return true;
  };
  // Room for `count` more triangles of submesh `slot`: in its place in the index list (the placement turns
  // back into the list first when the place is too small), or at the end of the list of triangles. Null
  // when an array cannot grow. take_triangles then keeps the first `used` of the `count`.
  auto triangle_room = [&](uint32_t slot, uint64_t count) -> uint32_t* {
    if (placed && placeCursor.data()[slot] + count > (slot + 1 < materialCount ? placeStart.data()[slot + 1] : placeEnd) &&
        !unplace())
      return nullptr;
    if (placed) return mesh.mIndices.data() + 3 * placeCursor.data()[slot];
    const uint64_t size = triangles.size();
    if (size + 3 * count > 0xFFFFFFFFull || !triangles.resize(uint32_t(size + 3 * count))) return nullptr;
    return triangles.data() + size;
  };
  auto take_triangles = [&](uint32_t slot, uint32_t used, uint64_t count) -> bool {
    mesh.mSubmeshes.data()[slot].count += used;
    if (placed) {
      placeCursor.data()[slot] += used;
      return true;
    }
    const uint32_t first = uint32_t(triangles.size() / 3 - count);
    triangles.shrink(3 * (first + used));
    if (used == 0) return true;
    if (!runs.empty() && runs.back().slot == slot) {
      runs.back().count += used;
      return true;
    }
    return runs.push_back({slot, first, used});
  };
  // The arrays of the primitives of meshes placed more than once, kept from their first placement: a mesh's
  // primitives from cacheStart[mesh] on (kNotKept: a mesh placed once reads into the scratch arrays).
  enum class EKept : uint8_t { Unread, Read, Failed };
  struct CachedPrimitive {
    explicit CachedPrimitive(Allocator* a) : arrays(a) {}
    PrimitiveArrays arrays;
    EKept state = EKept::Unread;
    bool noNormals = false;
  };
  constexpr uint32_t kNotKept = 0xFFFFFFFFu;
  Vector<uint32_t> cacheStart(allocator);
  Vector<CachedPrimitive> cache(allocator);
  {
    uint64_t keptCount = 0;
    if (!cacheStart.resize(uses.size())) return false;
    for (uint32_t m = 0; m < uses.size(); ++m) {
      const bool keep = uses.data()[m] > 1 && keptCount + model.meshes[m].primitives.size() < kNotKept;
      cacheStart.data()[m] = keep ? uint32_t(keptCount) : kNotKept;
      if (keep) keptCount += model.meshes[m].primitives.size();
    }
    if (!cache.resize(uint32_t(keptCount))) return false;
  }
  PrimitiveArrays scratch(allocator);
  Vector<uint32_t> remap(allocator);
  bool missingNormals = false;
  uint32_t skipped = 0;
  uint32_t notTriangles = 0;    // primitives of points, lines or an unknown mode
  uint64_t pastPositions = 0;   // triangles with a corner past the POSITION data

  for (uint32_t i = 0; i < instances.size(); ++i) {
    const GltfNodeInstance& instance = instances.data()[i];
    if (instance.mesh < 0 || static_cast<size_t>(instance.mesh) >= model.meshes.size()) {
      QOR_LOG_WARNING(kTag, "glTF node refers to mesh %d of %u; skipped", instance.mesh, uint32_t(model.meshes.size()));
      continue;
    }
    const tinygltf::Mesh& gm = model.meshes[size_t(instance.mesh)];
    for (uint32_t p = 0; p < gm.primitives.size(); ++p) {
      const tinygltf::Primitive& primitive = gm.primitives[p];
      if (!is_triangle_mode(primitive.mode)) {
        ++notTriangles;
        continue;
      }
      uint32_t slot = primitive.material < 0 || uint32_t(primitive.material) >= materialCount ? 0u : uint32_t(primitive.material);
      // A mesh placed more than once is read once: its primitives' arrays are kept for the later placements.
      PrimitiveArrays* arrays = &scratch;
      const uint32_t keptAt = cacheStart.data()[instance.mesh];
      CachedPrimitive* kept = keptAt != kNotKept ? &cache.data()[keptAt + p] : nullptr;
      if (kept != nullptr && kept->state == EKept::Read) {
        arrays = &kept->arrays;
        missingNormals = missingNormals || kept->noNormals;
      } else {
        // A primitive that could not be read is read (and reported) again at each placement, as any other.
        if (kept != nullptr && kept->state == EKept::Unread) arrays = &kept->arrays;
        bool noNormals = false;
        const EPrimitiveRead read = read_primitive(model, primitive, instance.mesh, p, *arrays, noNormals);
        missingNormals = missingNormals || noNormals;
        if (read == EPrimitiveRead::OutOfMemory) return false;
        if (arrays != &scratch) {
          kept->state = read == EPrimitiveRead::Read ? EKept::Read : EKept::Failed;
          kept->noNormals = noNormals;
          if (read != EPrimitiveRead::Read) {
            arrays->positions.free();
            arrays->normals.free();
            arrays->uvs.free();
            arrays->indices.free();
            arrays->fresh.free();
          }
        }
        if (read != EPrimitiveRead::Read) {
          ++skipped;
          continue;
        }
      }
      // The weld is the same at every placement: a kept primitive is welded once into its own corner list
      // (its index list is then no longer needed), any other straight into the triangles' place.
      const uint64_t triangleCount = triangles_of_mode(primitive.mode, arrays->indices.size());
      uint32_t written = 0;
      const uint32_t* welded = nullptr;
      uint32_t* place = nullptr;
      if (arrays != &scratch) {
        if (!arrays->welded) {
          if (3 * triangleCount > 0xFFFFFFFFull || !arrays->corners.resize(uint32_t(3 * triangleCount))) return false;
          const EPrimitiveRead weld = weld_primitive(primitive.mode, *arrays, remap, arrays->corners.data(), written);
          if (weld == EPrimitiveRead::OutOfMemory) return false;
          if (weld == EPrimitiveRead::Skipped) {
            ++skipped;
            continue;
          }
          arrays->corners.shrink(written);
          if (!stage_vertices(*arrays)) return false;
          // What later placements read is the corner list and the staged vertices.
          arrays->indices.free();
          arrays->positions.free();
          arrays->normals.free();
          arrays->uvs.free();
          arrays->fresh.free();
          arrays->welded = true;
        }
        written = arrays->corners.size();
        welded = arrays->corners.data();
        if (written > 0 && (place = triangle_room(slot, written / 3)) == nullptr) return false;
      } else {
        if (triangleCount > 0 && (place = triangle_room(slot, triangleCount)) == nullptr) return false;
        const EPrimitiveRead weld = weld_primitive(primitive.mode, *arrays, remap, place, written);
        if (weld == EPrimitiveRead::OutOfMemory) return false;
        if (weld == EPrimitiveRead::Skipped) {
          if (triangleCount > 0 && !take_triangles(slot, 0, triangleCount)) return false;
          ++skipped;
          continue;
        }
        welded = place;
      }
      pastPositions += arrays->pastPositions;
      const uint32_t base = mesh.mVertices.size();
      const uint32_t made = arrays == &scratch ? arrays->fresh.size() : arrays->staged.count;
      if (uint64_t(base) + made > 0xFFFFFFFFull) return false;
      if (place != nullptr) {
        number_corners(welded, written, base, instance.mirrored, place);
        if (!take_triangles(slot, written / 3, arrays == &scratch ? triangleCount : written / 3)) return false;
      }
      if (made > 0) {
        if (arrays == &scratch && !stage_vertices(*arrays)) return false;
        if (!mesh.mVertices.grow_for_overwrite(base + made)) return false;  // written whole below
        bake_staged_vertices(arrays->staged, instance, force, mesh.mVertices.data() + base);
      }
    }
  }
  if (skipped > 0) QOR_LOG_WARNING(kTag, "%u glTF primitive(s) skipped", skipped);
  if (notTriangles > 0)
    QOR_LOG_WARNING(kTag, "%u glTF primitive(s) of points, lines or an unknown mode skipped; only triangles, "
                    "triangle strips and triangle fans are read", notTriangles);
  if (pastPositions > 0)
    QOR_LOG_WARNING(kTag, "%llu glTF triangle(s) skipped: a corner index lies past the POSITION data",
                    static_cast<unsigned long long>(pastPositions));

  uint32_t start = 0;
  for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
    SubmeshRange& range = mesh.mSubmeshes.data()[s];
    range.start = start;
    range.end = start + range.count;
    start = range.end;
  }
  if (placed) {
    // Each submesh's triangles close up to its range (never later than where they were written).
    for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
      const SubmeshRange& range = mesh.mSubmeshes.data()[s];
      if (range.count > 0 && placeStart.data()[s] != range.start)
        std::memmove(mesh.mIndices.data() + 3ull * range.start, mesh.mIndices.data() + 3 * placeStart.data()[s],
                     sizeof(uint32_t) * 3ull * range.count);
    }
    mesh.mIndices.shrink(3 * start);
  } else if (!group_runs_by_submesh(mesh, triangles, runs)) {
    return false;
  }
  if (missingNormals) {
    QOR_LOG_WARNING(kImporterTag, "Some meshes in the gltf file had missing normals, generating fallback normals.");
    generate_fallback_normals(mesh);
  }
  return true;
}

}  // namespace

namespace {
void gltf_scheme_loader(MaterialAsset& out, const char*, const void* description, const char* baseDir) {
  const GltfMaterialRef* ref = static_cast<const GltfMaterialRef*>(description);
  load_gltf_material(&out, ref->material, ref->model, baseDir);
}
}  // namespace

void register_gltf_material_scheme() {
  set_material_scheme_loader(EMaterialScheme::Gltf, sizeof(GltfMaterialRef), gltf_scheme_loader);
}

void make_embedded_image_name(const char* path, int32_t index, const char* imageName, const char* mimeType,
                              String& out) {
  out.assign(path != nullptr ? path : "");
  out.append("_embed_image_");
  char number[16];
  std::snprintf(number, sizeof(number), "%d", index);
  out.append(number);
  if (imageName != nullptr && imageName[0] != 0) {
    out.append("_");
    out.append(imageName);
  }
  out.append(".");
  const char* mime = mimeType != nullptr ? mimeType : "";
  // MIME type -> extension that tells the texture kind the format.
  static constexpr const char* kMimeExtensions[][2] = {
      {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/bmp", "bmp"}, {"image/gif", "gif"}};
  for (const auto& entry : kMimeExtensions)
    if (std::strcmp(mime, entry[0]) == 0) out.append(entry[1]);
  // "|" cannot be part of an asset name; the name of the file's image must not make its texture unusable.
  for (uint32_t i = 0; i < out.length(); ++i)
    if (out.data()[i] == '|') out.data()[i] = '_';
}

void percent_decode(const char* text, String& out) {
  out.assign("");
  if (text == nullptr) return;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Decoded text is never longer than the source: decode in place in a copy of it.
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  if (!out.assign(text, length)) return;
  char* dst = out.data();
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // An encoded NUL cannot be part of a path: it stays as written.
    if (text[i] == '%' && i + 2 < length && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0 &&
        (hex(text[i + 1]) | hex(text[i + 2])) != 0) {
      dst[n++] = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      dst[n++] = text[i];
    }
  }
  out.assign(out.c_str(), n);  // in place: the decoded text is a prefix of the buffer
}

void collect_gltf_node_instances(const tinygltf::Model& model, int32_t node, const float4x4& parent,
                                 Vector<GltfNodeInstance>& instances) {
  NodeWalk walk{model, instances, Vector<uint8_t>(instances.allocator())};
  if (!walk.onPath.resize(static_cast<uint32_t>(model.nodes.size()))) return;
  walk_node(walk, node, parent, 0);
}

bool read_gltf_accessor_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  return read_accessor_as_floats<float>(model, accessor, out);
}

bool read_gltf_accessor_doubles(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  return read_accessor_as_floats<double>(model, accessor, out);
}

bool read_gltf_file(const char* path, const char*, AssetPayload& payload) {
  Allocator* allocator = db_allocator();
  if (allocator == nullptr || path == nullptr) {
    QOR_LOG_ERROR(kTag, "read_gltf_file: no asset database or no path");
    return false;
  }
  tinygltf::TinyGLTF* parser = new_object<tinygltf::TinyGLTF>(allocator);
  tinygltf::Model* model = new_object<tinygltf::Model>(allocator);
  GltfFileData* record = nullptr;
  Vector<AssetId> registered(allocator);
  std::string error, warning;
  bool ok = false;
  if (parser != nullptr && model != nullptr) {
    ImageContext context{path, model, &registered};
    try {
      parser->SetImageLoader(gltf_load_embedded_image, &context);
      ok = uses_binary_loader(path) ? parser->LoadBinaryFromFile(model, &error, &warning, path)
                                    : parser->LoadASCIIFromFile(model, &error, &warning, path);
    } catch (const std::exception& e) {
      error = std::string("exception while parsing: ") + e.what();
      ok = false;
    } catch (...) {
      error = "exception while parsing";
      ok = false;
    }
    if (ok) record = new_object<GltfFileData>(allocator);
  }
  if (!ok || record == nullptr) {
    if (!error.empty()) QOR_LOG_WARNING(kTag, "TinyGLTF: %s", error.c_str());
    if (ok) QOR_LOG_ERROR(kTag, "read_gltf_file: out of memory for '%s'", path);
    for (uint32_t i = 0; i < registered.size(); ++i) forget_embedded_bytes(registered.data()[i]);
    free_model(allocator, parser, model);
    return false;
  }
  if (!warning.empty()) QOR_LOG_WARNING(kTag, "TinyGLTF Warning: %s", warning.c_str());
  *record = {allocator, parser, model};
  payload = {static_cast<uint32_t>(sizeof(GltfFileData)), record};
  return true;
}

void free_gltf_file_data(AssetPayload& payload) {
  GltfFileData* record = static_cast<GltfFileData*>(payload.data);
  if (record == nullptr || payload.size != sizeof(GltfFileData)) return;
  Allocator* allocator = record->allocator;
  if (record->model != nullptr) forget_embedded_images(*record->model);
  free_model(allocator, record->parser, record->model);
  delete_object(allocator, record);
  payload = kEmptyAssetPayload;
}

bool load_gltf_mesh(const char* directory, bool force, AssetPayload& payload) {
  GltfFileData* record = static_cast<GltfFileData*>(payload.data);
  if (record == nullptr || payload.size != sizeof(GltfFileData) || record->model == nullptr) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: the payload holds no parsed glTF file");
    return false;
  }
  Allocator* allocator = record->allocator;
  MeshAsset* mesh = new_object<MeshAsset>(allocator, allocator);
  if (mesh == nullptr) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: out of memory");
    free_gltf_file_data(payload);
    return false;
  }
  bool baked = true;
  try {
    baked = bake_model(*record->model, directory != nullptr ? directory : "", force, *mesh);
  } catch (const std::exception& e) {
    QOR_LOG_WARNING(kTag, "glTF import stopped by an exception: %s", e.what());
  } catch (...) {
    QOR_LOG_WARNING(kTag, "glTF import stopped by an exception");
  }
  // The mesh stays consistent even when the bake stopped early: one material per submesh, ranges tiling.
  if (mesh->mIndices.size() != 0 || mesh->mSubmeshes.size() != mesh->mMaterials.size()) {
    uint32_t covered = 0;
    for (uint32_t s = 0; s < mesh->mSubmeshes.size(); ++s) covered = mesh->mSubmeshes.data()[s].end;
    if (covered * 3 != mesh->mIndices.size() || mesh->mSubmeshes.size() != mesh->mMaterials.size()) {
      mesh->mIndices.clear();
      mesh->mVertices.clear();
      for (uint32_t s = 0; s < mesh->mSubmeshes.size(); ++s) mesh->mSubmeshes.data()[s] = {0, 0, 0};
      baked = baked && mesh->mSubmeshes.resize(mesh->mMaterials.size());
    }
  }
  if (!baked) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: out of memory");
    delete_object(allocator, mesh);
    free_gltf_file_data(payload);
    return false;
  }
  free_gltf_file_data(payload);
  payload = {static_cast<uint32_t>(sizeof(MeshAsset)), mesh};
  return true;
}

void load_gltf_material(MaterialAsset* out, const tinygltf::Material* material, const tinygltf::Model* model,
                        const char* baseDir) {
  if (out == nullptr || material == nullptr || model == nullptr) {
    QOR_LOG_ERROR(kTag, "NULL material or model passed to load_gltf_material");
    return;
  }
  MaterialAsset& m = *out;
  m = MaterialAsset();
  if (material->doubleSided) m.sidedness = EMaterialSidedness::Double;
  if (material->alphaMode == "MASK") {
    m.clipping = EMaterialClipping::On;
    if (material->alphaCutoff >= 0.0) m.cutOff = static_cast<float>(material->alphaCutoff);
  } else if (material->alphaMode == "BLEND") {
    m.opacity = EMaterialOpacity::Transparent;
  }
  const tinygltf::PbrMetallicRoughness& pbr = material->pbrMetallicRoughness;
  if (pbr.baseColorFactor.size() >= 4)
    m.albedoColor = {float(pbr.baseColorFactor[0]), float(pbr.baseColorFactor[1]), float(pbr.baseColorFactor[2]),
                     float(pbr.baseColorFactor[3])};
  m.metalness = static_cast<float>(pbr.metallicFactor);
  m.perceptualRoughness = static_cast<float>(pbr.roughnessFactor);
  const bool emissiveGiven = material->emissiveFactor.size() >= 3;
  if (emissiveGiven)
    m.emission = {float(material->emissiveFactor[0]), float(material->emissiveFactor[1]),
                  float(material->emissiveFactor[2])};
  const char* dir = baseDir != nullptr ? baseDir : "";
  m.albedoTexture = import_texture(*model, pbr.baseColorTexture.index, dir, true);
  m.normalTexture = import_texture(*model, material->normalTexture.index, dir, false);
  m.armTexture = import_texture(*model, pbr.metallicRoughnessTexture.index, dir, false);
  const int emissive = material->emissiveTexture.index;
  if (emissive >= 0 && static_cast<size_t>(emissive) < model->textures.size() &&
      model->textures[size_t(emissive)].source >= 0 &&
      static_cast<size_t>(model->textures[size_t(emissive)].source) < model->images.size()) {
    m.emissionTexture = import_texture(*model, emissive, dir, false);
    if (!emissiveGiven) m.emission = {1.0f, 1.0f, 1.0f};
  }
  apply_gltf_anisotropy(*material, m);
  AssetDB* db = AssetDB::get();
  if (db != nullptr) m.sampler = db->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
}

void apply_gltf_anisotropy(const tinygltf::Material& material, MaterialAsset& out) {
  const auto it = material.extensions.find("KHR_materials_anisotropy");
  if (it == material.extensions.end() || !it->second.IsObject() || !it->second.Has("anisotropyStrength")) return;
  const tinygltf::Value& strength = it->second.Get("anisotropyStrength");
  if (strength.IsNumber() || strength.IsInt()) {
    const float s = static_cast<float>(strength.GetNumberAsDouble());
    if (s != 0.0f) {
      out.features = EMaterialFeatures::Anisotropy;
      out.anisotropy = s < 0.95f ? s : 0.95f;
    }
  }
  if (!it->second.Has("anisotropyRotation")) return;
  const tinygltf::Value& rotation = it->second.Get("anisotropyRotation");
  if (!rotation.IsNumber() && !rotation.IsInt()) return;
  const float r = static_cast<float>(rotation.GetNumberAsDouble());
  if (std::fabs(r - 1.5707964f) <= 1e-6f || std::fabs(r + 1.5707964f) <= 1e-6f) out.anisotropy = -out.anisotropy;
}

}  // namespace qor
