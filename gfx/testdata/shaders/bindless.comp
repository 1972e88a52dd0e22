// Test shader of the bindless arrays (set 1 only): _OutputBufferRW.values[i] = first word of _Buffers[i] for
// i < count, plus the red channel (0-255) of _Textures[i] at texel (0, 0) times 1000.
#version 460
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;
layout(push_constant) uniform Constants { uint count; } pc;
layout(set = 1, binding = 0) readonly buffer _Buffers { uint values[]; } sources[];
layout(set = 1, binding = 1) uniform texture2D _Textures[];
layout(set = 1, binding = 2) buffer _OutputBufferRW { uint values[]; } outputBuffer;
void main() {
  for (uint i = 0; i < pc.count; ++i) {
    const uint red = uint(texelFetch(_Textures[nonuniformEXT(i)], ivec2(0), 0).r * 255.0 + 0.5);
    outputBuffer.values[i] = sources[nonuniformEXT(i)].values[0] + red * 1000;
  }
}
