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
  Material m;      // the material record
  float t;         // distance along the ray
  bool valid;
};

// An entity's transforms, read once: rows of the world matrix (row vectors, translation last) and rows of the
// inverse, whose transpose carries normals.
struct EntityFrame {
  vec3 row0, row1, row2, translation;
  vec3 inverse0, inverse1, inverse2;
};
vec3 entity_row(uint base) {
  return vec3(uintBitsToFloat(entityWords[base]), uintBitsToFloat(entityWords[base + 1u]),
              uintBitsToFloat(entityWords[base + 2u]));
}
// With `world` false only the inverse (for normals) is read and the world rows are zero.
EntityFrame read_entity_frame(uint entity, bool world) {
  const uint b = entity * kEntityWords;
  EntityFrame f;
  f.row0 = world ? entity_row(b + kEntityWorld) : vec3(0.0);
  f.row1 = world ? entity_row(b + kEntityWorld + 4u) : vec3(0.0);
  f.row2 = world ? entity_row(b + kEntityWorld + 8u) : vec3(0.0);
  f.translation = world ? entity_row(b + kEntityWorld + 12u) : vec3(0.0);
  f.inverse0 = entity_row(b + kEntityWorldInverse);
  f.inverse1 = entity_row(b + kEntityWorldInverse + 4u);
  f.inverse2 = entity_row(b + kEntityWorldInverse + 8u);
  return f;
}
vec3 frame_vector(EntityFrame f, vec3 v) { return v.x * f.row0 + v.y * f.row1 + v.z * f.row2; }
vec3 frame_point(EntityFrame f, vec3 p) { return frame_vector(f, p) + f.translation; }
vec3 frame_normal(EntityFrame f, vec3 n) { return vec3(dot(f.inverse0, n), dot(f.inverse1, n), dot(f.inverse2, n)); }

// What a hit needs of its vertices beyond position and normal: texture coordinates when the material has a
// texture, tangents when it has a normal map.
struct VertexNeeds {
  bool uv;
  bool tangent;
};
VertexNeeds material_needs(Material m) {
  VertexNeeds n;
  n.tangent = m.normalSlot < kBindlessSlots;
  n.uv = n.tangent || m.albedoSlot < kBindlessSlots || m.armSlot < kBindlessSlots || m.emissionSlot < kBindlessSlots;
  return n;
}
// One vertex with only what the hit needs read (the rest zero).
Vertex read_vertex_for(uint index, VertexNeeds needs) {
  Vertex v;
  v.valid = index < uint(vertexFloats.length()) / kVertexFloats;
  const uint b = v.valid ? index * kVertexFloats : 0u;
  v.position = vec3(0.0);
  v.normal = vec3(0.0);
  v.uv = vec2(0.0);
  v.tangent = vec3(0.0);
  v.color = vec4(1.0);
  if (!v.valid) return v;
  v.position = vec3(vertexFloats[b], vertexFloats[b + 1u], vertexFloats[b + 2u]);
  v.normal = vec3(vertexFloats[b + 3u], vertexFloats[b + 4u], vertexFloats[b + 5u]);
  if (needs.uv) v.uv = vec2(vertexFloats[b + 6u], vertexFloats[b + 7u]);
  if (needs.tangent) v.tangent = vec3(vertexFloats[b + 8u], vertexFloats[b + 9u], vertexFloats[b + 10u]);
  return v;
}

// Object-space corners of triangle `triangle` of instance record `record`, with its entity and material.
bool record_triangle(uint record, uint triangle, out Vertex corner[3], out uint entity, out uint material,
                     out Material m, out VertexNeeds needs) {
  const DrawInstance d = read_instance(record);
  material = d.material;
  entity = d.valid ? d.entity : 0u;
  m = read_material(material);
  needs = material_needs(m);
  for (uint k = 0u; k < 3u; ++k)
    corner[k] = read_vertex_for(d.valid ? meshlet_vertex(d.meshlet, min(triangle, 63u) * 3u + k) : 0xFFFFFFFFu, needs);
  return d.valid && corner[0].valid && corner[1].valid && corner[2].valid;
}

