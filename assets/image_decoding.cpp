// decode_image and its paths: stb_image for the 8-bit and float decoders (allocating through the image
// allocator hook), the DDS reader, tinyexr for scanline OpenEXR, and the debug writers over stb_image_write.
// Every path checks that the decoded size fits a texture's 32-bit pixel count before it allocates pixels.
#include "assets/image_decoding.h"

#include <cstdio>
#include <cstring>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tinyexr.h>

#include "assets/dds_reader.h"
#include "assets/image_decoding_variants.h"
#include "assets/image_allocator_hook.h"
#include "core/file_utils.h"
#include "core/half_float.h"
#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "ImageLoader";
constexpr uint64_t kMaxPixelBytes = 0xFFFFFFFFull;

void set_2d(TextureAsset& out, ETextureFormat format, uint32_t width, uint32_t height) {
  out.format = format;
  out.dimension = ETextureDimension::Tex2D;
  out.width = width;
  out.height = height;
  out.depth = 1;
  out.mips = 1;
}

// Makes a decoded block the texture's pixels: copied into them, and the block freed (the image libraries'
// blocks carry a header of the allocator hook, so the pixels cannot adopt one; the copy is one pass over the
// image, small beside decoding it). False (block freed) when the
// pixels cannot hold it.
bool take_decoded(void* block, uint64_t count, Vector<uint8_t>& pixels) {
  if (count > kMaxPixelBytes) {
    stbi_image_free(block);
    return false;
  }
  const bool sized = pixels.resize(uint32_t(count));
  if (sized) std::memcpy(pixels.data(), block, count);
  stbi_image_free(block);
  return sized;
}

// The size stb reports for the data fits `texelBytes` per texel in a texture; true when stb cannot tell
// (the decode then fails on its own). The BMP reader reports the height of a top-down file (rows top first)
// as stored, negative: its magnitude is the height the decoder gives.
bool fits_texture(const uint8_t* bytes, uint32_t length, uint64_t texelBytes) {
  int w = 0, h = 0, c = 0;
  if (stbi_info_from_memory(bytes, int(length), &w, &h, &c) == 0) return true;
  const uint64_t width = uint64_t(w < 0 ? -int64_t(w) : int64_t(w));
  const uint64_t height = uint64_t(h < 0 ? -int64_t(h) : int64_t(h));
  if (width * height * texelBytes <= kMaxPixelBytes) return true;
  QOR_LOG_WARNING(kTag, "Image of %llu x %llu texels refused: too large for a texture.", (unsigned long long)width,
                  (unsigned long long)height);
  return false;
}

