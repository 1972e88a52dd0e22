// Shared by the raster shaders: the GLSL mirror of the 48-byte global constants ("_GlobalCB"), the word
// layouts of the scene records the passes read (camera 96 words, entity 44, instance 5, vertex 12, meshlet
// 192 indices, material 16, light 16, environment map 25) and helpers that read them. Every index read from
// a buffer or from the constants is checked against the length of what it addresses before use.
// Declarations are chosen by the includer: RC_CAMERA (the camera buffer), RC_SCENE (camera, geometry and
// material records), RC_ENVMAP (environment-map records), RC_BINDLESS (2D texture and sampler arrays, set 1;
// with RC_BINDLESS_CUBE also the cube array).
#ifndef QOR_RENDER_COMMON_GLSL
#define QOR_RENDER_COMMON_GLSL

#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

const float kPi = 3.14159265358979;
const uint kNoSlot = 0xFFFFFFFFu;
const uint kBindlessSlots = 512u;

layout(set = 0, binding = 0) uniform Block_GlobalCB {
  uint cameraSlot;
  uint lightCount;
  uint entityCount;
  uint instanceCount;
  uint globalFlags;
  uint debugView;
  int envMapIndex;
  float exposureScale;
  float width;
  float height;
  float invWidth;
  float invHeight;
} globals;

// ---- record layouts (words) ----
#include "camera_layout.glsl"
const uint kEntityWords = 44u;
const uint kEntityWorld = 0u;
const uint kEntityWorldInverse = 16u;
const uint kInstanceWords = 5u;
const uint kVertexFloats = 12u;
const uint kMeshletIndices = 192u;
const uint kMaterialWords = 16u;
const uint kLightWords = 16u;
const uint kEnvMapWords = 25u;

#if defined(RC_SCENE) || defined(RC_CAMERA)
layout(set = 0, binding = 1) readonly buffer _CameraBuffer { uint cameraWords[]; };

// The camera the constants name; slot 0 when the named one is past the buffer.
uint camera_base() {
  const uint cameras = uint(cameraWords.length()) / kCameraWords;
  return (globals.cameraSlot < cameras ? globals.cameraSlot : 0u) * kCameraWords;
}
float camera_float(uint word) {
  const uint i = camera_base() + word;
  return i < uint(cameraWords.length()) ? uintBitsToFloat(cameraWords[i]) : 0.0;
}
// Row vector v times the row-major 4x4 matrix stored at `base` of the camera record.
vec4 camera_row_mul(vec4 v, uint base) {
  vec4 r = vec4(0.0);
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) r[col] += v[row] * camera_float(base + row * 4u + col);
  return r;
}
uint camera_word(uint word) { return floatBitsToUint(camera_float(word)); }
// The camera's resolution (width, height), at least 1 x 1.
uvec2 camera_resolution() {
  const uint r = camera_word(kCameraResolution);
  return max(uvec2(r & 0xFFFFu, r >> 16u), uvec2(1u));
}
// The camera's samples per pixel (at least 1) and frame index.
uint camera_spp() { return max(camera_word(kCameraSppFrame) & 0xFFFFu, 1u); }
uint camera_frame_index() { return camera_word(kCameraSppFrame) >> 16u; }
vec3 camera_position() {
  const uint base = camera_base();
  if (base + kCameraWords > uint(cameraWords.length())) return vec3(0.0);  // no camera record
  return vec3(uintBitsToFloat(cameraWords[base + kCameraPosition]), uintBitsToFloat(cameraWords[base + kCameraPosition + 1u]),
              uintBitsToFloat(cameraWords[base + kCameraPosition + 2u]));
}
// World to clip space: the offset from the camera times the record's view-projection matrix (the transposed
// rotation, which takes it into the camera frame, times the projection). The image's first row is the top of
// the view. One length check for the whole record instead of one per word: this runs for every vertex drawn,
// and each word read is a gather on a software device.
vec4 world_to_clip(vec3 world) {
  const uint base = camera_base();
  if (base + kCameraWords > uint(cameraWords.length())) return vec4(0.0);  // no camera: every word reads 0
  const uint vp = base + kCameraViewProjection;
  const vec3 d = world - vec3(uintBitsToFloat(cameraWords[base + kCameraPosition]),
                              uintBitsToFloat(cameraWords[base + kCameraPosition + 1u]),
                              uintBitsToFloat(cameraWords[base + kCameraPosition + 2u]));
  vec4 clip = vec4(uintBitsToFloat(cameraWords[vp + 12u]), uintBitsToFloat(cameraWords[vp + 13u]),
                   uintBitsToFloat(cameraWords[vp + 14u]), uintBitsToFloat(cameraWords[vp + 15u]));
  for (uint row = 0u; row < 3u; ++row)
    clip += d[row] * vec4(uintBitsToFloat(cameraWords[vp + row * 4u]), uintBitsToFloat(cameraWords[vp + row * 4u + 1u]),
                          uintBitsToFloat(cameraWords[vp + row * 4u + 2u]), uintBitsToFloat(cameraWords[vp + row * 4u + 3u]));
  clip.y = -clip.y;
  return clip;
}
// The world-space direction of the view ray through normalised device coordinates (x right, y down).
vec3 ndc_to_world_direction(vec2 ndc) {
  const float sx = camera_float(kCameraProjection), sy = camera_float(kCameraProjection + 5u);
  const vec3 view = vec3(sx != 0.0 ? ndc.x / sx : 0.0, sy != 0.0 ? -ndc.y / sy : 0.0, -1.0);
  vec3 world = vec3(0.0);
  for (uint i = 0u; i < 3u; ++i)
    world += view[i] * vec3(camera_float(kCameraRotation + i * 4u), camera_float(kCameraRotation + i * 4u + 1u),
                            camera_float(kCameraRotation + i * 4u + 2u));
  return normalize(world);
}
#endif  // RC_SCENE || RC_CAMERA

