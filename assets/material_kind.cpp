// Load steps and unload callbacks of the binary, material and sampler kinds, and import_material_asset.
// Every record comes from the asset database's allocator; a step whose record cannot be allocated logs,
// leaves an empty payload and fails, so nothing half-built stays behind.
#include "assets/material_kind.h"

#include <cstring>

#include "assets/asset_db.h"
#include "assets/sampler_desc.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/str.h"

namespace qor {

namespace {

// Log tag for every message in this file.
constexpr const char* kTag = "ASSETDB";

// The loader registered for an importer scheme and the exact description size in bytes that it
// accepts.
struct SchemeSlot {
  uint32_t descriptionSize = 0;
  MaterialSchemeLoader loader = nullptr;
};
// Indexed by EMaterialScheme; an unset slot has a null loader, so its scheme falls back to the
// default material.
SchemeSlot gSchemeLoaders[static_cast<uint32_t>(EMaterialScheme::Count)];

// Each scheme in QOR_MATERIAL_SCHEMES contributes its prefix, so the array follows the enum order.
#define QOR_MATERIAL_SCHEME_PREFIX(member, prefix) prefix,
constexpr const char* kSchemePrefixes[] = {QOR_MATERIAL_SCHEMES(QOR_MATERIAL_SCHEME_PREFIX)};
#undef QOR_MATERIAL_SCHEME_PREFIX
static_assert(sizeof(kSchemePrefixes) / sizeof(kSchemePrefixes[0]) == static_cast<uint32_t>(EMaterialScheme::Count));

// The warning each importer scheme logs when its description is missing or of the wrong size.
constexpr const char* kSchemeWarnings[] = {
    "Path-based material without buffer data, using default for: %s",
    "GLTF material without buffer data, using default for: %s",
};
// Written by hand, so the assert checks only the count; the order must match the enum's.
static_assert(sizeof(kSchemeWarnings) / sizeof(kSchemeWarnings[0]) == static_cast<uint32_t>(EMaterialScheme::Count));

// Compares only the prefix's length, so an empty prefix matches any text.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Frees the kind's record and empties the payload; an empty payload is left alone.
EAssetResult free_payload(AssetInfo* info) {
  // Unloading an asset whose payload is already empty succeeds without touching the allocator.
  if (info == nullptr || info->payload.data == nullptr) return EAssetResult::Success;
  Allocator* allocator = asset_db_allocator();
  if (allocator != nullptr) allocator->deallocate(info->payload.data);
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

// Builds an importer scheme's material: the text after the prefix splits at its first ":" into the
// material's own name and the directory textures are resolved against.
void load_scheme_material(EMaterialScheme scheme, MaterialAsset& out, const char* name, const AssetPayload& payload) {
  // A description is accepted only when it is present, a loader is registered and its size matches
  // the registered size exactly.
  const SchemeSlot& slot = gSchemeLoaders[static_cast<uint32_t>(scheme)];
  if (payload.data == nullptr || slot.loader == nullptr || payload.size != slot.descriptionSize) {
    QOR_LOG_WARNING(kTag, kSchemeWarnings[static_cast<uint32_t>(scheme)], name);
    make_default_material(out);
    return;
  }
  // For example, with a prefix of "mtl:", the name "mtl:brick:walls/old" leaves "brick:walls/old",
  // and the text after its first colon, "walls/old", becomes the directory; without a colon the
  // directory is empty, and the loader still receives the full name.
  const char* rest = name + std::strlen(kSchemePrefixes[static_cast<uint32_t>(scheme)]);
  const char* colon = std::strchr(rest, ':');
  slot.loader(out, name, payload.data, colon != nullptr ? colon + 1 : "");
}

}  // namespace

// An out-of-range scheme is rejected by assert; a null loader stores a size of 0, so later lookups
// treat the scheme as unregistered.
void set_material_scheme_loader(EMaterialScheme scheme, uint32_t descriptionSize, MaterialSchemeLoader loader) {
  const uint32_t s = static_cast<uint32_t>(scheme);
  if (!QOR_ASSERT(s < static_cast<uint32_t>(EMaterialScheme::Count))) return;
  gSchemeLoaders[s] = {loader != nullptr ? descriptionSize : 0, loader};
}

bool register_binary_kind() {
  return register_asset_kind(EAssetType::Binary, {QOR_NAMED_ASSET_STEP(load_binary)}, unload_binary);
}

bool register_material_kind() {
  return register_asset_kind(EAssetType::Material, {QOR_NAMED_ASSET_STEP(load_material)}, unload_material);
}

bool register_sampler_kind() {
  return register_asset_kind(EAssetType::Sampler, {QOR_NAMED_ASSET_STEP(load_sampler)}, unload_sampler);
}

// The extra step arguments are ignored; the file named by the asset is read into the payload.
EAssetResult load_binary(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  return read_file_into_payload(name, info);
}

// Without an asset database the material keeps its default values and no sampler.
void make_default_material(MaterialAsset& out) {
  out = MaterialAsset();
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return;
  out.sampler = db->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
}

// The branch order matters: "mem:" and "mtl:" are four characters long and are tested before the
// length-4 catch-all, so only other four-character names fall back to the default material there;
// names of three characters or fewer always do.
EAssetResult load_material(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  Allocator* allocator = asset_db_allocator();
  MaterialAsset* material = allocator != nullptr ? new_object<MaterialAsset>(allocator) : nullptr;
  if (material == nullptr) {
    QOR_LOG_ERROR(kTag, "load_material failed for '%s': %s", name != nullptr ? name : "",
                  asset_result_to_string(EAssetResult::OutOfMemory));
    info->payload = kEmptyAssetPayload;  // the requester's description stays the requester's
    return EAssetResult::OutOfMemory;
  }
  const char* text = name != nullptr ? name : "";
  const size_t length = std::strlen(text);
  // The incoming payload is the requester's description, so it is copied before being replaced
  // with the new record at the end.
  const AssetPayload given = info->payload;
  if (length >= 5 && starts_with(text, "name:")) {
    make_default_material(*material);
  } else if (length >= 5 && starts_with(text, "text:")) {
    QOR_LOG_WARNING(kTag, "Text-based materials not yet implemented, using default for: %s", text);
    make_default_material(*material);
  } else if (length <= 3) {
    make_default_material(*material);
  } else if (starts_with(text, "mem:")) {
    if (given.data != nullptr && given.size == sizeof(MaterialAsset)) {
      // The description must be exactly one MaterialAsset, which is copied byte for byte.
      std::memcpy(static_cast<void*>(material), given.data, sizeof(MaterialAsset));
    } else {
      QOR_LOG_WARNING(kTag, "Memory-based material without valid buffer data, using default for: %s", text);
      make_default_material(*material);
    }
  } else if (starts_with(text, "mtl:")) {
    load_scheme_material(EMaterialScheme::Mtl, *material, text, given);
  } else if (length == 4) {
    make_default_material(*material);
  } else if (starts_with(text, "gltf:")) {
    load_scheme_material(EMaterialScheme::Gltf, *material, text, given);
  } else {
    make_default_material(*material);
  }
  // On success the payload always holds this file's record, even when the default material was
  // used.
  info->payload = {static_cast<uint32_t>(sizeof(MaterialAsset)), material};
  return EAssetResult::Success;
}

EAssetResult load_sampler(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  SamplerDesc* desc = allocate_default_sampler_desc(asset_db_allocator());
  if (desc == nullptr) {
    // Allocation failure trips the assert, then leaves an empty payload and reports OutOfMemory.
    QOR_ASSERT_MSG(false, "AssetDB: Allocation failed.");
    info->payload = kEmptyAssetPayload;
    return EAssetResult::OutOfMemory;
  }
  parse_sampler_desc(name, *desc);
  info->payload = {static_cast<uint32_t>(sizeof(SamplerDesc)), desc};
  return EAssetResult::Success;
}

// All three kinds free their single record the same way.
EAssetResult unload_binary(const char*, AssetInfo* info) { return free_payload(info); }
EAssetResult unload_material(const char*, AssetInfo* info) { return free_payload(info); }
EAssetResult unload_sampler(const char*, AssetInfo* info) { return free_payload(info); }

// Builds the name "scheme:material:baseDir" and returns its id only when the asset is loaded; for
// example, "gltf", "Rock:Wet|2" and "tex" give "gltf:Rock_Wet_2:tex", whose "gltf:" start is what
// load_material checks for.
AssetId import_material_asset(const char* scheme, const char* materialName, const char* baseDir,
                              const AssetPayload& description) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return 0;
  // The name is scratch memory on the thread's linear allocator and is released when the scope
  // ends; the system allocator is used when no linear allocator exists.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Allocator* scratch = scope.mAllocator != nullptr ? static_cast<Allocator*>(scope.mAllocator)
                                                   : memory_globals::get_system_allocator();
  String name(scratch, scheme != nullptr ? scheme : "");
  name.append(":");
  const uint32_t nameStart = name.length();
  name.append(materialName != nullptr ? materialName : "");
  // The material's own name must not end the name part early nor make the identifier invalid.
  for (uint32_t i = nameStart; i < name.length(); ++i)
    if (name.data()[i] == ':' || name.data()[i] == '|') name.data()[i] = '_';
  name.append(":");
  name.append(baseDir != nullptr ? baseDir : "");
  const AssetId id = db->request_asset(name.c_str(), EAssetType::Material, -1, description, 0, true);
  if (id == 0) return 0;
  const EAssetStatus status = db->get_asset_info(id)->status;
  // An asset that exists but did not reach a loaded status still yields 0.
  return is_loaded(status) ? id : 0;
}

}  // namespace qor
