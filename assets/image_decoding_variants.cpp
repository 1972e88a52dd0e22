// Preparation and finishing of the image variants stb_image gets wrong. The library's BMP decoder takes its
// palette size from the pixel-data offset (short by four entries for OS/2 headers) and reads indices past
// it from an uninitialised table; its PNG decoder does the same with indices past a short PLTE chunk; both
// are given a rewritten copy of the file whose palette has every entry an index can reach. Every offset and
// length read from the file is checked in 64-bit arithmetic before a byte is copied.
#include "assets/image_decoding_variants.h"

#include <cstring>

#include <stb/stb_image.h>
#include <zlib.h>

#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "ImageLoader";
constexpr uint64_t kLargestInput = 0x7FFFFFFFull;  // the image library takes an int length

constexpr uint32_t kBmpFileHeader = 14;
constexpr uint32_t kBmpInfoHeader = 40;
constexpr uint32_t kBmpFullPalette = 256;
constexpr uint32_t kBmpRgb = 0;  // uncompressed, no masks

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kPngPaletteBytes = 256 * 3;
constexpr uint8_t kPngIndexed = 3;

constexpr uint32_t png_type(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends bytes to a block sized up front; the writer never passes its end.
struct ByteWriter {
  uint8_t* at;
  void bytes(const void* data, uint64_t n) {
    if (n != 0) std::memcpy(at, data, n);
    at += n;
  }
  void zeros(uint64_t n) {
    std::memset(at, 0, n);
    at += n;
  }
  void u16le(uint32_t v) {
    *at++ = uint8_t(v);
    *at++ = uint8_t(v >> 8);
  }
  void u32le(uint32_t v) {
    u16le(v & 0xFFFF);
    u16le(v >> 16);
  }
  void u32be(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) *at++ = uint8_t(v >> shift);
  }
};

EAssetResult refuse(const char* why) {
  QOR_LOG_WARNING(kTag, "%s", why);
  return EAssetResult::InvalidData;
}

bool is_bmp(const uint8_t* bytes, uint32_t length) {
  return length >= kBmpFileHeader + 4 && bytes[0] == 'B' && bytes[1] == 'M';
}

// BMP: the header sizes the library reads (OS/2 1.x, Windows 3.x, Adobe's 56-byte, version 4 and 5). A
// palette image (1, 4 or 8 bits, uncompressed) becomes a Windows 3.x file with a full palette of 256
// entries: the file's entries (as many as the header implies and the space before the pixel data holds),
// then black. A 32-bit uncompressed image has no alpha mask: its fourth byte is padding.
EAssetResult prepare_bmp(const uint8_t* bytes, uint32_t length, StbInput& in) {
  const uint32_t headerSize = le32(bytes + kBmpFileHeader);
  if (headerSize != 12 && headerSize != 40 && headerSize != 56 && headerSize != 108 && headerSize != 124)
    return EAssetResult::Success;  // the library refuses the rest (OS/2 2.x among them)
  // The library reads a header cut short as zeros, which makes an offset that leaves it no palette.
  if (uint64_t(kBmpFileHeader) + headerSize > length) return refuse("BMP file shorter than its header refused.");
  const uint8_t* info = bytes + kBmpFileHeader + 4;
  const bool os2 = headerSize == 12;
  const uint32_t bitCount = os2 ? le16(info + 6) : le16(info + 10);
  const uint32_t compression = os2 ? kBmpRgb : le32(info + 12);
  // The library reads the compression as a signed int, so a value past 2^31 slips past its refusal of
  // unknown ones and decodes as uncompressed with the file's short palette: refused here.
  if (compression > 0x7FFFFFFFu) return refuse("BMP file with an unknown compression refused.");
  if (compression != kBmpRgb) return EAssetResult::Success;
  if (bitCount == 32) {
    in.opaque = true;
    return EAssetResult::Success;
  }
  if (bitCount != 1 && bitCount != 4 && bitCount != 8) return EAssetResult::Success;

  const uint64_t offset = le32(bytes + 10);
  const uint32_t entryBytes = os2 ? 3 : 4;
  const uint64_t paletteStart = uint64_t(kBmpFileHeader) + headerSize;
  const uint64_t paletteEnd = offset < length ? offset : length;
  const uint64_t room = paletteEnd > paletteStart ? (paletteEnd - paletteStart) / entryBytes : 0;
  const uint32_t reachable = 1u << bitCount;
  const uint32_t used = os2 ? 0 : le32(info + 28);
  const uint64_t implied = used == 0 || used > reachable ? reachable : used;
  const uint64_t entries = room < implied ? room : implied;
  if (offset > 0x7FFFFFFFull) return EAssetResult::Success;  // the library refuses a negative offset
  if (entries == 0) return refuse("BMP palette image without a palette refused.");

  const uint64_t pixelBytes = offset < length ? length - offset : 0;
  const uint64_t dataStart = kBmpFileHeader + kBmpInfoHeader + uint64_t(kBmpFullPalette) * 4;
  const uint64_t total = dataStart + pixelBytes;
  if (total > kLargestInput) return refuse("BMP file too large to decode.");
  if (!in.rewritten.resize(uint32_t(total))) return EAssetResult::OutOfMemory;
  ByteWriter w{in.rewritten.data()};
  w.bytes("BM", 2);
  w.u32le(uint32_t(total));
  w.u32le(0);  // reserved
  w.u32le(uint32_t(dataStart));
  w.u32le(kBmpInfoHeader);
  if (os2) {  // 16-bit unsigned sizes; rows bottom first
    w.u32le(le16(info));
    w.u32le(le16(info + 2));
    w.u16le(le16(info + 4));
  } else {
    w.bytes(info, 8);  // signed width and height as stored
    w.u16le(le16(info + 8));
  }
  w.u16le(bitCount);
  w.u32le(kBmpRgb);
  w.zeros(12);  // image size, resolutions
  w.u32le(kBmpFullPalette);
  w.u32le(0);  // important colours
  for (uint64_t i = 0; i < entries; ++i) {
    w.bytes(bytes + paletteStart + i * entryBytes, 3);  // blue, green, red
    w.zeros(1);
  }
  w.zeros((kBmpFullPalette - entries) * 4);
  w.bytes(bytes + (pixelBytes != 0 ? offset : 0), pixelBytes);
  in.bytes = in.rewritten.data();
  in.length = uint32_t(total);
  return EAssetResult::Success;
}

