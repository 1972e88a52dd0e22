// Tests of the renderer core: the callback system (stable priority sort, a failing callback stops its
// stage), the stage order over a renderer's life, the frame phases on the software driver (a failing
// PreRender stage, a frame without a scene gives a black target, a refused camera), start-up refusals, the
// state after start-up and scene changes, and a real forward frame of a small scene file (a lit box on a
// plane) read back from the colour target.
#include "rendering/server/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "assets/image_decoding.h"
#include "assets/testing/splat_test_files.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/recording_backend.h"
#include "gfx/testing/recording_backend_fixture.h"
#include "gfx/vulkan/vk_resources.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/testing/pixel_means.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::mean_rgb;

Allocator* alloc() { return memory_globals::get_system_allocator(); }

// ---- CallbackSystem (no device) ----

struct CallLog {
  std::vector<int> order;
  std::vector<uint32_t> cameras;
};
struct Tagged {
  CallLog* log;
  int tag;
  bool result;
};
bool tagged_callback(Renderer*, const void*, void* user) {
  auto* t = static_cast<Tagged*>(user);
  t->log->order.push_back(t->tag);
  return t->result;
}

using CallbackSystemTest = testing::MemoryGlobalsTest;

TEST_F(CallbackSystemTest, SortIsByDescendingPriorityAndStable) {
  struct Case {
    std::vector<uint8_t> priorities;  // registration order; tags are the indices
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{127, 255, 0}, {1, 0, 2}},
      {{255, 255}, {0, 1}},
      {{0, 255, 127, 255, 0}, {1, 3, 2, 0, 4}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    CallbackSystem callbacks(alloc(), 8);
    CallLog log;
    std::vector<Tagged> tags;
    tags.reserve(c.priorities.size());
    for (size_t i = 0; i < c.priorities.size(); ++i) tags.push_back({&log, int(i), true});
    for (size_t i = 0; i < c.priorities.size(); ++i) callbacks.add(6, {&tagged_callback, &tags[i], c.priorities[i]});
    callbacks.sort_all();
    EXPECT_TRUE(callbacks.invoke(6, nullptr, nullptr));
    EXPECT_EQ(log.order, c.expected);
  }
}

TEST_F(CallbackSystemTest, FirstFailureStopsThePointAndMissingPointsAreReported) {
  CallbackSystem callbacks(alloc(), 8);
  CallLog log;
  Tagged tags[] = {{&log, 0, true}, {&log, 1, false}, {&log, 2, true}};
  for (Tagged& t : tags) callbacks.add(7, {&tagged_callback, &t, 255});
  EXPECT_FALSE(callbacks.invoke(7, nullptr, nullptr));
  EXPECT_EQ(log.order, (std::vector<int>{0, 1}));
  EXPECT_TRUE(callbacks.invoke(3, nullptr, nullptr));  // an empty point
  {
    CapturingLogger logger;
    callbacks.add(8, {&tagged_callback, &tags[0], 255});
    EXPECT_TRUE(logger.saw("Callback system: injection point not available."));
  }
  EXPECT_EQ(callbacks.point_count(), 8u);
  ASSERT_TRUE(callbacks.resize(3));  // cut-off lists are freed (the leak check of the fixture)
  EXPECT_EQ(callbacks.point(7), nullptr);
  EXPECT_EQ(callbacks.point(2)->size(), 0u);
}

// ---- Start-up refusals against the recording backend ----

class RendererRecordingTest : public testing::RecordingBackendTest {};

TEST_F(RendererRecordingTest, NullDeviceQueueOrCommandBufferMakeStartupFalse) {
  struct Case {
    const char* what;
    bool nullDevice;
    bool nullQueue;
    bool nullCmd;
    const char* message;
  };
  const Case cases[] = {
      {"device", true, false, false, "Renderer: Null device fed to the renderer."},
      {"queue", false, true, false, "Renderer: Failed to request_shader command queue 0."},
      {"command buffer", false, false, true, "Renderer: Failed to create command buffer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphicsAPI& api = get_graphics_api();
    testing::RecordingBackend::install();
    if (c.nullQueue) api.request_command_queue = [](GraphicsDevice*, EQueueType, uint32_t) -> CommandQueue* { return nullptr; };
    if (c.nullCmd) api.create_command_buffer = [](GraphicsDevice*, EQueueType) -> CommandBuffer* { return nullptr; };
    GraphicsDevice* device = c.nullDevice ? nullptr : create_device(EDeviceSelection::Default, 0);
    Renderer renderer(alloc());
    CapturingLogger logger;
    RendererStartupDesc desc{device, 64, 64, uint32_t(ETextureFormat::RGBA8_UNorm)};
    EXPECT_FALSE(renderer.startup(desc, ""));
    EXPECT_TRUE(logger.saw(std::string("Assertion failed: ") + c.message) || logger.saw(c.message));
    EXPECT_FALSE(renderer.is_started());
    EXPECT_EQ(renderer.mRenderMode, 4u);
    EXPECT_EQ(testing::RecordingBackend::live("RT"), 0u);  // nothing was made
    EXPECT_EQ(testing::RecordingBackend::live("Cmd"), 0u);
    EXPECT_FALSE(renderer.shutdown());  // nothing to shut down
    if (device != nullptr) destroy_device(device);
  }
}

// ---- On the software driver ----

// A scene file of a box (red, 1 m) resting on a 10 m plane, lit by a directional light, with one 64 x 64
// camera looking at the box; optionally a 128 x 64 HDR environment map beside it.
// `extra` is appended to the scene object's members (for example a light-field array).
std::string write_box_scene(const std::filesystem::path& folder, bool environmentMap, const char* antiAliasing = "none",
                            const std::string& extra = "") {
  std::filesystem::create_directories(folder);
  std::string env;
  if (environmentMap) {
    // 128 x 64: the environment-map processing makes a 7-level chain from the width.
    std::vector<float> sky(128 * 64 * 3);
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 128; ++x) {
        float* p = &sky[(y * 128 + x) * 3];
        p[0] = 0.3f, p[1] = 0.5f, p[2] = y < 32 ? 1.0f : 0.2f;
      }
    EXPECT_TRUE(write_image_hdr((folder / "sky.hdr").c_str(), 128, 64, 3, sky.data()));
    env = R"(,"environment_map_array":[{"uuid":30,"texture":"sky.hdr","multiplier":1.0}])";
  }
  const std::string text = std::string(R"({"version":1,"instance_array":[
    {"uuid":1,"name":"box","position":[0,0.5,0],"rotation":[0,0,0,1],"scale":[1,1,1],"instance_type":"primitive",
     "primitive_type":"box","material_override":{"albedo_color":[0.9,0.2,0.2]}},
    {"uuid":2,"name":"ground","position":[0,0,0],"rotation":[0,0,0,1],"scale":[10,1,10],"instance_type":"primitive",
     "primitive_type":"plane"}],
   "camera_array":[{"uuid":10,"position":[0,1,4],"rotation":[0,0,0,1],"resolution":[64,64],"near_plane":0.05,
     "far_plane":100,"anti_aliasing":")" + std::string(antiAliasing) + R"("}],
   "light_array":[{"uuid":20,"type":"directional","direction":[-0.3,-1,-0.5],"color":[1,1,1],"intensity":3,
     "shadow":true}])") + env + extra + "}";
  const std::filesystem::path path = folder / "scene.json";
  std::ofstream(path) << text;
  return path.string();
}

