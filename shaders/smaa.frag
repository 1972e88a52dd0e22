// SMAA 1x, one fragment shader per pass chosen by SMAA_PASS: 0 luma edge detection (with local contrast
// adaptation; pixels without an edge are discarded so the stencil marks only edge pixels), 1 blending-weight
// calculation (diagonal lines first, then orthogonal edge searches with the search texture, coverage from the
// area texture's offset-0 slab, corners rounded), 2 neighbourhood blending. Threshold 0.1, 16 orthogonal and
// 8 diagonal search steps, corner rounding 25%.
// Texel size from the global constants (the renderer-size textures); the frame starts at texel (0, 0) and
// texture coordinates run down the image as gl_FragCoord does. Every read of the colour, edge and blend-weight
// textures is clamped to the texel centres of the camera's frame: a camera smaller than the renderer reads nothing
// past its frame's right and bottom edges, and its frame is anti-aliased as an image of its own size would be
// (with clamp-to-edge reads at its borders).
#version 460

#define RC_CAMERA
#include "render_common.glsl"

layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 outColor;

const float kThreshold = 0.1;
const float kLocalContrastFactor = 2.0;
const float kMaxSearchSteps = 16.0;
const float kMaxSearchStepsDiag = 8.0;
const float kCornerRounding = 0.25;
const float kAreaMaxDistance = 16.0;
const float kAreaMaxDistanceDiag = 20.0;
const vec2 kAreaPixelSize = vec2(1.0 / 160.0, 1.0 / 560.0);
const vec2 kSearchSize = vec2(66.0, 33.0);
const vec2 kSearchPackedSize = vec2(64.0, 16.0);

vec4 rt_metrics() { return vec4(globals.invWidth, globals.invHeight, globals.width, globals.height); }
vec2 frag_uv() { return gl_FragCoord.xy * vec2(globals.invWidth, globals.invHeight); }

// The texture coordinate clamped to the frame's first and last texel centres.
vec2 frameUvMax;  // set by main with set_frame
void set_frame() {
  const vec2 frame = min(vec2(camera_resolution()), vec2(globals.width, globals.height));
  frameUvMax = max(frame - 0.5, vec2(0.5)) * vec2(globals.invWidth, globals.invHeight);
}
vec2 in_frame(vec2 uv) { return clamp(uv, 0.5 * vec2(globals.invWidth, globals.invHeight), frameUvMax); }

#if SMAA_PASS == 0
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform sampler _PointSampler;

// Perceptual luma of the linear HDR colour (c / (1 + c) keeps bright values from dominating).
float luma_at(vec2 uv) {
  vec3 c = max(textureLod(sampler2D(_ColorTexture, _PointSampler), in_frame(uv), 0.0).rgb, vec3(0.0));
  return sqrt(dot(c / (1.0 + c), vec3(0.2126, 0.7152, 0.0722)));
}

void main() {
  set_frame();
  const vec4 rt = rt_metrics();
  const vec2 uv = frag_uv();
  const float l = luma_at(uv);
  const float lLeft = luma_at(uv + rt.xy * vec2(-1.0, 0.0));
  const float lTop = luma_at(uv + rt.xy * vec2(0.0, -1.0));
  vec4 delta;
  delta.xy = abs(l - vec2(lLeft, lTop));
  vec2 edges = step(vec2(kThreshold), delta.xy);
  if (dot(edges, vec2(1.0)) == 0.0) discard;
  const float lRight = luma_at(uv + rt.xy * vec2(1.0, 0.0));
  const float lBottom = luma_at(uv + rt.xy * vec2(0.0, 1.0));
  delta.zw = abs(l - vec2(lRight, lBottom));
  vec2 maxDelta = max(delta.xy, delta.zw);
  const float lLeftLeft = luma_at(uv + rt.xy * vec2(-2.0, 0.0));
  const float lTopTop = luma_at(uv + rt.xy * vec2(0.0, -2.0));
  delta.zw = abs(vec2(lLeft, lTop) - vec2(lLeftLeft, lTopTop));
  maxDelta = max(maxDelta.xy, delta.zw);
  const float finalDelta = max(maxDelta.x, maxDelta.y);
  edges *= step(finalDelta, kLocalContrastFactor * delta.xy);
  outColor = vec4(edges, 0.0, 1.0);
}

#elif SMAA_PASS == 1
layout(set = 0, binding = 2) uniform texture2D _EdgeTexture;
layout(set = 0, binding = 3) uniform texture2D _AreaTexture;
layout(set = 0, binding = 4) uniform texture2D _SearchTexture;
layout(set = 0, binding = 5) uniform sampler _LinearSampler;