// The JPEG decoder of stb trusts the symbol counts of a Huffman table (DHT segment): counts summing to more
// than 256 symbols write past its tables. Before stb sees JPEG data, every DHT segment is walked the way the
// decoder reads it (markers between segments, entropy-coded data after a scan header skipped up to the next
// marker) and data with such a table is refused.
bool jpeg_huffman_tables_valid(const uint8_t* bytes, uint32_t length) {
  // The start-of-image marker, after any number of 0xFF fill bytes (as the decoder reads it).
  uint64_t at = 0;
  while (at < length && bytes[at] == 0xFF) ++at;
  if (at == 0 || at >= length || bytes[at] != 0xD8) return true;  // not JPEG data
  ++at;
  auto byte_at = [&](uint64_t i) -> uint32_t { return i < length ? bytes[i] : 0u; };  // stb reads 0 at the end
  while (at + 1 < length) {
    if (bytes[at] != 0xFF) {  // the decoder skips bytes until a marker
      const void* next = std::memchr(bytes + at, 0xFF, length - at);
      if (next == nullptr) return true;
      at = uint64_t(static_cast<const uint8_t*>(next) - bytes);
      continue;
    }
    const uint8_t marker = bytes[at + 1];
    if (marker == 0xFF || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) {
      at += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (marker == 0xD9) return true;  // end of image
    const uint64_t segment = at + 2;
    const uint32_t segmentLength = byte_at(segment) << 8 | byte_at(segment + 1);
    if (marker == 0xC4) {
      int64_t remaining = int64_t(segmentLength) - 2;
      uint64_t table = segment + 2;
      while (remaining > 0) {
        uint32_t symbols = 0;
        for (uint32_t i = 0; i < 16; ++i) symbols += byte_at(table + 1 + i);
        if (symbols > 256) return false;
        table += 17 + symbols;
        remaining -= 17 + int64_t(symbols);
      }
    }
    at = segment + segmentLength;
    if (marker == 0xDA) {  // entropy-coded data up to the next marker that is not a restart
      while (at + 1 < length) {
        const void* next = std::memchr(bytes + at, 0xFF, length - at - 1);
        if (next == nullptr) return true;
        at = uint64_t(static_cast<const uint8_t*>(next) - bytes);
        const uint8_t m = bytes[at + 1];
        if (m != 0x00 && m != 0xFF && !(m >= 0xD0 && m <= 0xD7)) break;
        ++at;
      }
    }
  }
  return true;
}

EAssetResult decode_8bit(const uint8_t* bytes, uint32_t length, bool sRGB, TextureAsset& out) {
  StbInput in(out.pixels.allocator());
  const EAssetResult prepared = prepare_stb_input(bytes, length, false, in);
  if (prepared != EAssetResult::Success) return prepared;
  if (!fits_texture(in.bytes, in.length, 4)) return EAssetResult::InvalidData;
  int w = 0, h = 0, channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(in.bytes, int(in.length), &w, &h, &channels, 4);
  if (decoded == nullptr) return EAssetResult::AssetNotFound;
  const uint64_t texels = uint64_t(w) * uint64_t(h);
  if (!take_decoded(decoded, texels * 4, out.pixels)) return EAssetResult::OutOfMemory;
  finish_stb_pixels(in, out.pixels.data(), texels, 4);
  set_2d(out, sRGB ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8_UNorm, uint32_t(w), uint32_t(h));
  return EAssetResult::Success;
}

EAssetResult decode_float(const uint8_t* bytes, uint32_t length, TextureAsset& out) {
  StbInput in(out.pixels.allocator());
  const EAssetResult prepared = prepare_stb_input(bytes, length, true, in);
  if (prepared != EAssetResult::Success) return prepared;
  const bool sixteenBit = stbi_is_16_bit_from_memory(in.bytes, int(in.length)) != 0;
  const uint64_t texelBytes = sixteenBit ? 8 : 16;
  if (!fits_texture(in.bytes, in.length, 16)) return EAssetResult::InvalidData;
  int w = 0, h = 0, channels = 0;
  float* decoded = stbi_loadf_from_memory(in.bytes, int(in.length), &w, &h, &channels, 4);
  if (decoded == nullptr) return EAssetResult::AssetNotFound;
  finish_stb_pixels(in, decoded, uint64_t(w) * uint64_t(h));
  const uint64_t values = uint64_t(w) * uint64_t(h) * 4;
  const uint64_t count = uint64_t(w) * uint64_t(h) * texelBytes;
  if (!sixteenBit) {
    if (!take_decoded(decoded, count, out.pixels)) return EAssetResult::OutOfMemory;
  } else if (count > kMaxPixelBytes || !out.pixels.resize(uint32_t(count))) {
    stbi_image_free(decoded);
    return EAssetResult::OutOfMemory;
  } else {
    // Workers only convert values into pixels sized above.
    uint16_t* halves = reinterpret_cast<uint16_t*>(out.pixels.data());
    const int64_t n = int64_t(values);
#pragma omp parallel for schedule(static) if (n >= 65536)
    for (int64_t i = 0; i < n; ++i) halves[i] = float_to_half(decoded[i]);
    stbi_image_free(decoded);
  }
  set_2d(out, sixteenBit ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float, uint32_t(w), uint32_t(h));
  return EAssetResult::Success;
}

// Frees a tinyexr error text after logging it (nothing is logged without one).
void log_exr_error(const char* err) {
  if (err == nullptr) return;
  QOR_LOG_ERROR(kTag, "Failed to parse EXR header: %s", err);
  FreeEXRErrorMessage(err);
}

int find_channel(const EXRHeader& header, const char* name) {
  for (int i = 0; i < header.num_channels; ++i)
    if (std::strcmp(header.channels[i].name, name) == 0) return i;
  return -1;
}

// Interleaves the named planes into RGBA texels of T; `one` fills a missing alpha.
template <typename T>
void interleave(const EXRImage& image, const int (&planes)[4], T one, uint8_t* pixels) {
  const uint64_t count = uint64_t(image.width) * uint64_t(image.height);
  T* dst = reinterpret_cast<T*>(pixels);
  for (uint64_t i = 0; i < count; ++i) {
    for (int c = 0; c < 4; ++c) {
      if (planes[c] < 0) {
        dst[i * 4 + c] = one;
      } else {
        std::memcpy(&dst[i * 4 + c], image.images[planes[c]] + i * sizeof(T), sizeof(T));
      }
    }
  }
}

// Writes through a FILE opened "wb"; false when the file cannot be created.
template <typename WriteFn>
bool write_file_with(const char* path, WriteFn&& write) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  auto sink = [](void* context, void* data, int size) {
    std::fwrite(data, 1, size_t(size), static_cast<FILE*>(context));
  };
  const int ok = write(+sink, static_cast<void*>(file));
  const bool closed = std::fclose(file) == 0;
  return ok != 0 && closed;
}

