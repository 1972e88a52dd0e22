// GaussianSplatPass: the recording of one frame's splats: reset of the draw record, cull with sort keys, the
// radix sort of the keys with the splat indices as payload, the prepare step's group counts, the per-splat
// view data, then the indirect draw of the quads into the overlay target.
#include "rendering/passes/gaussian_splat_pass.h"

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/pipeline_desc.h"
#include "rendering/passes/pass_release.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace overlay_binding;

constexpr const char* kTag = "GaussianSplatPass";
// Splats per cull group; the group count rounds up, e.g. n = 1,000,000 gives (1,000,000 + 1023) /
// 1024 = 977 groups, covering 1,000,448 slots.
constexpr uint32_t kCullGroup = 1024;
// Four 32-bit words of the indirect draw record: zeroed by the reset step, then filled by the cull
// and prepare steps and consumed by the draw.
constexpr uint32_t kDrawArgumentBytes = 16;
// Three 32-bit group counts, the layout an indirect compute dispatch reads.
constexpr uint32_t kDispatchArgumentBytes = 12;
constexpr uint32_t kIndirectFlag = uint32_t(EBufferFlags::Indirect);
constexpr uint32_t kDeviceLocal = uint32_t(EBufferType::DeviceLocal);

// The transient buffers of one draw; whatever was taken goes back to the pool when the scope ends.
struct SplatBuffers {
  explicit SplatBuffers(TransientPool* pool) : pool(pool) {}
  // Each handle is handed back at scope end, so every return after the acquisitions, Failed ones
  // included, gives the buffers back.
  ~SplatBuffers() {
    for (TransientHandle* h : {&viewData, &indices, &drawArgs, &dispatchArgs, &distances}) pool->release(*h);
  }
  // Not copyable: a copy would hand the same five handles back a second time.
  SplatBuffers(const SplatBuffers&) = delete;
  SplatBuffers& operator=(const SplatBuffers&) = delete;
  // A handle counts only when it is valid and also has a buffer behind it.
  static bool usable(const TransientHandle& h) { return h.is_valid() && h.buffer() != nullptr; }

  TransientPool* pool;
  TransientHandle indices, distances, drawArgs, dispatchArgs, viewData;
};

}  // namespace

// The formats must be stored before reload_shaders, which builds the pipeline from them. It
// returns true whatever is created; a missing shader shows up later as Failed in execute.
bool GaussianSplatPass::init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
  mDevice = device;
  mColorFormat = colorFormat;
  mDepthFormat = depthFormat;
  mSort.init(device);
  reload_shaders();
  return true;
}

void GaussianSplatPass::reload_shaders() {
  // Releasing first makes a reload replace the old objects instead of holding them alongside the
  // new ones.
  release_shaders();
  mSort.reload_shaders();
  // Without a device only the releases happen, and every shader member stays null.
  if (mDevice == nullptr) return;
  mResetShader = make_library_compute_shader(mDevice, shaders::splat_reset, kTag);
  mCullShader = make_library_compute_shader(mDevice, shaders::splat_cull, kTag);
  mDispatchArgsShader = make_library_compute_shader(mDevice, shaders::splat_dispatch_args, kTag);
  mPrepareShader = make_library_compute_shader(mDevice, shaders::splat_prepare, kTag);
  const ShaderEntry* vertex = library_shader_entry(shaders::splat_vert, kTag);
  const ShaderEntry* fragment = library_shader_entry(shaders::splat_frag, kTag);
  // A missing stage leaves mPipeline null while the compute shaders exist; execute then reports
  // Failed.
  if (vertex == nullptr || fragment == nullptr) return;
  GraphicsPipelineDesc desc;
  desc.colorTargetCount = 1;
  desc.colorFormats[0] = mColorFormat;
  desc.depthFormat = mDepthFormat;
  // Splats behind opaque depth are rejected, but they write no depth, so they never hide one
  // another; their order comes from the sort and the blending.
  desc.depthTest = true;
  desc.depthCompare = EDepthTest::LessEqual;
  desc.depthWrite = false;
  // "Under" blending: what is already there (nearer) covers what comes now.
  desc.blendEnable = true;
  // Worked example on a cleared target: the first splat with alpha 0.5 lands unchanged (dst alpha
  // 0); a second one with alpha 0.5 adds 0.5 x (1 - 0.5), giving alpha 0.75.
  desc.srcColorFactor = EBlendFactor::OneMinusDstAlpha;
  desc.dstColorFactor = EBlendFactor::One;
  desc.colorBlendOp = EBlendOp::Add;
  desc.srcAlphaFactor = EBlendFactor::OneMinusDstAlpha;
  desc.dstAlphaFactor = EBlendFactor::One;
  desc.alphaBlendOp = EBlendOp::Add;
  desc.cullMode = kCullModeBack;
  desc.topology = kTopologyTriangleList;
  mPipeline = create_graphics_pipeline(mDevice, &desc, vertex, fragment);  // a failure is reported by the backend
}

