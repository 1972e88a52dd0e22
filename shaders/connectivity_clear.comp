// Connectivity build, first pass: one thread per vertex empties its face list and zeroes its face counter.
#version 460
#include "deform_common.glsl"
layout(local_size_x = 128) in;
layout(set = 0, binding = 0) writeonly buffer _ConnectivityBufferRW { uint connectivity[]; };
layout(set = 0, binding = 1) writeonly buffer _FaceCounterBufferRW { uint faceCounters[]; };
void main() {
  const uint v = gl_GlobalInvocationID.x;
  if (v < uint(faceCounters.length())) faceCounters[v] = 0u;
  if (v < uint(connectivity.length()) / kConnectivitySlots)
    for (uint k = 0u; k < kConnectivitySlots; ++k) connectivity[v * kConnectivitySlots + k] = kNoFace;
}
