// Tests of the overlay passes on the software driver at 64 x 64, driving them as the sequencer does: a tiny
// scene (splat fields, a voxel light field built from a sparse grid the test writes, a box on the ground)
// built and uploaded, the frame's constants written by the test, targets from a TransientPool; then the
// forward pass for the depth, the splat or light-field pass into the overlay target and the composite. The
// images are judged against the CPU's projection of the splats and the cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assets/image_decoding.h"
#include "assets/testing/voxel_grid_builder.h"
#include "core/half_float.h"
#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/scalar_math.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"
#include "gfx/shader_library.h"
#include "rendering/passes/gaussian_splat_pass.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/light_field_composite_pass.h"
#include "rendering/passes/raster_passes.h"
#include "rendering/passes/testing/pass_scene_test.h"
#include "rendering/passes/testing/raster_test_scene.h"
#include "rendering/passes/voxel_light_field_pass.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RasterMeshSource;
using testing::PassSceneTest;

constexpr uint32_t kSize = testing::kPassSceneSize;
constexpr uint32_t kTexels = kSize * kSize;
constexpr uint32_t kColorFormat = uint32_t(ETextureFormat::R11G11B10_Float);
constexpr uint32_t kDepthFormat = uint32_t(ETextureFormat::D32_Float);
constexpr uint32_t kOverlayFormat = uint32_t(ETextureFormat::RGBA16_Float);
constexpr float kShDc = 0.2820948f;

Allocator* alloc() { return memory_globals::get_system_allocator(); }

// Where the CPU projects a world point with the view camera: continuous pixel coordinates (row 0 at the top;
// pixel (x, y) covers [x, x + 1) x [y, y + 1)).
float2 project(const GPUCamera& c, float3 world) {
  const float3x3 r = quaternion_to_float3x3(c.rotation());
  const float3 d = world - c.get_position();
  const float3 view = {dot(d, r.rows[0]), dot(d, r.rows[1]), dot(d, r.rows[2])};
  const float t = std::tan(c.fov() / 2.0f);
  const float ndcX = view.x / (-view.z * t), ndcY = view.y / (-view.z * t);
  return {(ndcX * 0.5f + 0.5f) * kSize, (0.5f - ndcY * 0.5f) * kSize};
}

// A splat of one colour (its base colour 0.2820948 c + 0.5 is `color`), round, of radius `scale`.
GaussianSplat splat(float3 position, float3 color, float opacity, float scale) {
  GaussianSplat s;
  s.position = position;
  s.scale = {scale, scale, scale};
  s.opacity = opacity;
  const float c[3] = {color.x, color.y, color.z};
  for (int k = 0; k < 3; ++k) s.sh[0][k] = float_to_half((c[k] - 0.5f) / kShDc);
  return s;
}

struct Image {
  std::vector<float4> texels;
  float4 at(uint32_t x, uint32_t y) const { return texels[y * kSize + x]; }
  float4 at(float2 p) const {
    return at(uint32_t(std::min(std::max(p.x, 0.0f), float(kSize - 1))),
              uint32_t(std::min(std::max(p.y, 0.0f), float(kSize - 1))));
  }
};

class OverlayPassesTest : public PassSceneTest {
 protected:
  void SetUp() override {
    PassSceneTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(classification.init(device));
    ASSERT_TRUE(forward.init(device));
    ASSERT_TRUE(splats.init(device, ETextureFormat::RGBA16_Float, ETextureFormat::D32_Float));
    ASSERT_TRUE(lightField.init(device));
    ASSERT_TRUE(composite.init(device));
  }
  void TearDown() override {
    classification.release_shaders();
    forward.release_shaders();
    splats.release_shaders();
    lightField.release_shaders();
    composite.release_shaders();
    PassSceneTest::TearDown();
  }

  const GPUCamera& camera() { return rs->mCameraSet.camera(CameraSet::kViewCamera); }

