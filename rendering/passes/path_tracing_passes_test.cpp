// Tests of the path-tracing passes on the software driver at 64 x 64, driving them directly as the sequencer
// does: a tiny scene built and uploaded, the global constants written by the test, targets from a
// TransientPool; the fast path tracer (classification, visibility, background, indirect and direct lighting)
// and the reference path tracer, read back. The images are judged by properties: every pixel finite, lit
// ground brighter than shadowed ground, the reference tracer's depth equal to the rasterised depth, and a
// white furnace (a white diffuse sphere in a uniform environment of radiance 1) that stays at 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"
#include "gfx/shader_library.h"
#include "rendering/passes/fpt_pass.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/raster_passes.h"
#include "rendering/passes/reference_pt_pass.h"
#include "rendering/passes/testing/pass_scene_test.h"
#include "rendering/passes/testing/raster_test_scene.h"
#include "rendering/passes/visibility_pass.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

using testing::RasterMeshSource;
using testing::PassSceneTest;

// Frame side taken from the shared pass-scene fixture; every target the passes acquire and every
// readback index in these tests assumes a kSize x kSize frame.
constexpr uint32_t kSize = testing::kPassSceneSize;
// Pixel count of one frame, 4096 at 64 x 64; the depth test's limits are fractions of it: at least
// a quarter (1024) covered by geometry, at most a hundredth (40) differing.
constexpr uint32_t kTexels = kSize * kSize;
constexpr uint32_t kColorFormat = uint32_t(ETextureFormat::R11G11B10_Float);
constexpr uint32_t kDepthFormat = uint32_t(ETextureFormat::D32_Float);
constexpr uint8_t kStorage = uint8_t(ETextureUsage::UAV);
// The white furnace's tolerance: every sphere pixel within 2% of 1 (the colour target's 11-bit floats hold
// 1 exactly; the rest is room for the FGD table's interpolation).
constexpr float kFurnaceTolerance = 0.02f;

Allocator* alloc() { return memory_globals::get_system_allocator(); }

// Rec. 709 luma weights on linear RGB; a grey of 1 in every channel gives exactly 1, the value the
// furnace test expects.
float luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

using Image = testing::ColorDepthImage;

struct Pixel {
  uint32_t x, y;
};
// Maps a world point to the pixel the view camera shows it at. The offset from the camera is
// turned into view space by the rows of the camera's rotation, divided by the depth along -z and
// by tan(fov / 2), then taken from [-1, 1] to [0, kSize] with y flipped. One fov serves both axes
// because the frame is square. Example: view.x equal to half of -view.z * t gives ndcX 0.5, column
// (0.75 * 64) = 48. Nothing is clamped, so the point must be in front of the camera and inside the
// frame.
Pixel project(const GPUCamera& c, float3 world) {
  const float3x3 r = quaternion_to_float3x3(c.rotation());
  const float3 d = world - c.get_position();
  const float3 view = {dot(d, r.rows[0]), dot(d, r.rows[1]), dot(d, r.rows[2])};
  const float t = std::tan(c.fov() / 2.0f);
  const float ndcX = view.x / (-view.z * t), ndcY = view.y / (-view.z * t);
  return {uint32_t((ndcX * 0.5f + 0.5f) * kSize), uint32_t((0.5f - ndcY * 0.5f) * kSize)};
}

class PathTracingPassesTest : public PassSceneTest {
 protected:
  // Stops when the base set-up skipped or failed, so no pass initialises without a device; each
  // init is asserted, ending the test at the first pass that cannot create its shaders.
  void SetUp() override {
    PassSceneTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(classification.init(device));
    ASSERT_TRUE(forward.init(device));
    ASSERT_TRUE(background.init(device, ETextureFormat::R11G11B10_Float, ETextureFormat::D32_Float));
    ASSERT_TRUE(visibility.init(device));
    ASSERT_TRUE(fpt.init(device));
    ASSERT_TRUE(reference.init(device));
  }
  // Runs after a set-up that stopped early too, so passes that never initialised are released as
  // well, before the base class tears down.
  void TearDown() override {
    classification.release_shaders();
    forward.release_shaders();
    background.release_shaders();
    visibility.release_shaders();
    fpt.release_shaders();
    reference.release_shaders();
    PassSceneTest::TearDown();
  }

