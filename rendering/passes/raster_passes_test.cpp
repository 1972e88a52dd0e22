// Tests of the raster passes on the software driver at 64 x 64, driving the passes directly as the sequencer
// does: a tiny scene built and uploaded, the 48-byte global constants written by the test, targets and
// buffers from a TransientPool, then classification, forward, background, resolve and debug, read back.
// Every debug view is compared with a golden PNG under rendering/passes/testdata/ (QOR_UPDATE_GOLDENS=1 writes
// them); the forward image is judged by its lighting, shadows, background, instances and culling.
#include "rendering/passes/raster_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assets/image_decoding.h"
#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "rendering/passes/debug_view.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/testing/pass_scene_test.h"
#include "rendering/passes/testing/raster_test_scene.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"

#ifndef QOR_SOURCE_DIR
#define QOR_SOURCE_DIR "."
#endif

namespace qor {
namespace {

using testing::RasterMeshSource;
using testing::PassSceneTest;

constexpr uint32_t kSize = testing::kPassSceneSize;
constexpr uint32_t kTexels = kSize * kSize;
constexpr uint32_t kColorFormat = uint32_t(ETextureFormat::R11G11B10_Float);
constexpr uint32_t kDepthFormat = uint32_t(ETextureFormat::D32_Float);
constexpr ETextureFormat kDebugFormat = ETextureFormat::RGBA8_UNorm;
// Per-channel tolerance of the golden comparison, in 8-bit steps.
constexpr int kGoldenTolerance = 3;

Allocator* alloc() { return memory_globals::get_system_allocator(); }

float luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

using ForwardImage = testing::ColorDepthImage;

class RasterPassesTest : public PassSceneTest {
 protected:
  void SetUp() override {
    PassSceneTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(classification.init(device));
    ASSERT_TRUE(forward.init(device));
    ASSERT_TRUE(background.init(device, ETextureFormat::R11G11B10_Float, ETextureFormat::D32_Float));
    ASSERT_TRUE(debug.init(device, kDebugFormat, ETextureFormat::D32_Float));
  }
  void TearDown() override {
    classification.release_shaders();
    forward.release_shaders();
    background.release_shaders();
    debug.release_shaders();
    PassSceneTest::TearDown();
  }

  void environment_map(float multiplier) {
    EnvironmentMapNode* n = new_object<EnvironmentMapNode>(alloc());
    n->asset.texture = request("ibl:34960:0", EAssetType::Ibl);
    n->asset.multiplier = multiplier;
    EXPECT_TRUE(scene->add_environment_map(n));
  }
  // Two squares of edge 0.8 facing +z: a red one-sided one (batch 0) and a green two-sided one (batch 1).
  struct SidedSquares {
    AssetId oneSided, twoSided;
  };
  SidedSquares sided_squares() {
    MaterialAsset one, two;
    one.emission = {1.0f, 0.0f, 0.0f};
    two.emission = {0.0f, 1.0f, 0.0f};
    two.sidedness = EMaterialSidedness::Double;
    return {mesh("one", testing::facing_square(0.4f), material("one", one)),
            mesh("two", testing::facing_square(0.4f), material("two", two))};
  }
  // The constants of a frame from the view camera, as the sequencer writes them.
  GlobalConstants constants(uint32_t debugView = 0, int32_t envMap = -1) const {
    GlobalConstants g;
    g.cameraSlot = rs->mCameraSet.scene_camera_count();
    g.lightCount = rs->mSceneLights.light_count();
    g.entityCount = rs->entity_count();
    g.instanceCount = rs->instance_count();
    g.debugView = debugView;
    g.envMapIndex = envMap;
    g.width = float(kSize);
    g.height = float(kSize);
    g.invWidth = 1.0f / float(kSize);
    g.invHeight = 1.0f / float(kSize);
    return g;
  }
  void upload_frame_constants(const GlobalConstants& g) {
    set_constant_buffer_data(resources->mGlobalConstants, &g, sizeof(g));
    cmdb_upload_constant_buffer(cmd, resources->mGlobalConstants);
    rs->mCameraSet.upload_view(cmd);
  }

  // With QOR_RASTER_DUMP_DIR set, each forward image is also written there (clamped to [0, 1], sRGB-encoded)
  // as "<test>_<n>.png", for a person to look at.
  void dump_forward(const ForwardImage& image) {
    const char* dir = std::getenv("QOR_RASTER_DUMP_DIR");
    if (dir == nullptr) return;
    std::vector<uint8_t> px(kTexels * 4);
    for (uint32_t i = 0; i < kTexels; ++i) {
      const float c[3] = {image.color[i].x, image.color[i].y, image.color[i].z};
      for (uint32_t k = 0; k < 3; ++k) {
        const float v = std::min(std::max(c[k], 0.0f), 1.0f);
        const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
        px[i * 4 + k] = uint8_t(s * 255.0f + 0.5f);
      }
      px[i * 4 + 3] = 255;
    }
    const std::string path = std::string(dir) + "/" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                             std::to_string(dumpCount++) + ".png";
    EXPECT_TRUE(write_image_png(path.c_str(), kSize, kSize, 4, px.data(), 0));
  }