  // A box of half-size 0.5 standing on a ground square at the origin, lit from above.
  void box_on_ground() {
    MaterialAsset grey;
    grey.albedoColor = {0.8f, 0.8f, 0.8f, 1.0f};
    testing::raster_materials()["grey"] = grey;
    const AssetId m = request("grey", EAssetType::Material);
    RasterMeshSource box = testing::box_mesh(0.5f), ground = testing::ground_mesh(3.0f);
    box.material = ground.material = m;
    testing::raster_meshes()["box"] = box;
    testing::raster_meshes()["ground"] = ground;
    for (const char* name : {"ground", "box"}) {
      InstanceNode* n = new_object<InstanceNode>(alloc());
      n->meshAsset = request(name, EAssetType::Mesh);
      n->position = std::string(name) == "box" ? float3{0.0f, 0.5f, 0.0f} : float3{0.0f, 0.0f, 0.0f};
      ASSERT_TRUE(scene->add_instance(n));
    }
    LightNode* light = new_object<LightNode>(alloc());
    light->asset.type = ELightType::Directional;
    light->asset.data.directional.direction = normalize(float3{0.3f, -1.0f, -0.4f});
    light->asset.intensity = 2.0f;
    ASSERT_TRUE(scene->add_light(light));
  }
  LightFieldNode* splat_field(const std::string& name, const std::vector<GaussianSplat>& list) {
    testing::splat_sources()[name] = list;
    LightFieldNode* n = new_object<LightFieldNode>(alloc());
    n->asset.type = ELightFieldType::GaussianField;
    n->asset.uri = request(name, EAssetType::GaussianField);
    EXPECT_TRUE(scene->add_light_field(n));
    return n;
  }
  // A voxel light field of the sparse grid `grid` (moved into the asset database as an octree).
  LightFieldNode* voxel_field(const SparseGrid& grid) {
    const AssetId id = request("octree:1:0", EAssetType::SparseGrid);
    AssetInfo* info = const_cast<AssetInfo*>(AssetDB::get()->get_asset_info(id));
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return nullptr;
    EAssetResult result = EAssetResult::AssetWrongState;
    VoxelOctree* octree = build_voxel_octree(grid, testing::db_alloc(), &result);
    EXPECT_NE(octree, nullptr);
    if (octree == nullptr) return nullptr;
    EXPECT_TRUE(repack_octree_nodes(*octree));
    delete_object(testing::db_alloc(), static_cast<VoxelOctree*>(info->payload.data));
    info->payload.data = octree;
    LightFieldNode* n = new_object<LightFieldNode>(alloc());
    n->asset.type = ELightFieldType::SparseGrid;
    n->asset.uri = id;
    EXPECT_TRUE(scene->add_light_field(n));
    return n;
  }
  // An empty scene instance in place of the current one (the rendering scene is rebuilt from it next).
  void fresh_scene() {
    rs->clear();
    delete_object(alloc(), scene);
    scene = new_object<SceneInstance>(alloc(), alloc());
  }

  GlobalConstants constants() const {
    GlobalConstants g;
    g.cameraSlot = rs->mCameraSet.scene_camera_count();
    g.lightCount = rs->mSceneLights.light_count();
    g.entityCount = rs->entity_count();
    g.instanceCount = rs->instance_count();
    g.envMapIndex = -1;
    g.exposureScale = 1.0f;
    g.width = g.height = float(kSize);
    g.invWidth = g.invHeight = 1.0f / float(kSize);
    return g;
  }

