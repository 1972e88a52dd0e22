// Forward pass, fragment stage of batch BATCH (2 and 3 test the alpha cut-off): a metal-roughness surface
// (albedo, ARM and normal textures, emission) lit by the scene's lights with a GGX specular and a Lambert
// diffuse lobe, shadows from a ray query against "_RTAS", and image-based light from the frame's environment
// map: diffuse from its spherical harmonics, specular from its prefiltered map with the FGD table. Linear
// radiance out; exposure and tone mapping come later.
// With DEFERRED_SHADOW (single-sampled frames) the shadow ray of the first shadow-casting light that reaches
// the fragment is not traced here: the fragment hands on that light's share and its ray, and the shadow pass
// traces one ray per pixel of the final surface (a fragment of a triangle smaller than a pixel would pay a
// whole traversal for one lit pixel). Target 0: the radiance without that share and the ray direction's
// octahedral x; target 1: the share and the ray's length (0: no ray); target 2: the ray origin and the
// direction's octahedral y. With ONE_SHADOWED_LIGHT as well (for scenes where at most one light casts
// shadows) the fragment stage holds no ray query at all.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
#define RC_SCENE
#define RC_ENVMAP
#define RC_BINDLESS
#define RC_BINDLESS_CUBE
#include "render_common.glsl"
#include "ibl_common.glsl"
#define SC_LIGHTS
#include "shading_common.glsl"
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
#ifdef DEFERRED_SHADOW
#include "gbuffer_common.glsl"
layout(location = 1) out vec4 outShadowedLight;
layout(location = 2) out vec4 outShadowRay;
#endif

#ifndef ONE_SHADOWED_LIGHT
// 1 when nothing lies between `origin` and `distance` along `direction`.
float visibility(vec3 origin, vec3 direction, float distance) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 1e-3,
                        direction, distance);
  while (rayQueryProceedEXT(query)) {
  }
  return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT ? 1.0 : 0.0;
}
#endif

void main() {
  const Material m = read_material(inMaterial);
  const Surface surface = material_surface(m, inUv, inNormal, inTangent, gl_FrontFacing);
#if BATCH >= 2
  if (surface.albedo.a < m.cutOff) discard;
#endif
  const vec3 toCamera = camera_position() - inWorld;
  const vec3 v = dot(toCamera, toCamera) > 0.0 ? normalize(toCamera) : vec3(0.0, 0.0, 1.0);
  const vec3 n = surface.n;
  const float roughness = surface.roughness;
  const vec3 diffuseColor = surface_diffuse_color(surface);
  const vec3 f0 = surface_f0(surface);
  const float nv = max(dot(n, v), 1e-4);
  const vec3 origin = inWorld + surface.geometric * 1e-3;

  vec3 radiance = surface.emission;
#ifdef DEFERRED_SHADOW
  vec3 deferredShare = vec3(0.0), deferredDirection = vec3(0.0, 0.0, 1.0);
  float deferredDistance = 0.0;
#endif
  const uint lights = light_total();
  for (uint i = 0u; i < lights; ++i) {
    vec3 l, intensity;
    float distance;
    bool shadows;
    if (!light_incidence(i, inWorld, l, distance, intensity, shadows)) continue;
    const vec3 reflectance = surface_reflectance(surface, v, l);
    if (reflectance == vec3(0.0)) continue;
#ifdef DEFERRED_SHADOW
    if (shadows && deferredDistance == 0.0 && distance > 0.0) {
      deferredShare = reflectance * intensity;
      deferredDirection = l;
      deferredDistance = distance;
      continue;
    }
#endif
#ifndef ONE_SHADOWED_LIGHT
    if (shadows && visibility(origin, l, distance) <= 0.0) continue;
#endif
    radiance += reflectance * intensity;
  }

  const EnvironmentMap e = read_environment_map();
  if (e.valid) {
    const float ao = surface.ao;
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
#ifdef DEFERRED_SHADOW
  const vec2 direction = octahedral_encode(deferredDirection);
  outColor = vec4(radiance, direction.x);
  outShadowedLight = vec4(deferredShare, deferredDistance);
  outShadowRay = vec4(origin, direction.y);
#else
  outColor = vec4(max(radiance, vec3(0.0)), 1.0);
#endif
}
