// libFuzzer harness of the scene JSON reader. Every input must be read without a crash, a sanitizer report
// or a failed engine check, and the thread's scratch must be given back. Whatever a successful read stored
// must write out (the reader keeps no light or animation without a type and no text that is not UTF-8),
// read back, and write out again to the very same text. A read that cannot have its private copy of the
// text (it then reads the caller's text) must give the same result and the same records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/scene_json.h"
#include "core/testing/fuzz_engine.h"
#include "core/testing/scene_text_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    qor::SceneAsset scene(heap);
    const bool pretty = (size & 1) != 0;
    qor::String first(heap);
    const bool parsed = qor::parse_scene_json(reinterpret_cast<const char*>(data), size, scene);
    if (parsed) {
      if (!qor::write_scene_json(scene, first, pretty)) __builtin_trap();
      qor::SceneAsset again(heap);
      if (!qor::parse_scene_json(first.c_str(), first.length(), again)) __builtin_trap();
      qor::String second(heap);
      if (!qor::write_scene_json(again, second, pretty)) __builtin_trap();
      if (first.length() != second.length() || std::memcmp(first.c_str(), second.c_str(), first.length()) != 0)
        __builtin_trap();
    }

    // Refused: the reader's copy of the text (the first block a read asks of the scene's allocator); later
    // blocks of that size are records and are served.
    qor::testing::RefusingOneSizeAllocator refusing;
    refusing.refused = qor::testing::scene_text_copy_bytes(reinterpret_cast<const char*>(data), size);
    qor::SceneAsset streamed(&refusing);
    if (qor::parse_scene_json(reinterpret_cast<const char*>(data), size, streamed) != parsed) __builtin_trap();
    if (parsed) {
      qor::String third(&refusing);
      if (!qor::write_scene_json(streamed, third, pretty)) __builtin_trap();
      if (first.length() != third.length() || std::memcmp(first.c_str(), third.c_str(), first.length()) != 0)
        __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
