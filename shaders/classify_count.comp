// Classification, step 2: one group per 32 instance records; each record's triangles that can give a
// fragment in the view (classify_cull.glsl) are marked in its two words of the triangle masks, and each group
// writes its count of such triangles per batch and adds them to the totals. The push constants give the
// frame's size and samples per pixel (0 x 0: unknown, no sample test).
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
layout(set = 0, binding = 3) buffer _TriangleMaskBufferRW { uvec2 triangleMasks[]; };
layout(push_constant) uniform Constants { uint width, height, samples; uint unused[13]; } pc;
#include "classify_cull.glsl"
shared uint groupCounts[kBatches];
void main() {
  const uint lid = gl_LocalInvocationID.x;
  if (lid < kBatches) groupCounts[lid] = 0u;
  barrier();
  const uint records = min(globals.instanceCount, uint(instanceWords.length()) / kInstanceWordsC);
  const uint i = gl_WorkGroupID.x * kGroupSize + lid;
  if (i < records) {
    const uint b = batch_of(instanceWords[i * kInstanceWordsC + 3u]);
    const uvec2 visible = visible_triangles(i, b, uvec2(pc.width, pc.height), pc.samples);
    if (i < uint(triangleMasks.length())) triangleMasks[i] = visible;
    const uint n = uint(bitCount(visible.x) + bitCount(visible.y));
    if (n != 0u) atomicAdd(groupCounts[b], n);
  }
  barrier();
  const uint slot = kBatches + gl_WorkGroupID.x * kBatches + lid;
  if (lid < kBatches && slot < uint(classification.length())) {
    classification[slot] = groupCounts[lid];
    atomicAdd(classification[lid], groupCounts[lid]);
  }
}