// What a walk over the chunks of a PNG file found (chunks up to IEND or the end of the data).
struct PngChunks {
  bool cgbi = false;
  uint8_t colourType = 0xFF;
  uint8_t bitDepth = 0;
  bool shortPalette = false;  // an indexed image with a PLTE chunk of fewer than 256 entries
  bool longTransparency = false;  // a tRNS chunk of more entries than the palette before it (the library refuses it)
};

// Calls visit(at, length, type) for each whole chunk in file order; stops at IEND or at a chunk that runs
// past the data. Returns where the walk stopped.
template <typename Visit>
uint64_t walk_png_chunks(const uint8_t* bytes, uint32_t length, Visit&& visit) {
  uint64_t at = sizeof(kPngSignature);
  while (at + 12 <= length) {
    const uint64_t dataLength = be32(bytes + at);
    const uint32_t type = be32(bytes + at + 4);
    const uint64_t end = at + 12 + dataLength;
    if (end > length) break;
    visit(at, dataLength, type);
    at = end;
    if (type == png_type('I', 'E', 'N', 'D')) break;
  }
  return at;
}

PngChunks scan_png(const uint8_t* bytes, uint32_t length) {
  PngChunks found;
  uint64_t paletteEntries = 0;
  walk_png_chunks(bytes, length, [&](uint64_t at, uint64_t dataLength, uint32_t type) {
    const uint8_t* data = bytes + at + 8;
    if (type == png_type('C', 'g', 'B', 'I')) {
      found.cgbi = true;
    } else if (type == png_type('I', 'H', 'D', 'R') && dataLength >= 13) {
      found.bitDepth = data[8];
      found.colourType = data[9];
    } else if (type == png_type('P', 'L', 'T', 'E') && dataLength % 3 == 0 && dataLength <= kPngPaletteBytes) {
      paletteEntries = dataLength / 3;
      if (found.colourType == kPngIndexed && dataLength < kPngPaletteBytes) found.shortPalette = true;
    } else if (type == png_type('t', 'R', 'N', 'S') && dataLength > paletteEntries) {
      found.longTransparency = true;
    }
  });
  return found;
}