vec2 edges_at(vec2 uv) { return textureLod(sampler2D(_EdgeTexture, _LinearSampler), in_frame(uv), 0.0).rg; }

// The distance to add after the last search step, from the bilinearly fetched edge pair e (x: crossing
// edges, y: edges along the line); offset 0 for searches to the left/up, 0.5 to the right/down.
float search_length(vec2 e, float offset) {
  vec2 scale = kSearchSize * vec2(0.5, -1.0);
  vec2 bias = kSearchSize * vec2(offset, 1.0);
  scale += vec2(-1.0, 1.0);
  bias += vec2(0.5, -0.5);
  scale /= kSearchPackedSize;
  bias /= kSearchPackedSize;
  return textureLod(sampler2D(_SearchTexture, _LinearSampler), scale * e + bias, 0.0).r;
}

float search_x_left(vec2 uv, float end) {
  const vec4 rt = rt_metrics();
  vec2 e = vec2(0.0, 1.0);
  while (uv.x > end && e.g > 0.8281 && e.r == 0.0) {
    e = edges_at(uv);
    uv -= vec2(2.0, 0.0) * rt.xy;
  }
  const float offset = -(255.0 / 127.0) * search_length(e, 0.0) + 3.25;
  return rt.x * offset + uv.x;
}

float search_x_right(vec2 uv, float end) {
  const vec4 rt = rt_metrics();
  vec2 e = vec2(0.0, 1.0);
  while (uv.x < end && e.g > 0.8281 && e.r == 0.0) {
    e = edges_at(uv);
    uv += vec2(2.0, 0.0) * rt.xy;
  }
  const float offset = -(255.0 / 127.0) * search_length(e, 0.5) + 3.25;
  return -rt.x * offset + uv.x;
}

float search_y_up(vec2 uv, float end) {
  const vec4 rt = rt_metrics();
  vec2 e = vec2(1.0, 0.0);
  while (uv.y > end && e.r > 0.8281 && e.g == 0.0) {
    e = edges_at(uv);
    uv -= vec2(0.0, 2.0) * rt.xy;
  }
  const float offset = -(255.0 / 127.0) * search_length(e.gr, 0.0) + 3.25;
  return rt.y * offset + uv.y;
}

float search_y_down(vec2 uv, float end) {
  const vec4 rt = rt_metrics();
  vec2 e = vec2(1.0, 0.0);
  while (uv.y < end && e.r > 0.8281 && e.g == 0.0) {
    e = edges_at(uv);
    uv += vec2(0.0, 2.0) * rt.xy;
  }
  const float offset = -(255.0 / 127.0) * search_length(e.gr, 0.5) + 3.25;
  return -rt.y * offset + uv.y;
}

// Coverage of the pattern with crossing edges e1, e2 at square-rooted distances dist (offset-0 slab).
vec2 area(vec2 dist, float e1, float e2) {
  vec2 uv = kAreaMaxDistance * round(4.0 * vec2(e1, e2)) + dist;
  uv = kAreaPixelSize * uv + 0.5 * kAreaPixelSize;
  return textureLod(sampler2D(_AreaTexture, _LinearSampler), uv, 0.0).rg;
}

// The edges at a texel offset from uv.
vec2 edges_at_offset(vec2 uv, ivec2 offset) {
  return edges_at(uv + vec2(offset) * vec2(globals.invWidth, globals.invHeight));
}

// ---- diagonal lines ----

// A bilinear fetch between two pixels on a row holds both edges; this separates them.
vec2 decode_diag_bilinear(vec2 e) {
  e.r = e.r * abs(5.0 * e.r - 5.0 * 0.75);
  return round(e);
}
vec4 decode_diag_bilinear(vec4 e) {
  e.rb = e.rb * abs(5.0 * e.rb - 5.0 * 0.75);
  return round(e);
}

// Follows a diagonal in direction dir while both edges continue; answers (steps, whether the end was reached
// on an edge) and the last edges read.
vec2 search_diag1(vec2 uv, vec2 dir, out vec2 e) {
  const vec4 rt = rt_metrics();
  vec4 coord = vec4(uv, -1.0, 1.0);
  const vec3 t = vec3(rt.xy, 1.0);
  e = vec2(0.0);
  while (coord.z < kMaxSearchStepsDiag - 1.0 && coord.w > 0.9) {
    coord.xyz = t * vec3(dir, 1.0) + coord.xyz;
    e = edges_at(coord.xy);
    coord.w = dot(e, vec2(0.5));
  }
  return coord.zw;
}

