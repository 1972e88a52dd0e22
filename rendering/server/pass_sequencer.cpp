// PassSequencer: the Render phase of a frame. Forward, debug, the fast path tracer (classification, visibility,
// background, indirect lighting, optional denoising, direct lighting) and the reference path tracer run their
// passes here, each followed by the overlays (splats or the voxel light field) and their composite; the two
// path-tracing modes render forward on a scene without instance records. Transient targets are acquired per
// frame, checked before any pass binds them, and released before execute returns. A frame that lost a target,
// its classification, a submission or any pass's work is reported failed, never as rendered.
#include "rendering/server/pass_sequencer.h"

#include <chrono>
#include <cmath>

#include "core/log.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/rendering_profiler.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

constexpr const char* kTag = "PassSequencer";

constexpr uint8_t kStorage = uint8_t(ETextureUsage::UAV);
constexpr uint16_t kDimension2D = uint16_t(ETextureDimension::Tex2D);
constexpr float4 kOpaqueBlack = {0.0f, 0.0f, 0.0f, 1.0f};

// True when every handle is valid and holds its resource; otherwise one ERROR naming the pass that is skipped.
bool all_valid(const char* pass, std::initializer_list<const TransientHandle*> handles) {
  for (const TransientHandle* h : handles) {
    if (!h->is_valid() || h->resource == nullptr) {
      QOR_LOG_ERROR(kTag, "PassSequencer: A transient target of the %s pass could not be acquired; the pass is skipped.",
                    pass);
      return false;
    }
  }
  return true;
}

// A clear of a target that may be missing: nothing is recorded for a null target.
void clear_color(CommandBuffer* cmd, RenderTexture* target, const float4& value) {
  if (target != nullptr) cmdb_clear_render_texture(cmd, target, &value);
}

}  // namespace

TransientHandle& FrameTargets::texture(ETextureFormat format, uint32_t samples, bool storage) {
  TransientHandle* h = next();
  if (h == nullptr) return mRefused;
  *h = mPool->acquire_render_texture(kDimension2D, uint8_t(sample_code(samples)), storage ? kStorage : 0,
                                     uint32_t(format), 1);
  return *h;
}

TransientHandle& FrameTargets::buffer(uint32_t size, uint32_t stride, uint32_t flags) {
  TransientHandle* h = next();
  if (h == nullptr) return mRefused;
  *h = mPool->acquire_buffer(size, stride, flags, uint32_t(EBufferType::DeviceLocal));
  return *h;
}

void FrameTargets::release_all() {
  for (uint32_t i = mCount; i > 0; --i) mPool->release(mHandles[i - 1]);
  mCount = 0;
}

uint32_t FrameTargets::sample_code(uint32_t samples) {
  return samples >= 8 ? 3u : samples >= 4 ? 2u : samples >= 2 ? 1u : 0u;
}

TransientHandle* FrameTargets::next() {
  // Only handles kept here are released at the end; a request past them is refused, nothing is acquired.
  if (mCount == kMaxHandles) {
    QOR_LOG_ERROR(kTag, "PassSequencer: A frame asked for more than %u transient targets; the request is refused.",
                  kMaxHandles);
    mRefused = TransientHandle{};
    return nullptr;
  }
  return &mHandles[mCount++];
}

GlobalConstants make_global_constants(const FrameContext& ctx, uint32_t width, uint32_t height) {
  GlobalConstants c;
  const RenderingScene* scene = ctx.scene;
  if (scene != nullptr) {
    c.cameraSlot = ctx.cameraIndex == kMainCameraIndex ? scene->mCameraSet.scene_camera_count() : ctx.cameraIndex;
    c.lightCount = scene->mSceneLights.light_count();
    c.entityCount = scene->entity_count();
    c.instanceCount = scene->instance_count();
  }
  c.globalFlags = ctx.globalFlags;
  c.debugView = ctx.debugView;
  c.envMapIndex = ctx.envMapIndex;
  c.exposureScale = std::exp(ctx.exposure);
  c.width = float(width);
  c.height = float(height);
  c.invWidth = width != 0 ? 1.0f / float(width) : 0.0f;
  c.invHeight = height != 0 ? 1.0f / float(height) : 0.0f;
  return c;
}

bool PassSequencer::targets_valid(const char* pass, std::initializer_list<const TransientHandle*> handles) {
  if (all_valid(pass, handles)) return true;
  mFrameComplete = false;
  return false;
}

bool PassSequencer::pass_done(bool done) {
  // The pass logged its own ERROR; the frame goes on recording so that its targets and passes stay in order.
  if (!done) mFrameComplete = false;
  return done;
}

void PassSequencer::skip_frame(CommandBuffer* cmd, RenderTexture* output) {
  // A frame whose targets could not all be acquired records none of its passes and fails; the renderer's
  // colour target is cleared so that it holds no stale or undefined pixels.
  mFrameComplete = false;
  clear_color(cmd, output, kOpaqueBlack);
}

PassSequencer::PassSequencer(Allocator* allocator)
    : mAllocator(allocator), mClassificationPass(allocator), mForwardPass(allocator), mVisibilityPass(allocator),
      mReferencePTPass(allocator), mFPTPass(allocator), mDebugPass(allocator), mGaussianSplatPass(allocator),
      mPostProcessPass(allocator), mVoxelLightFieldPass(allocator), mLightFieldCompositePass(allocator),
      mDenoiser(allocator) {}

PassSequencer::~PassSequencer() { mDenoiser.release(); }

bool PassSequencer::init(const PassSequencerDesc& desc, const char* resourcesPath) {
  mDevice = desc.device;
  mWidth = desc.width;
  mHeight = desc.height;
  mSampleCountMask = 1u << 1;  // 1 sample, bit 1
  mDepthResolveMax = false;
  mWarnedSampleCounts = 0;
  mWarnedDepthResolve = false;
  if (mDevice != nullptr) {
    if (has_device_features(mDevice, uint32_t(EDeviceFeatures::MultiSample2))) mSampleCountMask |= 1u << 2;
    if (has_device_features(mDevice, uint32_t(EDeviceFeatures::MultiSample4))) mSampleCountMask |= 1u << 4;
    if (has_device_features(mDevice, uint32_t(EDeviceFeatures::MultiSample8))) mSampleCountMask |= 1u << 8;
    mDepthResolveMax = has_device_features(mDevice, uint32_t(EDeviceFeatures::DepthResolveMax));
  }
  mClassificationPass.init(mDevice);
  mBackgroundPass.init(mDevice, kFrameColorFormat, kFrameDepthFormat);
  mForwardPass.init(mDevice);
  mVisibilityPass.init(mDevice);
  mFPTPass.init(mDevice);
  mReferencePTPass.init(mDevice);
  mDebugPass.init(mDevice, ETextureFormat(desc.colorFormat), kFrameDepthFormat);
  mGaussianSplatPass.init(mDevice, kOverlayFormat, kFrameDepthFormat);
  mPostProcessPass.init(mDevice, resourcesPath, ETextureFormat(desc.colorFormat));
  mVoxelLightFieldPass.init(mDevice);
  mLightFieldCompositePass.init(mDevice);
  if (mDevice != nullptr) mDenoiser.init(mDevice, {mWidth, mHeight});
  return true;
}

bool PassSequencer::upload_textures(CommandQueue* queue, CommandBuffer* cmd) {
  return mPostProcessPass.upload_textures(queue, cmd);
}

void PassSequencer::resize(uint32_t width, uint32_t height) {
  mWidth = width;
  mHeight = height;
}

void PassSequencer::reload_shaders() {
  mClassificationPass.reload_shaders();
  mBackgroundPass.reload_shaders();
  mGaussianSplatPass.reload_shaders();
  mForwardPass.reload_shaders();
  mVisibilityPass.reload_shaders();
  mReferencePTPass.reload_shaders();
  mFPTPass.reload_shaders();
  mDebugPass.reload_shaders();
  mPostProcessPass.reload_shaders();
  mVoxelLightFieldPass.reload_shaders();
  mLightFieldCompositePass.reload_shaders();
  mDenoiser.reload_shaders();
}

void PassSequencer::shutdown() {
  mDenoiser.release();
  mClassificationPass.release_shaders();
  mBackgroundPass.release_shaders();
  mForwardPass.release_shaders();
  mVisibilityPass.release_shaders();
  mFPTPass.release_shaders();
  mReferencePTPass.release_shaders();
  mDebugPass.release_shaders();
  mGaussianSplatPass.release_shaders();
  mPostProcessPass.release();
  mVoxelLightFieldPass.release_shaders();
  mLightFieldCompositePass.release_shaders();
  mDevice = nullptr;
}

