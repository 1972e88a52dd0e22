// NV12 from a packed sRGB frame in a storage buffer: 3 bytes a pixel (R, G, B), rows of `width` pixels
// without padding, read as 32-bit words. The frame's bytes are taken as gamma-encoded R'G'B'.
#version 460
layout(local_size_x = 2, local_size_y = 4) in;  // one 8 x 8-pixel tile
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

// Four pixels from (x, y), x a multiple of 4 and width too: 12 bytes starting on a word, three words.
void load_four(uint x, uint y, out vec3 p0, out vec3 p1, out vec3 p2, out vec3 p3) {
  const uint w = 3u * (y * pc.width + x) / 4u;
  const uint a = _InputWords[w], b = _InputWords[w + 1u], c = _InputWords[w + 2u];
  const vec4 lo = vec4(unpackUnorm4x8(a));  // r0 g0 b0 r1
  const vec4 mid = vec4(unpackUnorm4x8(b));  // g1 b1 r2 g2
  const vec4 hi = vec4(unpackUnorm4x8(c));  // b2 r3 g3 b3
  p0 = lo.xyz;
  p1 = vec3(lo.w, mid.xy);
  p2 = vec3(mid.zw, hi.x);
  p3 = hi.yzw;
}

#include "nv12_common.glsl"

void main() { nv12_convert(); }
