// Classification, step 4: one group per 32 instance records; each record's marked triangles (from the count
// pass's triangle masks) are written into its batch's part of the triangle list as record << 6 | triangle,
// at its group's first position plus the triangles of the group's earlier records of that batch (in record
// and triangle order, so the list is the same every frame). A position past the part the draw covers (the
// draw was clamped to what the list holds) is not written.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "classify_common.glsl"
layout(local_size_x = 32) in;
layout(set = 0, binding = 0) uniform Block_GlobalCB {
  uint cameraSlot, lightCount, entityCount, instanceCount, globalFlags, debugView;
  int envMapIndex;
  float exposureScale, width, height, invWidth, invHeight;
} globals;
layout(set = 0, binding = 1) readonly buffer _InstanceBuffer { uint instanceWords[]; };
layout(set = 0, binding = 2) readonly buffer _ClassificationBufferRW { uint classification[]; };
layout(set = 0, binding = 3) buffer _IndirectionBufferRW { uint indirection[]; };
layout(set = 0, binding = 4) readonly buffer _IndDrawBuffRW { uint drawWords[]; };
layout(set = 0, binding = 5) readonly buffer _TriangleMaskBufferRW { uvec2 triangleMasks[]; };
shared uint batches[kGroupSize];
shared uint counts[kGroupSize];
void main() {
  const uint lid = gl_LocalInvocationID.x;
  const uint records = min(globals.instanceCount, uint(instanceWords.length()) / kInstanceWordsC);
  const uint i = gl_WorkGroupID.x * kGroupSize + lid;
  uint own = kBatches;  // past the records: in no batch
  uvec2 mask = uvec2(0u);
  if (i < records && i < uint(triangleMasks.length())) {
    own = batch_of(instanceWords[i * kInstanceWordsC + 3u]);
    mask = triangleMasks[i];
  }
  batches[lid] = own;
  counts[lid] = uint(bitCount(mask.x) + bitCount(mask.y));
  barrier();
  const uint b = own;
  if (b >= kBatches || (mask.x | mask.y) == 0u) return;
  uint rank = 0u;
  for (uint k = 0u; k < lid; ++k) rank += batches[k] == b ? counts[k] : 0u;
  const uint slot = kBatches + gl_WorkGroupID.x * kBatches + b;
  if (slot >= uint(classification.length()) || b * 4u + 2u >= uint(drawWords.length())) return;
  uint position = classification[slot] + rank;
  const uint end = (drawWords[b * 4u + 2u] + drawWords[b * 4u]) / 3u;
  const uint listLength = uint(indirection.length());
  for (uint t = 0u; t < 64u; ++t) {
    const bool marked = ((t < 32u ? mask.x >> t : mask.y >> (t - 32u)) & 1u) != 0u;
    if (!marked) continue;
    if (position < end && position < listLength) indirection[position] = i << 6u | t;
    ++position;
  }
}