// The hit at barycentrics `b` of the corners, at world position `position`.
PathHit hit_from_corners(EntityFrame f, Vertex corner[3], uint material, Material m, VertexNeeds needs, vec2 b,
                         vec3 position, float t) {
  PathHit h;
  const float b0 = 1.0 - b.x - b.y;
  h.position = position;
  h.normal = frame_normal(f, corner[0].normal * b0 + corner[1].normal * b.x + corner[2].normal * b.y);
  h.tangent = needs.tangent
                  ? frame_vector(f, corner[0].tangent * b0 + corner[1].tangent * b.x + corner[2].tangent * b.y)
                  : vec3(0.0);
  h.uv = corner[0].uv * b0 + corner[1].uv * b.x + corner[2].uv * b.y;
  const vec3 face = frame_normal(f, cross(corner[1].position - corner[0].position, corner[2].position - corner[0].position));
  h.face = dot(face, face) > 0.0 ? normalize(face) : (dot(h.normal, h.normal) > 0.0 ? normalize(h.normal) : vec3(0, 1, 0));
  h.material = material;
  h.m = m;
  h.t = t;
  h.valid = true;
  return h;
}

// The record and triangle that TLAS instance `entity`'s primitive `primitive` names (64 per meshlet, in the
// order of the entity's instance records); false when the entity or meshlet is unknown.
bool traced_record(uint entity, uint primitive, out uint record, out uint triangle) {
  const bool known = entity < uint(entityWords.length()) / kEntityWords;
  const uint first = known ? entityWords[entity * kEntityWords + kEntityFirstInstance] : kNoRecord;
  const uint count = known ? entityWords[entity * kEntityWords + kEntityMeshletCount] : 0u;
  const uint meshlet = primitive / 64u;
  record = first + meshlet;
  triangle = primitive % 64u;
  return first != kNoRecord && meshlet < count;
}

// The surface of triangle `triangle` of instance record `record` met by the ray (`origin`, `direction`). A
// visibility texel (`seen`) has no barycentrics: the triangle is intersected with the ray (clamped onto it at
// silhouettes) and the record's entity places it. A traced hit gives barycentrics `b` at distance `t`, and its
// TLAS instance `entity` places it. visible_hit and traced_hit below are its two uses; a shader that builds
// both kinds in one loop calls it once, so that its code exists once.
PathHit record_hit(uint record, uint triangle, bool seen, uint entity, vec2 b, vec3 origin, vec3 direction,
                   float t) {
  PathHit h;
  h.valid = false;
  Vertex corner[3];
  uint recordEntity, material;
  Material m;
  VertexNeeds needs;
  if (!record_triangle(record, triangle, corner, recordEntity, material, m, needs)) return h;
  const EntityFrame f = read_entity_frame(seen ? recordEntity : entity, seen || needs.tangent);
  vec3 position = origin + direction * t;
  if (seen) {
    const vec3 w0 = frame_point(f, corner[0].position);
    const vec3 e1 = frame_vector(f, corner[1].position - corner[0].position);
    const vec3 e2 = frame_vector(f, corner[2].position - corner[0].position);
    const vec3 pv = cross(direction, e2);
    const float det = dot(e1, pv);
    b = vec2(1.0 / 3.0);
    t = 0.0;
    if (abs(det) > 1e-20) {
      const float inv = 1.0 / det;
      const vec3 s = origin - w0;
      const vec3 qv = cross(s, e1);
      b = vec2(dot(s, pv), dot(direction, qv)) * inv;
      t = dot(e2, qv) * inv;
      b = clamp(b, 0.0, 1.0);
      if (b.x + b.y > 1.0) b /= b.x + b.y;
    }
    position = w0 + e1 * b.x + e2 * b.y;
  }
  return hit_from_corners(f, corner, material, m, needs, b, position, t);
}

// The surface a traced ray (`origin`, `direction`) hit at distance t: TLAS instance `entity`, primitive
// `primitive` of its structure.
PathHit traced_hit(uint entity, uint primitive, vec2 b, vec3 origin, vec3 direction, float t) {
  uint record, triangle;
  if (!traced_record(entity, primitive, record, triangle)) {
    PathHit h;
    h.valid = false;
    return h;
  }
  return record_hit(record, triangle, false, entity, b, origin, direction, t);
}

// The surface of a visibility-buffer texel (record << 6 | triangle) seen along `direction` from `origin`.
PathHit visible_hit(uint texel, vec3 origin, vec3 direction) {
  if (texel == 0xFFFFFFFFu) {
    PathHit h;
    h.valid = false;
    return h;
  }
  return record_hit(texel >> 6u, texel & 63u, true, 0u, vec2(0.0), origin, direction, 0.0);
}

// The shaded surface of a hit seen along `direction`.
Surface hit_surface(PathHit h, vec3 direction) {
  return material_surface(h.m, h.uv, dot(h.normal, h.normal) > 0.0 ? h.normal : h.face,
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
