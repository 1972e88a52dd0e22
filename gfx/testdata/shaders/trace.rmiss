// Test shader: a ray that hits nothing leaves 0.
#version 460
#extension GL_EXT_ray_tracing : require
layout(location = 0) rayPayloadInEXT uint hitValue;
void main() { hitValue = 0u; }
