// The raster passes' shader tables: per shader, the names the passes bind and the push-constant bytes they
// fill. A vertex shader's table lists what its own source declares; the pipeline binds the union of its two.
#include "rendering/passes/raster_passes_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;

// The background vertex shader binds nothing and fills no push constants, so its draw uses only
// what this fragment table names.
const char* const kBackgroundFrag[] = {kGlobalConstants, kCameras, kEnvironmentMaps, kTextures2D, kSamplers};
// The clear step binds only the classification buffer.
const char* const kClassifyClear[] = {kClassificationRW};
// The count pass also reads what its view test needs: cameras, vertices, meshlets, entities.
const char* const kClassifyCount[] = {kGlobalConstants, kInstances, kClassificationRW, kTriangleMaskRW, kCameras,
                                      kVertices,        kMeshlets,  kEntities};
// The offsets step binds the classification buffer together with the two outputs that the write
// step also binds: the indirect draws and the triangle list.
const char* const kClassifyOffsets[] = {kClassificationRW, kIndirectDrawRW, kIndirectionRW};
// The triangle mask appears here and in the count step's table, so both steps bind the same buffer
// under one name.
const char* const kClassifyWrite[] = {kGlobalConstants, kInstances, kClassificationRW, kIndirectionRW, kIndirectDrawRW,
                                      kTriangleMaskRW};
// All four batch vertex shaders share this table, and only it names the batch indirection buffer,
// so each forward pipeline binds that buffer through its vertex half.
const char* const kForwardVert[] = {kGlobalConstants, kCameras, kVertices, kMeshlets,
                                    kInstances, kEntities, kMaterials, kBatchIndirection};
// All twelve forward fragment shaders share this table: the per-fragment, deferred and
// deferred-one variants of the four batches.
const char* const kForwardFrag[] = {kGlobalConstants, kCameras,     kVertices,      kMeshlets,  kInstances,
                                    kEntities,        kMaterials,   kLights,        kEnvironmentMaps,
                                    kSceneRtas,       kTextures2D,  kTexturesCube,  kSamplers,  kFgdTexture,
                                    kFgdSampler};
// The per-pixel shadow step binds the three hand-on targets and the depth texture, and writes the
// colour target as storage.
const char* const kForwardShadow[] = {kSceneRtas, kForwardRadiance, kForwardShadowedLight, kForwardShadowRay,
                                      kDepthTexture, kColorRW};
// The resolve binds the two multisampled targets and writes both single-sampled storage targets,
// the colour and the coverage.
const char* const kResolve[] = {kColorMS, kDepthMS, kCoverageRW, kColorRW};
const char* const kDebugVert[] = {kGlobalConstants, kCameras, kVertices, kMeshlets, kInstances, kEntities, kMaterials};
const char* const kDebugFrag[] = {kGlobalConstants, kCameras,  kVertices,   kMeshlets, kInstances,
                                  kEntities,        kMaterials, kTextures2D, kSamplers};

// Each entry holds a shader id, its binding names and their count, and its push-constant bytes.
// Three entries fill push constants: the count step with its 64-byte block, and the shadow and
// resolve steps, which share one 64-byte layout.
const ShaderInterface kInterfaces[] = {
    {shaders::background_vert, nullptr, 0, 0},
    {shaders::background_frag, kBackgroundFrag, binding_count(kBackgroundFrag), 0},
    {shaders::classify_clear, kClassifyClear, binding_count(kClassifyClear), 0},
    {shaders::classify_count, kClassifyCount, binding_count(kClassifyCount), kClassifyConstantBytes},
    {shaders::classify_offsets, kClassifyOffsets, binding_count(kClassifyOffsets), 0},
    {shaders::classify_write, kClassifyWrite, binding_count(kClassifyWrite), 0},
    {shaders::forward_batch0_vert, kForwardVert, binding_count(kForwardVert), 0},
    {shaders::forward_batch0_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_batch1_vert, kForwardVert, binding_count(kForwardVert), 0},
    {shaders::forward_batch1_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_batch2_vert, kForwardVert, binding_count(kForwardVert), 0},
    {shaders::forward_batch2_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_batch3_vert, kForwardVert, binding_count(kForwardVert), 0},
    {shaders::forward_batch3_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_batch0_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_batch1_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_batch2_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_batch3_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_one_batch0_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_one_batch1_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_one_batch2_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_deferred_one_batch3_frag, kForwardFrag, binding_count(kForwardFrag), 0},
    {shaders::forward_shadow, kForwardShadow, binding_count(kForwardShadow), kResolveConstantBytes},
    {shaders::forward_resolve, kResolve, binding_count(kResolve), kResolveConstantBytes},
    {shaders::debug_vert, kDebugVert, binding_count(kDebugVert), 0},
    {shaders::debug_frag, kDebugFrag, binding_count(kDebugFrag), 0},
};

}  // namespace

ShaderInterfaceList raster_passes_shader_interfaces() {
  // The count comes from the array's size, so a new entry needs no further change here; there are
  // 26 entries at present.
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
