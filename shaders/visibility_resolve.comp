// Visibility resolve: per pixel, G-buffer 0 of the first sample that holds geometry (depth below 1; zero when
// none does) and the coverage mask (red: the share of such samples, green: 1 when every sample holds geometry).
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint samples;
  uint unused[13];
} pc;
layout(set = 0, binding = 0) uniform utexture2DMS _GBuffer0TextureMS;
layout(set = 0, binding = 1) uniform texture2DMS _DepthTextureMS;
layout(set = 0, binding = 2, rg32ui) uniform writeonly uimage2D _GBuffer0TextureRW;
layout(set = 0, binding = 3, rg8) uniform writeonly image2D _CoverageTextureRW;
void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = min(ivec2(pc.width, pc.height), min(imageSize(_GBuffer0TextureRW), imageSize(_CoverageTextureRW)));
  if (p.x >= size.x || p.y >= size.y) return;
  const int samples = clamp(int(pc.samples), 1, min(textureSamples(_GBuffer0TextureMS), textureSamples(_DepthTextureMS)));
  uvec2 g = uvec2(0u);
  int covered = 0;
  for (int s = 0; s < samples; ++s) {
    if (texelFetch(_DepthTextureMS, p, s).r < 1.0) {
      if (covered == 0) g = texelFetch(_GBuffer0TextureMS, p, s).rg;
      ++covered;
    }
  }
  imageStore(_GBuffer0TextureRW, p, uvec4(g, 0u, 0u));
  imageStore(_CoverageTextureRW, p, vec4(float(covered) / float(samples), covered == samples ? 1.0 : 0.0, 0.0, 0.0));
}
