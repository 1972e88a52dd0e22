// qor_load_assets: brings the whole asset system up the way the modules do (Vulkan device, the shader library
// of a resources folder, start_asset_system, mip generation on for textures), loads the files named on the
// command line, prints the asset database's report, one line per asset of each tree and the load time of
// each kind, releases everything, and repeats. Exit status 0 when every round gave the same trees, nothing
// stayed alive on the device or in the engine's allocators, and (with --all-ready) every asset was Ready.
// Test tooling: the end-to-end tests drive it from Python; no module links it.
//
// Usage: qor_load_assets --resources DIR [--rounds N] [--all-ready] FILE...
//   A FILE ending in ".json" or ".urdf" loads as a scene; "KIND=FILE" names the kind ("mesh=a.obj").
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assets/asset_db.h"
#include "importers/testing/asset_tool_harness.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

// Every load step is replaced by a trampoline that times it; a kind's time is the time spent in its own
// steps, the nested loads of the assets it requests taken out.
constexpr uint32_t kMaxTimedSteps = 48;
constexpr uint32_t kKindSlots = 32;

struct TimedStep {
  AssetStepFn fn = nullptr;
  EAssetType kind = EAssetType::Unknown;
};
TimedStep gSteps[kMaxTimedSteps];
uint32_t gStepCount = 0;
double gKindSeconds[kKindSlots] = {};
std::vector<double> gNestedSeconds;  // per running step: time of the steps nested inside it

EAssetResult run_timed(uint32_t slot, const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags) {
  gNestedSeconds.push_back(0.0);
  const Clock::time_point start = Clock::now();
  const EAssetResult result = gSteps[slot].fn(name, info, kindFlags, globalFlags);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double nested = gNestedSeconds.back();
  gNestedSeconds.pop_back();
  gKindSeconds[uint32_t(gSteps[slot].kind) % kKindSlots] += elapsed - nested;
  if (!gNestedSeconds.empty()) gNestedSeconds.back() += elapsed;
  return result;
}

template <uint32_t Slot>
EAssetResult timed_step(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags) {
  return run_timed(Slot, name, info, kindFlags, globalFlags);
}

