// Internal to the glTF importer: checked reads of the parsed file's accessors. Every offset, stride and
// count is checked in 64 bits against the buffer view and its buffer before a byte is read; a read that does
// not fit answers false (or null) and reads nothing. Also the primitive topologies: how many triangles a
// primitive's corner list makes and which corners each takes.
#pragma once

#include <cstdint>

#include "core/vector.h"
#include "importers/gltf_tinygltf.h"

namespace qor::gltf {

// The byte size of one component of a glTF component type; 0 for an unknown type.
uint32_t component_size(int type);

// The bytes of a buffer view, checked against its buffer; null when the view or its range is invalid.
const uint8_t* buffer_view_bytes(const tinygltf::Model& model, int viewIndex, uint64_t& length);

// Where the accessor's elements start and how far apart they lie, after checking that `count` elements of
// `elementBytes` bytes each fit inside the buffer view. False for anything that does not fit.
bool locate_accessor(const tinygltf::Model& model, const tinygltf::Accessor& accessor, uint64_t elementBytes,
                     bool packed, const uint8_t*& first, uint64_t& stride);

// Reads an attribute accessor of type float or double; false when the type is another one or the data
// does not fit (`unsupported` tells which).
bool read_attribute(const tinygltf::Model& model, int accessorIndex, Vector<float>& out, bool& unsupported);

// Reads an index accessor whose component type is an unsigned byte, short or int into `out`, one index per
// element; false when its data does not fit (or `out` cannot hold it).
bool read_indices(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<uint32_t>& out);

// The accessor a primitive names for an attribute; -2 when the primitive has no such attribute.
int find_attribute(const tinygltf::Primitive& primitive, const char* name);

// Triangles that `indexCount` corners make in a primitive of `mode`: lists take three corners each, strips
// and fans one per corner after the first two; points, lines and unknown modes make none.
inline uint64_t triangles_of_mode(int mode, uint64_t indexCount) {
  switch (mode) {
    case TINYGLTF_MODE_TRIANGLES: return indexCount / 3;
    case TINYGLTF_MODE_TRIANGLE_STRIP:
    case TINYGLTF_MODE_TRIANGLE_FAN: return indexCount > 2 ? indexCount - 2 : 0;
    default: return 0;
  }
}

inline bool is_triangle_mode(int mode) {
  return mode == TINYGLTF_MODE_TRIANGLES || mode == TINYGLTF_MODE_TRIANGLE_STRIP || mode == TINYGLTF_MODE_TRIANGLE_FAN;
}

// Positions in the index list of the corners of triangle t, as glTF defines its topologies: a list takes
// (3t, 3t + 1, 3t + 2); a strip (t, t + 1, t + 2) for even t and (t, t + 2, t + 1) for odd t, so every
// triangle keeps the winding of the first; a fan (t + 1, t + 2, 0).
inline void triangle_corners(int mode, uint32_t t, uint32_t (&out)[3]) {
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

}  // namespace qor::gltf
