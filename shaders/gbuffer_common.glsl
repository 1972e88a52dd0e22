// The G-buffer words of the path tracers: G-buffer 0 holds the shading normal (octahedral, two snorm16) and
// the albedo (RGBA8); G-buffer 1 the roughness, metalness and occlusion (unorm8 each).
#ifndef QOR_GBUFFER_COMMON_GLSL
#define QOR_GBUFFER_COMMON_GLSL
vec2 octahedral_encode(vec3 n) {
  n /= max(abs(n.x) + abs(n.y) + abs(n.z), 1e-20);
  vec2 e = n.xy;
  if (n.z < 0.0) e = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return e;
}
vec3 octahedral_decode(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  const float t = max(-n.z, 0.0);
  n.x += n.x >= 0.0 ? -t : t;
  n.y += n.y >= 0.0 ? -t : t;
  return dot(n, n) > 0.0 ? normalize(n) : vec3(0.0, 0.0, 1.0);
}
uvec2 gbuffer0_pack(vec3 n, vec4 albedo) { return uvec2(packSnorm2x16(octahedral_encode(n)), packUnorm4x8(albedo)); }
vec3 gbuffer0_normal(uvec2 g) { return octahedral_decode(unpackSnorm2x16(g.x)); }
vec4 gbuffer0_albedo(uvec2 g) { return unpackUnorm4x8(g.y); }
#endif