struct StageRecord {
  std::vector<std::string> stages;
  StartupStageArgs startup;
  std::vector<uint32_t> cameras;
  float delta = 0.0f;
  bool failPreRender = false;
};
#define QOR_STAGE_RECORDER(name, value)                                       \
  bool record_##name(Renderer*, const void* args, void* user) {               \
    auto* r = static_cast<StageRecord*>(user);                                \
    r->stages.push_back(#name);                                               \
    if (value == 0 && args != nullptr) r->startup = *static_cast<const StartupStageArgs*>(args); \
    if ((value == 6 || value == 7) && args != nullptr)                        \
      r->cameras.push_back(static_cast<const FrameStageArgs*>(args)->cameraIndex); \
    if (value == 5 && args != nullptr) r->delta = *static_cast<const float*>(args); \
    return !(value == 6 && r->failPreRender);                                 \
  }
QOR_RENDER_STAGES(QOR_STAGE_RECORDER)
#undef QOR_STAGE_RECORDER

class RendererTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<StringCache>::create(alloc(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    ASSERT_TRUE(start_asset_system(alloc(), QOR_RESOURCES_DIR, device, nullptr));
    AssetDB::get()->set_kind_flags(1, EAssetType::Texture);
    renderer = new_object<Renderer>(alloc(), alloc());
    folder = testing::unique_test_temp_path("renderer");
  }
  void TearDown() override {
    if (renderer != nullptr) {
      if (renderer->is_started()) renderer->shutdown();
      delete_object(alloc(), renderer);
    }
    if (scene != nullptr) scene->destroy();
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    GpuTest::TearDown();
  }

  void start(uint32_t width = 64, uint32_t height = 64) {
    RendererStartupDesc desc{device, width, height, uint32_t(ETextureFormat::RGBA8_UNorm)};
    ASSERT_TRUE(renderer->startup(desc, QOR_RESOURCES_DIR));
  }
  void load_box_scene(bool environmentMap, const char* antiAliasing = "none", const std::string& extra = "") {
    scene = SceneInstance::create(write_box_scene(folder, environmentMap, antiAliasing, extra).c_str(), alloc());
    ASSERT_NE(scene, nullptr);
    ASSERT_TRUE(renderer->set_scene(scene));
    // The view camera takes the scene's first camera, as the rendering server places it.
    renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
  }
  void register_all(StageRecord& record) {
#define QOR_STAGE_REGISTER(name, value) renderer->register_callback(value, &record_##name, 255, &record);
    QOR_RENDER_STAGES(QOR_STAGE_REGISTER)
#undef QOR_STAGE_REGISTER
  }
  // The colour target's RGBA8 pixels.
  std::vector<uint8_t> read_color() {
    return read_render_texture(renderer->mColorTarget, uint64_t(renderer->mWidth) * renderer->mHeight * 4);
  }
  void fill_color(const float4& value) {
    begin_command_buffer(cmd);
    cmdb_clear_render_texture(cmd, renderer->mColorTarget, &value);
    end_command_buffer(cmd);
    ASSERT_TRUE(submit_and_wait(queue, cmd));
  }

  // Callback user data lives as long as the renderer (its shutdown in TearDown still calls them).
  StageRecord record;
  CallLog second;
  Tagged after{&second, 1, true};
  Renderer* renderer = nullptr;
  SceneInstance* scene = nullptr;
  std::filesystem::path folder;
};

