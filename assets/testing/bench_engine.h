// Start-up shared by the benchmark programs: the engine's memory globals set up once on the system allocator,
// the calling thread registered, and that allocator handed back for the benchmarks' assets.
#pragma once

#include "core/memory_globals.h"

namespace qor::testing {

inline Allocator* bench_engine() {
  static Allocator* const heap = [] {
    memory_globals::init(ESystemAllocatorType::System);
    memory_globals::register_thread();
    return memory_globals::get_system_allocator();
  }();
  return heap;
}

}  // namespace qor::testing
