// Test set-up of the renderer's resource and record suites: a GPU test (memory globals, device, queue,
// command buffer, live-object checks) with the string cache and an asset database whose texture, ibl,
// sampler, gaussian-field and sparse-grid kinds are small stand-ins. Textures are described by name:
// "2d:W:H", "cube:W:H", "3d:N" give RGBA8 textures of those sizes (pixel byte i = i * 7), "short:W:H" a 2D
// texture whose pixels are one byte short, "white:W:H" a 2D texture of bytes 255, anything else fails its
// load. An ibl named "ibl:BYTES:SEED" has a CDF of BYTES bytes (byte i = i + SEED), 54 SH bytes and the
// textures "2d:8:8" / "2d:4:4" as its radiance and prefiltered maps; "iblwhite:BYTES" has a CDF of zeros
// and the uniform radiance map "white:8:8" (radiance 1 in every direction). Gaussian fields and sparse grids are registered from records the test fills.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/splat_field.h"
#include "assets/texture_asset.h"
#include "assets/voxel_octree.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/must.h"
#include "gfx/testing/gpu_test_env.h"

namespace qor::testing {

inline Allocator* db_alloc() { return AssetDB::get()->mAllocator; }

// The unload step of every stand-in kind: the record of type T its load step made on the database's allocator.
template <typename T>
EAssetResult unload_db_record(const char*, AssetInfo* info) {
  delete_object(db_alloc(), static_cast<T*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

inline EAssetResult load_named_texture(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  uint32_t w = 0, h = 0;
  ETextureDimension dim = ETextureDimension::Tex2D;
  uint32_t depth = 1;
  bool shortPixels = false, white = false;
  if (std::sscanf(name, "2d:%u:%u", &w, &h) == 2) {
  } else if (std::sscanf(name, "white:%u:%u", &w, &h) == 2) {
    white = true;
  } else if (std::sscanf(name, "cube:%u:%u", &w, &h) == 2) {
    dim = ETextureDimension::Cube;
    depth = 6;
  } else if (std::sscanf(name, "3d:%u", &w) == 1) {
    dim = ETextureDimension::Tex3D;
    h = depth = w;
  } else if (std::sscanf(name, "short:%u:%u", &w, &h) == 2) {
    shortPixels = true;
  } else {
    return EAssetResult::UriNotFound;
  }
  TextureAsset* t = new_object<TextureAsset>(db_alloc(), db_alloc());
  t->format = ETextureFormat::RGBA8_UNorm;
  t->dimension = dim;
  t->width = w;
  t->height = h;
  t->depth = depth;
  t->mips = 1;
  QOR_MUST(t->pixels.resize(w * h * depth * 4 - (shortPixels ? 1 : 0)));
  for (uint32_t i = 0; i < t->pixels.size(); ++i) t->pixels[i] = white ? uint8_t(255) : uint8_t(i * 7);
  info->payload = {kTextureAssetRecordSize, t};
  return EAssetResult::Success;
}

inline EAssetResult load_named_ibl(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  uint32_t bytes = 0, seed = 0;
  const bool white = std::sscanf(name, "iblwhite:%u", &bytes) == 1;
  if (!white && std::sscanf(name, "ibl:%u:%u", &bytes, &seed) != 2) return EAssetResult::UriNotFound;
  IblAsset* ibl = new_object<IblAsset>(db_alloc(), db_alloc());
  QOR_MUST(ibl->cdf.resize(bytes));
  for (uint32_t i = 0; i < bytes; ++i) ibl->cdf[i] = uint8_t(i + seed);
  QOR_MUST(ibl->sh.resize(54));
  for (uint32_t i = 0; i < 54; ++i) ibl->sh[i] = uint8_t(100 + i);
  AssetDB* db = AssetDB::get();
  ibl->radiance = db->request_asset(white ? "white:8:8" : "2d:8:8", EAssetType::Texture, -1, kEmptyAssetPayload, 0, true);
  ibl->prefiltered = db->request_asset("2d:4:4", EAssetType::Texture, -1, kEmptyAssetPayload, 0, true);
  info->payload = {kIblAssetRecordSize, ibl};
  return EAssetResult::Success;
}

inline EAssetResult load_any_sampler(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  if (std::strstr(name, "missing") != nullptr) return EAssetResult::UriNotFound;
  SamplerDesc* d = new_object<SamplerDesc>(db_alloc());
  info->payload = {uint32_t(sizeof(SamplerDesc)), d};
  return EAssetResult::Success;
}

// Splat fields and octrees by name, filled by the test before the request; the kinds copy them.
inline std::map<std::string, std::vector<GaussianSplat>>& splat_sources() {
  static std::map<std::string, std::vector<GaussianSplat>> m;
  return m;
}
inline EAssetResult load_listed_splats(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = splat_sources().find(name);
  if (it == splat_sources().end()) return EAssetResult::UriNotFound;
  GaussianSplatAsset* a = new_object<GaussianSplatAsset>(db_alloc(), db_alloc());
  QOR_MUST(a->mSplats.resize(uint32_t(it->second.size())));
  if (!it->second.empty()) std::memcpy(static_cast<void*>(a->mSplats.data()), it->second.data(), it->second.size() * 144);
  info->payload = {kGaussianSplatPayloadSize, a};
  return EAssetResult::Success;
}
// An octree named "octree:NODES:VOXELS" with node i = {i, 2 i} and voxel byte pattern i * 3.
inline EAssetResult load_named_octree(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  uint32_t n = 0, v = 0;
  if (std::sscanf(name, "octree:%u:%u", &n, &v) != 2) return EAssetResult::UriNotFound;
  VoxelOctree* o = new_object<VoxelOctree>(db_alloc(), db_alloc());
  QOR_MUST(o->mNodes.resize(n));
  for (uint32_t i = 0; i < n; ++i) o->mNodes[i] = {i, 2 * i};
  QOR_MUST(o->mVoxels.resize(v));
  auto* bytes = reinterpret_cast<uint8_t*>(o->mVoxels.data());
  for (uint32_t i = 0; i < v * 104; ++i) bytes[i] = uint8_t(i * 3);
  o->mMinValue = 1.0f;
  o->mMaxValue = 52.0f;
  o->mExtent = 4.0f;
  o->mLightFieldParam = -7;
  o->mCenter = {1.0f, 2.0f, 3.0f};
  info->payload = {8, o};
  return EAssetResult::Success;
}

class RenderAssetTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(create_asset_db(memory_globals::get_system_allocator()));
    register_asset_kind(EAssetType::Texture, {{"load_named_texture", load_named_texture}},
                        unload_db_record<TextureAsset>);
    register_asset_kind(EAssetType::Ibl, {{"load_named_ibl", load_named_ibl}}, unload_db_record<IblAsset>);
    register_asset_kind(EAssetType::Sampler, {{"load_any_sampler", load_any_sampler}}, unload_db_record<SamplerDesc>);
    register_asset_kind(EAssetType::GaussianField, {{"load_listed_splats", load_listed_splats}},
                        unload_db_record<GaussianSplatAsset>);
    register_asset_kind(EAssetType::SparseGrid, {{"load_named_octree", load_named_octree}},
                        unload_db_record<VoxelOctree>);
  }
  void TearDown() override {
    if (Singleton<AssetDB>::try_get() != nullptr) destroy_asset_db();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    splat_sources().clear();
    GpuTest::TearDown();
  }

  static AssetId request(const std::string& name, EAssetType kind, uint32_t flags = 0, bool loadNow = true) {
    return AssetDB::get()->request_asset(name.c_str(), kind, -1, kEmptyAssetPayload, flags, loadNow);
  }
  static EAssetStatus status(AssetId id) { return AssetDB::get()->get_asset_info(id)->status; }
  // Bytes [offset, offset + count) of a device-local buffer, through a readback copy.
  std::vector<uint8_t> read_device(GraphicsBuffer* buffer, uint64_t offset, uint64_t count) {
    GraphicsBuffer* readback = create_buffer(device, count, 4, EBufferType::Readback, 0, "readback");
    run([&] { cmdb_copy_buffer(cmd, buffer, offset, readback, 0, count); });
    std::vector<uint8_t> bytes = read(readback, count);
    destroy_buffer(readback);
    return bytes;
  }
};

}  // namespace qor::testing
