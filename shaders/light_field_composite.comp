// Light-field composite: the overlay target (premultiplied colour and opacity, drawn nearest first) goes over
// the frame's colour. With COVERAGE, the frame's colour first takes the separately drawn background where its
// samples held no geometry: colour x coverage + background x (1 - coverage).
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint unused[14];
} pc;
layout(set = 0, binding = 0) uniform texture2D _LightFieldTexture;
#ifdef COVERAGE
layout(set = 0, binding = 1) uniform texture2D _CoverageTexture;
layout(set = 0, binding = 2) uniform texture2D _BackgroundTexture;
#endif
layout(set = 0, binding = 3, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = min(ivec2(pc.width, pc.height), min(imageSize(_ColorTextureRW), textureSize(_LightFieldTexture, 0)));
#ifdef COVERAGE
  size = min(size, min(textureSize(_CoverageTexture, 0), textureSize(_BackgroundTexture, 0)));
#endif
  if (p.x >= size.x || p.y >= size.y) return;
  vec3 color = imageLoad(_ColorTextureRW, p).rgb;
#ifdef COVERAGE
  const float covered = clamp(texelFetch(_CoverageTexture, p, 0).r, 0.0, 1.0);
  color = color * covered + texelFetch(_BackgroundTexture, p, 0).rgb * (1.0 - covered);
#endif
  const vec4 overlay = texelFetch(_LightFieldTexture, p, 0);
  color = overlay.rgb + color * (1.0 - clamp(overlay.a, 0.0, 1.0));
  imageStore(_ColorTextureRW, p, vec4(max(color, vec3(0.0)), 1.0));
}
