// Ray cast: the closest hit of one ray (origin, direction, range [min, max] along it) against the scene.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "pick_common.glsl"
layout(local_size_x = 1) in;
layout(push_constant) uniform RayConstants {
  float originX, originY, originZ;
  float directionX, directionY, directionZ;
  float rangeMin, rangeMax;
} pc;

void main() {
  trace_closest(vec3(pc.originX, pc.originY, pc.originZ), vec3(pc.directionX, pc.directionY, pc.directionZ),
                pc.rangeMin, pc.rangeMax);
}
