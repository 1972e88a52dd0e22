// Test helpers that build image files the real test set lacks, byte by byte from the formats' published
// layouts: DDS headers (legacy pixel formats, FourCC codes, DX10 headers, cubes, volumes) followed by
// counted filler data, uncompressed scanline OpenEXR files with chosen channels and pixel types, Radiance
// HDR files of flat RGBE scanlines, BMP files of every header size, and PNG files of stored deflate blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qor::testing {

inline void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void set_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

inline constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct DdsSpec {
  uint32_t width = 4, height = 4, depth = 0, mips = 1;
  uint32_t flags = 0x1007;  // caps, height, width, pixel format
  uint32_t pfFlags = 0x4;   // FourCC
  uint32_t fourCC = fourcc("DXT1");
  uint32_t bitCount = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  uint32_t caps2 = 0;
  bool dx10 = false;
  uint32_t dxgi = 0, resourceDimension = 3, misc = 0, arraySize = 1;
  uint64_t dataBytes = 0;  // filler bytes after the header(s): 0, 1, 2, ... (mod 251)
};

inline std::vector<uint8_t> make_dds(const DdsSpec& s) {
  std::vector<uint8_t> b;
  put_u32(b, 0x20534444u);
  put_u32(b, 124);
  put_u32(b, s.flags);
  put_u32(b, s.height);
  put_u32(b, s.width);
  put_u32(b, 0);  // pitch
  put_u32(b, s.depth);
  put_u32(b, s.mips);
  for (int i = 0; i < 11; ++i) put_u32(b, 0);
  put_u32(b, 32);
  put_u32(b, s.pfFlags);
  put_u32(b, s.dx10 ? fourcc("DX10") : s.fourCC);
  put_u32(b, s.bitCount);
  for (uint32_t m : s.masks) put_u32(b, m);
  put_u32(b, 0x1000);  // caps
  put_u32(b, s.caps2);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 0);
  if (s.dx10) {
    put_u32(b, s.dxgi);
    put_u32(b, s.resourceDimension);
    put_u32(b, s.misc);
    put_u32(b, s.arraySize);
    put_u32(b, 0);
  }
  for (uint64_t i = 0; i < s.dataBytes; ++i) b.push_back(uint8_t(i % 251));
  return b;
}

// One channel of an EXR fixture: name, pixel type (0 UINT, 1 HALF, 2 FLOAT) and its value per texel as raw
// bits (the low 16 bits for HALF).
struct ExrChannel {
  std::string name;
  int type = 1;
  std::vector<uint32_t> values;
};

