// Included by the classification count pass (after its "_GlobalCB"): which triangles of a drawn instance can
// give a fragment in this frame's view, so that only those are listed for the draws. A triangle is left out
// only when it is outside one side plane of the clip volume, or, in the batches that cull back faces, seen
// from behind, each by a margin, or when it covers none of the frame's sample positions. Its corners go
// through the same world and clip transforms as the forward vertex shader; facing is the sign of the
// triangle's area in pixels, and only an area on the back-facing side by more than the rasteriser's snapping
// of the corners to its sub-pixel grid could change counts as back-facing. A record, meshlet, vertex or camera
// that is missing keeps every triangle; so does any triangle the test cannot decide (a corner at or behind the
// eye plane).
#ifndef QOR_CLASSIFY_CULL_GLSL
#define QOR_CLASSIFY_CULL_GLSL
#include "camera_layout.glsl"
layout(set = 0, binding = 5) readonly buffer _CameraBuffer { uint cameraWords[]; };
layout(set = 0, binding = 6) readonly buffer _VertexBuffer { float vertexFloats[]; };
layout(set = 0, binding = 7) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 8) readonly buffer _EntityBuffer { uint entityWords[]; };

const uint kCullEntityWords = 44u;
const uint kCullVertexFloats = 12u;
const uint kCullMeshletIndices = 192u;
// A triangle is culled only when it is clearly behind a plane (relative margin) or clearly back-facing: its
// doubled area in pixels is past its perimeter times kCullSnapMargin (8 times the error of corners snapped to
// 1/256 pixel) plus kCullAreaMargin.
const float kCullPlaneMargin = 1e-4;
const float kCullSnapMargin = 1.0 / 64.0;
const float kCullAreaMargin = 1e-3;
// The sample test widens a triangle's pixel bounds by kCullSnapMargin plus this much of their magnitude (the
// rounding of the clip transform and the division by w).
const float kCullSampleMargin = 1e-5;

// The world and view-projection matrices of one instance, read once: each corner then costs three loads.
struct CullTransform {
  vec4 world[4];  // rows of the entity's world matrix
  vec4 vp[4];     // rows of the camera's view-projection
  vec3 eye;       // the camera's position
};

// The clip position of vertex `index`, computed as the forward vertex shader computes it: the row vector of
// the position times the world matrix, its offset from the eye times the view-projection, y flipped.
vec4 cull_clip(uint index, CullTransform t) {
  const uint b = index * kCullVertexFloats;
  const vec4 p = vec4(vertexFloats[b], vertexFloats[b + 1u], vertexFloats[b + 2u], 1.0);
  vec4 r = vec4(0.0);
  for (uint row = 0u; row < 4u; ++row) r += p[row] * t.world[row];
  const vec3 d = r.xyz - t.eye;
  vec4 clip = t.vp[3];
  for (uint row = 0u; row < 3u; ++row) clip += d[row] * t.vp[row];
  clip.y = -clip.y;
  return clip;
}

// True when every corner is outside the same side plane (left, right, top or bottom) of the clip volume.
bool cull_outside(vec4 a, vec4 b, vec4 c) {
  const vec3 x = vec3(a.x, b.x, c.x), y = vec3(a.y, b.y, c.y), w = vec3(a.w, b.w, c.w);
  const vec3 m = kCullPlaneMargin * (abs(w) + max(abs(x), abs(y)));
  return all(greaterThan(x - w, m)) || all(greaterThan(-x - w, m)) || all(greaterThan(y - w, m)) ||
         all(greaterThan(-y - w, m));
}

