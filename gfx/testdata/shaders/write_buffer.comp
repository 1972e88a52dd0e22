// Test shader: writes _OutputBufferRW[i] = base + i * step for i < count (push constants).
#version 460
layout(local_size_x = 64) in;
layout(push_constant) uniform Constants { uint count; uint base; uint step; } pc;
layout(set = 0, binding = 0) buffer _OutputBufferRW { uint values[]; } outputBuffer;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i < pc.count) outputBuffer.values[i] = pc.base + i * pc.step;
}