uint32_t PassSequencer::supported_sample_count(uint32_t wanted) {
  if (wanted <= 1) return 1;
  if (wanted <= 8 && (mSampleCountMask & (1u << wanted)) != 0) return wanted;
  uint32_t best = 1, distance = ~0u;
  for (uint32_t c = 1; c <= 8; c <<= 1) {
    const uint32_t d = c > wanted ? c - wanted : wanted - c;
    if ((mSampleCountMask & (1u << c)) && d < distance) best = c, distance = d;
  }
  if (wanted < 32 && !(mWarnedSampleCounts & (1u << wanted))) {
    mWarnedSampleCounts |= 1u << wanted;
    QOR_LOG_WARNING(kTag, "PassSequencer: The device cannot render %u samples per pixel; %u are used.", wanted, best);
  }
  return best;
}

EResolveMode PassSequencer::depth_resolve_mode() {
  if (mDepthResolveMax) return EResolveMode::Max;
  if (!mWarnedDepthResolve) {
    mWarnedDepthResolve = true;
    QOR_LOG_WARNING(kTag, "PassSequencer: The device cannot resolve depth by its largest sample; the first sample is used.");
  }
  return EResolveMode::SampleZero;
}

bool PassSequencer::write_global_constants(const FrameContext& ctx) {
  if (ctx.resources == nullptr || ctx.resources->mGlobalConstants == nullptr || ctx.cmd == nullptr) {
    QOR_LOG_ERROR(kTag, "PassSequencer: No global constant buffer to write.");
    return false;
  }
  const GlobalConstants constants = make_global_constants(ctx, mWidth, mHeight);
  set_constant_buffer_data(ctx.resources->mGlobalConstants, &constants, uint32_t(sizeof(constants)));
  cmdb_upload_constant_buffer(ctx.cmd, ctx.resources->mGlobalConstants);
  return true;
}

bool PassSequencer::execute(const FrameContext& ctx, RenderTexture** colorTarget) {
  if (ctx.queue == nullptr || ctx.cmd == nullptr || ctx.scene == nullptr || ctx.resources == nullptr ||
      ctx.pool == nullptr || ctx.profiler == nullptr || colorTarget == nullptr || *colorTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "PassSequencer: The frame context is incomplete; nothing is rendered.");
    return false;
  }
  CameraSet& cameras = ctx.scene->mCameraSet;
  if (ctx.cameraIndex != kMainCameraIndex && ctx.cameraIndex >= cameras.scene_camera_count()) {
    QOR_LOG_ERROR(kTag, "PassSequencer: Camera %u does not exist (the scene has %u cameras).", ctx.cameraIndex,
                  cameras.scene_camera_count());
    return false;
  }
  const GPUCamera& camera = cameras.camera(ctx.cameraIndex);
  const uint2 size = camera.resolution_size();
  if (size.x == 0 || size.y == 0) {
    QOR_LOG_ERROR(kTag, "PassSequencer: Camera resolution %ux%u has no pixels; nothing is rendered.", size.x, size.y);
    return false;
  }
  if (size.x > mWidth || size.y > mHeight) {
    QOR_LOG_ERROR(kTag, "PassSequencer: Camera resolution %ux%u is larger than the renderer's %ux%u.", size.x, size.y,
                  mWidth, mHeight);
    return false;
  }

  RenderingProfiler* profiler = ctx.profiler;
  profiler->begin_phase(kProfilerPhaseRender);
  const auto recordStart = std::chrono::steady_clock::now();
  begin_command_buffer(ctx.cmd);
  profiler->begin_pass(ctx.cmd, kProfilerPassRender);
  mFrameComplete = true;
  pass_done(write_global_constants(ctx));

  uint32_t mode = ctx.renderMode;
  const bool tracing = mode == uint32_t(ERenderMode::FastPathTracer) || mode == uint32_t(ERenderMode::RefPathTracer);
  // Without instance records there is no acceleration structure to trace: forward renders instead.
  if (tracing && ctx.scene->instance_count() == 0) mode = uint32_t(ERenderMode::Forward);
  if (mode == uint32_t(ERenderMode::Forward)) {
    run_forward(ctx, camera, size.x, size.y, *colorTarget);
  } else if (mode == uint32_t(ERenderMode::FastPathTracer)) {
    run_fpt(ctx, camera, size.x, size.y, *colorTarget);
  } else if (mode == uint32_t(ERenderMode::RefPathTracer)) {
    run_reference(ctx, camera, size.x, size.y, *colorTarget);
  } else if (mode == uint32_t(ERenderMode::Debug)) {
    run_debug(ctx, size.x, size.y, *colorTarget);
  }

  profiler->end_pass(ctx.cmd, kProfilerPassRender);
  end_command_buffer(ctx.cmd);
  mRecordNanoseconds = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - recordStart).count());
  const bool ran = submit_and_wait(ctx.queue, ctx.cmd);
  profiler->end_phase(kProfilerPhaseRender);
  if (!ran) {
    QOR_LOG_ERROR(kTag, "PassSequencer: The GPU did not run the frame.");
    return false;
  }
  return mFrameComplete;  // a skipped or failed pass, or a skipped frame, was reported by its own ERROR
}

bool PassSequencer::denoise_step(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* colorTarget,
                                 RenderTexture* gbuffer0) {
  if (!mDenoiser.is_enabled()) return true;
  DenoiseContext denoise;
  denoise.queue = ctx.queue;
  denoise.cmd = ctx.cmd;
  denoise.width = width;
  denoise.height = height;
  denoise.colorTarget = colorTarget;
  denoise.gbuffer0 = gbuffer0;
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassDenoise);
  mDenoiser.convert_input(denoise);
  end_command_buffer(ctx.cmd);
  // The submission carries the whole frame so far: when it did not run, the frame fails. The denoiser sees
  // the failure itself and does not filter what was never packed (its ERROR is the one reported).
  const bool packed = submit_and_wait(ctx.queue, ctx.cmd);
  if (!packed) mFrameComplete = false;
  const bool denoised = mDenoiser.execute(denoise);
  begin_command_buffer(ctx.cmd);
  // A filter that did not run, or whose output is not written back, leaves the colour noisy: the frame fails.
  const bool written = denoised && mDenoiser.convert_output(denoise);
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassDenoise);
  return pass_done(written) && packed;
}

void PassSequencer::run_overlays(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* color,
                                 RenderTexture* depth, RenderTexture* coverage, RenderTexture* background) {
  RenderingProfiler* profiler = ctx.profiler;
  CommandBuffer* cmd = ctx.cmd;
  FrameTargets targets(ctx.pool);
  TransientHandle& overlay = targets.texture(kOverlayFormat, 1, true);
  if (!targets_valid("overlay", {&overlay})) return;
  clear_color(cmd, overlay.render_texture(), {0.0f, 0.0f, 0.0f, 0.0f});

  OverlayContext overlayContext;
  overlayContext.scene = ctx.scene;
  overlayContext.resources = ctx.resources;
  overlayContext.pool = ctx.pool;
  overlayContext.width = width;
  overlayContext.height = height;
  overlayContext.cmd = cmd;
  overlayContext.overlayTarget = overlay.render_texture();
  overlayContext.depthTarget = depth;
  profiler->begin_pass(cmd, kProfilerPassGaussianSplatting);
  const EOverlayResult splats = mGaussianSplatPass.execute(overlayContext);
  profiler->end_pass(cmd, kProfilerPassGaussianSplatting);
  // Splats and the voxel light field are never both drawn in one frame: splats win.
  profiler->begin_pass(cmd, kProfilerPassVoxelLightField);
  const EOverlayResult trace =
      splats == EOverlayResult::Drawn ? EOverlayResult::NothingToDraw : mVoxelLightFieldPass.execute(overlayContext);
  profiler->end_pass(cmd, kProfilerPassVoxelLightField);
  pass_done(splats != EOverlayResult::Failed && trace != EOverlayResult::Failed);
  const bool drawn = splats == EOverlayResult::Drawn || trace == EOverlayResult::Drawn;

  CompositeContext composite;
  composite.width = width;
  composite.height = height;
  composite.overlayDrawn = drawn ? 1 : 0;
  composite.cmd = cmd;
  composite.colorTarget = color;
  composite.overlayTarget = overlay.render_texture();
  composite.coverageTarget = coverage;
  composite.backgroundTarget = background;
  pass_done(mLightFieldCompositePass.execute(composite));
}

bool PassSequencer::run_classification(const FrameContext& ctx, GraphicsBuffer* indirectDraw, GraphicsBuffer* indirection,
                                       uint32_t width, uint32_t height, uint32_t samples) {
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassBatch);
  ClassificationContext classification;
  classification.scene = ctx.scene;
  classification.resources = ctx.resources;
  classification.pool = ctx.pool;
  classification.cmd = ctx.cmd;
  classification.indirectDrawBuffer = indirectDraw;
  classification.batchIndirectionBuffer = indirection;
  classification.width = width;
  classification.height = height;
  classification.sampleCount = samples;
  const bool classified = mClassificationPass.execute(classification);
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassBatch);
  return classified;
}

