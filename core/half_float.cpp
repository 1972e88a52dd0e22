// Half-float conversion on the bit patterns, without relying on hardware conversion instructions, so the
// rounding is the same on every machine.
#include "core/half_float.h"

#include <bit>

namespace qor {

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) return std::bit_cast<float>(sign);  // zero, and subnormals flushed to zero
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t float_to_half(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t e = (bits >> 23) & 0xFFu;
  const uint32_t m = bits & 0x7FFFFFu;

  if (e == 255 && m != 0) return static_cast<uint16_t>(sign | 0x7E00u | (m >> 13));  // NaN stays NaN
  if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00u);  // infinity and magnitudes of 65536 or more
  if (e < 102) return static_cast<uint16_t>(sign);              // below 2^-25: signed zero

  if (e <= 112) {
    // Subnormal half: the whole significand, shifted so that 13 bits remain below the last kept bit.
    const uint32_t x = (m | 0x800000u) >> (113 - e);
    const uint32_t r = (x + 0x1000u + ((x >> 13) & 1u)) >> 13;  // r == 1024 is the smallest normal half
    return static_cast<uint16_t>(sign | r);
  }

  const uint32_t r = (m + 0x1000u + ((m >> 13) & 1u)) >> 13;
  uint32_t exponent = e - 112;
  uint32_t mantissa = r;
  if (r == 1024) {  // the rounding carried into the exponent
    mantissa = 0;
    exponent = e - 111;
  }
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);  // from 65520 up
  return static_cast<uint16_t>(sign | (exponent << 10) | mantissa);
}

}  // namespace qor