inline void put_attribute(std::vector<uint8_t>& b, const char* name, const char* type, const std::vector<uint8_t>& v) {
  b.insert(b.end(), name, name + std::strlen(name) + 1);
  b.insert(b.end(), type, type + std::strlen(type) + 1);
  put_u32(b, uint32_t(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// An uncompressed scanline EXR of width x height texels; channels are stored in name order, as the format
// requires. `tiledFlag` sets the tiled bit of the version field (for refusal tests only).
inline std::vector<uint8_t> make_exr(uint32_t width, uint32_t height, std::vector<ExrChannel> channels,
                                     bool tiledFlag = false) {
  std::sort(channels.begin(), channels.end(), [](const ExrChannel& a, const ExrChannel& b) { return a.name < b.name; });
  std::vector<uint8_t> b;
  put_u32(b, 20000630u);
  put_u32(b, tiledFlag ? 0x202u : 2u);
  std::vector<uint8_t> chlist;
  for (const ExrChannel& c : channels) {
    chlist.insert(chlist.end(), c.name.begin(), c.name.end());
    chlist.push_back(0);
    put_u32(chlist, uint32_t(c.type));
    put_u32(chlist, 0);  // pLinear + reserved
    put_u32(chlist, 1);  // x sampling
    put_u32(chlist, 1);  // y sampling
  }
  chlist.push_back(0);
  put_attribute(b, "channels", "chlist", chlist);
  put_attribute(b, "compression", "compression", {0});
  std::vector<uint8_t> box;
  put_u32(box, 0);
  put_u32(box, 0);
  put_u32(box, width - 1);
  put_u32(box, height - 1);
  put_attribute(b, "dataWindow", "box2i", box);
  put_attribute(b, "displayWindow", "box2i", box);
  put_attribute(b, "lineOrder", "lineOrder", {0});
  std::vector<uint8_t> one;
  put_u32(one, 0x3F800000u);
  put_attribute(b, "pixelAspectRatio", "float", one);
  std::vector<uint8_t> centre;
  put_u32(centre, 0);
  put_u32(centre, 0);
  put_attribute(b, "screenWindowCenter", "v2f", centre);
  put_attribute(b, "screenWindowWidth", "float", one);
  b.push_back(0);  // end of header
  uint32_t lineBytes = 0;
  for (const ExrChannel& c : channels) lineBytes += width * (c.type == 1 ? 2 : 4);
  const uint64_t tableStart = b.size();
  const uint64_t firstBlock = tableStart + 8ull * height;
  for (uint32_t y = 0; y < height; ++y) put_u64(b, firstBlock + uint64_t(y) * (8 + lineBytes));
  for (uint32_t y = 0; y < height; ++y) {
    put_u32(b, y);
    put_u32(b, lineBytes);
    for (const ExrChannel& c : channels) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t v = c.values[y * width + x];
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        if (c.type != 1) {
          b.push_back(uint8_t(v >> 16));
          b.push_back(uint8_t(v >> 24));
        }
      }
    }
  }
  return b;
}

// A Radiance HDR file of flat (not run-length encoded) RGBE texels, rows from the top.
inline std::vector<uint8_t> make_radiance(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgbe) {
  const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                             std::to_string(width) + "\n";
  std::vector<uint8_t> b(header.begin(), header.end());
  b.insert(b.end(), rgbe.begin(), rgbe.end());
  return b;
}

// A BMP file. `headerSize` 12 is OS/2 1.x (16-bit sizes, 3-byte palette entries, no compression field);
// 40, 56, 108 and 124 are the Windows headers, whose masks (R, G, B and, from 56 bytes on, A) are written
// inside the header from 56 bytes on and after a 40-byte header when the compression is 3 (bit fields).
// Palette entries are 0xRRGGBB; `rows` are the stored rows (bottom first for a positive height), each
// padded here to 4 bytes. `offset` 0 places the pixel data right after the palette.
struct BmpLayout {
  uint32_t headerSize = 40;
  int32_t width = 1, height = 1;
  uint16_t bitCount = 8;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  std::vector<uint32_t> palette;
  std::vector<std::vector<uint8_t>> rows;
  uint32_t offset = 0;
};

inline void put_u16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

inline std::vector<uint8_t> make_bmp(const BmpLayout& s) {
  std::vector<uint8_t> info;
  put_u32(info, s.headerSize);
  if (s.headerSize == 12) {
    put_u16(info, uint32_t(s.width));
    put_u16(info, uint32_t(s.height));
    put_u16(info, 1);
    put_u16(info, s.bitCount);
  } else {
    put_u32(info, uint32_t(s.width));
    put_u32(info, uint32_t(s.height));
    put_u16(info, 1);
    put_u16(info, s.bitCount);
    put_u32(info, s.compression);
    for (int i = 0; i < 3; ++i) put_u32(info, 0);  // image size, resolutions
    put_u32(info, s.coloursUsed);
    put_u32(info, 0);
    if (s.headerSize >= 56)
      for (uint32_t m : s.masks) put_u32(info, m);
    info.resize(s.headerSize, 0);  // colour space fields of the version 4 and 5 headers
    if (s.headerSize == 40 && s.compression == 3)
      for (int i = 0; i < 3; ++i) put_u32(info, s.masks[i]);
  }
  for (uint32_t c : s.palette) {
    info.push_back(uint8_t(c));
    info.push_back(uint8_t(c >> 8));
    info.push_back(uint8_t(c >> 16));
    if (s.headerSize != 12) info.push_back(0);
  }
  const uint32_t offset = s.offset != 0 ? s.offset : uint32_t(14 + info.size());
  std::vector<uint8_t> b = {'B', 'M'};
  put_u32(b, 0);  // file size, set below
  put_u32(b, 0);
  put_u32(b, offset);
  b.insert(b.end(), info.begin(), info.end());
  b.resize(std::max<size_t>(b.size(), offset), 0);
  b.resize(offset);  // an offset inside the palette cuts it short
  for (const std::vector<uint8_t>& row : s.rows) {
    b.insert(b.end(), row.begin(), row.end());
    b.resize(b.size() + ((4 - row.size() % 4) % 4), 0);
  }
  set_u32(b, 2, uint32_t(b.size()));
  return b;
}

// CRC-32 of PNG chunks (and zlib's), bit by bit.
inline uint32_t png_crc(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put_png_chunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& data) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(data.size() >> shift));
  const size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  const uint32_t crc = png_crc(b.data() + start, b.size() - start);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(crc >> shift));
}

// A PNG file of stored (uncompressed) deflate blocks. `rows` are the image rows without their filter byte
// (filter 0 is added). Extra chunks go between IHDR and IDAT in order (PLTE, tRNS). `cgbi` makes it Apple's
// variant: a CgBI chunk first and deflate data without the zlib wrapper.
inline std::vector<uint8_t> make_png(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                                     const std::vector<std::vector<uint8_t>>& rows,
                                     const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks = {},
                                     bool cgbi = false) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (cgbi) put_png_chunk(b, "CgBI", {0x50, 0x00, 0x20, 0x06});
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
  ihdr.insert(ihdr.end(), {bitDepth, colourType, 0, 0, 0});
  put_png_chunk(b, "IHDR", ihdr);
  for (const auto& [type, data] : chunks) put_png_chunk(b, type.c_str(), data);
  std::vector<uint8_t> raw;
  for (const std::vector<uint8_t>& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  std::vector<uint8_t> z;
  if (!cgbi) z.insert(z.end(), {0x78, 0x01});
  z.push_back(1);  // final stored block
  put_u16(z, uint32_t(raw.size()));
  put_u16(z, uint32_t(~raw.size() & 0xFFFF));
  z.insert(z.end(), raw.begin(), raw.end());
  if (!cgbi) {
    uint32_t a = 1, c = 0;
    for (uint8_t v : raw) {
      a = (a + v) % 65521;
      c = (c + a) % 65521;
    }
    const uint32_t adler = c << 16 | a;
    for (int shift = 24; shift >= 0; shift -= 8) z.push_back(uint8_t(adler >> shift));
  }
  put_png_chunk(b, "IDAT", z);
  put_png_chunk(b, "IEND", {});
  return b;
}

}  // namespace qor::testing
