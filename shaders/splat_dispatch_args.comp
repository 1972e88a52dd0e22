// Gaussian splats, step 4: turns the draw's visible-splat count into the group counts of the prepare step
// (256 splats per group).
#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) readonly buffer _IndirectBuffer { uint drawArgs[]; };
layout(set = 0, binding = 1) writeonly buffer _IndirectBufferRW { uint dispatchArgs[]; };
void main() {
  if (dispatchArgs.length() < 3) return;
  const uint visible = drawArgs.length() >= 4 ? drawArgs[1] : 0u;
  dispatchArgs[0] = (visible + 255u) / 256u;
  dispatchArgs[1] = 1u;
  dispatchArgs[2] = 1u;
}
