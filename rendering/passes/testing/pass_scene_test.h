// The fixture shared by the pass suites on the software driver: the shader library loaded, the stand-in mesh and
// material kinds registered, renderer resources baked at 64 x 64, a transient pool, a rendering scene and an
// empty scene instance, the view camera placed by look-at; and the helpers that fill the scene. A suite adds its
// passes: it initialises them after this SetUp and releases their shaders before this TearDown.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/singleton.h"
#include "core/transform.h"
#include "gfx/shader_library.h"
#include "importers/mesh_asset.h"
#include "rendering/passes/testing/raster_test_scene.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"

namespace qor::testing {

// The width and height of the suites' targets.
constexpr uint32_t kPassSceneSize = 64;

// The rotation of a camera at `eye` looking at `target` (y up): its rows are the camera's right, up and
// back axes in world space.
inline quaternion look_rotation(float3 eye, float3 target) {
  const float3 back = normalize(eye - target);
  const float3 right = normalize(cross(float3{0.0f, 1.0f, 0.0f}, back));
  const float3 up = cross(back, right);
  const float4x4 m = {right.x, right.y, right.z, 0.0f, up.x, up.y, up.z, 0.0f,
                      back.x,  back.y,  back.z,  0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  float3 p, s;
  quaternion q;
  EXPECT_TRUE(decompose(m, p, q, s));
  return q;
}

// A colour target (R11G11B10 floats) and its 32-bit float depth target as read back, row by row.
struct ColorDepthImage {
  std::vector<float3> color;
  std::vector<float> depth;
  float3 at(uint32_t x, uint32_t y) const { return color[y * kPassSceneSize + x]; }
  float depth_at(uint32_t x, uint32_t y) const { return depth[y * kPassSceneSize + x]; }
  bool empty() const { return color.empty(); }
};

class PassSceneTest : public RenderAssetTest {
 protected:
  void SetUp() override {
    RenderAssetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(scene_alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    register_asset_kind(EAssetType::Mesh, {{"load_raster_mesh", load_raster_mesh}}, unload_db_record<MeshAsset>);
    register_asset_kind(EAssetType::Material, {{"load_raster_material", load_raster_material}},
                        unload_db_record<MaterialAsset>);
    resources = new_object<RendererResources>(scene_alloc(), scene_alloc());
    resources->startup(device, QOR_RESOURCES_DIR, uint2{kPassSceneSize, kPassSceneSize});
    ASSERT_TRUE(resources->bake(queue, cmd));
    pool = new_object<TransientPool>(scene_alloc(), scene_alloc());
    pool->startup(device, kPassSceneSize, kPassSceneSize);
    rs = new_object<RenderingScene>(scene_alloc(), scene_alloc());
    rs->startup(device);
    scene = new_object<SceneInstance>(scene_alloc(), scene_alloc());
    place_camera({0.0f, 2.5f, 5.0f}, {0.0f, 0.3f, 0.0f});
  }
  void TearDown() override {
    if (rs != nullptr) {
      rs->shutdown();
      delete_object(scene_alloc(), rs);
    }
    if (pool != nullptr) {
      pool->shutdown();
      delete_object(scene_alloc(), pool);
    }
    if (resources != nullptr) {
      resources->release();
      delete_object(scene_alloc(), resources);
    }
    if (scene != nullptr) delete_object(scene_alloc(), scene);
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
      EXPECT_EQ(device->mLiveGraphicsPipelines.load(), 0u);
    }
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    raster_meshes().clear();
    raster_materials().clear();
    RenderAssetTest::TearDown();
  }

  static Allocator* scene_alloc() { return memory_globals::get_system_allocator(); }

  AssetId material(const std::string& name, const MaterialAsset& m) {
    raster_materials()[name] = m;
    return request(name, EAssetType::Material);
  }
  AssetId mesh(const std::string& name, RasterMeshSource s, AssetId materialId) {
    s.material = materialId;
    raster_meshes()[name] = s;
    return request(name, EAssetType::Mesh);
  }
  InstanceNode* instance(AssetId meshAsset, float3 position, quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f}) {
    InstanceNode* n = new_object<InstanceNode>(scene_alloc());
    n->meshAsset = meshAsset;
    n->position = position;
    n->rotation = rotation;
    EXPECT_TRUE(scene->add_instance(n));
    return n;
  }
  void directional_light(float3 direction, float intensity, bool shadow = true) {
    LightNode* n = new_object<LightNode>(scene_alloc());
    n->asset.type = ELightType::Directional;
    n->asset.data.directional.direction = direction;
    n->asset.intensity = intensity;
    n->asset.shadow = shadow;
    EXPECT_TRUE(scene->add_light(n));
  }
  void place_camera(float3 eye, float3 target) {
    GPUCamera& c = rs->mCameraSet.camera(CameraSet::kViewCamera);
    c.set_position(eye);
    c.set_rotation(look_rotation(eye, target));
    c.set_fov(0.8f);
    c.set_near_far({0.1f, 50.0f});
    ASSERT_TRUE(c.set_resolution({kPassSceneSize, kPassSceneSize}));
    c.update_matrices();
  }
  void build_and_upload() {
    rs->clear();
    rs->build(*scene);
    ASSERT_TRUE(rs->upload(queue, cmd));
  }

  // The texels of a target of the suites' size, `texelBytes` each.
  std::vector<uint8_t> read_texture(RenderTexture* texture, uint32_t texelBytes) {
    return read_render_texture(texture, uint64_t(kPassSceneSize) * kPassSceneSize * texelBytes);
  }
  ColorDepthImage read_color_depth(RenderTexture* color, RenderTexture* depth) {
    constexpr uint32_t texels = kPassSceneSize * kPassSceneSize;
    ColorDepthImage image;
    const std::vector<uint8_t> c = read_texture(color, 4), d = read_texture(depth, 4);
    image.color.resize(texels);
    image.depth.resize(texels);
    for (uint32_t i = 0; i < texels; ++i) {
      uint32_t packed;
      std::memcpy(&packed, &c[i * 4], 4);
      image.color[i] = unpack_r11g11b10(packed);
      std::memcpy(&image.depth[i], &d[i * 4], 4);
    }
    return image;
  }

  RendererResources* resources = nullptr;
  TransientPool* pool = nullptr;
  RenderingScene* rs = nullptr;
  SceneInstance* scene = nullptr;
};

}  // namespace qor::testing
