// Benchmark of the per-frame animation update: 10,000 instances, each with its own 101-keyframe track,
// sampled (two frames looked up, positions lerped, rotations slerped) and written into the instance records,
// beside a plain memcpy of the same transform bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/allocator.h"
#include "core/quaternion.h"
#include "core/testing/must.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

constexpr uint32_t kInstances = 10000;
constexpr uint32_t kFrames = 101;

SceneInstance* animated_scene() {
  static SceneInstance* const scene = []() -> SceneInstance* {
    // A plain heap of its own: the memory globals belong to the other benchmarks of this program.
    static SystemAllocator system;
    Allocator* heap = &system;
    SceneAsset asset(heap);
    QOR_MUST(asset.instanceArray.resize(kInstances));
    QOR_MUST(asset.animationArray.resize(kInstances));
    for (uint32_t i = 0; i < kInstances; ++i) {
      InstanceAsset& instance = asset.instanceArray[i];
      instance.uuid = 1000 + i;
      instance.type = EInstanceType::DynamicMesh;
      instance.data.dynamicMesh = {3, 1, false};
      AnimationAsset& track = asset.animationArray[i];
      track.targetUUID = 1000 + i;
      QOR_MUST(track.frameArray.resize(kFrames));
      for (uint32_t f = 0; f < kFrames; ++f) {
        track.frameArray[f].transform.position = {float(i % 100), std::sin(0.1f * float(f)), float(i / 100)};
        track.frameArray[f].transform.rotation = quaternion_from_axis_y(0.05f * float(f + i));
      }
    }
    auto* s = new_object<SceneInstance>(heap, heap);
    s->add_scene(asset, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
    return s;
  }();
  return scene;
}

void BM_UpdateAnimation(benchmark::State& state) {
  SceneInstance* scene = animated_scene();
  if (scene == nullptr || !scene->animation().has_frames()) {
    state.SkipWithError("the animated scene could not be built");
    return;
  }
  float t = 0.0f;
  for (auto _ : state) {
    t += 1.0f / 60.0f;
    scene->update_animation(t);
    benchmark::DoNotOptimize(scene->instance(kInstances - 1)->position);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInstances) * int64_t(sizeof(TransformFrameData)));
  state.counters["instances"] = kInstances;
}
BENCHMARK(BM_UpdateAnimation)->Unit(benchmark::kMicrosecond);

void BM_MemcpyAnimatedTransforms(benchmark::State& state) {
  std::vector<TransformFrameData> source(kInstances), destination(kInstances);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kInstances * sizeof(TransformFrameData));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInstances) * int64_t(sizeof(TransformFrameData)));
}
BENCHMARK(BM_MemcpyAnimatedTransforms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor
