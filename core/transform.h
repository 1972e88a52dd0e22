// Transforms made of a position, a rotation and a per-axis scale: their matrix (scale, then rotate, then
// translate, for row vectors), the way back from an affine matrix, parent-child composition, and a tangent
// frame around a normal. Outputs go to reference arguments, which may alias the inputs.
#pragma once

#include "core/math_types.h"

namespace qor {

// Rows 0..2: the rows of the rotation matrix of normalize(rotation), row i times scale component i, with
// 0 as fourth element; row 3: (position, 1).
float4x4 float4x4_from_trs(const float3& position, const quaternion& rotation, const float3& scale);

// Splits an affine matrix back into position, rotation and scale.
// Fails (false, identity rotation) for a matrix whose fourth column is not exactly (0, 0, 0, 1), which then
// also yields position 0 and scale 1; for a row shorter than 2^-23 or not finite, for a determinant below
// 2^-23 in magnitude, and for rows that collapse while being made orthonormal (position and scale as read).
// A mirrored matrix (negative determinant) answers true with the largest scale component negated (ties go
// to x, then y), so that float4x4_from_trs of the results gives the matrix back. Rows that are not
// perpendicular (a shear) are made orthonormal from row 0 on before the rotation is read.
bool decompose(const float4x4& m, float3& position, quaternion& rotation, float3& scale);

// World transform of a child given in its parent's space: the child's position is scaled by the parent's
// scale and turned by the parent's rotation; rotation = parent rotation x child rotation; scales multiply
// per component.
void compose_transforms(const float3& childPosition, const quaternion& childRotation, const float3& childScale,
                        const float3& parentPosition, const quaternion& parentRotation,
                        const float3& parentScale, float3& position, quaternion& rotation, float3& scale);

// For a unit normal n, a matrix whose columns are two unit tangents and n, mutually perpendicular and
// right-handed. Branch-free apart from the sign of n.z (-0 counts as positive).
float3x3 orthonormal_basis(const float3& n);

}  // namespace qor