vec2 search_diag2(vec2 uv, vec2 dir, out vec2 e) {
  const vec4 rt = rt_metrics();
  vec4 coord = vec4(uv, -1.0, 1.0);
  coord.x += 0.25 * rt.x;  // both edges of the pair in one bilinear fetch
  const vec3 t = vec3(rt.xy, 1.0);
  e = vec2(0.0);
  while (coord.z < kMaxSearchStepsDiag - 1.0 && coord.w > 0.9) {
    coord.xyz = t * vec3(dir, 1.0) + coord.xyz;
    e = decode_diag_bilinear(edges_at(coord.xy));
    coord.w = dot(e, vec2(0.5));
  }
  return coord.zw;
}

vec2 area_diag(vec2 dist, vec2 e) {
  vec2 uv = kAreaMaxDistanceDiag * e + dist;
  uv = kAreaPixelSize * uv + 0.5 * kAreaPixelSize;
  uv.x += 0.5;  // the diagonal tiles fill the right half
  return textureLod(sampler2D(_AreaTexture, _LinearSampler), uv, 0.0).rg;
}

vec2 diag_weights(vec2 uv, vec2 e) {
  const vec4 rt = rt_metrics();
  vec2 weights = vec2(0.0);
  vec4 d;
  vec2 end;
  if (e.r > 0.0) {
    d.xz = search_diag1(uv, vec2(-1.0, 1.0), end);
    d.x += float(end.y > 0.9);
  } else {
    d.xz = vec2(0.0);
  }
  d.yw = search_diag1(uv, vec2(1.0, -1.0), end);
  if (d.x + d.y > 2.0) {  // a line of more than three pixels
    const vec4 coords = vec4(-d.x + 0.25, d.x, d.y, -d.y - 0.25) * rt.xyxy + uv.xyxy;
    vec4 c;
    c.xy = edges_at_offset(coords.xy, ivec2(-1, 0));
    c.zw = edges_at_offset(coords.zw, ivec2(1, 0));
    c.yxwz = decode_diag_bilinear(c.xyzw);
    vec2 cc = vec2(2.0) * c.xz + c.yw;
    cc = mix(cc, vec2(0.0), bvec2(step(0.9, d.zw)));  // no crossing edge where the line's end was not found
    weights += area_diag(d.xy, cc);
  }
  d.xz = search_diag2(uv, vec2(-1.0, -1.0), end);
  if (edges_at_offset(uv, ivec2(1, 0)).r > 0.0) {
    d.yw = search_diag2(uv, vec2(1.0, 1.0), end);
    d.y += float(end.y > 0.9);
  } else {
    d.yw = vec2(0.0);
  }
  if (d.x + d.y > 2.0) {
    const vec4 coords = vec4(-d.x, -d.x, d.y, d.y) * rt.xyxy + uv.xyxy;
    vec4 c;
    c.x = edges_at_offset(coords.xy, ivec2(-1, 0)).g;
    c.y = edges_at_offset(coords.xy, ivec2(0, -1)).r;
    c.zw = edges_at_offset(coords.zw, ivec2(1, 0)).gr;
    vec2 cc = vec2(2.0) * c.xz + c.yw;
    cc = mix(cc, vec2(0.0), bvec2(step(0.9, d.zw)));
    weights += area_diag(d.xy, cc).gr;
  }
  return weights;
}

// ---- corners ----

// Less blending at a line's end that meets a corner, more in the middle of a line.
vec2 horizontal_corner(vec2 weights, vec4 coords, vec2 d) {
  const vec2 leftRight = step(d.xy, d.yx);
  vec2 rounding = (1.0 - kCornerRounding) * leftRight;
  rounding /= leftRight.x + leftRight.y;
  vec2 factor = vec2(1.0);
  factor.x -= rounding.x * edges_at_offset(coords.xy, ivec2(0, 1)).r;
  factor.x -= rounding.y * edges_at_offset(coords.zw, ivec2(1, 1)).r;
  factor.y -= rounding.x * edges_at_offset(coords.xy, ivec2(0, -2)).r;
  factor.y -= rounding.y * edges_at_offset(coords.zw, ivec2(1, -2)).r;
  return weights * clamp(factor, 0.0, 1.0);
}

