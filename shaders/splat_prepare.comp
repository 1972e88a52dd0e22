// Gaussian splats, step 5: for the k-th nearest visible splat, its screen footprint and colour. The world
// covariance is the light field's scale-and-rotation applied to the splat's own rotation and scale; it is
// projected with the perspective's Jacobian into a 2-D pixel covariance (plus 0.3 pixels of low-pass), whose
// inverse (the conic) the fragment shader evaluates. The colour is the splat's spherical harmonics seen from
// the camera, in the light field's own frame. A degenerate footprint gets opacity 0 and draws nothing.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_CAMERA
#define QOR_SPLAT_CAMERA
#include "render_common.glsl"
#include "splat_common.glsl"
layout(local_size_x = 256) in;
layout(push_constant) uniform Constants {
  uint splatCount;
  uint unused[15];
} pc;
layout(set = 0, binding = 2) readonly buffer _SplatDataBuffer { uint splatWords[]; };
layout(set = 0, binding = 3) readonly buffer _ChunkDataBuffer { float chunkFloats[]; };
layout(set = 0, binding = 4) readonly buffer _SplatIndexBufferRW { uint indices[]; };
layout(set = 0, binding = 5) writeonly buffer _SplatViewDataRW { uint viewWords[]; };
layout(set = 0, binding = 6) readonly buffer _IndirectBufferRW { uint drawArgs[]; };

float splat_float(uint b, uint w) { return uintBitsToFloat(splatWords[b + w]); }
float splat_half(uint b, uint h) {
  const uint word = splatWords[b + kSplatShWord + h / 2u];
  return unpackHalf2x16((h & 1u) == 0u ? word : word >> 16).x;
}
// A row-major 3x3 matrix of the chunk record at `first`, as a column-vector matrix (its transpose).
mat3 chunk_matrix(uint first) {
  mat3 m;
  for (uint c = 0u; c < 3u; ++c) m[c] = vec3(chunkFloats[first + c * 3u], chunkFloats[first + c * 3u + 1u],
                                             chunkFloats[first + c * 3u + 2u]);
  return m;
}

void write_view(uint k, vec2 centre, float depth, vec3 conic, vec3 color, float opacity) {
  const uint b = k * kViewWords;
  viewWords[b] = floatBitsToUint(centre.x);
  viewWords[b + 1u] = floatBitsToUint(centre.y);
  viewWords[b + 2u] = floatBitsToUint(depth);
  viewWords[b + 3u] = floatBitsToUint(conic.x);
  viewWords[b + 4u] = floatBitsToUint(conic.y);
  viewWords[b + 5u] = floatBitsToUint(conic.z);
  viewWords[b + 6u] = packHalf2x16(color.rg);
  viewWords[b + 7u] = packHalf2x16(vec2(color.b, opacity));
}

void main() {
  const uint k = gl_GlobalInvocationID.x;
  const uint visible = drawArgs.length() >= 4 ? drawArgs[1] : 0u;
  if (k >= visible || k >= pc.splatCount || k >= uint(indices.length()) ||
      k >= uint(viewWords.length()) / kViewWords) return;
  const uint i = indices[k];
  if (i >= uint(splatWords.length()) / kSplatWords) {
    write_view(k, vec2(0.0), 1.0, vec3(0.0), vec3(0.0), 0.0);
    return;
  }
  const uint b = i * kSplatWords;
  const vec3 position = vec3(splat_float(b, 0u), splat_float(b, 1u), splat_float(b, 2u));
  vec4 q = vec4(splat_float(b, 3u), splat_float(b, 4u), splat_float(b, 5u), splat_float(b, 6u));
  const vec3 scale = vec3(splat_float(b, 7u), splat_float(b, 8u), splat_float(b, 9u));
  const float opacity = clamp(splat_float(b, kSplatOpacityWord), 0.0, 1.0);
  const uint field = splatWords[b + kSplatFieldWord];

  // The light field's transform (identity when its chunk is missing).
  mat3 fieldScaleRotation = mat3(1.0), fieldRotation = mat3(1.0);
  if (field < uint(chunkFloats.length()) / kChunkWords) {
    fieldScaleRotation = chunk_matrix(field * kChunkWords);
    fieldRotation = chunk_matrix(field * kChunkWords + 9u);
  }
  const float qLength = length(q);
  q = qLength > 0.0 ? q / qLength : vec4(0.0, 0.0, 0.0, 1.0);
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  // Column-vector rotation of the quaternion (columns are the rotated axes).
  const mat3 rotation = mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                             2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                             2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
  const mat3 axes = fieldScaleRotation * rotation * mat3(scale.x, 0.0, 0.0, 0.0, scale.y, 0.0, 0.0, 0.0, scale.z);
  const mat3 worldCovariance = axes * transpose(axes);

  const mat3 worldToView = camera_world_to_view();
  const vec3 view = worldToView * (position - camera_position());
  const float distance = -view.z;
  const vec4 clip = world_to_clip(position);
  const vec2 pixels = vec2(camera_resolution());
  const float sx = camera_float(kCameraProjection), sy = camera_float(kCameraProjection + 5u);
  const float fx = 0.5 * sx * pixels.x, fy = 0.5 * sy * pixels.y;
  if (!(distance > 0.0) || clip.w <= 0.0) {
    write_view(k, vec2(0.0), 1.0, vec3(0.0), vec3(0.0), 0.0);
    return;
  }
  // Clamp the footprint's tangent to a little beyond the frustum, so splats at the border stay stable.
  const float limitX = 1.3 * (sx != 0.0 ? 1.0 / abs(sx) : 1.0), limitY = 1.3 * (sy != 0.0 ? 1.0 / abs(sy) : 1.0);
  const float tx = clamp(view.x / distance, -limitX, limitX) * distance;
  const float ty = clamp(view.y / distance, -limitY, limitY) * distance;
  // Pixel x grows with view x, pixel y with -view y (row 0 at the top).
  const mat3 jacobian = transpose(mat3(fx / distance, 0.0, fx * tx / (distance * distance),
                                       0.0, -fy / distance, -fy * ty / (distance * distance),
                                       0.0, 0.0, 0.0));
  const mat3 t = jacobian * worldToView;
  const mat3 cov = t * worldCovariance * transpose(t);
  const float a = cov[0][0] + 0.3, bxy = cov[1][0], c = cov[1][1] + 0.3;
  const float det = a * c - bxy * bxy;
  if (!(det > 0.0)) {
    write_view(k, vec2(0.0), 1.0, vec3(0.0), vec3(0.0), 0.0);
    return;
  }
  const vec3 conic = vec3(c / det, -bxy / det, a / det);
  const vec2 ndc = clip.xy / clip.w;
  const vec2 centre = (ndc * 0.5 + 0.5) * pixels;
  const float depth = clamp(clip.z / clip.w, 0.0, 1.0);

  vec3 coefficients[16];
  for (uint e = 0u; e < 16u; ++e)
    coefficients[e] = vec3(splat_half(b, e * 3u), splat_half(b, e * 3u + 1u), splat_half(b, e * 3u + 2u));
  // The view direction in the light field's own frame (the frame its coefficients were made in).
  const vec3 direction = normalize(position - camera_position());
  const vec3 localDirection = transpose(fieldRotation) * direction;
  const vec3 color = max(splat_sh_color(coefficients, localDirection), vec3(0.0));
  write_view(k, centre, depth, conic, color, opacity);
}
