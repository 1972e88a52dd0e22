// Vertex accessors, colour packing and comparison helpers, and the small geometric helpers of mesh
// processing (Morton and position keys, corner angles). Float-to-integer conversions go through a signed
// 64-bit value with NaN mapped to 0 and out-of-range values saturated, so no conversion is undefined.
#include "importers/mesh_asset.h"

#include <cmath>

#include "core/bit_utils.h"
#include "core/half_float.h"
#include "core/vector_math.h"

namespace qor {

namespace {

// Truncates toward zero into a signed 64-bit value: NaN gives 0, values beyond the range saturate.
int64_t truncate_to_int64(float x) {
  if (!(x == x)) return 0;
  if (x >= 9.2233720e18f) return INT64_MAX;
  if (x <= -9.2233720e18f) return INT64_MIN;
  return static_cast<int64_t>(x);
}

uint32_t low_byte(float x) { return static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_int64(x)) & 0xFFu); }

uint32_t pack_channel(float x) { return low_byte(x * 255.0f + 0.5f); }

}  // namespace

uint32_t pack_rgba8(const float4& c) {
  return pack_channel(c.x) | pack_channel(c.y) << 8 | pack_channel(c.z) << 16 | pack_channel(c.w) << 24;
}

uint32_t pack_rgba8(const float3& c) { return pack_channel(c.x) | pack_channel(c.y) << 8 | pack_channel(c.z) << 16; }

float4 unpack_rgba8(uint32_t v) {
  return {float(v & 0xFFu) / 255.0f, float((v >> 8) & 0xFFu) / 255.0f, float((v >> 16) & 0xFFu) / 255.0f,
          float(v >> 24) / 255.0f};
}

float3 unpack_rgba8_rgb(uint32_t v) { return unpack_rgba8(v).xyz(); }

uint32_t pack_r11g11b10(const float3& c) {
  // max(x, 0) with NaN going to 0 as well.
  const uint32_t r = float_to_half(c.x > 0.0f ? c.x : 0.0f);
  const uint32_t g = float_to_half(c.y > 0.0f ? c.y : 0.0f);
  const uint32_t b = float_to_half(c.z > 0.0f ? c.z : 0.0f);
  return ((r >> 4) & 0x7FFu) | ((g >> 4) & 0x7FFu) << 11 | (b >> 5) << 22;
}

float3 unpack_r11g11b10(uint32_t v) {
  return {half_to_float(static_cast<uint16_t>((v & 0x7FFu) << 4)),
          half_to_float(static_cast<uint16_t>(((v >> 11) & 0x7FFu) << 4)),
          half_to_float(static_cast<uint16_t>((v >> 22) << 5))};
}

bool nearly_equal(float a, float b, float epsilon) { return std::fabs(a - b) <= epsilon; }
bool nearly_equal(const float2& a, const float2& b, float e) {
  return nearly_equal(a.x, b.x, e) && nearly_equal(a.y, b.y, e);
}
bool nearly_equal(const float3& a, const float3& b, float e) {
  return nearly_equal(a.x, b.x, e) && nearly_equal(a.y, b.y, e) && nearly_equal(a.z, b.z, e);
}
bool nearly_equal(const float4& a, const float4& b, float e) {
  return nearly_equal(a.x, b.x, e) && nearly_equal(a.y, b.y, e) && nearly_equal(a.z, b.z, e) &&
         nearly_equal(a.w, b.w, e);
}

void MeshVertex::set_color(const float4& c) {
  mColor = low_byte(c.x * 255.0f) | low_byte(c.y * 255.0f) << 8 | low_byte(c.z * 255.0f) << 16 |
           low_byte(c.w * 255.0f) << 24;
}

uint64_t morton_key3(uint32_t x, uint32_t y, uint32_t z) {
  return morton_spread3(x) << 2 | morton_spread3(y) << 1 | morton_spread3(z);
}

namespace {
// One axis of a position key. A zero or non-finite extent and a non-finite step give 0.
uint32_t quantise_axis(float p, float lo, float hi) {
  const float extent = hi - lo;
  if (extent == 0.0f || !std::isfinite(extent)) return 0;
  const float q = std::roundf((p - lo) / extent * 2097152.0f);
  if (!std::isfinite(q)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(truncate_to_int64(q)));
}
}  // namespace

uint64_t position_key(const float3& p, const float3& lo, const float3& hi) {
  return morton_key3(quantise_axis(p.x, lo.x, hi.x), quantise_axis(p.y, lo.y, hi.y), quantise_axis(p.z, lo.z, hi.z));
}

float corner_angle(const float3& c, const float3& a, const float3& b) {
  float3 u = a - c;
  float3 w = b - c;
  const float lu = length(u);
  const float lw = length(w);
  u = lu > 0.0f ? u / lu : float3{};
  w = lw > 0.0f ? w / lw : float3{};
  float d = dot(w, u);
  if (d < 0.0f) d = 0.0f;
  if (d > 1.0f) d = 1.0f;
  return std::acos(d);
}

}  // namespace qor
