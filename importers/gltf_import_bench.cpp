// Benchmarks of glTF import on a generated GLB of 1M triangles placed by 20,000 nodes (100 meshes of 50
// triangles each, 200 nodes per mesh, every node with its own TRS): the whole import (parse, node walk,
// bake, weld, submeshes) side by side with the parser's bare LoadBinaryFromFile of the same file, and the
// making of the output arrays alone (zero-filled, not computed). All report triangles per second; the
// file is written once, outside the timed loops, and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/string_cache.h"
#include "importers/gltf_import.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"
#include "importers/testing/gltf_builder.h"

namespace qor {
namespace {

constexpr uint32_t kMeshes = 100, kNodes = 20000, kQuadsX = 5, kQuadsY = 5;  // 5 x 5 quads = 50 triangles
constexpr uint32_t kTrianglesPerMesh = kQuadsX * kQuadsY * 2;
constexpr uint64_t kTriangles = uint64_t(kNodes) * kTrianglesPerMesh;

Allocator* engine() {
  static Allocator* const heap = [] {
    memory_globals::init(ESystemAllocatorType::System);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u);
    return memory_globals::get_system_allocator();
  }();
  return heap;
}

// Builds the benchmark GLB on the first call only; the function-local static makes later calls,
// including the one in the exit handler, return the same path. The process id in the name keeps
// runs in parallel from sharing a file.
const std::string& bench_file() {
  // Never destroyed: the exit handler that removes the file reads it after static objects are gone.
  static const std::string& path = *new std::string([] {
    const std::string p = "/tmp/qor_gltf_bench_" + std::to_string(::getpid()) + ".glb";
    std::vector<uint8_t> buffer;
    // Each mesh is a 6 x 6 grid of 36 vertices, 5 x 5 quads, 50 triangles and 150 indices.
    const uint32_t vx = kQuadsX + 1, vy = kQuadsY + 1, vertices = vx * vy;
    std::string views, accessors, meshes;
    for (uint32_t m = 0; m < kMeshes; ++m) {
      // The four blocks of one mesh follow each other in the buffer: positions, normals, uvs,
      // indices. With 5 x 5 quads they take 432 + 432 + 288 + 300 = 1452 bytes.
      const size_t pos = buffer.size();
      for (uint32_t y = 0; y < vy; ++y)
        for (uint32_t x = 0; x < vx; ++x)
          testing::append_values<float>(buffer, {float(x), 0.1f * std::sin(float(x + m)), float(y)});
      const size_t nrm = buffer.size();
      for (uint32_t v = 0; v < vertices; ++v) testing::append_values<float>(buffer, {0.0f, 1.0f, 0.0f});
      const size_t uv = buffer.size();
      for (uint32_t y = 0; y < vy; ++y)
        for (uint32_t x = 0; x < vx; ++x) testing::append_values<float>(buffer, {float(x) / kQuadsX, float(y) / kQuadsY});
      const size_t idx = buffer.size();
      for (uint32_t y = 0; y < kQuadsY; ++y)
        for (uint32_t x = 0; x < kQuadsX; ++x) {
          // Corners a and b lie on one row and c and d on the next. The quad becomes the triangles
          // (a, c, b) and (b, c, d). The largest index, 35, fits in uint16.
          const uint16_t a = uint16_t(y * vx + x), b = uint16_t(a + 1), c = uint16_t(a + vx), d = uint16_t(c + 1);
          testing::append_values<uint16_t>(buffer, {a, c, b, b, c, d});
        }
      while (buffer.size() % 4 != 0) buffer.push_back(0);
      // Every mesh appends four views and four accessors in the same order, so both its view and
      // accessor indices run from m * 4 to m * 4 + 3.
      const uint32_t v0 = m * 4;
      auto view = [&](size_t offset, size_t length) {
        views += (views.empty() ? "" : ",") + std::string("{\"buffer\":0,\"byteOffset\":") + std::to_string(offset) +
                 ",\"byteLength\":" + std::to_string(length) + "}";
      };
      view(pos, nrm - pos);
      view(nrm, uv - nrm);
      view(uv, idx - uv);
      // The index view covers 50 x 3 x 2 = 300 bytes and leaves out the padding.
      view(idx, kTrianglesPerMesh * 6);
      auto accessor = [&](uint32_t viewIndex, int type, uint32_t count, const char* shape) {
        accessors += (accessors.empty() ? "" : ",") + std::string("{\"bufferView\":") + std::to_string(viewIndex) +
                     ",\"componentType\":" + std::to_string(type) + ",\"count\":" + std::to_string(count) +
                     ",\"type\":\"" + shape + "\"}";
      };
      // 5126 is glTF's float component type and 5123 its unsigned short.
      accessor(v0, 5126, vertices, "VEC3");
      accessor(v0 + 1, 5126, vertices, "VEC3");
      accessor(v0 + 2, 5126, vertices, "VEC2");
      accessor(v0 + 3, 5123, kTrianglesPerMesh * 3, "SCALAR");
      // Cycles through the four materials.
      meshes += (m == 0 ? "" : ",") + std::string("{\"primitives\":[{\"attributes\":{\"POSITION\":") +
                std::to_string(v0) + ",\"NORMAL\":" + std::to_string(v0 + 1) + ",\"TEXCOORD_0\":" +
                std::to_string(v0 + 2) + "},\"indices\":" + std::to_string(v0 + 3) + ",\"material\":" +
                std::to_string(m % 4) + "}]}";
    }
    std::string nodes, roots;
    for (uint32_t n = 0; n < kNodes; ++n) {
      // Node n places mesh n % 100, so every mesh is placed by 200 nodes. The translations lay the
      // nodes on a grid 200 wide and 100 deep, and every node has the same rotation.
      nodes += (n == 0 ? "" : ",") + std::string("{\"mesh\":") + std::to_string(n % kMeshes) + ",\"translation\":[" +
               std::to_string(n % 200) + ",0," + std::to_string(n / 200) + "],\"rotation\":[0,0.38268343,0,0.9238795]}";
      // Every node is a scene root, so the file has no node hierarchy.
      roots += (n == 0 ? "" : ",") + std::to_string(n);
    }
    const std::string members = "\"bufferViews\":[" + views + "],\"accessors\":[" + accessors +
                                "],\"materials\":[{\"name\":\"a\"},{\"name\":\"b\"},{\"name\":\"c\"},{\"name\":\"d\"}],"
                                "\"meshes\":[" + meshes + "],\"nodes\":[" + nodes + "],\"scenes\":[{\"nodes\":[" +
                                roots + "]}]";
    testing::write_file(p, testing::glb_bytes(buffer, members));
    // Registered after the file is written; at exit bench_file() just returns the stored path.
    std::atexit([] { std::remove(bench_file().c_str()); });
    return p;
  }());
  return path;
}

void BM_GltfBareParse(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    // A new parser and model each iteration, so building and freeing the model are timed with the
    // load.
    tinygltf::TinyGLTF parser;
    tinygltf::Model model;
    std::string err, warn;
    if (!parser.LoadBinaryFromFile(&model, &err, &warn, path)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(model.nodes.data());
  }
  // Items are triangles: 1,000,000 per iteration.
  state.SetItemsProcessed(int64_t(state.iterations() * kTriangles));
}
BENCHMARK(BM_GltfBareParse)->Unit(benchmark::kMillisecond);

// A reference point below any import: only making the import's output arrays (every vertex and index
// entry of the mesh, written once into fresh memory as the import writes them) and freeing them.
void BM_GltfOutputArraysOnly(benchmark::State& state) {
  Allocator* heap = engine();
  // 20,000 placements of 36 vertices give 720,000 vertices, with 3,000,000 indices.
  const uint32_t vertices = kNodes * (kQuadsX + 1) * (kQuadsY + 1);
  for (auto _ : state) {
    // Made and destroyed inside the loop, so the freeing is timed too.
    MeshAsset mesh(heap);
    mesh.mVertices.reserve(vertices);
    // The hint comes after reserve and before resize writes the entries.
    advise_huge_pages(mesh.mVertices.data(), uint64_t(mesh.mVertices.capacity()) * sizeof(MeshVertex));
    if (!mesh.mVertices.resize(vertices) || !mesh.mIndices.resize(uint32_t(3 * kTriangles))) {
      state.SkipWithError("out of memory");
      break;
    }
    benchmark::DoNotOptimize(mesh.mIndices.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTriangles));
}
BENCHMARK(BM_GltfOutputArraysOnly)->Unit(benchmark::kMillisecond);

void BM_GltfImport(benchmark::State& state) {
  Allocator* heap = engine();
  const std::string& path = bench_file();
  // The database and the kinds are set up once, outside the timed loop, and torn down after it.
  create_asset_db(heap);
  register_sampler_kind();
  register_material_kind();
  register_texture_kind();
  register_gltf_material_scheme();
  for (auto _ : state) {
    AssetPayload payload;
    if (!read_gltf_file(path.c_str(), "/tmp", payload) || !load_gltf_mesh("/tmp", false, payload)) {
      state.SkipWithError("import failed");
      break;
    }
    // The payload holds the baked mesh, which the caller frees with the mesh's own allocator.
    auto* mesh = static_cast<MeshAsset*>(payload.data);
    // A wrong count marks the run as failed but still frees the mesh.
    if (mesh->triangle_count() != kTriangles) state.SkipWithError("wrong triangle count");
    delete_object(mesh->mAllocator, mesh);
  }
  destroy_asset_db();
  state.SetItemsProcessed(int64_t(state.iterations() * kTriangles));
}
BENCHMARK(BM_GltfImport)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor
