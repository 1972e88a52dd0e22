// The glTF mesh kind's steps: read_gltf_file parses a file (the binary loader for ".glb" or the "glTF"
// magic; parser exceptions are caught here) and registers its embedded images, load_gltf_mesh bakes the
// parsed model into a MeshAsset (gltf_bake.h) and frees the model, free_gltf_file_data frees a model that is
// not loaded. The other concerns live beside this file: accessor reads (gltf_accessors), the node walk
// (gltf_node_walk), a primitive's read and weld (gltf_primitive), its vertices (gltf_vertices), the grouping
// by submesh (gltf_submeshes), images (gltf_images) and materials (gltf_materials).
#include "importers/gltf_import.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/log.h"
#include "importers/gltf_bake.h"
#include "importers/gltf_images.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";

bool has_glb_magic(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char magic[4] = {};
  const size_t got = std::fread(magic, 1, 4, file);
  std::fclose(file);
  return got == 4 && std::memcmp(magic, "glTF", 4) == 0;
}

bool uses_binary_loader(const char* path) {
  return file_type_of_path(path) == EFileType::Glb || has_glb_magic(path);
}

void free_model(Allocator* allocator, tinygltf::TinyGLTF* parser, tinygltf::Model* model) {
  if (model != nullptr) delete_object(allocator, model);
  if (parser != nullptr) delete_object(allocator, parser);
}

}  // namespace

bool read_gltf_file(const char* path, const char*, AssetPayload& payload) {
  Allocator* allocator = gltf::db_allocator();
  if (allocator == nullptr || path == nullptr) {
    QOR_LOG_ERROR(kTag, "read_gltf_file: no asset database or no path");
    return false;
  }
  tinygltf::TinyGLTF* parser = new_object<tinygltf::TinyGLTF>(allocator);
  tinygltf::Model* model = new_object<tinygltf::Model>(allocator);
  GltfFileData* record = nullptr;
  Vector<AssetId> registered(allocator);
  std::string error, warning;
  bool ok = false;
  if (parser != nullptr && model != nullptr) {
    gltf::ImageContext context{path, model, &registered};
    try {
      parser->SetImageLoader(gltf::load_embedded_image, &context);
      ok = uses_binary_loader(path) ? parser->LoadBinaryFromFile(model, &error, &warning, path)
                                    : parser->LoadASCIIFromFile(model, &error, &warning, path);
    } catch (const std::exception& e) {
      error = std::string("exception while parsing: ") + e.what();
      ok = false;
    } catch (...) {
      error = "exception while parsing";
      ok = false;
    }
    if (ok) record = new_object<GltfFileData>(allocator);
  }
  if (!ok || record == nullptr) {
    if (!error.empty()) QOR_LOG_WARNING(kTag, "TinyGLTF: %s", error.c_str());
    if (ok) QOR_LOG_ERROR(kTag, "read_gltf_file: out of memory for '%s'", path);
    for (uint32_t i = 0; i < registered.size(); ++i) gltf::forget_embedded_bytes(registered.data()[i]);
    free_model(allocator, parser, model);
    return false;
  }
  if (!warning.empty()) QOR_LOG_WARNING(kTag, "TinyGLTF Warning: %s", warning.c_str());
  *record = {allocator, parser, model};
  payload = {static_cast<uint32_t>(sizeof(GltfFileData)), record};
  return true;
}

void free_gltf_file_data(AssetPayload& payload) {
  GltfFileData* record = static_cast<GltfFileData*>(payload.data);
  if (record == nullptr || payload.size != sizeof(GltfFileData)) return;
  Allocator* allocator = record->allocator;
  if (record->model != nullptr) gltf::forget_embedded_images(*record->model);
  free_model(allocator, record->parser, record->model);
  delete_object(allocator, record);
  payload = kEmptyAssetPayload;
}

bool load_gltf_mesh(const char* directory, bool force, AssetPayload& payload) {
  GltfFileData* record = static_cast<GltfFileData*>(payload.data);
  if (record == nullptr || payload.size != sizeof(GltfFileData) || record->model == nullptr) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: the payload holds no parsed glTF file");
    return false;
  }
  Allocator* allocator = record->allocator;
  MeshAsset* mesh = new_object<MeshAsset>(allocator, allocator);
  if (mesh == nullptr) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: out of memory");
    free_gltf_file_data(payload);
    return false;
  }
  bool baked = true;
  try {
    baked = gltf::bake_model(*record->model, directory != nullptr ? directory : "", force, *mesh);
  } catch (const std::exception& e) {
    QOR_LOG_WARNING(kTag, "glTF import stopped by an exception: %s", e.what());
  } catch (...) {
    QOR_LOG_WARNING(kTag, "glTF import stopped by an exception");
  }
  // The mesh stays consistent even when the bake stopped early: one material per submesh, ranges tiling.
  if (mesh->mIndices.size() != 0 || mesh->mSubmeshes.size() != mesh->mMaterials.size()) {
    uint32_t covered = 0;
    for (uint32_t s = 0; s < mesh->mSubmeshes.size(); ++s) covered = mesh->mSubmeshes.data()[s].end;
    if (covered * 3 != mesh->mIndices.size() || mesh->mSubmeshes.size() != mesh->mMaterials.size()) {
      mesh->mIndices.clear();
      mesh->mVertices.clear();
      for (uint32_t s = 0; s < mesh->mSubmeshes.size(); ++s) mesh->mSubmeshes.data()[s] = {0, 0, 0};
      baked = baked && mesh->mSubmeshes.resize(mesh->mMaterials.size());
    }
  }
  if (!baked) {
    QOR_LOG_ERROR(kTag, "load_gltf_mesh: out of memory");
    delete_object(allocator, mesh);
    free_gltf_file_data(payload);
    return false;
  }
  free_gltf_file_data(payload);
  payload = {static_cast<uint32_t>(sizeof(MeshAsset)), mesh};
  return true;
}

}  // namespace qor