  // One forward frame as the sequencer's forward mode records it: classification, forward, then (when asked)
  // the background. The colour target starts as `clear`. `handOn` gives the forward pass this many of its
  // three shadow-ray targets (3: shadows traced per pixel, as single-sampled frames do; 0: per fragment).
  ForwardImage render_forward(const GlobalConstants& g, bool withBackground, float4 clear = {0.0f, 0.0f, 0.0f, 1.0f},
                              uint32_t handOn = 0) {
    TransientHandle color = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), kColorFormat, 1);
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
    TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
    TransientHandle handOnTargets[3];
    for (uint32_t i = 0; i < handOn; ++i) {
      handOnTargets[i] = pool->acquire_render_texture(2, 0, 0, uint32_t(kForwardHandOnFormat), 1);
      EXPECT_TRUE(handOnTargets[i].is_valid());
    }
    EXPECT_TRUE(color.is_valid() && depth.is_valid() && draws.is_valid() && indirection.is_valid());
    ForwardImage image;
    if (color.is_valid() && depth.is_valid() && draws.is_valid() && indirection.is_valid()) {
      run([&] {
        upload_frame_constants(g);
        cmdb_clear_render_texture(cmd, color.render_texture(), &clear);
        classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer(), classifiedSize,
                                classifiedSize, 1});
        forward.execute({rs, resources, kSize, kSize, cmd, draws.buffer(), indirection.buffer(), color.render_texture(),
                         depth.render_texture(), handOnTargets[0].render_texture(), handOnTargets[1].render_texture(),
                         handOnTargets[2].render_texture()});
        if (withBackground)
          background.execute({rs, resources, kSize, kSize, cmd, color.render_texture(), depth.render_texture()});
      });
      image = read_color_depth(color.render_texture(), depth.render_texture());
      dump_forward(image);
      lastDraws = read_device(draws.buffer(), 0, 64);
      lastIndirection = read_device(indirection.buffer(), 0, classification_list_bytes(rs->instance_count()));
    }
    for (TransientHandle& target : handOnTargets) pool->release(target);
    pool->release(indirection);
    pool->release(draws);
    pool->release(depth);
    pool->release(color);
    return image;
  }

  // The debug pass into an RGBA8 target: its bytes, and the depth it left.
  std::vector<uint8_t> render_debug(uint32_t view, std::vector<float>* depthOut = nullptr) {
    RenderTexture* target = create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1,
                                                  ESampleCount::Count1, 0, kDebugFormat, nullptr, "debug target");
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    std::vector<uint8_t> out;
    EXPECT_NE(target, nullptr);
    EXPECT_TRUE(depth.is_valid());
    if (target != nullptr && depth.is_valid()) {
      run([&] {
        upload_frame_constants(constants(view));
        debug.execute({rs, resources, cmd, kSize, kSize, target, depth.render_texture()});
      });
      out = read_texture(target, 4);
      if (depthOut != nullptr) {
        const std::vector<uint8_t> d = read_texture(depth.render_texture(), 4);
        depthOut->resize(kTexels);
        std::memcpy(depthOut->data(), d.data(), d.size());
      }
    }
    pool->release(depth);
    if (target != nullptr) destroy_render_texture(target);
    return out;
  }

  // A box standing on a ground square, lit from the upper left (+x side in shadow), seen from the front.
  void box_on_ground(bool withEnvironment = false) {
    MaterialAsset grey;
    grey.albedoColor = {0.8f, 0.8f, 0.8f, 1.0f};
    grey.perceptualRoughness = 0.8f;
    const AssetId m = material("grey", grey);
    const AssetId box = mesh("box", testing::box_mesh(0.5f), m);
    const AssetId ground = mesh("ground", testing::ground_mesh(3.0f), m);
    instance(ground, {0.0f, 0.0f, 0.0f});
    instance(box, {0.0f, 0.5f, 0.0f});
    directional_light(normalize(float3{1.0f, -1.2f, -0.4f}), 3.0f);
    if (withEnvironment) environment_map(1.0f);
    build_and_upload();
  }

  std::vector<uint32_t> draw_words() const {
    std::vector<uint32_t> words(16);
    std::memcpy(words.data(), lastDraws.data(), 64);
    return words;
  }

  // The passes keep their allocator for later use and allocate nothing now; the fixture is built before the
  // memory globals exist, so they get none.
  ClassificationPass classification{nullptr};
  ForwardPass forward{nullptr};
  BackgroundPass background;
  DebugPass debug{nullptr};
  std::vector<uint8_t> lastDraws;
  uint32_t dumpCount = 0;
  std::vector<uint8_t> lastIndirection;
  uint32_t classifiedSize = 0;  // the frame size render_forward hands the classification (0: unknown)
};