  // One frame: the colour target cleared to `background`, the forward pass when the scene has instances, then
  // the splats (or else the light field) into the overlay target and the composite. Keeps the overlay target
  // (premultiplied colour, opacity) and the composited colour (opacity 1).
  struct Frame {
    bool drawn = false;
    Image overlay, color;
  };
  Frame render(float3 background = {0.1f, 0.1f, 0.1f}) {
    Frame frame;
    TransientHandle color = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), kColorFormat, 1);
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    TransientHandle overlay = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), kOverlayFormat, 1);
    TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
    TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
    const bool ok = color.is_valid() && depth.is_valid() && overlay.is_valid() && draws.is_valid() && indirection.is_valid();
    EXPECT_TRUE(ok);
    if (ok) {
      run([&] {
        const GlobalConstants g = constants();
        set_constant_buffer_data(resources->mGlobalConstants, &g, sizeof(g));
        cmdb_upload_constant_buffer(cmd, resources->mGlobalConstants);
        rs->mCameraSet.upload_view(cmd);
        const float4 clearColor = {background.x, background.y, background.z, 1.0f};
        cmdb_clear_render_texture(cmd, color.render_texture(), &clearColor);
        cmdb_clear_depth(cmd, depth.render_texture(), 1.0f);
        if (rs->instance_count() != 0) {
          classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer()});
          forward.execute({rs, resources, kSize, kSize, cmd, draws.buffer(), indirection.buffer(), color.render_texture(),
                           depth.render_texture()});
        }
        const float4 transparent = {0.0f, 0.0f, 0.0f, 0.0f};
        cmdb_clear_render_texture(cmd, overlay.render_texture(), &transparent);
        const OverlayContext o = {rs, resources, pool, kSize, kSize, cmd, overlay.render_texture(), depth.render_texture()};
        frame.drawn = splats.execute(o) == EOverlayResult::Drawn;
        if (!frame.drawn) frame.drawn = lightField.execute(o) == EOverlayResult::Drawn;
        CompositeContext c;
        c.width = c.height = kSize;
        c.overlayDrawn = frame.drawn ? 1 : 0;
        c.cmd = cmd;
        c.colorTarget = color.render_texture();
        c.overlayTarget = overlay.render_texture();
        composite.execute(c);
      });
      const std::vector<uint8_t> o = read_texture(overlay.render_texture(), 8), c = read_texture(color.render_texture(), 4);
      frame.overlay.texels.resize(kTexels);
      frame.color.texels.resize(kTexels);
      for (uint32_t i = 0; i < kTexels; ++i) {
        uint16_t h[4];
        std::memcpy(h, &o[i * 8], 8);
        frame.overlay.texels[i] = {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
        uint32_t packed;
        std::memcpy(&packed, &c[i * 4], 4);
        const float3 rgb = unpack_r11g11b10(packed);
        frame.color.texels[i] = {rgb.x, rgb.y, rgb.z, 1.0f};
      }
      dump(frame);
    }
    for (TransientHandle* h : {&indirection, &draws, &overlay, &depth, &color}) pool->release(*h);
    return frame;
  }

  // With QOR_OVERLAY_DUMP_DIR set, the composited colour of each frame is written there as a PNG (clamped,
  // sRGB-encoded), for a person to look at.
  void dump(const Frame& frame) {
    const char* dir = std::getenv("QOR_OVERLAY_DUMP_DIR");
    if (dir == nullptr) return;
    std::vector<uint8_t> px(kTexels * 4);
    for (uint32_t i = 0; i < kTexels; ++i) {
      const float c[3] = {frame.color.texels[i].x, frame.color.texels[i].y, frame.color.texels[i].z};
      for (uint32_t k = 0; k < 3; ++k) {
        const float v = std::min(std::max(c[k], 0.0f), 1.0f);
        px[i * 4 + k] = uint8_t((v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f) * 255.0f + 0.5f);
      }
      px[i * 4 + 3] = 255;
    }
    const std::string path = std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(dumps++) + ".png";
    EXPECT_TRUE(write_image_png(path.c_str(), kSize, kSize, 4, px.data(), 0));
  }

  ClassificationPass classification{nullptr};
  ForwardPass forward{nullptr};
  GaussianSplatPass splats{nullptr};
  VoxelLightFieldPass lightField{nullptr};
  LightFieldCompositePass composite{nullptr};
  uint32_t dumps = 0;
};

// The brightest texel (by opacity) within `radius` texels of p.
float2 peak_near(const Image& image, float2 p, int radius) {
  float best = -1.0f;
  float2 at = p;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const int x = int(p.x) + dx, y = int(p.y) + dy;
      if (x < 0 || y < 0 || x >= int(kSize) || y >= int(kSize)) continue;
      const float a = image.at(uint32_t(x), uint32_t(y)).w;
      if (a > best) best = a, at = {float(x) + 0.5f, float(y) + 0.5f};
    }
  return at;
}

