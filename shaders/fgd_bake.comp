// Pre-integrated FGD table of the renderer's specular image-based lighting: texel (x, y) holds the scale and
// bias of F0 in the directional albedo of a GGX microfacet surface with the Schlick Fresnel term, for
// n.v = (x + 0.5) / 64 and perceptual roughness (y + 0.5) / 64, integrated with 512 GGX-distributed
// Hammersley samples. One thread per texel, 8 x 8 per group.
#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rg16f) uniform writeonly image2D _PreIntegratedFGDTextureRW;

const float kPi = 3.14159265358979;
const uint kSamples = 512u;

float smith_g1(float nDotX, float k) { return nDotX / (nDotX * (1.0 - k) + k); }

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = imageSize(_PreIntegratedFGDTextureRW);
  if (p.x >= size.x || p.y >= size.y) return;
  const float nDotV = (float(p.x) + 0.5) / float(size.x);
  const float roughness = (float(p.y) + 0.5) / float(size.y);
  const float alpha = roughness * roughness;
  const float k = alpha * 0.5;
  const vec3 v = vec3(sqrt(1.0 - nDotV * nDotV), 0.0, nDotV);
  float scale = 0.0;
  float bias = 0.0;
  for (uint i = 0u; i < kSamples; ++i) {
    const vec2 xi = vec2((float(i) + 0.5) / float(kSamples), float(bitfieldReverse(i)) * 2.3283064365386963e-10);
    const float phi = 2.0 * kPi * xi.y;
    const float cosTheta = sqrt((1.0 - xi.x) / (1.0 + (alpha * alpha - 1.0) * xi.x));
    const float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
    const vec3 h = vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
    const float vDotH = dot(v, h);
    const vec3 l = 2.0 * vDotH * h - v;
    const float nDotL = l.z;
    if (nDotL <= 0.0 || vDotH <= 0.0) continue;
    // Estimator of the GGX-sampled BRDF times n.l divided by the sample's density, without F.
    const float g = smith_g1(nDotV, k) * smith_g1(nDotL, k);
    const float weight = g * vDotH / (h.z * nDotV);
    const float fc = pow(1.0 - vDotH, 5.0);
    scale += (1.0 - fc) * weight;
    bias += fc * weight;
  }
  const vec2 fgd = clamp(vec2(scale, bias) / float(kSamples), vec2(0.0), vec2(1.0));
  imageStore(_PreIntegratedFGDTextureRW, p, vec4(fgd, 0.0, 1.0));
}
