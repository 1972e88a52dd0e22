// Internal to the glTF importer: the file's images. Images stored in the file (a buffer view or a data uri)
// are kept in the parsed model and registered at once as texture assets named after the file
// (make_embedded_image_name); their assets must forget those bytes before the model is freed. A material's
// texture becomes the texture asset of its image: the embedded image's name, or its percent-decoded uri.
#pragma once

#include <string>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "importers/gltf_tinygltf.h"

namespace qor::gltf {

// The asset database's allocator, on which the parser, the model and their names live; null without a
// database.
Allocator* db_allocator();

// What the image callback needs: the path names embedded images, the model gives their buffer views, and
// `registered` lists the texture assets made so far (to be forgotten when the parse fails).
struct ImageContext {
  const char* path;
  const tinygltf::Model* model;
  Vector<AssetId>* registered;
};

// The parser's callback for image bytes stored in the file (`user` is an ImageContext). The bytes are kept
// in the image record of the model, which the texture asset reads until the model is freed. False (with
// the reason appended to `error`) when a buffer view lies outside its buffer or the asset cannot be listed.
bool load_embedded_image(tinygltf::Image* image, const int index, std::string* error, std::string* warning,
                         int requestedWidth, int requestedHeight, const unsigned char* bytes, int count, void* user);

// An embedded texture asset that is still unloaded must not keep bytes of a model that goes away: a later
// load then finds no bytes (Invalid Data) instead of freed memory.
void forget_embedded_bytes(AssetId id);
// forget_embedded_bytes for every embedded image of the model.
void forget_embedded_images(const tinygltf::Model& model);

// The texture asset of glTF texture `textureIndex` (found beside `baseDir`, sRGB or linear); 0 when the
// texture or its image does not exist.
AssetId import_texture(const tinygltf::Model& model, int textureIndex, const char* baseDir, bool srgb);

}  // namespace qor::gltf
