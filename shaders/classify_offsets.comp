// Classification, step 3 (one group): the indirect draw of each batch (three vertices per listed triangle,
// one instance, starting at the batch's part of the triangle list) and each group's first list position per
// batch.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "classify_common.glsl"
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer _ClassificationBufferRW { uint classification[]; };
layout(set = 0, binding = 1) buffer _IndDrawBuffRW { uint drawWords[]; };
layout(set = 0, binding = 2) buffer _IndirectionBufferRW { uint indirection[]; };
void main() {
  const uint b = gl_LocalInvocationID.x;
  if (uint(classification.length()) < kBatches) return;
  uint first = 0u;
  for (uint k = 0u; k < b; ++k) first += classification[k];
  const uint listLength = uint(indirection.length());
  // Never more triangles than the list holds.
  const uint count = min(classification[b], listLength > first ? listLength - first : 0u);
  if (4u * b + 3u < uint(drawWords.length())) {
    drawWords[4u * b] = 3u * count;
    drawWords[4u * b + 1u] = 1u;
    drawWords[4u * b + 2u] = 3u * min(first, listLength);
    drawWords[4u * b + 3u] = 0u;
  }
  const uint groups = (uint(classification.length()) - kBatches) / kBatches;
  uint position = first;
  for (uint g = 0u; g < groups; ++g) {
    const uint slot = kBatches + g * kBatches + b;
    const uint n = classification[slot];
    classification[slot] = position;
    position += n;
  }
}
