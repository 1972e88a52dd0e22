// Shared by the radix-sort passes (upsweep, scan, downsweep): the partition and digit sizes, the push-constant
// block {key count, partition count, digit shift} and an exclusive scan over the workgroup in shared memory.
// Nothing here uses subgroup operations, so the results do not depend on the device's subgroup size.
const uint kRadix = 256u;            // 8-bit digits
const uint kPartitionKeys = 3840u;   // keys per partition (one workgroup of the upsweep and the downsweep)
const uint kSortThreads = 128u;      // invocations per workgroup of the three passes
const uint kKeysPerThread = 30u;     // kPartitionKeys / kSortThreads

layout(push_constant) uniform RadixSortConstants {
  uint keyCount;
  uint partitionCount;
  uint digitShift;  // 0, 8, 16 or 24
} pc;

shared uint sScan[kSortThreads];

// Exclusive prefix sum of `value` over the workgroup's invocations in invocation order; `total` receives the sum
// of all values. Holds barriers: every invocation calls it, in uniform control flow.
uint workgroup_exclusive_scan(uint value, out uint total) {
  const uint t = gl_LocalInvocationIndex;
  sScan[t] = value;
  barrier();
  for (uint offset = 1u; offset < kSortThreads; offset <<= 1u) {
    const uint add = t >= offset ? sScan[t - offset] : 0u;
    barrier();
    sScan[t] += add;
    barrier();
  }
  const uint inclusive = sScan[t];
  total = sScan[kSortThreads - 1u];
  barrier();  // the array may be written again by the next call
  return inclusive - value;
}