// Where the CPU projects a world point with the view camera: pixel column and row (row 0 at the top).
struct Pixel {
  uint32_t x, y;
};
Pixel project(const GPUCamera& c, float3 world) {
  const quaternion q = c.rotation();
  const float3x3 r = quaternion_to_float3x3(q);
  const float3 d = world - c.get_position();
  const float3 view = {dot(d, r.rows[0]), dot(d, r.rows[1]), dot(d, r.rows[2])};
  const float t = std::tan(c.fov() / 2.0f);
  const float ndcX = view.x / (-view.z * t), ndcY = view.y / (-view.z * t);
  return {uint32_t((ndcX * 0.5f + 0.5f) * kSize), uint32_t((0.5f - ndcY * 0.5f) * kSize)};
}

// In a validation run the layer really watches this program's device.
TEST_F(RasterPassesTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(RasterPassesTest, LitFacesAreBrighterThanShadedOnesAndTheBoxCastsAShadowOnTheGround) {
  box_on_ground();
  const ForwardImage image = render_forward(constants(), false);
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  // The light travels towards +x and down: the -x face and the top are lit, the +x face is in shadow.
  const Pixel top = project(c, {0.0f, 1.0f, 0.1f});
  const Pixel front = project(c, {0.0f, 0.5f, 0.5f});
  const Pixel ground = project(c, {-1.5f, 0.0f, 1.5f});
  // The shadow falls on the +x side of the box, away from the light.
  const Pixel shadow = project(c, {1.1f, 0.0f, 0.1f});
  const Pixel litGround = project(c, {-1.1f, 0.0f, 0.1f});
  const float topL = luminance(image.at(top.x, top.y)), frontL = luminance(image.at(front.x, front.y));
  const float shadowL = luminance(image.at(shadow.x, shadow.y)), groundL = luminance(image.at(litGround.x, litGround.y));
  EXPECT_GT(topL, 0.2f);
  EXPECT_GT(luminance(image.at(ground.x, ground.y)), 0.2f);
  EXPECT_GT(topL, frontL) << "the top faces the light more than the front";
  EXPECT_LT(shadowL, 0.05f) << "ground in the box's shadow (ray query)";
  EXPECT_GT(groundL, 10.0f * std::max(shadowL, 0.01f)) << "lit ground against shadowed ground";
  // Geometry wrote depth below 1; the sky corner stays at the far plane.
  EXPECT_LT(image.depth_at(top.x, top.y), 1.0f);
  EXPECT_EQ(image.depth_at(0, 0), 1.0f);

  // Without shadow rays the same ground point is lit: the darkness came from the ray query.
  rs->mSceneLights.mLights[0].set_shadow(false);
  run([&] { rs->mSceneLights.upload(cmd); });
  const ForwardImage unshadowed = render_forward(constants(), false);
  EXPECT_GT(luminance(unshadowed.at(shadow.x, shadow.y)), 0.2f);
}

TEST_F(RasterPassesTest, TheBackgroundShowsTheEnvironmentMapBehindTheGeometryOnly) {
  box_on_ground(true);
  const ForwardImage none = render_forward(constants(0, -1), true);
  const ForwardImage sky = render_forward(constants(0, 0), true);
  // Without a map the background is black; with one the sky shows its radiance, varying over the image.
  EXPECT_EQ(luminance(none.at(2, 2)), 0.0f);
  float minL = 1e9f, maxL = 0.0f;
  for (uint32_t x = 0; x < kSize; x += 4) {
    const float l = luminance(sky.at(x, 1));
    minL = std::min(minL, l);
    maxL = std::max(maxL, l);
  }
  EXPECT_GT(maxL, 0.05f);
  EXPECT_GT(maxL, minL) << "the sky reads the map along each pixel's ray";
  // The multiplier scales the sky; geometry pixels keep the forward colour (depth-tested, no depth write).
  rs->mSceneLights.mEnvironmentMaps[0].set_multiplier(2.0f);
  run([&] { rs->mSceneLights.upload(cmd); });
  const ForwardImage doubled = render_forward(constants(0, 0), true);
  const float3 a = sky.at(8, 1), b = doubled.at(8, 1);
  ASSERT_GT(luminance(a), 0.01f);
  EXPECT_NEAR(luminance(b) / luminance(a), 2.0f, 0.1f);
  const Pixel top = project(rs->mCameraSet.camera(CameraSet::kViewCamera), {0.0f, 1.0f, 0.1f});
  EXPECT_EQ(sky.depth_at(top.x, top.y), doubled.depth_at(top.x, top.y));
  EXPECT_LT(sky.depth_at(top.x, top.y), 1.0f);
  EXPECT_EQ(sky.depth_at(0, 0), 1.0f) << "the background writes no depth";
}

TEST_F(RasterPassesTest, AMeshUsedTwiceIsDrawnTwice) {
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  const AssetId square = mesh("square", testing::facing_square(0.4f), material("white", white));
  instance(square, {-1.0f, 0.0f, 0.0f});
  instance(square, {1.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 0.0f});
  ASSERT_EQ(rs->meshlet_count(), 1u);
  ASSERT_EQ(rs->instance_count(), 2u);
  const ForwardImage image = render_forward(constants(), false);
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  for (float x : {-1.0f, 1.0f}) {
    const Pixel p = project(c, {x, 0.0f, 0.0f});
    EXPECT_GT(luminance(image.at(p.x, p.y)), 0.9f) << "the copy at x = " << x;
  }
  const Pixel middle = project(c, {0.0f, 0.0f, 0.0f});
  EXPECT_EQ(luminance(image.at(middle.x, middle.y)), 0.0f);
  // Batch 0 (one-sided, opaque) draws both triangles of both instance records.
  const std::vector<uint32_t> words = draw_words();
  EXPECT_EQ(words[0], 12u);
  EXPECT_EQ(words[1], 1u);
}

TEST_F(RasterPassesTest, OneSidedBatchesAreCulledFromBehindAndTwoSidedOnesAreNot) {
  const auto [singleSided, doubleSided] = sided_squares();
  instance(singleSided, {-1.0f, 0.0f, 0.0f});
  instance(doubleSided, {1.0f, 0.0f, 0.0f});
  build_and_upload();
  struct Case {
    float3 eye;
    bool singleSeen;
  };
  // From the front both squares show; from behind only the two-sided one, and the classification leaves the
  // one-sided record out of its draw (it would give no fragment).
  const Case cases[] = {{{0.0f, 0.0f, 4.0f}, true}, {{0.0f, 0.0f, -4.0f}, false}};
  for (const Case& k : cases) {
    place_camera(k.eye, {0.0f, 0.0f, 0.0f});
    const ForwardImage image = render_forward(constants(), false);
    const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
    const Pixel a = project(c, {-1.0f, 0.0f, 0.0f}), b = project(c, {1.0f, 0.0f, 0.0f});
    SCOPED_TRACE(k.eye.z);
    EXPECT_EQ(image.at(a.x, a.y).x > 0.9f, k.singleSeen);
    EXPECT_EQ(image.depth_at(a.x, a.y) < 1.0f, k.singleSeen);
    EXPECT_GT(image.at(b.x, b.y).y, 0.9f);
    const std::vector<uint32_t> words = draw_words();
    EXPECT_EQ(words[0], k.singleSeen ? 6u : 0u) << "batch 0: the one-sided record's two triangles";
    EXPECT_EQ(words[4], 6u) << "batch 1: the two-sided record's two triangles";
  }
}

TEST_F(RasterPassesTest, RecordsOutsideTheViewAreLeftOutOfTheDrawsAndTheImageKeepsWhatIsInView) {
  const auto [singleSided, doubleSided] = sided_squares();
  // In view: one of each kind; outside: one of each kind to the left, right, above and below the view.
  instance(singleSided, {-0.6f, 0.0f, 0.0f});
  instance(doubleSided, {0.6f, 0.0f, 0.0f});
  const float3 away[] = {{-9.0f, 0.0f, 0.0f}, {9.0f, 0.0f, 0.0f}, {0.0f, 9.0f, 0.0f}, {0.0f, -9.0f, 0.0f}};
  for (const float3& p : away) {
    instance(singleSided, p);
    instance(doubleSided, p);
  }
  build_and_upload();
  ASSERT_EQ(rs->instance_count(), 10u);
  place_camera({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 0.0f});
  const ForwardImage image = render_forward(constants(), false);
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  const Pixel a = project(c, {-0.6f, 0.0f, 0.0f}), b = project(c, {0.6f, 0.0f, 0.0f});
  EXPECT_GT(image.at(a.x, a.y).x, 0.9f);
  EXPECT_GT(image.at(b.x, b.y).y, 0.9f);
  const std::vector<uint32_t> words = draw_words();
  EXPECT_EQ(words[0], 6u) << "batch 0: only the one-sided record in view";
  EXPECT_EQ(words[4], 6u) << "batch 1: only the two-sided record in view";
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[6], 6u) << "batch 1 starts after batch 0's two triangles";
  // The list holds the triangles in view as record << 6 | triangle, in record and triangle order.
  std::vector<uint32_t> list(4);
  ASSERT_GE(lastIndirection.size(), 4u * 4);
  std::memcpy(list.data(), lastIndirection.data(), 4 * 4);
  EXPECT_EQ(list, (std::vector<uint32_t>{0u << 6, 0u << 6 | 1u, 1u << 6, 1u << 6 | 1u}));
}

