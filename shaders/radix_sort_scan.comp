// Radix sort scan: one workgroup per digit value turns that value's row of the pass histogram (one count per
// partition) into exclusive prefix sums, in chunks of 512 partitions carried from one chunk to the next.
#version 460
#include "radix_sort_common.glsl"
layout(local_size_x = kSortThreads) in;
layout(set = 0, binding = 0) buffer b_passHist { uint passHist[]; };

const uint kPerThread = 4u;

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint partitions = pc.partitionCount;
  const uint row = gl_WorkGroupID.x * partitions;
  uint carry = 0u;
  for (uint chunk = 0u; chunk < partitions; chunk += kSortThreads * kPerThread) {
    const uint first = chunk + t * kPerThread;
    uint counts[kPerThread];
    uint sum = 0u;
    for (uint k = 0u; k < kPerThread; ++k) {
      counts[k] = first + k < partitions ? passHist[row + first + k] : 0u;
      sum += counts[k];
    }
    uint total;
    uint prefix = carry + workgroup_exclusive_scan(sum, total);
    for (uint k = 0u; k < kPerThread; ++k) {
      if (first + k < partitions) passHist[row + first + k] = prefix;
      prefix += counts[k];
    }
    carry += total;
  }
}
