// Gaussian splats, draw: instance k is the k-th nearest visible splat. Its quad covers three standard
// deviations of the footprint's larger axis around the projected centre, at the centre's depth.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_CAMERA
#define QOR_SPLAT_CAMERA
#include "render_common.glsl"
#include "splat_common.glsl"
layout(set = 0, binding = 2) readonly buffer _SplatViewData { uint viewWords[]; };
layout(location = 0) out vec2 outOffset;             // pixels from the centre
layout(location = 1) flat out vec3 outConic;
layout(location = 2) flat out vec4 outColor;         // colour and opacity

// Two triangles with the winding the back-face culling keeps.
const vec2 kCorners[6] = vec2[6](vec2(-1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0), vec2(1.0, 1.0),
                                 vec2(1.0, -1.0));

void main() {
  const uint k = uint(gl_InstanceIndex);
  outOffset = vec2(0.0);
  outConic = vec3(0.0);
  outColor = vec4(0.0);
  gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the view: nothing is drawn
  if (k >= uint(viewWords.length()) / kViewWords) return;
  const uint b = k * kViewWords;
  const vec2 centre = vec2(uintBitsToFloat(viewWords[b]), uintBitsToFloat(viewWords[b + 1u]));
  const float depth = uintBitsToFloat(viewWords[b + 2u]);
  const vec3 conic = vec3(uintBitsToFloat(viewWords[b + 3u]), uintBitsToFloat(viewWords[b + 4u]),
                          uintBitsToFloat(viewWords[b + 5u]));
  const vec2 rg = unpackHalf2x16(viewWords[b + 6u]), ba = unpackHalf2x16(viewWords[b + 7u]);
  if (!(ba.y > 0.0)) return;
  // The covariance is the conic's inverse; its larger eigenvalue gives the radius.
  const float det = conic.x * conic.z - conic.y * conic.y;
  if (!(det > 0.0)) return;
  const float covXX = conic.z / det, covYY = conic.x / det, covXY = -conic.y / det;
  const float mid = 0.5 * (covXX + covYY);
  const float lambda = mid + sqrt(max(0.1, mid * mid - (covXX * covYY - covXY * covXY)));
  const float radius = ceil(3.0 * sqrt(lambda));
  const vec2 pixels = vec2(camera_resolution());
  const vec2 offset = kCorners[gl_VertexIndex % 6] * radius;
  outOffset = offset;
  outConic = conic;
  outColor = vec4(rg, ba);
  gl_Position = vec4((centre + offset) / pixels * 2.0 - 1.0, depth, 1.0);
}
