// What the raster passes bind for each of their shaders (background, classification, forward batches and
// resolve, debug views): the binding names, defined once here for the binding code and the tables, and one
// table per shader, checked against the shaders' own reflection by the shader contract test.
#pragma once

#include <cstdint>

#include "gfx/shader_interface.h"

namespace qor {

namespace raster_binding {
inline constexpr const char* kGlobalConstants = "_GlobalCB";
inline constexpr const char* kCameras = "_CameraBuffer";
inline constexpr const char* kVertices = "_VertexBuffer";
inline constexpr const char* kMeshlets = "_MeshletBuffer";
inline constexpr const char* kInstances = "_InstanceBuffer";
inline constexpr const char* kEntities = "_EntityBuffer";
inline constexpr const char* kMaterials = "_MaterialBuffer";
inline constexpr const char* kLights = "_LightBuffer";
inline constexpr const char* kEnvironmentMaps = "_EnvMapDataBuffer";
inline constexpr const char* kSceneRtas = "_RTAS";
inline constexpr const char* kTextures2D = "_BindlessTextures2D";
inline constexpr const char* kTexturesCube = "_BindlessTexturesCube";
inline constexpr const char* kSamplers = "_BindlessSamplers";
inline constexpr const char* kFgdTexture = "_FGDTexture";
inline constexpr const char* kFgdSampler = "_FGDSampler";
inline constexpr const char* kBatchIndirection = "_BatchIndirectionBuffer";
inline constexpr const char* kClassificationRW = "_ClassificationBufferRW";
inline constexpr const char* kIndirectDrawRW = "_IndDrawBuffRW";
inline constexpr const char* kIndirectionRW = "_IndirectionBufferRW";
inline constexpr const char* kTriangleMaskRW = "_TriangleMaskBufferRW";
inline constexpr const char* kColorMS = "_ColorTextureMS";
inline constexpr const char* kDepthMS = "_DepthTextureMS";
inline constexpr const char* kCoverageRW = "_CoverageTextureRW";
inline constexpr const char* kColorRW = "_ColorTextureRW";
inline constexpr const char* kForwardRadiance = "_ForwardRadiance";
inline constexpr const char* kForwardShadowedLight = "_ForwardShadowedLight";
inline constexpr const char* kForwardShadowRay = "_ForwardShadowRay";
inline constexpr const char* kDepthTexture = "_DepthTexture";
}  // namespace raster_binding

// Bytes of the classification count pass's push-constant block: frame width, height, samples per pixel, then
// unused words.
inline constexpr uint32_t kClassifyConstantBytes = 64;

// Bytes of the resolve's and the forward shadow pass's push-constant block: width, height, (the resolve's)
// sample count, then unused words.
inline constexpr uint32_t kResolveConstantBytes = 64;

ShaderInterfaceList raster_passes_shader_interfaces();

}  // namespace qor
