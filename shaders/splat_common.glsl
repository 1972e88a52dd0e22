// Shared by the gaussian-splat shaders: the word layout of a splat record (36 words) and of a chunk record (21
// words), the 32-byte per-splat view record that the prepare step writes and the draw reads, the 16-byte
// indirect draw record and the camera helpers they need (over render_common.glsl's camera layout). Indices
// read from buffers are checked against the buffers' lengths before use.
#ifndef QOR_SPLAT_COMMON_GLSL
#define QOR_SPLAT_COMMON_GLSL

const uint kSplatWords = 36u;
const uint kSplatShWord = 10u;       // 16 x 3 halves from byte 40
const uint kSplatOpacityWord = 34u;
const uint kSplatFieldWord = 35u;
const uint kChunkWords = 21u;         // S x R (9 floats), R (9 floats), scale (3 floats)
const uint kViewWords = 8u;           // centre (2), depth, conic (3), colour and opacity (2 words of halves)
const uint kDrawVertexCount = 6u;     // one quad per splat, two triangles

// A key that sorts after every visible splat (visible keys are the bits of a positive float).
const uint kHiddenKey = 0xFFFFFFFFu;

#ifdef QOR_SPLAT_CAMERA
// Rows: the camera's right, up and back axes in world space (world to view is a product with this matrix).
mat3 camera_world_to_view() {
  mat3 m;  // columns hold the rows' transposes, so m is built transposed and returned transposed
  for (uint i = 0u; i < 3u; ++i)
    m[i] = vec3(camera_float(kCameraRotation + i * 4u), camera_float(kCameraRotation + i * 4u + 1u),
                camera_float(kCameraRotation + i * 4u + 2u));
  return transpose(m);
}
#endif

// The real SH basis (bands 0 to 3) evaluated in a direction, times the 16 coefficients, plus 0.5.
vec3 splat_sh_color(vec3 c[16], vec3 d) {
  const float x = d.x, y = d.y, z = d.z, xx = x * x, yy = y * y, zz = z * z;
  vec3 r = 0.282094806 * c[0] + 0.5;
  r += -0.488602519 * y * c[1] + 0.488602519 * z * c[2] - 0.488602519 * x * c[3];
  r += 1.09254849 * x * y * c[4] - 1.09254849 * y * z * c[5] + 0.31539157 * (2.0 * zz - xx - yy) * c[6] -
       1.09254849 * x * z * c[7] + 0.546274245 * (xx - yy) * c[8];
  r += -0.590043604 * y * (3.0 * xx - yy) * c[9] + 2.89061141 * x * y * z * c[10] -
       0.457045794 * y * (4.0 * zz - xx - yy) * c[11] + 0.373176336 * z * (2.0 * zz - 3.0 * xx - 3.0 * yy) * c[12] -
       0.457045794 * x * (4.0 * zz - xx - yy) * c[13] + 1.44530571 * z * (xx - yy) * c[14] -
       0.590043604 * x * (xx - 3.0 * yy) * c[15];
  return r;
}

#endif  // QOR_SPLAT_COMMON_GLSL
