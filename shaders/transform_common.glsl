// Shared by the transform shaders (CUDA-driven rigid transforms, deformable geometry and cameras): the word
// layouts they write beyond the deformation ones (entity world matrices and scale, a TLAS instance's 3x4
// transform, the camera record) and the rotation of a quaternion as matrix rows for row vectors, the engine's
// convention (translation in the last row). Matrices are stored row-major; loaded into a GLSL mat4 column by
// column they become the transpose, so a stored product A x B is computed as B' * A' on the loaded forms.
#include "deform_common.glsl"
#include "camera_layout.glsl"
const uint kEntityWorld = 0u;
const uint kEntityWorldInverse = 16u;
const uint kEntityScale = 32u;
const uint kEntityVertexCount = 36u;
const uint kRTInstanceWords = 16u;  // VkAccelerationStructureInstanceKHR: 12 transform floats, then ids and address

// Rows of the rotation matrix of q (normalised; a zero quaternion is the identity).
mat3 quaternion_rows(vec4 q) {
  const float len2 = dot(q, q);
  q = len2 > 0.0 ? q * inversesqrt(len2) : vec4(0.0, 0.0, 0.0, 1.0);
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  // Each column of the GLSL matrix holds one row of the stored matrix.
  return mat3(vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)),
              vec3(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)),
              vec3(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)));
}

// The inverse of a loaded matrix, or zero when it is singular (the records hold a zero inverse then).
mat4 inverse_or_zero(mat4 m) {
  const float d = determinant(m);
  return (abs(d) > 1e-30 && !isinf(d) && !isnan(d)) ? inverse(m) : mat4(0.0);
}
