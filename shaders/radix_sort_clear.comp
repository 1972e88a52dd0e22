// Radix sort, first dispatch: zeroes the global digit histogram (256 counts for each of the four 8-bit digits),
// which the upsweeps of the four passes then fill.
#version 460
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) writeonly buffer b_globalHist { uint globalHist[]; };
void main() {
  for (uint i = gl_LocalInvocationIndex; i < 1024u; i += 256u) globalHist[i] = 0u;
}