vec2 vertical_corner(vec2 weights, vec4 coords, vec2 d) {
  const vec2 leftRight = step(d.xy, d.yx);
  vec2 rounding = (1.0 - kCornerRounding) * leftRight;
  rounding /= leftRight.x + leftRight.y;
  vec2 factor = vec2(1.0);
  factor.x -= rounding.x * edges_at_offset(coords.xy, ivec2(1, 0)).g;
  factor.x -= rounding.y * edges_at_offset(coords.zw, ivec2(1, 1)).g;
  factor.y -= rounding.x * edges_at_offset(coords.xy, ivec2(-2, 0)).g;
  factor.y -= rounding.y * edges_at_offset(coords.zw, ivec2(-2, 1)).g;
  return weights * clamp(factor, 0.0, 1.0);
}

void main() {
  set_frame();
  const vec4 rt = rt_metrics();
  const vec2 uv = frag_uv();
  const vec2 pixel = uv * rt.zw;
  const vec4 offset0 = rt.xyxy * vec4(-0.25, -0.125, 1.25, -0.125) + uv.xyxy;
  const vec4 offset1 = rt.xyxy * vec4(-0.125, -0.25, -0.125, 1.25) + uv.xyxy;
  const vec4 offset2 = rt.xxyy * vec4(-2.0, 2.0, -2.0, 2.0) * kMaxSearchSteps + vec4(offset0.xz, offset1.yw);

  vec4 weights = vec4(0.0);
  vec2 e = edges_at(uv);
  if (e.g > 0.0) {  // edge at the top
    // Diagonal lines take precedence: when one is found the orthogonal searches are skipped.
    weights.rg = diag_weights(uv, e);
  }
  if (e.g > 0.0 && weights.r == -weights.g) {
    vec3 coords;
    coords.x = search_x_left(offset0.xy, offset2.x);
    coords.y = offset1.y;
    vec2 d;
    d.x = coords.x;
    const float e1 = edges_at(coords.xy).r;
    coords.z = search_x_right(offset0.zw, offset2.y);
    d.y = coords.z;
    d = abs(round(rt.zz * d - pixel.xx));
    const float e2 = edges_at_offset(coords.zy, ivec2(1, 0)).r;
    weights.rg = area(sqrt(d), e1, e2);
    coords.y = uv.y;
    weights.rg = horizontal_corner(weights.rg, coords.xyzy, d);
  } else if (e.g > 0.0) {
    e.r = 0.0;  // a diagonal was found: no vertical processing
  }
  if (e.r > 0.0) {  // edge at the left
    vec3 coords;
    coords.y = search_y_up(offset1.xy, offset2.z);
    coords.x = offset0.x;
    vec2 d;
    d.x = coords.y;
    const float e1 = edges_at(coords.xy).g;
    coords.z = search_y_down(offset1.zw, offset2.w);
    d.y = coords.z;
    d = abs(round(rt.ww * d - pixel.yy));
    const float e2 = textureLodOffset(sampler2D(_EdgeTexture, _LinearSampler), coords.xz, 0.0, ivec2(0, 1)).g;
    weights.ba = area(sqrt(d), e1, e2);
    coords.x = uv.x;
    weights.ba = vertical_corner(weights.ba, coords.xyxz, d);
  }
  outColor = weights;
}

#else
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform texture2D _BlendTexture;
layout(set = 0, binding = 4) uniform sampler _LinearSampler;

vec4 color_at(vec2 uv) { return textureLod(sampler2D(_ColorTexture, _LinearSampler), in_frame(uv), 0.0); }

void main() {
  set_frame();
  const vec4 rt = rt_metrics();
  const vec2 uv = frag_uv();
  const vec4 offset = rt.xyxy * vec4(1.0, 0.0, 0.0, 1.0) + uv.xyxy;
  vec4 a;
  a.x = textureLod(sampler2D(_BlendTexture, _LinearSampler), in_frame(offset.xy), 0.0).a;  // right
  a.y = textureLod(sampler2D(_BlendTexture, _LinearSampler), in_frame(offset.zw), 0.0).g;  // bottom
  a.wz = textureLod(sampler2D(_BlendTexture, _LinearSampler), in_frame(uv), 0.0).xz;       // top, left
  if (dot(a, vec4(1.0)) < 1e-5) {
    outColor = color_at(uv);
    return;
  }
  const bool horizontal = max(a.x, a.z) > max(a.y, a.w);
  vec4 blendOffset = horizontal ? vec4(a.x, 0.0, a.z, 0.0) : vec4(0.0, a.y, 0.0, a.w);
  vec2 blendWeight = horizontal ? a.xz : a.yw;
  blendWeight /= dot(blendWeight, vec2(1.0));
  const vec4 blendCoord = blendOffset * vec4(rt.xy, -rt.xy) + uv.xyxy;
  outColor = blendWeight.x * color_at(blendCoord.xy) + blendWeight.y * color_at(blendCoord.zw);
}
#endif
