// Shared set-up of the engine's libFuzzer harnesses: the memory globals, the calling thread's allocators and
// the string cache, started once, with a logger that drops messages (readers warn a lot on random input)
// but traps on any failed engine check. end_fuzz_input checks that an input gave its scratch back and keeps
// memory flat over a long run.
#pragma once

#include <cstring>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"

namespace qor::fuzzing {

class TrappingLogger : public Logger {
 public:
  TrappingLogger() { set_mask(0xFF); }
  void log(ELogLevel, const char* tag, const char*, ...) override {
    if (tag != nullptr && std::strcmp(tag, kAssertTag) == 0) __builtin_trap();
  }
};

// Starts the engine on the first call; answers the system allocator.
inline Allocator* fuzz_engine() {
  static Allocator* const heap = [] {
    static TrappingLogger logger;
    memory_globals::init(ESystemAllocatorType::System);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u);
    log_globals::override_logger(&logger);
    return memory_globals::get_system_allocator();
  }();
  return heap;
}

inline void end_fuzz_input() {
  if (memory_globals::get_thread_linear_allocator()->get_marker() != 0) __builtin_trap();
  Singleton<StringCache>::get()->clear();
}

}  // namespace qor::fuzzing
