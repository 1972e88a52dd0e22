// Test helper: gives a texture record its shape (format, dimension, sizes, mip count) in one call, for tests
// that build textures by hand before filling their pixels.
#pragma once

#include <cstdint>

#include "assets/texture_asset.h"

namespace qor::testing {

inline void shape_texture(TextureAsset& t, ETextureFormat format, ETextureDimension dimension, uint32_t width,
                          uint32_t height, uint32_t depth, uint32_t mips) {
  t.format = format;
  t.dimension = dimension;
  t.width = width;
  t.height = height;
  t.depth = depth;
  t.mips = mips;
}

}  // namespace qor::testing
