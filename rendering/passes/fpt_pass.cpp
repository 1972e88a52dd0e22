// FPTPass: records the fast path tracer. Indirect lighting: argument initialisation, tile selection, then per
// iteration a lighting dispatch from the current argument buffer and, between iterations, the convergence
// signal that fills the other argument buffer and tile list (the two are swapped after it). Direct lighting:
// one dispatch over the frame. Missing inputs and pool exhaustion skip the operation with an ERROR under
// "FPTPass", returning every buffer it took, and the operation answers false so that the frame fails.
#include "rendering/passes/fpt_pass.h"

#include <utility>

#include "assets/ldbn.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/path_tracing_shaders.h"
#include "rendering/passes/pixel_dispatch.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;
using namespace path_binding;

constexpr const char* kTag = "FPTPass";
// Each stage's shader is stored at its shader id minus this value, so every fpt id used below must
// lie among the kShaderCount ids that reload_shaders loads starting here.
constexpr uint32_t kFirstShader = shaders::fpt_direct;  // 46
constexpr uint32_t kArgumentBytes = 48;                 // four dispatch commands of three uint32
// One indirect dispatch command of three uint32 values; iteration i reads the command at byte
// offset kArgumentStride * i of the current argument buffer.
constexpr uint32_t kArgumentStride = 12;

// The bindless bind calls take non-const arrays, while the texture manager hands out const ones;
// these casts only change the pointer type.
Texture** texture_list(Texture* const* list) { return const_cast<Texture**>(list); }
Sampler** sampler_list(Sampler* const* list) { return const_cast<Sampler**>(list); }

// The scene buffers both operations bind; false when one is missing.
bool scene_ready(const RenderingScene& scene, const RendererResources& resources) {
  return resources.mGlobalConstants != nullptr && scene.mCameraSet.camera_buffer() != nullptr &&
         scene.mVertexBuffer != nullptr && scene.mMeshletBuffer != nullptr && scene.mInstanceBuffer != nullptr &&
         scene.mEntityBuffer != nullptr && scene.mMaterialBuffer != nullptr && scene.tlas() != nullptr;
}

// A sample count code above 3 is rejected, so 1u << sampleCountCode is 1, 2, 4 or 8 samples;
// coverage is required only when the code is non-zero, that is, when multisampled.
bool context_complete(const FPTContext& ctx) {
  return ctx.pool != nullptr && ctx.scene != nullptr && ctx.resources != nullptr && ctx.cmd != nullptr &&
         ctx.visibilityBuffer != nullptr && ctx.gbuffer0 != nullptr && ctx.depthTarget != nullptr &&
         ctx.colorTarget != nullptr && (ctx.sampleCountCode == 0 || ctx.coverage != nullptr) && ctx.width != 0 &&
         ctx.height != 0 && ctx.sampleCountCode <= 3;
}

// Binds the constant buffer and the scene records shared by the lighting and direct shaders;
// scene_ready must have passed first, since none of these pointers is checked here.
void bind_records(CommandBuffer* cmd, ComputeShader* shader, RenderingScene& scene, RendererResources& resources) {
  cmdb_set_compute_shader_cbuffer(cmd, shader, kGlobalConstants, resources.mGlobalConstants);
  cmdb_set_compute_shader_buffer(cmd, shader, kCameras, scene.mCameraSet.camera_buffer());
  cmdb_set_compute_shader_buffer(cmd, shader, kVertices, scene.mVertexBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kMeshlets, scene.mMeshletBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kInstances, scene.mInstanceBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kEntities, scene.mEntityBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kMaterials, scene.mMaterialBuffer);
}

}  // namespace