// Given the frame's size, the classification leaves out the triangles that cover no pixel centre: a square far
// smaller than a pixel around the centre of the view (a pixel corner of the even-sized frame) is not drawn,
// and the image stays the same to the bit, colour and depth.
TEST_F(RasterPassesTest, TrianglesBetweenPixelCentresAreLeftOutAndTheImageStaysTheSame) {
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  const AssetId material_ = material("white", white);
  instance(mesh("big", testing::facing_square(0.4f), material_), {-1.0f, 0.0f, 0.0f});
  instance(mesh("tiny", testing::facing_square(0.0005f), material_), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 0.0f});
  static_assert(kSize % 2 == 0, "the view's centre is a pixel corner");
  const ForwardImage unknown = render_forward(constants(), false);
  EXPECT_EQ(draw_words()[0], 12u) << "without the frame's size both squares are drawn";
  classifiedSize = kSize;
  const ForwardImage known = render_forward(constants(), false);
  EXPECT_EQ(draw_words()[0], 6u) << "with it only the big square's two triangles";
  std::vector<uint32_t> list(2);
  std::memcpy(list.data(), lastIndirection.data(), 2 * 4);
  EXPECT_EQ(list, (std::vector<uint32_t>{0u, 1u}));
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  const Pixel big = project(c, {-1.0f, 0.0f, 0.0f});
  EXPECT_GT(luminance(known.at(big.x, big.y)), 0.9f);
  ASSERT_EQ(known.color.size(), unknown.color.size());
  EXPECT_EQ(std::memcmp(known.color.data(), unknown.color.data(), known.color.size() * sizeof(float3)), 0);
  EXPECT_EQ(std::memcmp(known.depth.data(), unknown.depth.data(), known.depth.size() * sizeof(float)), 0);
}

