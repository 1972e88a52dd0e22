// Tests of the pass sequencer against the recording graphics backend: per render mode the pass markers,
// dispatches, draws and resolves in order, the transient targets it acquires (and that every one is back in
// the pool afterwards), the global constants it writes, the fallbacks (path-tracing modes, sample counts and
// depth-resolve modes the device lacks) and the cameras it refuses before recording anything.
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
#include "importers/asset_system.h"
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
    // The asset system reads the SMAA look-up textures from the resources folder.
    ASSERT_TRUE(start_asset_system(alloc(), QOR_RESOURCES_DIR, device, nullptr));
    resources = new_object<RendererResources>(alloc(), alloc());
    resources->mGlobalConstants = create_constant_buffer(device, 48, EConstantBufferType::Staged);
    resources->mFgdTexture = create_texture(device, ETextureDimension::Tex2D, 64, 64, 1, 1, 0,
                                            ETextureFormat::RG16_Float, nullptr, "FGD");
    SamplerDesc sampler;
    resources->mFgdSampler = create_sampler(device, &sampler);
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
  void make_scene(uint32_t instances, uint32_t meshlets, uint32_t cameras, uint2 size, EAntiAliasing aa) {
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

TEST_F(PassSequencerTest, PathTracingModesRunExactlyTheForwardSequenceWithOneWarningPerMode) {
  for (uint32_t instances : {33u, 0u}) {
    SCOPED_TRACE(instances);
    make_scene(instances, instances == 0 ? 0 : 3, 1, {kWidth, kHeight}, EAntiAliasing::Off);
    start_sequencer();
    ASSERT_TRUE(run(0));
    const std::vector<std::string> forward = frame_shape();
    for (uint32_t mode : {1u, 2u}) {
      CapturingLogger logger(uint8_t(ELogLevel::Warning));
      ASSERT_TRUE(run(mode));
      EXPECT_EQ(frame_shape(), forward) << mode;
      ASSERT_TRUE(run(mode));
      EXPECT_EQ(frame_shape(), forward) << mode;
      // Without instance records forward is the rule for these modes, not a missing pass: nothing to report.
      EXPECT_EQ(logger.messages.size(), instances != 0 ? 1u : 0u) << mode;
    }
    EXPECT_TRUE(pool_is_idle());
    sequencer->shutdown();
    delete_object(alloc(), sequencer);
    sequencer = nullptr;
  }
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
