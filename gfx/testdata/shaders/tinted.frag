// Test fragment shader with resources: the push-constant colour times _TintCB.tint, and _TintBuffer read too
// (its first word, 0 in the tests, is added to alpha).
#version 460
layout(push_constant) uniform Constants { vec4 corners[3]; vec4 color; } pc;
layout(set = 0, binding = 0) uniform Block_TintCB { vec4 tint; } tint;
layout(set = 0, binding = 1) readonly buffer _TintBuffer { float values[]; } tintBuffer;
layout(location = 0) out vec4 outColor;
void main() { outColor = pc.color * tint.tint + vec4(0, 0, 0, tintBuffer.values[0]); }