TEST_F(RasterPassesTest, AnEmptySceneClearsDepthOnlyAndTheDebugPassClearsBoth) {
  build_and_upload();
  ASSERT_EQ(rs->instance_count(), 0u);
  const float4 marker = {0.25f, 0.5f, 0.75f, 1.0f};
  const ForwardImage image = render_forward(constants(), false, marker);
  for (uint32_t i = 0; i < kTexels; ++i) {
    ASSERT_EQ(image.depth[i], 1.0f) << i;
    ASSERT_NEAR(image.color[i].x, 0.25f, 0.01f) << i;
    ASSERT_NEAR(image.color[i].y, 0.5f, 0.01f) << i;
    ASSERT_NEAR(image.color[i].z, 0.75f, 0.01f) << i;
  }
  std::vector<float> depth;
  const std::vector<uint8_t> bytes = render_debug(0, &depth);
  ASSERT_EQ(bytes.size(), kTexels * 4);
  for (uint32_t i = 0; i < kTexels; ++i) {
    ASSERT_EQ(depth[i], 1.0f);
    ASSERT_EQ(bytes[i * 4], 0);
    ASSERT_EQ(bytes[i * 4 + 1], 0);
    ASSERT_EQ(bytes[i * 4 + 2], 0);
    ASSERT_EQ(bytes[i * 4 + 3], 255);
  }
}

TEST_F(RasterPassesTest, ThirtyThreeInstancesUseTwoGroupsAndEveryRecordLandsInItsBatch) {
  MaterialAsset kinds[4];
  kinds[1].sidedness = EMaterialSidedness::Double;
  kinds[2].clipping = EMaterialClipping::On;
  kinds[3].sidedness = EMaterialSidedness::Double;
  kinds[3].clipping = EMaterialClipping::On;
  AssetId squares[4];
  for (uint32_t k = 0; k < 4; ++k)
    squares[k] = mesh("square" + std::to_string(k), testing::facing_square(0.05f),
                      material("kind" + std::to_string(k), kinds[k]));
  // Record i is of kind (i * 7) % 4, so the batches interleave across both groups of 32.
  for (uint32_t i = 0; i < 33; ++i) instance(squares[(i * 7) % 4], {float(i % 8) * 0.2f - 0.7f, float(i / 8) * 0.2f, 0.0f});
  build_and_upload();
  ASSERT_EQ(rs->instance_count(), 33u);
  uint32_t expected[4] = {};
  for (uint32_t i = 0; i < 33; ++i) ++expected[(rs->mInstances[i].flags & 1u) + ((rs->mInstances[i].flags >> 1) & 1u) * 2];
  EXPECT_GT(expected[2] + expected[3], 0u) << "the clipping kinds reach batches 2 and 3";

  place_camera({0.0f, 0.3f, 4.0f}, {0.0f, 0.3f, 0.0f});  // every square in view
  render_forward(constants(), false);
  // A 48-byte classification buffer (16 x 2 groups + 16) was taken from the pool.
  const TransientEntry* entry = pool->mEntries.find_value(TransientPool::buffer_key(48, 4, 0, 0));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->resources[0], nullptr);
  EXPECT_EQ(entry->usedMask, 0u) << "released before execute returned";

  const std::vector<uint32_t> words = draw_words();
  // Each batch draws three vertices per triangle of its records (two per square), one instance, from its part
  // of the triangle list.
  uint32_t first = 0;
  for (uint32_t b = 0; b < 4; ++b) {
    EXPECT_EQ(words[4 * b], 6u * expected[b]) << "batch " << b;
    EXPECT_EQ(words[4 * b + 1], 1u);
    EXPECT_EQ(words[4 * b + 2], 3u * first);
    EXPECT_EQ(words[4 * b + 3], 0u);
    first += 2 * expected[b];
  }
  EXPECT_EQ(first, 66u);
  // The list: batch 0's triangles, then 1, 2, 3, each in record and triangle order.
  std::vector<uint32_t> list(66);
  std::memcpy(list.data(), lastIndirection.data(), 66 * 4);
  std::vector<uint32_t> want;
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t i = 0; i < 33; ++i)
      if ((rs->mInstances[i].flags & 1u) + ((rs->mInstances[i].flags >> 1) & 1u) * 2 == b) {
        want.push_back(i << 6);
        want.push_back(i << 6 | 1u);
      }
  EXPECT_EQ(list, want);
}

