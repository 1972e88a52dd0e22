// The three small asset kinds: binary (a file's bytes as they are), material (one MaterialAsset built from a
// default, a record in memory, or an importer's material) and sampler (one SamplerDesc parsed from the
// asset's name); and import_material_asset, through which importers make a material asset per surface.
//
// Rules of use: main thread, with the asset database started. Records live on the database's allocator and
// are freed by the kinds' unload callbacks. The material kind chooses how to build a record from the scheme
// that starts the asset's name ("name:", "text:", "mem:", "mtl:", "gltf:"); the "mtl" and "gltf" schemes are
// filled in by their importers through set_material_scheme_loader, so this library does not depend on them.
// A material never fails to load: a missing or mismatched description gives the default material.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/scene_assets.h"

namespace qor {

// Importer schemes whose descriptions need a loader from outside: member, scheme prefix.
#define QOR_MATERIAL_SCHEMES(X) \
  X(Mtl, "mtl:")                \
  X(Gltf, "gltf:")

#define QOR_MATERIAL_SCHEME_MEMBER(member, prefix) member,
enum class EMaterialScheme : uint32_t { QOR_MATERIAL_SCHEMES(QOR_MATERIAL_SCHEME_MEMBER) Count };
#undef QOR_MATERIAL_SCHEME_MEMBER

// Fills `out` (already holding the default material) from an importer's description. `fullName` is the
// asset's whole name, `baseDir` the directory texture paths are resolved against.
using MaterialSchemeLoader = void (*)(MaterialAsset& out, const char* fullName, const void* description,
                                      const char* baseDir);

// Installs the loader of a scheme and the exact payload size its descriptions have; null uninstalls.
void set_material_scheme_loader(EMaterialScheme scheme, uint32_t descriptionSize, MaterialSchemeLoader loader);

// Registration (false when there is no AssetDB): one load step and the unload callback each.
bool register_binary_kind();
bool register_material_kind();
bool register_sampler_kind();

// Load steps (the step signature of the asset database; none of them reads the flags).
EAssetResult load_binary(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_material(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_sampler(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);

// Unload callbacks: free the record through the database's allocator and empty the payload; an empty
// payload is left alone. The material's textures and sampler are its children and go with it.
EAssetResult unload_binary(const char* name, AssetInfo* info);
EAssetResult unload_material(const char* name, AssetInfo* info);
EAssetResult unload_sampler(const char* name, AssetInfo* info);

// Writes the default material into `out`; its sampler is the "default_sampler" asset, requested (and
// loaded) now, so it becomes a child of the asset that is loading.
void make_default_material(MaterialAsset& out);

// The material asset "<scheme>:<materialName>:<baseDir>" built from `description` (which must stay valid
// for the call), loaded now; 0 when it did not end Ready. ":" and "|" in the material's own name become
// "_", so the name splits back into its parts and is a valid asset name.
AssetId import_material_asset(const char* scheme, const char* materialName, const char* baseDir,
                              const AssetPayload& description);

}  // namespace qor
