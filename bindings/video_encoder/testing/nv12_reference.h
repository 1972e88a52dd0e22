// CPU reference of the NV12 conversion the encoder's shaders run: gamma-encoded R'G'B' to BT.709 limited-range
// Y'CbCr, luma per pixel, chroma the mean of each 2 x 2 block, in the NV12 layout (Y plane, then Cb/Cr pairs).
// Float arithmetic in the shaders' order, so results differ from the GPU's by at most one step of rounding.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qor::testing {

struct Rgb {
  float r, g, b;
};

inline uint8_t nv12_quantize(float v) {
  const float q = std::floor(v + 0.5f);
  return static_cast<uint8_t>(q < 0.0f ? 0.0f : (q > 255.0f ? 255.0f : q));
}

inline float bt709_luma(const Rgb& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// `pixel(x, y)` answers R'G'B' in [0, 1]; width and height are even.
template <typename PixelFn>
std::vector<uint8_t> nv12_reference(uint32_t width, uint32_t height, PixelFn pixel) {
  const size_t n = size_t(width) * height;
  std::vector<uint8_t> out(n + n / 2);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) out[size_t(y) * width + x] = nv12_quantize(16.0f + 219.0f * bt709_luma(pixel(x, y)));
  // Chroma from the sums of each 2 x 2 block (top-left, top-right, bottom-left, bottom-right), scaled by
  // 224 / 4 / 1.8556 and 224 / 4 / 1.5748.
  const float cbScale = 56.0f / 1.8556f, crScale = 56.0f / 1.5748f;
  for (uint32_t cy = 0; cy < height / 2; ++cy) {
    for (uint32_t cx = 0; cx < width / 2; ++cx) {
      const Rgb a = pixel(2 * cx, 2 * cy), b = pixel(2 * cx + 1, 2 * cy);
      const Rgb c = pixel(2 * cx, 2 * cy + 1), d = pixel(2 * cx + 1, 2 * cy + 1);
      const Rgb sum{((a.r + b.r) + c.r) + d.r, ((a.g + b.g) + c.g) + d.g, ((a.b + b.b) + c.b) + d.b};
      const float l = bt709_luma(sum);
      const size_t at = n + (size_t(cy) * (width / 2) + cx) * 2;
      out[at] = nv12_quantize(128.0f + cbScale * (sum.b - l));
      out[at + 1] = nv12_quantize(128.0f + crScale * (sum.r - l));
    }
  }
  return out;
}

// The byte of an sRGB value once decoded to linear (as a sampler of an sRGB format does) and encoded again.
inline float srgb_round_trip(uint8_t byte) {
  const float v = byte / 255.0f;
  const float linear = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  const float encoded = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return encoded < 0.0f ? 0.0f : (encoded > 1.0f ? 1.0f : encoded);
}

}  // namespace qor::testing
