// Gaussian splats, step 1: resets the indirect draw record to one quad per visible splat and no splats yet.
#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer _IndirectBufferRW { uint drawArgs[]; };
void main() {
  if (drawArgs.length() < 4) return;
  drawArgs[0] = 6u;  // vertices per splat
  drawArgs[1] = 0u;  // visible splats (instances), counted by the cull step
  drawArgs[2] = 0u;
  drawArgs[3] = 0u;
}