void PassSequencer::run_debug(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* output) {
  FrameTargets targets(ctx.pool);
  TransientHandle& depth = targets.texture(kFrameDepthFormat, 1, false);
  if (!targets_valid("debug", {&depth})) {
    skip_frame(ctx.cmd, output);
    return;
  }
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassDebug);
  DebugContext debug;
  debug.scene = ctx.scene;
  debug.resources = ctx.resources;
  debug.cmd = ctx.cmd;
  debug.width = width;
  debug.height = height;
  debug.colorTarget = output;
  debug.depthTarget = depth.render_texture();
  pass_done(mDebugPass.execute(debug));
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassDebug);
}

void PassSequencer::run_forward(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height,
                                RenderTexture* output) {
  RenderingProfiler* profiler = ctx.profiler;
  CommandBuffer* cmd = ctx.cmd;
  FrameTargets targets(ctx.pool);
  TransientHandle& color = targets.texture(kFrameColorFormat, 1, true);
  TransientHandle& depth = targets.texture(kFrameDepthFormat, 1, false);
  // The triangle list holds one entry per triangle of every drawn instance record; sized in 64 bits.
  const uint64_t indirectionBytes = classification_list_bytes(ctx.scene->instance_count());
  if (indirectionBytes > 0xFFFFFFFFull) {
    QOR_LOG_ERROR(kTag, "PassSequencer: %u instance records are too many to draw.", ctx.scene->instance_count());
    skip_frame(cmd, output);
    return;
  }
  TransientHandle& indirectDraw = targets.buffer(64, 4, uint32_t(EBufferFlags::Indirect));
  TransientHandle& indirection = targets.buffer(uint32_t(indirectionBytes), 4, 0);
  const uint32_t samples = frame_sample_count(camera);
  const bool multisampled = samples > 1;
  // Every target the geometry needs is taken before any pass records, so a frame either draws or skips whole.
  TransientHandle* colorMS = multisampled ? &targets.texture(kFrameColorFormat, samples, false) : nullptr;
  TransientHandle* depthMS = multisampled ? &targets.texture(kFrameDepthFormat, samples, false) : nullptr;
  TransientHandle* coverage = multisampled ? &targets.texture(kCoverageFormat, 1, true) : nullptr;
  // Single-sampled frames trace their shadow rays once per pixel after the draws: the fragments hand their
  // radiance, the shadowed light's share and its ray on in these three.
  TransientHandle* radiance = multisampled ? nullptr : &targets.texture(kForwardHandOnFormat, 1, false);
  TransientHandle* shadowedLight = multisampled ? nullptr : &targets.texture(kForwardHandOnFormat, 1, false);
  TransientHandle* shadowRay = multisampled ? nullptr : &targets.texture(kForwardHandOnFormat, 1, false);
  if (!targets_valid("forward", {&color, &depth, &indirectDraw, &indirection}) ||
      (multisampled && !targets_valid("multisampled forward", {colorMS, depthMS, coverage})) ||
      (!multisampled && !targets_valid("forward shadow-ray", {radiance, shadowedLight, shadowRay}))) {
    skip_frame(cmd, output);
    return;
  }

  // Draws the classification could not write are never drawn: the frame is skipped (its ERROR said why).
  if (!run_classification(ctx, indirectDraw.buffer(), indirection.buffer(), width, height, samples)) {
    skip_frame(cmd, output);
    return;
  }

  ForwardContext forward;
  forward.scene = ctx.scene;
  forward.resources = ctx.resources;
  forward.width = width;
  forward.height = height;
  forward.cmd = cmd;
  forward.indirectDrawBuffer = indirectDraw.buffer();
  forward.batchIndirectionBuffer = indirection.buffer();

  if (!multisampled) {
    profiler->begin_pass(cmd, kProfilerPassForward);
    forward.colorTarget = color.render_texture();
    forward.depthTarget = depth.render_texture();
    forward.radianceTarget = radiance->render_texture();
    forward.shadowedLightTarget = shadowedLight->render_texture();
    forward.shadowRayTarget = shadowRay->render_texture();
    pass_done(mForwardPass.execute(forward));
    profiler->end_pass(cmd, kProfilerPassForward);
    targets.release(*shadowRay);
    targets.release(*shadowedLight);
    targets.release(*radiance);
    run_background(ctx, width, height, color.render_texture(), depth.render_texture());
    run_overlays(ctx, width, height, color.render_texture(), depth.render_texture(), nullptr, nullptr);
  } else {
    profiler->begin_pass(cmd, kProfilerPassForward);
    forward.colorTarget = colorMS->render_texture();
    forward.depthTarget = depthMS->render_texture();
    pass_done(mForwardPass.execute(forward));
    ResolveContext resolve;
    resolve.width = width;
    resolve.height = height;
    resolve.sampleCount = samples;
    resolve.cmd = cmd;
    resolve.colorMS = colorMS->render_texture();
    resolve.depthMS = depthMS->render_texture();
    resolve.resolvedColor = color.render_texture();
    resolve.coverage = coverage->render_texture();
    pass_done(mForwardPass.resolve(resolve));
    cmdb_resolve_render_texture(cmd, depthMS->render_texture(), depth.render_texture(), depth_resolve_mode());
    profiler->end_pass(cmd, kProfilerPassForward);
    targets.release(*depthMS);
    targets.release(*colorMS);
    // Without its background the composite has nothing to blend in through the coverage: the overlays are
    // skipped too, and the resolved geometry is post-processed as it is.
    TransientHandle* background =
        draw_background_target(ctx, targets, width, height, depth, false, depth_resolve_mode() == EResolveMode::Max);
    if (background != nullptr) {
      run_overlays(ctx, width, height, color.render_texture(), depth.render_texture(), coverage->render_texture(),
                   background->render_texture());
      targets.release(*background);
    }
    targets.release(*coverage);
  }
  targets.release(indirection);
  targets.release(indirectDraw);

  run_post_process(ctx, camera, color.render_texture(), output);
}

