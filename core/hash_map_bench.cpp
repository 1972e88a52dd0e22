// HashMap<u64, u64> against std::unordered_map: insertion and lookup of 1M random keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/hash_map.h"

namespace {

// 2^20 = 1,048,576 keys; every benchmark reports throughput per key because SetItemsProcessed
// multiplies the iteration count by this.
constexpr size_t kKeys = 1 << 20;

// Built once on first call as a function-local static, with fixed seed 42, so every benchmark and
// every run uses the same keys.
const std::vector<uint64_t>& keys() {
  static const std::vector<uint64_t> k = [] {
    std::vector<uint64_t> v(kKeys);
    std::mt19937_64 rng(42);
    for (auto& x : v) x = rng();
    return v;
  }();
  return k;
}

// Lookup order differs from insertion order so that both maps are read at random.
const std::vector<uint64_t>& shuffled_keys() {
  // Copies keys() and shuffles it with its own fixed seed, so it holds the same set of keys and
  // every lookup below finds its key.
  static const std::vector<uint64_t> k = [] {
    std::vector<uint64_t> v = keys();
    std::shuffle(v.begin(), v.end(), std::mt19937_64(7));
    return v;
  }();
  return k;
}

// A fresh map is built in each iteration, so the timing covers growth from empty and the map's
// destruction at the end of the loop body.
void BM_QorHashMapInsert(benchmark::State& state) {
  qor::SystemAllocator a;
  for (auto _ : state) {
    qor::HashMap<uint64_t, uint64_t> m(&a);
    for (uint64_t k : keys()) m.find_or_insert(k) = k;
    // Reading mUsed through DoNotOptimize keeps the inserts from being optimised away.
    benchmark::DoNotOptimize(m.mUsed);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdUnorderedMapInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint64_t> m;
    for (uint64_t k : keys()) m[k] = k;
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_QorHashMapFind(benchmark::State& state) {
  qor::SystemAllocator a;
  // The map is filled once, outside the timed loop, so only the lookups are measured.
  qor::HashMap<uint64_t, uint64_t> m(&a);
  for (uint64_t k : keys()) m.find_or_insert(k) = k;
  for (auto _ : state) {
    uint64_t sum = 0;
    // The result is dereferenced without a null check because every shuffled key was inserted
    // above.
    for (uint64_t k : shuffled_keys()) sum += *m.find_value(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdUnorderedMapFind(benchmark::State& state) {
  std::unordered_map<uint64_t, uint64_t> m;
  for (uint64_t k : keys()) m[k] = k;
  for (auto _ : state) {
    uint64_t sum = 0;
    // find(k) is never end() here, for the same reason as in the HashMap lookup benchmark.
    for (uint64_t k : shuffled_keys()) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_QorHashMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QorHashMapFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMapFind)->Unit(benchmark::kMillisecond);

}  // namespace
