// Classification, step 4: one group per 32 instance records; each record is written into its batch's part of
// the indirection list at its group's first position plus its rank among the group's records of that batch
// (in record order, so the lists are the same every frame). Instances the count pass left out are left out here
// too: read from the group's kept-record bits, or, in a scene too large for them, from the same view test.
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
#include "classify_cull.glsl"
shared uint batches[kGroupSize];
void main() {
  const uint lid = gl_LocalInvocationID.x;
  const uint records = min(globals.instanceCount, uint(instanceWords.length()) / kInstanceWordsC);
  const uint i = gl_WorkGroupID.x * kGroupSize + lid;
  const bool packed = records < kPackedRecords;
  const uint groupBase = kBatches + gl_WorkGroupID.x * kBatches;
  uint own = kBatches;  // past the records or left out by the count pass: in no batch
  if (i < records) {
    own = batch_of(instanceWords[i * kInstanceWordsC + 3u]);
    const uint keptSlot = groupBase + lid / 8u;
    const bool kept = packed ? keptSlot < uint(classification.length()) &&
                                   ((classification[keptSlot] >> (24u + lid % 8u)) & 1u) != 0u
                             : !instance_culled(i, own);
    if (!kept) own = kBatches;
  }
  batches[lid] = own;
  barrier();
  const uint b = batches[lid];
  if (b >= kBatches) return;
  uint rank = 0u;
  for (uint k = 0u; k < lid; ++k) rank += batches[k] == b ? 1u : 0u;
  const uint slot = groupBase + b;
  if (slot >= uint(classification.length())) return;
  const uint position = (classification[slot] & (packed ? kPositionBits : 0xFFFFFFFFu)) + rank;
  // The draw of the batch was clamped to what the list holds; a position past its part is not written.
  uint first = 0u;
  for (uint k = 0u; k < b; ++k) first += k * 4u + 1u < uint(drawWords.length()) ? drawWords[k * 4u + 1u] : 0u;
  const uint drawn = b * 4u + 1u < uint(drawWords.length()) ? drawWords[b * 4u + 1u] : 0u;
  const uint listLength = uint(indirection.length()) >= kBatches ? uint(indirection.length()) - kBatches : 0u;
  if (position < first + drawn && position < listLength) indirection[position] = i;
}
