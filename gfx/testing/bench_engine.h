// Benchmark set-up shared by the graphics benchmarks of one program: the memory globals (plain system
// allocator), the calling thread registered and the Vulkan backend set, once per process and never torn down
// (the process ends with the benchmarks). Each benchmark environment then makes its own device.
#pragma once

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"

namespace qor::testing {

inline bool start_bench_engine() {
  static const bool started = [] {
    if (!memory_globals::init(ESystemAllocatorType::System)) return false;
    memory_globals::register_thread();
    return set_backend(EGraphicsBackend::Vulkan);
  }();
  return started;
}

}  // namespace qor::testing
