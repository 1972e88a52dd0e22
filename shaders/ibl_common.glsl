// Image-based lighting layouts shared by the bake shaders and the renderer's shaders: the square map that
// holds the radiance and prefiltered textures (an equal-area octahedral projection, so every texel of a level
// covers the same solid angle), the roughness each prefiltered level holds, the element layout of the
// environment CDF with its lookup, and the order and convention of the diffuse spherical-harmonic
// coefficients. The C++ tests decode the same layouts; change both sides together.
#ifndef QOR_IBL_COMMON_GLSL
#define QOR_IBL_COMMON_GLSL

const float kIblPi = 3.14159265358979;
const float kIblHalfMax = 65504.0;  // largest finite half float

// ---- Square map ----
// Map frame: the map's pole axis is the world's +y. World (x, y, z) is map (x, z, y); uv (0.5, 0.5) looks
// along +y, the four corners along -y. uv runs over [0, 1]^2 (texel centres at (i + 0.5) / side).
vec3 ibl_uv_to_direction(vec2 uv) {
  const vec2 p = uv * 2.0 - 1.0;
  const float up = abs(p.x);
  const float vp = abs(p.y);
  const float signedDistance = 1.0 - (up + vp);
  const float r = 1.0 - abs(signedDistance);
  const float phi = (r == 0.0 ? 1.0 : (vp - up) / r + 1.0) * (kIblPi / 4.0);
  const float pole = (signedDistance < 0.0 ? -1.0 : 1.0) * (1.0 - r * r);
  const float s = r * sqrt(max(0.0, 2.0 - r * r));
  const float cx = (p.x < 0.0 ? -1.0 : 1.0) * abs(cos(phi));
  const float cy = (p.y < 0.0 ? -1.0 : 1.0) * abs(sin(phi));
  return vec3(cx * s, pole, cy * s);
}

// Inverse of ibl_uv_to_direction; `d` need not be normalised (zero gives the centre).
vec2 ibl_direction_to_uv(vec3 d) {
  const float len = length(d);
  if (len == 0.0) return vec2(0.5);
  d /= len;
  const float x = abs(d.x);
  const float y = abs(d.z);
  const float r = sqrt(max(0.0, 1.0 - abs(d.y)));
  const float a = max(x, y);
  const float b = a == 0.0 ? 0.0 : min(x, y) / a;
  float phi = atan(b) * (2.0 / kIblPi);
  if (x < y) phi = 1.0 - phi;
  float v = phi * r;
  float u = r - v;
  if (d.y < 0.0) {
    const float t = u;
    u = 1.0 - v;
    v = 1.0 - t;
  }
  u = d.x < 0.0 ? -u : u;
  v = d.z < 0.0 ? -v : v;
  return vec2(u, v) * 0.5 + 0.5;
}

// Solid angle of one texel of a level of side `side`.
float ibl_texel_solid_angle(float side) { return 4.0 * kIblPi / (side * side); }

// ---- Levels ----
// Both textures hold 7 levels. Level 0 of the prefiltered map is the radiance itself; level i (1 to 6) is the
// radiance prefiltered with the GGX lobe of perceptual roughness i / 6 (alpha = roughness^2), for n = v = r.
const uint kIblLevels = 7u;
float ibl_level_roughness(uint level) { return float(level) / float(kIblLevels - 1u); }
float ibl_roughness_level(float roughness) { return clamp(roughness, 0.0, 1.0) * float(kIblLevels - 1u); }

// ---- Environment CDF ----
// Built from the luminance of the radiance level whose side is 128 (or, for other sizes, the level nearest
// to it read at the 128 x 128 grid's normalised coordinates). The 128 x 128 grid is split into 8 x 8 cells of
// 16 x 16 texels; cell (cx, cy) holds grid texels (cx * 16 + j, cy * 16 + r). Elements are u16 unorm
// cumulative values: element k of a CDF is the share up to and including entry k (the last is 65535). A run
// of zero weights is a uniform CDF. Sampling picks a cell row (marginal), a cell in it (conditional), a row in
// the cell (the cell's row marginal) and a texel in the row (the row's conditional).
const uint kIblCdfGrid = 128u;
const uint kIblCdfCells = 8u;      // cells per side
const uint kIblCdfCellSize = 16u;  // texels per cell side
const uint kIblCdfGridMarginal = 0u;       // 8: over cell rows
const uint kIblCdfGridConditional = 8u;    // 64: cell row cy at 8 + cy * 8, over cell columns
const uint kIblCdfCellMarginal = 72u;      // 1024: cell c = cy * 8 + cx at 72 + c * 16, over its rows
const uint kIblCdfCellConditional = 1096u; // 16384: row r of cell c at 1096 + c * 256 + r * 16, over columns
const uint kIblCdfElements = 17480u;       // 34960 bytes

// Element k of a CDF over n entries as its u16 unorm value: the share `running / total` of the entries up to
// and including k (uniform when the total is 0), and exactly 65535 for the last entry.
uint ibl_cdf_element(float running, float total, uint k, uint n) {
  if (k + 1u == n) return 65535u;
  const float share = total > 0.0 ? running / total : float(k + 1u) / float(n);
  return uint(clamp(share, 0.0, 1.0) * 65535.0 + 0.5);
}

// The lookup needs the includer's accessor of element i as a u16 value: define IBL_CDF_LOAD(i) before the
// include (for example from a uint16_t buffer, or from a uint buffer as two halves).
#ifdef IBL_CDF_LOAD
float ibl_cdf_value(uint i) { return float(IBL_CDF_LOAD(i)) * (1.0 / 65535.0); }

