// Allocations per second of the linear and bitmap allocators against malloc, for blocks of 16 to 256
// bytes. Each round takes a batch of blocks into an array that escapes to the optimiser, then releases
// the batch the way the allocator is meant to be used: malloc and the bitmap free block by block, the
// linear allocator rewinds once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/allocators.h"

namespace {

constexpr int kBatch = 1024;

void BM_Malloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void* blocks[kBatch];
  void** escaped = blocks;
  benchmark::DoNotOptimize(escaped);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = std::malloc(size);
    benchmark::ClobberMemory();
    for (int i = 0; i < kBatch; ++i) std::free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LinearAllocator(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  qor::SystemAllocator system;
  qor::LinearAllocator linear(&system, 1u << 20);  // room for a batch of 256-byte blocks
  void* blocks[kBatch];
  void** escaped = blocks;
  benchmark::DoNotOptimize(escaped);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = linear.allocate(size, 16);
    benchmark::ClobberMemory();
    linear.reset(0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BitmapAllocator(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  qor::SystemAllocator system;
  qor::BitmapAllocator bitmap(&system, 256, kBatch);
  void* blocks[kBatch];
  void** escaped = blocks;
  benchmark::DoNotOptimize(escaped);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = bitmap.allocate(size, 16);
    benchmark::ClobberMemory();
    for (int i = 0; i < kBatch; ++i) bitmap.deallocate(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Malloc)->RangeMultiplier(2)->Range(16, 256);
BENCHMARK(BM_LinearAllocator)->RangeMultiplier(2)->Range(16, 256);
BENCHMARK(BM_BitmapAllocator)->RangeMultiplier(2)->Range(16, 256);

}  // namespace
