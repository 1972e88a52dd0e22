// The images of a glTF file: the parser's callback that keeps image bytes stored in the file and registers
// them as texture assets (checking a buffer view against its buffer, which the parser does not), the
// forgetting of those bytes before the model goes away, a material texture's asset (the embedded image's
// name, or the image's percent-decoded uri), and the names embedded images get.
#include "importers/gltf_images.h"

#include <cstdio>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/texture_kind.h"
#include "core/str.h"
#include "importers/gltf_accessors.h"
#include "importers/gltf_import.h"

namespace qor {

namespace gltf {

Allocator* db_allocator() {
  AssetDB* db = AssetDB::get();
  return db != nullptr ? db->mAllocator : nullptr;
}

void forget_embedded_bytes(AssetId id) {
  if (AssetDB* db = AssetDB::get(); db != nullptr) db->drop_unloaded_payload(id);
}

void forget_embedded_images(const tinygltf::Model& model) {
  for (const tinygltf::Image& image : model.images)
    if (!image.image.empty()) forget_embedded_bytes(asset_id_of(image.uri.c_str(), EAssetType::Texture, -1));
}

bool load_embedded_image(tinygltf::Image* image, const int index, std::string* error, std::string*, int, int,
                         const unsigned char* bytes, int count, void* user) {
  const ImageContext* context = static_cast<const ImageContext*>(user);
  if (bytes == nullptr || count <= 0 || image == nullptr || context == nullptr) return false;
  if (image->bufferView >= 0) {  // the parser does not check the view against its buffer
    uint64_t length = 0;
    const uint8_t* view = buffer_view_bytes(*context->model, image->bufferView, length);
    if (view == nullptr || view != bytes || length != uint64_t(count)) {
      if (error != nullptr) *error += "image[" + std::to_string(index) + "] buffer view lies outside its buffer\n";
      return false;
    }
  }
  Allocator* allocator = db_allocator();
  AssetDB* db = AssetDB::get();
  if (allocator == nullptr || db == nullptr) return false;
  String name(allocator);
  make_embedded_image_name(context->path, index, image->name.c_str(), image->mimeType.c_str(), name);
  image->image.assign(bytes, bytes + count);
  image->uri = name.c_str();
  const AssetPayload bytesPayload{static_cast<uint32_t>(image->image.size()), image->image.data()};
  const AssetId id = db->request_asset(name.c_str(), EAssetType::Texture, -1, bytesPayload, 8, false);
  if (id != 0 && !context->registered->push_back(id)) {
    // Unlisted, the asset would keep pointing at the model's bytes after a failed parse frees them.
    forget_embedded_bytes(id);
    if (error != nullptr) *error += "image[" + std::to_string(index) + "]: out of memory\n";
    return false;
  }
  return true;
}

AssetId import_texture(const tinygltf::Model& model, int textureIndex, const char* baseDir, bool srgb) {
  if (textureIndex < 0 || static_cast<size_t>(textureIndex) >= model.textures.size()) return 0;
  const int source = model.textures[size_t(textureIndex)].source;
  if (source < 0 || static_cast<size_t>(source) >= model.images.size()) return 0;
  const tinygltf::Image& image = model.images[size_t(source)];
  if (!image.image.empty()) return import_texture_asset(image.uri.c_str(), baseDir, srgb);  // our own name
  String decoded(db_allocator());
  percent_decode(image.uri.c_str(), decoded);
  return import_texture_asset(decoded.c_str(), baseDir, srgb);
}

}  // namespace gltf

void make_embedded_image_name(const char* path, int32_t index, const char* imageName, const char* mimeType,
                              String& out) {
  out.assign(path != nullptr ? path : "");
  out.append("_embed_image_");
  char number[16];
  std::snprintf(number, sizeof(number), "%d", index);
  out.append(number);
  if (imageName != nullptr && imageName[0] != 0) {
    out.append("_");
    out.append(imageName);
  }
  out.append(".");
  const char* mime = mimeType != nullptr ? mimeType : "";
  // MIME type -> extension that tells the texture kind the format.
  static constexpr const char* kMimeExtensions[][2] = {
      {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/bmp", "bmp"}, {"image/gif", "gif"}};
  for (const auto& entry : kMimeExtensions)
    if (std::strcmp(mime, entry[0]) == 0) out.append(entry[1]);
  // "|" cannot be part of an asset name; the name of the file's image must not make its texture unusable.
  for (uint32_t i = 0; i < out.length(); ++i)
    if (out.data()[i] == '|') out.data()[i] = '_';
}

void percent_decode(const char* text, String& out) {
  out.assign("");
  if (text == nullptr) return;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Decoded text is never longer than the source: decode in place in a copy of it.
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  if (!out.assign(text, length)) return;
  char* dst = out.data();
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // An encoded NUL cannot be part of a path: it stays as written.
    if (text[i] == '%' && i + 2 < length && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0 &&
        (hex(text[i + 1]) | hex(text[i + 2])) != 0) {
      dst[n++] = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      dst[n++] = text[i];
    }
  }
  out.assign(out.c_str(), n);  // in place: the decoded text is a prefix of the buffer
}

}  // namespace qor