// The file with each PLTE chunk of fewer than 256 entries padded to 256 with black (its CRC recomputed).
EAssetResult pad_png_palette(const uint8_t* bytes, uint32_t length, StbInput& in) {
  uint64_t total = length;
  walk_png_chunks(bytes, length, [&](uint64_t, uint64_t dataLength, uint32_t type) {
    if (type == png_type('P', 'L', 'T', 'E') && dataLength % 3 == 0 && dataLength < kPngPaletteBytes)
      total += kPngPaletteBytes - dataLength;
  });
  if (total > kLargestInput) return refuse("PNG file too large to decode.");
  if (!in.rewritten.resize(uint32_t(total))) return EAssetResult::OutOfMemory;
  ByteWriter w{in.rewritten.data()};
  w.bytes(bytes, sizeof(kPngSignature));
  const uint64_t stop = walk_png_chunks(bytes, length, [&](uint64_t at, uint64_t dataLength, uint32_t type) {
    if (type != png_type('P', 'L', 'T', 'E') || dataLength % 3 != 0 || dataLength >= kPngPaletteBytes) {
      w.bytes(bytes + at, 12 + dataLength);
      return;
    }
    uint8_t* chunkType = w.at + 4;
    w.u32be(kPngPaletteBytes);
    w.bytes(bytes + at + 4, 4 + dataLength);
    w.zeros(kPngPaletteBytes - dataLength);
    w.u32be(uint32_t(crc32(crc32(0, nullptr, 0), chunkType, 4 + kPngPaletteBytes)));
  });
  w.bytes(bytes + stop, length - stop);  // whatever follows, as it is
  in.bytes = in.rewritten.data();
  in.length = uint32_t(total);
  return EAssetResult::Success;
}

EAssetResult prepare_png(const uint8_t* bytes, uint32_t length, bool floats, StbInput& in) {
  const PngChunks found = scan_png(bytes, length);
  if (found.cgbi) {
    // Apple's variant: deflate data without its zlib wrapper (the library reads that) and BGR(A) texels
    // with premultiplied alpha, turned into straight RGBA after decoding. Only 8-bit truecolour is read.
    if (floats) return refuse("Apple CgBI PNG (BGRA, premultiplied) refused by the float decoder.");
    if (found.bitDepth != 8 || (found.colourType != 2 && found.colourType != 6)) {
      QOR_LOG_WARNING(kTag, "Apple CgBI PNG (BGRA, premultiplied) of colour type %u at %u bits refused: only 8-bit RGB and RGBA are read.",
                      unsigned(found.colourType), unsigned(found.bitDepth));
      return EAssetResult::InvalidData;
    }
    in.appleCgbi = true;
  }
  if (found.shortPalette && !found.longTransparency) return pad_png_palette(bytes, length, in);
  return EAssetResult::Success;
}

