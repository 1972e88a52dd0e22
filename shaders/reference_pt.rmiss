// Reference path tracer, miss: the ray left the scene (distance -1).
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_tracing : require
#include "reference_pt_payload.glsl"
layout(location = 0) rayPayloadInEXT ReferencePayload payload;
void main() { payload.t = -1.0; }
