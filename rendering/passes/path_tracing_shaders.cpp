// The path-tracing passes' shader tables: per shader, the names the passes bind and the push-constant bytes
// they fill.
#include "rendering/passes/path_tracing_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;
using namespace path_binding;

// Bindings of the visibility vertex shaders; the four batch variants in the table share this list,
// and also the fragment list below.
const char* const kVisibilityVert[] = {kGlobalConstants, kCameras,  kVertices,  kMeshlets,
                                       kInstances,       kEntities, kMaterials, kBatchIndirection};
const char* const kVisibilityFrag[] = {kGlobalConstants, kCameras,  kVertices,  kMeshlets,   kInstances,
                                       kEntities,        kMaterials, kTextures2D, kSamplers};
// The multisample resolve reads the multisampled G-buffer 0 and depth, and writes the
// single-sampled G-buffer 0 and a coverage texture.
const char* const kVisibilityResolve[] = {kGBuffer0MS, kDepthMS, kGBuffer0RW, kCoverageRW};
// Direct lighting reads the visibility buffer and both G-buffers, together with the scene's lights
// and ray-tracing structure, and writes the colour.
const char* const kDirect[] = {kGlobalConstants, kCameras, kVertices, kMeshlets, kInstances, kEntities, kMaterials,
                               kLights, kSceneRtas, kVBuffer, kGBuffer0, kGBuffer1, kColorRW};
// The multisample variant uses the MS visibility and G-buffer textures instead and adds the
// coverage texture.
const char* const kDirectMS[] = {kGlobalConstants, kCameras,    kVertices,   kMeshlets,   kInstances,
                                 kEntities,        kMaterials,  kLights,     kSceneRtas,  kVBufferMS,
                                 kGBuffer0MS,      kGBuffer1MS, kCoverage,   kColorRW};
// The bindings every indirect-lighting variant starts with. The four lists below then append the
// lights for the variants that take them, followed by either the single-sampled visibility inputs
// or the multisampled ones with coverage.
#define QOR_FPT_LIGHTING_COMMON                                                                                   \
  kGlobalConstants, kCameras, kVertices, kMeshlets, kInstances, kEntities, kMaterials, kEnvironmentMaps,          \
      kSceneRtas, kTextures2D, kTexturesCube, kSamplers, kRank1, kLdbnOffsets, kScramblingKeys,        \
      kFgdTexture, kFgdSampler, kColorRW, kTiles
const char* const kIndirectLights[] = {QOR_FPT_LIGHTING_COMMON, kLights, kVBuffer, kGBuffer0};
const char* const kIndirect[] = {QOR_FPT_LIGHTING_COMMON, kVBuffer, kGBuffer0};
const char* const kIndirectMSLights[] = {QOR_FPT_LIGHTING_COMMON, kLights, kVBufferMS, kGBuffer0MS, kCoverage};
const char* const kIndirectMS[] = {QOR_FPT_LIGHTING_COMMON, kVBufferMS, kGBuffer0MS, kCoverage};
#undef QOR_FPT_LIGHTING_COMMON
// The args shader writes both indirect dispatch argument buffers.
const char* const kArgs[] = {kArgs0RW, kArgs1RW};
const char* const kTileSelection[] = {kGlobalConstants, kCameras, kVBuffer, kArgsRW, kTilesRW};
const char* const kTileSelectionMS[] = {kGlobalConstants, kCameras, kVBufferMS, kArgsRW, kTilesRW};
// The convergence signal reads the signal buffer and depth, and writes the same tile list and
// dispatch args that the tile selection writes.
const char* const kSignalShader[] = {kGlobalConstants, kCameras, kSignal, kDepth, kTilesRW, kArgsRW};
// The reference ray-generation shader binds the whole scene and writes colour, G-buffer 0, depth
// and coverage; the miss and hit shaders in the table bind nothing of their own.
const char* const kReferenceRgen[] = {
    kGlobalConstants, kCameras, kVertices,   kMeshlets,       kInstances,       kEntities,   kMaterials, kLights,
    kEnvironmentMaps, kSceneRtas, kTextures2D, kTexturesCube, kSamplers,        kRank1,      kScramblingKeys,
    kLdbnOffsets,     kFgdTexture, kFgdSampler, kColorRW, kGBuffer0RW, kDepthRW, kCoverageRW};
const char* const kDepthCopyFrag[] = {kDepth};

// Push-constant size of the iteration block: 64 bytes, as the header's static_assert checks.
constexpr uint32_t kIterationBytes = uint32_t(sizeof(FPTIterationConstants));

// One entry per shader: its id, its binding names, their count and the push-constant bytes it
// declares, 0 when it takes none.
const ShaderInterface kInterfaces[] = {
    {shaders::visibility_batch0_vert, kVisibilityVert, binding_count(kVisibilityVert), 0},
    {shaders::visibility_batch0_frag, kVisibilityFrag, binding_count(kVisibilityFrag), 0},
    {shaders::visibility_batch1_vert, kVisibilityVert, binding_count(kVisibilityVert), 0},
    {shaders::visibility_batch1_frag, kVisibilityFrag, binding_count(kVisibilityFrag), 0},
    {shaders::visibility_batch2_vert, kVisibilityVert, binding_count(kVisibilityVert), 0},
    {shaders::visibility_batch2_frag, kVisibilityFrag, binding_count(kVisibilityFrag), 0},
    {shaders::visibility_batch3_vert, kVisibilityVert, binding_count(kVisibilityVert), 0},
    {shaders::visibility_batch3_frag, kVisibilityFrag, binding_count(kVisibilityFrag), 0},
    {shaders::visibility_resolve, kVisibilityResolve, binding_count(kVisibilityResolve), kResolveConstantBytes},
    {shaders::fpt_direct, kDirect, binding_count(kDirect), kFptSampleCountBytes},
    {shaders::fpt_direct_ms, kDirectMS, binding_count(kDirectMS), kFptSampleCountBytes},
    {shaders::fpt_indirect_lights, kIndirectLights, binding_count(kIndirectLights), kIterationBytes},
    {shaders::fpt_indirect, kIndirect, binding_count(kIndirect), kIterationBytes},
    {shaders::fpt_indirect_ms_lights, kIndirectMSLights, binding_count(kIndirectMSLights), kIterationBytes},
    {shaders::fpt_indirect_ms, kIndirectMS, binding_count(kIndirectMS), kIterationBytes},
    {shaders::fpt_args, kArgs, binding_count(kArgs), 0},
    {shaders::fpt_tiles, kTileSelection, binding_count(kTileSelection), kFptSampleCountBytes},
    {shaders::fpt_tiles_ms, kTileSelectionMS, binding_count(kTileSelectionMS), kFptSampleCountBytes},
    {shaders::fpt_signal, kSignalShader, binding_count(kSignalShader), kIterationBytes},
    {shaders::reference_pt_rgen, kReferenceRgen, binding_count(kReferenceRgen), 0},
    {shaders::reference_pt_rmiss, nullptr, 0, 0},
    {shaders::reference_pt_rchit, nullptr, 0, 0},
    {shaders::depth_copy_vert, nullptr, 0, 0},
    {shaders::depth_copy_frag, kDepthCopyFrag, binding_count(kDepthCopyFrag), 0},
};

}  // namespace

ShaderInterfaceList path_tracing_shader_interfaces() {
  // The count comes from the array at compile time; the list points into this static table, so it
  // stays valid for the program's lifetime.
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