void PassSequencer::run_background(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* target,
                                   RenderTexture* depth) {
  BackgroundContext background;
  background.scene = ctx.scene;
  background.resources = ctx.resources;
  background.width = width;
  background.height = height;
  background.cmd = ctx.cmd;
  background.colorTarget = target;
  background.depthTarget = depth;
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassSky);
  pass_done(mBackgroundPass.execute(background));
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassSky);
}

TransientHandle* PassSequencer::draw_background_target(const FrameContext& ctx, FrameTargets& targets, uint32_t width,
                                                       uint32_t height, TransientHandle& depth, bool storage,
                                                       bool depthFarWherePartlyCovered) {
  // The background goes into a target of its own; the composite blends it in through the coverage. It must
  // cover every pixel whose samples are not all geometry. A depth that is the far plane exactly there (a
  // resolve by the largest sample) is used as it is; a depth that keeps the geometry's depth at partly
  // covered pixels (a resolve by the first sample, or the depth at the pixel centre) would hide them, so there
  // the background is drawn against a cleared depth instead.
  TransientHandle& backgroundTarget = targets.texture(kFrameColorFormat, 1, storage);
  TransientHandle* backgroundDepth = &depth;
  if (!depthFarWherePartlyCovered) backgroundDepth = &targets.texture(kFrameDepthFormat, 1, false);
  if (!targets_valid("background", {&backgroundTarget, backgroundDepth})) {
    targets.release(backgroundTarget);
    if (backgroundDepth != &depth) targets.release(*backgroundDepth);
    return nullptr;
  }
  if (!depthFarWherePartlyCovered && backgroundDepth->render_texture() != nullptr)
    cmdb_clear_depth(ctx.cmd, backgroundDepth->render_texture(), 1.0f);
  run_background(ctx, width, height, backgroundTarget.render_texture(), backgroundDepth->render_texture());
  if (!depthFarWherePartlyCovered) targets.release(*backgroundDepth);
  return &backgroundTarget;
}

uint32_t PassSequencer::frame_sample_count(const GPUCamera& camera) {
  const uint32_t antiAliasing = uint32_t(camera.anti_aliasing());
  if (!is_multisampled_mode(antiAliasing)) return 1;
  return supported_sample_count(sample_count_from_code(sample_count_code(antiAliasing)));
}

void PassSequencer::run_post_process(const FrameContext& ctx, const GPUCamera& camera, RenderTexture* color,
                                     RenderTexture* output) {
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassPostProcess);
  PostProcessContext post;
  post.pool = ctx.pool;
  post.resources = ctx.resources;
  post.scene = ctx.scene;
  post.camera = &camera;
  post.cmd = ctx.cmd;
  post.inputColor = color;
  post.outputTarget = output;
  post.cameraBuffer = ctx.scene->mCameraSet.camera_buffer();
  pass_done(mPostProcessPass.execute(post));
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassPostProcess);
}

void PassSequencer::run_fpt(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height,
                            RenderTexture* output) {
  RenderingProfiler* profiler = ctx.profiler;
  CommandBuffer* cmd = ctx.cmd;
  FrameTargets targets(ctx.pool);
  const uint64_t indirectionBytes = classification_list_bytes(ctx.scene->instance_count());
  if (indirectionBytes > 0xFFFFFFFFull) {
    QOR_LOG_ERROR(kTag, "PassSequencer: %u instance records are too many to draw.", ctx.scene->instance_count());
    skip_frame(cmd, output);
    return;
  }
  TransientHandle& indirectDraw = targets.buffer(64, 4, uint32_t(EBufferFlags::Indirect));
  TransientHandle& indirection = targets.buffer(uint32_t(indirectionBytes), 4, 0);
  TransientHandle& gbuffer0 = targets.texture(ETextureFormat::RG32_UInt, 1, true);
  TransientHandle& color = targets.texture(kFrameColorFormat, 1, true);
  TransientHandle& depth = targets.texture(kFrameDepthFormat, 1, false);
  const uint32_t samples = frame_sample_count(camera);
  const bool multisampled = samples > 1;
  // Single-sampled frames draw straight into storage targets; multisampled ones into n-sample targets that
  // the resolve reads.
  TransientHandle& visibility = targets.texture(ETextureFormat::R32_UInt, samples, !multisampled);
  TransientHandle& gbuffer1 = targets.texture(ETextureFormat::R32_UInt, samples, !multisampled);
  TransientHandle* gbuffer0MS = nullptr;
  TransientHandle* depthMS = nullptr;
  TransientHandle* coverage = nullptr;
  if (multisampled) {
    gbuffer0MS = &targets.texture(ETextureFormat::RG32_UInt, samples, false);
    depthMS = &targets.texture(kFrameDepthFormat, samples, false);
    coverage = &targets.texture(kCoverageFormat, 1, true);
  }
  if (!targets_valid("fast path tracer", {&indirectDraw, &indirection, &gbuffer0, &color, &depth, &visibility, &gbuffer1}) ||
      (multisampled && !targets_valid("fast path tracer", {gbuffer0MS, depthMS, coverage}))) {
    skip_frame(cmd, output);
    return;
  }

  if (!run_classification(ctx, indirectDraw.buffer(), indirection.buffer(), width, height, samples)) {
    skip_frame(cmd, output);
    return;
  }

  VisibilityContext vis;
  vis.scene = ctx.scene;
  vis.resources = ctx.resources;
  vis.width = width;
  vis.height = height;
  vis.cmd = cmd;
  vis.indirectDrawBuffer = indirectDraw.buffer();
  vis.batchIndirectionBuffer = indirection.buffer();
  vis.visibilityBuffer = visibility.render_texture();
  vis.gbuffer0 = multisampled ? gbuffer0MS->render_texture() : gbuffer0.render_texture();
  vis.gbuffer1 = gbuffer1.render_texture();
  vis.depthTarget = multisampled ? depthMS->render_texture() : depth.render_texture();
  profiler->begin_pass(cmd, kProfilerPassVisibility);
  pass_done(mVisibilityPass.execute(vis));
  if (multisampled) {
    ResolveContext resolve;
    resolve.width = width;
    resolve.height = height;
    resolve.sampleCount = samples;
    resolve.cmd = cmd;
    resolve.colorMS = gbuffer0MS->render_texture();
    resolve.depthMS = depthMS->render_texture();
    resolve.resolvedColor = gbuffer0.render_texture();
    resolve.coverage = coverage->render_texture();
    pass_done(mVisibilityPass.resolve(resolve));
    cmdb_resolve_render_texture(cmd, depthMS->render_texture(), depth.render_texture(), depth_resolve_mode());
  }
  profiler->end_pass(cmd, kProfilerPassVisibility);
  if (multisampled) targets.release(*depthMS);

  FPTContext fpt;
  fpt.pool = ctx.pool;
  fpt.scene = ctx.scene;
  fpt.resources = ctx.resources;
  fpt.cmd = cmd;
  fpt.width = width;
  fpt.height = height;
  fpt.samplesPerPixel = camera.spp();
  fpt.sampleCountCode = uint8_t(samples >= 8 ? 3 : samples >= 4 ? 2 : samples >= 2 ? 1 : 0);
  fpt.visibilityBuffer = visibility.render_texture();
  fpt.gbuffer0 = multisampled ? gbuffer0MS->render_texture() : gbuffer0.render_texture();
  fpt.gbuffer1 = gbuffer1.render_texture();
  fpt.depthTarget = depth.render_texture();
  fpt.coverage = multisampled ? coverage->render_texture() : nullptr;
  fpt.colorTarget = color.render_texture();
  // The indirect lighting, then (when the camera asks for it) the denoiser on the packed colour and the
  // single-sampled G-buffer 0, then the direct lighting.
  auto lighting = [&] {
    profiler->begin_pass(cmd, kProfilerPassFptIndirect);
    pass_done(mFPTPass.FPTIndirectPass(fpt));
    profiler->end_pass(cmd, kProfilerPassFptIndirect);
    if (camera.denoise()) denoise_step(ctx, width, height, color.render_texture(), gbuffer0.render_texture());
    profiler->begin_pass(cmd, kProfilerPassFptDirect);
    pass_done(mFPTPass.FPTDirectPass(fpt));
    profiler->end_pass(cmd, kProfilerPassFptDirect);
  };

  if (!multisampled) {
    run_background(ctx, width, height, color.render_texture(), depth.render_texture());
    lighting();
    run_overlays(ctx, width, height, color.render_texture(), depth.render_texture(), nullptr, nullptr);
  } else {
    // The background goes into a target of its own, drawn before the lighting; the overlays' composite blends
    // it in through the coverage afterwards. The lighting writes only pixels some sample covers; the others
    // are cleared, so that the composite never weighs a stale value of the pooled target.
    clear_color(cmd, color.render_texture(), {0.0f, 0.0f, 0.0f, 0.0f});
    TransientHandle* background =
        draw_background_target(ctx, targets, width, height, depth, true, depth_resolve_mode() == EResolveMode::Max);
    lighting();
    if (background != nullptr) {
      run_overlays(ctx, width, height, color.render_texture(), depth.render_texture(), coverage->render_texture(),
                   background->render_texture());
      targets.release(*background);
    }
  }
  targets.release(gbuffer1);
  targets.release(visibility);
  if (multisampled) {
    targets.release(*coverage);
    targets.release(*gbuffer0MS);
  }
  targets.release(gbuffer0);
  targets.release(indirection);
  targets.release(indirectDraw);

  run_post_process(ctx, camera, color.render_texture(), output);
}