TEST_F(RendererTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(RendererTest, StateAfterConstructionStartupAndSceneChanges) {
  EXPECT_EQ(renderer->mRenderMode, 4u);
  EXPECT_EQ(renderer->mDebugView, 15u);
  EXPECT_EQ(renderer->mGlobalFlags, 0u);
  EXPECT_EQ(renderer->mFormat, 62u);
  EXPECT_EQ(renderer->mEnvMapIndex, -1);
  start();
  EXPECT_EQ(renderer->mRenderMode, 0u);
  EXPECT_EQ(renderer->mDebugView, 0u);
  EXPECT_EQ(renderer->mGlobalFlags, 2u);
  EXPECT_EQ(renderer->mEnvMapIndex, -1);
  EXPECT_NE(renderer->mColorTarget, nullptr);
  {
    CapturingLogger logger;
    RendererStartupDesc desc{device, 64, 64, uint32_t(ETextureFormat::RGBA8_UNorm)};
    EXPECT_FALSE(renderer->startup(desc, QOR_RESOURCES_DIR));  // a second start is refused
    EXPECT_TRUE(logger.saw("Renderer: Already started; a second startup is refused."));
  }
  load_box_scene(true);
  EXPECT_EQ(renderer->mEnvMapIndex, 0);
  EXPECT_TRUE(renderer->clear_scene());
  EXPECT_EQ(renderer->mEnvMapIndex, -1);
  EXPECT_EQ(renderer->mScene, nullptr);
  EXPECT_TRUE(renderer->shutdown());
  EXPECT_EQ(renderer->mGlobalFlags, 0u);
  EXPECT_EQ(renderer->mFormat, 62u);
  EXPECT_EQ(renderer->mColorTarget, nullptr);
}

TEST_F(RendererTest, StagesRunInLifeCycleOrderWithTheirArguments) {
  register_all(record);
  renderer->sort_callbacks();
  start();
  EXPECT_EQ(record.startup.format, uint32_t(ETextureFormat::RGBA8_UNorm));
  EXPECT_EQ(record.startup.width, 64u);
  EXPECT_EQ(record.startup.height, 64u);
  EXPECT_STREQ(record.startup.resourcesPath, QOR_RESOURCES_DIR);
  load_box_scene(false);
  EXPECT_TRUE(renderer->update(0.25f));
  EXPECT_EQ(renderer->render_frame(0), 0u);
  EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 0u);
  EXPECT_TRUE(renderer->clear_scene());
  EXPECT_TRUE(renderer->resize(32, 32));
  EXPECT_TRUE(renderer->shutdown());
  EXPECT_EQ(record.stages, (std::vector<std::string>{"Startup", "SceneLoaded", "Update", "PreRender", "PostRender",
                                                     "PreRender", "PostRender", "SceneUnloaded", "Resize", "Shutdown"}));
  EXPECT_EQ(record.cameras, (std::vector<uint32_t>{kMainCameraIndex, 0, kMainCameraIndex, kMainCameraIndex}));
  EXPECT_EQ(record.delta, 0.25f);
}

TEST_F(RendererTest, PreRenderFailureReturnsFourWithoutRenderOrPostRender) {
  record.failPreRender = true;
  register_all(record);
  renderer->register_callback(render_stage::kPreRender, &tagged_callback, 100, &after);
  renderer->sort_callbacks();
  start();
  load_box_scene(false);
  record.stages.clear();
  fill_color({1.0f, 1.0f, 1.0f, 1.0f});
  EXPECT_EQ(renderer->render_frame(0), 4u);
  EXPECT_EQ(record.stages, std::vector<std::string>{"PreRender"});
  EXPECT_TRUE(second.order.empty());  // the second PreRender callback was not called
  // Neither the Render nor the Post Render phase ran: their timings stay empty and the target is untouched.
  EXPECT_EQ(renderer->mProfiler.mPhases[2].begin, 0u);
  EXPECT_EQ(renderer->mProfiler.mPhases[3].begin, 0u);
  const std::vector<uint8_t> pixels = read_color();
  EXPECT_EQ(pixels[0], 255u);
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
}

TEST_F(RendererTest, WithoutASceneTheFrameIsOpaqueBlackAndCodeOne) {
  register_all(record);
  start();
  fill_color({1.0f, 0.5f, 0.25f, 0.0f});
  EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 1u);
  EXPECT_EQ(record.stages, (std::vector<std::string>{"Startup", "PreRender", "PostRender"}));
  const std::vector<uint8_t> pixels = read_color();
  for (size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i] | pixels[i + 1] | pixels[i + 2], 0) << i / 4;
    ASSERT_EQ(pixels[i + 3], 255) << i / 4;
  }
}

TEST_F(RendererTest, RefusedCamerasReturnTwoAndStillRunPostRender) {
  register_all(record);
  start(63, 64);  // the scene camera is 64 x 64: one pixel wider than the renderer
  load_box_scene(false);
  record.stages.clear();
  EXPECT_EQ(renderer->render_frame(0), 2u);
  EXPECT_EQ(renderer->render_frame(1), 2u);  // past the one camera
  EXPECT_EQ(renderer->render_frame(1000), 2u);
  EXPECT_EQ(record.stages, (std::vector<std::string>{"PreRender", "PostRender", "PreRender", "PostRender", "PreRender",
                                                     "PostRender"}));
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
}

// A submission that runs but whose driver reports a failure, for the n-th submission from now (1-based).
struct FailingSubmit {
  static inline void (*sReal)(CommandQueue*, CommandBuffer*) = nullptr;
  static inline uint32_t sCountdown = 0;
  static void submit(CommandQueue* queue, CommandBuffer* cmd) {
    sReal(queue, cmd);
    if (sCountdown != 0 && --sCountdown == 0) note_failed_queue_operation();
  }
};

