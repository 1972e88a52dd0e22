// libFuzzer harness of the camera-profile JSON reader. Every input must be read without a crash, a
// sanitizer report or a failed engine check, the thread's scratch must be given back, and a profile that
// was read must write out (the reader keeps only values that write back) to a text that reads back.
#include <cstddef>
#include <cstdint>

#include "core/camera_profile_json.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    qor::CameraProfileAsset profile;
    if (qor::parse_camera_profile_json(reinterpret_cast<const char*>(data), size, profile)) {
      qor::String text(heap);
      if (!qor::write_camera_profile_json(profile, text, (size & 1) != 0)) __builtin_trap();
      qor::CameraProfileAsset again;
      if (!qor::parse_camera_profile_json(text.c_str(), text.length(), again)) __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