// The triangles of instance record `record` (of batch `batch`) that can give a fragment in the view of the
// frame's camera, one bit per triangle of its meshlet (x: triangles 0-31, y: 32-63). A triangle is left out
// when it has no area, is outside one side plane, is back-facing in a batch that culls back faces (each by a
// margin), or, with every corner in front of the eye, its pixel bounds widened by the margin hold no sample
// position of the frame (size `frame`, `samples` per pixel; 0 x 0 when unknown: that test is skipped). The
// sample positions are the standard ones, which lie on the grid (k + (i + 1/2) / n) per axis for n <= 8
// samples; with more the sample test is skipped. A record, meshlet, vertex or camera that is missing keeps
// every triangle.
const uvec2 kAllTriangles = uvec2(0xFFFFFFFFu);
bool cull_no_sample(vec2 lo, vec2 hi, uint samples) {
  if (samples > 8u) return false;
  const float n = float(max(samples, 1u));
  // Grid points (i + 1/2) / n in [lo, hi] per axis: with g = p * n - 1/2 they are the integers in [lo g, hi g].
  const vec2 a = ceil(lo * n - 0.5), b = floor(hi * n - 0.5);
  return any(greaterThan(a, b));
}
uvec2 visible_triangles(uint record, uint batch, uvec2 frame, uint samples) {
  const uint cameraBase = globals.cameraSlot * kCameraWords;
  if (globals.cameraSlot >= uint(cameraWords.length()) / kCameraWords) return kAllTriangles;
  const uint entity = instanceWords[record * kInstanceWordsC];
  const uint meshlet = instanceWords[record * kInstanceWordsC + 1u];
  if (entity >= uint(entityWords.length()) / kCullEntityWords ||
      meshlet >= uint(meshletIndices.length()) / kCullMeshletIndices)
    return kAllTriangles;
  const uint vertices = uint(vertexFloats.length()) / kCullVertexFloats;
  CullTransform xf;
  const uint vp = cameraBase + kCameraViewProjection, world = entity * kCullEntityWords;
  for (uint row = 0u; row < 4u; ++row) {
    xf.world[row] = vec4(uintBitsToFloat(entityWords[world + row * 4u]), uintBitsToFloat(entityWords[world + row * 4u + 1u]),
                        uintBitsToFloat(entityWords[world + row * 4u + 2u]), uintBitsToFloat(entityWords[world + row * 4u + 3u]));
    xf.vp[row] = vec4(uintBitsToFloat(cameraWords[vp + row * 4u]), uintBitsToFloat(cameraWords[vp + row * 4u + 1u]),
                     uintBitsToFloat(cameraWords[vp + row * 4u + 2u]), uintBitsToFloat(cameraWords[vp + row * 4u + 3u]));
  }
  xf.eye = vec3(uintBitsToFloat(cameraWords[cameraBase + kCameraPosition]),
               uintBitsToFloat(cameraWords[cameraBase + kCameraPosition + 1u]),
               uintBitsToFloat(cameraWords[cameraBase + kCameraPosition + 2u]));
  const bool cullsBackFaces = batch == 0u || batch == 2u;
  // The frame is drawn at the camera's resolution, within the renderer's size in the constants: the smaller
  // of the two keeps the area margin on the safe side.
  const uint resolution = cameraWords[cameraBase + kCameraResolution];
  const vec2 pixels = min(vec2(float(resolution & 0xFFFFu), float(resolution >> 16u)), vec2(globals.width, globals.height));
  const bool sampleTest = frame.x > 0u && frame.y > 0u;
  const vec2 halfFrame = 0.5 * vec2(frame);
  const uint first = meshlet * kCullMeshletIndices;
  uvec2 visible = uvec2(0u);
  for (uint t = 0u; t < kCullMeshletIndices / 3u; ++t) {
    const uint i0 = meshletIndices[first + 3u * t], i1 = meshletIndices[first + 3u * t + 1u],
               i2 = meshletIndices[first + 3u * t + 2u];
    if (i0 == i1 || i1 == i2 || i0 == i2) continue;  // no area in any view: no fragment
    const uvec2 bit = t < 32u ? uvec2(1u << t, 0u) : uvec2(0u, 1u << (t - 32u));
    if (i0 >= vertices || i1 >= vertices || i2 >= vertices) {
      visible |= bit;
      continue;
    }
    const vec4 a = cull_clip(i0, xf), b = cull_clip(i1, xf), c = cull_clip(i2, xf);
    if (cull_outside(a, b, c)) continue;
    if (!(a.w > 0.0 && b.w > 0.0 && c.w > 0.0)) {
      visible |= bit;  // a corner at or behind the eye plane: undecided
      continue;
    }
    if (cullsBackFaces) {
      const vec2 halfSize = 0.5 * pixels;
      const vec2 pa = a.xy / a.w * halfSize, pb = b.xy / b.w * halfSize, pc = c.xy / c.w * halfSize;
      const vec2 e0 = pb - pa, e1 = pc - pa;
      // Positive doubled area (x right, y up in these coordinates) is a back face for the pipelines.
      const float area = e0.x * e1.y - e0.y * e1.x;
      const float perimeter = length(e0) + length(e1) + length(pc - pb);
      if (area > perimeter * kCullSnapMargin + kCullAreaMargin) continue;
    }
    if (sampleTest) {
      // Window coordinates as the viewport maps them, from the frame's top-left corner.
      const vec2 wa = (a.xy / a.w + 1.0) * halfFrame, wb = (b.xy / b.w + 1.0) * halfFrame,
                 wc = (c.xy / c.w + 1.0) * halfFrame;
      const vec2 lo = min(wa, min(wb, wc)), hi = max(wa, max(wb, wc));
      const vec2 margin = vec2(kCullSnapMargin) + kCullSampleMargin * max(abs(lo), abs(hi));
      if (cull_no_sample(lo - margin, hi + margin, samples)) continue;
    }
    visible |= bit;
  }
  return visible;
}
#endif  // QOR_CLASSIFY_CULL_GLSL
