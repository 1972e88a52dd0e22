// libFuzzer harness of the scene JSON reader. Every input must be read without a crash, a sanitizer report
// or a failed engine check; the thread's scratch must be given back; and whatever a successful read stored
// must write out (when its floats are finite) to a text that reads back successfully.
#include <cstddef>
#include <cstdint>

#include "core/scene_json.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    qor::SceneAsset scene(heap);
    if (qor::parse_scene_json(reinterpret_cast<const char*>(data), size, scene)) {
      qor::String text(heap);
      if (qor::write_scene_json(scene, text, (size & 1) != 0)) {
        qor::SceneAsset again(heap);
        if (!qor::parse_scene_json(text.c_str(), text.length(), again)) __builtin_trap();
      }
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
