// Checks the texture-reading fuzz harnesses share: a texture a reader accepted holds exactly the pixel
// bytes its format and sizes need, a refused one holds none. A failed check traps, which the fuzzer
// reports as a crash.
#pragma once

#include "assets/texture_asset.h"

namespace qor::fuzzing {

inline void check_decoded_texture(bool accepted, const TextureAsset& texture) {
  if (accepted) {
    if (texture.pixels.size() != texture_pixel_bytes(texture.format, texture.dimension, texture.width,
                                                     texture.height, texture.depth, texture.mips)) {
      __builtin_trap();
    }
  } else if (!texture.pixels.empty()) {
    __builtin_trap();
  }
}

}  // namespace qor::fuzzing
