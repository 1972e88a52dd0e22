// libFuzzer harness of the mesh operations on meshes made from raw bytes, as a broken file importer might
// hand them over: non-finite positions, indices past the vertices, submesh ranges past the index list and
// submesh numbers past the ranges. Every operation must stay inside its arrays (the sanitizers watch) and
// give its scratch back; the only report allowed is the bounds report of bad input.
//
// Input: vertex count (byte 0), submesh count (byte 1, low 3 bits), operation bits (byte 2: smooth,
// tangents, meshlets, fallback normals, grouping, indices folded into range), then 32 bytes per vertex
// (position, normal, uv), 12 bytes per submesh range, and the rest as 32-bit indices.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/testing/fuzz_engine.h"
#include "core/testing/must.h"
#include "importers/mesh_asset.h"

namespace {

// Drops messages; traps on any failed engine check other than the bounds report of bad input.
class BoundsTolerantLogger : public qor::Logger {
 public:
  BoundsTolerantLogger() { set_mask(0xFF); }
  void log(qor::ELogLevel, const char* tag, const char* format, ...) override {
    if (tag == nullptr || std::strcmp(tag, qor::kAssertTag) != 0) return;
    va_list args;
    va_start(args, format);
    const char* text = std::strcmp(format, "Assertion failed: %s") == 0 ? va_arg(args, const char*) : "";
    va_end(args);
    if (std::strcmp(text, "i < mSize") != 0) __builtin_trap();
  }
};

struct Reader {
  const uint8_t* data;
  size_t size;
  template <typename T>
  T take() {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  static BoundsTolerantLogger logger;
  qor::log_globals::override_logger(&logger);
  Reader in{data, size};
  const uint32_t vertexCount = in.take<uint8_t>();
  const uint32_t submeshCount = in.take<uint8_t>() & 7u;
  const uint8_t operations = in.take<uint8_t>();
  {
    qor::MeshAsset mesh(heap);
    QOR_MUST(mesh.mVertices.resize(vertexCount));
    for (qor::MeshVertex& v : mesh.mVertices) {
      v.mPosition = in.take<qor::float3>();
      v.mNormal = in.take<qor::float3>();
      v.mUv = in.take<qor::float2>();
    }
    for (uint32_t s = 0; s < submeshCount; ++s) {
      QOR_MUST(mesh.mSubmeshes.push_back(in.take<qor::SubmeshRange>()));
      QOR_MUST(mesh.mMaterials.push_back(s));
    }
    while (in.size > 0) {
      uint32_t index = in.take<uint32_t>();
      if (operations & 0x20) index %= vertexCount + 1;  // mostly valid, sometimes one past the end
      QOR_MUST(mesh.mIndices.push_back(index));
    }
    if (operations & 0x10) {
      qor::Vector<uint32_t> source(mesh.mIndices), submeshOf(heap);
      for (uint32_t t = 0; t < source.size() / 3; ++t) QOR_MUST(submeshOf.push_back(source[3 * t] % (submeshCount + 1)));
      qor::group_triangles_by_material(mesh, source, submeshOf);
    }
    if (operations & 0x08) qor::generate_fallback_normals(mesh);
    if (operations & 0x01) mesh.smooth();
    if (operations & 0x02) mesh.evaluate_tangents();
    if (operations & 0x04) mesh.repack_as_meshlets();
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