bool writer_arguments_ok(const char* path, const void* pixels, int width, int height, int channels) {
  return path != nullptr && pixels != nullptr && width > 0 && height > 0 && channels > 0;
}

}  // namespace

EAssetResult decode_image(EFileType type, const uint8_t* bytes, uint32_t length, bool sRGB, TextureAsset& out,
                          Allocator* alloc) {
  if (bytes == nullptr || length == 0) return EAssetResult::InvalidData;
  if ((type == EFileType::Png || type == EFileType::Jpg || type == EFileType::Bmp || type == EFileType::Tga ||
       type == EFileType::Hdr) &&
      !jpeg_huffman_tables_valid(bytes, length)) {
    QOR_LOG_WARNING(kTag, "JPEG data with a Huffman table of more than 256 symbols refused.");
    return EAssetResult::InvalidData;
  }
  EAssetResult result = EAssetResult::InvalidData;
  switch (type) {
    case EFileType::Png:
    case EFileType::Jpg:
    case EFileType::Bmp:
    case EFileType::Tga: {
      ImageAllocatorScope hook(alloc);
      result = decode_8bit(bytes, length, sRGB, out);
      break;
    }
    case EFileType::Hdr: {
      ImageAllocatorScope hook(alloc);
      result = decode_float(bytes, length, out);
      break;
    }
    case EFileType::Dds:
      result = load_dds(bytes, length, out) ? EAssetResult::Success : EAssetResult::InvalidData;
      break;
    case EFileType::Exr:
      result = decode_exr(bytes, length, out);
      break;
    default:
      break;
  }
  if (result != EAssetResult::Success) out.pixels.free();
  return result;
}

// Uncompressed scanline blocks are copied by tinyexr without checking their stored length against the
// pixels they must hold: every block of the offset table must lie in the file and hold one full line.
bool uncompressed_exr_chunks_fit(const EXRHeader& header, const uint8_t* bytes, uint32_t length, int64_t w, int64_t h) {
  if (header.compression_type != TINYEXR_COMPRESSIONTYPE_NONE) return true;
  uint64_t lineBytes = 0;
  for (int c = 0; c < header.num_channels; ++c)
    lineBytes += uint64_t(w) * (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF ? 2u : 4u);
  const uint64_t table = uint64_t(header.header_len) + 8;
  if (table + uint64_t(h) * 8 > length) return false;
  for (int64_t i = 0; i < h; ++i) {
    uint64_t offset = 0;
    std::memcpy(&offset, bytes + table + uint64_t(i) * 8, 8);
    if (offset > length || length - offset < 8) return false;
    int32_t dataLength = 0;
    std::memcpy(&dataLength, bytes + offset + 4, 4);
    if (dataLength < 0 || uint64_t(dataLength) < lineBytes || uint64_t(dataLength) > length - offset - 8) return false;
  }
  return true;
}

