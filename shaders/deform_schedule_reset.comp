// Deformation scheduling, reset: both indirect-dispatch triples to (0, 1, 1). The triple at word 0 drives the
// per-vertex pass, the one at word 3 the per-meshlet pass.
#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) writeonly buffer _IndirectArgsBufferRW { uint args[]; };
void main() {
  if (uint(args.length()) < 6u) return;
  args[0] = 0u; args[1] = 1u; args[2] = 1u;
  args[3] = 0u; args[4] = 1u; args[5] = 1u;
}
