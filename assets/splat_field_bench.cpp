// Loading a field of 1M splats from a binary little-endian PLY file (the training-output layout: 62 float
// properties per vertex, about 248 MB), side by side with a plain read of the same file into memory. Each
// iteration of the load benchmark times both stages and reports the ratio of the whole load (read + import)
// to the read alone; the aim is a load within 3x of the read. The file is generated once in the temporary
// folder and removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "assets/splat_field.h"
#include "core/file_utils.h"
#include "assets/testing/bench_engine.h"

namespace {

constexpr uint32_t kSplats = 1000000;

qor::Allocator* engine() { return qor::testing::bench_engine(); }

// The generated file's path, in plain storage so that the exit handler that removes it never reads an
// object already destroyed at exit.
char gPlyPath[512];

const std::string& ply_path() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr ? tmp : "/tmp") + "/qor_splat_bench_" + std::to_string(::getpid()) + ".ply";
    std::vector<std::string> names = {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
    for (int i = 0; i < 45; ++i) names.push_back("f_rest_" + std::to_string(i));
    for (const char* n : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) names.push_back(n);
    std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kSplats) + "\n";
    for (const std::string& n : names) header += "property float " + n + "\n";
    header += "end_header\n";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return std::string();
    std::fwrite(header.data(), 1, header.size(), f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> any(-2.0f, 2.0f);
    std::vector<float> row(names.size());
    for (uint32_t i = 0; i < kSplats; ++i) {
      for (float& v : row) v = any(rng);
      std::fwrite(row.data(), sizeof(float), row.size(), f);
    }
    std::fclose(f);
    std::snprintf(gPlyPath, sizeof(gPlyPath), "%s", p.c_str());
    std::atexit([] { std::remove(gPlyPath); });
    return p;
  }();
  return path;
}

void BM_PlainReadOfThePly(benchmark::State& state) {
  qor::Allocator* heap = engine();
  const std::string& path = ply_path();
  for (auto _ : state) {
    qor::FileBlob blob;
    if (qor::read_file(path.c_str(), blob, heap) != qor::EFileResult::Success) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(blob.data);
    state.SetBytesProcessed(state.bytes_processed() + blob.size);
    heap->deallocate(blob.data);
  }
}
BENCHMARK(BM_PlainReadOfThePly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPlySplatsAgainstRead(benchmark::State& state) {
  qor::Allocator* heap = engine();
  const std::string& path = ply_path();
  double readSeconds = 0, loadSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qor::FileBlob blob;
    if (qor::read_file(path.c_str(), blob, heap) != qor::EFileResult::Success) {
      state.SkipWithError("read failed");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    qor::GaussianSplatAsset asset(heap);
    const bool loaded = qor::import_ply_splats(blob.data, blob.size, asset);
    heap->deallocate(blob.data);
    const auto t2 = std::chrono::steady_clock::now();
    if (!loaded || asset.mSplats.size() != kSplats) {
      state.SkipWithError("import failed");
      break;
    }
    readSeconds += std::chrono::duration<double>(t1 - t0).count();
    loadSeconds += std::chrono::duration<double>(t2 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  if (readSeconds > 0) {
    state.counters["read_ms"] = benchmark::Counter(readSeconds * 1e3 / state.iterations());
    state.counters["load_ms"] = benchmark::Counter(loadSeconds * 1e3 / state.iterations());
    state.counters["load_per_read"] = benchmark::Counter(loadSeconds / readSeconds);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSplats);
}
BENCHMARK(BM_LoadPlySplatsAgainstRead)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
