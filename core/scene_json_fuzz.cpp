// libFuzzer harness of the scene JSON reader. Every input must be read without a crash, a sanitizer report
// or a failed engine check, and the thread's scratch must be given back. Whatever a successful read stored
// must write out (the reader keeps no light or animation without a type and no text that is not UTF-8),
// read back, and write out again to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/scene_json.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    qor::SceneAsset scene(heap);
    const bool pretty = (size & 1) != 0;
    qor::String first(heap);
    if (qor::parse_scene_json(reinterpret_cast<const char*>(data), size, scene)) {
      if (!qor::write_scene_json(scene, first, pretty)) __builtin_trap();
      qor::SceneAsset again(heap);
      if (!qor::parse_scene_json(first.c_str(), first.length(), again)) __builtin_trap();
      qor::String second(heap);
      if (!qor::write_scene_json(again, second, pretty)) __builtin_trap();
      if (first.length() != second.length() || std::memcmp(first.c_str(), second.c_str(), first.length()) != 0)
        __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
