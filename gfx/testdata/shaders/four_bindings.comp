// Test shader with four named bindings: _OutputBufferRW[i] = _InputBufferA[i] + _InputBufferB[i] * scale + bias.
#version 460
layout(local_size_x = 64) in;
layout(push_constant) uniform Constants { uint count; } pc;
layout(set = 0, binding = 0) readonly buffer _InputBufferA { uint values[]; } inputA;
layout(set = 0, binding = 1) readonly buffer _InputBufferB { uint values[]; } inputB;
layout(set = 0, binding = 2) uniform Block_ParamsCB { uint scale; uint bias; } params;
layout(set = 0, binding = 3) buffer _OutputBufferRW { uint values[]; } outputBuffer;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i < pc.count) outputBuffer.values[i] = inputA.values[i] + inputB.values[i] * params.scale + params.bias;
}
