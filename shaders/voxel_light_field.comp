// Voxel light field: one invocation per pixel marches the view ray through the light field's root cube (grid
// space [0, 1]^3) up to the nearest opaque surface of the depth target. At each step the octree is walked
// from the root to the leaf that holds the point; the leaf's eight corner values, trilinearly interpolated and
// de-quantised, give a density per world unit, and its spherical harmonics, seen along the ray, the radiance
// (times the field's tint). Radiance and opacity are accumulated front to back and written premultiplied.
// The march ends: it takes at most one step per 1/256 cell of the root cube along the ray (and never more than
// kMaxSteps + 1), and each step moves t by at least one float unit, so a field far from the camera, where the
// step is smaller than t's precision, still finishes.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_CAMERA
#define QOR_SPLAT_CAMERA
#include "render_common.glsl"
#include "splat_common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 2) uniform texture2D _DepthTexture;
layout(set = 0, binding = 3, std140, row_major) uniform Block_VoxelLightFieldPropertiesCB {
  mat4 worldToGridRows;  // row-major, for row vectors: a point maps to vec4(p, 1) * worldToGridRows
  mat4 gridToWorldRows;
  uint reserved0;
  uint maxDepth;         // deepest octree level the walk descends to
  float valueScale;
  float valueOffset;
  float cellSize;
  int parameter;
  uint reserved1;
  uint reserved2;
  vec3 tint;
  uint reserved3;
} field;
layout(set = 0, binding = 4) readonly buffer _LightFieldOctree { uvec2 nodes[]; };
layout(set = 0, binding = 5) readonly buffer _VoxelLightFieldData { uint voxelWords[]; };
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D _LightFieldTexture;

const uint kVoxelWords = 26u;  // 8 corner bytes, then 16 x 3 halves
const uint kMaxSteps = 512u;

// The next float above a positive, finite t.
float next_float_up(float t) { return uintBitsToFloat(floatBitsToUint(t) + 1u); }

// The voxel index of the leaf that holds grid point p (in [0, 1)^3) and p's position inside that leaf; false
// where no leaf holds it, with `emptyDepth` the depth of the empty octant that holds p (0: nothing known).
bool find_leaf(vec3 p, out uint voxel, out vec3 local, out uint emptyDepth) {
  uint node = 0u;
  const uint nodeCount = uint(nodes.length());
  const uint depthLimit = min(field.maxDepth, 16u);
  voxel = 0u;
  local = p;
  emptyDepth = 0u;
  if (nodeCount == 0u) return false;
  for (uint level = 0u; level <= depthLimit; ++level) {
    const uvec2 n = nodes[node];
    if ((n.x & 1u) != 0u) {
      voxel = n.y;
      return true;
    }
    if (level == depthLimit) return false;
    local *= 2.0;
    const uvec3 bit = uvec3(clamp(floor(local), 0.0, 1.0));
    local -= vec3(bit);
    const uint k = bit.x | (bit.y << 1) | (bit.z << 2);
    if ((n.y & (1u << k)) == 0u) {
      emptyDepth = level + 1u;
      return false;
    }
    // Existing children lie next to each other in ascending child order.
    const uint child = (n.x >> 1) + uint(bitCount(n.y & ((1u << k) - 1u)));
    if (child >= nodeCount) return false;
    node = child;
  }
  return false;
}

