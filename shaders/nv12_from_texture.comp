// NV12 from an sRGB texture. The texture is read through its sRGB format, so texels arrive linear; the sRGB
// transfer function turns them back into the gamma-encoded R'G'B' that the conversion matrix expects.
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 2, local_size_y = 4) in;  // one 8 x 8-pixel tile
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint unused[14];
} pc;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1) writeonly buffer _NV12BufferRW { uint _NV12Words[]; };

vec3 srgb_encode(vec3 linear) {
  const vec3 low = linear * 12.92;
  const vec3 high = 1.055 * pow(linear, vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(linear, vec3(0.0031308)));
}

vec3 load_rgb(uint x, uint y) {
  return clamp(srgb_encode(texelFetch(_InputTexture, ivec2(x, y), 0).rgb), vec3(0.0), vec3(1.0));
}

void load_four(uint x, uint y, out vec3 p0, out vec3 p1, out vec3 p2, out vec3 p3) {
  p0 = load_rgb(x, y);
  p1 = load_rgb(x + 1u, y);
  p2 = load_rgb(x + 2u, y);
  p3 = load_rgb(x + 3u, y);
}

#include "nv12_common.glsl"

void main() { nv12_convert(); }
