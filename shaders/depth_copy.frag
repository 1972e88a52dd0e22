// Reference path tracer, depth copy: writes the traced depth ("_DepthTexture", one float per pixel) into the
// depth target under the full-screen triangle.
#version 460
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2D _DepthTexture;
layout(location = 0) in vec2 inUv;
void main() {
  const ivec2 size = textureSize(_DepthTexture, 0);
  const ivec2 p = ivec2(gl_FragCoord.xy);
  gl_FragDepth = p.x < size.x && p.y < size.y ? clamp(texelFetch(_DepthTexture, p, 0).r, 0.0, 1.0) : 1.0;
}