TEST_F(RasterPassesTest, TheResolveAveragesCoveredSamplesAndWritesCoverage) {
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  instance(mesh("square", testing::facing_square(0.5f), material("white", white)), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 0.0f});
  const uint8_t four = uint8_t(ESampleCount::Count4);
  TransientHandle colorMS = pool->acquire_render_texture(2, four, 0, kColorFormat, 1);
  TransientHandle depthMS = pool->acquire_render_texture(2, four, 0, kDepthFormat, 1);
  TransientHandle color = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), kColorFormat, 1);
  TransientHandle coverage =
      pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), uint32_t(ETextureFormat::RG8_UNorm), 1);
  TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
  TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
  ASSERT_TRUE(colorMS.is_valid() && depthMS.is_valid() && color.is_valid() && coverage.is_valid() && draws.is_valid() &&
              indirection.is_valid());
  const float4 black = {0.0f, 0.0f, 0.0f, 1.0f};
  run([&] {
    upload_frame_constants(constants());
    cmdb_clear_render_texture(cmd, colorMS.render_texture(), &black);
    classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer()});
    forward.execute({rs, resources, kSize, kSize, cmd, draws.buffer(), indirection.buffer(), colorMS.render_texture(),
                     depthMS.render_texture()});
    forward.resolve({kSize, kSize, 4, cmd, colorMS.render_texture(), depthMS.render_texture(), color.render_texture(),
                     coverage.render_texture()});
  });
  const ForwardImage image = read_color_depth(color.render_texture(), color.render_texture());
  const std::vector<uint8_t> mask = read_texture(coverage.render_texture(), 2);
  const Pixel centre = project(rs->mCameraSet.camera(CameraSet::kViewCamera), {0.0f, 0.0f, 0.0f});
  const uint32_t c = centre.y * kSize + centre.x;
  EXPECT_NEAR(image.color[c].x, 1.0f, 0.02f);
  EXPECT_EQ(mask[c * 2], 255);
  EXPECT_EQ(mask[c * 2 + 1], 255);
  EXPECT_EQ(mask[0], 0) << "a corner holds no geometry";
  EXPECT_EQ(image.color[0].x, 0.0f);
  // Along the square's edges some pixels are partly covered, and they keep the full colour of their samples.
  uint32_t partial = 0;
  for (uint32_t i = 0; i < kTexels; ++i) {
    if (mask[i * 2] > 0 && mask[i * 2] < 255) {
      ++partial;
      EXPECT_EQ(mask[i * 2 + 1], 0);
      EXPECT_NEAR(image.color[i].x, 1.0f, 0.02f);
    }
  }
  EXPECT_GT(partial, 0u);
  for (TransientHandle* h : {&indirection, &draws, &coverage, &color, &depthMS, &colorMS}) pool->release(*h);
}

TEST_F(RasterPassesTest, AnExhaustedPoolSkipsClassificationWithAnErrorAndEmptiesTheDraws) {
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  instance(mesh("square", testing::facing_square(0.4f), material("white", white)), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 0.0f});
  // A first frame leaves a real draw in the pooled indirect-draw buffer.
  ForwardImage image = render_forward(constants(), false);
  ASSERT_EQ(draw_words()[1], 1u);
  ASSERT_LT(image.depth[(kSize / 2) * kSize + kSize / 2], 1.0f);
  // Every slot of the classification buffer's descriptor (16 bytes + 16 for one group) is taken.
  std::vector<TransientHandle> taken;
  for (uint32_t i = 0; i < TransientPool::kSlots; ++i) taken.push_back(pool->acquire_buffer(32, 4, 0, 0));
  for (const TransientHandle& h : taken) ASSERT_TRUE(h.is_valid());
  {
    testing::CapturingLogger logger;
    image = render_forward(constants(), false);
    EXPECT_TRUE(logger.saw(
        "Classification: no classification buffer from the pool; the pass was skipped and the draws emptied."));
  }
  for (TransientHandle& h : taken) pool->release(h);
  const std::vector<uint32_t> words = draw_words();
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
  for (uint32_t i = 0; i < kTexels; ++i) ASSERT_EQ(image.depth[i], 1.0f) << "nothing was drawn";
}

