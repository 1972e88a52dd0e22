// One glTF primitive from the file to welded corners: its attributes and corner list read through the
// checked accessor reads (a primitive that does not fit is skipped with a WARNING), the weld that makes one
// vertex of each source index its drawable triangles use, and the numbering of the welded corners for a
// placement (winding turned back under a mirroring transform).
#include "importers/gltf_primitive.h"

#include <cstring>

#include "core/log.h"
#include "importers/gltf_accessors.h"

namespace qor::gltf {

namespace {

constexpr const char* kTag = "ASSETDB";
// Marks a source index that has no welded vertex yet; the memset with 0xFF fills every remap entry
// with it.
constexpr uint32_t kNoVertex = 0xFFFFFFFFu;

}  // namespace

// Clears out's arrays and flags first so nothing from an earlier primitive remains. noNormals is
// only ever set, never cleared, so it can gather over several calls.
EPrimitiveRead read_primitive(const tinygltf::Model& model, const tinygltf::Primitive& primitive, int32_t meshIndex,
                              uint32_t p, PrimitiveArrays& out, bool& noNormals) {
  out.positions.clear();
  out.normals.clear();
  out.uvs.clear();
  out.hasNormals = out.hasUvs = false;
  out.indices.clear();
  bool unsupported = false;
  const int positionAccessor = find_attribute(primitive, "POSITION");
  // find_attribute returns -2 for an absent attribute, so a primitive without POSITION is read
  // with no positions rather than skipped.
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
    // A NORMAL of an unsupported component type does not skip the primitive, which goes on with
    // hasNormals false; only a buffer misfit skips it. TEXCOORD_0 follows the same rule.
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
  // Without an index accessor, the corners are the positions in order: 9 position floats give 3
  // positions and indices 0, 1, 2.
  if (primitive.indices < 0) {
    const uint32_t count = out.positions.size() / 3;
    if (!out.indices.resize(count)) return EPrimitiveRead::OutOfMemory;
    for (uint32_t k = 0; k < count; ++k) out.indices.data()[k] = k;
  } else {
    // primitive.indices is not negative here, so this only catches an id past the accessor list.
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
    if (!read_indices(model, accessor, out.indices)) {
      QOR_LOG_WARNING(kTag, "glTF mesh %d primitive %u: index accessor %d does not fit its buffer; skipped",
                      meshIndex, p, primitive.indices);
      return EPrimitiveRead::Skipped;
    }
  }
  return EPrimitiveRead::Read;
}

// Welds through two tables: remap maps a source index to its welded vertex, and a.fresh maps each
// welded vertex back to its source index. out receives three welded numbers per drawable triangle.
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
  // triangles_of_mode turns the index count into a triangle count for the draw mode, and
  // triangle_corners gives the three index positions of triangle t.
  const uint64_t triangleCount = triangles_of_mode(mode, a.indices.size());
  const uint32_t* source = a.indices.data();
  uint32_t* table = remap.data();
  uint32_t* fresh = a.fresh.data();
  uint32_t made = 0, corners = 0;
  for (uint32_t t = 0; t < triangleCount; ++t) {
    uint32_t at[3];
    triangle_corners(mode, t, at);
    const uint32_t s0 = source[at[0]], s1 = source[at[1]], s2 = source[at[2]];
    // A triangle with any corner past the positions is dropped whole and counted in pastPositions,
    // so written can be less than three times triangleCount.
    if (s0 >= positionCount || s1 >= positionCount || s2 >= positionCount) {
      ++a.pastPositions;
      continue;
    }
    // Vertices are numbered in first-use order: the list 4, 9, 1, 9, 4, 7 gives corners 0, 1, 2,
    // 1, 0, 3, and fresh holds 4, 9, 1, 7.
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
  // After the shrink, a.fresh.size() is the welded vertex count.
  a.fresh.shrink(made);
  written = corners;
  return EPrimitiveRead::Read;
}

// Adds base to each welded number. Under mirroring, the second and third corners of each triangle
// swap to turn the winding back: base 10 with 0, 1, 2 gives 10, 12, 11.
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

}  // namespace qor::gltf