TEST_F(OverlayPassesTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(OverlayPassesTest, SplatsAppearWhereTheCpuProjectsThemWithTheirColour) {
  struct Case {
    float3 position;
    float3 color;
    float opacity;
  };
  const Case cases[] = {
      {{-1.0f, 0.6f, 0.0f}, {1.0f, 0.1f, 0.1f}, 0.9f},
      {{1.0f, 0.2f, 0.5f}, {0.1f, 0.9f, 0.2f}, 0.6f},
      {{0.2f, 1.2f, -1.0f}, {0.2f, 0.3f, 1.0f}, 0.95f},
  };
  std::vector<GaussianSplat> list;
  for (const Case& c : cases) list.push_back(splat(c.position, c.color, c.opacity, 0.06f));
  splat_field("three", list);
  build_and_upload();
  ASSERT_EQ(rs->mSplatFields.splat_count(), 3u);
  const Frame frame = render();
  ASSERT_TRUE(frame.drawn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position.x);
    const float2 expected = project(camera(), c.position);
    const float2 peak = peak_near(frame.overlay, expected, 3);
    EXPECT_NEAR(peak.x, expected.x, 1.0f);
    EXPECT_NEAR(peak.y, expected.y, 1.0f);
    // At its centre the splat is nearly its full opacity (one pixel is a small part of its footprint), and
    // the overlay holds its colour premultiplied by that opacity.
    const float4 o = frame.overlay.at(expected);
    EXPECT_NEAR(o.w, c.opacity, 0.12f);
    EXPECT_NEAR(o.x / o.w, c.color.x, 0.03f);
    EXPECT_NEAR(o.y / o.w, c.color.y, 0.03f);
    EXPECT_NEAR(o.z / o.w, c.color.z, 0.03f);
    // The composite puts it over the background.
    const float4 out = frame.color.at(expected);
    EXPECT_NEAR(out.x, o.x + 0.1f * (1.0f - o.w), 0.03f);
    EXPECT_NEAR(out.y, o.y + 0.1f * (1.0f - o.w), 0.03f);
  }
  // Far from every splat the overlay is empty and the colour is the background.
  const float4 empty = frame.overlay.at(2, 62);
  EXPECT_EQ(empty.w, 0.0f);
  EXPECT_NEAR(frame.color.at(2, 62).x, 0.1f, 0.01f);
}

TEST_F(OverlayPassesTest, NearerSplatsCoverFartherOnesWhateverTheirOrderInTheField) {
  // A red splat in front of a green one on the same line of sight, both 0.8 opaque and wide enough to be
  // nearly flat over the centre pixel: under blending gives red x 0.8 + green x 0.8 x (1 - 0.8).
  const float3 eye = camera().get_position(), target = {0.0f, 0.3f, 0.0f};
  const float3 near = eye + (target - eye) * 0.5f, far = eye + (target - eye) * 0.8f;
  for (bool farFirst : {true, false}) {
    SCOPED_TRACE(farFirst);
    const GaussianSplat red = splat(near, {1.0f, 0.0f, 0.0f}, 0.8f, 0.3f);
    const GaussianSplat green = splat(far, {0.0f, 1.0f, 0.0f}, 0.8f, 0.5f);
    fresh_scene();
    splat_field(farFirst ? "far first" : "near first", farFirst ? std::vector<GaussianSplat>{green, red}
                                                               : std::vector<GaussianSplat>{red, green});
    build_and_upload();
    const Frame frame = render();
    ASSERT_TRUE(frame.drawn);
    const float4 o = frame.overlay.at(project(camera(), near));
    EXPECT_NEAR(o.x, 0.8f, 0.03f);
    EXPECT_NEAR(o.y, 0.16f, 0.03f);
    EXPECT_NEAR(o.z, 0.0f, 0.01f);
    EXPECT_NEAR(o.w, 0.96f, 0.03f);
  }
}

TEST_F(OverlayPassesTest, ASplatBehindTheBoxIsHiddenByDepthAndOneInFrontIsNot) {
  box_on_ground();
  // Both on the line of sight through the box's centre: one inside the box (behind its front face), one
  // between the camera and the box.
  const float3 eye = camera().get_position(), centre = {0.0f, 0.5f, 0.0f};
  const float3 behind = centre + normalize(centre - eye) * 0.2f;
  const float3 front = eye + (centre - eye) * 0.6f;
  struct Case {
    const char* what;
    float3 position;
    bool visible;
  };
  for (const Case& c : {Case{"behind the front face", behind, false}, Case{"in front of the box", front, true}}) {
    SCOPED_TRACE(c.what);
    fresh_scene();
    box_on_ground();
    splat_field(c.what, {splat(c.position, {1.0f, 0.0f, 1.0f}, 0.9f, 0.05f)});
    build_and_upload();
    const Frame frame = render();
    ASSERT_TRUE(frame.drawn);
    const float2 p = project(camera(), c.position);
    const float4 o = frame.overlay.at(p);
    if (c.visible) {
      EXPECT_GT(o.w, 0.7f);
      EXPECT_GT(frame.color.at(p).x, 0.6f);
    } else {
      EXPECT_EQ(o.w, 0.0f);
      float peak = 0.0f;
      for (const float4& t : frame.overlay.texels) peak = std::max(peak, t.w);
      EXPECT_EQ(peak, 0.0f);
    }
  }
}