// The Render phase's submission fails: the frame answers 2 (not rendered), the Post Render phase still runs
// and the camera's frame index stays; the next frame renders again.
TEST_F(RendererTest, AFailedRenderSubmissionAnswersTwoAndStillRunsPostRender) {
  register_all(record);
  start();
  load_box_scene(false);
  record.stages.clear();
  GraphicsAPI& api = get_graphics_api();
  FailingSubmit::sReal = api.submit_command_buffer;
  FailingSubmit::sCountdown = 2;  // Pre Render, then Render
  api.submit_command_buffer = &FailingSubmit::submit;
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_EQ(renderer->render_frame(0), 2u);
    EXPECT_TRUE(logger.saw("PassSequencer: The GPU did not run the frame."));
  }
  api.submit_command_buffer = FailingSubmit::sReal;
  EXPECT_EQ(record.stages, (std::vector<std::string>{"PreRender", "PostRender"}));
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
  EXPECT_EQ(renderer->render_frame(0), 0u);
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 1u);
}

// A pass that cannot do its work (the pool refuses what it takes for itself) fails the frame with the code of a
// refused Render phase: 2, with the pass's one ERROR beside the pool's own line. Post Render still runs, the
// camera's frame index stays, and the next frame renders.
TEST_F(RendererTest, APassThatCannotDoItsWorkAnswersTwoAsARefusedRenderPhaseDoes) {
  struct Case {
    uint32_t mode;
    const char* antiAliasing;
    bool texture;  // the held descriptor: a render texture (format, usage) or a buffer (size, stride, flags)
    uint32_t format;
    uint32_t usageOrStride;
    uint32_t size;
    uint32_t flags;
    const char* message;
  };
  const Case cases[] = {
      {1, "none", false, 0, 12, 48, uint32_t(EBufferFlags::Indirect),
       "FPT indirect: the pool has no argument or tile buffer left; the pass was skipped."},
      {2, "none", true, uint32_t(ETextureFormat::R32_Float), uint8_t(ETextureUsage::UAV), 0, 0,
       "Reference PT: the pool has no traced-depth texture left; the pass was skipped."},
      {0, "fxaa", true, uint32_t(kFrameColorFormat), 0, 0, 0,
       "PostProcessPass: no transient texture of the frame's size for FXAA; the frame is shown without it."},
  };
  register_all(record);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (scene != nullptr) {
      EXPECT_TRUE(renderer->clear_scene());
      scene->destroy();
      scene = nullptr;
    }
    load_box_scene(false, c.antiAliasing);
    renderer->set_render_mode(c.mode);
    TransientPool& pool = renderer->mTransientPool;
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
      held.push_back(c.texture ? pool.acquire_render_texture(2, 0, uint8_t(c.usageOrStride), c.format, 1)
                               : pool.acquire_buffer(c.size, c.usageOrStride, c.flags, uint32_t(EBufferType::DeviceLocal)));
    record.stages.clear();
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_EQ(renderer->render_frame(0), 2u);
      EXPECT_EQ(logger.count(c.message), 1u);
      for (const testing::LoggedMessage& m : logger.messages)
        if (m.text != c.message) EXPECT_EQ(m.tag, "TransientPool") << "a second ERROR: " << m.text;
    }
    for (TransientHandle& h : held) pool.release(h);
    EXPECT_EQ(record.stages, (std::vector<std::string>{"PreRender", "PostRender"}));
    EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
    EXPECT_EQ(renderer->render_frame(0), 0u);
    EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 1u);
  }
}

// Each phase whose submission the GPU refuses fails the frame with one ERROR of the renderer, as the Render
// phase does: a refused Pre Render ends the frame there (code 4, neither Render nor Post Render run), a refused
// Post Render answers 4 after its stage ran, a refused clear of a frame without a scene answers 2. The camera's
// frame index stays, pre_render and post_render answer false, and the next frame renders again.
TEST_F(RendererTest, ARefusedPhaseSubmissionFailsTheFrameWithOneError) {
  struct Case {
    const char* what;
    bool withScene;
    uint32_t failingSubmission;  // 1-based, within the frame
    uint32_t code;
    std::vector<std::string> stages;
    const char* message;
  };
  const Case cases[] = {
      {"Pre Render", true, 1, 4, {"PreRender"}, "Renderer: The GPU did not run the Pre Render phase."},
      {"Post Render", true, 3, 4, {"PreRender", "PostRender"}, "Renderer: The GPU did not run the Post Render phase."},
      {"clear without a scene", false, 2, 2, {"PreRender", "PostRender"},
       "Renderer: The GPU did not clear the colour target."},
  };
  register_all(record);
  start();
  GraphicsAPI& api = get_graphics_api();
  FailingSubmit::sReal = api.submit_command_buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withScene && scene == nullptr) load_box_scene(false);
    if (!c.withScene && scene != nullptr) {
      EXPECT_TRUE(renderer->clear_scene());
      scene->destroy();
      scene = nullptr;
    }
    record.stages.clear();
    api.submit_command_buffer = &FailingSubmit::submit;
    FailingSubmit::sCountdown = c.failingSubmission;
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_EQ(renderer->render_frame(0), c.code);
      EXPECT_EQ(logger.count(c.message), 1u);
      EXPECT_EQ(logger.messages.size(), 1u) << logger.messages.back().text;
    }
    api.submit_command_buffer = FailingSubmit::sReal;
    EXPECT_EQ(record.stages, c.stages);
    if (c.withScene) EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
    EXPECT_EQ(renderer->render_frame(0), c.withScene ? 0u : 1u);  // the next frame renders again
    if (c.withScene) {
      EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 1u);
      renderer->mRenderingScene.mCameraSet.camera(0).set_frame_index(0);
    }
  }
  // The phases alone answer the same.
  api.submit_command_buffer = &FailingSubmit::submit;
  FailingSubmit::sCountdown = 1;
  EXPECT_FALSE(renderer->pre_render(kMainCameraIndex));
  FailingSubmit::sCountdown = 1;
  EXPECT_FALSE(renderer->post_render(0));
  api.submit_command_buffer = FailingSubmit::sReal;
  EXPECT_TRUE(renderer->pre_render(kMainCameraIndex));
  EXPECT_TRUE(renderer->post_render(0));
}

