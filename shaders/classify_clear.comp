// Classification, step 1: the four batch totals (and the first group counts, which the count pass writes
// again) back to 0. Bound to the indirect-draw buffer instead, it zeroes the four draws, which is what the
// pass records when it cannot classify.
#version 460
layout(local_size_x = 16) in;
layout(set = 0, binding = 0) buffer _ClassificationBufferRW { uint classification[]; };
void main() {
  if (gl_LocalInvocationID.x < uint(classification.length())) classification[gl_LocalInvocationID.x] = 0u;
}
