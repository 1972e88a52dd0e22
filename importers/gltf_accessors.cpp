// Checked reads of glTF accessors: component sizes and counts, buffer views checked against their buffers,
// accessors located inside their views (stride, offset and count checked in 64 bits), attribute accessors
// read as floats and index accessors as 32-bit indices. Nothing is read before its range is known to fit.
#include "importers/gltf_accessors.h"

#include <cstring>

#include "importers/gltf_import.h"

namespace qor {

namespace gltf {

namespace {

// Components per element, with matrices counting every entry (a 4x4 matrix gives 16). An unknown
// type gives 0, which read_accessor_as_floats treats as a failure.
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

}  // namespace

// Bytes per component for each glTF component type, or 0 for an unknown type.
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

// Range-checks the view index, the buffer index, then the offset and length against the buffer
// size. The length is compared with size minus offset so that no addition can overflow: in a
// 100-byte buffer, offset 90 with length 20 is refused because 20 > 10. `length` is written only
// on success.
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

// `packed` forces the stride to the element size, as index data needs; otherwise the view's stride
// is used, with 0 meaning tightly packed. The last element must end inside the view: with a
// 48-byte view, offset 0, 12-byte elements and stride 16, count 3 passes because 2*16 = 32 <=
// 48-12, while count 4 fails because 48 > 36. A count of 0 skips these checks and only needs the
// offset to lie within the view.
bool locate_accessor(const tinygltf::Model& model, const tinygltf::Accessor& accessor, uint64_t elementBytes,
                     bool packed, const uint8_t*& first, uint64_t& stride) {
  uint64_t viewLength = 0;
  const uint8_t* view = buffer_view_bytes(model, accessor.bufferView, viewLength);
  if (view == nullptr) return false;
  if (packed) {
    stride = elementBytes;
  } else {
    // tinygltf reports a stride it cannot compute as a negative value.
    const int s = accessor.ByteStride(model.bufferViews[size_t(accessor.bufferView)]);
    if (s < 0) return false;
    stride = s == 0 ? elementBytes : uint64_t(s);
  }
  const uint64_t count = accessor.count;
  if (count > 0xFFFFFFFFull || uint64_t(accessor.byteOffset) > viewLength) return false;
  const uint64_t room = viewLength - uint64_t(accessor.byteOffset);
  // If elementBytes exceeds room, room - elementBytes wraps around, so the middle test passes and
  // the last test is the one that refuses.
  if (count > 0 && (stride > room || (count - 1) * stride > room - elementBytes || elementBytes > room)) return false;
  first = view + accessor.byteOffset;
  return true;
}

namespace {

// Converts every component of type Source to float. Elements are stepped by the stride, and within
// each element the components are contiguous. memcpy keeps the reads valid for unaligned data. For
// example, 3 vec3 elements give 9 floats. `out` is cleared first.
template <typename Source>
bool read_accessor_as_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  out.clear();
  const uint32_t components = component_count(accessor.type);
  const uint8_t* first = nullptr;
  uint64_t stride = 0;
  if (components == 0 || !locate_accessor(model, accessor, uint64_t(components) * sizeof(Source), false, first, stride))
    return false;
  const uint64_t total = uint64_t(components) * accessor.count;
  // The total is capped below 2^31 so that it fits the vector's 32-bit size.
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

}  // namespace

// Only float and double components are read. Any other component type sets `unsupported`, so the
// caller can tell it apart from a bad index or a bad range, both of which return false with
// `unsupported` left false.
bool read_attribute(const tinygltf::Model& model, int accessorIndex, Vector<float>& out, bool& unsupported) {
  unsupported = false;
  if (accessorIndex < 0 || static_cast<size_t>(accessorIndex) >= model.accessors.size()) return false;
  const tinygltf::Accessor& accessor = model.accessors[size_t(accessorIndex)];
  if (accessor.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT) return read_gltf_accessor_floats(model, accessor, out);
  if (accessor.componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE) return read_gltf_accessor_doubles(model, accessor, out);
  unsupported = true;
  return false;
}

// Indices are always packed; 1- and 2-byte components are widened to uint32, and every other size
// is copied as 4 bytes.
bool read_indices(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<uint32_t>& out) {
  const uint32_t size = component_size(accessor.componentType);
  const uint8_t* first = nullptr;
  uint64_t stride = 0;
  if (!locate_accessor(model, accessor, size, true, first, stride) || !out.resize(uint32_t(accessor.count)))
    return false;
  uint32_t* dst = out.data();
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
  return true;
}

// The stored accessor index is returned as given; read_attribute range-checks it later.
int find_attribute(const tinygltf::Primitive& primitive, const char* name) {
  const auto it = primitive.attributes.find(name);
  return it == primitive.attributes.end() ? -2 : it->second;  // -2: absent
}

}  // namespace gltf

// The float and double instantiations behind read_attribute.
bool read_gltf_accessor_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  return gltf::read_accessor_as_floats<float>(model, accessor, out);
}

bool read_gltf_accessor_doubles(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
  return gltf::read_accessor_as_floats<double>(model, accessor, out);
}

}  // namespace qor
