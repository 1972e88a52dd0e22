// Test shader: evaluates the shared LDBN lookup for a list of queries (pixel u, v, sample, dimension; four
// words each) and writes one float per query into _ResultBufferRW. Push constants: the query count.
#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Constants { uint count; } pc;
layout(set = 0, binding = 0) readonly buffer _QueryBuffer { uvec4 queries[]; };
layout(set = 0, binding = 1) buffer _ResultBufferRW { float results[]; };
#define LDBN_BINDING 2
#include "../../../shaders/ldbn.glsl"
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= pc.count) return;
  const uvec4 q = queries[i];
  results[i] = ldbn_sample(q.xy, q.z, q.w);
}
