// AssetCache: processed assets kept on disk so a later load can skip its kind's steps. A cache file is
// <root>/textures/ (texture kind) or <root>/other/ (any other kind), then "%016llX_%llX_%08X" of the asset's
// id, its source key and its load flags, then ".texbin" or ".bin". The source key comes from
// AssetDB::get_source_key; a key of 0 (missing source) disables the cache for that asset.
//
// Rules of use: main thread only, no lock. The singleton is created with the asset database's allocator;
// the asset database consults it only when its cache switch is on. Paths are built in the calling thread's
// scratch memory. File-system errors are results, never exceptions.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/singleton.h"
#include "core/str.h"

namespace qor {

class AssetCache {
 public:
  explicit AssetCache(Allocator* allocator);
  virtual ~AssetCache() = default;
  AssetCache(const AssetCache&) = delete;
  AssetCache& operator=(const AssetCache&) = delete;

  // The singleton; null after "Singleton not initialized." when there is none.
  static AssetCache* instance();

  // The cache folder (a copy of the text); null or empty makes it empty.
  void set_root(const char* root);
  const String& get_root() const { return mRoot; }

  // The cache file path of an asset. With an empty root the cache is off: exists, read and write refuse.
  void get_path(String& out, AssetId id, EAssetType kind, uint64_t sourceKey, uint32_t flags) const;
  // Whether the asset's cache file exists; false when its source key is 0.
  bool exists(const char* name, AssetId id, EAssetType kind, uint32_t flags) const;
  // Reads the whole cache file into `out` (a block of the cache's allocator, the caller's afterwards).
  // URI Not Found when the source key is 0; the mapped file result otherwise (WARNING on failure).
  EAssetResult read(const char* name, AssetId id, EAssetType kind, uint32_t flags, AssetPayload& out) const;
  // Writes the payload's bytes to the cache file, creating missing folders; Invalid Data when the source
  // key is 0. The payload stays the caller's.
  EAssetResult write(const char* name, AssetId id, EAssetType kind, uint32_t flags, const AssetPayload& payload) const;
  // Deletes one cache file; false when there is none (silently), the key is 0 or the root is empty.
  bool remove(const char* name, AssetId id, EAssetType kind, uint32_t flags) const;
  // Removes the texture folder (kind Texture), the other folder (any other kind) or the whole cache folder
  // (kind Unknown). A root that names no folder of its own ("", "/", ".", "..") is refused.
  void clear(EAssetType kind) const;
  // Nothing to do; called before the singleton is destroyed.
  void shutdown() {}

  Allocator* mAllocator;
  String mRoot;
};

// Creates the singleton on `allocator` with the root "__cache"; false when one exists or allocation fails.
bool create_asset_cache(Allocator* allocator);
void destroy_asset_cache();

}  // namespace qor
