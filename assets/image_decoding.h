// Image decoding: the bytes of an image file, already in memory, become a TextureAsset. PNG, JPEG, BMP and
// TGA go through stb_image's 8-bit decoder (RGBA8, sRGB or not as asked), Radiance HDR through its float
// decoder (RGBA32 float, or RGBA16 float for 16-bit sources), DDS through the engine's DDS reader (the file's
// format, layers, faces and mips) and OpenEXR through tinyexr (scanline images, HALF or FLOAT as stored).
// Also: a path-based 8-bit image load, its release, and five debug image writers.
//
// Rules of use: main thread only (the image libraries allocate through one process-wide hook, set for the
// duration of a call that takes an allocator). A refused image leaves `out` with empty pixels; the caller
// owns and frees the record. Nothing throws; the stb paths leave their failure text for
// image_failure_reason(), the EXR path logs under "ImageLoader".
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "assets/texture_asset.h"
#include "core/allocator.h"

namespace qor {

// 0 Success; 3 for null or empty bytes, unknown types, refused DDS or EXR data and images too large for a
// texture; 4 when stb cannot decode the data.
EAssetResult decode_image(EFileType type, const uint8_t* bytes, uint32_t length, bool sRGB, TextureAsset& out,
                          Allocator* alloc);
// OpenEXR scanline images with R, G and B channels (A optional) of one type, HALF or FLOAT: 0 or 3.
EAssetResult decode_exr(const uint8_t* bytes, uint32_t length, TextureAsset& out);

// stb_image's 8-bit decode of a file (16-bit sources reduced to their high bytes). Null with the failure text
// "can't fopen" when the file cannot be opened; null at once for a null path or null output pointers. The
// pixels are freed with free_image on the same allocator.
uint8_t* load_image_file(const char* path, int* width, int* height, int* channels, int requestedChannels,
                         Allocator* alloc);
void free_image(void* pixels, Allocator* alloc);
// The image library's text for its last failure on the calling thread (null when there is none).
const char* image_failure_reason();

// Debug writers: false at once for a null path or pixels or a non-positive size or channel count, false
// when the file cannot be created, otherwise the writer's result. Rows are written top first.
bool write_image_bmp(const char* path, int width, int height, int channels, const uint8_t* pixels);
bool write_image_hdr(const char* path, int width, int height, int channels, const float* pixels);
bool write_image_jpg(const char* path, int width, int height, int channels, const uint8_t* pixels, int quality);
bool write_image_png(const char* path, int width, int height, int channels, const uint8_t* pixels, int rowStride);
bool write_image_tga(const char* path, int width, int height, int channels, const uint8_t* pixels);

}  // namespace qor