#ifdef RC_SCENE
layout(set = 0, binding = 2) readonly buffer _VertexBuffer { float vertexFloats[]; };
layout(set = 0, binding = 3) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 4) readonly buffer _InstanceBuffer { uint instanceWords[]; };
layout(set = 0, binding = 5) readonly buffer _EntityBuffer { uint entityWords[]; };
layout(set = 0, binding = 6) readonly buffer _MaterialBuffer { uint materialWords[]; };

struct DrawInstance {
  uint entity;
  uint meshlet;
  uint material;
  uint flags;
  bool valid;
};
// The readers below check a record's index once and then read its words unconditionally: they run per
// vertex or per fragment, and on a software device every conditional word read costs a masked branch.
DrawInstance read_instance(uint index) {
  DrawInstance d;
  d.valid = index < uint(instanceWords.length()) / kInstanceWords;
  if (!d.valid) {
    d.entity = 0u;
    d.meshlet = 0u;
    d.material = 0u;
    d.flags = 0u;
    return d;
  }
  const uint b = index * kInstanceWords;
  d.entity = instanceWords[b];
  d.meshlet = instanceWords[b + 1u];
  d.material = instanceWords[b + 2u];
  d.flags = instanceWords[b + 3u];
  d.valid = d.entity < uint(entityWords.length()) / kEntityWords && d.meshlet < uint(meshletIndices.length()) / kMeshletIndices;
  return d;
}
// Row-major 4x4 of the entity record at word `base` + `offset`.
vec4 entity_row_mul(vec4 v, uint entity, uint offset) {
  vec4 r = vec4(0.0);
  const uint base = entity * kEntityWords + offset;
  for (uint row = 0u; row < 4u; ++row)
    for (uint col = 0u; col < 4u; ++col) r[col] += v[row] * uintBitsToFloat(entityWords[base + row * 4u + col]);
  return r;
}
vec3 entity_point(uint entity, vec3 p) { return entity_row_mul(vec4(p, 1.0), entity, kEntityWorld).xyz; }
vec3 entity_vector(uint entity, vec3 v) { return entity_row_mul(vec4(v, 0.0), entity, kEntityWorld).xyz; }
// Normals go through the transpose of the inverse: n' = inverse x n as a column, i.e. row n times inverse^T.
vec3 entity_normal(uint entity, vec3 n) {
  const uint base = entity * kEntityWords + kEntityWorldInverse;
  vec3 r = vec3(0.0);
  for (uint row = 0u; row < 3u; ++row)
    for (uint col = 0u; col < 3u; ++col) r[row] += uintBitsToFloat(entityWords[base + row * 4u + col]) * n[col];
  return r;
}
// The same normal from the world rows a, b, c that entity_point reads anyway: the inverse transpose of an
// affine matrix is its cofactor matrix over the determinant, so row n times it is
// (n.x (b x c) + n.y (c x a) + n.z (a x b)) / det. Saves reading the inverse for every vertex; a singular
// matrix gives the zero vector, as its recorded inverse (the zero matrix) does.
vec3 entity_normal_from_world(uint entity, vec3 n) {
  const uint base = entity * kEntityWords + kEntityWorld;
  const vec3 a = vec3(uintBitsToFloat(entityWords[base]), uintBitsToFloat(entityWords[base + 1u]),
                      uintBitsToFloat(entityWords[base + 2u]));
  const vec3 b = vec3(uintBitsToFloat(entityWords[base + 4u]), uintBitsToFloat(entityWords[base + 5u]),
                      uintBitsToFloat(entityWords[base + 6u]));
  const vec3 c = vec3(uintBitsToFloat(entityWords[base + 8u]), uintBitsToFloat(entityWords[base + 9u]),
                      uintBitsToFloat(entityWords[base + 10u]));
  const vec3 bc = cross(b, c);
  const float det = dot(a, bc);
  return det != 0.0 ? (n.x * bc + n.y * cross(c, a) + n.z * cross(a, b)) / det : vec3(0.0);
}

// One vertex of the merged list; `valid` false (and zeros) past its end.
struct Vertex {
  vec3 position;
  vec3 normal;
  vec2 uv;
  vec3 tangent;
  vec4 color;
  bool valid;
};
Vertex read_vertex(uint index) {
  Vertex v;
  v.valid = index < uint(vertexFloats.length()) / kVertexFloats;
  if (!v.valid) {
    v.position = vec3(0.0);
    v.normal = vec3(0.0);
    v.uv = vec2(0.0);
    v.tangent = vec3(0.0);
    v.color = vec4(0.0);
    return v;
  }
  const uint b = index * kVertexFloats;
  v.position = vec3(vertexFloats[b], vertexFloats[b + 1u], vertexFloats[b + 2u]);
  v.normal = vec3(vertexFloats[b + 3u], vertexFloats[b + 4u], vertexFloats[b + 5u]);
  v.uv = vec2(vertexFloats[b + 6u], vertexFloats[b + 7u]);
  v.tangent = vec3(vertexFloats[b + 8u], vertexFloats[b + 9u], vertexFloats[b + 10u]);
  v.color = unpackUnorm4x8(floatBitsToUint(vertexFloats[b + 11u]));
  return v;
}
// The vertex index of corner `corner` (0 to 191) of a meshlet.
uint meshlet_vertex(uint meshlet, uint corner) {
  const uint i = meshlet * kMeshletIndices + min(corner, kMeshletIndices - 1u);
  return i < uint(meshletIndices.length()) ? meshletIndices[i] : 0xFFFFFFFFu;
}

struct Material {
  uint flags;
  vec4 albedo;
  vec3 emission;
  float roughness;
  float metalness;
  float cutOff;
  uint albedoSlot;
  uint armSlot;
  uint normalSlot;
  uint emissionSlot;
  uint samplerSlot;
  vec2 uvScale;
};
Material read_material(uint index) {
  Material m;
  if (index >= uint(materialWords.length()) / kMaterialWords) {
    m.flags = 0u;
    m.albedo = vec4(1.0);
    m.emission = vec3(0.0);
    m.roughness = 1.0;
    m.metalness = 0.0;
    m.cutOff = 0.0;
    m.albedoSlot = kNoSlot;
    m.armSlot = kNoSlot;
    m.normalSlot = kNoSlot;
    m.emissionSlot = kNoSlot;
    m.samplerSlot = kNoSlot;
    m.uvScale = vec2(1.0);
    return m;
  }
  const uint b = index * kMaterialWords;
  m.flags = materialWords[b];
  m.albedo = unpackUnorm4x8(materialWords[b + 1u]);
  m.emission = vec3(uintBitsToFloat(materialWords[b + 2u]), uintBitsToFloat(materialWords[b + 3u]),
                    uintBitsToFloat(materialWords[b + 4u]));
  const vec4 surface = unpackUnorm4x8(materialWords[b + 5u]);
  m.roughness = surface.x;
  m.metalness = surface.y;
  m.cutOff = surface.z;
  m.albedoSlot = materialWords[b + 7u];
  m.armSlot = materialWords[b + 8u];
  m.normalSlot = materialWords[b + 9u];
  m.emissionSlot = materialWords[b + 10u];
  m.samplerSlot = materialWords[b + 11u];
  m.uvScale = vec2(uintBitsToFloat(materialWords[b + 12u]), uintBitsToFloat(materialWords[b + 13u]));
  if (m.uvScale == vec2(0.0)) m.uvScale = vec2(1.0);
  return m;
}
#endif  // RC_SCENE

