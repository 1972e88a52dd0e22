// Path tracing shared by the fast and the reference path tracer: the environment's radiance along a
// direction, the sampling of the next path direction and the path loop itself. The includer first includes
// render_common.glsl (RC_SCENE, RC_ENVMAP, RC_BINDLESS), ibl_common.glsl, shading_common.glsl (SC_EXPLICIT_LOD,
// and SC_LIGHTS when it has lights), declares
//   bool trace_closest(vec3 origin, vec3 direction, out uint entity, out uint primitive, out vec2 barycentrics,
//                      out float t)
//   bool trace_visible(vec3 origin, vec3 direction, float distance)
// and includes hit_common.glsl.
// Direction sampling splits each surface into a specular lobe weighted by its directional albedo (the FGD
// table) and a diffuse lobe weighted by the rest, so a white surface reflects exactly what reaches it.
#ifndef QOR_PATH_COMMON_GLSL
#define QOR_PATH_COMMON_GLSL

layout(set = 0, binding = 10) uniform texture2D _FGDTexture;
layout(set = 0, binding = 11) uniform sampler _FGDSampler;
#define LDBN_BINDING 13
#include "ldbn.glsl"

// ---- environment ----
// The radiance of the frame's environment map along world direction `d`; black without one.
vec3 environment_radiance(vec3 d) {
  const int index = globals.envMapIndex;
  if (index < 0 || uint(index) >= uint(envMapWords.length()) / kEnvMapWords) return vec3(0.0);
  const uint b = uint(index) * kEnvMapWords;
  const uint slot = envMapWords[b + 2u];
  if (!has_slot(slot)) return vec3(0.0);
  const vec2 mr = unpackHalf2x16(envMapWords[b]);
  const float c = cos(mr.y), s = sin(mr.y);
  const vec3 r = vec3(c * d.x - s * d.z, d.y, s * d.x + c * d.z);
  const vec3 tint = unpackUnorm4x8(envMapWords[b + 1u]).xyz;
  return sample_2d_lod(slot, envMapWords[b + 5u], ibl_direction_to_uv(r), 0.0).rgb * mr.x * tint;
}

// ---- sampling ----
// Dimensions below this come from the LDBN sampler (pixel jitter and the first two bounces, where blue-noise
// placement shows); later ones from a hash of pixel, sample and dimension, which reads no buffer.
const uint kLdbnDimensions = 10u;
uint path_hash(uint x) {
  x ^= x >> 16u;
  x *= 0x7FEB352Du;
  x ^= x >> 15u;
  x *= 0x846CA68Bu;
  x ^= x >> 16u;
  return x;
}
// Uniform number in [0, 1) of `dimension` of sample `sampleIndex` of `pixel`.
float path_random(uvec2 pixel, uint sampleIndex, uint dimension) {
  if (dimension < kLdbnDimensions) return ldbn_sample(pixel, sampleIndex, dimension);
  const uint h = path_hash(pixel.x ^ path_hash(pixel.y ^ path_hash(sampleIndex ^ path_hash(dimension))));
  return float(h >> 8u) * (1.0 / 16777216.0);
}

float path_luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

void orthonormal_basis(vec3 n, out vec3 t, out vec3 b) {
  const float sign = n.z >= 0.0 ? 1.0 : -1.0;
  const float a = -1.0 / (sign + n.z);
  const float c = n.x * n.y * a;
  t = vec3(1.0 + sign * n.x * n.x * a, sign * c, -sign * n.x);
  b = vec3(c, sign + n.y * n.y * a, -n.y);
}

