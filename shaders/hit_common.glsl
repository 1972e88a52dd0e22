// Surfaces of the path tracers rebuilt from an instance record and a triangle (a visibility-buffer texel or a
// traced hit), camera rays, ray origins off a surface and the direct light of the scene's lights (shadows
// traced). The includer first includes render_common.glsl (RC_SCENE) and shading_common.glsl and, with
// SC_LIGHTS, declares bool trace_visible(vec3 origin, vec3 direction, float distance).
#ifndef QOR_HIT_COMMON_GLSL
#define QOR_HIT_COMMON_GLSL

const uint kEntityMeshletCount = 40u;
const uint kEntityFirstInstance = 41u;
const uint kNoRecord = 0xFFFFFFFFu;

// The world-space ray from the camera through image position `pixel` (in pixels, row 0 at the top).
vec3 camera_ray_direction(vec2 pixel) {
  const vec2 ndc = pixel / vec2(camera_resolution()) * 2.0 - 1.0;
  return ndc_to_world_direction(ndc);
}

// ---- surfaces ----
struct PathHit {
  vec3 position;
  vec3 normal;     // interpolated, world space
  vec3 tangent;
  vec3 face;       // geometric normal of the triangle, world space, unit
  vec2 uv;
  uint material;
  float t;         // distance along the ray
  bool valid;
};

// Corner positions (world space) and vertices of triangle `triangle` of instance record `record`.
bool record_triangle(uint record, uint triangle, out vec3 world[3], out Vertex corner[3], out uint material) {
  const DrawInstance d = read_instance(record);
  material = d.material;
  for (uint k = 0u; k < 3u; ++k) {
    corner[k] = read_vertex(d.valid ? meshlet_vertex(d.meshlet, min(triangle, 63u) * 3u + k) : 0xFFFFFFFFu);
    world[k] = entity_point(d.valid ? d.entity : 0u, corner[k].position);
  }
  return d.valid && corner[0].valid && corner[1].valid && corner[2].valid;
}

PathHit hit_from_corners(uint entity, vec3 world[3], Vertex corner[3], uint material, vec2 b, float t) {
  PathHit h;
  const float b0 = 1.0 - b.x - b.y;
  h.position = world[0] * b0 + world[1] * b.x + world[2] * b.y;
  const vec3 n = corner[0].normal * b0 + corner[1].normal * b.x + corner[2].normal * b.y;
  const vec3 tangent = corner[0].tangent * b0 + corner[1].tangent * b.x + corner[2].tangent * b.y;
  h.normal = entity_normal(entity, n);
  h.tangent = entity_vector(entity, tangent);
  h.uv = corner[0].uv * b0 + corner[1].uv * b.x + corner[2].uv * b.y;
  const vec3 face = cross(world[1] - world[0], world[2] - world[0]);
  h.face = dot(face, face) > 0.0 ? normalize(face) : (dot(h.normal, h.normal) > 0.0 ? normalize(h.normal) : vec3(0, 1, 0));
  h.material = material;
  h.t = t;
  h.valid = true;
  return h;
}

// The surface a traced ray hit: TLAS instance `entity`, primitive `primitive` of its structure (64 per meshlet,
// in the order of the entity's instance records).
PathHit traced_hit(uint entity, uint primitive, vec2 b, float t) {
  PathHit h;
  h.valid = false;
  const bool known = entity < uint(entityWords.length()) / kEntityWords;
  const uint first = known ? entityWords[entity * kEntityWords + kEntityFirstInstance] : kNoRecord;
  const uint count = known ? entityWords[entity * kEntityWords + kEntityMeshletCount] : 0u;
  const uint meshlet = primitive / 64u;
  if (first == kNoRecord || meshlet >= count) return h;
  vec3 world[3];
  Vertex corner[3];
  uint material;
  if (!record_triangle(first + meshlet, primitive % 64u, world, corner, material)) return h;
  return hit_from_corners(entity, world, corner, material, b, t);
}

// The surface of a visibility-buffer texel (record << 6 | triangle) seen along `direction` from `origin`: the
// triangle is intersected with the ray (barycentrics clamped onto it at silhouettes).
PathHit visible_hit(uint texel, vec3 origin, vec3 direction) {
  PathHit h;
  h.valid = false;
  if (texel == 0xFFFFFFFFu) return h;
  vec3 world[3];
  Vertex corner[3];
  uint material;
  if (!record_triangle(texel >> 6u, texel & 63u, world, corner, material)) return h;
  const vec3 e1 = world[1] - world[0], e2 = world[2] - world[0];
  const vec3 pv = cross(direction, e2);
  const float det = dot(e1, pv);
  vec2 b = vec2(1.0 / 3.0);
  float t = 0.0;
  if (abs(det) > 1e-20) {
    const float inv = 1.0 / det;
    const vec3 s = origin - world[0];
    const vec3 qv = cross(s, e1);
    b = vec2(dot(s, pv), dot(direction, qv)) * inv;
    t = dot(e2, qv) * inv;
    b = clamp(b, 0.0, 1.0);
    if (b.x + b.y > 1.0) b /= b.x + b.y;
  }
  const DrawInstance d = read_instance(texel >> 6u);
  return hit_from_corners(d.entity, world, corner, material, b, t);
}

// The shaded surface of a hit seen along `direction`.
Surface hit_surface(PathHit h, vec3 direction) {
  return material_surface(read_material(h.material), h.uv, dot(h.normal, h.normal) > 0.0 ? h.normal : h.face,
                          h.tangent, dot(h.face, direction) < 0.0);
}

// A ray origin just off the surface, on the side of `direction`.
vec3 offset_origin(vec3 p, vec3 face, vec3 direction) {
  const float scale = max(1e-3, 1e-5 * max(max(abs(p.x), abs(p.y)), abs(p.z)));
  return p + face * (dot(face, direction) >= 0.0 ? scale : -scale);
}

// Light that the scene's lights send from surface `s` at `p` towards `v` (shadows traced).
vec3 direct_light(Surface s, vec3 p, vec3 face, vec3 v) {
  vec3 radiance = vec3(0.0);
#ifdef SC_LIGHTS
  const uint lights = light_total();
  for (uint i = 0u; i < lights; ++i) {
    vec3 l, intensity;
    float distance;
    bool shadows;
    if (!light_incidence(i, p, l, distance, intensity, shadows)) continue;
    const vec3 reflectance = surface_reflectance(s, v, l);
    if (reflectance == vec3(0.0)) continue;
    if (shadows && !trace_visible(offset_origin(p, face, l), l, distance)) continue;
    radiance += reflectance * intensity;
  }
#endif
  return radiance;
}

#endif  // QOR_HIT_COMMON_GLSL
