// Tests of the pass sequencer against the recording graphics backend: per render mode the pass markers,
// dispatches, draws and resolves in order, the transient targets it acquires (and that every one is back in
// the pool afterwards), the global constants it writes, the fallbacks (path-tracing modes on a scene without
// instance records, sample counts and depth-resolve modes the device lacks), the fast path tracer's
// iterations (argument buffers, offsets and push constants) and the cameras it refuses before recording.
#include "rendering/server/pass_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/recording_backend.h"
#include "gfx/testing/recording_backend_fixture.h"
#include "importers/asset_system.h"
#include "rendering/passes/path_tracing_shaders.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/rendering_profiler.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RecordedCall;
using testing::RecordingBackend;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// The calls that show the shape of a frame, one short line each.
std::vector<std::string> frame_shape() {
  std::vector<std::string> out;
  for (const RecordedCall& c : RecordingBackend::calls()) {
    const std::vector<std::string>& a = c.args;
    if (c.op == "begin_command_buffer") out.push_back("begin_cmd");
    else if (c.op == "end_command_buffer") out.push_back("end_cmd");
    else if (c.op == "submit_command_buffer") out.push_back("submit");
    else if (c.op == "wait_command_queue") out.push_back("wait");
    else if (c.op == "cmdb_begin_marker") out.push_back("pass " + a[1].substr(1, a[1].size() - 2));
    else if (c.op == "cmdb_end_marker") out.push_back("end pass");
    else if (c.op == "cmdb_dispatch") out.push_back("dispatch " + a[2] + "x" + a[3] + "x" + a[4]);
    else if (c.op == "cmdb_draw") out.push_back("draw " + a[2] + " x" + a[3]);
    else if (c.op == "cmdb_draw_indirect") out.push_back("draw_indirect +" + a[3]);
    else if (c.op == "cmdb_dispatch_indirect") out.push_back("dispatch_indirect +" + a[3]);
    else if (c.op == "cmdb_trace_rays") out.push_back("trace_rays " + a[2] + "x" + a[3] + "x" + a[4]);
    else if (c.op == "cmdb_resolve_render_texture") out.push_back("resolve_depth mode " + a[3]);
    else if (c.op == "cmdb_upload_constant_buffer") out.push_back("constants");
  }
  return out;
}

