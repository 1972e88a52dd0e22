// Fast path tracer: sets the four dispatch commands of both argument buffers to (0, 1, 1).
#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer _IndirectDispatchArgs0RW { uint args0[]; };
layout(set = 0, binding = 1) buffer _IndirectDispatchArgs1RW { uint args1[]; };
void main() {
  for (uint i = 0u; i < 4u; ++i) {
    if (i * 3u + 2u < uint(args0.length())) {
      args0[i * 3u] = 0u;
      args0[i * 3u + 1u] = 1u;
      args0[i * 3u + 2u] = 1u;
    }
    if (i * 3u + 2u < uint(args1.length())) {
      args1[i * 3u] = 0u;
      args1[i * 3u + 1u] = 1u;
      args1[i * 3u + 2u] = 1u;
    }
  }
}