// A classification that returns early (a shader or a buffer it binds missing) first empties the draws a
// previous frame left in the pooled indirect-draw buffer, so the forward pass draws nothing stale, and
// reports the skip (false, one ERROR).
TEST_F(RasterPassesTest, AClassificationThatReturnsEarlyEmptiesTheDrawsFirst) {
  struct Case {
    const char* what;
    uint32_t missingShader;  // 4: none; the instance buffer is missing instead
    const char* message;
  };
  const Case cases[] = {
      {"count shader", 1, "Classification: its shaders were not created; the pass was skipped."},
      {"write shader", 3, "Classification: its shaders were not created; the pass was skipped."},
      {"instance buffer", 4, "Classification: a buffer it binds is missing; the pass was skipped."},
  };
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  instance(mesh("square", testing::facing_square(0.4f), material("white", white)), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 0.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A first frame leaves a real draw in the pooled indirect-draw buffer.
    ForwardImage image = render_forward(constants(), false);
    ASSERT_EQ(draw_words()[1], 1u);
    ComputeShader* kept = c.missingShader < 4 ? classification.mShaders[c.missingShader] : nullptr;
    GraphicsBuffer* instances = rs->mInstanceBuffer;
    if (c.missingShader < 4) classification.mShaders[c.missingShader] = nullptr;
    else rs->mInstanceBuffer = nullptr;
    {
      testing::CapturingLogger logger(uint8_t(ELogLevel::Error));
      TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
      TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
      ASSERT_TRUE(draws.is_valid() && indirection.is_valid());
      bool classified = true;
      run([&] { classified = classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer()}); });
      EXPECT_FALSE(classified);
      EXPECT_EQ(logger.count(c.message), 1u);
      EXPECT_EQ(logger.messages.size(), 1u);
      lastDraws = read_device(draws.buffer(), 0, 64);
      pool->release(indirection);
      pool->release(draws);
    }
    if (c.missingShader < 4) classification.mShaders[c.missingShader] = kept;
    else rs->mInstanceBuffer = instances;
    for (uint32_t w : draw_words()) EXPECT_EQ(w, 0u);
  }
}

// ---- debug views against their golden images ----

std::string golden_path(EDebugView view) {
  return std::string(QOR_SOURCE_DIR) + "/rendering/passes/testdata/debug_" + debug_view_name(view) + ".png";
}

