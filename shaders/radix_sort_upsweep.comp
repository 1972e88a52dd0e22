// Radix sort upsweep: one workgroup per partition of 3840 keys counts the partition's keys per value of the
// current digit, stores the counts digit-major in the pass histogram (entry digit * partitions + partition)
// and adds them to the current digit's 256 counts of the global histogram.
#version 460
#include "radix_sort_common.glsl"
layout(local_size_x = kSortThreads) in;
layout(set = 0, binding = 0) readonly buffer b_sort { uint keys[]; };
layout(set = 0, binding = 1) writeonly buffer b_passHist { uint passHist[]; };
layout(set = 0, binding = 2) buffer b_globalHist { uint globalHist[]; };

shared uint sHist[kRadix];

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint partitionIndex = gl_WorkGroupID.x;
  for (uint d = t; d < kRadix; d += kSortThreads) sHist[d] = 0u;
  barrier();
  const uint begin = partitionIndex * kPartitionKeys;
  const uint end = min(pc.keyCount, begin + kPartitionKeys);
  for (uint i = begin + t; i < end; i += kSortThreads) atomicAdd(sHist[(keys[i] >> pc.digitShift) & 0xFFu], 1u);
  barrier();
  const uint pass = pc.digitShift / 8u;
  for (uint d = t; d < kRadix; d += kSortThreads) {
    const uint count = sHist[d];
    passHist[d * pc.partitionCount + partitionIndex] = count;
    if (count != 0u) atomicAdd(globalHist[pass * kRadix + d], count);
  }
}
