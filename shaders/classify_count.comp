// Classification, step 2: one group per 32 instance records; each group writes its count per batch and adds
// them to the totals. Instances that give no fragment in the view (classify_cull.glsl) are not counted.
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
layout(set = 0, binding = 2) buffer _ClassificationBufferRW { uint classification[]; };
#include "classify_cull.glsl"
shared uint groupCounts[kBatches];
shared uint groupKept;  // bit k: record k of the group is drawn
void main() {
  const uint lid = gl_LocalInvocationID.x;
  if (lid < kBatches) groupCounts[lid] = 0u;
  if (lid == 0u) groupKept = 0u;
  barrier();
  const uint records = min(globals.instanceCount, uint(instanceWords.length()) / kInstanceWordsC);
  const uint i = gl_WorkGroupID.x * kGroupSize + lid;
  if (i < records) {
    const uint b = batch_of(instanceWords[i * kInstanceWordsC + 3u]);
    if (!instance_culled(i, b)) {
      atomicAdd(groupCounts[b], 1u);
      atomicOr(groupKept, 1u << lid);
    }
  }
  barrier();
  const uint slot = kBatches + gl_WorkGroupID.x * kBatches + lid;
  if (lid < kBatches && slot < uint(classification.length())) {
    const uint kept = records < kPackedRecords ? ((groupKept >> (8u * lid)) & 0xFFu) << 24u : 0u;
    classification[slot] = groupCounts[lid] | kept;
    atomicAdd(classification[lid], groupCounts[lid]);
  }
}
