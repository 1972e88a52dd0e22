// The tracing functions of the fast path tracer's compute shaders: ray queries against "_RTAS" (declared by
// the includer), closest hit with its instance, primitive and barycentrics, and plain visibility.
#ifndef QOR_FPT_TRACE_GLSL
#define QOR_FPT_TRACE_GLSL
bool trace_closest(vec3 origin, vec3 direction, out uint entity, out uint primitive, out vec2 barycentrics,
                   out float t) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT, 0xFF, origin, 0.0, direction, 1e30);
  while (rayQueryProceedEXT(query)) {
  }
  entity = 0u;
  primitive = 0u;
  barycentrics = vec2(0.0);
  t = 0.0;
  if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT) return false;
  entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
  primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, true));
  barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
  t = rayQueryGetIntersectionTEXT(query, true);
  return true;
}
bool trace_visible(vec3 origin, vec3 direction, float distance) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 0.0,
                        direction, distance);
  while (rayQueryProceedEXT(query)) {
  }
  return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT;
}
#endif
