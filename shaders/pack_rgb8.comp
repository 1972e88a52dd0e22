// Packs a region of the colour target into RGB8: 3 bytes (R, G, B) per pixel, rows of the region's width back
// to back. One thread packs 4 consecutive pixels into 3 words; a last partial group rewrites only its own
// bytes. The colour target is 8-bit sRGB, so the linear texel is encoded again to give the stored bytes.
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 32) in;
layout(push_constant) uniform PackConstants {
  uint width;
  uint height;
  uint x;
  uint y;
  uint threadCount;
} pc;
layout(set = 0, binding = 0) uniform texture2D _ColorTexture;
layout(set = 0, binding = 1) buffer _OutputBufferRW { uint outputWords[]; };

uint srgb_byte(float linear) {
  const float c = clamp(linear, 0.0, 1.0);
  const float s = c <= 0.0031308 ? c * 12.92 : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
  return uint(floor(s * 255.0 + 0.5));
}

// The pixel's three bytes; black for a pixel outside the texture.
uvec3 pixel_bytes(uint index) {
  const ivec2 size = textureSize(_ColorTexture, 0);
  const uint px = pc.x + index % pc.width, py = pc.y + index / pc.width;
  if (px >= uint(size.x) || py >= uint(size.y)) return uvec3(0u);
  const vec4 texel = texelFetch(_ColorTexture, ivec2(px, py), 0);
  return uvec3(srgb_byte(texel.r), srgb_byte(texel.g), srgb_byte(texel.b));
}

void main() {
  const uint t = gl_GlobalInvocationID.x;
  if (t >= pc.threadCount || pc.width == 0u) return;
  const uint pixels = pc.width * pc.height;
  const uint first = t * 4u;
  if (first >= pixels) return;
  const uint words = uint(outputWords.length());
  uint bytes[12];
  for (uint i = 0u; i < 12u; ++i) bytes[i] = 0u;
  const uint count = min(4u, pixels - first);
  for (uint p = 0u; p < count; ++p) {
    const uvec3 c = pixel_bytes(first + p);
    bytes[p * 3u] = c.r;
    bytes[p * 3u + 1u] = c.g;
    bytes[p * 3u + 2u] = c.b;
  }
  const uint used = count * 3u;  // bytes of this group that belong to the image
  for (uint w = 0u; w < 3u; ++w) {
    const uint word = t * 3u + w;
    if (word >= words || w * 4u >= used) break;
    uint value = 0u;
    uint keep = 0u;  // bits of the word past the image, kept as they are
    for (uint b = 0u; b < 4u; ++b) {
      if (w * 4u + b < used)
        value |= bytes[w * 4u + b] << (8u * b);
      else
        keep |= 0xFFu << (8u * b);
    }
    outputWords[word] = keep == 0u ? value : (outputWords[word] & keep) | value;
  }
}
