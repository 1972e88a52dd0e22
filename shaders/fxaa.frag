// FXAA: fast approximate anti-aliasing of the frame's linear colour, before the final pass. Per pixel: the
// local contrast of a perceptual luma (of c / (1 + c), so bright HDR values do not dominate) decides whether
// the pixel lies on an edge; if so the edge direction is chosen from second differences, the edge is followed
// both ways in up to 12 steps until its luma changes, and the pixel is re-sampled across the edge by an
// offset from its position along the edge (and, for isolated pixels, from the sub-pixel contrast).
// Texel size from the global constants (the renderer-size textures); the frame starts at texel (0, 0) and covers
// the camera's resolution: every read is clamped to the frame's texels, so a camera smaller than the renderer
// never reads past its frame's right and bottom edges.
#version 460

#define RC_CAMERA
#include "render_common.glsl"

layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform sampler _LinearSampler;

layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 outColor;

const float kEdgeThresholdMin = 0.0312;
const float kEdgeThresholdMax = 0.125;
const float kSubpixelQuality = 0.75;
const int kSteps = 12;
const float kStepSizes[kSteps] = float[](1.0, 1.0, 1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0);

// The frame's first and last texel centres, in texture coordinates (set by main).
vec2 frameUvMin, frameUvMax;
vec3 fetch(vec2 uv) { return texture(sampler2D(_ColorTexture, _LinearSampler), clamp(uv, frameUvMin, frameUvMax)).rgb; }

float luma(vec3 c) {
  c = max(c, vec3(0.0));
  return sqrt(dot(c / (1.0 + c), vec3(0.299, 0.587, 0.114)));
}
float luma_at(vec2 uv) { return luma(fetch(uv)); }

void main() {
  const vec2 texel = vec2(globals.invWidth, globals.invHeight);
  const vec2 frame = min(vec2(camera_resolution()), vec2(globals.width, globals.height));
  frameUvMin = 0.5 * texel;
  frameUvMax = max(frame - 0.5, vec2(0.5)) * texel;
  const vec2 uv = gl_FragCoord.xy * texel;
  const vec3 colorM = fetch(uv);
  const float lumaM = luma(colorM);
  const float lumaN = luma_at(uv + vec2(0.0, -texel.y));
  const float lumaS = luma_at(uv + vec2(0.0, texel.y));
  const float lumaW = luma_at(uv + vec2(-texel.x, 0.0));
  const float lumaE = luma_at(uv + vec2(texel.x, 0.0));
  const float lumaMin = min(lumaM, min(min(lumaN, lumaS), min(lumaW, lumaE)));
  const float lumaMax = max(lumaM, max(max(lumaN, lumaS), max(lumaW, lumaE)));
  const float range = lumaMax - lumaMin;
  if (range < max(kEdgeThresholdMin, lumaMax * kEdgeThresholdMax)) {
    outColor = vec4(colorM, 1.0);
    return;
  }
  const float lumaNW = luma_at(uv + vec2(-texel.x, -texel.y));
  const float lumaNE = luma_at(uv + vec2(texel.x, -texel.y));
  const float lumaSW = luma_at(uv + vec2(-texel.x, texel.y));
  const float lumaSE = luma_at(uv + vec2(texel.x, texel.y));

  // Edge direction from the second differences across rows (horizontal edge) and columns (vertical edge).
  const float edgeHorizontal = abs(lumaNW - 2.0 * lumaW + lumaSW) + 2.0 * abs(lumaN - 2.0 * lumaM + lumaS) +
                               abs(lumaNE - 2.0 * lumaE + lumaSE);
  const float edgeVertical = abs(lumaNW - 2.0 * lumaN + lumaNE) + 2.0 * abs(lumaW - 2.0 * lumaM + lumaE) +
                             abs(lumaSW - 2.0 * lumaS + lumaSE);
  const bool horizontal = edgeHorizontal >= edgeVertical;

  // The side of the pixel the edge lies on, and the luma half-way across it.
  const float luma1 = horizontal ? lumaN : lumaW;
  const float luma2 = horizontal ? lumaS : lumaE;
  const float gradient1 = luma1 - lumaM;
  const float gradient2 = luma2 - lumaM;
  const bool side1 = abs(gradient1) >= abs(gradient2);
  const float gradientScaled = 0.25 * max(abs(gradient1), abs(gradient2));
  float stepLength = horizontal ? texel.y : texel.x;
  float lumaLocalAverage;
  if (side1) {
    stepLength = -stepLength;
    lumaLocalAverage = 0.5 * (luma1 + lumaM);
  } else {
    lumaLocalAverage = 0.5 * (luma2 + lumaM);
  }
  vec2 edgeUv = uv;
  if (horizontal) edgeUv.y += 0.5 * stepLength;
  else edgeUv.x += 0.5 * stepLength;

  // Follow the edge both ways until the luma along it leaves the local average.
  const vec2 along = horizontal ? vec2(texel.x, 0.0) : vec2(0.0, texel.y);
  vec2 uv1 = edgeUv - along;
  vec2 uv2 = edgeUv + along;
  float lumaEnd1 = luma_at(uv1) - lumaLocalAverage;
  float lumaEnd2 = luma_at(uv2) - lumaLocalAverage;
  bool reached1 = abs(lumaEnd1) >= gradientScaled;
  bool reached2 = abs(lumaEnd2) >= gradientScaled;
  for (int i = 1; i < kSteps && !(reached1 && reached2); ++i) {
    if (!reached1) {
      uv1 -= along * kStepSizes[i];
      lumaEnd1 = luma_at(uv1) - lumaLocalAverage;
      reached1 = abs(lumaEnd1) >= gradientScaled;
    }
    if (!reached2) {
      uv2 += along * kStepSizes[i];
      lumaEnd2 = luma_at(uv2) - lumaLocalAverage;
      reached2 = abs(lumaEnd2) >= gradientScaled;
    }
  }
  const float distance1 = horizontal ? uv.x - uv1.x : uv.y - uv1.y;
  const float distance2 = horizontal ? uv2.x - uv.x : uv2.y - uv.y;
  const bool towards1 = distance1 < distance2;
  const float distanceFinal = min(distance1, distance2);
  const float edgeLength = distance1 + distance2;
  const float pixelOffset = -distanceFinal / edgeLength + 0.5;
  // Only blend when the luma at the nearer end varies the way the centre does.
  const bool centreSmaller = lumaM < lumaLocalAverage;
  const bool sameWay = ((towards1 ? lumaEnd1 : lumaEnd2) < 0.0) != centreSmaller;
  float offset = sameWay ? pixelOffset : 0.0;

  // Sub-pixel aliasing: a pixel that differs from its 3 x 3 neighbourhood average is blended further.
  const float lumaAverage =
      (2.0 * (lumaN + lumaS + lumaW + lumaE) + lumaNW + lumaNE + lumaSW + lumaSE) / 12.0;
  const float subpixel1 = clamp(abs(lumaAverage - lumaM) / range, 0.0, 1.0);
  const float subpixel2 = (-2.0 * subpixel1 + 3.0) * subpixel1 * subpixel1;
  offset = max(offset, subpixel2 * subpixel2 * kSubpixelQuality);

  vec2 finalUv = uv;
  if (horizontal) finalUv.y += offset * stepLength;
  else finalUv.x += offset * stepLength;
  outColor = vec4(fetch(finalUv), 1.0);
}
