// Throughput of the scene JSON reader and writer on a generated scene of 200k instances (about 30 MB of
// compact text), each against bare RapidJSON in the same binary: reading into a SceneAsset against a DOM
// parse of the same text; writing the scene that text gives (every member written, so a larger text)
// against a RapidJSON Writer serialising a DOM of the writer's own text. Bytes per second are text bytes.
#include <benchmark/benchmark.h>

#include "core/json_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/scene_json.h"
#include "core/string_cache.h"

namespace {

constexpr uint32_t kInstances = 200000;

qor::Allocator* engine() {
  static qor::Allocator* const heap = [] {
    qor::memory_globals::init(qor::ESystemAllocatorType::System);
    qor::memory_globals::register_thread();
    qor::Singleton<qor::StringCache>::create(qor::memory_globals::get_system_allocator(), 0u);
    return qor::memory_globals::get_system_allocator();
  }();
  return heap;
}

// A compact scene text of kInstances instances (meshes sharing 64 files, primitives and dynamic meshes)
// with short decimal placements, a third of them rotated and a fifth with a material override, then a few
// cameras, lights and an animation: about 30 MB.
const std::string& generated_text() {
  static const std::string text = [] {
    std::string t = R"({"version":1,"asset_root_path":"assets","instance_array":[)";
    t.reserve(32u << 20);
    char element[512];
    for (uint32_t i = 0; i < kInstances; ++i) {
      int n = std::snprintf(element, sizeof(element), R"(%s{"uuid":%u,"name":"inst_%u",)", i ? "," : "", 1000000 + i, i);
      if (i % 10 < 6)
        n += std::snprintf(element + n, sizeof(element) - n, R"("instance_type":"mesh","uri":"meshes/part_%02u.glb",)", i % 64);
      else if (i % 10 < 9)
        n += std::snprintf(element + n, sizeof(element) - n, R"("instance_type":"primitive","primitive_type":"%s",)",
                           qor::primitive_type_to_string(static_cast<qor::EPrimitiveType>(i % 5)));
      else
        n += std::snprintf(element + n, sizeof(element) - n,
                           R"("instance_type":"dynamic_mesh","num_vertices":1024,"num_triangles":2000,)");
      n += std::snprintf(element + n, sizeof(element) - n, R"("position":[%.1f,%.2f,%.1f])", (i % 97) * 0.5,
                         (i % 13) * 0.25, -double(i % 61));
      if (i % 3 == 0) n += std::snprintf(element + n, sizeof(element) - n, R"(,"rotation":[0.0,0.6,0.0,0.8])");
      if (i % 5 == 0)
        n += std::snprintf(element + n, sizeof(element) - n,
                           R"(,"material_override":{"albedo_color":[0.5,0.25,1.0],"perceptual_roughness":0.5})");
      t.append(element, size_t(n));
      t += "}";
    }
    t += R"(],"camera_array":[{"uuid":1,"resolution":[1920,1080]},{"uuid":2}],"light_array":[)";
    for (int i = 0; i < 8; ++i) t += std::string(i ? "," : "") + R"({"type":"point","position":[1,2,3],"range":10})";
    t += R"(],"environment_map_array":[{"texture":"sky.exr"}],"animation_array":[{"uuid":5,"target_uuid":1000000,)"
         R"("type":"transform","frame_array":[)";
    for (int i = 0; i < 240; ++i)
      t += std::string(i ? "," : "") + R"({"time_stamp":)" + std::to_string(i) + R"(,"position":[0,0,1]})";
    t += R"(]}],"light_field_array":[]})";
    return t;
  }();
  return text;
}

// The generated text, read once.
const qor::SceneAsset& generated_scene() {
  static const qor::SceneAsset* scene = [] {
    auto* s = new qor::SceneAsset(engine());
    const std::string& text = generated_text();
    qor::parse_scene_json(text.data(), text.size(), *s);
    return s;
  }();
  return *scene;
}

void BM_SceneRead(benchmark::State& state) {
  const std::string& text = generated_text();
  qor::Allocator* heap = engine();
  for (auto _ : state) {
    qor::SceneAsset scene(heap);
    if (!qor::parse_scene_json(text.data(), text.size(), scene)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(scene.instanceArray.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["MB"] = double(text.size()) / 1e6;
}

void BM_RapidJsonDomParse(benchmark::State& state) {
  const std::string& text = generated_text();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&document);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_SceneWrite(benchmark::State& state) {
  const qor::SceneAsset& scene = generated_scene();
  uint32_t bytes = 0;
  for (auto _ : state) {
    qor::String out(engine());  // a new text each time, as the baseline's buffer
    if (!qor::write_scene_json(scene, out, false)) state.SkipWithError("write failed");
    bytes = out.length();
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_RapidJsonWriter(benchmark::State& state) {
  qor::String written(engine());
  qor::write_scene_json(generated_scene(), written, false);
  const std::string text(written.c_str(), written.length());
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  if (bytes != text.size()) state.SkipWithError("the baseline wrote a different text");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Reference points that split the reader's and the writer's time: RapidJSON's reader with a handler that
// does nothing, on the caller's text and in place on a copy (the floor of any reader built on it), and the
// string-cache work the records require (interning every text the scene holds, looking every one up again;
// interning the instances' names alone).
void BM_RapidJsonSaxOnly(benchmark::State& state) {
  const std::string& text = generated_text();
  for (auto _ : state) {
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    if (reader.Parse(stream, handler).IsError()) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The same reader over a private copy of the text read in place, as the scene reader reads it (the copy
// included in the time).
void BM_RapidJsonSaxInPlace(benchmark::State& state) {
  const std::string& text = generated_text();
  for (auto _ : state) {
    char* copy = static_cast<char*>(engine()->allocate(text.size() + 1, 8));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    rapidjson::InsituStringStream stream(copy);
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    if (reader.Parse<rapidjson::kParseInsituFlag>(stream, handler).IsError()) state.SkipWithError("parse failed");
    engine()->deallocate(copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// What the rule that every name is interned costs on its own: the instances' names (each its own text),
// hashed and interned in file order, as a read of the scene does once the cache holds them.
void BM_InternInstanceNames(benchmark::State& state) {
  const qor::SceneAsset& scene = generated_scene();
  std::string names;
  std::vector<uint32_t> ends;
  for (const qor::InstanceAsset& inst : scene.instanceArray) {
    names += qor::lookup_string(inst.name);
    ends.push_back(uint32_t(names.size()));
  }
  for (auto _ : state) {
    uint32_t start = 0;
    for (uint32_t end : ends) {
      benchmark::DoNotOptimize(qor::intern_string(names.data() + start, end - start));
      start = end;
    }
  }
}

void BM_InternSceneTexts(benchmark::State& state) {
  const qor::SceneAsset& scene = generated_scene();
  for (auto _ : state) {
    for (const qor::InstanceAsset& inst : scene.instanceArray) {
      const char* name = qor::lookup_string(inst.name);
      benchmark::DoNotOptimize(qor::intern_string(name, uint32_t(std::strlen(name))));
      if (inst.type == qor::EInstanceType::Mesh) {
        const char* uri = qor::lookup_string(inst.data.mesh.uri);
        benchmark::DoNotOptimize(qor::intern_string(uri, uint32_t(std::strlen(uri))));
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_RapidJsonSaxOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonSaxInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InternSceneTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InternInstanceNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);
