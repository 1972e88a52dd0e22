// Full-screen triangle of the post-processing passes: three vertices cover the viewport, counter-clockwise on
// screen so back-face culling keeps it. uv runs 0..1 across the viewport, (0, 0) at the top-left corner.
#version 460
layout(location = 0) out vec2 outUv;
void main() {
  const vec2 p = vec2(gl_VertexIndex == 2 ? 3.0 : -1.0, gl_VertexIndex == 1 ? 3.0 : -1.0);
  outUv = p * 0.5 + 0.5;
  gl_Position = vec4(p, 0.0, 1.0);
}
