// Background: one full-screen triangle on the far plane (depth 1), so the depth test (less-or-equal) keeps it
// only where no geometry was drawn. Passes the normalised device coordinates on.
#version 460
layout(location = 0) out vec2 outNdc;
void main() {
  const vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  // (-1, 1), (3, 1), (-1, -3): counter-clockwise on screen, so the back-face culling keeps it.
  outNdc = vec2(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0);
  gl_Position = vec4(outNdc, 1.0, 1.0);
}
