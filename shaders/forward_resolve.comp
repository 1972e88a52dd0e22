// Forward resolve: per pixel, the colour averaged over the samples that hold geometry (depth below 1) and the
// coverage mask (red: the share of such samples, green: 1 when every sample holds geometry). Pixels without
// geometry get colour 0 and coverage 0, for the composite to fill with the background.
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint samples;
  uint unused[13];
} pc;
layout(set = 0, binding = 0) uniform texture2DMS _ColorTextureMS;
layout(set = 0, binding = 1) uniform texture2DMS _DepthTextureMS;
layout(set = 0, binding = 2, rg8) uniform writeonly image2D _CoverageTextureRW;
layout(set = 0, binding = 3, r11f_g11f_b10f) uniform writeonly image2D _ColorTextureRW;
void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = min(ivec2(pc.width, pc.height),
                         min(imageSize(_ColorTextureRW), imageSize(_CoverageTextureRW)));
  if (p.x >= size.x || p.y >= size.y) return;
  const int samples = clamp(int(pc.samples), 1, min(textureSamples(_ColorTextureMS), textureSamples(_DepthTextureMS)));
  vec3 sum = vec3(0.0);
  int covered = 0;
  for (int s = 0; s < samples; ++s) {
    if (texelFetch(_DepthTextureMS, p, s).r < 1.0) {
      sum += texelFetch(_ColorTextureMS, p, s).rgb;
      ++covered;
    }
  }
  const vec3 color = covered > 0 ? sum / float(covered) : vec3(0.0);
  imageStore(_ColorTextureRW, p, vec4(color, 1.0));
  imageStore(_CoverageTextureRW, p, vec4(float(covered) / float(samples), covered == samples ? 1.0 : 0.0, 0.0, 0.0));
}