void PassSequencer::run_reference(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height,
                                  RenderTexture* output) {
  FrameTargets targets(ctx.pool);
  TransientHandle& color = targets.texture(kFrameColorFormat, 1, true);
  TransientHandle& gbuffer0 = targets.texture(ETextureFormat::RG32_UInt, 1, true);
  TransientHandle& depth = targets.texture(kFrameDepthFormat, 1, false);
  TransientHandle& coverage = targets.texture(kCoverageFormat, 1, true);
  if (!targets_valid("reference path tracer", {&color, &gbuffer0, &depth, &coverage})) {
    skip_frame(ctx.cmd, output);
    return;
  }
  const uint2 size = {width, height};
  ReferencePTContext reference;
  reference.scene = ctx.scene;
  reference.resources = ctx.resources;
  reference.pool = ctx.pool;
  reference.size = &size;
  reference.samplesPerPixel = camera.spp();
  reference.cmd = ctx.cmd;
  reference.colorTarget = color.render_texture();
  reference.gbuffer0 = gbuffer0.render_texture();
  reference.depthTarget = depth.render_texture();
  reference.coverage = coverage.render_texture();
  ctx.profiler->begin_pass(ctx.cmd, kProfilerPassReferencePT);
  pass_done(mReferencePTPass.execute(reference));
  ctx.profiler->end_pass(ctx.cmd, kProfilerPassReferencePT);
  // The background target (storage), the denoise step when the camera asks for it, then the overlays and
  // their composite through the traced coverage. The copied depth is the surface at the pixel centre, which
  // hides partly covered pixels: the background is drawn against a cleared depth.
  TransientHandle* background = draw_background_target(ctx, targets, width, height, depth, true, false);
  if (camera.denoise()) denoise_step(ctx, width, height, color.render_texture(), gbuffer0.render_texture());
  targets.release(gbuffer0);
  if (background != nullptr) {
    run_overlays(ctx, width, height, color.render_texture(), depth.render_texture(), coverage.render_texture(),
                 background->render_texture());
    targets.release(*background);
  }
  targets.release(coverage);
  run_post_process(ctx, camera, color.render_texture(), output);
}

}  // namespace qor
