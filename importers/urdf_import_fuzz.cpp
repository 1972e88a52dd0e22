// libFuzzer harness of the URDF importer: the input is the document. Malformed XML, missing attributes,
// duplicate links and joint cycles must end in a result (never a crash, a hang or a throw), a refused
// document must leave the scene empty, and every kept instance must be a primitive or a mesh.
#include <cstddef>
#include <cstdint>

#include "core/scene_assets.h"
#include "core/testing/fuzz_engine.h"
#include "importers/urdf_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  if (size > 0xFFFFFFFFu) return 0;
  {
    qor::SceneAsset scene(heap);
    const bool ok = qor::parse_urdf_scene(reinterpret_cast<const char*>(data), uint32_t(size), ".", scene);
    if (!ok && (scene.instanceArray.size() != 0 || scene.rootFolder != 0)) __builtin_trap();
    for (const qor::InstanceAsset& instance : scene.instanceArray)
      if (instance.type != qor::EInstanceType::Primitive && instance.type != qor::EInstanceType::Mesh) __builtin_trap();
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
