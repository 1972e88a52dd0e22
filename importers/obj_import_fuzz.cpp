// libFuzzer harness of the OBJ reader and conversion. The input is OBJ text; after a NUL byte, the rest is
// the MTL text that stands for every "mtllib" line. Whatever the indices in the text, the mesh must keep its
// invariants (indices below the vertex count, submeshes tiling the triangles, one material per submesh).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/testing/fuzz_engine.h"
#include "importers/obj_import.h"
#include "importers/testing/mesh_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    const qor::fuzzing::FuzzMaterialDb materials(heap);
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(data, 0, size);
    const size_t objSize = nul != nullptr ? size_t(static_cast<const uint8_t*>(nul) - data) : size;
    const char* mtl = nul != nullptr ? text + objSize + 1 : nullptr;
    const size_t mtlSize = nul != nullptr ? size - objSize - 1 : 0;
    qor::ObjFile* file = qor::read_obj_text(text, objSize, mtl, mtlSize, heap);
    if (file != nullptr) {
      qor::MeshAsset* mesh = qor::load_obj_mesh(file, "", (size & 1) != 0, heap);
      if (mesh == nullptr) __builtin_trap();
      qor::fuzzing::check_mesh_invariants(*mesh);
      qor::delete_object(heap, mesh);
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
