// Deformation scheduling: one thread per entity. A deformable entity appends its 128-vertex blocks to the
// vertex schedule and its GPUInstances (one per meshlet) to the instance schedule, and grows the matching
// dispatch triple. Counts are clamped to the schedules' lengths; the passes skip groups past them.
#version 460
#include "deform_common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Constants { uint entityCount; uint unused[15]; } pc;
layout(set = 0, binding = 0) readonly buffer _EntityBuffer { uint entities[]; };
layout(set = 0, binding = 1) buffer _IndirectArgsBufferRW { uint args[]; };
layout(set = 0, binding = 2) writeonly buffer _VertexScheduleBufferRW { uint vertexSchedule[]; };
layout(set = 0, binding = 3) writeonly buffer _InstanceScheduleBufferRW { uint instanceSchedule[]; };
void main() {
  const uint e = gl_GlobalInvocationID.x;
  if (e >= pc.entityCount || e >= uint(entities.length()) / kEntityWords || uint(args.length()) < 6u) return;
  const uint base = e * kEntityWords;
  if (entities[base + kEntityDeformable] != 1u) return;
  const uint vertexCapacity = uint(vertexSchedule.length());
  const uint instanceCapacity = uint(instanceSchedule.length());
  const uint blocks = min(entities[base + kEntityVertexBlockCount], vertexCapacity);
  const uint firstBlock = entities[base + kEntityFirstVertexBlock];
  const uint meshlets = min(entities[base + kEntityMeshletCount], instanceCapacity);
  const uint firstInstance = entities[base + kEntityFirstInstance];
  if (blocks > 0u) {
    const uint at = atomicAdd(args[0], blocks);
    for (uint b = 0u; b < blocks && at + b < vertexCapacity; ++b) vertexSchedule[at + b] = firstBlock + b;
  }
  if (meshlets > 0u) {
    const uint at = atomicAdd(args[3], meshlets);
    for (uint m = 0u; m < meshlets && at + m < instanceCapacity; ++m) instanceSchedule[at + m] = firstInstance + m;
  }
}