template <uint32_t... Slots>
constexpr std::array<AssetStepFn, sizeof...(Slots)> make_trampolines(std::integer_sequence<uint32_t, Slots...>) {
  return {&timed_step<Slots>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_integer_sequence<uint32_t, kMaxTimedSteps>());

#define QOR_KIND_VALUE(value, member, name) EAssetType::member,
constexpr EAssetType kKinds[] = {QOR_ASSET_TYPES(QOR_KIND_VALUE)};
#undef QOR_KIND_VALUE

bool install_timers() {
  AssetDB* db = AssetDB::get();
  for (EAssetType kind : kKinds) {
    // The database hands its step lists out read-only; this tool alone swaps the functions in place.
    auto* steps = const_cast<Vector<AssetStep>*>(db->find_steps(kind));
    for (uint32_t i = 0; steps != nullptr && i < steps->size(); ++i) {
      if (gStepCount == kMaxTimedSteps) return false;
      gSteps[gStepCount] = {(*steps)[i].fn, kind};
      (*steps)[i].fn = kTrampolines[gStepCount++];
    }
  }
  return true;
}

void collect_tree(AssetId id, std::vector<AssetId>& out) {
  out.push_back(id);
  const Vector<AssetId>* children = AssetDB::get()->find_children(id);
  for (uint32_t i = 0; children != nullptr && i < children->size(); ++i) collect_tree((*children)[i], out);
}

struct Request {
  EAssetType kind;
  std::string path;
};

bool parse_request(const char* arg, Request& out) {
  const char* eq = std::strchr(arg, '=');
  if (eq != nullptr) {
    out.kind = string_to_asset_type(arg, uint32_t(eq - arg));
    out.path = eq + 1;
    return out.kind != EAssetType::Unknown;
  }
  out.path = arg;
  const size_t dot = out.path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : out.path.substr(dot);
  out.kind = EAssetType::Scene;
  return ext == ".json" || ext == ".urdf";
}

// One round: load every request, print the trees; the summary of the trees (kind, status and name of each
// asset, in order) goes to `summary`.
bool load_round(const std::vector<Request>& requests, uint32_t round, bool allReady, std::vector<std::string>& summary) {
  AssetDB* db = AssetDB::get();
  std::fill(std::begin(gKindSeconds), std::end(gKindSeconds), 0.0);
  std::vector<AssetId> roots;
  const Clock::time_point start = Clock::now();
  for (const Request& r : requests)
    roots.push_back(db->request_asset(r.path.c_str(), r.kind, -1, kEmptyAssetPayload, 0, true));
  const double total = std::chrono::duration<double>(Clock::now() - start).count();

  bool ok = true;
  uint32_t counts[kKindSlots] = {};
  for (size_t r = 0; r < roots.size(); ++r) {
    if (roots[r] == 0) {
      std::printf("round %u: %s was refused\n", round, requests[r].path.c_str());
      ok = false;
      continue;
    }
    std::vector<AssetId> tree;
    collect_tree(roots[r], tree);
    for (AssetId id : tree) {
      const AssetInfo* info = db->get_asset_info(id);
      const AssetIdParts parts = parse_asset_id(id);
      char line[1024];
      std::snprintf(line, sizeof(line), "asset %s %s %s", asset_type_to_string(info->type),
                    asset_status_to_string(info->status), parts.name.c_str());
      summary.push_back(line);
      std::printf("round %u: %s\n", round, line);
      ++counts[uint32_t(info->type) % kKindSlots];
      const bool ready = is_loaded(info->status);
      if (allReady && !ready) ok = false;
    }
  }
  db->report();
  std::printf("round %u: load time per kind (own steps, nested loads excluded)\n", round);
  for (EAssetType kind : kKinds) {
    const uint32_t k = uint32_t(kind) % kKindSlots;
    if (counts[k] == 0 && gKindSeconds[k] == 0.0) continue;
    std::printf("round %u: time %-16s %4u assets %10.2f ms\n", round, asset_type_to_string(kind), counts[k],
                gKindSeconds[k] * 1e3);
  }
  std::printf("round %u: time total %10.2f ms\n", round, total * 1e3);

  for (AssetId id : roots)
    if (id != 0) db->release_asset(id, true);
  const uint32_t left = db->entry_count();
  if (left != 0) {
    std::printf("round %u: %u assets still held after the release\n", round, left);
    ok = false;
  }
  return ok;
}

int run(const char* resources, uint32_t rounds, bool allReady, const std::vector<Request>& requests) {
  return testing::run_on_asset_system(resources, [&](GraphicsDevice*) {
    bool ok = install_timers();
    std::vector<std::string> first;
    for (uint32_t round = 1; ok && round <= rounds; ++round) {
      std::vector<std::string> summary;
      ok = load_round(requests, round, allReady, summary);
      if (round == 1) first = summary;
      if (summary != first) {
        std::printf("round %u: the trees differ from round 1\n", round);
        ok = false;
      }
    }
    return ok;
  });
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  using namespace qor;
  const char* resources = nullptr;
  uint32_t rounds = 2;
  bool allReady = false;
  std::vector<Request> requests;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      resources = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--all-ready") == 0) {
      allReady = true;
    } else {
      Request r;
      if (!parse_request(argv[i], r)) {
        std::fprintf(stderr, "cannot tell the kind of %s\n", argv[i]);
        return 2;
      }
      requests.push_back(r);
    }
  }
  if (resources == nullptr || requests.empty() || rounds == 0) {
    std::fprintf(stderr, "usage: qor_load_assets --resources DIR [--rounds N] [--all-ready] FILE...\n");
    return 2;
  }
  return testing::run_in_engine([&] { return run(resources, rounds, allReady, requests); });
}
