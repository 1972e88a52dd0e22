// Reference path tracer, closest hit: hands the distance, instance, primitive and barycentrics back.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_tracing : require
#include "reference_pt_payload.glsl"
layout(location = 0) rayPayloadInEXT ReferencePayload payload;
hitAttributeEXT vec2 attributes;
void main() {
  payload.t = gl_HitTEXT;
  payload.instance = uint(gl_InstanceID);
  payload.primitive = uint(gl_PrimitiveID);
  payload.barycentrics = attributes;
}
