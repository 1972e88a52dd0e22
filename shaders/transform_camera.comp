// CUDA-driven cameras: one thread per scene camera. Camera c takes its position and rotation from the shared
// buffers and rewrites its record's rotation matrix, position, packed rotation halves, view-projection
// (transpose(rotation) x projection, the projection kept) and its inverse (zero when singular). Cameras
// past the shared buffers' lengths or the camera buffer are left as they are.
#version 460
#include "transform_common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Constants { uint cameraCount; uint unused[15]; } pc;
layout(set = 0, binding = 0) readonly buffer _CameraPositionBuffer { float positions[]; };
layout(set = 0, binding = 1) readonly buffer _CameraRotationBuffer { vec4 rotations[]; };
layout(set = 0, binding = 2) buffer _CameraBufferRW { uint cameras[]; };

mat4 load(uint at) {
  mat4 m;
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) m[row][col] = uintBitsToFloat(cameras[at + row * 4u + col]);
  return m;
}
void store(uint at, mat4 m) {
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) cameras[at + row * 4u + col] = floatBitsToUint(m[row][col]);
}

void main() {
  const uint c = gl_GlobalInvocationID.x;
  if (c >= pc.cameraCount || c >= uint(positions.length()) / 3u || c >= uint(rotations.length()) ||
      c >= uint(cameras.length()) / kCameraWords)
    return;
  const uint base = c * kCameraWords;
  vec4 q = rotations[c];
  q = dot(q, q) > 0.0 ? normalize(q) : vec4(0.0, 0.0, 0.0, 1.0);
  const mat3 r = quaternion_rows(q);
  const mat4 rotation = mat4(vec4(r[0], 0.0), vec4(r[1], 0.0), vec4(r[2], 0.0), vec4(0.0, 0.0, 0.0, 1.0));
  const mat4 projection = load(base + kCameraProjection);
  // Stored: transpose(R) x P; loaded forms: P' * R (R' transposed back).
  const mat4 viewProjection = projection * transpose(rotation);
  store(base + kCameraRotation, rotation);
  store(base + kCameraViewProjection, viewProjection);
  store(base + kCameraInvViewProjection, inverse_or_zero(viewProjection));
  cameras[base + kCameraPosition] = floatBitsToUint(positions[3u * c]);
  cameras[base + kCameraPosition + 1u] = floatBitsToUint(positions[3u * c + 1u]);
  cameras[base + kCameraPosition + 2u] = floatBitsToUint(positions[3u * c + 2u]);
  cameras[base + kCameraRotationXY] = packHalf2x16(q.xy);
  cameras[base + kCameraRotationZW] = packHalf2x16(q.zw);
}