// A frame whose transient targets the pool cannot give is not a rendered frame: it answers 2 with the
// sequencer's ERROR, and the colour target holds opaque black, not the previous frame.
TEST_F(RendererTest, AFrameWithoutItsTransientTargetsAnswersTwoAndLeavesBlack) {
  start();
  load_box_scene(false);
  ASSERT_EQ(renderer->render_frame(0), 0u);
  const float3 rendered = mean_rgb(read_color(), 64, 32, 40, 2);
  ASSERT_GT(rendered.x, 30.0f);
  // Every slot of the frame's colour-target descriptor is taken.
  std::vector<TransientHandle> held;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i)
    held.push_back(renderer->mTransientPool.acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV),
                                                                   uint32_t(kFrameColorFormat), 1));
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_EQ(renderer->render_frame(0), 2u);
    EXPECT_EQ(logger.count("PassSequencer: A transient target of the forward pass could not be acquired; the pass is "
                           "skipped."), 1u);
  }
  for (TransientHandle& h : held) renderer->mTransientPool.release(h);
  const float3 skipped = mean_rgb(read_color(), 64, 32, 40, 2);
  EXPECT_EQ(skipped.x + skipped.y + skipped.z, 0.0f);
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 1u);
  EXPECT_EQ(renderer->render_frame(0), 0u);
}

// Start-up fails when the look-up textures or the baked tables do not reach the GPU (the submission of each is
// refused in turn): startup answers false with one ERROR of the renderer, nothing stays started (the Startup
// stage never ran), and a second start-up succeeds.
TEST_F(RendererTest, AFailedUploadOrBakeFailsTheStartup) {
  struct Case {
    uint32_t failingSubmission;
    const char* message;
  };
  const Case cases[] = {
      {1, "Renderer: The pass textures were not uploaded; the renderer is not started."},
      {2, "Renderer: The render resources were not baked; the renderer is not started."},  // the sample tables
      {3, "Renderer: The render resources were not baked; the renderer is not started."},  // the FGD table
  };
  register_all(record);
  renderer->sort_callbacks();
  GraphicsAPI& api = get_graphics_api();
  FailingSubmit::sReal = api.submit_command_buffer;
  const uint32_t textures = device->mLiveTextures.load(), buffers = device->mLiveBuffers.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingSubmission);
    record.stages.clear();
    api.submit_command_buffer = &FailingSubmit::submit;
    FailingSubmit::sCountdown = c.failingSubmission;
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      RendererStartupDesc desc{device, 64, 64, uint32_t(ETextureFormat::RGBA8_UNorm)};
      EXPECT_FALSE(renderer->startup(desc, QOR_RESOURCES_DIR));
      EXPECT_EQ(logger.count(c.message), 1u);
    }
    api.submit_command_buffer = FailingSubmit::sReal;
    EXPECT_FALSE(renderer->is_started());
    EXPECT_EQ(renderer->mColorTarget, nullptr);
    EXPECT_TRUE(record.stages.empty());
    EXPECT_EQ(device->mLiveTextures.load(), textures) << "what the start-up made is released";
    EXPECT_EQ(device->mLiveBuffers.load(), buffers);
  }
  start();
  EXPECT_EQ(record.stages, std::vector<std::string>{"Startup"});
}

// A pipeline whose build the driver refuses (one shader at a time, from start-up on) never passes for work
// done: the FGD bake fails the start-up with the renderer's ERROR; each classification shader and the forward
// draw fail the frame (code 2, the sequencer's ERROR) and leave the colour target as it was, with none of the
// frame's draws in it. A later start-up with the builds granted renders the box again.
TEST_F(RendererTest, ARefusedPipelineBuildFailsTheStartupOrTheFrame) {
  struct Case {
    const char* shader;
    bool startupFails;
    const char* message;
  };
  constexpr const char* kNotRun = "PassSequencer: The GPU did not run the frame.";
  const Case cases[] = {
      {"fgd_bake", true, "Renderer: The render resources were not baked; the renderer is not started."},
      {"classify_clear", false, kNotRun},
      {"classify_count", false, kNotRun},
      {"classify_offsets", false, kNotRun},
      {"classify_write", false, kNotRun},
      {"forward_batch0_vert", false, kNotRun},  // the box's and the ground's draws
  };
  scene = SceneInstance::create(write_box_scene(folder, false).c_str(), alloc());
  ASSERT_NE(scene, nullptr);
  const float4 marker = {0.0f, 1.0f, 0.0f, 1.0f};
  RendererStartupDesc desc{device, 64, 64, uint32_t(ETextureFormat::RGBA8_UNorm)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    vk_backend::testing::refuse_pipeline_builds(c.shader);
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      const bool started = renderer->startup(desc, QOR_RESOURCES_DIR);
      EXPECT_EQ(started, !c.startupFails);
      if (started) {
        ASSERT_TRUE(renderer->set_scene(scene));
        renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
        fill_color(marker);
        EXPECT_EQ(renderer->render_frame(0), 2u);
        const float3 kept = mean_rgb(read_color(), 64, 0, 0, 64, 64);
        EXPECT_EQ(kept.x + kept.z, 0.0f) << "the frame drew into the colour target";
        EXPECT_EQ(kept.y, 255.0f) << "the frame drew into the colour target";
        EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 0u);
        renderer->shutdown();
      }
      EXPECT_EQ(logger.count(c.message), 1u);
    }
    vk_backend::testing::refuse_pipeline_builds(nullptr);
    EXPECT_FALSE(renderer->is_started());
    ASSERT_TRUE(renderer->startup(desc, QOR_RESOURCES_DIR));
    ASSERT_TRUE(renderer->set_scene(scene));
    renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
    EXPECT_EQ(renderer->render_frame(0), 0u);
    const float3 box = mean_rgb(read_color(), 64, 32, 40, 2);
    EXPECT_GT(box.x, 30.0f);
    EXPECT_GT(box.x, box.y);
    renderer->shutdown();
  }
}

