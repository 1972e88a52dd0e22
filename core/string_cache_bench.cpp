// Interning 1M distinct 16-byte texts into a fresh StringCache (growing from empty, and presized), and
// interning them again once they are stored (one hash and one lookup each).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/string_cache.h"

namespace {

constexpr uint32_t kTexts = 1u << 20;
constexpr uint32_t kLength = 16;

// kTexts texts of exactly 16 bytes, back to back and unterminated.
const std::vector<char>& texts() {
  static const std::vector<char> t = [] {
    std::vector<char> v(size_t(kTexts) * kLength + 1);
    for (uint32_t i = 0; i < kTexts; ++i) std::snprintf(&v[size_t(i) * kLength], kLength + 1, "text_%011u", i);
    return v;
  }();
  return t;
}

void intern_all(qor::StringCache& cache) {
  const char* base = texts().data();
  for (uint32_t i = 0; i < kTexts; ++i) benchmark::DoNotOptimize(cache.intern(base + size_t(i) * kLength, kLength));
}

void BM_InternDistinct(benchmark::State& state) {
  qor::SystemAllocator system;
  const uint32_t capacity = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    qor::StringCache cache(&system, capacity);
    intern_all(cache);
  }
  state.SetItemsProcessed(state.iterations() * kTexts);
}

void BM_InternAlreadyStored(benchmark::State& state) {
  qor::SystemAllocator system;
  qor::StringCache cache(&system);
  intern_all(cache);
  for (auto _ : state) intern_all(cache);
  state.SetItemsProcessed(state.iterations() * kTexts);
}

BENCHMARK(BM_InternDistinct)->Arg(0)->Arg(kTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InternAlreadyStored)->Unit(benchmark::kMillisecond);

}  // namespace
