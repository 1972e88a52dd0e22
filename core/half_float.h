// Conversion between 32-bit floats and IEEE 754 binary16 bit patterns, used to pack GPU records.
// Reading flushes subnormal halves to signed zero. Writing produces subnormals, rounds half a unit plus the
// lowest kept bit (ties go up in magnitude), saturates to infinity from 65520 up and keeps NaN a NaN.
#pragma once

#include <cstdint>

namespace qor {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

}  // namespace qor
