// Benchmarks of GPURadixSort on whatever Vulkan device the loader gives (VK_DRIVER_FILES pins the software
// driver): the sort of 1M and 4M random keys with payloads (recording, submit and wait; the unsorted input is
// copied back in untimed), beside std::sort of the keys and std::stable_sort of (key, payload) pairs on this
// machine's CPU, and beside the floor of any four-pass sort: reading and writing keys and payloads four times,
// timed as four memcpy calls of those bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "rendering/passes/gpu_radix_sort.h"
#include "rendering/passes/testing/bench_engine.h"
#include "rendering/resources/transient_pool.h"

namespace qor {
namespace {

std::vector<uint32_t> random_keys(size_t n) {
  std::vector<uint32_t> keys(n);
  std::mt19937 rng(12345);
  for (uint32_t& k : keys) k = rng();
  return keys;
}

// One device, queue, command buffer, shader library, pool and sort for the whole process (never torn down:
// the process ends with the benchmarks). Null when there is no device or the sort's shaders are missing.
struct SortEnv {
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  TransientPool* pool = nullptr;
  GPURadixSort* sorter = nullptr;
};

SortEnv* sort_env() {
  static SortEnv* const env = []() -> SortEnv* {
    if (!testing::start_bench_engine()) return nullptr;
    Allocator* heap = memory_globals::get_system_allocator();
    SortEnv* e = new SortEnv;
    e->device = create_device(EDeviceSelection::Default, 0);
    if (e->device == nullptr) return nullptr;
    e->queue = request_command_queue(e->device, EQueueType::Graphics, 0);
    e->cmd = create_command_buffer(e->device, EQueueType::Graphics);
    e->pool = new_object<TransientPool>(heap, heap);
    e->pool->startup(e->device, 1, 1);
    e->sorter = new_object<GPURadixSort>(heap, heap);
    e->sorter->init(e->device);
    if (e->queue == nullptr || e->cmd == nullptr || e->sorter->mDownsweepShader == nullptr) return nullptr;
    return e;
  }();
  return env;
}

void BM_GpuRadixSort(benchmark::State& state) {
  SortEnv* e = sort_env();
  if (e == nullptr) {
    state.SkipWithError("no Vulkan device or no sort shaders");
    return;
  }
  const uint32_t n = uint32_t(state.range(0));
  const std::vector<uint32_t> keys = random_keys(n);
  std::vector<uint32_t> payload(n);
  std::iota(payload.begin(), payload.end(), 0u);
  GraphicsBuffer* input = create_buffer(e->device, 8ull * n, 4, EBufferType::Upload, 0, "bench input");
  GraphicsBuffer* keyBuffer = create_buffer(e->device, 4ull * n, 4, EBufferType::DeviceLocal, 0, "bench keys");
  GraphicsBuffer* payloadBuffer = create_buffer(e->device, 4ull * n, 4, EBufferType::DeviceLocal, 0, "bench payload");
  set_buffer_data(input, keys.data(), 4ull * n, 0);
  set_buffer_data(input, payload.data(), 4ull * n, 4ull * n);
  auto restore = [&] {
    begin_command_buffer(e->cmd);
    cmdb_copy_buffer(e->cmd, input, 0, keyBuffer, 0, 4ull * n);
    cmdb_copy_buffer(e->cmd, input, 4ull * n, payloadBuffer, 0, 4ull * n);
    end_command_buffer(e->cmd);
    return submit_and_wait(e->queue, e->cmd);
  };
  auto sort = [&] {
    begin_command_buffer(e->cmd);
    const bool recorded = e->sorter->sort({e->pool, n, e->cmd, keyBuffer, payloadBuffer});
    end_command_buffer(e->cmd);
    return submit_and_wait(e->queue, e->cmd) && recorded;
  };
  // The first sort creates the pool's temporaries; the timed ones reuse them, as frames do.
  if (!restore() || !sort()) state.SkipWithError("the sort did not run");
  for (auto _ : state) {
    state.PauseTiming();
    restore();
    state.ResumeTiming();
    sort();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  destroy_buffer(input);
  destroy_buffer(keyBuffer);
  destroy_buffer(payloadBuffer);
}
BENCHMARK(BM_GpuRadixSort)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdSortKeys(benchmark::State& state) {
  const std::vector<uint32_t> keys = random_keys(size_t(state.range(0)));
  std::vector<uint32_t> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdSortKeys)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as the GPU sort: pairs ordered by key, equal keys kept in input order.
void BM_StdStableSortPairs(benchmark::State& state) {
  const std::vector<uint32_t> keys = random_keys(size_t(state.range(0)));
  std::vector<std::pair<uint32_t, uint32_t>> pairs(keys.size()), work;
  for (size_t i = 0; i < keys.size(); ++i) pairs[i] = {keys[i], uint32_t(i)};
  for (auto _ : state) {
    state.PauseTiming();
    work = pairs;
    state.ResumeTiming();
    std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdStableSortPairs)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: keys and payloads (8 bytes per key) read and written once per pass, four passes, at the speed of
// memcpy on this machine. bytes_per_second counts the bytes read plus the bytes written.
void BM_FourPassFloor(benchmark::State& state) {
  const size_t bytes = 8 * size_t(state.range(0));
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    for (int pass = 0; pass < 4; ++pass) {
      std::memcpy(pass & 1 ? a.data() : b.data(), pass & 1 ? b.data() : a.data(), bytes);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * 2 * int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FourPassFloor)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor
