// The push constants of the fast path tracer's iteration shaders (lighting and convergence signal): the
// iteration, the read offset of the tile list, the tile columns, the samples per iteration, the write offset
// and the multisample count, in this order, at the start of the 64-byte block.
#ifndef QOR_FPT_COMMON_GLSL
#define QOR_FPT_COMMON_GLSL
layout(push_constant) uniform Constants {
  uint iteration;
  uint readOffset;
  uint tileColumns;
  uint samplesPerIteration;
  uint writeOffset;
  uint msaaSamples;
  uint unused[10];
} pc;
#endif
