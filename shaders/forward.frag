// Forward pass, fragment stage of batch BATCH (2 and 3 test the alpha cut-off): a metal-roughness surface
// (albedo, ARM and normal textures, emission) lit by the scene's lights with a GGX specular and a Lambert
// diffuse lobe, shadows from a ray query against "_RTAS", and image-based light from the frame's environment
// map: diffuse from its spherical harmonics, specular from its prefiltered map with the FGD table. Linear
// radiance out; exposure and tone mapping come later.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
#define RC_SCENE
#define RC_ENVMAP
#define RC_BINDLESS
#define RC_BINDLESS_CUBE
#include "render_common.glsl"
#include "ibl_common.glsl"
layout(set = 0, binding = 7) readonly buffer _LightBuffer { uint lightWords[]; };
layout(set = 0, binding = 9) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 10) uniform texture2D _FGDTexture;
layout(set = 0, binding = 11) uniform sampler _FGDSampler;
layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec2 inUv;
layout(location = 3) in vec3 inTangent;
layout(location = 4) flat in uint inMaterial;
layout(location = 5) in vec4 inColor;
layout(location = 0) out vec4 outColor;

float light_float(uint b, uint w) { return uintBitsToFloat(lightWords[b + w]); }
vec3 light_vec3(uint b, uint w) { return vec3(light_float(b, w), light_float(b, w + 1u), light_float(b, w + 2u)); }

// 1 when nothing lies between `origin` and `distance` along `direction`.
float visibility(vec3 origin, vec3 direction, float distance) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 1e-3,
                        direction, distance);
  while (rayQueryProceedEXT(query)) {
  }
  return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT ? 1.0 : 0.0;
}

float ggx_d(float nh, float a2) {
  const float d = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / (kPi * d * d);
}
float smith_visibility(float nv, float nl, float a2) {
  const float gv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
  const float gl = nv * sqrt(nl * nl * (1.0 - a2) + a2);
  return 0.5 / max(gv + gl, 1e-6);
}

void main() {
  const Material m = read_material(inMaterial);
  const vec2 uv = inUv * m.uvScale;
  vec4 albedo = m.albedo;
  if (has_slot(m.albedoSlot)) albedo *= sample_2d(m.albedoSlot, m.samplerSlot, uv);
#if BATCH >= 2
  if (albedo.a < m.cutOff) discard;
#endif
  float ao = 1.0, roughness = m.roughness, metalness = m.metalness;
  if (has_slot(m.armSlot)) {
    const vec3 arm = sample_2d(m.armSlot, m.samplerSlot, uv).rgb;
    ao = arm.r;
    roughness *= arm.g;
    metalness *= arm.b;
  }
  vec3 emission = m.emission;
  if (has_slot(m.emissionSlot)) emission *= sample_2d(m.emissionSlot, m.samplerSlot, uv).rgb;

  const vec3 toCamera = camera_position() - inWorld;
  const vec3 v = dot(toCamera, toCamera) > 0.0 ? normalize(toCamera) : vec3(0.0, 0.0, 1.0);
  vec3 geometric = dot(inNormal, inNormal) > 0.0 ? normalize(inNormal) : vec3(0.0, 1.0, 0.0);
  // Two-sided surfaces seen from behind are shaded from the side the camera sees.
  if (!gl_FrontFacing) geometric = -geometric;
  vec3 n = geometric;
  if (has_slot(m.normalSlot) && dot(inTangent, inTangent) > 0.0) {
    const vec3 t = normalize(inTangent - geometric * dot(geometric, inTangent));
    const vec3 b = cross(geometric, t);
    const vec3 tangentSpace = sample_2d(m.normalSlot, m.samplerSlot, uv).xyz * 2.0 - 1.0;
    const vec3 mapped = tangentSpace.x * t + tangentSpace.y * b + tangentSpace.z * geometric;
    if (dot(mapped, mapped) > 0.0) n = normalize(mapped);
  }
  roughness = clamp(roughness, 0.03, 1.0);
  const float a2 = roughness * roughness * roughness * roughness;
  const vec3 diffuseColor = albedo.rgb * (1.0 - metalness);
  const vec3 f0 = mix(vec3(0.04), albedo.rgb, metalness);
  const float nv = max(dot(n, v), 1e-4);
  const vec3 origin = inWorld + geometric * 1e-3;

  vec3 radiance = emission;
  const uint lights = min(globals.lightCount, uint(lightWords.length()) / kLightWords);
  for (uint i = 0u; i < lights; ++i) {
    const uint b = i * kLightWords;
    const uint flags = lightWords[b];
    const uint type = flags & 7u;
    if (type > 2u) continue;
    vec3 l;
    float attenuation = 1.0, distance = 1e4;
    if (type == 0u) {
      l = light_vec3(b, 4u);
    } else {
      const vec3 toLight = light_vec3(b, 7u) - inWorld;
      distance = length(toLight);
      if (distance <= 0.0) continue;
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
    if (dot(l, l) <= 0.0) continue;
    l = normalize(l);
    const float nl = dot(n, l);
    if (nl <= 0.0 || attenuation <= 0.0 || dot(geometric, l) <= 0.0) continue;
    if ((flags & 8u) != 0u) attenuation *= visibility(origin, l, distance);
    if (attenuation <= 0.0) continue;
    const vec3 h = normalize(l + v);
    const float nh = max(dot(n, h), 0.0), vh = max(dot(v, h), 0.0);
    const vec3 f = f0 + (1.0 - f0) * pow(1.0 - vh, 5.0);
    const vec3 specular = f * (ggx_d(nh, a2) * smith_visibility(nv, nl, a2));
    const vec3 diffuse = (1.0 - f) * diffuseColor / kPi;
    radiance += (diffuse + specular) * light_vec3(b, 1u) * (nl * attenuation);
  }

  const EnvironmentMap e = read_environment_map();
  if (e.valid) {
    const vec3 scale = e.multiplier * e.tint;
    const vec2 fgd = textureLod(sampler2D(_FGDTexture, _FGDSampler), vec2(nv, roughness), 0.0).rg;
    const vec3 specularWeight = f0 * fgd.x + fgd.y;
    radiance += diffuseColor * ibl_sh_irradiance_over_pi(e.sh, environment_direction(e, n)) * scale * ao;
    if (has_slot(e.prefilteredSlot)) {
      const vec3 r = environment_direction(e, reflect(-v, n));
      const vec3 prefiltered = sample_2d_lod(e.prefilteredSlot, e.samplerSlot, ibl_direction_to_uv(r),
                                             ibl_roughness_level(roughness)).rgb;
      radiance += prefiltered * specularWeight * scale * ao;
    }
  }
  outColor = vec4(max(radiance, vec3(0.0)), 1.0);
}
