// Benchmark set-up shared by the graphics benchmarks of one program: the memory globals (plain system
// allocator), the calling thread registered and the Vulkan backend set, once per process and never torn down
// (the process ends with the benchmarks). Each benchmark environment then makes its own device. The test
// shaders come from the test shader library (QOR_TEST_SHADER_DIR), loaded once and kept the same way.
#pragma once

#include <benchmark/benchmark.h>

#include "core/allocator.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/test_shader_ids.h"

namespace qor::testing {

inline bool start_bench_engine() {
  static const bool started = [] {
    if (!memory_globals::init(ESystemAllocatorType::System)) return false;
    memory_globals::register_thread();
    return set_backend(EGraphicsBackend::Vulkan);
  }();
  return started;
}

// The test shader of the id; null when the library or its entry is missing (reported by the library).
inline const ShaderEntry* bench_test_shader(ETestShader id) {
  static ShaderLibrary* const library = [] {
    ShaderLibrary* loaded = new_object<ShaderLibrary>(get_graphics_allocator(), get_graphics_allocator());
    if (loaded == nullptr) return loaded;
    loaded->set_resources_path(QOR_TEST_SHADER_DIR);
    loaded->load();
    return loaded;
  }();
  return library == nullptr ? nullptr : library->get_shader(id);
}

// The benchmark's environment when there is one; otherwise null, with the benchmark marked skipped for `missing`.
template <typename Env>
Env* env_or_skip(benchmark::State& state, Env* env, const char* missing) {
  if (env == nullptr) state.SkipWithError(missing);
  return env;
}

}  // namespace qor::testing
