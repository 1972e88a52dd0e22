// Test shader: the closest hit reports its instance's index + 1.
#version 460
#extension GL_EXT_ray_tracing : require
layout(location = 0) rayPayloadInEXT uint hitValue;
void main() { hitValue = uint(gl_InstanceID) + 1u; }