EAssetResult decode_exr(const uint8_t* bytes, uint32_t length, TextureAsset& out) {
  if (bytes == nullptr || length <= 7) return EAssetResult::InvalidData;
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, 4);
  if (magic != 20000630u || bytes[4] != 2) return EAssetResult::InvalidData;
  // Tiled images yield tiles instead of channel planes: refused.
  if ((bytes[5] & 0x2) != 0) {
    QOR_LOG_WARNING(kTag, "Tiled EXR images are not supported.");
    return EAssetResult::InvalidData;
  }
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, bytes, length) != TINYEXR_SUCCESS) return EAssetResult::InvalidData;
  EXRHeader header;
  InitEXRHeader(&header);
  const char* err = nullptr;
  if (ParseEXRHeaderFromMemory(&header, &version, bytes, length, &err) != TINYEXR_SUCCESS) {
    log_exr_error(err);
    FreeEXRHeader(&header);
    return EAssetResult::InvalidData;
  }
  auto refuse = [&](EAssetResult r) {
    FreeEXRHeader(&header);
    return r;
  };
  if (header.tiled != 0) {
    QOR_LOG_WARNING(kTag, "Tiled EXR images are not supported.");
    return refuse(EAssetResult::InvalidData);
  }
  const int planes[4] = {find_channel(header, "R"), find_channel(header, "G"), find_channel(header, "B"),
                         find_channel(header, "A")};
  if (planes[0] < 0 || planes[1] < 0 || planes[2] < 0) {
    QOR_LOG_WARNING(kTag, "EXR image is missing one of the required R, G, B channels.");
    return refuse(EAssetResult::InvalidData);
  }
  const int type = header.pixel_types[planes[0]];
  if (header.pixel_types[planes[1]] != type || header.pixel_types[planes[2]] != type ||
      (planes[3] >= 0 && header.pixel_types[planes[3]] != type)) {
    QOR_LOG_WARNING(kTag, "EXR image channels are of different types.");
    return refuse(EAssetResult::InvalidData);
  }
  if (type != TINYEXR_PIXELTYPE_HALF && type != TINYEXR_PIXELTYPE_FLOAT) {
    QOR_LOG_WARNING(kTag, "EXR image channels are of unsupported type. %u", unsigned(type));
    return refuse(EAssetResult::InvalidData);
  }
  for (int c = 0; c < 4; ++c) {
    if (planes[c] >= 0 && (header.channels[planes[c]].x_sampling > 1 || header.channels[planes[c]].y_sampling > 1)) {
      QOR_LOG_WARNING(kTag, "Subsampled EXR channels are not supported.");
      return refuse(EAssetResult::InvalidData);
    }
  }
  const int64_t w = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
  const int64_t h = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) * 16 > kMaxPixelBytes) {
    QOR_LOG_WARNING(kTag, "EXR image size %lld x %lld is not supported.", (long long)w, (long long)h);
    return refuse(EAssetResult::InvalidData);
  }
  // Pixels come back as stored: HALF stays HALF.
  for (int c = 0; c < header.num_channels; ++c) header.requested_pixel_types[c] = header.pixel_types[c];
  if (!uncompressed_exr_chunks_fit(header, bytes, length, w, h)) {
    QOR_LOG_WARNING(kTag, "EXR image has scanline blocks shorter than its pixels or past the end of the file.");
    return refuse(EAssetResult::InvalidData);
  }

  EXRImage image;
  InitEXRImage(&image);
  // tinyexr frees a failed image by its channel count, which it sets only on success: set it up front so
  // the planes of a failed decode are freed too.
  image.num_channels = header.num_channels;
  if (LoadEXRImageFromMemory(&image, &header, bytes, length, &err) != TINYEXR_SUCCESS) {
    // tinyexr has already freed the image's planes (without clearing the pointers).
    log_exr_error(err);
    return refuse(EAssetResult::InvalidData);
  }
  EAssetResult result = EAssetResult::Success;
  const uint64_t texelBytes = type == TINYEXR_PIXELTYPE_HALF ? 8 : 16;
  const uint64_t count = uint64_t(image.width) * uint64_t(image.height) * texelBytes;
  if (image.images == nullptr || image.width <= 0 || image.height <= 0 || image.width != w || image.height != h) {
    QOR_LOG_WARNING(kTag, "EXR image has no scanline pixels.");
    result = EAssetResult::InvalidData;
  } else if (!out.pixels.resize(uint32_t(count))) {
    result = EAssetResult::OutOfMemory;
  } else if (type == TINYEXR_PIXELTYPE_HALF) {
    interleave<uint16_t>(image, planes, uint16_t(0x3C00), out.pixels.data());
    set_2d(out, ETextureFormat::RGBA16_Float, uint32_t(image.width), uint32_t(image.height));
  } else {
    interleave<float>(image, planes, 1.0f, out.pixels.data());
    set_2d(out, ETextureFormat::RGBA32_Float, uint32_t(image.width), uint32_t(image.height));
  }
  FreeEXRImage(&image);
  FreeEXRHeader(&header);
  if (result != EAssetResult::Success) out.pixels.free();
  return result;
}

