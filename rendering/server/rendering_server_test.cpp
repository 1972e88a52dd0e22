// Rendering server tests on the software driver: start-up flags and formats, scene loading (with and without a
// camera, failed loads between good ones, the view camera's field of view from a camera profile), the frame
// clock, rendering with host readback, the RGB8 packing of the interop and readback components, and the picking
// queries against positions the CPU predicts.
#include "rendering/server/rendering_server.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "assets/asset_db.h"
#include "core/matrix.h"
#include "core/testing/test_logger.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/testing/server_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::ServerTest;
using testing::TestBox;
using testing::TestCamera;

constexpr uint32_t kFlagsInterop = uint32_t(ERenderingServerFlags::CudaInterop);
constexpr uint32_t kFlagsReadback = uint32_t(ERenderingServerFlags::CudaInterop | ERenderingServerFlags::HostReadback |
                                             ERenderingServerFlags::SceneUpdate);
constexpr float3 kRed = {0.9f, 0.1f, 0.1f};
constexpr float3 kGreen = {0.1f, 0.9f, 0.1f};
// Looking along -z (identity rotation) from z = 10 at boxes around the origin.
const TestCamera kFrontCamera = {{0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {64, 64}};
const std::vector<TestBox> kTwoBoxes = {{101, "left", {0.0f, 0.0f, 0.0f}, kRed}, {102, "right", {3.0f, 0.0f, 0.0f}, kGreen}};

bool is_reddish(const uint8_t* rgba) { return rgba[0] > 2 * rgba[1] + 10 && rgba[0] > 2 * rgba[2] + 10; }

// sRGB byte of a linear value, as the packing shader encodes it.
int srgb_byte(float linear) {
  const float c = std::fmin(std::fmax(linear, 0.0f), 1.0f);
  const float s = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return int(std::floor(s * 255.0f + 0.5f));
}

// Where the CPU expects the ray through the centre of `pixel` of `camera` to meet the plane z = `planeZ`.
float3 predicted_hit(const GPUCamera& camera, uint2 pixel, float planeZ) {
  const uint2 size = camera.resolution_size();
  const float2 uv = {(float(pixel.x) + 0.5f) / float(size.x), (float(pixel.y) + 0.5f) / float(size.y)};
  const float3 d = screen_ray_direction(uv, camera.invViewProjectionMatrix);
  const float3 o = camera.get_position();
  const float t = (planeZ - o.z) / d.z;
  return {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
}

// The pixel of `camera` that shows the world point `p`.
uint2 pixel_of(const GPUCamera& camera, float3 p) {
  const float3 rel = {p.x - camera.get_position().x, p.y - camera.get_position().y, p.z - camera.get_position().z};
  const float4 clip = mul(float4(rel, 1.0f), camera.viewProjectionMatrix);
  const float2 ndc = {clip.x / clip.w, clip.y / clip.w};
  const uint2 size = camera.resolution_size();
  return {uint32_t((ndc.x + 1.0f) * 0.5f * float(size.x)), uint32_t((1.0f - ndc.y) * 0.5f * float(size.y))};
}

void expect_near3(const float3& a, const float3& b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

bool is_default(const SceneReference& r) { return r.targetUUID == ~0ull && r.nodeName == 0; }

bool is_flt_max(const float3& p) {
  uint32_t bits[3];
  std::memcpy(bits, &p, sizeof(bits));
  return bits[0] == 0x7F7FFFFFu && bits[1] == 0x7F7FFFFFu && bits[2] == 0x7F7FFFFFu;
}

TEST_F(ServerTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  start(64, 64, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  // A copy of 0 bytes is a misuse the layer reports.
  GraphicsBuffer* buffer = create_buffer(server->mDevice, 64, 4, EBufferType::DeviceLocal, 0, "misuse");
  begin_command_buffer(server->mCommandBuffer);
  const VkBufferCopy empty = {0, 0, 0};
  vkCmdCopyBuffer(server->mCommandBuffer->mCommandBuffer, buffer->mBuffer, buffer->mBuffer, 1, &empty);
  end_command_buffer(server->mCommandBuffer);
  destroy_buffer(buffer);
  EXPECT_FALSE(testing::take_validation_messages().empty());
}

TEST_F(ServerTest, StartupFlagsChooseTheComponentsAndTheColourFormat) {
  struct Case {
    uint32_t flags;
    bool window;
    bool readback;
    uint32_t format;
  };
  const Case cases[] = {
      {2, false, false, uint32_t(ETextureFormat::RGBA8_SRGB)},
      {3, true, false, uint32_t(ETextureFormat::BGRA8_SRGB)},
      {2 | 8, false, true, uint32_t(ETextureFormat::RGBA8_SRGB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    start(48, 32, c.flags);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(server->has_window_component(), c.window);
    EXPECT_EQ(server->readback_component() != nullptr, c.readback);
    EXPECT_EQ(server->mRenderer.mFormat, c.format);
    EXPECT_EQ(server->mWidth, 48u);
    EXPECT_EQ(server->mHeight, 32u);
    EXPECT_NE(server->mPicking.mRayShader, nullptr);
    EXPECT_NE(server->mPicking.mPixelShader, nullptr);
    EXPECT_NE(server->interop_readback_component().mPackShader, nullptr);
    server->shutdown();
    EXPECT_EQ(server->mWidth, 0u);
    EXPECT_FALSE(server->has_window_component());
    EXPECT_EQ(get_graphics_api().mBackend, EGraphicsBackend::Vulkan) << "a backend set by the host stays set";
  }
}

TEST_F(ServerTest, ASecondStartupAndAShutdownWithoutStartupAreRefused) {
  {
    CapturingLogger logger;
    server->shutdown();
    EXPECT_TRUE(logger.saw("shutdown: The rendering server is not started."));
  }
  start(32, 32, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  CapturingLogger logger;
  EXPECT_FALSE(server->startup(32, 32, QOR_RESOURCES_DIR, kFlagsInterop));
  EXPECT_TRUE(logger.saw("startup: The rendering server is already started; a second startup is refused."));
  EXPECT_TRUE(server->is_started());
}

// A maximum size past the device's largest image (16384 on the software driver) starts nothing: the server would
// never render. The refusal names the limit, and a size at the limit starts.
TEST_F(ServerTest, ASizePastTheDevicesImageLimitIsRefusedAtStartup) {
  start(16, 16, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  const uint32_t limit = get_device_limits(server->mDevice).maxImageDimension2D;
  server->shutdown();
  ASSERT_GE(limit, 1u);
  ASSERT_LT(limit, 0xFFFFFFFFu);
  const struct {
    uint32_t width, height;
  } refused[] = {{limit + 1, 1}, {1, limit + 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    CapturingLogger logger;
    EXPECT_FALSE(server->startup(c.width, c.height, QOR_RESOURCES_DIR, kFlagsInterop));
    char message[200];
    std::snprintf(message, sizeof(message),
                  "startup: The maximum viewport %u x %u is past the device's image limit of %u texels a side "
                  "(maxImageDimension2D); the rendering server is not started.",
                  c.width, c.height, limit);
    EXPECT_TRUE(logger.saw(message));
    EXPECT_FALSE(server->is_started());
    EXPECT_EQ(server->mDevice, nullptr);
    EXPECT_EQ(vk_backend::get_live_device_count(), 0u);
  }
  ASSERT_TRUE(server->startup(limit, 1, QOR_RESOURCES_DIR, kFlagsInterop));
  EXPECT_TRUE(server->update());
}

// destroy_server releases what a server still holds: one started normally and one whose start-up failed half
// way (the asset system was already running, so the renderer never started) leave no device, shader library or
// asset system of theirs behind; what the host made stays.
TEST_F(ServerTest, DestroyingAServerThatIsStillStartedReleasesWhatItHolds) {
  start(16, 16, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  server->shutdown();  // the fixture's server is only the probe for a device

  RenderingServer* started = RenderingServer::create_server(memory_globals::get_system_allocator());
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(started->startup(16, 16, QOR_RESOURCES_DIR, kFlagsInterop));
  EXPECT_EQ(vk_backend::get_live_device_count(), 1u);
  RenderingServer::destroy_server(started);
  EXPECT_EQ(vk_backend::get_live_device_count(), 0u);
  EXPECT_EQ(Singleton<ShaderLibrary>::try_get(), nullptr);
  EXPECT_EQ(AssetDB::get(), nullptr);

  // The host runs the shader library and the asset system itself: the server's own start of them fails.
  ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
  Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
  Singleton<ShaderLibrary>::get()->load();
  ASSERT_TRUE(start_asset_system(memory_globals::get_system_allocator(), QOR_RESOURCES_DIR, nullptr, nullptr));
  RenderingServer* failed = RenderingServer::create_server(memory_globals::get_system_allocator());
  ASSERT_NE(failed, nullptr);
  {
    CapturingLogger logger;
    EXPECT_FALSE(failed->startup(16, 16, QOR_RESOURCES_DIR, kFlagsInterop));
    EXPECT_TRUE(logger.saw("Failed to initialize renderer"));
  }
  EXPECT_EQ(vk_backend::get_live_device_count(), 1u);
  RenderingServer::destroy_server(failed);
  EXPECT_EQ(vk_backend::get_live_device_count(), 0u);
  EXPECT_NE(Singleton<ShaderLibrary>::try_get(), nullptr) << "the host's shader library stays";
  EXPECT_NE(AssetDB::get(), nullptr) << "the host's asset system stays";
  stop_asset_system();
  Singleton<ShaderLibrary>::destroy();
}

TEST_F(ServerTest, LoadsASceneFileRendersItsCameraAndTheReadbackReturnsThePixels) {
  start(64, 64, kFlagsReadback);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(server->load_scene_file(scene_file("a.json", {kTwoBoxes[0]}, &kFrontCamera).c_str()));
  ASSERT_NE(server->scene(), nullptr);
  EXPECT_EQ(server->mRenderer.mScene, server->scene());
  EXPECT_TRUE(server->update());
  ASSERT_TRUE(server->render(0));
  ReadbackComponent* readback = server->readback_component();
  ASSERT_NE(readback, nullptr);
  ASSERT_NE(readback->mReadbackBuffer, nullptr);
  const std::vector<uint8_t> pixels = ServerTest::read_buffer(readback->mReadbackBuffer, 64 * 64 * 4);
  ASSERT_EQ(pixels.size(), 64u * 64 * 4);
  EXPECT_EQ(pixels, read_color_target()) << "the readback holds the colour target";
  EXPECT_TRUE(is_reddish(&pixels[(32 * 64 + 32) * 4])) << "the red box fills the centre";
  EXPECT_FALSE(is_reddish(&pixels[0])) << "the corner shows no box";
  // The first scene camera is also where the view camera starts.
  const GPUCamera& view = server->mRenderer.view_camera();
  expect_near3(view.get_position(), kFrontCamera.position, 1e-6f);
  EXPECT_EQ(view.resolution_size().x, 64u);
}

TEST_F(ServerTest, ASceneWithoutACameraRendersFromTheDefaultViewCamera) {
  start(64, 48, kFlagsReadback);
  if (IsSkipped() || HasFatalFailure()) return;
  // The default view camera sits at (0, 1, -5) looking along -z: a box 5 m further on is in the middle.
  ASSERT_TRUE(server->load_scene_file(scene_file("b.json", {{1, "ahead", {0.0f, 1.0f, -10.0f}, kRed}}, nullptr).c_str()));
  const GPUCamera& view = server->mRenderer.view_camera();
  expect_near3(view.get_position(), RenderingServer::kDefaultViewPosition, 0.0f);
  const quaternion q = view.rotation();
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_NEAR(view.fov(), 1.0471976f, 1e-3f);  // stored as a half float
  EXPECT_EQ(view.resolution_size().x, 64u);
  EXPECT_EQ(view.resolution_size().y, 48u);
  EXPECT_EQ(view.frame_index(), 0u);
  ASSERT_TRUE(server->update_and_render());
  const std::vector<uint8_t> pixels = read_color_target();
  ASSERT_EQ(pixels.size(), 64u * 48 * 4);
  EXPECT_TRUE(is_reddish(&pixels[(24 * 64 + 32) * 4]));
  EXPECT_FALSE(is_reddish(&pixels[0]));
}

// The view camera takes the field of view of the first camera's profile as the profile gives it; the scene camera
// keeps the field the lens distortion widens. Without a profile both are the default.
TEST_F(ServerTest, TheViewCameraTakesTheProfilesOwnFieldOfView) {
  start(64, 64, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string profile = (folder / "lens.json").string();
  std::ofstream(profile) << R"({"version":1,"lens":{"fov_y":50,"distortion":{"k1":-0.2}}})";
  struct Case {
    const char* what;
    std::string profile;  // empty: no profile
    float viewFov;
    bool sceneCameraWider;
  };
  const Case cases[] = {{"a distorting lens", profile, 50.0f * 3.14159265f / 180.0f, true},
                        {"no profile", "", 1.0471976f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    {
      std::ifstream in(scene_file("lens_scene.json", {kTwoBoxes[0]}, &kFrontCamera));
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!c.profile.empty()) {
      const std::string key = "\"anti_aliasing\":\"none\"";
      const size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos);
      text.insert(at + key.size(), ",\"camera_profile\":\"" + c.profile + "\"");
    }
    const std::string scene = (folder / "lens_scene.json").string();
    std::ofstream(scene) << text;
    ASSERT_TRUE(server->load_scene_file(scene.c_str()));
    const GPUCamera& view = server->mRenderer.view_camera();
    const GPUCamera& first = server->mRenderer.mRenderingScene.mCameraSet.camera(0);
    EXPECT_NEAR(view.fov(), c.viewFov, 1e-3f);  // a half float
    if (c.sceneCameraWider)
      EXPECT_GT(first.fov(), view.fov() + 0.05f) << "the scene camera packs the distorted field";
    else
      EXPECT_EQ(first.fov(), view.fov());
    // The matrices follow the field of view the record holds.
    EXPECT_NEAR(view.projectionMatrix.rows[1].y, 1.0f / std::tan(view.fov() / 2.0f), 1e-3f);
  }
}

TEST_F(ServerTest, LoadFailuresAreReportedAndLeaveNothingBehind) {
  start(64, 64, kFlagsReadback);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string a = scene_file("a.json", {kTwoBoxes[0]}, &kFrontCamera);
  const std::string b = scene_file("b.json", kTwoBoxes, nullptr);
  const std::string broken = (folder / "broken.json").string();
  std::ofstream(broken) << "{\"version\":1,\"instance_array\":[";  // not JSON
  const std::string missing = (folder / "missing.json").string();

  ASSERT_TRUE(server->load_scene_file(a.c_str()));
  EXPECT_TRUE(server->render(kMainCameraIndex));
  {
    CapturingLogger logger;
    EXPECT_FALSE(server->load_scene_file(missing.c_str()));
    EXPECT_TRUE(logger.saw("Scene file does not exist: " + missing));
    EXPECT_NE(server->scene(), nullptr) << "a missing file leaves the loaded scene";
  }
  {
    CapturingLogger logger;
    EXPECT_FALSE(server->load_scene_file(broken.c_str()));
    EXPECT_TRUE(logger.saw("Failed to load scene: " + broken));
  }
  // The old scene was destroyed before the failed load: nothing points at it any more.
  EXPECT_EQ(server->scene(), nullptr);
  EXPECT_EQ(server->mRenderer.mScene, nullptr);
  EXPECT_EQ(server->mRenderer.mRenderingScene.entity_count(), 0u);
  EXPECT_FALSE(server->render(kMainCameraIndex)) << "no scene: nothing is drawn";
  float3 hit;
  SceneReference ref;
  EXPECT_FALSE(server->trace_ray({0, 0, 10}, {0, 0, -1}, {0, 100}, hit, ref));

  ASSERT_TRUE(server->load_scene_file(b.c_str()));
  EXPECT_EQ(server->mRenderer.mRenderingScene.entity_count(), 2u);
  EXPECT_TRUE(server->render(kMainCameraIndex));
  EXPECT_TRUE(server->unload_scene());
  EXPECT_EQ(server->mRenderer.mScene, nullptr);
  {
    CapturingLogger logger;
    EXPECT_TRUE(server->unload_scene());
    EXPECT_TRUE(logger.saw("Rendering Server: Unload scene called without any prior scene loading."));
  }
  ASSERT_TRUE(server->load_scene_file(a.c_str()));
  EXPECT_TRUE(server->render(0));
  // Shutdown with a scene loaded: the renderer lets go of it before it is destroyed (checked by the sanitizers).
}

bool record_delta(Renderer*, const void* args, void* user) {
  *static_cast<float*>(user) = *static_cast<const float*>(args);
  return true;
}

TEST_F(ServerTest, TheFirstUpdateHandsTheRendererTheTimeSinceConstruction) {
  start(16, 16, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  float delta = -1.0f;
  server->mRenderer.register_callback(render_stage::kUpdate, &record_delta, 0, &delta);
  const float sinceConstruction = server->elapsed_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(server->update());
  EXPECT_GE(delta, sinceConstruction + 0.03f);
  EXPECT_LT(delta, 60.0f);
  EXPECT_TRUE(server->update());
  EXPECT_GE(delta, 0.0f);
  EXPECT_LT(delta, 0.03f) << "the second update measures from the first";
}

// ---- packing ----

class PackTest : public ServerTest {
 protected:
  // A host-readable colour buffer of `bytes`, filled with 0xAB, bound as the bridge would bind it.
  GraphicsBuffer* bind_color_buffer(uint64_t bytes) {
    GraphicsBuffer* buffer = create_buffer(server->mDevice, bytes, 3, EBufferType::Readback, 0, "Camera Color Buffer");
    if (buffer == nullptr) return nullptr;
    if (void* mapped = map_buffer(buffer)) {
      std::memset(mapped, 0xAB, bytes);
      unmap_buffer(buffer);
    }
    BridgeInteropBuffers block;
    block.cameraColorBuffer = buffer;
    block.cameraColorBufferSize = bytes;
    Vector<SceneReference> none(memory_globals::get_system_allocator());
    CapturingLogger quiet;  // without a scene nothing else is bound, and that is reported
    server->bind_interop_buffers(block, none);
    return buffer;
  }
  void clear_target(const float4& color) {
    begin_command_buffer(server->mCommandBuffer);
    cmdb_clear_render_texture(server->mCommandBuffer, server->mRenderer.mColorTarget, &color);
    end_command_buffer(server->mCommandBuffer);
    ASSERT_TRUE(submit_and_wait(server->mRenderer.mQueue, server->mCommandBuffer));
  }
};

TEST_F(PackTest, A640By480CameraPacks921600BytesAndABufferOneByteShortPacksNothing) {
  start(640, 480, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  GPUCamera& view = server->mRenderer.view_camera();
  ASSERT_TRUE(view.set_resolution({640, 480}));
  struct Case {
    uint64_t bytes;
    bool packs;
  };
  for (const Case c : {Case{921600 + 64, true}, Case{921600, true}, Case{921599, false}}) {
    SCOPED_TRACE("buffer of " + std::to_string(c.bytes) + " bytes");
    GraphicsBuffer* buffer = bind_color_buffer(c.bytes);
    ASSERT_NE(buffer, nullptr);
    clear_target({1.0f, 0.5f, 0.25f, 1.0f});
    CapturingLogger logger;
    ASSERT_TRUE(server->mRenderer.post_render(kMainCameraIndex));
    EXPECT_EQ(logger.saw("InteropReadbackComponent: Color buffer size is smaller than the required readback size."),
              !c.packs);
    const std::vector<uint8_t> bytes = ServerTest::read_buffer(buffer, c.bytes);
    ASSERT_EQ(bytes.size(), c.bytes);
    const uint8_t expected[3] = {255, uint8_t(srgb_byte(0.5f)), uint8_t(srgb_byte(0.25f))};
    uint64_t packed = 0;
    while (packed < bytes.size() && bytes[packed] == expected[packed % 3]) ++packed;
    EXPECT_EQ(packed, c.packs ? 921600u : 0u);
    for (uint64_t i = c.packs ? 921600 : 0; i < bytes.size(); ++i)
      if (bytes[i] != 0xAB) {
        ADD_FAILURE() << "byte " << i << " past the image was written";
        break;
      }
    destroy_buffer(buffer);
  }
  // No request: nothing is packed.
  GraphicsBuffer* buffer = bind_color_buffer(921600);
  server->interop_readback_component().mRequested = 0;
  ASSERT_TRUE(server->mRenderer.post_render(kMainCameraIndex));
  EXPECT_EQ(ServerTest::read_buffer(buffer, 3), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));
  destroy_buffer(buffer);
}

// A frame of a camera the scene does not have is refused: nothing is packed, and no camera record past the
// scene's is read to find a size.
TEST_F(PackTest, AFrameOfACameraTheSceneLacksPacksNothing) {
  start(64, 64, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(server->load_scene_file(scene_file("a.json", kTwoBoxes, &kFrontCamera).c_str()));
  GraphicsBuffer* color = bind_color_buffer(64 * 64 * 3);
  ASSERT_NE(color, nullptr);
  {
    CapturingLogger logger;
    EXPECT_FALSE(server->render(1));
    EXPECT_FALSE(logger.saw("Assertion failed: i < mSize"));
  }
  EXPECT_EQ(ServerTest::read_buffer(color, 3), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));
  ASSERT_TRUE(server->render(0));
  EXPECT_NE(ServerTest::read_buffer(color, 3), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB})) << "camera 0 is packed";
  destroy_buffer(color);
}

TEST_F(PackTest, PackedBytesEqualTheColourTargetsBytesInEitherColourFormat) {
  struct Case {
    uint32_t flags;
    uint32_t format;
    bool blueFirst;  // the target stores blue, green, red, alpha
  };
  const Case cases[] = {{kFlagsReadback, uint32_t(ETextureFormat::RGBA8_SRGB), false},
                        {kFlagsReadback | uint32_t(ERenderingServerFlags::Window), uint32_t(ETextureFormat::BGRA8_SRGB), true}};
  for (const Case& k : cases) {
    SCOPED_TRACE("flags " + std::to_string(k.flags));
    {
      CapturingLogger quiet;  // the window cannot open without a display
      start(64, 64, k.flags);
    }
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(server->mRenderer.mFormat, k.format);
    ASSERT_TRUE(server->load_scene_file(scene_file("a.json", kTwoBoxes, &kFrontCamera).c_str()));
    GraphicsBuffer* color = bind_color_buffer(64 * 64 * 3 + 1);  // one byte more than the image, so the tail shows
    ASSERT_NE(color, nullptr);
    ASSERT_TRUE(server->render(0));
    const std::vector<uint8_t> target = read_color_target();
    const std::vector<uint8_t> rgb = ServerTest::read_buffer(color, 64 * 64 * 3 + 1);
    ASSERT_EQ(target.size(), 64u * 64 * 4);
    ASSERT_EQ(rgb.size(), 64u * 64 * 3 + 1);
    uint32_t mismatches = 0, distinct = 0;
    for (uint32_t p = 0; p < 64 * 64; ++p) {
      for (uint32_t c = 0; c < 3; ++c) mismatches += rgb[p * 3 + c] != target[p * 4 + (k.blueFirst ? 2 - c : c)];
      distinct += p > 0 && std::memcmp(&target[p * 4], &target[0], 3) != 0;
    }
    EXPECT_EQ(mismatches, 0u) << "each packed pixel is the target's R, G, B in row order";
    EXPECT_GT(distinct, 40u) << "the image is not one colour";
    EXPECT_EQ(rgb.back(), 0xAB);
    destroy_buffer(color);
    server->shutdown();
  }
}

TEST_F(PackTest, ReadbackRegionsCopyAndPackTheirPixels) {
  start(64, 64, kFlagsReadback);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(server->load_scene_file(scene_file("a.json", kTwoBoxes, &kFrontCamera).c_str()));
  ASSERT_TRUE(server->render(0));
  const std::vector<uint8_t> rgba = read_color_target();
  ASSERT_EQ(rgba.size(), 64u * 64 * 4);

  // Host readback modes: a region (1) and a packed region (2) of the same frame.
  ReadbackComponent* readback = server->readback_component();
  ASSERT_NE(readback, nullptr);
  const uint32_t x = 5, y = 9, w = 21, h = 13;
  readback->mRegionX = x, readback->mRegionY = y, readback->mRegionWidth = w, readback->mRegionHeight = h;
  for (uint8_t mode : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    readback->mMode = mode;
    ASSERT_TRUE(server->mRenderer.post_render(0));
    const uint32_t texel = mode == 1 ? 4 : 3;
    const std::vector<uint8_t> region = ServerTest::read_buffer(readback->mReadbackBuffer, uint64_t(w) * h * texel);
    ASSERT_EQ(region.size(), uint64_t(w) * h * texel);
    uint32_t wrong = 0;
    for (uint32_t j = 0; j < h; ++j)
      for (uint32_t i = 0; i < w; ++i)
        wrong += std::memcmp(&region[(j * w + i) * texel], &rgba[((y + j) * 64 + x + i) * 4], 3) != 0;
    EXPECT_EQ(wrong, 0u);
  }
  // A region past the target copies nothing and says so.
  if (void* mapped = map_buffer(readback->mReadbackBuffer)) {
    std::memset(mapped, 0x5A, 16);
    unmap_buffer(readback->mReadbackBuffer);
  }
  readback->mRegionX = 60;
  CapturingLogger logger;
  ASSERT_TRUE(server->mRenderer.post_render(0));
  EXPECT_TRUE(logger.saw("Readback component: Readback region exceeds viewport size."));
  EXPECT_EQ(ServerTest::read_buffer(readback->mReadbackBuffer, 4), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A}));
}

// ---- picking ----

class PickTest : public ServerTest {
 protected:
  void load_two_boxes() {
    start(64, 64, kFlagsInterop);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server->load_scene_file(scene_file("boxes.json", kTwoBoxes, &kFrontCamera).c_str()));
  }
  void bind_references() {
    Vector<SceneReference> references(memory_globals::get_system_allocator());
    ASSERT_TRUE(references.resize(2));
    references[0] = {101, intern_string("left")};
    references[1] = {102, intern_string("right")};
    server->bind_interop_buffers(BridgeInteropBuffers{}, references);
  }
};

TEST_F(PickTest, RaysHitTheBoxTheCpuPredictsAndMissWhereNothingIs) {
  load_two_boxes();
  if (IsSkipped() || HasFatalFailure()) return;
  bind_references();
  struct Case {
    float3 origin, direction;
    float2 range;
    bool hit;
    float3 position;
    uint64_t uuid;
  };
  const Case cases[] = {
      {{0, 0, 10}, {0, 0, -1}, {0, 100}, true, {0, 0, 0.5f}, 101},
      {{3.2f, 0.1f, 10}, {0, 0, -2}, {0, 100}, true, {3.2f, 0.1f, 0.5f}, 102},  // t in units of the direction
      {{0.2f, -8, 0.3f}, {0, 1, 0}, {0, 100}, true, {0.2f, -0.5f, 0.3f}, 101},
      {{10, 0, 10}, {0, 0, -1}, {0, 100}, false, {}, 0},
      {{0, 0, 10}, {0, 0, -1}, {0, 9}, false, {}, 0},        // ends before the box
      {{0, 0, 10}, {0, 0, -1}, {9.6f, 100}, true, {0, 0, -0.5f}, 101},  // starts inside: the far face
      {{0, 0, 10}, {0, 0, 1}, {0, 100}, false, {}, 0},       // away from the boxes
      {{0, 0, 10}, {0, 0, 0}, {0, 100}, false, {}, 0},       // no direction
      {{0, 0, 10}, {0, 0, -1}, {5, 1}, false, {}, 0},        // empty range
      {{0, 0, 10}, {NAN, 0, -1}, {0, 100}, false, {}, 0},
      {{0, 0, 10}, {0, 0, -1}, {INFINITY, INFINITY}, false, {}, 0},  // starts at infinity
      {{0, 0, 10}, {0, 0, -1}, {3.2e38f, 3.3e38f}, false, {}, 0},    // starts past the farthest traced distance
      {{0, 0, 10}, {0, 0, -1}, {0, INFINITY}, true, {0, 0, 0.5f}, 101},
      // Directions of any finite magnitude point where they point; the range stays in their units.
      {{0, 0, 10}, {0, 0, -3e38f}, {0, 100}, true, {0, 0, 0.5f}, 101},
      {{3.2f, 0.1f, 10}, {0, 0, -3e38f}, {0, 1e-37f}, true, {3.2f, 0.1f, 0.5f}, 102},  // 30 long
      {{3.2f, 0.1f, 10}, {0, 0, -3e38f}, {0, 1e-38f}, false, {}, 0},                  // 3 long
      {{-10, 0, 10.2f}, {3e38f, 0, -3e38f}, {0, 100}, true, {-0.3f, 0, 0.5f}, 101},  // its length overflows
      {{-10, 0, 10.2f}, {1, 0, -1}, {0, 100}, true, {-0.3f, 0, 0.5f}, 101},          // the same ray, of length 1
      {{0, 0, 10}, {0, 0, -3e38f}, {2, 100}, false, {}, 0},  // starts 6e38 away: past the farthest distance
      {{0, 0, 10}, {0, 0, -1e-30f}, {0, 1e31f}, true, {0, 0, 0.5f}, 101},
      {{0, 0, 10}, {0, 0, -1e-30f}, {0, 100}, false, {}, 0},  // ends 1e-28 from the origin
      {{0, 0, 0.52f}, {0, 0, -1e-40f}, {0, 3e38f}, true, {0, 0, 0.5f}, 101},  // subnormal: 0.03 long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases) + ": " + std::to_string(c.origin.x) + " " +
                 std::to_string(c.direction.z) + " " + std::to_string(c.range.x));
    float3 position = {1, 2, 3};
    SceneReference ref = {7, 7};
    EXPECT_EQ(server->trace_ray(c.origin, c.direction, c.range, position, ref), c.hit);
    if (c.hit) {
      expect_near3(position, c.position, 1e-4f);
      EXPECT_EQ(ref.targetUUID, c.uuid);
    } else {
      EXPECT_TRUE(is_flt_max(position));
      EXPECT_TRUE(is_default(ref));
    }
  }
}

// A ray's direction may have any finite magnitude: straight down onto a half-size box above a unit box, a
// direction of 3e38 (which the instance's inverse scale would take past the float range) or 1e-30 (whose square
// underflows) hits the half-size box, as a direction of length 1 does, with the range in units of the direction.
TEST_F(PickTest, ADirectionOfAnyFiniteMagnitudeHitsWhatItPointsAt) {
  start(64, 64, kFlagsInterop);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<TestBox> boxes = {{201, "small", {0.0f, 0.0f, 0.0f}, kRed, 0.5f},
                                      {202, "below", {0.0f, -3.0f, 0.0f}, kGreen}};
  ASSERT_TRUE(server->load_scene_file(scene_file("stacked.json", boxes, &kFrontCamera).c_str()));
  Vector<SceneReference> references(memory_globals::get_system_allocator());
  ASSERT_TRUE(references.resize(2));
  references[0] = {201, intern_string("small")};
  references[1] = {202, intern_string("below")};
  server->bind_interop_buffers(BridgeInteropBuffers{}, references);
  struct Case {
    float3 direction;
    float2 range;
    float3 position;  // the top of the small box: (0, 0.25, 0)
  };
  const Case cases[] = {
      {{0, -1, 0}, {0, 100}, {0, 0.25f, 0}},
      {{0, -3e38f, 0}, {0, 100}, {0, 0.25f, 0}},
      {{0, -FLT_MAX, 0}, {0, 1}, {0, 0.25f, 0}},
      {{1e-30f, -3e38f, -1e-30f}, {0, 100}, {0, 0.25f, 0}},
      {{3e38f, -3e38f, 0}, {0, 100}, {0, 0.25f, 0}},  // from x = -9.75, at 45 degrees: its length overflows
      {{0, -1e-30f, 0}, {0, 1e31f}, {0, 0.25f, 0}},
      {{0, -1e-40f, 0}, {0, 3e38f}, {0, 0.25f, 0}},  // subnormal, from just above the box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    const bool fromAbove = c.direction.y < -1e-35f;
    const float3 origin = {c.direction.x > 1.0f ? -9.75f : 0.0f, fromAbove ? 10.0f : 0.26f, 0.0f};
    float3 position = {1, 2, 3};
    SceneReference ref = {7, 7};
    ASSERT_TRUE(server->trace_ray(origin, c.direction, c.range, position, ref));
    expect_near3(position, c.position, 1e-4f);
    EXPECT_EQ(ref.targetUUID, 201u);
  }
}

// The shader itself, given ranges the server would refuse, never hands the ray query a minimum past its
// capped maximum: such a ray misses.
TEST_F(PickTest, TheRayShaderTreatsARangeStartingPastItsFarthestDistanceAsEmpty) {
  load_two_boxes();
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    float2 range;
    bool hit;
  };
  const Case cases[] = {{{0.0f, 100.0f}, true}, {{0.0f, INFINITY}, true}, {{3.2e38f, 3.3e38f}, false},
                        {{INFINITY, INFINITY}, false}, {{3.0e38f, INFINITY}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.x) + " to " + std::to_string(c.range.y));
    PickingRequest request;
    request.queue = server->mRenderer.mQueue;
    request.cmd = server->mCommandBuffer;
    request.scene = &server->mRenderer.mRenderingScene;
    request.ray.origin = {0.0f, 0.0f, 10.0f};
    request.ray.direction = {0.0f, 0.0f, -1.0f};
    request.ray.range = c.range;
    PickResult hit;
    ASSERT_TRUE(server->mPicking.cast_ray(request, hit));
    EXPECT_EQ(hit.instance != PickResult::kNoHit, c.hit);
    if (c.hit) EXPECT_NEAR(hit.position.z, 0.5f, 1e-4f);
  }
}

TEST_F(PickTest, PixelPicksHitWhereTheCpuPredictsForSceneAndViewCameras) {
  load_two_boxes();
  if (IsSkipped() || HasFatalFailure()) return;
  bind_references();
  const GPUCamera camera = server->mRenderer.mRenderingScene.mCameraSet.camera(0);
  const uint2 onLeft = pixel_of(camera, {0.1f, 0.2f, 0.5f});
  const uint2 onRight = pixel_of(camera, {2.8f, -0.3f, 0.5f});
  ASSERT_NE(onLeft.x, onRight.x);
  // The view camera is moved to where the scene camera is, after the last frame: the pick sees it anyway.
  server->mRenderer.view_camera() = camera;
  for (uint32_t cameraIndex : {0u, kMainCameraIndex}) {
    SCOPED_TRACE("camera " + std::to_string(int32_t(cameraIndex)));
    for (const auto& [pixel, uuid] : {std::pair{onLeft, 101ull}, std::pair{onRight, 102ull}}) {
      float3 position;
      SceneReference ref;
      ASSERT_TRUE(server->pick_pixel(cameraIndex, pixel, position, ref));
      expect_near3(position, predicted_hit(camera, pixel, 0.5f), 2e-3f);
      EXPECT_EQ(ref.targetUUID, uuid);
    }
    float3 position;
    SceneReference ref;
    EXPECT_FALSE(server->pick_pixel(cameraIndex, {0, 0}, position, ref)) << "the corner shows no box";
    EXPECT_TRUE(is_flt_max(position));
    EXPECT_TRUE(is_default(ref));
    EXPECT_FALSE(server->pick_pixel(cameraIndex, {64, 32}, position, ref)) << "a pixel past the resolution";
  }
  float3 position;
  SceneReference ref;
  EXPECT_FALSE(server->pick_pixel(1, onLeft, position, ref)) << "a camera index past the scene's cameras";
}

TEST_F(PickTest, AHitWithoutARegisteredReferenceAnswersTheDefaultReference) {
  load_two_boxes();
  if (IsSkipped() || HasFatalFailure()) return;
  float3 position;
  SceneReference ref = {5, 5};
  ASSERT_TRUE(server->trace_ray({3, 0, 10}, {0, 0, -1}, {0, 100}, position, ref));
  expect_near3(position, {3, 0, 0.5f}, 1e-4f);
  EXPECT_TRUE(is_default(ref));
  // Loading again forgets the references bound for the previous scene.
  bind_references();
  ASSERT_TRUE(server->trace_ray({3, 0, 10}, {0, 0, -1}, {0, 100}, position, ref));
  EXPECT_EQ(ref.targetUUID, 102u);
  ASSERT_TRUE(server->load_scene_file(scene_file("again.json", kTwoBoxes, &kFrontCamera).c_str()));
  ASSERT_TRUE(server->trace_ray({3, 0, 10}, {0, 0, -1}, {0, 100}, position, ref));
  EXPECT_TRUE(is_default(ref));
}

}  // namespace
}  // namespace qor