// The render textures created (dimension, size, samples code, usage, format) and buffers (size, flags).
std::vector<std::string> creations() {
  std::vector<std::string> out;
  for (const RecordedCall& c : RecordingBackend::calls()) {
    const std::vector<std::string>& a = c.args;
    if (c.op == "create_render_texture")
      out.push_back("rt " + a[2] + "x" + a[3] + " samples " + a[6] + " usage " + a[7] + " format " + a[8]);
    else if (c.op == "create_buffer")
      out.push_back("buffer " + a[1] + " flags " + a[4]);
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PassSequencerTest : public testing::RecordingBackendTest {
 protected:
  void SetUp() override {
    RecordingBackendTest::SetUp();
    if (HasFatalFailure()) return;
    RecordingBackend::set_device_features(uint32_t(EDeviceFeatures::MultiSample4));  // as the software driver
    ASSERT_TRUE(Singleton<StringCache>::create(alloc(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    device = create_device(EDeviceSelection::Default, 0);
    queue = request_command_queue(device, EQueueType::Graphics, 0);
    cmd = create_command_buffer(device, EQueueType::Graphics);
    // The asset system reads the SMAA look-up textures from the resources folder.
    ASSERT_TRUE(start_asset_system(alloc(), QOR_RESOURCES_DIR, device, nullptr));
    resources = new_object<RendererResources>(alloc(), alloc());
    resources->mGlobalConstants = create_constant_buffer(device, 48, EConstantBufferType::Staged);
    resources->mFgdTexture = create_texture(device, ETextureDimension::Tex2D, 64, 64, 1, 1, 0,
                                            ETextureFormat::RG16_Float, nullptr, "FGD");
    SamplerDesc sampler;
    resources->mFgdSampler = create_sampler(device, &sampler);
    resources->mLdbn.mRank1Buffer = create_buffer(device, 16, 4, EBufferType::DeviceLocal, 0, "rank1");
    resources->mLdbn.mOffsetsBuffer = create_buffer(device, 16, 4, EBufferType::DeviceLocal, 0, "offsets");
    for (GraphicsBuffer*& keys : resources->mLdbn.mScramblingBuffers)
      keys = create_buffer(device, 16, 4, EBufferType::DeviceLocal, 0, "keys");
    scene = new_object<RenderingScene>(alloc(), alloc());
    pool = new_object<TransientPool>(alloc(), alloc());
    pool->startup(device, kWidth, kHeight);
    profiler = new_object<RenderingProfiler>(alloc(), alloc());
    ASSERT_TRUE(profiler->startup(device));
    output = create_render_texture(device, ETextureDimension::Tex2D, kWidth, kHeight, 1, 1, ESampleCount::Count1, 0,
                                   ETextureFormat::RGBA8_UNorm, nullptr, "ColorRT");
  }
  void TearDown() override {
    if (sequencer != nullptr) {
      sequencer->shutdown();
      delete_object(alloc(), sequencer);
    }
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
    if (profiler != nullptr) {
      profiler->shutdown();
      delete_object(alloc(), profiler);
    }
    if (pool != nullptr) {
      pool->shutdown();
      delete_object(alloc(), pool);
    }
    // The fake GPU objects go with the recording backend; only the records that hold them are dropped.
    if (scene != nullptr) {
      scene->mCameraSet.release_buffers();
      scene->mVertexBuffer = scene->mMeshletBuffer = scene->mInstanceBuffer = scene->mEntityBuffer = nullptr;
      scene->mMaterialBuffer = scene->mSceneLights.mLightBuffer = scene->mSceneLights.mEnvBuffer = nullptr;
      scene->mAccelerationStructures.mTlases.free();
      delete_object(alloc(), scene);
    }
    if (resources != nullptr) {
      resources->mGlobalConstants = nullptr;
      resources->mFgdTexture = nullptr;
      resources->mFgdSampler = nullptr;
      resources->mLdbn.mRank1Buffer = resources->mLdbn.mOffsetsBuffer = nullptr;
      for (GraphicsBuffer*& keys : resources->mLdbn.mScramblingBuffers) keys = nullptr;
      delete_object(alloc(), resources);
    }
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    RecordingBackendTest::TearDown();
  }
  static Allocator* alloc() { return memory_globals::get_system_allocator(); }

  // `instances` drawn instance records over `meshlets` distinct meshlets, `cameras` scene cameras of the
  // given size and anti-aliasing mode (the view camera too).
  void make_scene(uint32_t instances, uint32_t meshlets, uint32_t cameras, uint2 size, EAntiAliasing aa,
                  uint16_t spp = 1) {
    ASSERT_TRUE(scene->mInstances.resize(instances));
    for (uint32_t i = 0; i < instances; ++i) scene->mInstances[i] = {0, i % (meshlets == 0 ? 1 : meshlets), 0, 0, 0};
    ASSERT_TRUE(scene->mMeshletIndices.resize(meshlets * kMeshletIndexCount));
    ASSERT_TRUE(scene->mEntities.resize(1));
    ASSERT_TRUE(scene->mCameraSet.mCameras.resize(cameras));
    for (uint32_t i = 0; i < cameras; ++i) {
      ASSERT_TRUE(scene->mCameraSet.camera(i).set_resolution(size));
      scene->mCameraSet.camera(i).set_anti_aliasing(aa);
    }
    ASSERT_TRUE(scene->mCameraSet.camera(kMainCameraIndex).set_resolution(size));
    scene->mCameraSet.camera(kMainCameraIndex).set_anti_aliasing(aa);
    scene->mCameraSet.camera(kMainCameraIndex).set_spp(spp);
    scene->mCameraSet.ensure_buffers();
    // The scene's GPU buffers and its TLAS, made once.
    if (scene->mInstanceBuffer == nullptr) {
      GraphicsBuffer** buffers[] = {&scene->mVertexBuffer,     &scene->mMeshletBuffer,
                                    &scene->mInstanceBuffer,   &scene->mEntityBuffer,
                                    &scene->mMaterialBuffer,   &scene->mSceneLights.mLightBuffer,
                                    &scene->mSceneLights.mEnvBuffer};
      for (GraphicsBuffer** b : buffers) *b = create_buffer(device, 256, 4, EBufferType::DeviceLocal, 0, "scene");
      ASSERT_TRUE(scene->mAccelerationStructures.mTlases.push_back(create_tlas(device, 1)));
    }
  }
  void start_sequencer() {
    sequencer = new_object<PassSequencer>(alloc(), alloc());
    PassSequencerDesc desc;
    desc.device = device;
    desc.resources = resources;
    desc.width = kWidth;
    desc.height = kHeight;
    desc.colorFormat = uint32_t(ETextureFormat::RGBA8_UNorm);
    ASSERT_TRUE(sequencer->init(desc, QOR_RESOURCES_DIR));
  }
  FrameContext context(uint32_t mode, uint32_t camera = kMainCameraIndex) {
    FrameContext ctx;
    ctx.queue = queue;
    ctx.cmd = cmd;
    ctx.renderMode = mode;
    ctx.debugView = 3;
    ctx.globalFlags = 2;
    ctx.envMapIndex = -1;
    ctx.exposure = 0.0f;
    ctx.scene = scene;
    ctx.resources = resources;
    ctx.cameraIndex = camera;
    ctx.pool = pool;
    ctx.profiler = profiler;
    return ctx;
  }
  // Runs one frame from a clean call log.
  bool run(uint32_t mode, uint32_t camera = kMainCameraIndex) {
    RecordingBackend::clear_calls();
    return sequencer->execute(context(mode, camera), &output);
  }
  bool pool_is_idle() const {
    for (const auto& entry : pool->mEntries)
      if (entry.value.usedMask != 0) return false;
    return true;
  }

  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  RendererResources* resources = nullptr;
  RenderingScene* scene = nullptr;
  TransientPool* pool = nullptr;
  RenderingProfiler* profiler = nullptr;
  PassSequencer* sequencer = nullptr;
  RenderTexture* output = nullptr;
};

// The forward passes of 33 drawn instances (two groups of 32) at 64 x 48.
const std::vector<std::string> kBatch = {"pass Batch", "dispatch 1x1x1", "dispatch 2x1x1", "dispatch 1x1x1",
                                         "dispatch 2x1x1", "end pass"};
const std::vector<std::string> kForwardDraws = {"draw_indirect +0", "draw_indirect +16", "draw_indirect +32",
                                                "draw_indirect +48"};
const std::vector<std::string> kSky = {"pass Sky", "draw 1 x1", "end pass"};
const std::vector<std::string> kPost = {"pass Post Process", "draw 1 x1", "end pass"};
// The overlay step of a scene without splats or a voxel light field: both passes are timed, nothing is
// drawn, and a single-sampled frame composites nothing.
const std::vector<std::string> kNoOverlay = {"pass Gaussian Splatting", "end pass", "pass Voxel Light Field Trace",
                                             "end pass"};
// A multisampled frame always composites (the background comes in through the coverage): one 8x8 group per tile.
const std::vector<std::string> kCoverageComposite = {"dispatch 8x6x1"};
const std::vector<std::string> kFrameStart = {"begin_cmd", "pass Render", "constants"};
const std::vector<std::string> kFrameEnd = {"end pass", "end_cmd", "submit", "wait"};

// Single-sampled forward frames trace their shadow rays per pixel after the draws: one 8 x 8 group per tile.
std::vector<std::string> forward_single() {
  return concat({kFrameStart, kBatch, {"pass Forward"}, kForwardDraws, {"dispatch 8x6x1", "end pass"}, kSky, kNoOverlay,
                 kPost, kFrameEnd});
}

TEST_F(PassSequencerTest, ForwardSingleSampledRunsBatchForwardSkyPostInOrderAndReturnsEveryTarget) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  ASSERT_TRUE(run(0));
  EXPECT_EQ(frame_shape(), forward_single());
  // Colour (format 60, storage) and depth (49), then the indirect-draw buffer (64 bytes, indirect) and the
  // triangle list (256 per drawn instance + 16), the forward pass's three hand-on targets of its shadow rays
  // (format 43), then the classification's own buffers (16 per group of 32 drawn instances + 16, and the
  // triangle masks, 8 per drawn instance), then the overlay target (format 29, storage); a second frame
  // creates nothing.
  EXPECT_EQ(creations(), (std::vector<std::string>{"rt 64x48 samples 0 usage 1 format 60",
                                                   "rt 64x48 samples 0 usage 0 format 49", "buffer 64 flags 4",
                                                   "buffer 8464 flags 0", "rt 64x48 samples 0 usage 0 format 43",
                                                   "rt 64x48 samples 0 usage 0 format 43",
                                                   "rt 64x48 samples 0 usage 0 format 43", "buffer 48 flags 0",
                                                   "buffer 264 flags 0",
                                                   "rt 64x48 samples 0 usage 1 format 29"}));
  EXPECT_TRUE(pool_is_idle());
  ASSERT_TRUE(run(0));
  EXPECT_EQ(creations(), std::vector<std::string>{});
  EXPECT_EQ(frame_shape(), forward_single());
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, ForwardWithFourSamplesResolvesColourAndDepthIntoSingleSampledTargets) {
  struct Case {
    EAntiAliasing aa;
    uint32_t features;
    const char* samplesCode;  // of the multisampled targets
    const char* depthMode;
    uint32_t warnings;
  };
  const Case cases[] = {
      {EAntiAliasing::MSAA_4x, uint32_t(EDeviceFeatures::MultiSample4), "2", "0", 1},  // no MAX resolve
      {EAntiAliasing::MSAA_4x, EDeviceFeatures::MultiSample4 | EDeviceFeatures::DepthResolveMax, "2", "3", 0},
      {EAntiAliasing::MSAA_8x, uint32_t(EDeviceFeatures::MultiSample4), "2", "0", 2},  // 8 -> 4, MAX -> first
      {EAntiAliasing::MSAA_2x, EDeviceFeatures::MultiSample2 | EDeviceFeatures::DepthResolveMax, "1", "3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.aa));
    RecordingBackend::set_device_features(c.features);
    pool->shutdown();  // each case starts from an empty pool
    pool->startup(device, kWidth, kHeight);
    make_scene(33, 3, 1, {kWidth, kHeight}, c.aa);
    start_sequencer();
    CapturingLogger logger(uint8_t(ELogLevel::Warning));
    ASSERT_TRUE(run(0));
    const std::vector<std::string> expected =
        concat({kFrameStart, kBatch, {"pass Forward"}, kForwardDraws, {"dispatch 8x6x1", std::string("resolve_depth mode ") + c.depthMode, "end pass"},
                kSky, kNoOverlay, kCoverageComposite, kPost, kFrameEnd});
    EXPECT_EQ(frame_shape(), expected);
    const std::string ms = std::string(" samples ") + c.samplesCode;
    // Every target of the geometry (the multisampled ones and the coverage too) is taken before the first
    // pass, then the classification's buffers. After it: the background target (format 60, no storage); without
    // a MAX depth resolve a second depth target, cleared to the far plane, for the background to cover every
    // partly covered pixel; then the overlay target.
    std::vector<std::string> made = {"rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 0 format 49",
                                     "buffer 64 flags 4", "buffer 8464 flags 0",
                                     "rt 64x48" + ms + " usage 0 format 60", "rt 64x48" + ms + " usage 0 format 49",
                                     "rt 64x48 samples 0 usage 1 format 5", "buffer 48 flags 0", "buffer 264 flags 0",
                                     "rt 64x48 samples 0 usage 0 format 60"};
    if (std::string(c.depthMode) != "3") made.push_back("rt 64x48 samples 0 usage 0 format 49");
    made.push_back("rt 64x48 samples 0 usage 1 format 29");
    EXPECT_EQ(creations(), made);
    EXPECT_TRUE(pool_is_idle());
    ASSERT_TRUE(run(0));  // the replacements are reported once
    EXPECT_EQ(logger.messages.size(), c.warnings);
    sequencer->shutdown();
    delete_object(alloc(), sequencer);
    sequencer = nullptr;
  }
}

TEST_F(PassSequencerTest, SmaaAndFxaaStaySingleSampled) {
  // Up to the post-processing (which adds its own anti-aliasing draws) the frame is the single-sampled one,
  // and no multisampled target is made.
  const std::vector<std::string> full = forward_single();
  const std::vector<std::string> expected(full.begin(), std::find(full.begin(), full.end(), "pass Post Process"));
  for (EAntiAliasing aa : {EAntiAliasing::FXAA, EAntiAliasing::SMAA}) {
    SCOPED_TRACE(int(aa));
    pool->shutdown();
    pool->startup(device, kWidth, kHeight);
    make_scene(33, 3, 1, {kWidth, kHeight}, aa);
    if (sequencer == nullptr) start_sequencer();
    ASSERT_TRUE(run(0));
    const std::vector<std::string> shape = frame_shape();
    EXPECT_EQ(std::vector<std::string>(shape.begin(), std::find(shape.begin(), shape.end(), "pass Post Process")), expected);
    for (const std::string& c : creations()) EXPECT_EQ(c.find("samples 1"), std::string::npos) << c;
    for (const std::string& c : creations()) EXPECT_EQ(c.find("samples 2"), std::string::npos) << c;
    EXPECT_TRUE(pool_is_idle());
  }
}

TEST_F(PassSequencerTest, DebugModeDrawsEveryDrawnInstanceIntoTheRendererTarget) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  ASSERT_TRUE(run(3));
  // One draw of 64 triangles per drawn instance (not per distinct meshlet).
  EXPECT_EQ(frame_shape(), concat({kFrameStart, {"pass Debug", "draw 64 x33", "end pass"}, kFrameEnd}));
  EXPECT_EQ(creations(), std::vector<std::string>{"rt 64x48 samples 0 usage 0 format 49"});
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, PathTracingModesWithoutInstanceRecordsRunExactlyTheForwardSequenceSilently) {
  make_scene(0, 0, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  ASSERT_TRUE(run(0));
  const std::vector<std::string> forward = frame_shape();
  for (uint32_t mode : {1u, 2u}) {
    CapturingLogger logger(uint8_t(ELogLevel::Warning));
    ASSERT_TRUE(run(mode));
    EXPECT_EQ(frame_shape(), forward) << mode;
    // Forward is the rule for these modes here, not a missing pass: nothing to report.
    EXPECT_TRUE(logger.messages.empty()) << mode;
  }
  EXPECT_TRUE(pool_is_idle());
}

// The fast path tracer's frame at 64 x 48 (8 x 6 tiles) with `iterations` lighting iterations.
std::vector<std::string> fpt_single(uint32_t iterations) {
  std::vector<std::string> indirect = {"pass FPT Indirect", "pass FPT Indirect Lighting", "dispatch 1x1x1",
                                       "dispatch 8x6x1"};
  for (uint32_t i = 0; i < iterations; ++i) {
    indirect.push_back("dispatch_indirect +" + std::to_string(12 * i));  // lighting
    if (i + 1 < iterations) indirect.push_back("dispatch_indirect +" + std::to_string(12 * i));  // signal
  }
  indirect.insert(indirect.end(), {"end pass", "end pass"});
  return concat({kFrameStart, kBatch, {"pass VGPass"}, kForwardDraws, {"end pass"}, kSky, indirect,
                 {"pass FPT Direct", "pass FPT Direct Lighting", "dispatch 8x6x1", "end pass", "end pass"}, kNoOverlay,
                 kPost, kFrameEnd});
}

TEST_F(PassSequencerTest, FastPathTracerRunsBatchVisibilitySkyIndirectDirectPostAndReturnsEveryTarget) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 3);
  start_sequencer();
  CapturingLogger logger(uint8_t(ELogLevel::Warning));
  ASSERT_TRUE(run(1));
  EXPECT_EQ(frame_shape(), fpt_single(3));
  EXPECT_TRUE(logger.messages.empty());
  // The indirect-draw and batch-indirection buffers, G-buffer 0 (format 39, storage), colour, depth, the
  // visibility buffer and G-buffer 1 (format 36, storage); the classification's buffers; the two argument
  // buffers (48 bytes, indirect) and the tile lists (8 x 8 x 6 bytes).
  EXPECT_EQ(creations(), (std::vector<std::string>{
                             "buffer 64 flags 4", "buffer 8464 flags 0", "rt 64x48 samples 0 usage 1 format 39",
                             "rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 0 format 49",
                             "rt 64x48 samples 0 usage 1 format 36", "rt 64x48 samples 0 usage 1 format 36",
                             "buffer 48 flags 0", "buffer 264 flags 0", "buffer 48 flags 4", "buffer 48 flags 4", "buffer 384 flags 0",
                             "rt 64x48 samples 0 usage 1 format 29"}));  // then the overlay target
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, FastPathTracerSplitsSamplesIntoAtMostFourIterationsWithSwappedArgumentsAndTileLists) {
  struct Case {
    uint16_t spp;
    uint32_t iterations, perIteration;
  };
  const Case cases[] = {{1, 1, 1}, {3, 3, 1}, {5, 4, 2}, {16, 4, 4}, {17, 4, 5}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spp);
    EXPECT_EQ(fpt_iteration_split(c.spp).iterations, c.iterations);
    EXPECT_EQ(fpt_iteration_split(c.spp).samplesPerIteration, c.perIteration);
    make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, c.spp);
    if (sequencer == nullptr) start_sequencer();
    RecordingBackend::set_constant_bytes("fpt_indirect", 4 * kFptIterationWords);
    RecordingBackend::set_constant_bytes("fpt_signal", 4 * kFptIterationWords);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(frame_shape(), fpt_single(c.iterations));
    // Per iteration: the lighting's constants and its dispatch, then (not after the last) the signal's.
    // A is the buffer bound as "_IndirectDispatchArgs0RW", B as "_IndirectDispatchArgs1RW".
    std::string a, b;
    std::vector<std::string> got;
    for (const RecordedCall& call : RecordingBackend::calls()) {
      const std::vector<std::string>& x = call.args;
      if (call.op == "cmdb_set_compute_shader_buffer" && x[2] == "\"_IndirectDispatchArgs0RW\"") a = x[3];
      if (call.op == "cmdb_set_compute_shader_buffer" && x[2] == "\"_IndirectDispatchArgs1RW\"") b = x[3];
      const std::string shader = x.size() > 1 && x[1].find("fpt_signal") != std::string::npos ? "signal" : "lighting";
      if (call.op == "cmdb_set_compute_shader_constants" && x.size() == 4) got.push_back(shader + " " + x[3]);
      if (call.op == "cmdb_dispatch_indirect")
        got.push_back(shader + " from " + (x[2] == a ? "A" : x[2] == b ? "B" : "?") + " +" + x[3] + " " + x[4]);
    }
    // Iteration i reads the tiles at r and the signal lists the next ones at w; (r, w) swap after each signal.
    const uint32_t t = 8 * 6;
    std::vector<std::string> want;
    for (uint32_t i = 0; i < c.iterations; ++i) {
      const uint32_t r = i % 2 == 0 ? 0 : t, w = i % 2 == 0 ? t : 0;
      const std::string constants = "[" + std::to_string(i) + "," + std::to_string(r) + ",8," +
                                    std::to_string(c.perIteration) + "," + std::to_string(w) + ",1]";
      const std::string from = i % 2 == 0 ? "A" : "B";
      want.push_back("lighting " + constants);
      want.push_back("lighting from " + from + " +" + std::to_string(12 * i) + " false");
      if (i + 1 < c.iterations) {
        want.push_back("signal " + constants);
        want.push_back("signal from " + from + " +" + std::to_string(12 * i) + " true");
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(pool_is_idle());
  }
}

TEST_F(PassSequencerTest, FastPathTracerWithFourSamplesResolvesTheVisibilityAndPushesTheSampleCount) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::MSAA_4x, 1);
  start_sequencer();
  RecordingBackend::set_constant_bytes("fpt_tiles_ms", 4);
  RecordingBackend::set_constant_bytes("fpt_indirect_ms", 4 * kFptIterationWords);
  RecordingBackend::set_constant_bytes("fpt_direct_ms", 4);
  ASSERT_TRUE(run(1));
  const std::vector<std::string> shape = frame_shape();
  // The visibility pass draws into 4-sample targets, then resolves G-buffer 0 and the depth.
  const std::vector<std::string> visibility = {"pass VGPass", "draw_indirect +0", "draw_indirect +16",
                                               "draw_indirect +32", "draw_indirect +48", "dispatch 8x6x1",
                                               "resolve_depth mode 0", "end pass"};
  EXPECT_NE(std::search(shape.begin(), shape.end(), visibility.begin(), visibility.end()), shape.end());
  std::vector<std::string> constants;
  for (const RecordedCall& call : RecordingBackend::calls())
    if (call.op == "cmdb_set_compute_shader_constants" && call.args.size() == 4) constants.push_back(call.args[3]);
  EXPECT_EQ(constants, (std::vector<std::string>{"[4]", "[0,0,8,1,48,4]", "[4]"}));
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, ReferencePathTracerTracesEveryPixelCopiesTheDepthAndPostProcesses) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 4);
  start_sequencer();
  CapturingLogger logger(uint8_t(ELogLevel::Warning));
  ASSERT_TRUE(run(2));
  // The trace and the depth copy, the background into its own target, the overlays (nothing drawn) and the
  // composite through the traced coverage, then the post-processing.
  EXPECT_EQ(frame_shape(), concat({kFrameStart, {"pass Reference PT", "trace_rays 64x48x1", "draw 1 x1", "end pass"},
                                   kSky, kNoOverlay, kCoverageComposite, kPost, kFrameEnd}));
  EXPECT_TRUE(logger.messages.empty());
  // Colour, G-buffer 0, depth and coverage, then the traced depth (format 34, storage), the background target
  // (format 60, storage), the depth it is drawn against (cleared: the copied depth is the pixel centre's) and
  // the overlay target.
  EXPECT_EQ(creations(), (std::vector<std::string>{
                             "rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 1 format 39",
                             "rt 64x48 samples 0 usage 0 format 49", "rt 64x48 samples 0 usage 1 format 5",
                             "rt 64x48 samples 0 usage 1 format 34", "rt 64x48 samples 0 usage 1 format 60",
                             "rt 64x48 samples 0 usage 0 format 49", "rt 64x48 samples 0 usage 1 format 29"}));
  // The traced depth is bound for the copy, which draws into the depth target alone.
  std::vector<std::string> copy;
  for (const RecordedCall& call : RecordingBackend::calls()) {
    if (call.op == "cmdb_begin_marker" && call.args[1] == "\"Post Process\"") break;
    if (call.op == "cmdb_set_render_target") copy.push_back("target " + call.args[1].substr(0, 3));
    if (call.op == "cmdb_set_graphics_pipeline_render_texture") copy.push_back("bind " + call.args[2]);
  }
  EXPECT_EQ(copy, (std::vector<std::string>{"target RT:", "bind \"_DepthTexture\""}));
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, PathTracingModesWithAnExhaustedPoolSkipWithAnErrorAndReturnEveryHandle) {
  struct Case {
    uint32_t mode;
    uint32_t format;
    bool storage;
    const char* message;
  };
  // A target of the sequencer's own or of the pass: either way the frame fails.
  const Case cases[] = {
      {1, uint32_t(ETextureFormat::R32_UInt), true,
       "PassSequencer: A transient target of the fast path tracer pass could not be acquired; the pass is skipped."},
      {2, uint32_t(ETextureFormat::RG32_UInt), true,
       "PassSequencer: A transient target of the reference path tracer pass could not be acquired; the pass is skipped."},
      {2, uint32_t(ETextureFormat::R32_Float), true,
       "Reference PT: the pool has no traced-depth texture left; the pass was skipped."},
  };
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 2);
  start_sequencer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
      held.push_back(pool->acquire_render_texture(2, 0, c.storage ? uint8_t(ETextureUsage::UAV) : 0, c.format, 1));
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_FALSE(run(c.mode));
      EXPECT_TRUE(logger.saw(c.message));
    }
    for (const std::string& line : frame_shape()) {
      EXPECT_EQ(line.rfind("trace_rays", 0), std::string::npos);
      EXPECT_EQ(line.rfind("dispatch_indirect", 0), std::string::npos);
    }
    for (TransientHandle& h : held) pool->release(h);
    EXPECT_TRUE(pool_is_idle());
  }
}