TEST_F(OverlayPassesTest, TheVoxelLightFieldShowsOverTheBoxWhereItsCellsAre) {
  box_on_ground();
  // A grid whose root cube (edge 2) is centred at (-0.5, 1, 0.5); only the octant at its low x, low y,
  // high z corner holds a cell, left of the box and in front of it: dense (every corner value 30, so the
  // de-quantised density is 30 per unit) and blue (its SH DC gives colour (0, 0, 1)).
  SparseGrid grid(alloc());
  grid.mExtent = 2.0f;
  grid.mCenter = {-0.5f, 1.0f, 0.5f};
  testing::fill_grid(grid, {{0, 0, 1, 1}}, 0, [](uint32_t) { return 30.0f; },
                     [](uint32_t, uint32_t) { return float3(-0.5f / kShDc, -0.5f / kShDc, 0.5f / kShDc); });
  ASSERT_NE(voxel_field(grid), nullptr);
  build_and_upload();
  ASSERT_TRUE(rs->mVoxelLightField.is_present());
  const Frame frame = render();
  ASSERT_TRUE(frame.drawn);
  // The occupied cell spans x in [-1.5, -0.5], y in [0, 1], z in [0.5, 1.5]; its centre is seen through it.
  const float2 inside = project(camera(), {-1.0f, 0.5f, 1.0f});
  const float4 o = frame.overlay.at(inside);
  EXPECT_GT(o.w, 0.9f);
  EXPECT_NEAR(o.x, 0.0f, 0.02f);
  EXPECT_NEAR(o.y, 0.0f, 0.02f);
  EXPECT_GT(o.z, 0.85f);
  EXPECT_GT(frame.color.at(inside).z, 0.85f);
  // An empty octant (high x, high y, low z): nothing there.
  const float2 empty = project(camera(), {0.0f, 1.5f, 0.0f});
  EXPECT_EQ(frame.overlay.at(empty).w, 0.0f);
  // The box, not behind any cell, keeps its own colour.
  const float2 box = project(camera(), {0.2f, 0.5f, 0.5f});
  EXPECT_EQ(frame.overlay.at(box).w, 0.0f);
}

// A root cube of 1 cm seen from 1.1 km through a narrow lens (7e-5 radians, about the narrowest the camera
// record's half float holds): there the march's step (1/256 of the cube) is below half a float unit of the
// distance, so a march that only adds it never moves. The frame finishes, and the one occupied octant (low x,
// low y, high z: the lower left quarter of the cube's square on screen) shows where it is.
TEST_F(OverlayPassesTest, ATinyVoxelFieldFarAwayIsMarchedToTheEnd) {
  SparseGrid grid(alloc());
  grid.mExtent = 0.01f;
  grid.mCenter = {0.0f, 0.0f, 0.0f};
  testing::fill_grid(grid, {{0, 0, 1, 1}}, 0, [](uint32_t) { return 5000.0f; },
                     [](uint32_t, uint32_t) { return float3(-0.5f / kShDc, -0.5f / kShDc, 0.5f / kShDc); });
  ASSERT_NE(voxel_field(grid), nullptr);
  build_and_upload();
  ASSERT_TRUE(rs->mVoxelLightField.is_present());
  place_camera({0.0f, 0.0f, 1100.0f}, {0.0f, 0.0f, 0.0f});
  GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  c.set_fov(7e-5f);
  c.set_near_far({1.0f, 2000.0f});
  c.set_depth_params(depth_buffer_params(1.0f, 2000.0f));
  c.update_matrices();
  const Frame frame = render();
  ASSERT_TRUE(frame.drawn);
  // The cube's square is about 8 pixels wide around the centre; its octants about 4.
  const float2 low = project(camera(), {-0.005f, -0.005f, 0.005f}), high = project(camera(), {0.005f, 0.005f, 0.005f});
  EXPECT_GT(high.x - low.x, 7.0f);
  EXPECT_LT(high.x - low.x, 10.0f);
  const float2 occupied = project(camera(), {-0.0025f, -0.0025f, 0.0025f});
  const float4 o = frame.overlay.at(occupied);
  EXPECT_GT(o.w, 0.9f);
  EXPECT_GT(o.z, 0.85f);
  // The empty upper right quarter of the cube and the sky around it hold nothing.
  EXPECT_EQ(frame.overlay.at(project(camera(), {0.0025f, 0.0025f, 0.0f})).w, 0.0f);
  EXPECT_EQ(frame.overlay.at(4, 4).w, 0.0f);
  EXPECT_EQ(frame.overlay.at(60, 60).w, 0.0f);
}

