// Gaussian splats, step 2: one invocation per splat decides whether the splat's centre lies in front of the
// camera and inside the (widened) view frustum and is not transparent. Every splat writes its own index and
// a sort key: the bits of its positive view depth when visible, 0xFFFFFFFF otherwise, so an ascending sort
// puts the visible splats first, nearest first. The visible ones are counted into the draw's instance count.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_CAMERA
#define QOR_SPLAT_CAMERA
#include "render_common.glsl"
#include "splat_common.glsl"
layout(local_size_x = 1024) in;
layout(push_constant) uniform Constants {
  uint splatCount;
  uint unused[15];
} pc;
layout(set = 0, binding = 2) readonly buffer _SplatDataBuffer { uint splatWords[]; };
layout(set = 0, binding = 3) writeonly buffer _SplatDistanceBufferRW { uint distances[]; };
layout(set = 0, binding = 4) writeonly buffer _SplatIndexBufferRW { uint indices[]; };
layout(set = 0, binding = 5) buffer _IndirectBufferRW { uint drawArgs[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= pc.splatCount || i >= uint(distances.length()) || i >= uint(indices.length())) return;
  uint key = kHiddenKey;
  if (i < uint(splatWords.length()) / kSplatWords) {
    const uint b = i * kSplatWords;
    const vec3 position = vec3(uintBitsToFloat(splatWords[b]), uintBitsToFloat(splatWords[b + 1u]),
                               uintBitsToFloat(splatWords[b + 2u]));
    const float opacity = uintBitsToFloat(splatWords[b + kSplatOpacityWord]);
    const vec4 clip = world_to_clip(position);
    const float depth = clip.w;  // distance along the view axis
    const bool inside = depth > 0.0 && abs(clip.x) <= 1.3 * depth && abs(clip.y) <= 1.3 * depth &&
                        clip.z >= 0.0 && clip.z <= depth;
    if (inside && opacity >= 1.0 / 255.0 && !isnan(opacity)) {
      key = floatBitsToUint(depth);
      if (drawArgs.length() >= 4) atomicAdd(drawArgs[1], 1u);
    }
  }
  distances[i] = key;
  indices[i] = i;
}