void GaussianSplatPass::release_shaders() {
  release_compute_shader(&mResetShader);
  release_compute_shader(&mCullShader);
  release_compute_shader(&mDispatchArgsShader);
  release_compute_shader(&mPrepareShader);
  release_graphics_pipeline(&mPipeline);
  mSort.release_shaders();
}

EOverlayResult GaussianSplatPass::execute(const OverlayContext& ctx) {
  if (ctx.scene == nullptr) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: no scene; nothing was drawn.");
    return EOverlayResult::Failed;
  }
  RenderingScene& scene = *ctx.scene;
  const uint32_t n = scene.mSplatFields.splat_count();
  // An empty scene returns before the other inputs are checked, so missing targets are not an
  // error when there is nothing to draw.
  if (n == 0) return EOverlayResult::NothingToDraw;
  if (ctx.resources == nullptr || ctx.pool == nullptr || ctx.cmd == nullptr || ctx.overlayTarget == nullptr ||
      ctx.depthTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: the context lacks its resources, pool, command buffer or targets.");
    return EOverlayResult::Failed;
  }
  if (ctx.width == 0 || ctx.height == 0) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: a %ux%u view has no pixels; the splats were not drawn.", ctx.width, ctx.height);
    return EOverlayResult::Failed;
  }
  if (mResetShader == nullptr || mCullShader == nullptr || mDispatchArgsShader == nullptr || mPrepareShader == nullptr ||
      mPipeline == nullptr) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: its shaders were not created; the splats were not drawn.");
    return EOverlayResult::Failed;
  }
  ConstantBuffer* globals = ctx.resources->mGlobalConstants;
  GraphicsBuffer* cameras = scene.mCameraSet.camera_buffer();
  GraphicsBuffer* splats = scene.mSplatFields.splat_buffer();
  GraphicsBuffer* chunks = scene.mSplatFields.chunk_buffer();
  if (globals == nullptr || cameras == nullptr || splats == nullptr || chunks == nullptr) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: a scene buffer it binds is missing; the splats were not drawn.");
    return EOverlayResult::Failed;
  }
  // kMaxSplats is 65535 x 256 = 16,776,960 splats.
  if (n > kMaxSplats) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: %u splats are more than the %u one frame can draw; none were drawn.", n,
                  kMaxSplats);
    return EOverlayResult::Failed;
  }
  // n <= kMaxSplats keeps every size below 4 GiB: 32 n < 2^32.
  const uint32_t keyBytes = 4u * n;
  // Example: n = 1,000,000 gives keyBytes 4,000,000 and viewBytes 32,000,000.
  const uint32_t viewBytes = kViewDataBytes * n;

  CommandBuffer* cmd = ctx.cmd;
  // Declared before any acquisition so that the destructor covers every later return.
  SplatBuffers b(ctx.pool);
  b.indices = ctx.pool->acquire_buffer(keyBytes, 4, 0, kDeviceLocal);
  b.distances = ctx.pool->acquire_buffer(keyBytes, 4, 0, kDeviceLocal);
  // The two argument buffers carry the indirect flag because the dispatch and the draw read their
  // arguments from them.
  b.drawArgs = ctx.pool->acquire_buffer(kDrawArgumentBytes, 4, kIndirectFlag, kDeviceLocal);
  b.dispatchArgs = ctx.pool->acquire_buffer(kDispatchArgumentBytes, 4, kIndirectFlag, kDeviceLocal);
  b.viewData = ctx.pool->acquire_buffer(viewBytes, kViewDataBytes, 0, kDeviceLocal);
  // If any one of the five is unusable, the draw is skipped, and the destructor returns the ones
  // that were obtained.
  if (!SplatBuffers::usable(b.indices) || !SplatBuffers::usable(b.distances) || !SplatBuffers::usable(b.drawArgs) ||
      !SplatBuffers::usable(b.dispatchArgs) || !SplatBuffers::usable(b.viewData)) {
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: the transient pool could not give its buffers; the splats were not drawn.");
    return EOverlayResult::Failed;
  }
  GraphicsBuffer* indices = b.indices.buffer();
  GraphicsBuffer* distances = b.distances.buffer();
  GraphicsBuffer* drawArgs = b.drawArgs.buffer();
  GraphicsBuffer* dispatchArgs = b.dispatchArgs.buffer();
  GraphicsBuffer* viewData = b.viewData.buffer();

  // The first word is the splat count and the remaining 15 are zero. The cull and prepare steps
  // receive this same block.
  struct {
    uint32_t count;
    uint32_t zero[15];
  } constants = {n, {}};
  static_assert(sizeof(constants) == kSplatConstantBytes, "the splat steps fill their 64-byte block");

  cmdb_set_compute_shader_buffer(cmd, mResetShader, kIndirectRW, drawArgs);
  // One group zeroes the draw record, and the barrier lets the cull count into it from zero.
  cmdb_dispatch(cmd, mResetShader, 1, 1, 1, true);
  cmdb_buffer_barrier(cmd, drawArgs);

  cmdb_set_compute_shader_constants(cmd, mCullShader, &constants);
  cmdb_set_compute_shader_cbuffer(cmd, mCullShader, kGlobalConstants, globals);
  cmdb_set_compute_shader_buffer(cmd, mCullShader, kCameras, cameras);
  cmdb_set_compute_shader_buffer(cmd, mCullShader, kSplats, splats);
  cmdb_set_compute_shader_buffer(cmd, mCullShader, kSplatDistancesRW, distances);
  cmdb_set_compute_shader_buffer(cmd, mCullShader, kSplatIndicesRW, indices);
  cmdb_set_compute_shader_buffer(cmd, mCullShader, kIndirectRW, drawArgs);
  cmdb_dispatch(cmd, mCullShader, (n + kCullGroup - 1) / kCullGroup, 1, 1, true);
  // The cull writes the keys, the indices (the sort's payload) and the visible count.
  cmdb_buffer_barrier(cmd, distances);
  cmdb_buffer_barrier(cmd, indices);
  cmdb_buffer_barrier(cmd, drawArgs);

  RadixSortArgs sort;
  sort.pool = ctx.pool;
  // The CPU does not know how many splats the cull kept, so all n slots are sorted; afterwards the
  // visible ones come first.
  sort.count = n;
  sort.cmd = cmd;
  sort.keys = distances;
  sort.payload = indices;
  if (!mSort.sort(sort)) {
    // Unsorted, the visible splats are not the first ones: drawing them would show the wrong splats.
    QOR_LOG_ERROR(kTag, "GaussianSplatPass: the splats could not be sorted; none were drawn.");
    return EOverlayResult::Failed;
  }
  // No later step binds the keys, so their buffer goes back to the pool here rather than at scope
  // end.
  ctx.pool->release(b.distances);

  // Reads the visible count from the draw record and writes the prepare step's group counts; the
  // barrier orders this before the indirect dispatch.
  cmdb_set_compute_shader_buffer(cmd, mDispatchArgsShader, kIndirect, drawArgs);
  cmdb_set_compute_shader_buffer(cmd, mDispatchArgsShader, kIndirectRW, dispatchArgs);
  cmdb_dispatch(cmd, mDispatchArgsShader, 1, 1, 1, true);
  cmdb_buffer_barrier(cmd, dispatchArgs);

  cmdb_set_compute_shader_cbuffer(cmd, mPrepareShader, kGlobalConstants, globals);
  cmdb_set_compute_shader_constants(cmd, mPrepareShader, &constants);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kCameras, cameras);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kSplats, splats);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kChunks, chunks);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kSplatIndicesRW, indices);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kSplatViewDataRW, viewData);
  cmdb_set_compute_shader_buffer(cmd, mPrepareShader, kIndirectRW, drawArgs);
  // The group count comes from offset 0 of dispatchArgs, so only the visible splats get view data.
  cmdb_dispatch_indirect(cmd, mPrepareShader, dispatchArgs, 0, true);
  cmdb_buffer_barrier(cmd, viewData);

  const float4 clear = {0.0f, 0.0f, 0.0f, 0.0f};
  // Under blending needs destination alpha 0 at the start, so that the first, nearest splat goes
  // in unchanged.
  cmdb_clear_render_texture(cmd, ctx.overlayTarget, &clear);
  cmdb_set_render_targets_2(cmd, ctx.overlayTarget, ctx.depthTarget);
  cmdb_set_viewport(cmd, 0, 0, ctx.width, ctx.height);
  cmdb_set_graphics_pipeline_cbuffer(cmd, mPipeline, kGlobalConstants, globals);
  cmdb_set_graphics_pipeline_buffer(cmd, mPipeline, kCameras, cameras);
  cmdb_set_graphics_pipeline_buffer(cmd, mPipeline, kSplatViewData, viewData);
  // The vertex count comes from the draw record that the reset, cull and prepare steps filled.
  cmdb_draw_indirect(cmd, mPipeline, drawArgs, 0, EDrawTopology::Triangles, false);
  // Makes the drawn overlay visible to whatever reads it next, such as the composite.
  cmdb_render_texture_barrier(cmd, ctx.overlayTarget);
  return EOverlayResult::Drawn;  // the remaining buffers go back to the pool with `b`
}

}  // namespace qor
