// What the overlay passes (gaussian splats, voxel light field, light-field composite) share: the context
// records the sequencer fills for them, the binding names their shaders declare, and their shader tables,
// checked against the shaders' reflection by the shader contract test.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TransientPool;

// The splat and light-field passes draw into the overlay target (format 29, premultiplied colour and opacity,
// cleared by the sequencer) against the frame's depth target. Pointers are borrowed for the call.
struct OverlayContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  TransientPool* pool = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  CommandBuffer* cmd = nullptr;
  RenderTexture* overlayTarget = nullptr;  // format 29, storage
  RenderTexture* depthTarget = nullptr;    // format 49, single-sampled
};

// What an overlay pass (splats or the voxel light field) did: drew into the overlay target, found nothing of its
// kind in the scene (nothing recorded), or could not draw what the scene holds (after its ERROR).
enum class EOverlayResult : uint8_t { NothingToDraw = 0, Drawn = 1, Failed = 2 };

// The composite blends the overlay target over the colour target; on multisampled frames it first fills the
// colour target's uncovered share with the separately drawn background.
struct CompositeContext {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t overlayDrawn = 0;                 // what the splat or light-field pass answered
  CommandBuffer* cmd = nullptr;
  RenderTexture* colorTarget = nullptr;     // format 60, storage
  RenderTexture* overlayTarget = nullptr;
  RenderTexture* coverageTarget = nullptr;  // null on single-sampled frames
  RenderTexture* backgroundTarget = nullptr;  // the multisampled frame's background; null otherwise
};

namespace overlay_binding {
inline constexpr const char* kGlobalConstants = "_GlobalCB";
inline constexpr const char* kCameras = "_CameraBuffer";
inline constexpr const char* kSplats = "_SplatDataBuffer";
inline constexpr const char* kChunks = "_ChunkDataBuffer";
inline constexpr const char* kSplatIndicesRW = "_SplatIndexBufferRW";
inline constexpr const char* kSplatDistancesRW = "_SplatDistanceBufferRW";
inline constexpr const char* kIndirectRW = "_IndirectBufferRW";
inline constexpr const char* kIndirect = "_IndirectBuffer";
inline constexpr const char* kSplatViewDataRW = "_SplatViewDataRW";
inline constexpr const char* kSplatViewData = "_SplatViewData";
inline constexpr const char* kDepthTexture = "_DepthTexture";
inline constexpr const char* kLightFieldProperties = "_VoxelLightFieldPropertiesCB";
inline constexpr const char* kOctree = "_LightFieldOctree";
inline constexpr const char* kVoxels = "_VoxelLightFieldData";
inline constexpr const char* kLightFieldTexture = "_LightFieldTexture";
inline constexpr const char* kCoverageTexture = "_CoverageTexture";
inline constexpr const char* kBackgroundTexture = "_BackgroundTexture";
inline constexpr const char* kColorRW = "_ColorTextureRW";
}  // namespace overlay_binding

// Bytes of the push-constant blocks: the splat steps' {splat count, 15 zero words} and the composite's
// {width, height, 14 zero words}.
inline constexpr uint32_t kSplatConstantBytes = 64;
inline constexpr uint32_t kCompositeConstantBytes = 64;
// Bytes of the voxel light field's property block.
inline constexpr uint32_t kLightFieldPropertyBytes = 176;

ShaderInterfaceList overlay_passes_shader_interfaces();

}  // namespace qor
