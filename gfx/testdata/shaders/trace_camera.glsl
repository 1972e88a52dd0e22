// Shared by the ray-tracing test shaders: the orthographic camera looking down -z from z = 10 over the square
// [-extent, extent]^2, one ray through each pixel centre, and the value written per pixel (0: miss, else the
// hit instance's index + 1).
layout(push_constant) uniform Constants { uint width; uint height; float extent; } pc;
vec3 camera_origin(uvec2 pixel) {
  const vec2 uv = (vec2(pixel) + 0.5) / vec2(pc.width, pc.height);
  return vec3((uv * 2.0 - 1.0) * pc.extent, 10.0);
}
const vec3 kCameraDirection = vec3(0.0, 0.0, -1.0);
