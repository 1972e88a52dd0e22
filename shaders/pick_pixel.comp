// Pixel pick: the closest hit of the ray through the centre of a pixel of a camera. The camera buffer holds
// the scene cameras and, in its last slot, the view camera (index 0xFFFFFFFF). A camera index past the scene
// cameras, a pixel outside the camera's resolution or a camera without an inverse projection hits nothing.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "camera_layout.glsl"
#include "pick_common.glsl"
layout(local_size_x = 1) in;
layout(push_constant) uniform PixelConstants {
  uint cameraIndex;
  uint x;
  uint y;
} pc;
layout(set = 0, binding = 2) readonly buffer _CameraBuffer { uint cameraWords[]; };


float word_float(uint base, uint word) { return uintBitsToFloat(cameraWords[base + word]); }

void main() {
  const uint slots = uint(cameraWords.length()) / kCameraWords;
  if (slots == 0u) {
    write_miss();
    return;
  }
  const uint slot = pc.cameraIndex == 0xFFFFFFFFu ? slots - 1u : pc.cameraIndex;
  if (slot >= slots - 1u && pc.cameraIndex != 0xFFFFFFFFu) {
    write_miss();
    return;
  }
  const uint base = slot * kCameraWords;
  const uint resolution = cameraWords[base + kCameraResolution];
  const uint width = resolution & 0xFFFFu, height = resolution >> 16;
  if (pc.x >= width || pc.y >= height) {
    write_miss();
    return;
  }
  // The image's row 0 is its top: clip y is flipped against the texture's v.
  const vec2 uv = (vec2(pc.x, pc.y) + 0.5) / vec2(width, height);
  const vec4 ndc = vec4(2.0 * uv.x - 1.0, -(2.0 * uv.y - 1.0), 0.5, 1.0);
  vec4 p = vec4(0.0);
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) p[col] += ndc[row] * word_float(base, kCameraInvViewProjection + row * 4u + col);
  if (p.w == 0.0) {
    write_miss();
    return;
  }
  const vec3 direction = p.xyz / p.w;
  const vec3 origin = vec3(word_float(base, kCameraPosition), word_float(base, kCameraPosition + 1u),
                           word_float(base, kCameraPosition + 2u));
  trace_closest(origin, finite3(direction) && dot(direction, direction) > 0.0 ? normalize(direction) : vec3(0.0), 0.0,
                kFarthest);
}