TEST_F(OverlayPassesTest, SplatsWinOverTheVoxelLightFieldAndAnEmptySceneComposesNothing) {
  SparseGrid grid(alloc());
  grid.mExtent = 2.0f;
  grid.mCenter = {0.0f, 0.5f, 0.0f};
  testing::fill_grid(grid, {{0, 0, 0, 1}, {1, 1, 1, 1}}, 0, [](uint32_t) { return 30.0f; },
                     [](uint32_t, uint32_t) { return float3(0.0f); });
  ASSERT_NE(voxel_field(grid), nullptr);
  build_and_upload();
  Frame frame = render();
  ASSERT_TRUE(frame.drawn);
  float lightFieldPeak = 0.0f;
  for (const float4& t : frame.overlay.texels) lightFieldPeak = std::max(lightFieldPeak, t.w);
  EXPECT_GT(lightFieldPeak, 0.9f);

  splat_field("one", {splat({2.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 0.0f}, 0.9f, 0.05f)});
  build_and_upload();
  frame = render();
  ASSERT_TRUE(frame.drawn);
  // Only the splat is in the overlay.
  uint32_t covered = 0;
  for (const float4& t : frame.overlay.texels) covered += t.w > 0.0f ? 1u : 0u;
  EXPECT_GT(covered, 0u);
  EXPECT_LT(covered, 40u);

  fresh_scene();
  build_and_upload();
  frame = render({0.25f, 0.5f, 0.125f});
  EXPECT_FALSE(frame.drawn);
  for (const float4& t : frame.color.texels) {
    EXPECT_NEAR(t.x, 0.25f, 0.01f);
    EXPECT_NEAR(t.y, 0.5f, 0.01f);
    EXPECT_NEAR(t.z, 0.125f, 0.01f);
  }
}

