// The LDBN blue-noise sampler as the renderer's shaders read it: the rank-1 sequence ("_Rank1Buffer"), the
// per-pair tile offsets ("_LDBNOffsetBuffer") and the scrambling keys of one samples-per-pixel table
// ("_ScramblingKeyBuffer"). ldbn_sample gives, bit for bit, what LDBN::sample computes on the CPU.
// The includer may set LDBN_SET and LDBN_BINDING (three consecutive bindings) before the include.
#ifndef QOR_LDBN_GLSL
#define QOR_LDBN_GLSL

#ifndef LDBN_SET
#define LDBN_SET 0
#endif
#ifndef LDBN_BINDING
#define LDBN_BINDING 10
#endif

layout(set = LDBN_SET, binding = LDBN_BINDING) readonly buffer _Rank1Buffer { float ldbnRank1[]; };
layout(set = LDBN_SET, binding = LDBN_BINDING + 1) readonly buffer _LDBNOffsetBuffer { uint ldbnOffsets[]; };
layout(set = LDBN_SET, binding = LDBN_BINDING + 2) readonly buffer _ScramblingKeyBuffer { uint ldbnKeys[]; };

// Sample `sampleIndex` of `pixel` in `dimension`, in [0, 1). Every block of ten dimensions walks its own
// permutation of the 4096 points; the keys rotate each point per pixel with a 128 x 128 tile period.
float ldbn_sample(uvec2 pixel, uint sampleIndex, uint dimension) {
  const uint pair = dimension & 126u;
  const uint u = (ldbnOffsets[pair] + pixel.x) & 127u;
  const uint v = (ldbnOffsets[pair + 1u] + pixel.y) & 127u;
  const uint key = ldbnKeys[(u * 128u + v) * 2u + (dimension & 1u)];
  const uint group = dimension / 10u;
  uint i = sampleIndex;
  if (group != 0u) {
    const uint h = group * 0x9E3779B1u;
    i = sampleIndex ^ h ^ (h >> 16u);
  }
  i &= 4095u;
  const float rotated = float(key) * (1.0 / 4294967296.0) + ldbnRank1[i * 10u + dimension % 10u];
  return rotated - floor(rotated);  // equals fmod(rotated, 1) for the values in [0, 2] it can take
}

#endif