// The layouts the backend records for the pooled render textures (in the pool's order).
std::vector<uint32_t> pooled_layouts(const Renderer& renderer) {
  std::vector<uint32_t> layouts;
  for (const auto& entry : renderer.mTransientPool.mEntries) {
    if (entry.value.kind != TransientEntry::kRenderTexture) continue;
    for (void* resource : entry.value.resources)
      if (resource != nullptr) layouts.push_back(static_cast<RenderTexture*>(resource)->mLayout);
  }
  return layouts;
}

// A first frame one of whose phase submissions the driver refused, or one of whose passes recorded nothing (its
// pipeline refused), leaves the images as the GPU last saw them: when the Render phase did not run, the colour
// target keeps the layout it had and every pooled texture the frame made is still recorded as never used. The
// next frame equals a fresh run's first frame byte for byte (a validation run checks its transitions against
// what the GPU ran).
TEST_F(RendererTest, TheFrameAfterARefusedOneEqualsAFreshRun) {
  struct Case {
    const char* what;
    int32_t refusedSubmission;  // the frame's submissions before the refused one; -1: none refused
    const char* refusedShader;  // a pass's pipeline refused for the frame; null: none
    uint32_t code;
    bool renderRan;
  };
  const Case cases[] = {
      {"Pre Render", 0, nullptr, 4, false},
      {"Render", 1, nullptr, 2, false},
      {"Post Render", 2, nullptr, 4, true},
      {"a pass", -1, "classify_write", 2, false},
  };
  scene = SceneInstance::create(write_box_scene(folder, false).c_str(), alloc());
  ASSERT_NE(scene, nullptr);
  const auto start_with_scene = [&] {
    start();
    ASSERT_TRUE(renderer->set_scene(scene));
    renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
  };
  start_with_scene();
  ASSERT_EQ(renderer->render_frame(0), 0u);
  const std::vector<uint8_t> fresh = read_color();
  renderer->shutdown();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusedShader != nullptr) vk_backend::testing::refuse_pipeline_builds(c.refusedShader);
    start_with_scene();
    vk_backend::testing::refuse_pipeline_builds(nullptr);
    const uint32_t colorLayout = renderer->mColorTarget->mLayout;
    if (c.refusedSubmission >= 0) vk_backend::testing::fail_submission_after(uint32_t(c.refusedSubmission));
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      EXPECT_EQ(renderer->render_frame(0), c.code);
    }
    if (!c.renderRan) {
      EXPECT_EQ(renderer->mColorTarget->mLayout, colorLayout) << "a layout of work the GPU never ran";
      const std::vector<uint32_t> pooled = pooled_layouts(*renderer);
      EXPECT_EQ(pooled, std::vector<uint32_t>(pooled.size(), uint32_t(VK_IMAGE_LAYOUT_UNDEFINED)))
          << "a layout of work the GPU never ran";
    }
    if (c.refusedShader != nullptr) renderer->mPassSequencer.reload_shaders();
    EXPECT_EQ(renderer->render_frame(0), 0u);
    EXPECT_TRUE(read_color() == fresh) << "the frame after the refused one differs from a fresh run's";
    renderer->shutdown();
  }
}

