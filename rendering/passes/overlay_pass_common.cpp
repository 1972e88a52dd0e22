// The overlay passes' shader tables.
#include "rendering/passes/overlay_pass_common.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace overlay_binding;

const char* const kReset[] = {kIndirectRW};
const char* const kCull[] = {kGlobalConstants, kCameras, kSplats, kSplatDistancesRW, kSplatIndicesRW, kIndirectRW};
const char* const kDispatchArgs[] = {kIndirect, kIndirectRW};
const char* const kPrepare[] = {kGlobalConstants, kCameras, kSplats, kChunks, kSplatIndicesRW, kSplatViewDataRW,
                                kIndirectRW};
const char* const kSplatVert[] = {kGlobalConstants, kCameras, kSplatViewData};
const char* const kLightField[] = {kGlobalConstants, kDepthTexture, kLightFieldProperties, kCameras, kOctree, kVoxels,
                                   kLightFieldTexture};
const char* const kComposite[] = {kLightFieldTexture, kColorRW};
const char* const kCompositeCoverage[] = {kLightFieldTexture, kCoverageTexture, kBackgroundTexture, kColorRW};

template <size_t N>
constexpr uint32_t count_of(const char* const (&)[N]) {
  return uint32_t(N);
}

const ShaderInterface kInterfaces[] = {
    {shaders::splat_reset, kReset, count_of(kReset), 0},
    {shaders::splat_cull, kCull, count_of(kCull), kSplatConstantBytes},
    {shaders::splat_dispatch_args, kDispatchArgs, count_of(kDispatchArgs), 0},
    {shaders::splat_prepare, kPrepare, count_of(kPrepare), kSplatConstantBytes},
    {shaders::splat_vert, kSplatVert, count_of(kSplatVert), 0},
    {shaders::splat_frag, nullptr, 0, 0},
    {shaders::voxel_light_field, kLightField, count_of(kLightField), 0},
    {shaders::light_field_composite, kComposite, count_of(kComposite), kCompositeConstantBytes},
    {shaders::light_field_composite_coverage, kCompositeCoverage, count_of(kCompositeCoverage),
     kCompositeConstantBytes},
};

}  // namespace

ShaderInterfaceList overlay_passes_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