  // Adds one environment map whose texture is the IBL asset `ibl`, with multiplier 1 so its
  // radiance is used unscaled; a failed add is a non-fatal test failure.
  void environment_map(const char* ibl) {
    EnvironmentMapNode* n = new_object<EnvironmentMapNode>(alloc());
    n->asset.texture = request(ibl, EAssetType::Ibl);
    n->asset.multiplier = 1.0f;
    EXPECT_TRUE(scene->add_environment_map(n));
  }
  // Global constants as the sequencer writes them for this scene: counts read from the uploaded
  // rendering scene, the camera slot set to the number of scene cameras, and the frame's size and
  // reciprocals. envMap stays -1 unless a test names a map; the furnace passes 0 for the one map
  // it adds.
  GlobalConstants constants(int32_t envMap = -1) const {
    GlobalConstants g;
    g.cameraSlot = rs->mCameraSet.scene_camera_count();
    g.lightCount = rs->mSceneLights.light_count();
    g.entityCount = rs->entity_count();
    g.instanceCount = rs->instance_count();
    g.envMapIndex = envMap;
    g.width = float(kSize);
    g.height = float(kSize);
    g.invWidth = 1.0f / float(kSize);
    g.invHeight = 1.0f / float(kSize);
    return g;
  }
  // Recorded inside run before any pass. The view camera's sample count is set before upload_view,
  // so the uploaded camera carries it. The global constants are written to the buffer and then
  // uploaded on the command buffer.
  void upload_frame(const GlobalConstants& g, uint32_t spp) {
    rs->mCameraSet.camera(CameraSet::kViewCamera).set_spp(uint16_t(spp));
    set_constant_buffer_data(resources->mGlobalConstants, &g, sizeof(g));
    cmdb_upload_constant_buffer(cmd, resources->mGlobalConstants);
    rs->mCameraSet.upload_view(cmd);
  }

