// Classification, step 1: the four batch totals back to 0.
#version 460
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer _ClassificationBufferRW { uint classification[]; };
void main() {
  if (gl_LocalInvocationID.x < uint(classification.length())) classification[gl_LocalInvocationID.x] = 0u;
}
