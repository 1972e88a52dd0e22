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
shared uint sScanRakes[16];
shared uint sScanTotal;

// Exclusive prefix sum of `value` over the workgroup's invocations in invocation order; `total` receives the sum
// of all values. A raking scan: 16 invocations scan 8 values each, one scans the 16 sums, so it costs four
// barriers whatever the subgroup size. Holds barriers: every invocation calls it, in uniform control flow.
uint workgroup_exclusive_scan(uint value, out uint total) {
  const uint t = gl_LocalInvocationIndex;
  const uint kRake = kSortThreads / 16u;
  sScan[t] = value;
  barrier();
  if (t < 16u) {
    uint sum = 0u;
    for (uint i = t * kRake; i < t * kRake + kRake; ++i) {
      const uint v = sScan[i];
      sScan[i] = sum;
      sum += v;
    }
    sScanRakes[t] = sum;
  }
  barrier();
  if (t == 0u) {
    uint sum = 0u;
    for (uint i = 0u; i < 16u; ++i) {
      const uint v = sScanRakes[i];
      sScanRakes[i] = sum;
      sum += v;
    }
    sScanTotal = sum;
  }
  barrier();
  const uint exclusive = sScan[t] + sScanRakes[t / kRake];
  total = sScanTotal;
  barrier();  // the arrays may be written again by the next call
  return exclusive;
}