float corner_value(uint voxel, uint j) {
  const uint word = voxelWords[voxel * kVoxelWords + j / 4u];
  return float((word >> (8u * (j & 3u))) & 0xFFu) * field.valueScale + field.valueOffset;
}
float voxel_half(uint voxel, uint h) {
  const uint word = voxelWords[voxel * kVoxelWords + 2u + h / 2u];
  return unpackHalf2x16((h & 1u) == 0u ? word : word >> 16).x;
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const vec2 pixels = vec2(camera_resolution());
  const ivec2 size = min(ivec2(pixels), min(imageSize(_LightFieldTexture), textureSize(_DepthTexture, 0)));
  if (p.x >= size.x || p.y >= size.y) return;

  const vec2 ndc = (vec2(p) + 0.5) / pixels * 2.0 - 1.0;
  const vec3 origin = camera_position();
  const vec3 direction = ndc_to_world_direction(ndc);
  // How far the ray may go: to the surface the depth target holds, else to the far plane.
  const float depth = texelFetch(_DepthTexture, p, 0).r;
  const vec4 depthParams = vec4(camera_float(kCameraDepthParams), camera_float(kCameraDepthParams + 1u),
                                camera_float(kCameraDepthParams + 2u), camera_float(kCameraDepthParams + 3u));
  const vec3 forward = -vec3(camera_float(kCameraRotation + 8u), camera_float(kCameraRotation + 9u),
                             camera_float(kCameraRotation + 10u));
  const float along = max(dot(direction, forward), 1e-4);
  const float farPlane = unpackHalf2x16(floatBitsToUint(camera_float(kCameraNearFar)) >> 16).x;
  const float viewDistance = depth < 1.0 ? 1.0 / (depthParams.z * depth + depthParams.w) : farPlane;
  float tEnd = viewDistance / along;

  // The ray in grid space (row vectors times the row-major matrix).
  const vec3 gridOrigin = (vec4(origin, 1.0) * field.worldToGridRows).xyz;
  const vec3 gridDirection = (vec4(direction, 0.0) * field.worldToGridRows).xyz;
  // Slab test against [0, 1]^3, in world distance along the ray.
  const vec3 invDirection = 1.0 / gridDirection;
  const vec3 t0 = (vec3(0.0) - gridOrigin) * invDirection, t1 = (vec3(1.0) - gridOrigin) * invDirection;
  const vec3 tNear = min(t0, t1), tFar = max(t0, t1);
  const float tEnter = max(max(max(tNear.x, tNear.y), tNear.z), 0.0);
  tEnd = min(tEnd, min(min(tFar.x, tFar.y), tFar.z));

  vec3 radiance = vec3(0.0);
  float transmittance = 1.0;
  const float gridSpeed = length(gridDirection);  // grid units per world unit along the ray
  if (tEnter < tEnd && gridSpeed > 0.0 && !isnan(tEnter) && !isnan(tEnd)) {
    // Steps of 1/256 of the root cube, at most kMaxSteps of them across the interval.
    const float dt = max((1.0 / 256.0) / gridSpeed, (tEnd - tEnter) / float(kMaxSteps));
    // The cells of 1/256 of the root cube the ray crosses: every step moves at least dt, so no more steps
    // than that (plus the half step at the start) are needed; the cap also ends a march whose t stopped.
    const float cellsAlongRay = ceil(min((tEnd - tEnter) * gridSpeed * 256.0, float(kMaxSteps)));
    const uint stepLimit = uint(cellsAlongRay) + 1u;
    // The direction in the field's own frame, where its coefficients were made.
    const vec3 localDirection = normalize(gridDirection);
    uint colorVoxel = 0xFFFFFFFFu;
    vec3 color = vec3(0.0);
    float t = tEnter + 0.5 * dt;
    for (uint i = 0u; i < stepLimit && t < tEnd && transmittance > 0.01; ++i) {
      // Far from the origin dt may be below t's precision: the step is then one float unit, and the opacity
      // integrates the distance actually covered.
      const float advance = max(dt, next_float_up(t) - t);
      const float tSample = t;
      t += advance;  // the next sample, moved on before any `continue` below
      const vec3 g = gridOrigin + gridDirection * tSample;
      uint voxel, emptyDepth;
      vec3 f;
      const vec3 gc = clamp(g, 0.0, 0.99999994);
      if (!find_leaf(gc, voxel, f, emptyDepth)) {
        // Skip the rest of the empty octant: the next sample lands just past its exit.
        if (emptyDepth != 0u) {
          const float side = exp2(-float(emptyDepth));
          const vec3 low = floor(gc / side) * side;
          const vec3 exitPlane = mix(low, low + side, greaterThan(gridDirection, vec3(0.0)));
          const vec3 tPlane = mix(vec3(1e30), (exitPlane - gridOrigin) * invDirection, notEqual(gridDirection, vec3(0.0)));
          const float tExit = min(min(tPlane.x, tPlane.y), tPlane.z);
          t = max(t, tExit + 0.5 * dt);
        }
        continue;
      }
      if (voxel >= uint(voxelWords.length()) / kVoxelWords) continue;
      // Corner j = 4 dx + 2 dy + dz.
      float density = 0.0;
      for (uint j = 0u; j < 8u; ++j) {
        const vec3 d = vec3(float((j >> 2) & 1u), float((j >> 1) & 1u), float(j & 1u));
        const vec3 w = mix(1.0 - f, f, d);
        density += w.x * w.y * w.z * corner_value(voxel, j);
      }
      density = max(density, 0.0);
      if (density <= 0.0) continue;
      // The ray's direction is fixed: a voxel's radiance along it is evaluated once, when the ray enters it.
      if (voxel != colorVoxel) {
        vec3 coefficients[16];
        for (uint e = 0u; e < 16u; ++e)
          coefficients[e] = vec3(voxel_half(voxel, e * 3u), voxel_half(voxel, e * 3u + 1u), voxel_half(voxel, e * 3u + 2u));
        color = clamp(splat_sh_color(coefficients, localDirection), 0.0, 1.0) * field.tint;
        colorVoxel = voxel;
      }
      const float alpha = 1.0 - exp(-density * advance);
      radiance += transmittance * alpha * color;
      transmittance *= 1.0 - alpha;
    }
  }
  imageStore(_LightFieldTexture, p, vec4(radiance, 1.0 - transmittance));
}