  // One fast-path-tracer frame as the sequencer's single-sampled mode records it.
  Image render_fpt(const GlobalConstants& g, uint32_t spp) {
    // One frame's transients: the draw list and per-instance indirection that classification
    // fills, and the targets that visibility and the tracer write.
    TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
    TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
    TransientHandle gbuffer0 = pool->acquire_render_texture(2, 0, kStorage, uint32_t(ETextureFormat::RG32_UInt), 1);
    TransientHandle color = pool->acquire_render_texture(2, 0, kStorage, kColorFormat, 1);
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    TransientHandle vbuffer = pool->acquire_render_texture(2, 0, kStorage, uint32_t(ETextureFormat::R32_UInt), 1);
    TransientHandle gbuffer1 = pool->acquire_render_texture(2, 0, kStorage, uint32_t(ETextureFormat::R32_UInt), 1);
    Image image;
    // All seven must exist. If any is missing the image stays empty, the caller's empty check
    // stops the test, and the handles are still returned below.
    const bool ok = draws.is_valid() && indirection.is_valid() && gbuffer0.is_valid() && color.is_valid() &&
                    depth.is_valid() && vbuffer.is_valid() && gbuffer1.is_valid();
    EXPECT_TRUE(ok);
    if (ok) {
      run([&] {
        upload_frame(g, spp);
        // Recorded in dependency order. Classification writes the draws and indirection that
        // visibility reads; visibility fills the visibility buffer, both G-buffers and depth; the
        // background fills the colour target against that depth; then the indirect and direct
        // passes add their light into the same colour target.
        classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer()});
        visibility.execute({rs, resources, kSize, kSize, cmd, draws.buffer(), indirection.buffer(),
                            vbuffer.render_texture(), gbuffer0.render_texture(), gbuffer1.render_texture(),
                            depth.render_texture()});
        background.execute({rs, resources, kSize, kSize, cmd, color.render_texture(), depth.render_texture()});
        FPTContext f;
        f.pool = pool;
        f.scene = rs;
        f.resources = resources;
        f.cmd = cmd;
        f.width = kSize;
        f.height = kSize;
        f.samplesPerPixel = spp;
        f.visibilityBuffer = vbuffer.render_texture();
        f.gbuffer0 = gbuffer0.render_texture();
        f.gbuffer1 = gbuffer1.render_texture();
        f.depthTarget = depth.render_texture();
        f.colorTarget = color.render_texture();
        fpt.FPTIndirectPass(f);
        fpt.FPTDirectPass(f);
      });
      image = read_color_depth(color.render_texture(), depth.render_texture());
    }
    // Every handle is released, also when acquisition failed, in the reverse order of acquisition.
    for (TransientHandle* h : {&gbuffer1, &vbuffer, &depth, &color, &gbuffer0, &indirection, &draws}) pool->release(*h);
    return image;
  }

  // One reference frame: the traced colour and the copied depth.
  Image render_reference(const GlobalConstants& g, uint32_t spp) {
    TransientHandle color = pool->acquire_render_texture(2, 0, kStorage, kColorFormat, 1);
    TransientHandle gbuffer0 = pool->acquire_render_texture(2, 0, kStorage, uint32_t(ETextureFormat::RG32_UInt), 1);
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    TransientHandle coverage = pool->acquire_render_texture(2, 0, kStorage, uint32_t(ETextureFormat::RG8_UNorm), 1);
    Image image;
    const bool ok = color.is_valid() && gbuffer0.is_valid() && depth.is_valid() && coverage.is_valid();
    EXPECT_TRUE(ok);
    if (ok) {
      // The context keeps the address of size, so size is declared outside the recorded lambda.
      const uint2 size = {kSize, kSize};
      run([&] {
        upload_frame(g, spp);
        // The depth target starts far from the result, so the copy must write every pixel.
        cmdb_clear_depth(cmd, depth.render_texture(), 0.5f);
        ReferencePTContext r;
        r.scene = rs;
        r.resources = resources;
        r.pool = pool;
        r.size = &size;
        r.samplesPerPixel = spp;
        r.cmd = cmd;
        r.colorTarget = color.render_texture();
        r.gbuffer0 = gbuffer0.render_texture();
        r.depthTarget = depth.render_texture();
        r.coverage = coverage.render_texture();
        reference.execute(r);
      });
      image = read_color_depth(color.render_texture(), depth.render_texture());
    }
    // Released in reverse order whether or not the frame ran.
    for (TransientHandle* h : {&coverage, &depth, &gbuffer0, &color}) pool->release(*h);
    return image;
  }

  // The rasterised depth of the forward pass.
  std::vector<float> raster_depth(const GlobalConstants& g) {
    TransientHandle color = pool->acquire_render_texture(2, 0, kStorage, kColorFormat, 1);
    TransientHandle depth = pool->acquire_render_texture(2, 0, 0, kDepthFormat, 1);
    TransientHandle draws = pool->acquire_buffer(64, 4, uint32_t(EBufferFlags::Indirect), 0);
    TransientHandle indirection = pool->acquire_buffer(uint32_t(classification_list_bytes(rs->instance_count())), 4, 0, 0);
    std::vector<float> out;
    if (color.is_valid() && depth.is_valid() && draws.is_valid() && indirection.is_valid()) {
      run([&] {
        upload_frame(g, 1);
        classification.execute({rs, resources, pool, cmd, draws.buffer(), indirection.buffer()});
        forward.execute({rs, resources, kSize, kSize, cmd, draws.buffer(), indirection.buffer(), color.render_texture(),
                         depth.render_texture()});
      });
      // Only the depth of the readback is kept; the colour target exists because the forward pass
      // writes one.
      out = read_color_depth(color.render_texture(), depth.render_texture()).depth;
    }
    for (TransientHandle* h : {&indirection, &draws, &depth, &color}) pool->release(*h);
    return out;
  }

  // A box standing on a ground square, lit from the upper left (+x side in shadow), seen from the front.
  void box_on_ground() {
    MaterialAsset grey;
    grey.albedoColor = {0.8f, 0.8f, 0.8f, 1.0f};
    grey.perceptualRoughness = 0.8f;
    const AssetId m = material("grey", grey);
    instance(mesh("ground", testing::ground_mesh(3.0f), m), {0.0f, 0.0f, 0.0f});
    instance(mesh("box", testing::box_mesh(0.5f), m), {0.0f, 0.5f, 0.0f});
    // The light travels toward +x and downward, so the box shades the ground on its +x side, where
    // the tests sample shadow, and its top faces the light.
    directional_light(normalize(float3{1.0f, -1.2f, -0.4f}), 3.0f);
    build_and_upload();
  }
  // A white sphere (albedo 1, fully rough, not metallic) in the uniform environment of radiance 1.
  void white_furnace() {
    MaterialAsset white;
    white.albedoColor = {1.0f, 1.0f, 1.0f, 1.0f};
    white.perceptualRoughness = 1.0f;
    white.metalness = 0.0f;
    instance(mesh("sphere", testing::sphere_mesh(1.0f, 12, 16), material("white", white)), {0.0f, 0.0f, 0.0f});
    environment_map("iblwhite:34960");
    build_and_upload();
    // The camera sits at z 3.2 looking at the origin, so the sphere fills the middle of the frame;
    // the furnace test needs it on more than a quarter of the pixels.
    place_camera({0.0f, 0.0f, 3.2f}, {0.0f, 0.0f, 0.0f});
  }

  // Every pass the frames record, initialised in SetUp and released in TearDown.
  ClassificationPass classification{nullptr};
  ForwardPass forward{nullptr};
  BackgroundPass background;
  VisibilityPass visibility{nullptr};
  FPTPass fpt{nullptr};
  ReferencePTPass reference{nullptr};
};

