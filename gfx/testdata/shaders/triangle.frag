// Test fragment shader: the push-constant colour.
#version 460
layout(push_constant) uniform Constants { vec4 corners[3]; vec4 color; } pc;
layout(location = 0) out vec4 outColor;
void main() { outColor = pc.color; }
