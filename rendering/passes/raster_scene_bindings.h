// What the raster-style passes (forward, debug, visibility) record alike: the frame's constants and the scene's
// records bound to a batch pipeline, the bindless 2D textures and samplers, and the dispatch of a multisample
// resolve shader. Callers check their inputs first; these record without checks.
#pragma once

#include "gfx/graphics_types.h"
#include "rendering/passes/raster_passes.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TextureManager;

// The global constants, cameras, vertices, meshlets, instances, entities and materials.
void bind_raster_scene_records(CommandBuffer* cmd, GraphicsPipeline* pipeline, RenderingScene& scene,
                               RendererResources& resources);
// The scene's 2D textures and samplers, bindless.
void bind_raster_bindless_2d(CommandBuffer* cmd, GraphicsPipeline* pipeline, const TextureManager& textures);
// The resolve of `ctx` with `shader`: the multisampled colour bound as `colorMS`, the single-sampled result as
// `colorRW`, the depth and the coverage; one 8 x 8 group per tile, then a barrier on the coverage.
void record_raster_resolve(ComputeShader* shader, const ResolveContext& ctx, const char* colorMS, const char* colorRW);

}  // namespace qor