// In a validation run the layer really watches this program's device.
TEST_F(PathTracingPassesTest, TheValidationLayerWatchesAValidationRun) {
  // Outside a validation run there is no layer to report the misuse, so the test is skipped.
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(PathTracingPassesTest, BothTracersGiveFinitePixelsAndLitGroundBrighterThanShadowedGround) {
  box_on_ground();
  const GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
  // Ground points just beside the box: x 1.1 on the shadowed +x side, x -1.1 on the lit side, and
  // one on the box's top at y 1.0, all at z 0.1. They are projected once, since both tracers use
  // the same view camera.
  const Pixel shadow = project(c, {1.1f, 0.0f, 0.1f});
  const Pixel lit = project(c, {-1.1f, 0.0f, 0.1f});
  const Pixel top = project(c, {0.0f, 1.0f, 0.1f});
  struct Case {
    const char* tracer;
    Image image;
  };
  // Both frames are rendered before the loop at 4 samples per pixel; a tracer that could not get
  // its resources gives an empty image and stops at the assertion below.
  const Case cases[] = {{"fast", render_fpt(constants(), 4)}, {"reference", render_reference(constants(), 4)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tracer);
    ASSERT_FALSE(k.image.empty());
    uint32_t notFinite = 0;
    // Counts pixels with any NaN or infinite channel.
    for (const float3& p : k.image.color) notFinite += !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_EQ(notFinite, 0u);
    const float litL = luminance(k.image.at(lit.x, lit.y)), shadowL = luminance(k.image.at(shadow.x, shadow.y));
    EXPECT_GT(litL, 0.3f);
    // Shadowed ground must be under a fifth of lit ground: a lit luminance of 0.6 allows at most
    // 0.12 in shadow.
    EXPECT_GT(litL, 5.0f * shadowL) << "lit ground against ground in the box's shadow";
    EXPECT_GT(luminance(k.image.at(top.x, top.y)), 0.3f) << "the box's top faces the light";
  }
}

TEST_F(PathTracingPassesTest, TheReferenceDepthEqualsTheRasterisedDepth) {
  box_on_ground();
  // Both frames take the same constants, so rasterised and traced depth come from one camera and
  // scene.
  const std::vector<float> raster = raster_depth(constants());
  const Image traced = render_reference(constants(), 1);
  ASSERT_EQ(raster.size(), size_t(kTexels));
  ASSERT_FALSE(traced.empty());
  // Pixel centres agree except where a silhouette passes right through one; depths agree within 1e-4.
  uint32_t geometry = 0, differ = 0;
  for (uint32_t i = 0; i < kTexels; ++i) {
    // The far plane is depth 1, so a value below 1 is a pixel covered by geometry.
    geometry += raster[i] < 1.0f;
    // The reference depth target was cleared to 0.5, so any pixel its copy missed is also counted
    // here.
    if (std::fabs(raster[i] - traced.depth[i]) > 1e-4f) ++differ;
  }
  EXPECT_GT(geometry, kTexels / 4);
  EXPECT_LE(differ, kTexels / 100) << "pixels whose traced depth differs from the rasterised one";
  // Pixel 0 is the top-left corner, which sees only sky.
  EXPECT_EQ(traced.depth[0], 1.0f) << "the sky corner stays at the far plane";
}

TEST_F(PathTracingPassesTest, AWhiteFurnaceStaysAtOneForBothTracers) {
  white_furnace();
  // 0 selects the environment map that white_furnace adds, the only one in the scene.
  const GlobalConstants g = constants(0);
  struct Case {
    const char* tracer;
    Image image;
  };
  // Both tracers at 16 samples per pixel, against 4 in the shadow test.
  const Case cases[] = {{"fast", render_fpt(g, 16)}, {"reference", render_reference(g, 16)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tracer);
    ASSERT_FALSE(k.image.empty());
    double sum = 0.0;
    uint32_t sphere = 0, outside = 0;
    float worst = 0.0f;
    for (uint32_t i = 0; i < kTexels; ++i) {
      // Depth 1 is background; only pixels on the sphere are judged.
      if (k.image.depth[i] >= 1.0f) continue;
      ++sphere;
      const float3 p = k.image.color[i];
      // worst is the largest deviation of any single channel from 1 over the sphere; it is printed
      // if the count check fails.
      for (float v : {p.x, p.y, p.z}) worst = std::max(worst, std::fabs(v - 1.0f));
      sum += luminance(p);
      // ++outside runs only for failing pixels, so outside counts all of them, but only the first
      // five are printed.
      if (std::fabs(luminance(p) - 1.0f) > kFurnaceTolerance && ++outside <= 5)
        ADD_FAILURE() << "pixel (" << i % kSize << ", " << i / kSize << ") = " << p.x << ", " << p.y << ", " << p.z;
    }
    EXPECT_GT(sphere, kTexels / 4);
    // The mean luminance over the sphere must be within 0.01 of 1, a tighter bound than the
    // per-pixel 2%.
    EXPECT_NEAR(sum / sphere, 1.0, 0.01) << "mean over the sphere";
    EXPECT_EQ(outside, 0u) << "worst channel off by " << worst;
  }
}

}  // namespace
}  // namespace qor
