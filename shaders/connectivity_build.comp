// Connectivity build, second pass: one group per meshlet of one deformable entity (its first GPUInstance in
// the push constants), one thread per triangle slot. Each non-degenerate triangle enters its deformation
// record index (instance x 64 + slot) into the face lists of its three vertices; a vertex keeps at most 8.
#version 460
#include "deform_common.glsl"
layout(local_size_x = 64) in;
layout(push_constant) uniform Constants { uint firstInstance; uint unused[15]; } pc;
layout(set = 0, binding = 0) buffer _FaceCounterBufferRW { uint faceCounters[]; };
layout(set = 0, binding = 1) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 2) readonly buffer _InstanceBuffer { uint instances[]; };
layout(set = 0, binding = 3) buffer _ConnectivityBufferRW { uint connectivity[]; };
void main() {
  const uint instance = pc.firstInstance + gl_WorkGroupID.x;
  if (instance >= uint(instances.length()) / kInstanceWords) return;
  const uint meshlet = instances[instance * kInstanceWords + kInstanceMeshlet];
  if (meshlet >= uint(meshletIndices.length()) / kMeshletIndices) return;
  const uint t = gl_LocalInvocationID.x;
  const uint base = meshlet * kMeshletIndices + 3u * t;
  const uint i[3] = uint[3](meshletIndices[base], meshletIndices[base + 1u], meshletIndices[base + 2u]);
  if (i[0] == i[1] || i[1] == i[2] || i[0] == i[2]) return;
  const uint vertexCount = min(uint(faceCounters.length()), uint(connectivity.length()) / kConnectivitySlots);
  if (i[0] >= vertexCount || i[1] >= vertexCount || i[2] >= vertexCount) return;
  for (uint k = 0u; k < 3u; ++k) {
    const uint slot = atomicAdd(faceCounters[i[k]], 1u);
    if (slot < kConnectivitySlots) connectivity[i[k] * kConnectivitySlots + slot] = instance * kTrianglesPerMeshlet + t;
  }
}
