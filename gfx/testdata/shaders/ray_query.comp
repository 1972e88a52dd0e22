// Test shader: the same primary rays as trace.rgen, answered with a ray query in a compute shader.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#include "trace_camera.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform accelerationStructureEXT _SceneRTAS;
layout(set = 0, binding = 1) buffer _OutputBufferRW { uint values[]; } outputBuffer;
void main() {
  const uvec2 pixel = gl_GlobalInvocationID.xy;
  if (pixel.x >= pc.width || pixel.y >= pc.height) return;
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _SceneRTAS, gl_RayFlagsOpaqueEXT, 0xFF, camera_origin(pixel), 0.0, kCameraDirection, 100.0);
  while (rayQueryProceedEXT(query)) {
  }
  uint value = 0u;
  if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT)
    value = uint(rayQueryGetIntersectionInstanceIdEXT(query, true)) + 1u;
  outputBuffer.values[pixel.y * pc.width + pixel.x] = value;
}
