// libFuzzer harness of the binary STL reader and conversion: the input is the file. An accepted file must
// be exactly 84 + 50 n bytes with n > 0 and give a mesh of 3n vertices and indices in one submesh; a refused
// one must leave nothing allocated (the leak check and the sanitizers watch).
#include <cstddef>
#include <cstdint>

#include "core/testing/fuzz_engine.h"
#include "importers/stl_import.h"
#include "importers/testing/mesh_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    const qor::fuzzing::FuzzMaterialDb materials(heap);
    qor::Vector<qor::StlTriangle>* triangles = qor::read_stl_bytes(data, size, "fuzz.stl", heap);
    if (triangles != nullptr) {
      const uint32_t n = triangles->size();
      if (n == 0 || size != 84 + 50ull * n) __builtin_trap();
      qor::MeshAsset* mesh = qor::load_stl_mesh(triangles, (size & 1) != 0, heap);
      if (mesh == nullptr || mesh->mVertices.size() != 3 * n || mesh->mIndices.size() != 3 * n ||
          mesh->mSubmeshes.size() != 1 || mesh->mMaterials.size() != 1)
        __builtin_trap();
      for (uint32_t i = 0; i < mesh->mIndices.size(); ++i)
        if (mesh->mIndices.data()[i] != i) __builtin_trap();
      qor::delete_object(heap, mesh);
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