TEST_F(PassSequencerTest, FastPathTracerWithoutArgumentBuffersSkipsTheIndirectLightingWithAnErrorAndFails) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 2);
  start_sequencer();
  // Every slot of the argument-buffer descriptor (48 bytes, stride 12, indirect) is taken.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held.push_back(pool->acquire_buffer(48, 12, uint32_t(EBufferFlags::Indirect), uint32_t(EBufferType::DeviceLocal)));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(run(1));
    EXPECT_TRUE(logger.saw("FPT indirect: the pool has no argument or tile buffer left; the pass was skipped."));
  }
  const std::vector<std::string> shape = frame_shape();
  EXPECT_EQ(std::count(shape.begin(), shape.end(), "dispatch_indirect +0"), 0);
  EXPECT_NE(std::find(shape.begin(), shape.end(), "pass FPT Direct Lighting"), shape.end());  // direct still runs
  for (TransientHandle& h : held) pool->release(h);
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, ModeOutsideTheListRecordsNoPassButSubmits) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  for (uint32_t mode : {4u, 7u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(run(mode)) << mode;
    EXPECT_EQ(frame_shape(), concat({kFrameStart, kFrameEnd})) << mode;
  }
}

TEST_F(PassSequencerTest, ZeroInstancesRecordsNoDispatchOrDraw) {
  make_scene(0, 0, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  ASSERT_TRUE(run(0));
  for (const std::string& s : frame_shape()) {
    EXPECT_EQ(s.rfind("dispatch", 0), std::string::npos) << s;
    EXPECT_EQ(s.rfind("draw_indirect", 0), std::string::npos) << s;
  }
  EXPECT_TRUE(pool_is_idle());
}

TEST_F(PassSequencerTest, RefusedCamerasRecordNothing) {
  struct Case {
    const char* what;
    uint2 size;
    uint32_t camera;
    bool ok;
  };
  const Case cases[] = {
      {"the renderer's exact size", {kWidth, kHeight}, 0, true},
      {"one pixel wider", {kWidth + 1, kHeight}, 0, false},
      {"one pixel taller", {kWidth, kHeight + 1}, 0, false},
      {"view camera one pixel wider", {kWidth + 1, kHeight}, kMainCameraIndex, false},
      {"index at the camera count", {kWidth, kHeight}, 2, false},
      {"index far past the count", {kWidth, kHeight}, 1000, false},
      {"no pixels", {0, kHeight}, 0, false},
  };
  start_sequencer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_scene(33, 3, 2, c.size, EAntiAliasing::Off);
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_EQ(run(0, c.camera), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(RecordingBackend::calls().empty());
      EXPECT_EQ(logger.messages.size(), 1u);
    }
    EXPECT_TRUE(pool_is_idle());
  }
}

TEST_F(PassSequencerTest, GlobalConstantsCarryTheFrame) {
  make_scene(33, 3, 2, {32, 16}, EAntiAliasing::Off);
  ASSERT_TRUE(scene->mEntities.resize(5));
  start_sequencer();
  struct Case {
    uint32_t camera;
    uint32_t slot;
  };
  for (const Case& c : {Case{kMainCameraIndex, 2}, Case{1, 1}}) {
    FrameContext ctx = context(0, c.camera);
    ctx.exposure = 1.0f;
    ctx.envMapIndex = 3;
    RecordingBackend::clear_calls();
    ASSERT_TRUE(sequencer->execute(ctx, &output));
    const std::vector<uint8_t> bytes = RecordingBackend::bytes(resources->mGlobalConstants);
    ASSERT_EQ(bytes.size(), 48u);
    GlobalConstants g;
    std::memcpy(&g, bytes.data(), 48);
    EXPECT_EQ(g.cameraSlot, c.slot);
    EXPECT_EQ(g.lightCount, 0u);
    EXPECT_EQ(g.entityCount, 5u);
    EXPECT_EQ(g.instanceCount, 33u);
    EXPECT_EQ(g.globalFlags, 2u);
    EXPECT_EQ(g.debugView, 3u);
    EXPECT_EQ(g.envMapIndex, 3);
    EXPECT_FLOAT_EQ(g.exposureScale, 2.7182817f);
    // The sequencer's size, not the camera's.
    EXPECT_EQ(g.width, float(kWidth));
    EXPECT_EQ(g.height, float(kHeight));
    EXPECT_FLOAT_EQ(g.invWidth, 1.0f / kWidth);
    EXPECT_FLOAT_EQ(g.invHeight, 1.0f / kHeight);
  }
}

TEST_F(PassSequencerTest, ExhaustedPoolSkipsThePassesWithAnErrorAndFailsTheFrame) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  // Every slot of the frame's colour-target descriptor is taken.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held.push_back(pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), uint32_t(kFrameColorFormat), 1));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(run(0));  // submitted (the output is cleared), but not a rendered frame
    EXPECT_EQ(logger.count("PassSequencer: A transient target of the forward pass could not be acquired; the pass is "
                           "skipped."), 1u);
  }
  EXPECT_EQ(frame_shape(), concat({kFrameStart, kFrameEnd}));
  for (TransientHandle& h : held) pool->release(h);
  EXPECT_TRUE(pool_is_idle());
}

// The post-processing segment of the last frame: the calls from its pass marker to the marker's end.
std::vector<std::string> post_process_shape() {
  const std::vector<std::string> shape = frame_shape();
  auto begin = std::find(shape.begin(), shape.end(), "pass Post Process");
  auto end = std::find(begin, shape.end(), "end pass");
  if (end != shape.end()) ++end;
  return std::vector<std::string>(begin, end);
}

TEST_F(PassSequencerTest, StartUpUploadsBothLookUpTexturesInOneSubmission) {
  start_sequencer();
  RecordingBackend::clear_calls();
  sequencer->upload_textures(queue, cmd);
  std::vector<std::string> shape;
  uint32_t copies = 0;
  for (const RecordedCall& c : RecordingBackend::calls()) {
    if (c.op == "cmdb_copy_buffer_to_texture") ++copies;
    if (c.op == "create_buffer") shape.push_back("buffer " + c.args[1] + " type " + c.args[3]);
  }
  EXPECT_EQ(copies, 2u);
  // RGBA8 pixels: 160 x 560 area texels and 64 x 16 search texels, in one host-visible buffer.
  EXPECT_EQ(shape, std::vector<std::string>{"buffer " + std::to_string((160 * 560 + 64 * 16) * 4) + " type 1"});
  EXPECT_EQ(frame_shape(), (std::vector<std::string>{"begin_cmd", "end_cmd", "submit", "wait"}));
}

TEST_F(PassSequencerTest, DrawsPerAntiAliasingMode) {
  // 0 and the multisampled modes: the final pass only; 1: FXAA then final; 2: edges, weights, blending, final.
  const struct {
    EAntiAliasing aa;
    uint32_t draws;
  } kCases[] = {{EAntiAliasing::Off, 1}, {EAntiAliasing::MSAA_4x, 1}, {EAntiAliasing::FXAA, 2}, {EAntiAliasing::SMAA, 4}};
  RecordingBackend::set_device_features(EDeviceFeatures::MultiSample4 | EDeviceFeatures::DepthResolveMax);
  start_sequencer();
  sequencer->upload_textures(queue, cmd);
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.aa));
    make_scene(33, 3, 1, {kWidth, kHeight}, c.aa);
    CapturingLogger logger(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
    ASSERT_TRUE(run(0));
    std::vector<std::string> expected = {"pass Post Process"};
    for (uint32_t i = 0; i < c.draws; ++i) expected.push_back("draw 1 x1");
    expected.push_back("end pass");
    EXPECT_EQ(post_process_shape(), expected);
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
    EXPECT_TRUE(pool_is_idle());
  }
  // SMAA's intermediate targets: edges (5), weights (13), depth-stencil (50), cleared before use; the stencil
  // passes draw into a colour target and the depth-stencil.
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::SMAA);
  pool->shutdown();
  pool->startup(device, kWidth, kHeight);
  ASSERT_TRUE(run(0));
  std::vector<std::string> smaa;
  bool inPost = false;
  for (const RecordedCall& c : RecordingBackend::calls()) {
    if (c.op == "cmdb_begin_marker") inPost = c.args[1] == "\"Post Process\"";
    if (!inPost) continue;
    if (c.op == "create_render_texture" && (c.args[8] == "5" || c.args[8] == "13" || c.args[8] == "50"))
      smaa.push_back("rt format " + c.args[8]);
    if (c.op == "cmdb_clear_depth_stencil") smaa.push_back("clear stencil " + c.args[3]);
    if (c.op == "cmdb_set_render_targets_2") smaa.push_back("two targets");
  }
  EXPECT_EQ(smaa, (std::vector<std::string>{"rt format 5", "rt format 13", "rt format 50", "clear stencil 0",
                                            "two targets", "two targets"}));
}

