// NV12 from a packed sRGB frame in a storage buffer: 3 bytes a pixel (R, G, B), rows of `width` pixels
// without padding, read as 32-bit words. The frame's bytes are taken as gamma-encoded R'G'B'.
#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint unused[14];
} pc;
layout(set = 0, binding = 0) readonly buffer _InputBuffer { uint _InputWords[]; };
layout(set = 0, binding = 1) writeonly buffer _NV12BufferRW { uint _NV12Words[]; };

uint input_byte(uint index) { return (_InputWords[index >> 2] >> (8u * (index & 3u))) & 0xFFu; }

vec3 load_rgb(uint x, uint y) {
  const uint b = 3u * (y * pc.width + x);
  return vec3(float(input_byte(b)), float(input_byte(b + 1u)), float(input_byte(b + 2u))) / 255.0;
}

#include "nv12_common.glsl"

void main() { nv12_convert(); }
