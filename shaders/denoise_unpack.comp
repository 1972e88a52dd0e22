// Denoiser unpacking: reads the denoised HALF3 image of a w x h frame (the fourth image of the shared buffer,
// at half 9wh) and writes it into the colour target.
#version 460
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform Block_ConvertCB {
  uint width;
  uint height;
  float invWidth;
  float invHeight;
} convert;
layout(set = 0, binding = 1) readonly buffer _InputBuffer { uint words[]; };
layout(set = 0, binding = 2, r11f_g11f_b10f) uniform writeonly image2D _OutputTexture;

float half_at(uint h) {
  const uint k = h >> 1u;
  if (k >= uint(words.length())) return 0.0;
  const vec2 pair = unpackHalf2x16(words[k]);
  return (h & 1u) == 0u ? pair.x : pair.y;
}

void main() {
  const uvec2 id = gl_GlobalInvocationID.xy;
  const uint w = convert.width, h = convert.height;
  const ivec2 size = imageSize(_OutputTexture);
  if (id.x >= w || id.y >= h || id.x >= uint(size.x) || id.y >= uint(size.y)) return;
  const uint base = 9u * w * h + 3u * (id.y * w + id.x);
  const vec3 c = vec3(half_at(base), half_at(base + 1u), half_at(base + 2u));
  imageStore(_OutputTexture, ivec2(id), vec4(max(c, vec3(0.0)), 1.0));
}
