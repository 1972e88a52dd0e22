// The word layout of a camera record (96 words), shared by every shader that reads or writes the camera
// buffer. Matrices are stored row-major.
#ifndef QOR_CAMERA_LAYOUT_GLSL
#define QOR_CAMERA_LAYOUT_GLSL
const uint kCameraWords = 96u;
const uint kCameraRotation = 0u;            // rotation, camera to world
const uint kCameraProjection = 16u;         // projection
const uint kCameraViewProjection = 32u;     // transpose(rotation) x projection
const uint kCameraInvViewProjection = 48u;  // its inverse (zero when singular), for row vectors
const uint kCameraNearFar = 66u;            // near (low half), far (high half)
const uint kCameraResolution = 67u;         // width | height << 16
const uint kCameraPosition = 68u;
const uint kCameraRotationXY = 71u;         // the rotation quaternion as halves: x | y << 16
const uint kCameraRotationZW = 72u;         // z | w << 16
const uint kCameraSppFrame = 73u;           // samples per pixel | frame index << 16
const uint kCameraDepthParams = 76u;        // depth parameters (four floats)
#endif  // QOR_CAMERA_LAYOUT_GLSL
