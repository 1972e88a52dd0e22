// glTF 2.0 import (".gltf" JSON and ".glb" binary): read_gltf_file parses a file into a GltfFileData payload,
// load_gltf_mesh bakes every mesh the file's scenes place into one MeshAsset (world-space vertices, one
// submesh per glTF material) and frees the parsed model; load_gltf_material turns a glTF material into a
// MaterialAsset for the material kind's "gltf:" scheme.
//
// Rules of use: main thread, inside the asset database's load steps (material and texture assets requested
// here become children of the asset that loads). Every count, offset and index read from the file is checked
// against the parsed data in 64 bits: a primitive that fails a check is skipped with a WARNING, node cycles
// and runaway node graphs end. Nothing throws: parser exceptions end as a failed read with a WARNING.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/scene_assets.h"
#include "core/vector.h"

namespace tinygltf {
class TinyGLTF;
class Model;
struct Material;
struct Accessor;
struct Image;
}  // namespace tinygltf

namespace qor {

// The payload of a glTF mesh asset between its read and its load step. Everything lives on `allocator`.
struct GltfFileData {
  Allocator* allocator;
  tinygltf::TinyGLTF* parser;
  tinygltf::Model* model;
};

// The description that comes with the request of a "gltf:" material asset; valid while load_gltf_mesh runs.
struct GltfMaterialRef {
  const tinygltf::Material* material;
  const tinygltf::Model* model;
};
static_assert(sizeof(GltfMaterialRef) == 2 * sizeof(void*));

// One placed mesh. `normalMatrix` maps row-vector normals (cofactor form, sign of the determinant applied,
// so tiny scales keep their normals); `mirrored` is set when the world's 3x3 has a negative determinant.
struct GltfNodeInstance {
  int32_t mesh;
  float4x4 world;
  float3x3 normalMatrix;
  bool mirrored;
};

// Installs load_gltf_material as the material kind's "gltf:" scheme.
void register_gltf_material_scheme();

// Parses the file; true with the payload set to a new GltfFileData, false (WARNING, payload unchanged) when
// the parser refuses it. The binary loader is used when the file starts with the "glTF" magic or its
// extension is ".glb" in any case; embedded images become texture assets named after the file.
bool read_gltf_file(const char* path, const char* directory, AssetPayload& payload);
// Bakes the parsed model into a MeshAsset that replaces the payload, and frees the GltfFileData. `force`
// selects the (y, z, x) axis mapping instead of (-z, y, x). False only for a payload that holds no model.
bool load_gltf_mesh(const char* directory, bool force, AssetPayload& payload);
// Frees a GltfFileData payload that will not be loaded (a failed later step) and empties the payload.
void free_gltf_file_data(AssetPayload& payload);

void load_gltf_material(MaterialAsset* out, const tinygltf::Material* material, const tinygltf::Model* model,
                        const char* baseDir);
void apply_gltf_anisotropy(const tinygltf::Material& material, MaterialAsset& out);

// The name an embedded image's texture asset gets: path, "_embed_image_", index, "_" name when named, "."
// and the extension of the MIME type ("" for types other than jpeg, png, bmp, gif).
void make_embedded_image_name(const char* path, int32_t index, const char* imageName, const char* mimeType,
                              String& out);
// Percent-decodes `text` into `out` ("%20" -> " "); a "%" not followed by two hex digits stays as it is.
void percent_decode(const char* text, String& out);

// Appends the instances of `node` and its children (bounded depth, no node twice on one path).
void collect_gltf_node_instances(const tinygltf::Model& model, int32_t node, const float4x4& parent,
                                 Vector<GltfNodeInstance>& instances);
// Reads a float32 (resp. float64) accessor into `out` as float32, components × count values. False, with
// `out` empty, when the accessor, its buffer view or its buffer do not hold the data it claims.
bool read_gltf_accessor_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out);
bool read_gltf_accessor_doubles(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out);

}  // namespace qor
