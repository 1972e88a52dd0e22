// The tracing of the fast path tracer's compute shaders: one ray query against "_RTAS" (declared by the
// includer), either to the closest hit (instance, primitive, barycentrics and distance) or, for a shadow ray,
// to any hit. trace_closest and trace_visible are the two forms the shared path code asks of an includer.
#ifndef QOR_FPT_TRACE_GLSL
#define QOR_FPT_TRACE_GLSL
// True when the ray meets geometry before `tMax`; `anyHit` stops at the first hit found (a shadow ray, whose
// hit is not reported).
bool trace_ray(vec3 origin, vec3 direction, float tMax, bool anyHit, out uint entity, out uint primitive,
               out vec2 barycentrics, out float t) {
  rayQueryEXT query;
  const uint flags = anyHit ? gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT : gl_RayFlagsOpaqueEXT;
  rayQueryInitializeEXT(query, _RTAS, flags, 0xFF, origin, 0.0, direction, tMax);
  while (rayQueryProceedEXT(query)) {
  }
  entity = 0u;
  primitive = 0u;
  barycentrics = vec2(0.0);
  t = 0.0;
  if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT) return false;
  if (anyHit) return true;
  entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
  primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, true));
  barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
  t = rayQueryGetIntersectionTEXT(query, true);
  return true;
}
bool trace_closest(vec3 origin, vec3 direction, out uint entity, out uint primitive, out vec2 barycentrics,
                   out float t) {
  return trace_ray(origin, direction, 1e30, false, entity, primitive, barycentrics, t);
}
bool trace_visible(vec3 origin, vec3 direction, float distance) {
  uint entity, primitive;
  vec2 barycentrics;
  float t;
  return !trace_ray(origin, direction, distance, true, entity, primitive, barycentrics, t);
}
#endif