#ifdef RC_BINDLESS
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform sampler _BindlessSamplers[];
#ifdef RC_BINDLESS_CUBE
layout(set = 1, binding = 2) uniform textureCube _BindlessTexturesCube[];
#endif
bool has_slot(uint slot) { return slot < kBindlessSlots; }
// A texture of the scene's 2D list through one of its samplers (slot 0 when the sampler slot is none).
vec4 sample_2d(uint textureSlot, uint samplerSlot, vec2 uv) {
  const uint s = has_slot(samplerSlot) ? samplerSlot : 0u;
  return texture(sampler2D(_BindlessTextures2D[nonuniformEXT(textureSlot)], _BindlessSamplers[nonuniformEXT(s)]), uv);
}
vec4 sample_2d_lod(uint textureSlot, uint samplerSlot, vec2 uv, float lod) {
  const uint s = has_slot(samplerSlot) ? samplerSlot : 0u;
  return textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(textureSlot)], _BindlessSamplers[nonuniformEXT(s)]),
                    uv, lod);
}
#endif  // RC_BINDLESS

#ifdef RC_ENVMAP
layout(set = 0, binding = 8) readonly buffer _EnvMapDataBuffer { uint envMapWords[]; };
struct EnvironmentMap {
  float multiplier;
  float rotation;
  vec3 tint;
  uint radianceSlot;
  uint prefilteredSlot;
  uint samplerSlot;
  vec3 sh[9];
  bool valid;
};
// The environment map the constants name; `valid` false without one.
EnvironmentMap read_environment_map() {
  EnvironmentMap e;
  const int index = globals.envMapIndex;
  e.valid = index >= 0 && uint(index) < uint(envMapWords.length()) / kEnvMapWords;
  if (!e.valid) {
    e.multiplier = 0.0;
    e.rotation = 0.0;
    e.tint = vec3(0.0);
    e.radianceSlot = kNoSlot;
    e.prefilteredSlot = kNoSlot;
    e.samplerSlot = kNoSlot;
    for (uint k = 0u; k < 9u; ++k) e.sh[k] = vec3(0.0);
    return e;
  }
  const uint b = uint(index) * kEnvMapWords;
  const vec2 mr = unpackHalf2x16(envMapWords[b]);
  e.multiplier = mr.x;
  e.rotation = mr.y;
  e.tint = unpackUnorm4x8(envMapWords[b + 1u]).xyz;
  e.radianceSlot = envMapWords[b + 2u];
  e.prefilteredSlot = envMapWords[b + 3u];
  e.samplerSlot = envMapWords[b + 5u];
  // 27 halves from byte 44 (word 11), each word read once.
  vec2 halves[14];
  for (uint w = 0u; w < 14u; ++w) halves[w] = unpackHalf2x16(envMapWords[b + 11u + w]);
  for (uint k = 0u; k < 9u; ++k) {
    vec3 c;
    for (uint j = 0u; j < 3u; ++j) {
      const uint h = k * 3u + j;
      c[j] = halves[h / 2u][h % 2u];
    }
    e.sh[k] = c;
  }
  return e;
}
// The world direction turned into the map's frame (the map is rotated by `rotation` around +y).
vec3 environment_direction(EnvironmentMap e, vec3 d) {
  const float c = cos(e.rotation), s = sin(e.rotation);
  return vec3(c * d.x - s * d.z, d.y, s * d.x + c * d.z);
}
#endif  // RC_ENVMAP

#endif  // QOR_RENDER_COMMON_GLSL
