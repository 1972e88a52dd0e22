// CUDA-driven rigid transforms: one thread per rigid slot. Slot i moves the entity the indirection table
// names (0xFFFFFFFF: unresolved, skipped) to the slot's position and rotation, keeping the entity's scale,
// and writes the same world matrix into the entity's TLAS instance. Every index is checked against the
// length of the buffer it addresses.
#version 460
#include "transform_common.glsl"
layout(local_size_x = 32) in;
layout(push_constant) uniform Constants { uint rigidCount; uint unused[15]; } pc;
layout(set = 0, binding = 0) readonly buffer _IndirectionBuffer { uint indirection[]; };
layout(set = 0, binding = 1) readonly buffer _RigidPositionBuffer { float positions[]; };
layout(set = 0, binding = 2) readonly buffer _RigidRotationBuffer { vec4 rotations[]; };
layout(set = 0, binding = 3) buffer _RTInstanceDataRW { uint rtInstances[]; };
layout(set = 0, binding = 4) buffer _EntityBufferRW { uint entities[]; };
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= pc.rigidCount || i >= uint(indirection.length()) || i >= uint(positions.length()) / 3u ||
      i >= uint(rotations.length()))
    return;
  const uint e = indirection[i];
  if (e >= uint(entities.length()) / kEntityWords) return;
  const uint base = e * kEntityWords;
  const vec3 scale = vec3(uintBitsToFloat(entities[base + kEntityScale]), uintBitsToFloat(entities[base + kEntityScale + 1u]),
                          uintBitsToFloat(entities[base + kEntityScale + 2u]));
  const vec3 position = vec3(positions[3u * i], positions[3u * i + 1u], positions[3u * i + 2u]);
  const mat3 r = quaternion_rows(rotations[i]);
  // Loaded form: column k = stored row k.
  const mat4 world = mat4(vec4(r[0] * scale.x, 0.0), vec4(r[1] * scale.y, 0.0), vec4(r[2] * scale.z, 0.0), vec4(position, 1.0));
  const mat4 worldInverse = inverse_or_zero(world);
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) {
      entities[base + kEntityWorld + row * 4u + col] = floatBitsToUint(world[row][col]);
      entities[base + kEntityWorldInverse + row * 4u + col] = floatBitsToUint(worldInverse[row][col]);
    }
  // TLAS instance e: a 3x4 matrix for column vectors, row r = column r of the stored world matrix.
  if (e < uint(rtInstances.length()) / kRTInstanceWords) {
    const uint at = e * kRTInstanceWords;
    for (uint row = 0u; row < 3u; ++row)
      for (uint col = 0u; col < 4u; ++col) rtInstances[at + row * 4u + col] = floatBitsToUint(world[col][row]);
  }
}
