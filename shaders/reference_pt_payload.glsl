// The payload the reference path tracer's shaders share: the hit distance (negative on a miss), the TLAS
// instance, the primitive and the barycentrics of the hit.
#ifndef QOR_REFERENCE_PT_PAYLOAD_GLSL
#define QOR_REFERENCE_PT_PAYLOAD_GLSL
struct ReferencePayload {
  float t;
  uint instance;
  uint primitive;
  vec2 barycentrics;
};
#endif