TEST_F(RendererTest, MultisampledForwardFramesFallBackToTheDevicesCountsAndShowTheBox) {
  start();
  CapturingLogger logger(uint8_t(ELogLevel::Warning));
  for (const char* aa : {"msaa_4x", "msaa_8x", "msaa_2x"}) {
    SCOPED_TRACE(aa);
    if (scene != nullptr) {
      EXPECT_TRUE(renderer->clear_scene());
      scene->destroy();
      scene = nullptr;
    }
    load_box_scene(false, aa);
    fill_color({0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(renderer->render_frame(0), 0u);
    const float3 box = mean_rgb(read_color(), 64, 32, 40, 2);
    EXPECT_GT(box.x, box.y + 20.0f) << box.x << " " << box.y << " " << box.z;
  }
  // Each replaced count and the depth resolve are reported once, whatever the device offers.
  for (const testing::LoggedMessage& m : logger.messages) EXPECT_EQ(logger.count(m.text), 1u) << m.text;
}

// With four samples the environment is drawn into a background target of its own and blended in through the
// coverage: the sky matches the single-sampled frame's, and the box's edges blend box and sky without a dark
// fringe (also on a device that resolves depth by the first sample, as the software driver does).
TEST_F(RendererTest, MultisampledFrameBlendsTheEnvironmentInThroughTheCoverage) {
  start();
  std::vector<uint8_t> images[2];
  const char* modes[2] = {"none", "msaa_4x"};
  for (int i = 0; i < 2; ++i) {
    if (scene != nullptr) {
      EXPECT_TRUE(renderer->clear_scene());
      scene->destroy();
      scene = nullptr;
    }
    load_box_scene(true, modes[i]);
    // The view camera rolled by 0.4 radians, so the box's top and the horizon cross the pixel rows slantwise.
    GPUCamera& view = renderer->view_camera();
    view.set_rotation({0.0f, 0.0f, std::sin(0.2f), std::cos(0.2f)});
    view.update_matrices();
    fill_color({0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 0u);
    images[i] = read_color();
  }
  const std::vector<uint8_t>& single = images[0];
  const std::vector<uint8_t>& multi = images[1];
  // The sky at the top of the image: the same in both frames, and not black.
  const float3 skySingle = mean_rgb(single, 64, 32, 4, 3), skyMulti = mean_rgb(multi, 64, 32, 4, 3);
  EXPECT_GT(skySingle.z, 40.0f);
  EXPECT_NEAR(skyMulti.x, skySingle.x, 3.0f);
  EXPECT_NEAR(skyMulti.y, skySingle.y, 3.0f);
  EXPECT_NEAR(skyMulti.z, skySingle.z, 3.0f);
  // Every multisampled pixel is at least as bright as the darkest single-sampled pixel around it: an edge
  // pixel mixes what is on both sides of the edge, never something darker than both.
  auto luminance = [](const std::vector<uint8_t>& p, uint32_t x, uint32_t y) {
    const uint8_t* t = &p[(y * 64 + x) * 4];
    return 0.2126f * t[0] + 0.7152f * t[1] + 0.0722f * t[2];
  };
  for (uint32_t y = 1; y < 63; ++y)
    for (uint32_t x = 1; x < 63; ++x) {
      float darkest = 255.0f;
      for (uint32_t j = y - 1; j <= y + 1; ++j)
        for (uint32_t i = x - 1; i <= x + 1; ++i) darkest = std::min(darkest, luminance(single, i, j));
      EXPECT_GE(luminance(multi, x, y), darkest - 12.0f) << x << ", " << y;
    }
}

// A gaussian-splat field read from a PLY file (a green ball of 400 splats, 0.3 in radius) through the scene
// file: beside the box it shows; behind the box it is hidden by the box's depth.
TEST_F(RendererTest, SplatFieldFromAPlyFileShowsBesideTheBoxAndIsHiddenBehindIt) {
  std::vector<std::vector<double>> rows;
  for (uint32_t i = 0; i < 400; ++i) {
    // Points spread over the sphere (a golden-angle spiral).
    const double z = 1.0 - 2.0 * (i + 0.5) / 400.0, r = std::sqrt(1.0 - z * z), a = 2.39996323 * i;
    rows.push_back({0.3 * r * std::cos(a), 0.3 * r * std::sin(a), 0.3 * z, 1, 0, 0, 0, std::log(0.05), std::log(0.05),
                    std::log(0.05), (0.1 - 0.5) / 0.2820948, (0.9 - 0.5) / 0.2820948, (0.1 - 0.5) / 0.2820948, 3.0});
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ball.ply", std::ios::binary) << testing::ply_file("binary_little_endian", testing::splat_columns(0), rows);
  auto green_pixels = [](const std::vector<uint8_t>& p) {
    uint32_t n = 0;
    for (size_t i = 0; i < p.size(); i += 4) n += (p[i + 1] > p[i] + 40 && p[i + 1] > p[i + 2] + 40) ? 1u : 0u;
    return n;
  };
  start();
  struct Case {
    const char* where;
    const char* position;
    bool visible;
  };
  for (const Case& c : {Case{"beside the box", "[-1.2,1,0.5]", true}, Case{"behind the box", "[0,0.5,-1.2]", false}}) {
    SCOPED_TRACE(c.where);
    if (scene != nullptr) {
      EXPECT_TRUE(renderer->clear_scene());
      scene->destroy();
      scene = nullptr;
    }
    load_box_scene(false, "none", std::string(R"(,"light_field_array":[{"uuid":40,"type":"gaussian_field","uri":"ball.ply",)") +
                                      R"("position":)" + c.position + "}]");
    ASSERT_EQ(renderer->mRenderingScene.mSplatFields.splat_count(), 400u);
    fill_color({0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(renderer->render_frame(0), 0u);
    const std::vector<uint8_t> pixels = read_color();
    if (c.visible) {
      // The ball's centre projects to about (13, 32) of the 64 x 64 image (60-degree view from (0, 1, 4)).
      const float3 ball = mean_rgb(pixels, 64, 13, 32, 1);
      EXPECT_GT(ball.y, ball.x + 40.0f) << ball.x << " " << ball.y << " " << ball.z;
      EXPECT_GT(green_pixels(pixels), 20u);
    } else {
      EXPECT_EQ(green_pixels(pixels), 0u);
    }
  }
}

TEST_F(RendererTest, ForwardFrameOfABoxShowsTheBoxWhereItIs) {
  start();
  load_box_scene(false);
  fill_color({0.0f, 0.0f, 0.0f, 1.0f});
  EXPECT_EQ(renderer->render_frame(0), 0u);
  EXPECT_EQ(renderer->mRenderingScene.mCameraSet.camera(0).frame_index(), 1u);
  const std::vector<uint8_t> pixels = read_color();
  // The box (red albedo) fills the middle of the image: lit, not black, and redder than it is green.
  const float3 box = mean_rgb(pixels, 64, 32, 40, 2);
  EXPECT_GT(box.x + box.y + box.z, 30.0f) << box.x << " " << box.y << " " << box.z;
  EXPECT_GT(box.x, box.y) << box.x << " " << box.y << " " << box.z;
  // After the scene is cleared the same frame is black again.
  EXPECT_TRUE(renderer->clear_scene());
  EXPECT_EQ(renderer->render_frame(0), 1u);
  const std::vector<uint8_t> cleared = read_color();
  const float3 empty = mean_rgb(cleared, 64, 32, 40, 2);
  EXPECT_EQ(empty.x + empty.y + empty.z, 0.0f);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

TEST_F(RendererTest, PathTracedFramesOfTheBoxShowTheBoxSingleAndMultisampled) {
  start();
  CapturingLogger logger(uint8_t(ELogLevel::Error));
  for (const char* aa : {"none", "msaa_4x"}) {
    for (uint32_t mode : {uint32_t(ERenderMode::FastPathTracer), uint32_t(ERenderMode::RefPathTracer)}) {
      SCOPED_TRACE(std::string(aa) + " mode " + std::to_string(mode));
      if (scene != nullptr) {
        EXPECT_TRUE(renderer->clear_scene());
        scene->destroy();
        scene = nullptr;
      }
      load_box_scene(false, aa);
      renderer->mRenderingScene.mCameraSet.camera(0).set_spp(2);
      renderer->set_render_mode(mode);
      fill_color({0.0f, 0.0f, 0.0f, 1.0f});
      EXPECT_EQ(renderer->render_frame(0), 0u);
      // The red box is lit in the middle of the image, as the forward frame shows it.
      const float3 box = mean_rgb(read_color(), 64, 32, 40, 2);
      EXPECT_GT(box.x + box.y + box.z, 30.0f) << box.x << " " << box.y << " " << box.z;
      EXPECT_GT(box.x, box.y) << box.x << " " << box.y << " " << box.z;
    }
  }
  EXPECT_TRUE(logger.messages.empty()) << logger.messages.front().text;
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// The mean RGB (0 to 255) of the renderer's output over `frames` frames of the view camera in `mode`.
float3 mean_over_frames(Renderer& renderer, uint32_t mode, uint32_t frames,
                        const std::function<std::vector<uint8_t>()>& read) {
  renderer.set_render_mode(mode);
  double sum[3] = {0.0, 0.0, 0.0};
  uint64_t n = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    EXPECT_EQ(renderer.render_frame(kMainCameraIndex), 0u);
    const std::vector<uint8_t> pixels = read();
    for (size_t i = 0; i + 3 < pixels.size(); i += 4, ++n)
      for (uint32_t k = 0; k < 3; ++k) sum[k] += pixels[i + k];
  }
  return n == 0 ? float3{0.0f, 0.0f, 0.0f} : float3{float(sum[0] / n), float(sum[1] / n), float(sum[2] / n)};
}

// The fast and the reference path tracer agree on the mean colour of the shared benchmark scene at 128
// samples per pixel (16 per frame over 8 frames, each frame drawing new samples): within 3% per channel of
// the output's 0-255 scale. They share the surface model, so what differs is the fast tracer's shorter paths
// (the direct light plus three indirect segments against eight segments), its unjittered pixel centres and
// its tile convergence.
TEST_F(RendererTest, FastAndReferenceTracersAgreeOnTheMeanColourOfTheBenchmarkScene) {
  const std::filesystem::path bench = QOR_BENCH_DIR;
  if (!std::filesystem::exists(bench / "scene.py")) GTEST_SKIP() << "no shared benchmark scene at " << bench;
  constexpr uint32_t kWidth = 96, kHeight = 72;
  const std::string command = std::string("\"") + QOR_TEST_PYTHON + "\" \"" + QOR_SOURCE_DIR +
                              "/rendering/server/testing/write_bench_scene.py\" \"" + bench.string() + "\" \"" +
                              folder.string() + "\" 96 72 > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  start(kWidth, kHeight);
  scene = SceneInstance::create((folder / "scene.json").c_str(), alloc());
  ASSERT_NE(scene, nullptr);
  ASSERT_TRUE(renderer->set_scene(scene));
  ASSERT_NE(renderer->mRenderingScene.mCameraSet.scene_camera_count(), 0u);
  renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
  ASSERT_TRUE(renderer->view_camera().set_resolution({kWidth, kHeight}));
  renderer->view_camera().update_matrices();
  renderer->view_camera().set_spp(16);
  CapturingLogger logger(uint8_t(ELogLevel::Error));
  auto read = [&] { return read_color(); };
  const float3 fast = mean_over_frames(*renderer, uint32_t(ERenderMode::FastPathTracer), 8, read);
  const float3 reference = mean_over_frames(*renderer, uint32_t(ERenderMode::RefPathTracer), 8, read);
  const float3 forward = mean_over_frames(*renderer, uint32_t(ERenderMode::Forward), 1, read);
  const float tolerance = 0.03f * 255.0f;
  EXPECT_NEAR(fast.x, reference.x, tolerance);
  EXPECT_NEAR(fast.y, reference.y, tolerance);
  EXPECT_NEAR(fast.z, reference.z, tolerance);
  // Not a frame that says nothing: the scene is lit and both differ from black.
  EXPECT_GT(reference.x + reference.y + reference.z, 60.0f);
  EXPECT_TRUE(logger.messages.empty());
  RecordProperty("mean_fast", std::to_string(fast.x) + " " + std::to_string(fast.y) + " " + std::to_string(fast.z));
  RecordProperty("mean_reference",
                 std::to_string(reference.x) + " " + std::to_string(reference.y) + " " + std::to_string(reference.z));
  std::printf("mean colour (0-255): fast %.2f %.2f %.2f, reference %.2f %.2f %.2f, forward %.2f %.2f %.2f\n", fast.x,
              fast.y, fast.z, reference.x, reference.y, reference.z, forward.x, forward.y, forward.z);
}

}  // namespace
}  // namespace qor
