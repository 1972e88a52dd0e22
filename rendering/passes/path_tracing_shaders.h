// What the path-tracing passes (visibility, fast path tracer, reference path tracer) bind for each of their
// shaders: the binding names beyond the raster passes' shared ones, the push-constant blocks, one table per
// shader for the shader contract test.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"
#include "rendering/passes/raster_passes_shaders.h"

namespace qor {

namespace path_binding {
inline constexpr const char* kRank1 = "_Rank1Buffer";
inline constexpr const char* kLdbnOffsets = "_LDBNOffsetBuffer";
inline constexpr const char* kScramblingKeys = "_ScramblingKeyBuffer";
inline constexpr const char* kVBuffer = "_VBufferTexture";
inline constexpr const char* kVBufferMS = "_VBufferTextureMS";
inline constexpr const char* kGBuffer0 = "_GBuffer0Texture";
inline constexpr const char* kGBuffer0MS = "_GBuffer0TextureMS";
inline constexpr const char* kGBuffer1 = "_GBuffer1Texture";
inline constexpr const char* kGBuffer1MS = "_GBuffer1TextureMS";
inline constexpr const char* kGBuffer0RW = "_GBuffer0TextureRW";
inline constexpr const char* kCoverage = "_CoverageTexture";
inline constexpr const char* kDepth = "_DepthTexture";
inline constexpr const char* kDepthRW = "_DepthTextureRW";
inline constexpr const char* kArgs0RW = "_IndirectDispatchArgs0RW";
inline constexpr const char* kArgs1RW = "_IndirectDispatchArgs1RW";
inline constexpr const char* kArgsRW = "_IndirectDispatchArgsRW";
inline constexpr const char* kTiles = "_TileBuffer";
// The tile list the selection and the convergence signal write: one spelling in both shaders and here.
inline constexpr const char* kTilesRW = "_TileBufferRW";
inline constexpr const char* kSignal = "_SignalBuffer";
}  // namespace path_binding

// Every push-constant block is 64 bytes (the backend pushes that many). The fast path tracer's lighting and
// signal shaders take these six words first, in this order.
struct FPTIterationConstants {
  uint32_t iteration;
  uint32_t readOffset;
  uint32_t tileColumns;
  uint32_t samplesPerIteration;
  uint32_t writeOffset;
  uint32_t msaaSamples;
  uint32_t unused[10];
};
static_assert(sizeof(FPTIterationConstants) == 64, "six words in the 64-byte block");
inline constexpr uint32_t kFptIterationWords = 6;
// The tile selection and the direct lighting take the multisample count as their first word.
struct FPTSampleCountConstants {
  uint32_t msaaSamples;
  uint32_t unused[15];
};
static_assert(sizeof(FPTSampleCountConstants) == 64, "one word in the 64-byte block");
inline constexpr uint32_t kFptSampleCountBytes = uint32_t(sizeof(FPTSampleCountConstants));

ShaderInterfaceList path_tracing_shader_interfaces();

}  // namespace qor
