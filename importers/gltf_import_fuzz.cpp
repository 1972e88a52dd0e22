// libFuzzer harness of the glTF and GLB readers and the mesh bake: each input is written to a file (the
// reader takes a path; the binary loader is chosen by the "glTF" magic), read, and baked with the material,
// sampler and texture kinds registered. Every input must end without a crash, a sanitizer report or a failed
// engine check; a baked mesh must keep the mesh invariants. The asset database is made anew per input, so
// nothing one input registers is seen by the next.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "core/testing/fuzz_engine.h"
#include "importers/gltf_import.h"
#include "importers/mesh_asset.h"
#include "importers/testing/mesh_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  static const std::string path = "/tmp/qor_gltf_fuzz_" + std::to_string(::getpid()) + ".gltf";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const size_t written = size > 0 ? std::fwrite(data, 1, size, file) : 0;
  std::fclose(file);
  if (written != size) return 0;

  if (!qor::create_asset_db(heap)) __builtin_trap();
  qor::register_sampler_kind();
  qor::register_material_kind();
  qor::register_texture_kind();
  qor::register_gltf_material_scheme();
  qor::AssetPayload payload;
  if (qor::read_gltf_file(path.c_str(), "/tmp", payload)) {
    if (!qor::load_gltf_mesh("/tmp", size % 2 == 0, payload)) __builtin_trap();
    auto* mesh = static_cast<qor::MeshAsset*>(payload.data);
    qor::fuzzing::check_mesh_invariants(*mesh);
    qor::delete_object(mesh->mAllocator, mesh);
  }
  qor::destroy_asset_db();
  qor::fuzzing::end_fuzz_input();
  return 0;
}
