// Image variants the stb_image decoders get wrong, prepared before the library sees the bytes and finished
// after it decoded them: BMP palettes (rebuilt as a full table whose entries the file lacks are black),
// 32-bit BMPs without an alpha mask (alpha 255), PNG palettes of fewer than 256 entries (padded with opaque
// black) and Apple's CgBI PNGs (BGR(A) and premultiplied: swapped and unpremultiplied, or refused).
// Internal to image decoding; the caller owns `StbInput` and keeps the original bytes alive while it is used.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/vector.h"

namespace qor {

struct StbInput {
  explicit StbInput(Allocator* allocator) : rewritten(allocator) {}

  const uint8_t* bytes = nullptr;  // what the image library decodes: the caller's bytes or `rewritten`
  uint32_t length = 0;
  Vector<uint8_t> rewritten;
  bool opaque = false;     // a BMP whose format carries no alpha: every alpha becomes fully opaque
  bool appleCgbi = false;  // an Apple CgBI PNG: stored as BGR(A) with premultiplied alpha
};

// Fills `in` for the data. Success when the library can decode it; InvalidData (after a WARNING under
// "ImageLoader" naming the variant) for refused variants; OutOfMemory when the rewrite cannot be allocated.
// `floats` is the float decoder's path (which refuses CgBI data).
EAssetResult prepare_stb_input(const uint8_t* bytes, uint32_t length, bool floats, StbInput& in);

// Applies what `prepare_stb_input` recorded to `count` texels the library decoded from `in`: 8-bit texels
// of 1 to 4 channels (grey, grey + alpha, RGB, RGBA), or the float decoder's RGBA.
void finish_stb_pixels(const StbInput& in, uint8_t* texels, uint64_t count, int channels);
void finish_stb_pixels(const StbInput& in, float* rgba, uint64_t count);

}  // namespace qor
