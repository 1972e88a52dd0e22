// The mesh kind (4): a glTF/GLB model file read by the importers, turned into one MeshAsset, optionally
// smoothed, given tangents and packed into meshlets; and the primitive kind (7): one of the five built-in
// shapes named by the asset's name. A Ready asset's payload is the MeshAsset (size 104) on the asset
// database's allocator, freed by the unload callbacks. A failed step frees what the kind holds and leaves an
// empty payload. Main thread only (steps run inside the asset database's loads).
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/str.h"

namespace qor {

// Load flags of a mesh asset and the mesh kind's default flags: value, member.
#define QOR_MESH_FLAGS(X) \
  X(0x1, Smooth)          \
  X(0x2, ConvertAxis)     \
  X(0x4, ForceAxisConversion)

#define QOR_MESH_FLAG_MEMBER(value, member) member = value,
enum class EMeshFlags : uint32_t { QOR_MESH_FLAGS(QOR_MESH_FLAG_MEMBER) };
#undef QOR_MESH_FLAG_MEMBER
constexpr bool has_flag(uint32_t flags, EMeshFlags f) { return (flags & uint32_t(f)) != 0; }

inline constexpr uint32_t kMeshAssetPayloadSize = 104;

// The steps in the order they run; each is registered under its function's name.
#define QOR_MESH_STEPS(X) \
  X(read_mesh)            \
  X(load_mesh)            \
  X(smooth_mesh)          \
  X(evaluate_mesh_tangents) \
  X(repack_mesh_as_meshlets)
#define QOR_PRIMITIVE_STEPS(X) X(instantiate_primitive)

QOR_MESH_STEPS(QOR_DECLARE_ASSET_STEP)
QOR_PRIMITIVE_STEPS(QOR_DECLARE_ASSET_STEP)

// Registration: the steps in order and the unload callback; false when there is no AssetDB.
bool register_mesh_kind();
bool register_primitive_kind();

// Free the MeshAsset of a Ready or Complete asset and empty the payload; always Success.
EAssetResult unload_mesh(const char* name, AssetInfo* info);
EAssetResult unload_primitive(const char* name, AssetInfo* info);

// The folder part of `path` without trailing separators ("/" and "\" both separate): "a/b/c.obj" gives
// "a/b", "c.obj" gives "", "/c.obj" gives "/".
void parent_directory(const char* path, String& out);

}  // namespace qor
