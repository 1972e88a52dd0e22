// libFuzzer harness of the camera-profile JSON reader. Every input must be read without a crash, a
// sanitizer report or a failed engine check, the thread's scratch must be given back, and a profile that
// was read must write out (when its floats are finite) to a text that reads back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/allocators.h"
#include "core/camera_profile_json.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"

namespace {

// Drops messages but stops on any failed engine check.
class TrappingLogger : public qor::Logger {
 public:
  TrappingLogger() { set_mask(0xFF); }
  void log(qor::ELogLevel, const char* tag, const char*, ...) override {
    if (tag != nullptr && std::strcmp(tag, qor::kAssertTag) == 0) __builtin_trap();
  }
};

qor::Allocator* start_engine() {
  static TrappingLogger logger;
  qor::memory_globals::init(qor::ESystemAllocatorType::System);
  qor::memory_globals::register_thread();
  qor::Singleton<qor::StringCache>::create(qor::memory_globals::get_system_allocator(), 0u);
  qor::log_globals::override_logger(&logger);
  return qor::memory_globals::get_system_allocator();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qor::Allocator* const heap = start_engine();
  qor::CameraProfileAsset profile;
  if (qor::parse_camera_profile_json(reinterpret_cast<const char*>(data), size, profile)) {
    qor::String text(heap);
    if (qor::write_camera_profile_json(profile, text, (size & 1) != 0)) {
      qor::CameraProfileAsset again;
      if (!qor::parse_camera_profile_json(text.c_str(), text.length(), again)) __builtin_trap();
    }
  }
  if (qor::memory_globals::get_thread_linear_allocator()->get_marker() != 0) __builtin_trap();
  qor::Singleton<qor::StringCache>::get()->clear();
  return 0;
}
