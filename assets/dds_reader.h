// The engine's DDS reader: a DirectDraw Surface file (magic, 124-byte header with its 32-byte pixel format,
// optional 20-byte DX10 header) becomes a TextureAsset with the file's engine format, dimension (1D, 2D,
// cube, cube array, volume), layers and mips, and the surfaces copied in file order.
//
// Rules of use: every size read from the file is checked against the data in 64-bit arithmetic before a
// byte is copied; a file whose format has no engine format is refused (after the "support me" report for
// DXGI formats that have one in D3D but not here). A refused file leaves `out` with empty pixels. Any thread
// may call (nothing global).
#pragma once

#include <cstdint>

#include "assets/texture_asset.h"

namespace qor {

struct DdsPixelFormat {
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t fourCC = 0;
  uint32_t rgbBitCount = 0;
  uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
};

inline constexpr uint32_t kDdsMagic = 0x20534444u;  // "DDS "
inline constexpr uint32_t kDdsMaxMips = 15;

// True when `bytes` held a DDS file the engine can use; `out` then holds it.
bool load_dds(const uint8_t* bytes, uint32_t length, TextureAsset& out);

// Bytes of one w x h surface of DXGI format f (block formats in 4x4 blocks); 0 for a zero width or height.
uint64_t dds_surface_size(uint32_t w, uint32_t h, uint32_t f);
// DXGI bit widths; 0 for values without one.
uint32_t dxgi_bits_per_pixel(uint32_t f);
// The engine format of a DXGI format, None for formats the engine lacks (reported for the D3D ones).
ETextureFormat dds_format_to_format(uint32_t f);
// The DXGI format a legacy pixel format describes; 0 when none.
uint32_t dds_pixel_format_to_dxgi(const DdsPixelFormat& pf);

}  // namespace qor