// A long thin splat (0.4 along its x axis, 0.03 across) lies along the world's x axis on screen; its light
// field's rotation (a quarter turn about z) and scale (2 along the field's x) turn and stretch it. Scale comes
// before rotation: scaled by 2 along x, then turned an eighth about z, it points up and to the right at 45
// degrees (the other order would tilt it down to the right).
TEST_F(OverlayPassesTest, TheLightFieldsRotationAndScaleTurnTheSplatsFootprint) {
  struct Case {
    const char* what;
    quaternion rotation;
    float3 scale;
    float lengthRatio;   // the long extent over the untransformed splat's
    float angleDegrees;  // of the footprint's long axis on screen, counter-clockwise from the right
  };
  const float h = std::sqrt(0.5f), e = std::sin(0.3926991f), ec = std::cos(0.3926991f);
  const Case cases[] = {
      {"as it is", {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 1.0f, 0.0f},
      {"a quarter turn about z", {0.0f, 0.0f, h, h}, {1.0f, 1.0f, 1.0f}, 1.0f, 90.0f},
      {"twice as long", {0.0f, 0.0f, 0.0f, 1.0f}, {2.0f, 1.0f, 1.0f}, 2.0f, 0.0f},
      {"twice as long, then an eighth turn", {0.0f, 0.0f, e, ec}, {2.0f, 1.0f, 1.0f}, 0.0f, 45.0f},
  };
  float baseLength = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_scene();
    GaussianSplat s = splat({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.95f, 0.03f);
    s.scale = {0.4f, 0.03f, 0.03f};
    LightFieldNode* field = splat_field(c.what, {s});
    field->asset.position = {0.0f, 0.8f, 0.0f};
    field->asset.rotation = c.rotation;
    field->asset.scale = c.scale;
    build_and_upload();
    const Frame frame = render();
    ASSERT_TRUE(frame.drawn);
    // Extents (in texels) of the footprint where its opacity passes 0.3.
    int minX = kSize, maxX = -1, minY = kSize, maxY = -1;
    for (uint32_t y = 0; y < kSize; ++y)
      for (uint32_t x = 0; x < kSize; ++x)
        if (frame.overlay.at(x, y).w > 0.3f) {
          minX = std::min(minX, int(x)), maxX = std::max(maxX, int(x));
          minY = std::min(minY, int(y)), maxY = std::max(maxY, int(y));
        }
    ASSERT_GE(maxX, 0);
    const float width = float(maxX - minX + 1), height = float(maxY - minY + 1);
    // The long axis from the opacity-weighted second moments (screen y grows downwards).
    double sum = 0, mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
    for (uint32_t y = 0; y < kSize; ++y)
      for (uint32_t x = 0; x < kSize; ++x) {
        const double a = frame.overlay.at(x, y).w;
        sum += a, mx += a * x, my += a * y, xx += a * x * x, yy += a * y * y, xy += a * x * y;
      }
    mx /= sum, my /= sum;
    const double cxx = xx / sum - mx * mx, cyy = yy / sum - my * my, cxy = xy / sum - mx * my;
    const double angle = -0.5 * std::atan2(2.0 * cxy, cxx - cyy) * 180.0 / 3.14159265358979;
    const double folded = std::fmod(angle + 180.0, 180.0);  // an axis: angles modulo 180
    EXPECT_LT(std::min(std::fabs(folded - c.angleDegrees), 180.0 - std::fabs(folded - c.angleDegrees)), 12.0) << angle;
    if (c.angleDegrees == 0.0f) {
      EXPECT_GT(width, 3.0f * height);
    } else if (c.angleDegrees == 90.0f) {
      EXPECT_GT(height, 3.0f * width);
    }
    const float length = std::max(width, height);
    if (baseLength == 0.0f) baseLength = length;
    if (c.lengthRatio != 0.0f) EXPECT_NEAR(length / baseLength, c.lengthRatio, 0.25f * c.lengthRatio);
    // The centre stays where the field puts it.
    const float2 centre = project(camera(), field->asset.position);
    EXPECT_GT(frame.overlay.at(centre).w, 0.5f);
  }
}

TEST_F(OverlayPassesTest, MissingInputsAreRefusedWithAnError) {
  splat_field("one", {splat({0.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.9f, 0.1f)});
  build_and_upload();
  TransientHandle overlay = pool->acquire_render_texture(2, 0, uint8_t(ETextureUsage::UAV), kOverlayFormat, 1);
  TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
  ASSERT_TRUE(overlay.is_valid() && depth.is_valid());
  struct Case {
    const char* what;
    OverlayContext context;
    const char* message;
  };
  const OverlayContext whole = {rs, resources, pool, kSize, kSize, cmd, overlay.render_texture(), depth.render_texture()};
  OverlayContext noPool = whole, noDepth = whole, noPixels = whole;
  noPool.pool = nullptr;
  noDepth.depthTarget = nullptr;
  noPixels.width = 0;
  const Case cases[] = {
      {"no pool", noPool, "GaussianSplatPass: the context lacks its resources, pool, command buffer or targets."},
      {"no depth target", noDepth, "GaussianSplatPass: the context lacks its resources, pool, command buffer or targets."},
      {"no pixels", noPixels, "GaussianSplatPass: a 0x64 view has no pixels; the splats were not drawn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EOverlayResult result = EOverlayResult::Drawn;
    run([&] { result = splats.execute(c.context); });
    EXPECT_EQ(result, EOverlayResult::Failed);
    EXPECT_TRUE(logger.saw(c.message));
  }
  // A coverage composite without its background target.
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    CompositeContext c;
    c.width = c.height = kSize;
    c.cmd = cmd;
    c.colorTarget = overlay.render_texture();
    c.overlayTarget = overlay.render_texture();
    c.coverageTarget = depth.render_texture();
    run([&] { composite.execute(c); });
    EXPECT_TRUE(logger.saw("LightFieldCompositePass: the context lacks its command buffer or a target; nothing was composited."));
  }
  pool->release(depth);
  pool->release(overlay);
  // Every buffer went back to the pool.
  for (const auto& entry : pool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u);
}

}  // namespace
}  // namespace qor
