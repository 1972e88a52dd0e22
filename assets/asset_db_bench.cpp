// 100,000 distinct asset requests, then lookups, through the asset database, side by side with the same
// names in a std::unordered_map<std::string, AssetInfo>. Lookups go by identifier (how the renderer and
// the kinds find assets) and by name (the identifier computed again from the name, then looked up), and
// the identifier's computation alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"

namespace {

using namespace qor;

constexpr uint32_t kAssets = 100000;

const std::vector<std::string>& names() {
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v;
    v.reserve(kAssets);
    char text[64];
    for (uint32_t i = 0; i < kAssets; ++i) {
      std::snprintf(text, sizeof(text), "textures/set_%03u/texture_%06u.png", i % 97, i);
      v.emplace_back(text);
    }
    return v;
  }();
  return n;
}

// The engine as a module starts it (tracking allocator, registered thread, string cache), once.
void start_engine() {
  static const bool started = [] {
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u);
    return true;
  }();
  (void)started;
}

// A database holding the 100,000 assets (registered, not loaded), and their ids in request order.
struct FilledDB {
  FilledDB() {
    start_engine();
    create_asset_db(memory_globals::get_system_allocator());
    ids.reserve(kAssets);
    for (const std::string& n : names())
      ids.push_back(AssetDB::get()->request_asset(n.c_str(), EAssetType::Texture, -1, kEmptyAssetPayload, 0, false));
  }
  ~FilledDB() {
    // Release them quietly (no shutdown warnings) before the database goes.
    for (AssetId id : ids) AssetDB::get()->release_asset(id, true);
    destroy_asset_db();
  }
  std::vector<AssetId> ids;
};

std::unordered_map<std::string, AssetInfo> filled_map() {
  std::unordered_map<std::string, AssetInfo> map;
  for (const std::string& n : names()) map.emplace(n, AssetInfo{});
  return map;
}

void BM_RequestDistinct_AssetDB(benchmark::State& state) {
  start_engine();
  for (auto _ : state) {
    state.PauseTiming();
    Singleton<StringCache>::get()->clear();
    create_asset_db(memory_globals::get_system_allocator());
    AssetDB* db = AssetDB::get();
    state.ResumeTiming();
    for (const std::string& n : names())
      benchmark::DoNotOptimize(db->request_asset(n.c_str(), EAssetType::Texture, -1, kEmptyAssetPayload, 0, false));
    state.PauseTiming();
    for (const std::string& n : names()) db->release_asset(make_asset_id(n.c_str(), EAssetType::Texture, -1), true);
    destroy_asset_db();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_InsertDistinct_UnorderedMap(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, AssetInfo> map;
    for (const std::string& n : names()) benchmark::DoNotOptimize(map.emplace(n, AssetInfo{}));
    state.PauseTiming();
    map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_LookupById_AssetDB(benchmark::State& state) {
  FilledDB filled;
  const AssetDB* db = AssetDB::get();
  for (auto _ : state) {
    uint32_t ready = 0;
    for (AssetId id : filled.ids) ready += db->get_asset_info(id)->status == EAssetStatus::Created;
    benchmark::DoNotOptimize(ready);
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_LookupByName_AssetDB(benchmark::State& state) {
  FilledDB filled;
  const AssetDB* db = AssetDB::get();
  for (auto _ : state) {
    uint32_t ready = 0;
    for (const std::string& n : names())
      ready += db->get_asset_info(asset_id_of(n.c_str(), EAssetType::Texture, -1))->status == EAssetStatus::Created;
    benchmark::DoNotOptimize(ready);
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

// The reference point of a look-up by name: computing the identifier alone (the FNV-1a chain over the
// identifier's text that every name look-up must run), without the database.
void BM_IdOfName(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& n : names()) sum += asset_id_of(n.c_str(), EAssetType::Texture, -1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_LookupByName_UnorderedMap(benchmark::State& state) {
  const std::unordered_map<std::string, AssetInfo> map = filled_map();
  for (auto _ : state) {
    uint32_t found = 0;
    for (const std::string& n : names()) found += map.find(n)->second.status == EAssetStatus::Empty;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

BENCHMARK(BM_RequestDistinct_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertDistinct_UnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupById_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupByName_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdOfName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupByName_UnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace
