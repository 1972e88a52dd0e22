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
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/recording_backend.h"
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

class PassSequencerTest : public testing::MemoryGlobalsTest {
 protected:
  void SetUp() override {
    MemoryGlobalsTest::SetUp();
    if (HasFatalFailure()) return;
    RecordingBackend::install();
    RecordingBackend::set_device_features(uint32_t(EDeviceFeatures::MultiSample4));  // as the software driver
    ASSERT_TRUE(Singleton<StringCache>::create(alloc(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    device = create_device(EDeviceSelection::Default, 0);
    queue = request_command_queue(device, EQueueType::Graphics, 0);
    cmd = create_command_buffer(device, EQueueType::Graphics);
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
    RecordingBackend::uninstall();
    MemoryGlobalsTest::TearDown();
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
const std::vector<std::string> kFrameStart = {"begin_cmd", "pass Render", "constants"};
const std::vector<std::string> kFrameEnd = {"end pass", "end_cmd", "submit", "wait"};

std::vector<std::string> forward_single() {
  return concat({kFrameStart, kBatch, {"pass Forward"}, kForwardDraws, {"end pass"}, kSky, kPost, kFrameEnd});
}

TEST_F(PassSequencerTest, ForwardSingleSampledRunsBatchForwardSkyPostInOrderAndReturnsEveryTarget) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  ASSERT_TRUE(run(0));
  EXPECT_EQ(frame_shape(), forward_single());
  // Colour (format 60, storage) and depth (49), then the indirect-draw buffer (64 bytes, indirect) and the
  // batch-indirection buffer (4 per drawn instance + 16), then the classification's own buffer (16 per group
  // of 32 drawn instances + 16); a second frame creates nothing.
  EXPECT_EQ(creations(), (std::vector<std::string>{"rt 64x48 samples 0 usage 1 format 60",
                                                   "rt 64x48 samples 0 usage 0 format 49", "buffer 64 flags 4",
                                                   "buffer 148 flags 0", "buffer 48 flags 0"}));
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
                kSky, kPost, kFrameEnd});
    EXPECT_EQ(frame_shape(), expected);
    const std::string ms = std::string(" samples ") + c.samplesCode;
    EXPECT_EQ(creations(), (std::vector<std::string>{"rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 0 format 49",
                                                     "buffer 64 flags 4", "buffer 148 flags 0", "buffer 48 flags 0",
                                                     "rt 64x48" + ms + " usage 0 format 60", "rt 64x48" + ms + " usage 0 format 49",
                                                     "rt 64x48 samples 0 usage 1 format 5"}));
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
                 {"pass FPT Direct", "pass FPT Direct Lighting", "dispatch 8x6x1", "end pass", "end pass"}, kPost,
                 kFrameEnd});
}

TEST_F(PassSequencerTest, FastPathTracerRunsBatchVisibilitySkyIndirectDirectPostAndReturnsEveryTarget) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 3);
  start_sequencer();
  CapturingLogger logger(uint8_t(ELogLevel::Warning));
  ASSERT_TRUE(run(1));
  EXPECT_EQ(frame_shape(), fpt_single(3));
  EXPECT_TRUE(logger.messages.empty());
  // The indirect-draw and batch-indirection buffers, G-buffer 0 (format 39, storage), colour, depth, the
  // visibility buffer and G-buffer 1 (format 36, storage); the classification's buffer; the two argument
  // buffers (48 bytes, indirect) and the tile lists (8 x 8 x 6 bytes).
  EXPECT_EQ(creations(), (std::vector<std::string>{
                             "buffer 64 flags 4", "buffer 148 flags 0", "rt 64x48 samples 0 usage 1 format 39",
                             "rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 0 format 49",
                             "rt 64x48 samples 0 usage 1 format 36", "rt 64x48 samples 0 usage 1 format 36",
                             "buffer 48 flags 0", "buffer 48 flags 4", "buffer 48 flags 4", "buffer 384 flags 0"}));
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
  EXPECT_EQ(frame_shape(), concat({kFrameStart, {"pass Reference PT", "trace_rays 64x48x1", "draw 1 x1", "end pass"},
                                   kPost, kFrameEnd}));
  EXPECT_TRUE(logger.messages.empty());
  // Colour, G-buffer 0, depth and coverage, then the traced depth (format 34, storage).
  EXPECT_EQ(creations(), (std::vector<std::string>{
                             "rt 64x48 samples 0 usage 1 format 60", "rt 64x48 samples 0 usage 1 format 39",
                             "rt 64x48 samples 0 usage 0 format 49", "rt 64x48 samples 0 usage 1 format 5",
                             "rt 64x48 samples 0 usage 1 format 34"}));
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
      ASSERT_TRUE(run(c.mode));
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

TEST_F(PassSequencerTest, FastPathTracerWithoutArgumentBuffersSkipsTheIndirectLightingWithAnError) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off, 2);
  start_sequencer();
  // Every slot of the argument-buffer descriptor (48 bytes, stride 12, indirect) is taken.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held.push_back(pool->acquire_buffer(48, 12, uint32_t(EBufferFlags::Indirect), uint32_t(EBufferType::DeviceLocal)));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    ASSERT_TRUE(run(1));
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

TEST_F(PassSequencerTest, ExhaustedPoolSkipsThePassesWithAnErrorAndStillSubmits) {
  make_scene(33, 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
  start_sequencer();
  // Every slot of the frame's colour-target descriptor is taken.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held.push_back(pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), uint32_t(kFrameColorFormat), 1));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    ASSERT_TRUE(run(0));
    EXPECT_TRUE(logger.saw("PassSequencer: A transient target of the forward pass could not be acquired; the pass is skipped."));
  }
  EXPECT_EQ(frame_shape(), concat({kFrameStart, kFrameEnd}));
  for (TransientHandle& h : held) pool->release(h);
  EXPECT_TRUE(pool_is_idle());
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
