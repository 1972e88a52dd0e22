// Test shader of the image kinds: _OutputTextureRW(x, y) = sample of _InputTexture at the texel centre, times
// _GlobalCB.scale. Bindings 0, 1, 3 and 5 of set 0 (2 and 4 stay empty).
#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D _OutputTextureRW;
layout(set = 0, binding = 1) uniform texture2D _InputTexture;
layout(set = 0, binding = 3) uniform Block_GlobalCB { vec4 scale; } globals;
layout(set = 0, binding = 5) uniform sampler _PointSampler;
void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = imageSize(_OutputTextureRW);
  if (p.x >= size.x || p.y >= size.y) return;
  const vec2 uv = (vec2(p) + 0.5) / vec2(size);
  imageStore(_OutputTextureRW, p, textureLod(sampler2D(_InputTexture, _PointSampler), uv, 0.0) * globals.scale);
}
