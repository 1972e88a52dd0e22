// Shared by the picking shaders: the result record and the closest opaque hit of one ray against the scene's
// top-level acceleration structure. A ray with a non-finite or zero direction, or a range that is not
// 0 <= min <= max, hits nothing (it is never handed to the ray query). The far end is capped at kFarthest, so a
// range that starts beyond it is empty too: a ray query must never be given a minimum past its maximum.
#ifndef QOR_PICK_COMMON_GLSL
#define QOR_PICK_COMMON_GLSL
#extension GL_EXT_ray_query : require

const uint kNoHit = 0xFFFFFFFFu;
const float kFarthest = 3.0e38;

layout(set = 0, binding = 0) uniform accelerationStructureEXT _SceneRTAS;
layout(set = 0, binding = 1) buffer _RayCastResBufferRW {
  float positionX;
  float positionY;
  float positionZ;
  uint instance;
} result;

bool finite3(vec3 v) { return !any(isnan(v)) && !any(isinf(v)); }

void write_miss() {
  result.positionX = 0.0;
  result.positionY = 0.0;
  result.positionZ = 0.0;
  result.instance = kNoHit;
}

void trace_closest(vec3 origin, vec3 direction, float tMin, float tMax) {
  const float tFar = min(tMax, kFarthest);
  if (!finite3(origin) || !finite3(direction) || dot(direction, direction) == 0.0 || isnan(tMin) || isnan(tMax) ||
      tMin < 0.0 || tFar < tMin) {
    write_miss();
    return;
  }
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _SceneRTAS, gl_RayFlagsOpaqueEXT, 0xFF, origin, tMin, direction, tFar);
  while (rayQueryProceedEXT(query)) {
  }
  if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
    write_miss();
    return;
  }
  const float t = rayQueryGetIntersectionTEXT(query, true);
  const vec3 p = origin + direction * t;
  result.positionX = p.x;
  result.positionY = p.y;
  result.positionZ = p.z;
  result.instance = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
}

#endif  // QOR_PICK_COMMON_GLSL
