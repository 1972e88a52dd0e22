// Denoiser packing: writes the noisy colour, the albedo and the normal of a w x h frame into the shared
// buffer as three images of HALF3 pixels, one after another (rows packed, 6 bytes per pixel). The three
// images are one array of 9wh halves; each invocation (one per pixel of the frame) writes whole 32-bit words
// of that array, its share of ceil(9wh / 2) words, so no two invocations write the same word. G-buffer 0:
// x = octahedral shading normal (two snorm16), y = albedo (RGBA8).
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform Block_ConvertCB {
  uint width;
  uint height;
  float invWidth;
  float invHeight;
} convert;
layout(set = 0, binding = 1) uniform texture2D _InputTexture;
layout(set = 0, binding = 2) uniform utexture2D _GBuffer0Texture;
layout(set = 0, binding = 3) buffer _OutputBuffer { uint words[]; };

vec3 octahedral_decode(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  const float t = max(-n.z, 0.0);
  n.x += n.x >= 0.0 ? -t : t;
  n.y += n.y >= 0.0 ? -t : t;
  return dot(n, n) > 0.0 ? normalize(n) : vec3(0.0, 0.0, 1.0);
}

// Half h of the packed array (0 past its end).
float packed_half(uint h, uint pixels) {
  const uint image = h / (3u * pixels);
  if (image >= 3u) return 0.0;
  const uint inImage = h - image * 3u * pixels;
  const uint pixel = inImage / 3u;
  const uint channel = inImage - pixel * 3u;
  const ivec2 p = ivec2(pixel % convert.width, pixel / convert.width);
  if (image == 0u) return texelFetch(_InputTexture, p, 0)[channel];
  const uvec2 g = texelFetch(_GBuffer0Texture, p, 0).xy;
  if (image == 1u) return unpackUnorm4x8(g.y)[channel];
  return octahedral_decode(unpackSnorm2x16(g.x))[channel];
}

void main() {
  const uvec2 id = gl_GlobalInvocationID.xy;
  const uint w = convert.width, h = convert.height;
  if (id.x >= w || id.y >= h) return;
  const ivec2 inputSize = textureSize(_InputTexture, 0), gbufferSize = textureSize(_GBuffer0Texture, 0);
  if (w > uint(min(inputSize.x, gbufferSize.x)) || h > uint(min(inputSize.y, gbufferSize.y))) return;
  const uint pixels = w * h;
  const uint t = id.y * w + id.x;
  const uint first = (9u * t + 1u) / 2u;
  const uint last = (9u * (t + 1u) + 1u) / 2u;  // exclusive; the last invocation ends at ceil(9wh / 2)
  const uint capacity = uint(words.length());
  for (uint k = first; k < last && k < capacity; ++k) {
    const vec2 pair = vec2(packed_half(2u * k, pixels), packed_half(2u * k + 1u, pixels));
    words[k] = packHalf2x16(pair);
  }
}
