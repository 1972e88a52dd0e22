// The overlay passes' shader tables.
#include "rendering/passes/overlay_pass_common.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace overlay_binding;

// Each list holds the binding names one shader declares. The shader contract test checks them
// against that shader's reflection, so a binding added to a shader needs its name here too.
const char* const kReset[] = {kIndirectRW};
const char* const kCull[] = {kGlobalConstants, kCameras, kSplats, kSplatDistancesRW, kSplatIndicesRW, kIndirectRW};
const char* const kDispatchArgs[] = {kIndirect, kIndirectRW};
const char* const kPrepare[] = {kGlobalConstants, kCameras, kSplats, kChunks, kSplatIndicesRW, kSplatViewDataRW,
                                kIndirectRW};
const char* const kSplatVert[] = {kGlobalConstants, kCameras, kSplatViewData};
const char* const kLightField[] = {kGlobalConstants, kDepthTexture, kLightFieldProperties, kCameras, kOctree, kVoxels,
                                   kLightFieldTexture};
const char* const kComposite[] = {kLightFieldTexture, kColorRW};
// The coverage composite declares the plain composite's two bindings plus the coverage and
// background textures, in the same order execute binds them.
const char* const kCompositeCoverage[] = {kLightFieldTexture, kCoverageTexture, kBackgroundTexture, kColorRW};

// Each entry holds a shader id, its binding list and count, and the size of its push-constant
// block, where 0 means none. splat_frag declares no bindings.
const ShaderInterface kInterfaces[] = {
    {shaders::splat_reset, kReset, binding_count(kReset), 0},
    {shaders::splat_cull, kCull, binding_count(kCull), kSplatConstantBytes},
    {shaders::splat_dispatch_args, kDispatchArgs, binding_count(kDispatchArgs), 0},
    {shaders::splat_prepare, kPrepare, binding_count(kPrepare), kSplatConstantBytes},
    {shaders::splat_vert, kSplatVert, binding_count(kSplatVert), 0},
    {shaders::splat_frag, nullptr, 0, 0},
    {shaders::voxel_light_field, kLightField, binding_count(kLightField), 0},
    {shaders::light_field_composite, kComposite, binding_count(kComposite), kCompositeConstantBytes},
    {shaders::light_field_composite_coverage, kCompositeCoverage, binding_count(kCompositeCoverage),
     kCompositeConstantBytes},
};

}  // namespace

ShaderInterfaceList overlay_passes_shader_interfaces() {
  // The count comes from the array's size, so a new entry needs no other change here.
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