// Probability of entry k of the CDF starting at `base`.
float ibl_cdf_step(uint base, uint k) {
  return ibl_cdf_value(base + k) - (k == 0u ? 0.0 : ibl_cdf_value(base + k - 1u));
}

// Probability of grid texel `texel` (0 to 127 each).
float ibl_cdf_texel_probability(uvec2 texel) {
  const uvec2 cell = min(texel, uvec2(kIblCdfGrid - 1u)) / kIblCdfCellSize;
  const uvec2 in_cell = min(texel, uvec2(kIblCdfGrid - 1u)) % kIblCdfCellSize;
  const uint c = cell.y * kIblCdfCells + cell.x;
  return ibl_cdf_step(kIblCdfGridMarginal, cell.y) *
         ibl_cdf_step(kIblCdfGridConditional + cell.y * kIblCdfCells, cell.x) *
         ibl_cdf_step(kIblCdfCellMarginal + c * kIblCdfCellSize, in_cell.y) *
         ibl_cdf_step(kIblCdfCellConditional + c * 256u + in_cell.y * kIblCdfCellSize, in_cell.x);
}

// Density per steradian of a direction under the CDF (texels are equal in solid angle).
float ibl_cdf_pdf(vec3 direction) {
  const uvec2 texel = min(uvec2(ibl_direction_to_uv(direction) * float(kIblCdfGrid)), uvec2(kIblCdfGrid - 1u));
  return ibl_cdf_texel_probability(texel) / ibl_texel_solid_angle(float(kIblCdfGrid));
}

// Picks the entry of the CDF at `base` (count entries) holding `u`, and rescales `u` within it.
uint ibl_cdf_pick(uint base, uint count, inout float u) {
  uint k = 0u;
  while (k + 1u < count && ibl_cdf_value(base + k) <= u) ++k;
  const float lo = k == 0u ? 0.0 : ibl_cdf_value(base + k - 1u);
  const float hi = ibl_cdf_value(base + k);
  u = hi > lo ? clamp((u - lo) / (hi - lo), 0.0, 0.99999994) : 0.5;
  return k;
}

// A direction drawn from the CDF with two uniform numbers in [0, 1); `pdf` is its density per steradian.
vec3 ibl_cdf_sample(vec2 u, out float pdf) {
  float a = u.y;
  const uint cy = ibl_cdf_pick(kIblCdfGridMarginal, kIblCdfCells, a);
  float b = u.x;
  const uint cx = ibl_cdf_pick(kIblCdfGridConditional + cy * kIblCdfCells, kIblCdfCells, b);
  const uint c = cy * kIblCdfCells + cx;
  const uint r = ibl_cdf_pick(kIblCdfCellMarginal + c * kIblCdfCellSize, kIblCdfCellSize, a);
  const uint j = ibl_cdf_pick(kIblCdfCellConditional + c * 256u + r * kIblCdfCellSize, kIblCdfCellSize, b);
  const uvec2 texel = uvec2(cx, cy) * kIblCdfCellSize + uvec2(j, r);
  pdf = ibl_cdf_texel_probability(texel) / ibl_texel_solid_angle(float(kIblCdfGrid));
  return ibl_uv_to_direction((vec2(texel) + vec2(b, a)) / float(kIblCdfGrid));
}
#endif

// ---- Diffuse spherical harmonics ----
// Nine coefficients, bands 0 to 2 in l-major order (l, m) = (0,0), (1,-1), (1,0), (1,1), (2,-2), (2,-1), (2,0),
// (2,1), (2,2), each an RGB half3 (6 bytes, 54 in all). Coefficient k is the projection of the radiance,
// c_k = integral of L(w) Y_k(w) dw over the sphere, with the real basis below in world axes (z the basis'
// polar axis). A constant radiance c gives c_0 = c * 2 * sqrt(pi) = 3.5449077 c and zero elsewhere.
const uint kIblShCoefficients = 9u;
void ibl_sh_basis(vec3 d, out float y[9]) {
  y[0] = 0.28209479;
  y[1] = 0.48860251 * d.y;
  y[2] = 0.48860251 * d.z;
  y[3] = 0.48860251 * d.x;
  y[4] = 1.09254843 * d.x * d.y;
  y[5] = 1.09254843 * d.y * d.z;
  y[6] = 0.31539157 * (3.0 * d.z * d.z - 1.0);
  y[7] = 1.09254843 * d.x * d.z;
  y[8] = 0.54627422 * (d.x * d.x - d.y * d.y);
}

// Irradiance divided by pi at normal `n` (the cosine lobe's band factors pi, 2 pi / 3 and pi / 4 over pi):
// a Lambertian surface of albedo a reflects a times this.
vec3 ibl_sh_irradiance_over_pi(vec3 coefficients[9], vec3 n) {
  float y[9];
  ibl_sh_basis(normalize(n), y);
  vec3 e = coefficients[0] * y[0];
  for (uint k = 1u; k < 4u; ++k) e += coefficients[k] * (y[k] * (2.0 / 3.0));
  for (uint k = 4u; k < 9u; ++k) e += coefficients[k] * (y[k] * 0.25);
  return max(e, vec3(0.0));
}

// ---- RGBA16F texels in uint buffers ----
uvec2 ibl_pack_half4(vec4 v) { return uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw)); }
vec4 ibl_unpack_half4(uvec2 p) { return vec4(unpackHalf2x16(p.x), unpackHalf2x16(p.y)); }

#endif
