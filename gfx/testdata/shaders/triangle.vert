// Test vertex shader: the three corners of a triangle come from push constants (clip space, z = depth).
#version 460
layout(push_constant) uniform Constants { vec4 corners[3]; vec4 color; } pc;
void main() { gl_Position = pc.corners[gl_VertexIndex % 3]; }