// Splits the requested samples into at most four per iteration and rounds the iteration count up,
// with zero treated as one sample. For 10 samples: m = 4, q = (10 + 3) / 4 = 3, so 12 samples are
// taken in all; for 3 samples: m = 3, q = 1.
FPTIterationSplit fpt_iteration_split(uint32_t samplesPerPixel) {
  const uint32_t s = samplesPerPixel == 0 ? 1u : samplesPerPixel;
  const uint32_t m = s < 4 ? s : 4u;
  const uint32_t q = (s + m - 1) / m;
  return {m, q < 1 ? 1u : q};
}

// Always answers true; a shader that failed to load stays null and the operation that needs it
// later logs and fails instead.
bool FPTPass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

void FPTPass::reload_shaders() {
  // Releasing first lets reload run again without leaking; with no device every slot is left
  // released, and both operations then reject the missing shaders.
  release_shaders();
  if (mDevice == nullptr) return;
  for (uint32_t k = 0; k < kShaderCount; ++k) mShaders[k] = make_library_compute_shader(mDevice, kFirstShader + k, kTag);
}

void FPTPass::release_shaders() {
  for (ComputeShader*& shader : mShaders) release_compute_shader(&shader);
}

bool FPTPass::FPTIndirectPass(const FPTContext& ctx) {
  if (!context_complete(ctx)) {
    QOR_LOG_ERROR(kTag, "FPT indirect: the context is incomplete; the pass was skipped.");
    return false;
  }
  RenderingScene& scene = *ctx.scene;
  RendererResources& resources = *ctx.resources;
  const bool multisampled = ctx.sampleCountCode != 0;
  const bool lights = scene.mSceneLights.light_count() != 0;
  ComputeShader* args = mShaders[shaders::fpt_args - kFirstShader];
  // The multisampled tile and lighting variants read the per-sample visibility buffer; the lights
  // variant is chosen only when the scene has at least one light.
  ComputeShader* tiles = mShaders[(multisampled ? shaders::fpt_tiles_ms : shaders::fpt_tiles) - kFirstShader];
  ComputeShader* signal = mShaders[shaders::fpt_signal - kFirstShader];
  const uint32_t lightingId = multisampled ? (lights ? shaders::fpt_indirect_ms_lights : shaders::fpt_indirect_ms)
                                           : (lights ? shaders::fpt_indirect_lights : shaders::fpt_indirect);
  ComputeShader* lighting = mShaders[lightingId - kFirstShader];
  GraphicsBuffer* lightBuffer = scene.mSceneLights.light_buffer();
  GraphicsBuffer* environmentMaps = scene.mSceneLights.environment_map_buffer();
  const LDBN& ldbn = resources.mLdbn;
  // The scrambling key buffer is looked up per sample count, so a count with no buffer skips the
  // pass through the check below.
  GraphicsBuffer* scrambling = ldbn.scrambling_key_buffer(ctx.samplesPerPixel);
  if (args == nullptr || tiles == nullptr || signal == nullptr || lighting == nullptr || !scene_ready(scene, resources) ||
      environmentMaps == nullptr || (lights && lightBuffer == nullptr) ||
      ldbn.rank1_buffer() == nullptr || ldbn.offsets_buffer() == nullptr || scrambling == nullptr ||
      resources.mFgdTexture == nullptr || resources.mFgdSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "FPT indirect: a shader or a resource it binds is missing; the pass was skipped.");
    return false;
  }
  // Tiles are 8x8 pixels, rounded up: 1920x1080 gives tx = 240, ty = 135. The additions are done
  // in 64 bits so a width near the uint32 limit cannot wrap.
  const uint32_t tx = uint32_t((uint64_t(ctx.width) + 7) / 8), ty = uint32_t((uint64_t(ctx.height) + 7) / 8);
  // Four bytes per entry across both lists gives 8 bytes per tile: 240 * 135 * 8 = 259200 bytes
  // for 1920x1080.
  const uint64_t tileBytes = uint64_t(tx) * 8 * ty;  // two lists of tx x ty entries
  // acquire_buffer takes a uint32 size, so a larger list would be truncated.
  if (tileBytes > 0xFFFFFFFFull) {
    QOR_LOG_ERROR(kTag, "FPT indirect: %ux%u needs too large a tile list; the pass was skipped.", ctx.width, ctx.height);
    return false;
  }
  TransientPool* pool = ctx.pool;
  const uint32_t indirect = uint32_t(EBufferFlags::Indirect), deviceLocal = uint32_t(EBufferType::DeviceLocal);
  TransientHandle a = pool->acquire_buffer(kArgumentBytes, kArgumentStride, indirect, deviceLocal);
  TransientHandle b = pool->acquire_buffer(kArgumentBytes, kArgumentStride, indirect, deviceLocal);
  TransientHandle tileList = pool->acquire_buffer(uint32_t(tileBytes), 4, 0, deviceLocal);
  // A handle can be valid yet carry no buffer, so both are checked; all three handles are returned
  // on failure, whichever of them was acquired.
  if (!a.is_valid() || !b.is_valid() || !tileList.is_valid() || a.buffer() == nullptr || b.buffer() == nullptr ||
      tileList.buffer() == nullptr) {
    QOR_LOG_ERROR(kTag, "FPT indirect: the pool has no argument or tile buffer left; the pass was skipped.");
    pool->release(tileList);
    pool->release(b);
    pool->release(a);
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_begin_marker(cmd, "FPT Indirect Lighting", float4{1.0f, 1.0f, 1.0f, 1.0f});
  GraphicsBuffer* argsA = a.buffer();
  GraphicsBuffer* argsB = b.buffer();
  GraphicsBuffer* tileBuffer = tileList.buffer();

  // The argument shader initialises both buffers before tile selection fills A.
  cmdb_set_compute_shader_buffer(cmd, args, kArgs0RW, argsA);
  cmdb_set_compute_shader_buffer(cmd, args, kArgs1RW, argsB);
  cmdb_dispatch(cmd, args, 1, 1, 1, true);
  // Both argument buffers were written: A is read and added to next, B is what the first signal writes.
  cmdb_buffer_barrier(cmd, argsA);
  cmdb_buffer_barrier(cmd, argsB);

  // Code 2 gives 4 samples; the value is passed to the tile, lighting and signal shaders.
  const uint32_t msaaSamples = 1u << ctx.sampleCountCode;
  const FPTSampleCountConstants selectionConstants = {msaaSamples, {}};
  cmdb_set_compute_shader_constants(cmd, tiles, &selectionConstants);
  cmdb_set_compute_shader_cbuffer(cmd, tiles, kGlobalConstants, resources.mGlobalConstants);
  cmdb_set_compute_shader_buffer(cmd, tiles, kCameras, scene.mCameraSet.camera_buffer());
  cmdb_set_compute_shader_render_texture(cmd, tiles, multisampled ? kVBufferMS : kVBuffer, ctx.visibilityBuffer);
  cmdb_set_compute_shader_buffer(cmd, tiles, kArgsRW, argsA);
  cmdb_set_compute_shader_buffer(cmd, tiles, kTilesRW, tileBuffer);
  // One group per 8x8 tile; the shader fills A's dispatch arguments and the first half of the tile
  // list.
  cmdb_dispatch(cmd, tiles, tx, ty, 1, true);
  cmdb_buffer_barrier(cmd, argsA);
  cmdb_buffer_barrier(cmd, tileBuffer);

  // These bindings are set once before the loop, since nothing they refer to changes between
  // iterations.
  bind_records(cmd, lighting, scene, resources);
  // Only the lights variant reads this slot, so a scene without lights needs no light buffer;
  // environment maps are bound in both cases.
  if (lights) cmdb_set_compute_shader_buffer(cmd, lighting, kLights, lightBuffer);
  cmdb_set_compute_shader_buffer(cmd, lighting, kEnvironmentMaps, environmentMaps);
  cmdb_set_compute_shader_rtas(cmd, lighting, kSceneRtas, scene.tlas());
  const TextureManager& textures = scene.mTextureManager;
  cmdb_set_compute_shader_bindless_textures(cmd, lighting, kTextures2D, texture_list(textures.textures_2d()),
                                            textures.texture_2d_count());
  cmdb_set_compute_shader_bindless_textures(cmd, lighting, kTexturesCube, texture_list(textures.textures_cube()),
                                            textures.texture_cube_count());
  cmdb_set_compute_shader_bindless_samplers(cmd, lighting, kSamplers, sampler_list(textures.samplers()),
                                            textures.sampler_count());
  cmdb_set_compute_shader_buffer(cmd, lighting, kRank1, ldbn.rank1_buffer());
  cmdb_set_compute_shader_buffer(cmd, lighting, kLdbnOffsets, ldbn.offsets_buffer());
  cmdb_set_compute_shader_buffer(cmd, lighting, kScramblingKeys, scrambling);
  cmdb_set_compute_shader_texture(cmd, lighting, kFgdTexture, resources.mFgdTexture);
  cmdb_set_compute_shader_sampler(cmd, lighting, kFgdSampler, resources.mFgdSampler);
  // The multisampled variant also reads coverage; the G-buffer and visibility slots differ from
  // the single-sample ones.
  if (multisampled) {
    cmdb_set_compute_shader_render_texture(cmd, lighting, kVBufferMS, ctx.visibilityBuffer);
    cmdb_set_compute_shader_render_texture(cmd, lighting, kGBuffer0MS, ctx.gbuffer0);
    cmdb_set_compute_shader_render_texture(cmd, lighting, kCoverage, ctx.coverage);
  } else {
    cmdb_set_compute_shader_render_texture(cmd, lighting, kVBuffer, ctx.visibilityBuffer);
    cmdb_set_compute_shader_render_texture(cmd, lighting, kGBuffer0, ctx.gbuffer0);
  }
  cmdb_set_compute_shader_render_texture(cmd, lighting, kColorRW, ctx.colorTarget);
  cmdb_set_compute_shader_buffer(cmd, lighting, kTiles, tileBuffer);

  const FPTIterationSplit split = fpt_iteration_split(ctx.samplesPerPixel);
  // The tile list holds two halves of tx * ty entries: iteration reads start at readOffset, and
  // the signal writes the next iteration's tiles starting at writeOffset, so the halves alternate.
  // For 240x135 tiles, the offsets are 0 and 32400.
  uint32_t readOffset = 0, writeOffset = tx * ty;
  for (uint32_t i = 0; i < split.iterations; ++i) {
    // The same constants feed the lighting shader and the signal, so both see the same iteration
    // index, offsets and tile-row width.
    const FPTIterationConstants constants = {i, readOffset, tx, split.samplesPerIteration, writeOffset, msaaSamples, {}};
    cmdb_set_compute_shader_constants(cmd, lighting, &constants);
    // Every iteration reuses the lighting shader's one descriptor set.
    cmdb_dispatch_indirect(cmd, lighting, argsA, uint64_t(kArgumentStride) * i, false);
    // The colour target is written here and read by the signal and by the next iteration, so it
    // needs a barrier before either.
    cmdb_render_texture_barrier(cmd, ctx.colorTarget);
    // No signal follows the last iteration, because nothing reads its output.
    if (split.iterations > 1 && i + 1 < split.iterations) {
      cmdb_set_compute_shader_constants(cmd, signal, &constants);
      cmdb_set_compute_shader_cbuffer(cmd, signal, kGlobalConstants, resources.mGlobalConstants);
      cmdb_set_compute_shader_buffer(cmd, signal, kCameras, scene.mCameraSet.camera_buffer());
      cmdb_set_compute_shader_render_texture(cmd, signal, kSignal, ctx.colorTarget);
      cmdb_set_compute_shader_render_texture(cmd, signal, kDepth, ctx.depthTarget);
      cmdb_set_compute_shader_buffer(cmd, signal, kTilesRW, tileBuffer);
      cmdb_set_compute_shader_buffer(cmd, signal, kArgsRW, argsB);
      // The signal runs over the same tiles as the lighting dispatch just before it, reading their
      // colour and depth, and writes the next tile list half together with B's arguments.
      cmdb_dispatch_indirect(cmd, signal, argsA, uint64_t(kArgumentStride) * i, true);
      cmdb_buffer_barrier(cmd, argsB);
      cmdb_buffer_barrier(cmd, tileBuffer);  // the next iteration reads the tiles the signal listed
      // After the swap, A holds the arguments the signal just wrote and B becomes the buffer the
      // next signal overwrites; the offset swap makes the freshly written half the one read next.
      std::swap(argsA, argsB);
      std::swap(readOffset, writeOffset);
    }
  }
  // Handles are returned in the reverse order of acquisition, after every command that uses them
  // has been recorded.
  pool->release(tileList);
  pool->release(b);
  pool->release(a);
  cmdb_end_marker(cmd);
  return true;
}