uint8_t* load_image_file(const char* path, int* width, int* height, int* channels, int requestedChannels,
                         Allocator* alloc) {
  if (path == nullptr || width == nullptr || height == nullptr || channels == nullptr) return nullptr;
  ImageAllocatorScope hook(alloc);
  // The file is read whole so that its variants are prepared as in decode_image; a file that cannot be
  // opened (or read) goes to the library's own loader, which leaves its failure text.
  SystemAllocator heap;
  Vector<uint8_t> file(alloc != nullptr ? alloc : &heap);
  const bool read = read_file_binary(path, file) == EFileResult::Success && file.size() > 0;
  if (!read) return stbi_load(path, width, height, channels, requestedChannels);
  StbInput in(file.allocator());
  if (prepare_stb_input(file.data(), file.size(), false, in) != EAssetResult::Success) return nullptr;
  if (in.appleCgbi && requestedChannels != 0 && requestedChannels < 3) {
    QOR_LOG_WARNING(kTag, "Apple CgBI PNG (BGRA, premultiplied) refused as grey.");
    return nullptr;
  }
  stbi_uc* pixels = stbi_load_from_memory(in.bytes, int(in.length), width, height, channels, requestedChannels);
  if (pixels == nullptr) return nullptr;
  const int stored = requestedChannels != 0 ? requestedChannels : *channels;
  finish_stb_pixels(in, pixels, uint64_t(*width) * uint64_t(*height), stored);
  return pixels;
}

void free_image(void* pixels, Allocator* alloc) {
  if (pixels == nullptr) return;
  ImageAllocatorScope hook(alloc);
  stbi_image_free(pixels);
}

const char* image_failure_reason() { return stbi_failure_reason(); }

bool write_image_bmp(const char* path, int width, int height, int channels, const uint8_t* pixels) {
  if (!writer_arguments_ok(path, pixels, width, height, channels)) return false;
  return write_file_with(path, [&](stbi_write_func* fn, void* ctx) {
    return stbi_write_bmp_to_func(fn, ctx, width, height, channels, pixels);
  });
}

bool write_image_hdr(const char* path, int width, int height, int channels, const float* pixels) {
  if (!writer_arguments_ok(path, pixels, width, height, channels)) return false;
  return write_file_with(path, [&](stbi_write_func* fn, void* ctx) {
    return stbi_write_hdr_to_func(fn, ctx, width, height, channels, pixels);
  });
}

bool write_image_jpg(const char* path, int width, int height, int channels, const uint8_t* pixels, int quality) {
  if (!writer_arguments_ok(path, pixels, width, height, channels)) return false;
  const int q = quality < 2 ? 1 : (quality > 100 ? 100 : quality);
  return write_file_with(path, [&](stbi_write_func* fn, void* ctx) {
    return stbi_write_jpg_to_func(fn, ctx, width, height, channels, pixels, q);
  });
}

bool write_image_png(const char* path, int width, int height, int channels, const uint8_t* pixels, int rowStride) {
  if (!writer_arguments_ok(path, pixels, width, height, channels)) return false;
  // stb encodes the whole file in memory and hands it over in one write.
  return write_file_with(path, [&](stbi_write_func* fn, void* ctx) {
    return stbi_write_png_to_func(fn, ctx, width, height, channels, pixels, rowStride);
  });
}

bool write_image_tga(const char* path, int width, int height, int channels, const uint8_t* pixels) {
  if (!writer_arguments_ok(path, pixels, width, height, channels)) return false;
  return write_file_with(path, [&](stbi_write_func* fn, void* ctx) {
    return stbi_write_tga_to_func(fn, ctx, width, height, channels, pixels);
  });
}

}  // namespace qor