// Where the uncompressed texels of the data begin and how many bytes they take, for the layouts whose
// texels the library copies in blocks without checking the copy (uncompressed true-colour and grey TGA,
// binary PNM) or reads four bytes at a time the same way (Radiance scanlines that are not run-length
// encoded): a file shorter than that would leave texels the file did not write. False for other data.
// `headerOverflows` is set for a PNM header number past the int range, which the library's header reader
// overflows on (its integer is signed).
bool block_read_extent(const uint8_t* bytes, uint32_t length, uint64_t& start, uint64_t& texelBytes, bool& radiance,
                       bool& headerOverflows) {
  radiance = false;
  headerOverflows = false;
  // TGA (recognised as the library does: no colour map, image type 2 or 3, 8, 24 or 32 bits, or 16-bit grey).
  if (length >= 18 && bytes[1] == 0 && (bytes[2] == 2 || bytes[2] == 3)) {
    const uint32_t bits = bytes[16];
    const uint64_t w = le16(bytes + 12), h = le16(bytes + 14);
    if (w == 0 || h == 0) return false;
    if (bits != 8 && bits != 24 && bits != 32 && !(bits == 16 && bytes[2] == 3)) return false;
    start = 18 + uint64_t(bytes[0]);
    texelBytes = w * h * (bits / 8);
    return true;
  }
  // Binary PNM: "P5" or "P6", width, height and maximum value separated by blanks (and comments), then one
  // blank.
  if (length >= 3 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) {
    uint64_t at = 2, values[3] = {0, 0, 0};
    for (uint64_t& v : values) {
      for (;;) {
        while (at < length && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r'))) ++at;
        if (at < length && bytes[at] == '#') {
          while (at < length && bytes[at] != '\n' && bytes[at] != '\r') ++at;
          continue;
        }
        break;
      }
      while (at < length && bytes[at] >= '0' && bytes[at] <= '9' && v < (1ull << 32)) v = v * 10 + (bytes[at++] - '0');
    }
    for (const uint64_t v : values) headerOverflows = headerOverflows || v > 0x7FFFFFFFull;
    start = at + 1;
    texelBytes = values[0] * values[1] * (bytes[1] == '6' ? 3 : 1) * (values[2] > 255 ? 2 : 1);
    return true;
  }
  // Radiance: header lines up to an empty one, the resolution line, then the scanlines.
  const bool hdr = (length >= 11 && std::memcmp(bytes, "#?RADIANCE\n", 11) == 0) ||
                   (length >= 7 && std::memcmp(bytes, "#?RGBE\n", 7) == 0);
  if (!hdr) return false;
  const uint8_t* end = nullptr;
  for (uint64_t at = 0; at + 1 < length; ++at) {
    if (bytes[at] == '\n' && bytes[at + 1] == '\n') {
      end = bytes + at + 2;
      break;
    }
  }
  if (end == nullptr) return false;
  const void* lineEnd = std::memchr(end, '\n', size_t(bytes + length - end));
  if (lineEnd == nullptr) return false;
  int w = 0, h = 0, c = 0;
  if (stbi_info_from_memory(bytes, int(length), &w, &h, &c) == 0 || w <= 0 || h <= 0) return false;
  start = uint64_t(static_cast<const uint8_t*>(lineEnd) - bytes) + 1;
  texelBytes = uint64_t(w) * uint64_t(h) * 4;
  radiance = true;
  return true;
}

// Uncompressed TGA and PNM data shorter than its texels is refused; Radiance data (whose run-length encoded
// scanlines are shorter than their texels) is handed over with zeros after it, which read as black.
EAssetResult prepare_block_reads(const uint8_t* bytes, uint32_t length, StbInput& in) {
  uint64_t start = 0, texelBytes = 0;
  bool radiance = false, headerOverflows = false;
  if (!block_read_extent(bytes, length, start, texelBytes, radiance, headerOverflows)) return EAssetResult::Success;
  if (headerOverflows) return refuse("PNM file with a header number past the integer range refused.");
  const uint64_t need = start + texelBytes;
  if (need <= length) return EAssetResult::Success;
  if (!radiance) return refuse("Uncompressed TGA or PNM file shorter than its pixel data refused.");
  if (need > kLargestInput) return refuse("Radiance file too large to decode.");
  if (!in.rewritten.resize(uint32_t(need))) return EAssetResult::OutOfMemory;
  std::memcpy(in.rewritten.data(), bytes, length);
  std::memset(in.rewritten.data() + length, 0, need - length);
  in.bytes = in.rewritten.data();
  in.length = uint32_t(need);
  return EAssetResult::Success;
}

}  // namespace

EAssetResult prepare_stb_input(const uint8_t* bytes, uint32_t length, bool floats, StbInput& in) {
  in.bytes = bytes;
  in.length = length;
  in.opaque = false;
  in.appleCgbi = false;
  in.rewritten.free();
  if (bytes == nullptr) return EAssetResult::InvalidData;
  if (is_bmp(bytes, length)) return prepare_bmp(bytes, length, in);
  if (length >= sizeof(kPngSignature) && std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) == 0)
    return prepare_png(bytes, length, floats, in);
  return prepare_block_reads(bytes, length, in);
}

void finish_stb_pixels(const StbInput& in, uint8_t* texels, uint64_t count, int channels) {
  const bool alpha = channels == 2 || channels == 4;
  if (in.opaque && alpha) {
    for (uint64_t i = 0; i < count; ++i) texels[i * channels + channels - 1] = 255;
  }
  if (in.appleCgbi && channels >= 3) {
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* p = texels + i * channels;
      const uint8_t blue = p[0];
      p[0] = p[2];
      p[2] = blue;
      const uint32_t a = alpha ? p[3] : 255;
      if (a == 0 || a == 255) continue;
      // Straight colour, rounded; values above their alpha (not premultiplied data) saturate.
      for (int c = 0; c < 3; ++c) {
        const uint32_t straight = (uint32_t(p[c]) * 255 + a / 2) / a;
        p[c] = uint8_t(straight > 255 ? 255 : straight);
      }
    }
  }
}

void finish_stb_pixels(const StbInput& in, float* rgba, uint64_t count) {
  if (in.opaque) {
    for (uint64_t i = 0; i < count; ++i) rgba[i * 4 + 3] = 1.0f;
  }
  // CgBI data never reaches the float decoder.
}

}  // namespace qor