TEST_F(PassSequencerTest, ADisabledDenoiserMakesTheDenoiseStepRecordNothing) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();  // the fake device has no external memory: the denoiser disabled itself at init
  EXPECT_FALSE(sequencer->mDenoiser.is_enabled());
  RecordingBackend::clear_calls();
  CapturingLogger logger;
  sequencer->denoise_step(context(1), kWidth, kHeight, output, output);
  EXPECT_TRUE(RecordingBackend::calls().empty());
  EXPECT_TRUE(logger.messages.empty());
}

bool stand_in_filter(void* user, const DenoiseContext&, GraphicsBuffer*, const DenoiseImageOffsets&) {
  return *static_cast<bool*>(user);
}

TEST_F(PassSequencerTest, TheDenoiseStepPacksSubmitsFiltersAndUnpacks) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  const struct {
    uint2 size;
    bool filterSucceeds;
    const char* groups;
  } kCases[] = {{{kWidth, kHeight}, true, "dispatch 8x6x1"},
                {{1921, 1081}, true, "dispatch 241x136x1"},
                {{kWidth, kHeight}, false, "dispatch 8x6x1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.groups);
    bool succeeds = c.filterSucceeds;
    Denoiser& denoiser = sequencer->mDenoiser;
    denoiser.set_test_filter(&stand_in_filter, &succeeds);
    ASSERT_TRUE(denoiser.init(device, c.size));
    RecordingBackend::clear_calls();
    begin_command_buffer(cmd);
    sequencer->denoise_step(context(1), c.size.x, c.size.y, output, output);
    std::vector<std::string> expected = {"begin_cmd", "pass Denoise", "constants", c.groups, "end_cmd", "submit",
                                         "wait", "begin_cmd"};
    if (c.filterSucceeds) expected.insert(expected.end(), {"constants", c.groups});
    expected.push_back("end pass");
    EXPECT_EQ(frame_shape(), expected);
    denoiser.release();
    denoiser.set_test_filter(nullptr, nullptr);
  }
}

// Splat fields and a voxel light field as the rendering scene holds them after an upload (fake buffers).
void give_splats(RenderingScene* scene, GraphicsDevice* device, uint32_t count) {
  scene->mSplatFields.mSplatCount = count;
  scene->mSplatFields.mLightFieldCount = 1;
  if (scene->mSplatFields.mSplatBuffer == nullptr) {
    scene->mSplatFields.mSplatBuffer = create_buffer(device, 144, 144, EBufferType::DeviceLocal, 0, "splats");
    scene->mSplatFields.mChunkBuffer = create_buffer(device, 84, 84, EBufferType::DeviceLocal, 0, "chunks");
  }
}
void give_voxel_light_field(RenderingScene* scene, GraphicsDevice* device) {
  scene->mVoxelLightField.mPresent = 1;
  scene->mVoxelLightField.mNodeBuffer = create_buffer(device, 8, 8, EBufferType::DeviceLocal, 0, "nodes");
  scene->mVoxelLightField.mVoxelBuffer = create_buffer(device, 104, 104, EBufferType::DeviceLocal, 0, "voxels");
}
void drop_light_fields(RenderingScene* scene) {
  scene->mSplatFields.mSplatCount = 0;
  scene->mSplatFields.mSplatBuffer = scene->mSplatFields.mChunkBuffer = nullptr;
  scene->mVoxelLightField.mPresent = 0;
  scene->mVoxelLightField.mNodeBuffer = scene->mVoxelLightField.mVoxelBuffer = nullptr;
}

// The calls between two markers of the frame's shape (exclusive).
std::vector<std::string> between(const std::vector<std::string>& shape, const std::string& from, const std::string& to) {
  auto begin = std::find(shape.begin(), shape.end(), from);
  if (begin == shape.end()) return {"<no " + from + ">"};
  auto end = std::find(begin + 1, shape.end(), to);
  return std::vector<std::string>(begin + 1, end);
}

// The splat pass's recording: reset, cull (groups of 1024), the sort's 13 dispatches (groups = partitions of
// 3840 keys; the scan has 256), the prepare step's group counts, the prepare step (indirect) and the draw.
std::vector<std::string> splat_recording(uint32_t cullGroups, uint32_t partitions) {
  const std::string b = "dispatch " + std::to_string(partitions) + "x1x1";
  std::vector<std::string> out = {"dispatch 1x1x1", "dispatch " + std::to_string(cullGroups) + "x1x1", "dispatch 1x1x1"};
  for (int pass = 0; pass < 4; ++pass) out.insert(out.end(), {b, "dispatch 256x1x1", b});
  out.insert(out.end(), {"dispatch 1x1x1", "dispatch_indirect +0", "draw_indirect +0"});
  return out;
}

TEST_F(PassSequencerTest, SplatsWinOverTheVoxelLightFieldAndTheTraceStaysTimed) {
  struct Case {
    const char* what;
    uint32_t splats;
    bool voxelField;
    std::vector<std::string> splatPass, tracePass, afterTrace;
  };
  const Case cases[] = {
      {"splats and a voxel light field", 5000, true, splat_recording(5, 2), {}, {"dispatch 8x6x1"}},
      {"splats only", 5000, false, splat_recording(5, 2), {}, {"dispatch 8x6x1"}},
      {"a voxel light field only", 0, true, {}, {"constants", "dispatch 8x6x1"}, {"dispatch 8x6x1"}},
      {"neither", 0, false, {}, {}, {}},
      // Group and partition edges: 1024 splats are one cull group, 1025 two; 3840 keys one partition, 3841 two.
      {"1024 splats", 1024, false, splat_recording(1, 1), {}, {"dispatch 8x6x1"}},
      {"1025 splats", 1025, false, splat_recording(2, 1), {}, {"dispatch 8x6x1"}},
      {"3840 splats", 3840, false, splat_recording(4, 1), {}, {"dispatch 8x6x1"}},
      {"3841 splats", 3841, false, splat_recording(4, 2), {}, {"dispatch 8x6x1"}},
  };
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drop_light_fields(scene);
    if (c.splats != 0) give_splats(scene, device, c.splats);
    if (c.voxelField) give_voxel_light_field(scene, device);
    ASSERT_TRUE(run(0));
    const std::vector<std::string> shape = frame_shape();
    EXPECT_EQ(between(shape, "pass Gaussian Splatting", "end pass"), c.splatPass);
    EXPECT_EQ(between(shape, "pass Voxel Light Field Trace", "end pass"), c.tracePass);
    // After the trace's end marker: the composite (when something was drawn), then the post-processing.
    const auto trace = std::find(shape.begin(), shape.end(), "pass Voxel Light Field Trace");
    ASSERT_NE(trace, shape.end());
    EXPECT_EQ(between(std::vector<std::string>(trace, shape.end()), "end pass", "pass Post Process"), c.afterTrace);
    EXPECT_TRUE(pool_is_idle());
  }
  drop_light_fields(scene);
}

TEST_F(PassSequencerTest, SplatPassTakesItsBuffersFromThePoolAndSkipsTheDrawWhenThePoolIsExhausted) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  give_splats(scene, device, 5000);
  start_sequencer();
  ASSERT_TRUE(run(0));
  // Indices and keys (4 n each), the draw record (16, indirect), the prepare step's group counts (12,
  // indirect), the view data (32 n), then the sort's alternates (4 n twice), pass histogram (256 x 4 per
  // partition) and global histogram (4096).
  std::vector<std::string> made;
  for (const std::string& c : creations())
    if (c.rfind("buffer", 0) == 0) made.push_back(c);
  EXPECT_EQ(made, (std::vector<std::string>{"buffer 64 flags 4", "buffer 8464 flags 0", "buffer 48 flags 0", "buffer 264 flags 0",
                                            "buffer 20000 flags 0", "buffer 20000 flags 0", "buffer 16 flags 4",
                                            "buffer 12 flags 4", "buffer 160000 flags 0", "buffer 20000 flags 0",
                                            "buffer 20000 flags 0", "buffer 2048 flags 0", "buffer 4096 flags 0"}));
  EXPECT_TRUE(pool_is_idle());

  // Every slot of the view-data descriptor is taken: the splats are not drawn, nothing is composited, and the
  // frame fails.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i) held.push_back(pool->acquire_buffer(160000, 32, 0, 0));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(run(0));
    EXPECT_TRUE(logger.saw("GaussianSplatPass: the transient pool could not give its buffers; the splats were not drawn."));
  }
  const std::vector<std::string> shape = frame_shape();
  EXPECT_EQ(between(shape, "pass Gaussian Splatting", "end pass"), std::vector<std::string>{});
  const auto trace = std::find(shape.begin(), shape.end(), "pass Voxel Light Field Trace");
  ASSERT_NE(trace, shape.end());
  EXPECT_EQ(between(std::vector<std::string>(trace, shape.end()), "end pass", "pass Post Process"),
            std::vector<std::string>{});
  for (TransientHandle& h : held) pool->release(h);
  EXPECT_TRUE(pool_is_idle());

  // Every slot of the overlay target is taken: the overlay step is skipped with an ERROR; the frame is recorded
  // to its end but is incomplete, so it is not reported rendered.
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held[i] = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), uint32_t(kOverlayFormat), 1);
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(run(0));
    EXPECT_TRUE(logger.saw("PassSequencer: A transient target of the overlay pass could not be acquired; the pass is skipped."));
  }
  const std::vector<std::string> skipped = frame_shape();
  EXPECT_EQ(std::find(skipped.begin(), skipped.end(), "pass Gaussian Splatting"), skipped.end());
  EXPECT_NE(std::find(skipped.begin(), skipped.end(), "pass Post Process"), skipped.end());
  for (TransientHandle& h : held) pool->release(h);
  EXPECT_TRUE(pool_is_idle());
  drop_light_fields(scene);
}

TEST_F(PassSequencerTest, MultisampledFrameDrawsTheBackgroundIntoItsOwnTargetAndComposites) {
  RecordingBackend::set_device_features(EDeviceFeatures::MultiSample4 | EDeviceFeatures::DepthResolveMax);
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::MSAA_4x);
  start_sequencer();
  ASSERT_TRUE(run(0));
  // In order: the forward draw's targets, the resolve's bindings, the background's targets, the composite's
  // bindings. The background goes into a target of its own (not the resolved colour); the composite reads that
  // target and the resolve's coverage and writes the resolved colour.
  std::vector<std::string> names, objects;
  for (const RecordedCall& c : RecordingBackend::calls()) {
    if (c.op == "cmdb_set_render_targets_2") names.push_back("targets"), objects.push_back(c.args[1]);
    if (c.op == "cmdb_set_compute_shader_render_texture") names.push_back(c.args[2]), objects.push_back(c.args[3]);
  }
  ASSERT_EQ(names, (std::vector<std::string>{"targets", "\"_ColorTextureMS\"", "\"_DepthTextureMS\"",
                                             "\"_CoverageTextureRW\"", "\"_ColorTextureRW\"", "targets",
                                             "\"_LightFieldTexture\"", "\"_CoverageTexture\"",
                                             "\"_BackgroundTexture\"", "\"_ColorTextureRW\""}));
  const std::string resolvedColor = objects[4], coverage = objects[3], background = objects[5];
  EXPECT_NE(background, resolvedColor);
  EXPECT_EQ(objects[7], coverage);
  EXPECT_EQ(objects[8], background);
  EXPECT_EQ(objects[9], resolvedColor);
  EXPECT_TRUE(pool_is_idle());
}

// The path-tracing modes, single-sampled and with 4 samples, on a scene holding splats and a voxel light field,
// with and without the camera's denoise flag: the splats are drawn, the trace is timed and draws nothing, the
// composite follows; the denoise step sits between the indirect and the direct lighting (fast path tracer) or
// after the background (reference path tracer).
TEST_F(PassSequencerTest, PathTracingModesCompositeTheOverlaysAndPlaceTheDenoiseStep) {
  struct Case {
    const char* what;
    uint32_t mode;
    EAntiAliasing aa;
    bool denoise;
    // The markers the denoise step sits between (the calls from `after`'s end to `before`).
    const char* after;
    const char* before;
  };
  const Case cases[] = {
      {"fast, single-sampled", 1, EAntiAliasing::Off, false, "pass FPT Indirect", "pass FPT Direct"},
      {"fast, single-sampled, denoised", 1, EAntiAliasing::Off, true, "pass FPT Indirect", "pass FPT Direct"},
      {"fast, 4 samples", 1, EAntiAliasing::MSAA_4x, false, "pass FPT Indirect", "pass FPT Direct"},
      {"fast, 4 samples, denoised", 1, EAntiAliasing::MSAA_4x, true, "pass FPT Indirect", "pass FPT Direct"},
      {"reference", 2, EAntiAliasing::Off, false, "pass Sky", "pass Gaussian Splatting"},
      {"reference, denoised", 2, EAntiAliasing::Off, true, "pass Sky", "pass Gaussian Splatting"},
      {"reference, 4 samples, denoised", 2, EAntiAliasing::MSAA_4x, true, "pass Sky", "pass Gaussian Splatting"},
  };
  RecordingBackend::set_device_features(EDeviceFeatures::MultiSample4 | EDeviceFeatures::DepthResolveMax);
  start_sequencer();
  bool filterSucceeds = true;
  Denoiser& denoiser = sequencer->mDenoiser;
  denoiser.set_test_filter(&stand_in_filter, &filterSucceeds);
  ASSERT_TRUE(denoiser.init(device, {kWidth, kHeight}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_scene(33, 3, 1, {kWidth, kHeight}, c.aa, 1);
    scene->mCameraSet.camera(kMainCameraIndex).set_denoise(c.denoise);
    drop_light_fields(scene);
    give_splats(scene, device, 5000);
    give_voxel_light_field(scene, device);
    CapturingLogger logger(uint8_t(ELogLevel::Warning) | uint8_t(ELogLevel::Error));
    ASSERT_TRUE(run(c.mode));
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
    const std::vector<std::string> denoise =
        c.denoise ? std::vector<std::string>{"pass Denoise", "constants", "dispatch 8x6x1", "end_cmd", "submit", "wait",
                                             "begin_cmd", "constants", "dispatch 8x6x1", "end pass"}
                  : std::vector<std::string>{};
    const std::vector<std::string> overlays = concat({{"pass Gaussian Splatting"}, splat_recording(5, 2),
                                                      {"end pass", "pass Voxel Light Field Trace", "end pass"},
                                                      kCoverageComposite});
    const bool multisampled = c.mode == 1 && c.aa == EAntiAliasing::MSAA_4x;
    std::vector<std::string> expected;
    if (c.mode == 1) {
      std::vector<std::string> visibility = concat({{"pass VGPass"}, kForwardDraws});
      if (multisampled) visibility.insert(visibility.end(), {"dispatch 8x6x1", "resolve_depth mode 3"});
      visibility.push_back("end pass");
      expected = concat({kFrameStart, kBatch, visibility, kSky,
                         {"pass FPT Indirect", "pass FPT Indirect Lighting", "dispatch 1x1x1", "dispatch 8x6x1",
                          "dispatch_indirect +0", "end pass", "end pass"},
                         denoise,
                         {"pass FPT Direct", "pass FPT Direct Lighting", "dispatch 8x6x1", "end pass", "end pass"},
                         overlays, kPost, kFrameEnd});
    } else {
      // The reference path tracer is single-sampled whatever the camera's anti-aliasing.
      expected = concat({kFrameStart, {"pass Reference PT", "trace_rays 64x48x1", "draw 1 x1", "end pass"}, kSky,
                         denoise, overlays, kPost, kFrameEnd});
    }
    EXPECT_EQ(frame_shape(), expected);

    // Where the background goes: the single-sampled fast path tracer draws it into the colour target and
    // composites without coverage; the multisampled one and the reference path tracer draw it into a target of
    // their own, which the composite blends in through the coverage into the colour target.
    std::string skyTarget, compositeColor, compositeBackground, compositeCoverage;
    bool inSky = false, afterTrace = false;
    for (const RecordedCall& call : RecordingBackend::calls()) {
      const std::vector<std::string>& a = call.args;
      if (call.op == "cmdb_begin_marker") {
        inSky = a[1] == "\"Sky\"";
        if (a[1] == "\"Voxel Light Field Trace\"") afterTrace = true;
        if (a[1] == "\"Post Process\"") afterTrace = false;
      }
      if (inSky && call.op == "cmdb_set_render_targets_2") skyTarget = a[1];
      if (afterTrace && call.op == "cmdb_set_compute_shader_render_texture") {
        if (a[2] == "\"_ColorTextureRW\"") compositeColor = a[3];
        if (a[2] == "\"_BackgroundTexture\"") compositeBackground = a[3];
        if (a[2] == "\"_CoverageTexture\"") compositeCoverage = a[3];
      }
    }
    ASSERT_FALSE(skyTarget.empty());
    ASSERT_FALSE(compositeColor.empty());
    if (c.mode == 1 && !multisampled) {
      EXPECT_EQ(skyTarget, compositeColor);
      EXPECT_TRUE(compositeBackground.empty());
      EXPECT_TRUE(compositeCoverage.empty());
    } else {
      EXPECT_NE(skyTarget, compositeColor);
      EXPECT_EQ(compositeBackground, skyTarget);
      EXPECT_FALSE(compositeCoverage.empty());
    }
    EXPECT_TRUE(pool_is_idle());
  }
  denoiser.release();
  denoiser.set_test_filter(nullptr, nullptr);
  drop_light_fields(scene);
}

// A first-sample depth resolve (the software driver's) leaves partly covered pixels at the geometry's depth:
// the multisampled fast path tracer then draws its background against a depth target of its own, cleared to
// the far plane, as the forward mode does.
TEST_F(PassSequencerTest, MultisampledFastPathTracerWithoutAMaxDepthResolveDrawsTheBackgroundAgainstAClearedDepth) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::MSAA_4x, 1);
  start_sequencer();  // 4 samples, no MAX depth resolve
  ASSERT_TRUE(run(1));
  std::string clearedDepth, skyDepth;
  bool inSky = false;
  for (const RecordedCall& call : RecordingBackend::calls()) {
    if (call.op == "cmdb_begin_marker") inSky = call.args[1] == "\"Sky\"";
    if (call.op == "cmdb_clear_depth") clearedDepth = call.args[1];
    if (inSky && call.op == "cmdb_set_render_targets_2") skyDepth = call.args[2];
  }
  ASSERT_FALSE(clearedDepth.empty());
  EXPECT_EQ(skyDepth, clearedDepth);
  // Besides the frame's colour and depth targets: the background target (storage) and the cleared depth.
  const std::vector<std::string> made = creations();
  EXPECT_EQ(std::count(made.begin(), made.end(), "rt 64x48 samples 0 usage 1 format 60"), 2);
  EXPECT_EQ(std::count(made.begin(), made.end(), "rt 64x48 samples 0 usage 0 format 49"), 2);
  EXPECT_TRUE(pool_is_idle());
}

// When the multisampled targets cannot be had, the frame records no pass (not the classification, not the
// post-processing of a colour target nothing was drawn into); the renderer's colour target is cleared and the
// frame is reported failed.
TEST_F(PassSequencerTest, MissingMultisampledTargetsSkipTheWholeFrameClearTheOutputAndFail) {
  struct Case {
    uint32_t mode;
    const char* message;
  };
  const Case cases[] = {
      {0, "PassSequencer: A transient target of the multisampled forward pass could not be acquired; the pass is skipped."},
      {1, "PassSequencer: A transient target of the fast path tracer pass could not be acquired; the pass is skipped."},
  };
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::MSAA_4x, 1);
  start_sequencer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Every slot of the 4-sample depth descriptor is taken.
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
      held.push_back(pool->acquire_render_texture(2, 2, 0, uint32_t(kFrameDepthFormat), 1));
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_FALSE(run(c.mode));
      EXPECT_EQ(logger.count(c.message), 1u);
    }
    EXPECT_EQ(frame_shape(), concat({kFrameStart, kFrameEnd}));
    uint32_t clears = 0;
    for (const RecordedCall& call : RecordingBackend::calls())
      if (call.op == "cmdb_clear_render_texture") ++clears;
    EXPECT_EQ(clears, 1u);
    for (TransientHandle& h : held) pool->release(h);
    EXPECT_TRUE(pool_is_idle());
  }
}

// A frame whose submission the driver refused is not reported rendered.
void refused_submit(CommandQueue*, CommandBuffer*) { note_failed_queue_operation(); }

// The denoiser's stand-in filter that counts its runs.
int gFilterCalls = 0;
bool counting_filter(void* user, const DenoiseContext&, GraphicsBuffer*, const DenoiseImageOffsets&) {
  ++gFilterCalls;
  return *static_cast<bool*>(user);
}

// create_render_texture that gives null for one format, as a driver out of memory would.
struct FailingCreation {
  static inline decltype(GraphicsAPI::create_render_texture) sReal = nullptr;
  static inline ETextureFormat sFormat = ETextureFormat::None;
  static RenderTexture* create(GraphicsDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                               uint32_t depth, uint32_t mips, ESampleCount samples, uint8_t usage, ETextureFormat format,
                               const float4* clearValue, const char* name) {
    if (format == sFormat) return nullptr;
    return sReal(device, dimension, width, height, depth, mips, samples, usage, format, clearValue, name);
  }
};

TEST_F(PassSequencerTest, ARefusedSubmissionMakesExecuteFalse) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  GraphicsAPI& api = get_graphics_api();
  auto* const submit = api.submit_command_buffer;
  api.submit_command_buffer = &refused_submit;
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(run(0));
    EXPECT_TRUE(logger.saw("PassSequencer: The GPU did not run the frame."));
  }
  api.submit_command_buffer = submit;
  EXPECT_TRUE(run(0));
  EXPECT_TRUE(pool_is_idle());
}

// A classification that cannot run (one of its shaders missing) empties the draws first, when its clear
// shader exists, and the frame is skipped: the forward and visibility passes draw nothing, the output is
// cleared, and the frame is reported failed with the pass's one ERROR.
TEST_F(PassSequencerTest, AClassificationThatCannotRunEmptiesTheDrawsAndFailsTheFrame) {
  struct Case {
    uint32_t mode;
    uint32_t missingShader;  // 0 clear, 1 count, 2 offsets, 3 write
    bool drawsEmptied;
  };
  const Case cases[] = {{0, 1, true}, {0, 3, true}, {1, 2, true}, {0, 0, false}};
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 2);
  start_sequencer();
  ComputeShader** shaders = sequencer->mClassificationPass.mShaders;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " without shader " << c.missingShader);
    ComputeShader* kept = shaders[c.missingShader];
    shaders[c.missingShader] = nullptr;
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_FALSE(run(c.mode));
      EXPECT_EQ(logger.count("Classification: its shaders were not created; the pass was skipped."), 1u);
      EXPECT_EQ(logger.messages.size(), 1u);
    }
    shaders[c.missingShader] = kept;
    const std::vector<std::string> batch = {"pass Batch", "dispatch 1x1x1", "end pass"};
    EXPECT_EQ(frame_shape(), concat({kFrameStart, c.drawsEmptied ? batch : std::vector<std::string>{"pass Batch", "end pass"},
                                     kFrameEnd}));
    std::vector<std::string> bound, cleared;
    for (const RecordedCall& call : RecordingBackend::calls()) {
      if (call.op == "cmdb_set_compute_shader_buffer") bound.push_back(call.args[3]);
      if (call.op == "cmdb_clear_render_texture") cleared.push_back(call.args[1]);
    }
    // The clear step is bound to the frame's indirect-draw buffer, nothing else is bound.
    const TransientEntry* draws = pool->mEntries.find_value(
        TransientPool::buffer_key(64, 4, uint32_t(EBufferFlags::Indirect), uint32_t(EBufferType::DeviceLocal)));
    ASSERT_NE(draws, nullptr);
    if (c.drawsEmptied) EXPECT_EQ(bound, std::vector<std::string>{RecordingBackend::label(draws->resources[0])});
    else EXPECT_TRUE(bound.empty());
    EXPECT_EQ(cleared.size(), 1u) << "the output";
    EXPECT_TRUE(pool_is_idle());
  }
  EXPECT_TRUE(run(0));  // with every shader the frame renders
}

// The denoise step's submission carries the frame so far: when the GPU refuses it, the filter does not run on
// what was never packed (the denoiser's one ERROR), nothing is unpacked, and the step answers false.
TEST_F(PassSequencerTest, ARefusedPackingSubmissionStopsTheFilterAndFailsTheStep) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  bool succeeds = true;
  Denoiser& denoiser = sequencer->mDenoiser;
  denoiser.set_test_filter(&counting_filter, &succeeds);
  ASSERT_TRUE(denoiser.init(device, {kWidth, kHeight}));
  GraphicsAPI& api = get_graphics_api();
  auto* const submit = api.submit_command_buffer;
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "submitted");
    gFilterCalls = 0;
    RecordingBackend::clear_calls();
    begin_command_buffer(cmd);
    if (refused) api.submit_command_buffer = &refused_submit;
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_EQ(sequencer->denoise_step(context(1), kWidth, kHeight, output, output), !refused);
    api.submit_command_buffer = submit;
    EXPECT_EQ(gFilterCalls, refused ? 0 : 1);
    EXPECT_EQ(logger.count("Denoiser: the packed input did not reach the GPU; the filter is not run."), refused ? 1u : 0u);
    EXPECT_EQ(logger.messages.size(), refused ? 1u : 0u);
    const std::vector<std::string> shape = frame_shape();
    EXPECT_EQ(std::count(shape.begin(), shape.end(), "dispatch 8x6x1"), refused ? 1 : 2);  // pack (and unpack)
    end_command_buffer(cmd);
  }
  denoiser.release();
  denoiser.set_test_filter(nullptr, nullptr);
}

// A pooled target whose creation fails is refused like an exhausted one (the pool's ERROR, then the pass's):
// nothing is cleared or bound through it, the frame fails, and every slot goes back.
TEST_F(PassSequencerTest, ATargetThatCannotBeCreatedFailsTheFrameAndIsNeverCleared) {
  struct Case {
    uint32_t mode;
    EAntiAliasing aa;
    ETextureFormat format;  // the render textures of this format cannot be created
    const char* message;
  };
  const Case cases[] = {
      {0, EAntiAliasing::Off, kOverlayFormat,
       "PassSequencer: A transient target of the overlay pass could not be acquired; the pass is skipped."},
      {0, EAntiAliasing::Off, kFrameColorFormat,
       "PassSequencer: A transient target of the forward pass could not be acquired; the pass is skipped."},
      {0, EAntiAliasing::Off, kForwardHandOnFormat,
       "PassSequencer: A transient target of the forward shadow-ray pass could not be acquired; the pass is skipped."},
      {1, EAntiAliasing::MSAA_4x, kOverlayFormat,
       "PassSequencer: A transient target of the overlay pass could not be acquired; the pass is skipped."},
  };
  start_sequencer();
  GraphicsAPI& api = get_graphics_api();
  FailingCreation::sReal = api.create_render_texture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    make_scene(33, 3, 1, {kWidth, kHeight}, c.aa, 1);
    pool->resize(kWidth, kHeight);  // nothing pooled yet: every target is created this frame
    FailingCreation::sFormat = c.format;
    api.create_render_texture = &FailingCreation::create;
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_FALSE(run(c.mode));
      EXPECT_TRUE(logger.saw("TransientPool: A pooled render texture could not be created."));
      EXPECT_EQ(logger.count(c.message), 1u);
    }
    api.create_render_texture = FailingCreation::sReal;
    for (const RecordedCall& call : RecordingBackend::calls()) {
      // A clear's target, and a texture bound to a shader, are never null.
      if (call.op.rfind("cmdb_clear", 0) == 0) EXPECT_NE(call.args[1], "null") << call.text();
      if (call.op.rfind("cmdb_set_", 0) == 0 && call.op.find("_render_texture") != std::string::npos)
        EXPECT_NE(call.args.back(), "null") << call.text();
    }
    EXPECT_TRUE(pool_is_idle());
    EXPECT_TRUE(run(c.mode)) << "the next frame creates its targets";
  }
}

// The pool's own lines when it refuses a request (an exhausted descriptor, or a creation that failed).
bool is_pool_refusal(const testing::LoggedMessage& m) {
  return m.text == "Pool is out of buffer of a given type." || m.text == "Pool is out of render texture of a given type." ||
         m.text == "TransientPool: A pooled render texture could not be created.";
}

// A pass that cannot do its work fails the frame as a refused Render phase does: execute answers false. The
// pass's ERROR is the frame's one ERROR (beside the pool's own refusal line): the sequencer adds none. The rest
// of the frame is still recorded and submitted, every slot goes back, and the next frame renders.
TEST_F(PassSequencerTest, APassThatCannotDoItsWorkFailsTheFrameWithItsOneError) {
  constexpr uint32_t kIndirect = uint32_t(EBufferFlags::Indirect);
  constexpr uint8_t kUav = uint8_t(ETextureUsage::UAV);
  constexpr ETextureFormat kNone = ETextureFormat::None;
  struct Case {
    const char* message;  // the pass's one ERROR
    uint32_t mode;
    EAntiAliasing aa;
    uint32_t splats;
    uint32_t heldBufferSize, heldBufferStride, heldBufferFlags;  // every slot of this buffer held (size 0: none)
    ETextureFormat heldTextureFormat;                            // every slot of this texture held (None: none)
    uint8_t heldTextureUsage;
    ETextureFormat uncreatableFormat;  // render textures of this format cannot be created (None: all can)
  };
  const Case cases[] = {
      // The fast path tracer's argument buffers (48 bytes, stride 12), then its tile lists (8 x 6 tiles, two lists).
      {"FPT indirect: the pool has no argument or tile buffer left; the pass was skipped.", 1, EAntiAliasing::Off, 0,
       48, 12, kIndirect, kNone, 0, kNone},
      {"FPT indirect: the pool has no argument or tile buffer left; the pass was skipped.", 1, EAntiAliasing::Off, 0,
       384, 4, 0, kNone, 0, kNone},
      // The reference tracer's traced depth: exhausted, and not creatable.
      {"Reference PT: the pool has no traced-depth texture left; the pass was skipped.", 2, EAntiAliasing::Off, 0, 0,
       0, 0, ETextureFormat::R32_Float, kUav, kNone},
      {"Reference PT: the pool has no traced-depth texture left; the pass was skipped.", 2, EAntiAliasing::Off, 0, 0,
       0, 0, kNone, 0, ETextureFormat::R32_Float},
      // The splats' view data (32 bytes a splat).
      {"GaussianSplatPass: the transient pool could not give its buffers; the splats were not drawn.", 0,
       EAntiAliasing::Off, 5000, 160000, 32, 0, kNone, 0, kNone},
      // The anti-aliased colour of SMAA and FXAA, SMAA's edge texture, and its depth-stencil not creatable.
      {"PostProcessPass: no transient texture of the frame's size for FXAA; the frame is shown without it.", 0,
       EAntiAliasing::FXAA, 0, 0, 0, 0, kFrameColorFormat, 0, kNone},
      {"PostProcessPass: no transient texture of the frame's size for SMAA; the frame is shown without it.", 0,
       EAntiAliasing::SMAA, 0, 0, 0, 0, kFrameColorFormat, 0, kNone},
      {"PostProcessPass: no transient textures for SMAA; the frame is shown without it.", 0, EAntiAliasing::SMAA, 0, 0,
       0, 0, ETextureFormat::RG8_UNorm, 0, kNone},
      {"PostProcessPass: no transient textures for SMAA; the frame is shown without it.", 0, EAntiAliasing::SMAA, 0, 0,
       0, 0, kNone, 0, ETextureFormat::D32_Float_S8_UInt},
  };
  start_sequencer();
  GraphicsAPI& api = get_graphics_api();
  FailingCreation::sReal = api.create_render_texture;
  const uint32_t deviceLocal = uint32_t(EBufferType::DeviceLocal);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ": " << c.message);
    make_scene(33, 3, 1, {kWidth, kHeight}, c.aa, 2);
    if (c.splats != 0) give_splats(scene, device, c.splats);
    pool->resize(kWidth, kHeight);  // nothing pooled yet: every target is created this frame
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i < TransientPool::kSlots; ++i) {
      if (c.heldBufferSize != 0)
        held.push_back(pool->acquire_buffer(c.heldBufferSize, c.heldBufferStride, c.heldBufferFlags, deviceLocal));
      if (c.heldTextureFormat != kNone)
        held.push_back(pool->acquire_render_texture(2, 0, c.heldTextureUsage, uint32_t(c.heldTextureFormat), 1));
    }
    for (const TransientHandle& h : held) ASSERT_TRUE(h.is_valid());
    FailingCreation::sFormat = c.uncreatableFormat;
    if (c.uncreatableFormat != kNone) api.create_render_texture = &FailingCreation::create;
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_FALSE(run(c.mode));
      EXPECT_EQ(logger.count(c.message), 1u);
      for (const testing::LoggedMessage& m : logger.messages)
        if (m.text != c.message) EXPECT_TRUE(is_pool_refusal(m)) << "a second ERROR: " << m.text;
    }
    api.create_render_texture = FailingCreation::sReal;
    const std::vector<std::string> shape = frame_shape();
    ASSERT_GE(shape.size(), kFrameEnd.size());
    EXPECT_EQ(std::vector<std::string>(shape.end() - kFrameEnd.size(), shape.end()), kFrameEnd) << "submitted";
    for (TransientHandle& h : held) pool->release(h);
    EXPECT_TRUE(pool_is_idle());
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_TRUE(run(c.mode)) << "the next frame, with the pool serving, renders";
      EXPECT_TRUE(logger.messages.empty()) << logger.messages[0].text;
    }
    drop_light_fields(scene);
  }
}

// FrameTargets keeps a fixed number of handles; a request past them is refused without taking anything from the pool,
// so releasing the twelve leaves the pool idle.
TEST_F(PassSequencerTest, FrameTargetsRefuseRequestsPastTheirSlotsWithoutTakingFromThePool) {
  {
    FrameTargets targets(pool);
    for (uint32_t i = 0; i < FrameTargets::kMaxHandles; ++i)
      EXPECT_TRUE(targets.texture(kOverlayFormat, 1, true).is_valid()) << i;
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(targets.texture(kOverlayFormat, 1, true).is_valid());
    EXPECT_FALSE(targets.buffer(64, 4, 0).is_valid());
    EXPECT_TRUE(logger.saw("PassSequencer: A frame asked for more than " + std::to_string(FrameTargets::kMaxHandles) +
                           " transient targets; the request is refused."));
  }
  EXPECT_TRUE(pool_is_idle());
}

// Requests of any size get a supported count; counts past what a shift can hold are no exception.
TEST_F(PassSequencerTest, SupportedSampleCountOfAnyRequest) {
  start_sequencer();  // 1 and 4 samples
  struct Case {
    uint32_t wanted, got;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 4}, {4, 4}, {8, 4}, {31, 4}, {32, 4}, {33, 4}, {0xFFFFFFFFu, 4}};
  CapturingLogger logger(uint8_t(ELogLevel::Warning));
  for (const Case& c : cases) EXPECT_EQ(sequencer->supported_sample_count(c.wanted), c.got) << c.wanted;
}

TEST(MultisampleHelpers, ModesCodesAndCounts) {
  struct Case {
    uint32_t mode;
    bool multisampled;
    uint32_t code;
  };
  const Case cases[] = {{0, false, 0}, {1, false, 0}, {2, false, 0}, {3, true, 1},
                        {4, true, 2},  {5, true, 3},  {6, false, 0}, {0xFFFFFFFFu, false, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_multisampled_mode(c.mode), c.multisampled) << c.mode;
    EXPECT_EQ(sample_count_code(c.mode), c.code) << c.mode;
  }
  const uint32_t counts[] = {1, 2, 4, 8, 1, 1};
  for (uint32_t code = 0; code < 6; ++code) EXPECT_EQ(sample_count_from_code(code), counts[code]) << code;
}

}  // namespace
}  // namespace qor