bool FPTPass::FPTDirectPass(const FPTContext& ctx) {
  // Direct lighting additionally needs gbuffer1, which the indirect pass does not read.
  if (!context_complete(ctx) || ctx.gbuffer1 == nullptr) {
    QOR_LOG_ERROR(kTag, "FPT direct: the context is incomplete; the pass was skipped.");
    return false;
  }
  RenderingScene& scene = *ctx.scene;
  RendererResources& resources = *ctx.resources;
  const bool multisampled = ctx.sampleCountCode != 0;
  ComputeShader* direct = mShaders[(multisampled ? shaders::fpt_direct_ms : shaders::fpt_direct) - kFirstShader];
  // There is no variant without lights here, so a missing light buffer fails the pass even for a
  // scene with no lights.
  GraphicsBuffer* lightBuffer = scene.mSceneLights.light_buffer();
  if (direct == nullptr || !scene_ready(scene, resources) || lightBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "FPT direct: the shader or a resource it binds is missing; the pass was skipped.");
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_begin_marker(cmd, "FPT Direct Lighting", float4{1.0f, 1.0f, 1.0f, 1.0f});
  // The direct shader gets the same sample count constant as tile selection: code 3 gives 8.
  const FPTSampleCountConstants constants = {1u << ctx.sampleCountCode, {}};
  cmdb_set_compute_shader_constants(cmd, direct, &constants);
  bind_records(cmd, direct, scene, resources);
  cmdb_set_compute_shader_buffer(cmd, direct, kLights, lightBuffer);
  cmdb_set_compute_shader_rtas(cmd, direct, kSceneRtas, scene.tlas());
  if (multisampled) {
    cmdb_set_compute_shader_render_texture(cmd, direct, kVBufferMS, ctx.visibilityBuffer);
    cmdb_set_compute_shader_render_texture(cmd, direct, kGBuffer0MS, ctx.gbuffer0);
    cmdb_set_compute_shader_render_texture(cmd, direct, kGBuffer1MS, ctx.gbuffer1);
    cmdb_set_compute_shader_render_texture(cmd, direct, kCoverage, ctx.coverage);
  } else {
    cmdb_set_compute_shader_render_texture(cmd, direct, kVBuffer, ctx.visibilityBuffer);
    cmdb_set_compute_shader_render_texture(cmd, direct, kGBuffer0, ctx.gbuffer0);
    cmdb_set_compute_shader_render_texture(cmd, direct, kGBuffer1, ctx.gbuffer1);
  }
  cmdb_set_compute_shader_render_texture(cmd, direct, kColorRW, ctx.colorTarget);
  // Unlike the indirect pass, every pixel tile of the frame is dispatched, with no tile list or
  // iterations.
  dispatch_pixel_tiles(cmd, direct, ctx.width, ctx.height);
  // The barrier makes the written colour visible to whatever reads the target next.
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);
  cmdb_end_marker(cmd);
  return true;
}

}  // namespace qor
