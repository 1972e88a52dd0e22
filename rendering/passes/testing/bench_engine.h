// The engine start shared by the pass benchmarks: memory globals, the Vulkan backend and the shader library
// loaded from QOR_RESOURCES_DIR, once per process (never torn down: the process ends with the benchmarks).
#pragma once

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"

namespace qor::testing {

// True when the engine started; false (and the same answer on every later call) when a step failed.
inline bool start_bench_engine() {
  static const bool started = [] {
    if (!memory_globals::init(ESystemAllocatorType::System)) return false;
    memory_globals::register_thread();
    if (!set_backend(EGraphicsBackend::Vulkan)) return false;
    Allocator* heap = memory_globals::get_system_allocator();
    if (!Singleton<ShaderLibrary>::create(heap)) return false;
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    return true;
  }();
  return started;
}

}  // namespace qor::testing
