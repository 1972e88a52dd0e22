// Radix sort downsweep: one workgroup per partition of 3840 keys orders the partition by the current digit in
// shared memory, keeping the order of keys with equal digits (two stable splits on 4 bits each), then writes
// every key and its payload to: keys of smaller digits in the whole input (global histogram) + keys of the
// same digit in earlier partitions (scanned pass histogram) + its rank among the partition's keys of that
// digit. Invocation t owns the 30 consecutive positions from 30 t; positions past the input's end carry digit
// 255 and are never written. Shared memory: under 24 KiB.
#version 460
#include "radix_sort_common.glsl"
layout(local_size_x = kSortThreads) in;
layout(set = 0, binding = 0) readonly buffer b_passHist { uint passHist[]; };
layout(set = 0, binding = 1) readonly buffer b_globalHist { uint globalHist[]; };
layout(set = 0, binding = 2) readonly buffer b_sort { uint keys[]; };
layout(set = 0, binding = 3) readonly buffer b_sortPayload { uint payload[]; };
layout(set = 0, binding = 4) writeonly buffer b_alt { uint altKeys[]; };
layout(set = 0, binding = 5) writeonly buffer b_altPayload { uint altPayload[]; };

const uint kIndexBits = 12u;  // an element is digit << 12 | position in the input partition (3840 < 4096)
const uint kSplitValues = 16u;
const uint kDigitsPerThread = kRadix / kSortThreads;

shared uint sElements[kPartitionKeys];
// During a split: per (4-bit value, invocation) counts, then their offsets. Afterwards: entry d is where digit
// d's run starts in the ordered partition, entry 256 + d where that run goes in the output.
shared uint sTable[kSplitValues * kSortThreads];

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint partitionIndex = gl_WorkGroupID.x;
  const uint begin = partitionIndex * kPartitionKeys;
  const uint count = min(kPartitionKeys, pc.keyCount - begin);
  const uint first = t * kKeysPerThread;

  uint e[kKeysPerThread];
  for (uint k = 0u; k < kKeysPerThread; ++k) {
    const uint i = first + k;
    const uint digit = i < count ? (keys[begin + i] >> pc.digitShift) & 0xFFu : 0xFFu;
    e[k] = (digit << kIndexBits) | i;
  }

  for (uint split = 0u; split < 2u; ++split) {
    const uint valueShift = kIndexBits + 4u * split;
    uint offsets[kSplitValues];
    for (uint v = 0u; v < kSplitValues; ++v) offsets[v] = 0u;
    for (uint k = 0u; k < kKeysPerThread; ++k) ++offsets[(e[k] >> valueShift) & 0xFu];
    for (uint v = 0u; v < kSplitValues; ++v) sTable[v * kSortThreads + t] = offsets[v];
    barrier();
    // Exclusive scan of the table in (value, invocation) order; invocation t scans entries 16 t .. 16 t + 15.
    uint run[kSplitValues];
    uint sum = 0u;
    for (uint j = 0u; j < kSplitValues; ++j) {
      run[j] = sTable[t * kSplitValues + j];
      sum += run[j];
    }
    uint total;
    uint prefix = workgroup_exclusive_scan(sum, total);
    for (uint j = 0u; j < kSplitValues; ++j) {
      sTable[t * kSplitValues + j] = prefix;
      prefix += run[j];
    }
    barrier();
    for (uint v = 0u; v < kSplitValues; ++v) offsets[v] = sTable[v * kSortThreads + t];
    for (uint k = 0u; k < kKeysPerThread; ++k) sElements[offsets[(e[k] >> valueShift) & 0xFu]++] = e[k];
    barrier();
    for (uint k = 0u; k < kKeysPerThread; ++k) e[k] = sElements[first + k];
  }

  // Where each digit's run starts in the ordered partition.
  for (uint k = 0u; k < kKeysPerThread; ++k) {
    const uint p = first + k;
    const uint digit = e[k] >> kIndexBits;
    if (p < count && (p == 0u || (sElements[p - 1u] >> kIndexBits) != digit)) sTable[digit] = p;
  }
  // Where each digit's run goes: invocation t handles the digits from kDigitsPerThread t on.
  const uint histogram = (pc.digitShift / 8u) * kRadix;
  const uint firstDigit = t * kDigitsPerThread;
  uint sum = 0u;
  for (uint d = firstDigit; d < firstDigit + kDigitsPerThread; ++d) sum += globalHist[histogram + d];
  uint total;
  uint smaller = workgroup_exclusive_scan(sum, total);
  for (uint d = firstDigit; d < firstDigit + kDigitsPerThread; ++d) {
    sTable[kRadix + d] = smaller + passHist[d * pc.partitionCount + partitionIndex];
    smaller += globalHist[histogram + d];
  }
  barrier();

  for (uint k = 0u; k < kKeysPerThread; ++k) {
    const uint p = first + k;
    if (p >= count) break;
    const uint digit = e[k] >> kIndexBits;
    const uint source = begin + (e[k] & ((1u << kIndexBits) - 1u));
    const uint destination = sTable[kRadix + digit] + (p - sTable[digit]);
    altKeys[destination] = keys[source];
    altPayload[destination] = payload[source];
  }
}
