// Surface shading shared by the forward shader and both path tracers: the metal-roughness surface of a
// material record (its albedo, ARM, normal and emission textures applied), the incidence of one light record
// at a point ("_LightBuffer" words) and the Lambert-plus-GGX reflectance towards the viewer. Shadows are the
// caller's: it decides how to ask the acceleration structure.
// Needs RC_SCENE before render_common.glsl (and RC_BINDLESS for the material textures). The includer defines SC_LIGHTS to declare the light
// buffer (binding 7) and SC_EXPLICIT_LOD where implicit derivatives do not exist (compute, ray tracing).
#ifndef QOR_SHADING_COMMON_GLSL
#define QOR_SHADING_COMMON_GLSL

#ifdef SC_LIGHTS
layout(set = 0, binding = 7) readonly buffer _LightBuffer { uint lightWords[]; };
float light_float(uint b, uint w) { return uintBitsToFloat(lightWords[b + w]); }
vec3 light_vec3(uint b, uint w) { return vec3(light_float(b, w), light_float(b, w + 1u), light_float(b, w + 2u)); }
// The lights the constants name that the buffer holds.
uint light_total() { return min(globals.lightCount, uint(lightWords.length()) / kLightWords); }

// Light i as seen from `p`: its direction `l` (towards the light), distance (1e4 for directional light), the
// radiance scale it delivers (colour times falloff) and whether it casts shadows. False when it lights nothing.
bool light_incidence(uint i, vec3 p, out vec3 l, out float distance, out vec3 intensity, out bool shadows) {
  const uint b = i * kLightWords;
  const uint flags = lightWords[b];
  const uint type = flags & 7u;
  l = vec3(0.0, 1.0, 0.0);
  distance = 1e4;
  intensity = vec3(0.0);
  shadows = (flags & 8u) != 0u;
  if (type > 2u) return false;
  float attenuation = 1.0;
  if (type == 0u) {
    l = light_vec3(b, 4u);
  } else {
    const vec3 toLight = light_vec3(b, 7u) - p;
    distance = length(toLight);
    if (!(distance > 0.0)) return false;
    l = toLight / distance;
    const float range = light_float(b, 10u);
    attenuation = 1.0 / max(distance * distance, 1e-4);
    if (range > 0.0) {
      const float r = clamp(1.0 - pow(distance / range, 4.0), 0.0, 1.0);
      attenuation *= r * r;
    }
    if (type == 2u) {
      const float cosOuter = cos(light_float(b, 12u)), cosInner = cos(light_float(b, 11u));
      const float c = dot(-l, normalize(light_vec3(b, 4u)));
      attenuation *= smoothstep(cosOuter, max(cosInner, cosOuter + 1e-4), c);
    }
  }
  if (!(dot(l, l) > 0.0) || !(attenuation > 0.0)) return false;
  l = normalize(l);
  intensity = light_vec3(b, 1u) * attenuation;
  return true;
}
#endif  // SC_LIGHTS

float ggx_d(float nh, float a2) {
  const float d = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / (kPi * d * d);
}
float smith_visibility(float nv, float nl, float a2) {
  const float gv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
  const float gl = nv * sqrt(nl * nl * (1.0 - a2) + a2);
  return 0.5 / max(gv + gl, 1e-6);
}

struct Surface {
  vec4 albedo;      // base colour and alpha (textures applied)
  vec3 emission;
  float roughness;  // clamped to [0.03, 1]
  float metalness;
  float ao;
  vec3 n;           // shading normal (normal map applied)
  vec3 geometric;   // interpolated normal, turned to the viewer's side for two-sided surfaces
};

#ifndef RC_BINDLESS
// Without the bindless lists a material is its record's factors alone.
bool has_slot(uint slot) { return false; }
#endif
vec4 material_texture(uint slot, uint samplerSlot, vec2 uv) {
#ifndef RC_BINDLESS
  return vec4(1.0);
#elif defined(SC_EXPLICIT_LOD)
  return sample_2d_lod(slot, samplerSlot, uv, 0.0);
#else
  return sample_2d(slot, samplerSlot, uv);
#endif
}

// The surface of material `m` at texture coordinate `uv` with the interpolated normal and tangent; `facing`
// false when the viewer sees the back of the triangle.
Surface material_surface(Material m, vec2 uvIn, vec3 normal, vec3 tangent, bool facing) {
  Surface s;
  const vec2 uv = uvIn * m.uvScale;
  s.albedo = m.albedo;
  if (has_slot(m.albedoSlot)) s.albedo *= material_texture(m.albedoSlot, m.samplerSlot, uv);
  s.ao = 1.0;
  s.roughness = m.roughness;
  s.metalness = m.metalness;
  if (has_slot(m.armSlot)) {
    const vec3 arm = material_texture(m.armSlot, m.samplerSlot, uv).rgb;
    s.ao = arm.r;
    s.roughness *= arm.g;
    s.metalness *= arm.b;
  }
  s.emission = m.emission;
  if (has_slot(m.emissionSlot)) s.emission *= material_texture(m.emissionSlot, m.samplerSlot, uv).rgb;
  vec3 geometric = dot(normal, normal) > 0.0 ? normalize(normal) : vec3(0.0, 1.0, 0.0);
  if (!facing) geometric = -geometric;
  s.geometric = geometric;
  s.n = geometric;
  if (has_slot(m.normalSlot) && dot(tangent, tangent) > 0.0) {
    const vec3 t = tangent - geometric * dot(geometric, tangent);
    if (dot(t, t) > 0.0) {
      const vec3 tn = normalize(t);
      const vec3 b = cross(geometric, tn);
      const vec3 ts = material_texture(m.normalSlot, m.samplerSlot, uv).xyz * 2.0 - 1.0;
      const vec3 mapped = ts.x * tn + ts.y * b + ts.z * geometric;
      if (dot(mapped, mapped) > 0.0) s.n = normalize(mapped);
    }
  }
  s.roughness = clamp(s.roughness, 0.03, 1.0);
  s.metalness = clamp(s.metalness, 0.0, 1.0);
  return s;
}

vec3 surface_diffuse_color(Surface s) { return s.albedo.rgb * (1.0 - s.metalness); }
vec3 surface_f0(Surface s) { return mix(vec3(0.04), s.albedo.rgb, s.metalness); }

// Reflected radiance per unit incident radiance from `l` towards `v`, cosine included: Lambert diffuse plus a
// GGX specular lobe with Schlick's Fresnel. Zero below the surface.
vec3 surface_reflectance(Surface s, vec3 v, vec3 l) {
  const float nl = dot(s.n, l);
  if (nl <= 0.0 || dot(s.geometric, l) <= 0.0) return vec3(0.0);
  const float a2 = s.roughness * s.roughness * s.roughness * s.roughness;
  const float nv = max(dot(s.n, v), 1e-4);
  const vec3 h = normalize(l + v);
  const float nh = max(dot(s.n, h), 0.0), vh = max(dot(v, h), 0.0);
  const vec3 f0 = surface_f0(s);
  const vec3 f = f0 + (1.0 - f0) * pow(1.0 - vh, 5.0);
  const vec3 specular = f * (ggx_d(nh, a2) * smith_visibility(nv, nl, a2));
  const vec3 diffuse = (1.0 - f) * surface_diffuse_color(s) / kPi;
  return (diffuse + specular) * nl;
}

#endif  // QOR_SHADING_COMMON_GLSL
