// Transform component benchmark: binding N references to a scene of N box instances (every instance driven,
// references in reverse scene order, the walk's worst case), the step the bridge runs after each allocation.
// CPU only: the asset system runs without a device unless another benchmark of this program started it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/transform_component.h"

namespace qor {
namespace {

Allocator* alloc() { return memory_globals::get_system_allocator(); }

bool engine_up() {
  static const bool up = []() {
    // Another benchmark of this program may have made the engine already (it then made all of it).
    if (Singleton<StringCache>::try_get() != nullptr) return Singleton<AssetDB>::try_get() != nullptr;
    if (!memory_globals::init(ESystemAllocatorType::System)) return false;
    memory_globals::register_thread();
    if (!Singleton<StringCache>::create(alloc(), 0u) || !Singleton<ShaderLibrary>::create(alloc())) return false;
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    return start_asset_system(alloc(), QOR_RESOURCES_DIR, nullptr, nullptr);
  }();
  return up;
}

// The scene of n boxes, loaded once per size and kept (the process ends with the benchmarks).
SceneInstance* box_scene(uint32_t n) {
  static std::map<uint32_t, SceneInstance*> scenes;
  auto it = scenes.find(n);
  if (it != scenes.end()) return it->second;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qor_transform_bench_" + std::to_string(n) + ".json");
  std::string list;
  for (uint32_t i = 0; i < n; ++i)
    list += (i == 0 ? "" : ",") + (R"({"uuid":)" + std::to_string(1000 + i) + R"(,"name":"n)" + std::to_string(i) +
                                   R"(","instance_type":"primitive","primitive_type":"box"})");
  std::ofstream(path) << R"({"version":1,"instance_array":[)" + list + "]}";
  SceneInstance* scene = SceneInstance::create(path.string().c_str(), alloc());
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  scenes[n] = scene;
  return scene;
}

void BM_BindReferences(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  if (!engine_up() || box_scene(n) == nullptr || box_scene(n)->instance_count() != n) {
    state.SkipWithError("the engine or the benchmark scene could not be made");
    return;
  }
  SceneInstance* scene = box_scene(n);
  std::vector<SceneReference> refs(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = n - 1 - i;
    refs[i] = {1000 + uint64_t(k), intern_string(("n" + std::to_string(k)).c_str())};
  }
  TransformComponent component(alloc());
  BridgeInteropBuffers none;
  for (auto _ : state) {
    const bool bound = component.bind_interop_buffers(none, refs.data(), n, scene);
    benchmark::DoNotOptimize(bound);
  }
  if (component.reference_to_instance().size() != n || component.reference_to_instance()[0] != n - 1)
    state.SkipWithError("the references did not resolve");
  // Seconds per reference (printed with an SI prefix).
  state.counters["time_per_reference"] = benchmark::Counter(
      double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BindReferences)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor
