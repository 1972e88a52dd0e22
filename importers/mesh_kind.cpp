// Steps and unload callbacks of the mesh and primitive kinds. The mesh kind dispatches on the record's file
// type to the importer's reader and loader; a failing loader's read data is freed by the importer's own
// release function so no failed asset keeps memory, and a loaded mesh loses its non-finite triangles. The
// primitive kind builds a shape by its exact name.
#include "importers/mesh_kind.h"

#include <cstring>

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "importers/gltf_import.h"
#include "importers/mesh_asset.h"
#include "importers/mesh_finite.h"
#include "importers/obj_import.h"
#include "importers/primitives.h"
#include "importers/stl_import.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";

// What the importers offer per model format: read the file into the payload, turn the read data into a
// MeshAsset (freeing the read data), and free read data that will not be loaded.
struct MeshFormat {
  EFileType type;
  bool (*read)(const char* path, const char* dir, AssetPayload& payload);
  bool (*load)(const char* dir, bool convert, AssetPayload& payload);
  void (*discard)(AssetPayload& payload);
  bool honoursConvertAxis;  // glTF converts only when forced
};

// OBJ and STL readers hand back a typed pointer: the payload carries it with a size that names what it is, so
// a later step never takes one format's read data for another's. Both live on the database's allocator.
constexpr uint32_t kObjReadPayloadSize = 0x4F424Au;  // "OBJ"
constexpr uint32_t kStlReadPayloadSize = 0x53544Cu;  // "STL"

bool take_mesh(MeshAsset* mesh, AssetPayload& payload) {
  if (mesh == nullptr) return false;
  payload = {kMeshAssetPayloadSize, mesh};
  return true;
}

bool read_obj_payload(const char* path, const char* dir, AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  ObjFile* file = allocator != nullptr ? read_obj_file(path, dir, allocator) : nullptr;
  if (file == nullptr) return false;
  payload = {kObjReadPayloadSize, file};
  return true;
}

bool load_obj_payload(const char* dir, bool convert, AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  if (allocator == nullptr || payload.data == nullptr || payload.size != kObjReadPayloadSize) return false;
  ObjFile* file = static_cast<ObjFile*>(payload.data);
  payload = kEmptyAssetPayload;  // taken over by the loader, freed even when it fails
  return take_mesh(load_obj_mesh(file, dir, convert, allocator), payload);
}

void discard_obj_payload(AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  if (allocator != nullptr && payload.data != nullptr && payload.size == kObjReadPayloadSize)
    destroy_obj_file(static_cast<ObjFile*>(payload.data), allocator);
  payload = kEmptyAssetPayload;
}

bool read_stl_payload(const char* path, const char*, AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  Vector<StlTriangle>* triangles = allocator != nullptr ? read_stl_file(path, allocator) : nullptr;
  if (triangles == nullptr) return false;
  payload = {kStlReadPayloadSize, triangles};
  return true;
}

bool load_stl_payload(const char*, bool convert, AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  if (allocator == nullptr || payload.data == nullptr || payload.size != kStlReadPayloadSize) return false;
  auto* triangles = static_cast<Vector<StlTriangle>*>(payload.data);
  payload = kEmptyAssetPayload;  // taken over by the loader, freed even when it fails
  return take_mesh(load_stl_mesh(triangles, convert, allocator), payload);
}

void discard_stl_payload(AssetPayload& payload) {
  Allocator* allocator = asset_db_allocator();
  if (allocator != nullptr && payload.data != nullptr && payload.size == kStlReadPayloadSize)
    destroy_stl_triangles(static_cast<Vector<StlTriangle>*>(payload.data), allocator);
  payload = kEmptyAssetPayload;
}

#define QOR_MESH_FORMATS(X)                                                     \
  X(EFileType::Gltf, read_gltf_file, load_gltf_mesh, free_gltf_file_data, false) \
  X(EFileType::Glb, read_gltf_file, load_gltf_mesh, free_gltf_file_data, false)                    \
  X(EFileType::Obj, read_obj_payload, load_obj_payload, discard_obj_payload, true)                \
  X(EFileType::Stl, read_stl_payload, load_stl_payload, discard_stl_payload, true)

constexpr MeshFormat kMeshFormats[] = {
#define QOR_MESH_FORMAT_ROW(type, read, load, discard, convert) {type, read, load, discard, convert},
    QOR_MESH_FORMATS(QOR_MESH_FORMAT_ROW)
#undef QOR_MESH_FORMAT_ROW
};

const MeshFormat* find_format(EFileType type) {
  for (const MeshFormat& f : kMeshFormats)
    if (f.type == type) return &f;
  return nullptr;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

MeshAsset* mesh_of(const AssetInfo* info) {
  if (info == nullptr || info->payload.data == nullptr || info->payload.size != kMeshAssetPayloadSize)
    return nullptr;
  return static_cast<MeshAsset*>(info->payload.data);
}

// The shared body of the steps that work on the loaded mesh in place; `purpose` names the work in the error.
template <typename Work>
EAssetResult work_on_mesh(const char* name, AssetInfo* info, const char* purpose, Work work) {
  MeshAsset* mesh = mesh_of(info);
  if (mesh == nullptr) {
    QOR_LOG_ERROR(kTag, "Invalid mesh asset for %s: %s", purpose, name != nullptr ? name : "");
    return EAssetResult::InvalidData;
  }
  work(*mesh);
  return EAssetResult::Success;
}

void warn_unsupported(const AssetInfo* info, const char* name) {
  QOR_LOG_WARNING(kTag, "Unsupported mesh file extension: %s for file: %s", file_type_to_string(info->fileType),
                  name);
}

void free_mesh(AssetInfo* info) {
  MeshAsset* mesh = mesh_of(info);
  if (mesh == nullptr) return;
  delete_object(mesh->mAllocator, mesh);  // the four vectors free themselves: materials first
  info->payload = kEmptyAssetPayload;
}

EAssetResult unload_mesh_payload(AssetInfo* info) {
  if (info == nullptr) return EAssetResult::Success;
  if (is_loaded(info->status)) free_mesh(info);
  return EAssetResult::Success;
}

}  // namespace

void parent_directory(const char* path, String& out) {
  out.assign("");
  if (path == nullptr) return;
  int64_t end = static_cast<int64_t>(std::strlen(path));
  while (end > 0 && !is_separator(path[end - 1])) --end;       // drop the file name
  while (end > 1 && is_separator(path[end - 1])) --end;         // and the separators before it, keeping a root
  out.assign(path, static_cast<uint32_t>(end));
}

bool register_mesh_kind() {
  return register_asset_kind(EAssetType::Mesh, {QOR_MESH_STEPS(QOR_NAMED_ASSET_STEP)}, unload_mesh);
}

bool register_primitive_kind() {
  return register_asset_kind(EAssetType::Primitive, {QOR_PRIMITIVE_STEPS(QOR_NAMED_ASSET_STEP)}, unload_primitive);
}

EAssetResult read_mesh(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  if (name == nullptr || info == nullptr) return EAssetResult::InvalidData;
  if (!path_exists(name)) {
    QOR_LOG_WARNING(kTag, "Mesh file does not exist: %s", name);
    return EAssetResult::UriNotFound;
  }
  const MeshFormat* format = find_format(info->fileType);
  if (format == nullptr) {
    warn_unsupported(info, name);
    return EAssetResult::InvalidData;
  }
  LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
  String dir(scratch.mAllocator != nullptr ? static_cast<Allocator*>(scratch.mAllocator)
                                           : memory_globals::get_system_allocator());
  parent_directory(name, dir);
  return format->read(name, dir.c_str(), info->payload) ? EAssetResult::Success : EAssetResult::InvalidData;
}

EAssetResult load_mesh(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t) {
  if (name == nullptr || info == nullptr) return EAssetResult::InvalidData;
  const MeshFormat* format = find_format(info->fileType);
  if (format == nullptr) {
    warn_unsupported(info, name);
    return EAssetResult::InvalidData;
  }
  const uint32_t flags = kindFlags | info->flags;
  const bool convert = has_flag(flags, EMeshFlags::ConvertAxis);
  const bool force = has_flag(flags, EMeshFlags::ForceAxisConversion);
  if (!format->honoursConvertAxis) {
    if (convert)
      QOR_LOG_WARNING(kTag, "Mesh asset: %s - Direct aixs conversion not allowed for GLTF/GLB files.", name);
    if (force) QOR_LOG_INFO(kTag, "Mesh asset: %s - Axis conversion has been forced on this GLTF/GLB file.", name);
  }
  LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
  String dir(scratch.mAllocator != nullptr ? static_cast<Allocator*>(scratch.mAllocator)
                                           : memory_globals::get_system_allocator());
  parent_directory(name, dir);
  const bool axis = format->honoursConvertAxis ? (convert || force) : force;
  if (!format->load(dir.c_str(), axis, info->payload)) {
    if (info->payload.data != nullptr) format->discard(info->payload);
    info->payload = kEmptyAssetPayload;
    return EAssetResult::InvalidData;
  }
  // Whatever the format, no triangle with a non-finite corner goes past the import.
  if (MeshAsset* mesh = mesh_of(info)) drop_non_finite_triangles(*mesh, name);
  return EAssetResult::Success;
}

EAssetResult smooth_mesh(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  return work_on_mesh(name, info, "smoothing", [info](MeshAsset& mesh) {
    if (has_flag(info->flags, EMeshFlags::Smooth)) mesh.smooth();
  });
}

EAssetResult evaluate_mesh_tangents(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  return work_on_mesh(name, info, "tangent evaluation", [](MeshAsset& mesh) { mesh.evaluate_tangents(); });
}

EAssetResult repack_mesh_as_meshlets(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  return work_on_mesh(name, info, "meshlet creation", [](MeshAsset& mesh) { mesh.repack_as_meshlets(); });
}

EAssetResult instantiate_primitive(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr || name == nullptr) return EAssetResult::InvalidData;
  // Checked before anything is allocated, so an unknown name leaves nothing behind.
#define QOR_PRIMITIVES(X)                                                       \
  X("box", generate_box_mesh(*mesh, 1.0f))                                      \
  X("sphere", generate_sphere_mesh(*mesh, 1.0f, 128))                           \
  X("plane", generate_plane_mesh(*mesh, 1.0f, 1.0f))                            \
  X("cylinder", generate_cylinder_mesh(*mesh, 1.0f, 2.0f, 64))                  \
  X("capsule", generate_capsule_mesh(*mesh, 1.0f, 2.0f, 64))
  int32_t which = -1;
  int32_t row = 0;
#define QOR_PRIMITIVE_MATCH(text, call) \
  if (which < 0 && std::strcmp(name, text) == 0) which = row; \
  ++row;
  QOR_PRIMITIVES(QOR_PRIMITIVE_MATCH)
#undef QOR_PRIMITIVE_MATCH
  if (which < 0) {
    QOR_LOG_WARNING(kTag, "Unknown primitive type: %s. Supported types: box, sphere, plane, cylinder and capsule.",
                    name);
    return EAssetResult::InvalidData;
  }
  MeshAsset* mesh = new_object<MeshAsset>(db->mAllocator, db->mAllocator);
  if (mesh == nullptr) return EAssetResult::OutOfMemory;
  row = 0;
#define QOR_PRIMITIVE_BUILD(text, call) \
  if (which == row) call;               \
  ++row;
  QOR_PRIMITIVES(QOR_PRIMITIVE_BUILD)
#undef QOR_PRIMITIVE_BUILD
#undef QOR_PRIMITIVES
  mesh->evaluate_tangents();
  mesh->repack_as_meshlets();
  info->payload = {kMeshAssetPayloadSize, mesh};
  return EAssetResult::Success;
}

EAssetResult unload_mesh(const char*, AssetInfo* info) { return unload_mesh_payload(info); }
EAssetResult unload_primitive(const char*, AssetInfo* info) { return unload_mesh_payload(info); }

}  // namespace qor