bool update_goldens() {
  const char* v = std::getenv("QOR_UPDATE_GOLDENS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

TEST_F(RasterPassesTest, EveryDebugViewMatchesItsGoldenImage) {
  // A textured, vertex-coloured box on a ground square: the box's material has albedo, ARM and normal maps,
  // the ground a plain clipped material whose alpha (0.4) fails its cut-off (0.5).
  MaterialAsset textured;
  textured.albedoColor = {1.0f, 0.9f, 0.8f, 1.0f};
  textured.perceptualRoughness = 0.7f;
  textured.metalness = 0.6f;
  textured.albedoTexture = request("2d:4:4", EAssetType::Texture);
  textured.armTexture = request("2d:2:2", EAssetType::Texture);
  textured.normalTexture = request("2d:8:8", EAssetType::Texture);
  MaterialAsset plain;
  plain.albedoColor = {0.3f, 0.5f, 0.7f, 0.4f};
  plain.clipping = EMaterialClipping::On;
  plain.perceptualRoughness = 0.25f;
  const AssetId box = mesh("box", testing::box_mesh(0.5f), material("textured", textured));
  const AssetId ground = mesh("ground", testing::ground_mesh(2.0f), material("plain", plain));
  instance(ground, {0.0f, 0.0f, 0.0f});
  instance(box, {-0.4f, 0.5f, 0.0f}, quaternion_from_axis_y(0.6f));
  instance(box, {1.0f, 0.5f, -0.8f});
  build_and_upload();
  place_camera({1.5f, 2.2f, 3.5f}, {0.2f, 0.4f, 0.0f});

  for (uint32_t v = 0; v < uint32_t(EDebugView::Count); ++v) {
    const EDebugView view = EDebugView(v);
    SCOPED_TRACE(debug_view_name(view));
    const std::vector<uint8_t> pixels = render_debug(v);
    ASSERT_EQ(pixels.size(), kTexels * 4);
    const std::string path = golden_path(view);
    if (update_goldens()) {
      ASSERT_TRUE(write_image_png(path.c_str(), kSize, kSize, 4, pixels.data(), 0)) << path;
      continue;
    }
    int w = 0, h = 0, channels = 0;
    uint8_t* golden = load_image_file(path.c_str(), &w, &h, &channels, 4, alloc());
    ASSERT_NE(golden, nullptr) << "missing golden " << path << " (run with QOR_UPDATE_GOLDENS=1 once)";
    ASSERT_EQ(w, int(kSize));
    ASSERT_EQ(h, int(kSize));
    uint32_t differing = 0;
    int worst = 0;
    for (uint32_t i = 0; i < kTexels * 4; ++i) {
      const int d = std::abs(int(pixels[i]) - int(golden[i]));
      worst = std::max(worst, d);
      differing += d > kGoldenTolerance ? 1u : 0u;
    }
    free_image(golden, alloc());
    EXPECT_EQ(differing, 0u) << "channels off by more than " << kGoldenTolerance << "; worst " << worst;
  }
  // The views differ from each other: each shows its own channel.
  EXPECT_NE(render_debug(uint32_t(EDebugView::Meshlet)), render_debug(uint32_t(EDebugView::Albedo)));
  EXPECT_NE(render_debug(uint32_t(EDebugView::GeoNormalWS)), render_debug(uint32_t(EDebugView::InvGeoNormalWS)));
}

TEST_F(RasterPassesTest, TheMeshletViewColoursEachDrawnRecordAndAViewPastTheListIsMagenta) {
  MaterialAsset white;
  const AssetId square = mesh("square", testing::facing_square(0.4f), material("white", white));
  instance(square, {-1.0f, 0.0f, 0.0f});
  instance(square, {1.0f, 0.0f, 0.0f});
  build_and_upload();
  place_camera({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 0.0f});
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  const Pixel a = project(c, {-1.0f, 0.0f, 0.0f}), b = project(c, {1.0f, 0.0f, 0.0f});
  const std::vector<uint8_t> meshlets = render_debug(uint32_t(EDebugView::Meshlet));
  const uint8_t* pa = &meshlets[(a.y * kSize + a.x) * 4];
  const uint8_t* pb = &meshlets[(b.y * kSize + b.x) * 4];
  EXPECT_GT(int(pa[0]) + pa[1] + pa[2], 0);
  EXPECT_GT(int(pb[0]) + pb[1] + pb[2], 0);
  EXPECT_NE(std::memcmp(pa, pb, 3), 0) << "one meshlet drawn as two records gets two colours";
  const std::vector<uint8_t> past = render_debug(uint32_t(EDebugView::Count));
  const uint8_t* p = &past[(a.y * kSize + a.x) * 4];
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 255);
}

TEST_F(RasterPassesTest, ForwardWithoutAnAccelerationStructureDrawsNothingAndSaysSo) {
  MaterialAsset white;
  white.emission = {1.0f, 1.0f, 1.0f};
  instance(mesh("square", testing::facing_square(0.4f), material("white", white)), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  ASSERT_NE(rs->tlas(), nullptr);
  // The structure list emptied behind the scene's back: the pass must not bind a missing structure.
  Vector<TLAS*> kept = std::move(rs->mAccelerationStructures.mTlases);
  ASSERT_EQ(rs->tlas(), nullptr);
  ForwardImage image;
  {
    testing::CapturingLogger logger;
    image = render_forward(constants(), false);
    EXPECT_TRUE(logger.saw("Assertion failed: i < mSize"));
  }
  rs->mAccelerationStructures.mTlases = std::move(kept);
  for (uint32_t i = 0; i < kTexels; ++i) ASSERT_EQ(image.depth[i], 1.0f);
}

TEST_F(RasterPassesTest, ShadowRaysTracedPerPixelGiveTheImageOfRaysTracedPerFragment) {
  // Two shadow-casting lights from either side: the first light's rays are handed on to the per-pixel pass,
  // the second's are still traced by the fragments.
  box_on_ground();
  directional_light(normalize(float3{-1.0f, -1.2f, -0.4f}), 2.0f);
  build_and_upload();
  const ForwardImage perFragment = render_forward(constants(), false);
  const ForwardImage perPixel = render_forward(constants(), false, {0.0f, 0.0f, 0.0f, 1.0f}, 3);
  uint32_t equal = 0;
  for (uint32_t i = 0; i < kTexels; ++i) {
    ASSERT_EQ(perPixel.depth[i], perFragment.depth[i]) << i;
    const float a[3] = {perFragment.color[i].x, perFragment.color[i].y, perFragment.color[i].z};
    const float b[3] = {perPixel.color[i].x, perPixel.color[i].y, perPixel.color[i].z};
    bool same = true;
    for (uint32_t k = 0; k < 3; ++k) {
      // The sum's order differs, so a channel may round to the neighbouring value of the 10-bit float format.
      ASSERT_NEAR(b[k], a[k], 1e-4f + a[k] / 16.0f) << "texel " << i << " channel " << k;
      same = same && a[k] == b[k];
    }
    equal += same ? 1u : 0u;
  }
  EXPECT_GE(equal, kTexels * 99 / 100);
  // Each light leaves its own shadow on the ground, darker than the ground both lights reach.
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  const Pixel firstShadow = project(c, {1.1f, 0.0f, 0.1f}), secondShadow = project(c, {-1.1f, 0.0f, 0.1f});
  const Pixel bothLit = project(c, {0.0f, 0.0f, 1.4f});
  const float both = luminance(perPixel.at(bothLit.x, bothLit.y));
  EXPECT_LT(luminance(perPixel.at(firstShadow.x, firstShadow.y)), 0.8f * both);
  EXPECT_LT(luminance(perPixel.at(secondShadow.x, secondShadow.y)), 0.8f * both);
  // Nothing was drawn in the sky corner: the per-pixel pass left the cleared colour there.
  EXPECT_EQ(perPixel.depth_at(0, 0), 1.0f);
  EXPECT_EQ(luminance(perPixel.at(0, 0)), 0.0f);
}

TEST_F(RasterPassesTest, AForwardPassGivenPartOfItsShadowRayTargetsDrawsNothingAndSaysSo) {
  box_on_ground();
  for (uint32_t given : {1u, 2u}) {
    testing::CapturingLogger logger;
    const ForwardImage image = render_forward(constants(), false, {0.0f, 0.0f, 0.0f, 1.0f}, given);
    EXPECT_TRUE(logger.saw("Forward: " + std::to_string(given) +
                           " of its three shadow-ray targets were given; the pass was skipped."))
        << given;
    for (uint32_t i = 0; i < kTexels; ++i) ASSERT_EQ(image.depth[i], 1.0f) << given;
  }
}

}  // namespace
}  // namespace qor