// The next direction `l` of a path leaving surface `s` (triangle normal `face`) towards `v`, from three uniform
// numbers, and the throughput weight it carries. False when the path ends (the sample points below the surface).
bool sample_direction(Surface s, vec3 face, vec3 v, vec3 u, out vec3 l, out vec3 weight) {
  const float nv = max(dot(s.n, v), 1e-4);
  const vec2 fgd = textureLod(sampler2D(_FGDTexture, _FGDSampler), vec2(nv, s.roughness), 0.0).rg;
  const vec3 specular = clamp(surface_f0(s) * fgd.x + fgd.y, 0.0, 1.0);
  const vec3 diffuse = surface_diffuse_color(s) * (1.0 - specular);
  const float ls = path_luminance(specular), ld = path_luminance(diffuse);
  if (!(ls + ld > 0.0)) return false;
  const float ps = ls / (ls + ld);
  vec3 t, b;
  orthonormal_basis(s.n, t, b);
  if (u.x < ps) {
    const float alpha2 = s.roughness * s.roughness * s.roughness * s.roughness;
    const float cosH = sqrt(max(0.0, (1.0 - u.y) / (1.0 + (alpha2 - 1.0) * u.y)));
    const float sinH = sqrt(max(0.0, 1.0 - cosH * cosH));
    const float phi = 2.0 * kPi * u.z;
    const vec3 h = normalize(t * (sinH * cos(phi)) + b * (sinH * sin(phi)) + s.n * cosH);
    l = reflect(-v, h);
    // A reflection below the surface is mirrored back above it: the lobe keeps the energy its albedo says.
    if (dot(l, s.n) <= 0.0) l = normalize(l - 2.0 * dot(l, s.n) * s.n);
    weight = specular / ps;
  } else {
    const float r = sqrt(u.y), phi = 2.0 * kPi * u.z;
    l = normalize(t * (r * cos(phi)) + b * (r * sin(phi)) + s.n * sqrt(max(0.0, 1.0 - u.y)));
    weight = diffuse / (1.0 - ps);
  }
  // A direction above the smooth normal but below the flat triangle would enter the surface: it is mirrored
  // off the triangle's plane, so the path leaves on the side it came from and keeps its energy.
  const vec3 f = dot(face, v) >= 0.0 ? face : -face;
  if (dot(l, f) <= 0.0) l = normalize(l - 2.0 * dot(l, f) * f);
  return dot(l, f) > 0.0;
}

// Set by trace_path_from: whether its first segment met a surface.
bool pathFirstHit = false;

// Segments after which a path continues only with the probability of its throughput (Russian roulette; the
// survivors carry the lost share, so the mean stays the same).
const uint kRouletteAfter = 3u;

// The radiance a path gathers from `origin` along `direction` over at most `segments` traced segments: the
// environment where it leaves the scene, emission and direct light at every surface it meets. With
// `firstKnown` the first segment is not traced: `first` is its hit (invalid when it left the scene). Random
// numbers come from dimensions `dimension` onwards, four per segment, of sample `sampleIndex` of `pixel`.
vec3 trace_path_from(PathHit first, bool firstKnown, vec3 origin, vec3 direction, vec3 throughput, uint segments,
                     uvec2 pixel, uint sampleIndex, uint dimension) {
  vec3 radiance = vec3(0.0);
  for (uint k = 0u; k < segments; ++k) {
    PathHit h;
    if (k == 0u && firstKnown) {
      h = first;
    } else {
      uint entity, primitive;
      vec2 bary;
      float t;
      h.valid = false;
      if (trace_closest(origin, direction, entity, primitive, bary, t)) {
        h = traced_hit(entity, primitive, bary, origin, direction, t);
        if (!h.valid) break;
      }
    }
    if (k == 0u) pathFirstHit = h.valid;
    if (!h.valid) {
      radiance += throughput * environment_radiance(direction);
      break;
    }
    const Surface s = hit_surface(h, direction);
    const vec3 v = -direction;
    radiance += throughput * (s.emission + direct_light(s, h.position, h.face, v));
    if (k + 1u == segments) break;
    const uint d = dimension + 4u * k;
    const vec3 u = vec3(path_random(pixel, sampleIndex, d), path_random(pixel, sampleIndex, d + 1u),
                        path_random(pixel, sampleIndex, d + 2u));
    vec3 l, weight;
    if (!sample_direction(s, h.face, v, u, l, weight)) break;
    throughput *= weight;
    if (k + 1u >= kRouletteAfter) {
      const float survive = clamp(max(throughput.x, max(throughput.y, throughput.z)), 0.05, 1.0);
      if (path_random(pixel, sampleIndex, d + 3u) >= survive) break;
      throughput /= survive;
    }
    if (!(path_luminance(throughput) > 1e-5)) break;
    origin = offset_origin(h.position, h.face, l);
    direction = l;
  }
  return radiance;
}

// A path traced from its first segment on.
vec3 trace_path(vec3 origin, vec3 direction, vec3 throughput, uint segments, uvec2 pixel, uint sampleIndex,
                uint dimension) {
  PathHit none;
  none.valid = false;
  return trace_path_from(none, false, origin, direction, throughput, segments, pixel, sampleIndex, dimension);
}

#endif  // QOR_PATH_COMMON_GLSL
