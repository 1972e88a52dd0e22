// Tests of the transform component on the software driver, with buffers shared with the CUDA driver stand-in
// the way the bridge shares them: references resolved as the scene instance expands the scene (sub-scenes,
// nested sub-scenes, zero-count dynamic meshes, duplicates), a rigid move seen in the next frame, a deformed
// grid changing its silhouette, indices from CUDA clamped, ranges past the allocation refused, connectivity
// built once or every frame, and bindings dropped whenever the scene changes.
#include "rendering/server/transform_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "core/singleton.h"
#include "core/quaternion.h"
#include "core/string_cache.h"
#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"
#include "gfx/cuda_interop.h"
#include "gfx/shader_library.h"
#include "gfx/testing/cuda_standin_hooks.h"
#include "gfx/testing/gpu_test_env.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/renderer.h"
#include "rendering/server/testing/pixel_means.h"

namespace qor {
namespace {

using namespace backend;
using testing::CapturingLogger;
using testing::mean_rgb;

Allocator* alloc() { return memory_globals::get_system_allocator(); }

// One buffer shared with CUDA as the bridge makes it: device-local, exportable, imported whole; the CUDA
// program's data goes in through a device allocation and a device-to-device copy.
struct SharedBuffer {
  GraphicsBuffer* buffer = nullptr;
  CudaExternalMemory* memory = nullptr;
  CUdeviceptr source = 0;
  uint32_t bytes = 0;
};

std::string box(uint64_t uuid, const char* name, float x, float y = 0.0f) {
  return R"({"uuid":)" + std::to_string(uuid) + R"(,"name":")" + name + R"(","position":[)" + std::to_string(x) + "," +
         std::to_string(y) + R"(,0],"instance_type":"primitive","primitive_type":"box"})";
}
std::string dynamic_mesh(uint64_t uuid, const char* name, uint32_t vertices, uint32_t triangles, bool dynamicConnectivity = false) {
  return R"({"uuid":)" + std::to_string(uuid) + R"(,"name":")" + name +
         R"(","instance_type":"dynamic_mesh","num_vertices":)" + std::to_string(vertices) + R"(,"num_triangles":)" +
         std::to_string(triangles) + R"(,"dynamic_connectivity":)" + (dynamicConnectivity ? "true" : "false") + "}";
}
std::string sub_scene(uint64_t uuid, const char* name, const char* uri) {
  return R"({"uuid":)" + std::to_string(uuid) + R"(,"name":")" + name + R"(","instance_type":"subscene","uri":")" +
         uri + R"("})";
}
// A scene file: the instances given, a camera at (0, 0, 4) looking down -z, and a light behind the camera.
std::string scene_text(const std::vector<std::string>& instances) {
  std::string list;
  for (const std::string& i : instances) list += (list.empty() ? "" : ",") + i;
  return R"({"version":1,"instance_array":[)" + list + R"(],
   "camera_array":[{"uuid":900,"position":[0,0,4],"rotation":[0,0,0,1],"resolution":[64,64],"near_plane":0.05,
     "far_plane":100}],
   "light_array":[{"uuid":901,"type":"directional","direction":[0,0,-1],"color":[1,1,1],"intensity":3}]})";
}

// How much brighter (sum of the mean R, G and B) the middle of a 64 x 64 frame is than a patch at its left edge.
float middle_over_left(const std::vector<uint8_t>& rgba) {
  const float3 middle = mean_rgb(rgba, 64, 28, 28, 36, 36);
  const float3 left = mean_rgb(rgba, 64, 2, 28, 10, 36);
  return (middle.x + middle.y + middle.z) - (left.x + left.y + left.z);
}

uint32_t differing_pixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  uint32_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    n += std::memcmp(&a[i], &b[i], 3) != 0 ? 1 : 0;
  return n;
}

class TransformComponentTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    qor_standin_reset();
    ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuInit(0), CUDA_SUCCESS);  // as the tensor framework does
    cuda = retain_cuda_device(0u);
    ASSERT_NE(cuda, nullptr);
    ASSERT_TRUE(Singleton<StringCache>::create(alloc(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    ASSERT_TRUE(start_asset_system(alloc(), QOR_RESOURCES_DIR, device, nullptr));
    renderer = new_object<Renderer>(alloc(), alloc());
    component = new_object<TransformComponent>(alloc(), alloc());
    TransformComponent::register_stages(renderer, component, 255);
    renderer->sort_callbacks();
    RendererStartupDesc desc{device, 64, 64, uint32_t(ETextureFormat::RGBA8_UNorm)};
    ASSERT_TRUE(renderer->startup(desc, QOR_RESOURCES_DIR));
    folder = testing::unique_test_temp_path("transform_component");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    if (renderer != nullptr) {
      if (renderer->is_started()) renderer->shutdown();
      delete_object(alloc(), renderer);
    }
    if (component != nullptr) delete_object(alloc(), component);
    if (scene != nullptr) scene->destroy();
    for (SharedBuffer& s : shared) release(s);
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    if (cuda != nullptr) {
      release_cuda_device(cuda);
      EXPECT_EQ(qor_standin_live_imports(), 0);
      EXPECT_EQ(qor_standin_live_allocations(), 0);
      qor_standin_reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    GpuTest::TearDown();
  }

  std::string write(const char* name, const std::string& text) {
    const std::filesystem::path path = folder / name;
    std::ofstream(path) << text;
    return path.string();
  }
  void load(const std::string& path) {
    SceneInstance* next = SceneInstance::create(path.c_str(), alloc());
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(renderer->set_scene(next));
    if (scene != nullptr) scene->destroy();
    scene = next;
    renderer->view_camera() = renderer->mRenderingScene.mCameraSet.camera(0);
  }

  SharedBuffer* share(uint32_t bytes, uint32_t stride, const char* name) {
    SharedBuffer s;
    s.bytes = bytes;
    s.buffer = create_buffer(device, bytes, stride, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), name);
    EXPECT_NE(s.buffer, nullptr);
    if (s.buffer == nullptr) return nullptr;
    s.memory = cu_import_external_memory(cuda, get_buffer_win32_handle(s.buffer), bytes);
    s.source = cu_mem_allocate(cuda, bytes);
    EXPECT_NE(s.memory, nullptr);
    EXPECT_NE(s.source, 0u);
    shared.push_back(s);
    return &shared.back();
  }
  // The CUDA program's frame data: host to device, then device to the shared memory.
  template <typename T>
  void put(const SharedBuffer* s, const std::vector<T>& values) {
    ASSERT_NE(s, nullptr);
    const uint32_t bytes = uint32_t(values.size() * sizeof(T));
    ASSERT_LE(bytes, s->bytes);
    ASSERT_TRUE(cuda_mem_upload(s->source, values.data(), bytes));
    ASSERT_TRUE(cuda_mem_copy_to_ext_mem(s->source, s->memory, bytes, 0));
    cuda_synchronize(cuda);
  }
  void release(SharedBuffer& s) {
    if (s.memory != nullptr) cu_destroy_external_memory(s.memory);
    if (s.source != 0) cu_mem_deallocate(cuda, s.source);
    if (s.buffer != nullptr) destroy_buffer(s.buffer);
    s = SharedBuffer{};
  }

  bool bind(const BridgeInteropBuffers& b, const std::vector<SceneReference>& refs) {
    return component->bind_interop_buffers(b, refs.data(), uint32_t(refs.size()), renderer->mScene);
  }

  template <typename T>
  std::vector<T> read_buffer(GraphicsBuffer* buffer, uint64_t count) {
    const uint64_t bytes = count * sizeof(T);
    GraphicsBuffer* readback = create_buffer(device, bytes, 4, EBufferType::Readback, 0, "readback");
    begin_command_buffer(cmd);
    cmdb_copy_buffer(cmd, buffer, 0, readback, 0, bytes);
    end_command_buffer(cmd);
    EXPECT_TRUE(submit_and_wait(queue, cmd));
    std::vector<T> out(count);
    const void* mapped = map_buffer(readback);
    if (mapped != nullptr) std::memcpy(out.data(), mapped, bytes);
    unmap_buffer(readback);
    destroy_buffer(readback);
    return out;
  }
  std::vector<uint8_t> read_color() {
    return read_render_texture(renderer->mColorTarget, uint64_t(renderer->mWidth) * renderer->mHeight * 4);
  }
  std::vector<uint8_t> frame() {
    EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 0u);
    return read_color();
  }

  // A box in view (uuid 1, name "box") and one far off, the first driven as rigid slot 0 from the shared
  // position and rotation buffers.
  void bind_rigid_box() {
    load(write("rigid.json", scene_text({box(1, "box", 0), box(2, "other", 0, -30)})));
    rigidPosition = share(12, 12, "Mesh Position Buffer");
    rigidRotation = share(16, 16, "Mesh Rotation Buffer");
    ASSERT_NE(rigidPosition, nullptr);
    ASSERT_NE(rigidRotation, nullptr);
    BridgeInteropBuffers b;
    b.meshPositionBuffer = rigidPosition->buffer;
    b.meshRotationBuffer = rigidRotation->buffer;
    b.numRigidGeom = 1;
    b.deformEntityBase = 1;
    ASSERT_TRUE(bind(b, {SceneReference{1, intern_string("box")}}));
  }

  CudaDevice* cuda = nullptr;
  Renderer* renderer = nullptr;
  TransformComponent* component = nullptr;
  SceneInstance* scene = nullptr;
  std::deque<SharedBuffer> shared;  // stable addresses: tests keep pointers to the entries
  SharedBuffer* rigidPosition = nullptr;
  SharedBuffer* rigidRotation = nullptr;
  std::filesystem::path folder;
};

SceneReference ref(uint64_t uuid, const char* name) { return {uuid, intern_string(name)}; }

TEST_F(TransformComponentTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

// Every reference resolves to the instance record the scene instance built for it: each expected index is
// checked against the record's own position, so the walk and the scene instance cannot disagree unseen.
TEST_F(TransformComponentTest, ReferencesResolveAsTheSceneInstanceExpandsTheScene) {
  write("inner.json", scene_text({box(20, "i1", 20), box(21, "i2", 21), box(22, "i3", 22)}));
  write("broken.json", "{ not json");
  write("sub.json", scene_text({box(10, "b", 10), dynamic_mesh(11, "c", 0, 4), sub_scene(12, "n", "inner.json"),
                                box(13, "d", 13)}));
  load(write("scene.json", scene_text({box(1, "a", 1), dynamic_mesh(2, "z", 8, 0), sub_scene(3, "s", "sub.json"),
                                       sub_scene(4, "x", "broken.json"), box(5, "e", 5), box(5, "f", 6)})));
  // a, b, i1, i2, i3, d, e, f: the zero-count meshes and the broken sub-scene add nothing.
  ASSERT_EQ(scene->instance_count(), 8u);
  EXPECT_EQ(TransformComponent::expanded_instance_count(
                *static_cast<const SceneAsset*>(AssetDB::get()->get_asset_info(scene->scene_asset())->payload.data),
                AssetDB::get()),
            8u);

  struct Case {
    SceneReference reference;
    uint32_t instance;  // kUnresolved: none
    float x;            // the resolved instance's position
    bool warned;        // counted by the not-found warning
  };
  constexpr uint32_t kNone = TransformComponent::kUnresolved;
  const Case cases[] = {
      {ref(1, "a"), 0, 1.0f, false},    {ref(3, "b"), 1, 10.0f, false},   {ref(3, "d"), 5, 13.0f, false},
      {ref(5, "e"), 6, 5.0f, false},    {ref(5, "f"), 7, 6.0f, false},    {ref(2, "z"), kNone, 0.0f, true},
      {ref(99, "a"), kNone, 0.0f, true}, {ref(1, "other"), kNone, 0.0f, true},
      {ref(3, "nope"), kNone, 0.0f, false},  // inside a sub-scene: unresolved without a message
      {ref(3, "i1"), kNone, 0.0f, false},    // nested one level deeper: not a record of the sub-scene
  };
  std::vector<SceneReference> refs;
  for (const Case& c : cases) refs.push_back(c.reference);
  CapturingLogger log;
  EXPECT_TRUE(bind(BridgeInteropBuffers{}, refs));
  ASSERT_EQ(component->reference_to_instance().size(), refs.size());
  ASSERT_EQ(component->instance_to_reference().size(), 8u);
  for (uint32_t i = 0; i < refs.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = lookup_string(c.reference.nodeName);
    EXPECT_EQ(component->reference_to_instance()[i], c.instance) << name;
    if (c.instance != kNone) {
      EXPECT_EQ(scene->instance(c.instance)->position.x, c.x) << name;
      EXPECT_EQ(component->instance_to_reference()[c.instance], i) << name;
    }
  }
  // One WARNING for the bind, counting the references that name no instance and naming the first of them.
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.count("Interop Transform: Could not find instances for 3 scene refs; the first is scene ref 5, 'z' "
                      "(UUID: 2)."),
            1u);
  EXPECT_EQ(std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.warned; }), 3);
}

// However many references name no instance or repeat one, a bind logs at most one WARNING of each kind, with
// the count and the first reference that names nothing; a single one keeps the message that names it alone.
TEST_F(TransformComponentTest, UnresolvedAndDuplicateReferencesWarnOncePerBind) {
  load(write("scene.json", scene_text({box(1, "a", 0), box(2, "b", 3)})));
  struct Case {
    const char* what;
    uint32_t missing;     // references naming no instance, after a and b
    uint32_t duplicates;  // further references to a
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"none", 0, 0, {}},
      {"one missing", 1, 0, {"Interop Transform: Could not find instance for scene ref 'm0' (UUID: 1000)."}},
      {"one duplicate", 0, 1, {"Multiple references at pointing to the same instance."}},
      {"20000 missing and 300 duplicates", 20000, 300,
       {"Interop Transform: Could not find instances for 20000 scene refs; the first is scene ref 2, 'm0' "
        "(UUID: 1000).",
        "Multiple references at pointing to the same instance: 300 references name an instance an earlier "
        "reference names."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SceneReference> refs = {ref(1, "a"), ref(2, "b")};
    for (uint32_t i = 0; i < c.missing; ++i) refs.push_back(ref(1000 + i, ("m" + std::to_string(i % 10)).c_str()));
    for (uint32_t i = 0; i < c.duplicates; ++i) refs.push_back(ref(1, "a"));
    for (int round = 0; round < 2; ++round) {  // every bind says it again, once
      CapturingLogger log;
      EXPECT_TRUE(bind(BridgeInteropBuffers{}, refs));
      std::vector<std::string> texts;
      for (const testing::LoggedMessage& m : log.messages) {
        texts.push_back(m.text);
        EXPECT_EQ(m.level, ELogLevel::Warning);
        EXPECT_EQ(m.tag, "Transform Component");
      }
      EXPECT_EQ(texts, c.warnings);
      EXPECT_EQ(component->reference_to_instance()[0], 0u);
      EXPECT_EQ(component->reference_to_instance()[1], 1u);
      for (size_t i = 2; i < refs.size(); ++i)
        ASSERT_EQ(component->reference_to_instance()[i], TransformComponent::kUnresolved) << i;
    }
  }
}

TEST_F(TransformComponentTest, ADuplicateReferenceWarnsAndTheLaterOneOwnsTheInstanceForPicking) {
  load(write("scene.json", scene_text({box(1, "a", 0), box(2, "b", 3)})));
  CapturingLogger log;
  EXPECT_TRUE(bind(BridgeInteropBuffers{}, {ref(2, "b"), ref(1, "a"), ref(2, "b")}));
  EXPECT_EQ(log.count("Multiple references at pointing to the same instance."), 1u);
  for (const testing::LoggedMessage& m : log.messages)
    if (m.text == "Multiple references at pointing to the same instance.") {
      EXPECT_EQ(m.level, ELogLevel::Warning);
      EXPECT_EQ(m.tag, "Transform Component");
    }
  EXPECT_EQ(component->reference_to_instance()[0], 1u);
  EXPECT_EQ(component->reference_to_instance()[1], 0u);
  EXPECT_EQ(component->reference_to_instance()[2], TransformComponent::kUnresolved);
  EXPECT_EQ(component->instance_to_reference()[1], 2u);  // picking reports the later reference
  EXPECT_EQ(component->instance_to_reference()[0], 1u);
}

// The box is driven as rigid slot 0: the frame after CUDA moves it shows it at its new place, and the entity
// record and the TLAS instance carry the new translation.
TEST_F(TransformComponentTest, ARigidMoveShowsInTheNextFramesReadback) {
  bind_rigid_box();
  if (HasFatalFailure()) return;
  SharedBuffer* position = rigidPosition;
  SharedBuffer* rotation = rigidRotation;
  put(rotation, std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f});

  put(position, std::vector<float>{0.0f, 0.0f, 0.0f});
  const std::vector<uint8_t> centred = frame();
  EXPECT_GT(middle_over_left(centred), 30.0f);
  const float3 middle = mean_rgb(centred, 64, 28, 28, 36, 36);

  put(position, std::vector<float>{-1.6f, 0.0f, 0.0f});
  const std::vector<uint8_t> moved = frame();
  EXPECT_LT(middle_over_left(moved), -30.0f);
  EXPECT_NEAR(mean_rgb(moved, 64, 2, 28, 10, 36).x, middle.x, 40.0f);

  const RenderingScene& rs = renderer->mRenderingScene;
  const std::vector<float> entity = read_buffer<float>(rs.mEntityBuffer, 44);
  EXPECT_FLOAT_EQ(entity[12], -1.6f);  // world translation, last row
  EXPECT_FLOAT_EQ(entity[16 + 12], 1.6f);  // and its inverse
  const std::vector<float> instance = read_buffer<float>(get_tlas_instance_buffer(rs.tlas()), 16);
  EXPECT_FLOAT_EQ(instance[3], -1.6f);  // 3x4 transform, translation in the last column
  EXPECT_FLOAT_EQ(instance[7], 0.0f);
}

// Rigid data that is not a transform (NaN or infinite positions, a NaN or zero quaternion) still gives frames:
// the rotation falls back to the identity, and the next finite pose puts the box back in view.
TEST_F(TransformComponentTest, NonFiniteRigidDataStillRendersAndAFinitePoseRecovers) {
  bind_rigid_box();
  if (HasFatalFailure()) return;
  SharedBuffer* position = rigidPosition;
  SharedBuffer* rotation = rigidRotation;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  put(rotation, std::vector<float>{nan, 0.0f, 0.0f, 1.0f});
  put(position, std::vector<float>{nan, inf, -inf});
  frame();
  put(rotation, std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f});
  put(position, std::vector<float>{inf, 0.0f, 0.0f});
  frame();
  put(rotation, std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f});
  put(position, std::vector<float>{0.0f, 0.0f, 0.0f});
  EXPECT_GT(middle_over_left(frame()), 30.0f) << "the box is back in the middle";
  const std::vector<float> entity = read_buffer<float>(renderer->mRenderingScene.mEntityBuffer, 44);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_TRUE(std::isfinite(entity[i])) << i;
}

// Scene camera 0 driven from CUDA: its record on the GPU matches the CPU packing of the same pose (rotation,
// view-projection and its inverse, position, packed rotation), and a frame of that camera shows the box
// where the moved camera sees it.
TEST_F(TransformComponentTest, ACudaDrivenCameraRewritesItsRecordAndMovesTheView) {
  load(write("scene.json", scene_text({box(1, "box", 0)})));
  SharedBuffer* position = share(12, 12, "Camera Position Buffer");
  SharedBuffer* rotation = share(16, 16, "Camera Rotation Buffer");
  BridgeInteropBuffers b;
  b.cameraPositionBuffer = position->buffer;
  b.cameraRotationBuffer = rotation->buffer;
  b.numCameras = 1;
  ASSERT_TRUE(bind(b, {}));

  const float3 p{1.6f, 0.0f, 4.0f};
  const quaternion q = quaternion_from_axis_angle(float3{0.0f, 1.0f, 0.0f}, 0.1f);
  put(position, std::vector<float>{p.x, p.y, p.z});
  put(rotation, std::vector<float>{q.x, q.y, q.z, q.w});
  EXPECT_EQ(renderer->render_frame(0), 0u);
  const std::vector<uint8_t> pixels = read_color();

  GPUCamera expected = renderer->mRenderingScene.mCameraSet.camera(0);
  expected.set_position(p);
  expected.set_rotation(q);
  expected.update_matrices();
  const std::vector<GPUCamera> gpu = read_buffer<GPUCamera>(renderer->mRenderingScene.mCameraSet.camera_buffer(), 1);
  const GPUCamera& got = gpu[0];
  const float4x4* want[] = {&expected.rotationMatrix, &expected.projectionMatrix, &expected.viewProjectionMatrix,
                            &expected.invViewProjectionMatrix};
  const float4x4* have[] = {&got.rotationMatrix, &got.projectionMatrix, &got.viewProjectionMatrix,
                            &got.invViewProjectionMatrix};
  for (uint32_t m = 0; m < 4; ++m)
    for (uint32_t k = 0; k < 16; ++k) {
      const float w = reinterpret_cast<const float*>(want[m])[k], h = reinterpret_cast<const float*>(have[m])[k];
      EXPECT_NEAR(h, w, 2e-3f * (1.0f + std::abs(w))) << "matrix " << m << " element " << k;
    }
  EXPECT_EQ(got.position.x, p.x);
  EXPECT_EQ(got.position.z, p.z);
  const quaternion r = got.rotation();
  EXPECT_NEAR(r.y, q.y, 1e-3f);
  EXPECT_NEAR(r.w, q.w, 1e-3f);
  EXPECT_EQ(got.resolution, expected.resolution);  // the rest of the record is kept

  // Moved right and turned slightly left, the camera sees the box left of the centre.
  const float3 left = mean_rgb(pixels, 64, 8, 28, 24, 36);
  const float3 right = mean_rgb(pixels, 64, 40, 28, 56, 36);
  EXPECT_GT(left.x + left.y + left.z, right.x + right.y + right.z + 30.0f);
}

// A 3 x 3 grid driven as a deformable object: a flat square, then the square with its top row pulled up.
struct Grid {
  std::vector<float> positions;
  std::vector<float> uvs;
  std::vector<uint32_t> indices;
};
Grid grid(float half, float pull) {
  Grid g;
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      const float px = -half + half * float(x), py = -half + half * float(y) + (y == 2 ? pull : 0.0f);
      g.positions.insert(g.positions.end(), {px, py, 0.0f});
      g.uvs.insert(g.uvs.end(), {0.5f * float(x), 1.0f - 0.5f * float(y)});
    }
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 2; ++x) {
      const uint32_t v = y * 3 + x;  // counter-clockwise seen from +z
      g.indices.insert(g.indices.end(), {v, v + 1, v + 4, v, v + 4, v + 3});
    }
  return g;
}

class DeformableTest : public TransformComponentTest {
 protected:
  void bind_grid(bool dynamicConnectivity, uint32_t allocatedVertices = 9, uint32_t allocatedTriangles = 8) {
    // One file per kind: a loaded scene asset is shared by name, so a rewritten file would not be read again.
    load(write(dynamicConnectivity ? "dynamic.json" : "static.json",
               scene_text({box(1, "box", 0, -30), dynamic_mesh(7, "cloth", 9, 8, dynamicConnectivity)})));
    positions = share(12 * 9, 12, "Deform Vertex Position Buffer");
    uvs = share(8 * 9, 8, "Deform Vertex UVs Buffer");
    indices = share(12 * 8, 12, "Deform Triangle Indices Buffer");
    BridgeInteropBuffers b;
    b.deformVertexPositionBuffer = positions->buffer;
    b.deformVertexUVsBuffer = uvs->buffer;
    b.deformTriangleIndicesBuffer = indices->buffer;
    b.numDeformObjects = 1;
    b.deformEntityBase = 0;
    b.numDeformVertices = allocatedVertices;
    b.numDeformTriangles = allocatedTriangles;
    ASSERT_TRUE(bind(b, {ref(7, "cloth")}));
    ASSERT_EQ(component->reference_to_instance()[0], 1u);
  }
  void put_grid(const Grid& g) {
    put(positions, g.positions);
    put(uvs, g.uvs);
    put(indices, g.indices);
  }
  const GPUEntity& cloth() { return renderer->mRenderingScene.mEntities[1]; }

  SharedBuffer* positions = nullptr;
  SharedBuffer* uvs = nullptr;
  SharedBuffer* indices = nullptr;
};

TEST_F(DeformableTest, ADeformedGridChangesItsSilhouette) {
  renderer->set_render_mode(uint32_t(ERenderMode::Debug));
  renderer->set_debug_view(0);  // meshlet colours: independent of lighting
  bind_grid(false);
  put_grid(grid(1.0f, 0.0f));
  const std::vector<uint8_t> square = frame();
  Grid collapsed = grid(0.0f, 0.0f);
  put_grid(collapsed);
  const std::vector<uint8_t> empty = frame();
  const uint32_t covered = differing_pixels(square, empty);
  EXPECT_GT(covered, 200u);  // a 2 x 2 square at distance 4 covers several hundred of 4096 pixels

  put_grid(grid(1.0f, 1.0f));
  const std::vector<uint8_t> pulled = frame();
  const uint32_t coveredPulled = differing_pixels(pulled, empty);
  EXPECT_GT(coveredPulled, covered + 50u);  // taller by half
  // Above the square's top edge: background before, grid after (row 0 is the top of the image).
  const uint8_t* above = &pulled[(uint64_t(10) * 64 + 32) * 4];
  const uint8_t* before = &square[(uint64_t(10) * 64 + 32) * 4];
  const uint8_t* background = &empty[(uint64_t(10) * 64 + 32) * 4];
  EXPECT_EQ(std::memcmp(before, background, 3), 0);
  EXPECT_NE(std::memcmp(above, background, 3), 0);
}

// Indices past the object's vertices are clamped to its last vertex; slots past the active count and the
// meshlet's padding get the degenerate triangle of the first vertex.
TEST_F(DeformableTest, IndicesFromCudaAreClampedToTheObjectsVertices) {
  bind_grid(false);
  Grid g = grid(1.0f, 0.0f);
  g.indices[0] = 1000;
  g.indices[4] = 0xFFFFFFFFu;
  put_grid(g);
  renderer->mRenderingScene.mEntities[1].activeTriangleCount = 6;
  frame();
  const RenderingScene& rs = renderer->mRenderingScene;
  const GPUEntity& e = cloth();
  const uint32_t first = e.firstVertexBlock * 128;
  const uint32_t meshlet = rs.mInstances[e.firstInstance].meshlet;
  const std::vector<uint32_t> all = read_buffer<uint32_t>(rs.mMeshletBuffer, uint64_t(meshlet + 1) * 192);
  const uint32_t* m = &all[uint64_t(meshlet) * 192];
  EXPECT_EQ(m[0], first + 8);  // 1000 -> last vertex
  EXPECT_EQ(m[4], first + 8);
  for (uint32_t i = 1; i < 18; ++i) {
    if (i == 4) continue;
    EXPECT_EQ(m[i], first + g.indices[i]) << i;
  }
  for (uint32_t i = 18; i < 192; ++i) EXPECT_EQ(m[i], first) << i;  // inactive and padding slots
  // The positions reached the entity's vertex range.
  const std::vector<float> vertices = read_buffer<float>(rs.mVertexBuffer, uint64_t(first + 9) * 12);
  EXPECT_FLOAT_EQ(vertices[uint64_t(first + 8) * 12 + 0], 1.0f);
  EXPECT_FLOAT_EQ(vertices[uint64_t(first + 8) * 12 + 1], 1.0f);
  EXPECT_FLOAT_EQ(vertices[uint64_t(first + 8) * 12 + 6], 1.0f);  // u
}

TEST_F(DeformableTest, RangesPastTheAllocatedCountsAreRefusedAndNothingIsWritten) {
  bind_grid(false, 8, 8);  // one vertex fewer than the object has
  put(positions, grid(1.0f, 0.0f).positions);
  CapturingLogger log;
  frame();
  frame();
  EXPECT_EQ(log.count("Deformable object 0 needs vertices 0 to 9 and triangles 0 to 8, past the 8 vertices and 8 "
                      "triangles allocated; it and the objects after it are not deformed."),
            1u);  // once per binding, not every frame
  const RenderingScene& rs = renderer->mRenderingScene;
  const uint32_t first = cloth().firstVertexBlock * 128;
  const std::vector<float> vertices = read_buffer<float>(rs.mVertexBuffer, uint64_t(first + 9) * 12);
  for (uint32_t v = first; v < first + 9; ++v) EXPECT_EQ(vertices[uint64_t(v) * 12], 0.0f) << v;
}

TEST_F(TransformComponentTest, ADeformableReferenceToAStaticInstanceIsRefused) {
  load(write("scene.json", scene_text({box(1, "box", 0), dynamic_mesh(7, "cloth", 9, 8)})));
  SharedBuffer* p = share(12 * 9, 12, "p");
  SharedBuffer* u = share(8 * 9, 8, "u");
  SharedBuffer* i = share(12 * 8, 12, "i");
  BridgeInteropBuffers b;
  b.deformVertexPositionBuffer = p->buffer;
  b.deformVertexUVsBuffer = u->buffer;
  b.deformTriangleIndicesBuffer = i->buffer;
  b.numDeformObjects = 1;
  b.numDeformVertices = 9;
  b.numDeformTriangles = 8;
  CapturingLogger log;
  EXPECT_TRUE(bind(b, {ref(1, "box")}));
  EXPECT_TRUE(log.saw("Deformable object 0 refers to instance 0, which is not a dynamic mesh; it is not deformed."));
  EXPECT_EQ(component->reference_to_instance()[0], TransformComponent::kUnresolved);
  frame();
  frame();
  EXPECT_EQ(log.count("Interop Transform: Invalid entity index in indirection table."), 1u);
}

// Connectivity read back after each frame: with static connectivity a changed topology is not picked up
// after the first frame; with dynamic connectivity every frame rebuilds it.
TEST_F(DeformableTest, ConnectivityIsBuiltOnceOrEveryFrame) {
  for (bool dynamicConnectivity : {false, true}) {
    SCOPED_TRACE(dynamicConnectivity ? "dynamic" : "static");
    bind_grid(dynamicConnectivity);
    EXPECT_EQ(component->mDynamicConnectivity, dynamicConnectivity ? 1 : 0);
    const RenderingScene& rs = renderer->mRenderingScene;
    const uint32_t first = cloth().firstVertexBlock * 128;
    Grid g = grid(1.0f, 0.0f);
    put_grid(g);
    frame();
    const std::vector<uint32_t> once = read_buffer<uint32_t>(rs.mConnectivityBuffer, uint64_t(first + 9) * 8);
    // The other diagonal in every cell: vertex 0 now belongs to one face instead of two.
    g.indices.clear();
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x) {
        const uint32_t v = y * 3 + x;
        g.indices.insert(g.indices.end(), {v, v + 1, v + 3, v + 1, v + 4, v + 3});
      }
    put_grid(g);
    frame();
    const std::vector<uint32_t> twice = read_buffer<uint32_t>(rs.mConnectivityBuffer, uint64_t(first + 9) * 8);
    const bool changed = std::memcmp(&once[uint64_t(first) * 8], &twice[uint64_t(first) * 8], 9 * 8 * 4) != 0;
    EXPECT_EQ(changed, dynamicConnectivity);
    for (SharedBuffer& s : shared) release(s);
    shared.clear();
  }
}

// Bindings never outlive their scene: a binding without a scene is refused, loading or unloading drops the
// binding (so buffers bound for the earlier scene are never read), and a frame without a scene touches
// nothing.
TEST_F(TransformComponentTest, BindingsAreDroppedWhenTheSceneChangesAndRefusedWithoutOne) {
  SharedBuffer* position = share(12, 12, "Mesh Position Buffer");
  SharedBuffer* rotation = share(16, 16, "Mesh Rotation Buffer");
  BridgeInteropBuffers b;
  b.meshPositionBuffer = position->buffer;
  b.meshRotationBuffer = rotation->buffer;
  b.numRigidGeom = 1;
  {
    CapturingLogger log;
    EXPECT_FALSE(bind(b, {ref(1, "box")}));
    EXPECT_TRUE(log.saw("No scene is loaded: the shared buffers were not bound."));
  }
  EXPECT_FALSE(component->is_bound());
  EXPECT_EQ(component->mRigidPositionBuffer, nullptr);
  EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 1u);
  EXPECT_EQ(component->mIndirectionBuffer, nullptr);  // nothing was made or recorded

  load(write("scene.json", scene_text({box(1, "box", 0)})));
  ASSERT_TRUE(bind(b, {ref(1, "box")}));
  EXPECT_TRUE(component->is_bound());
  EXPECT_EQ(component->mRigidPositionBuffer, position->buffer);
  load(write("scene2.json", scene_text({box(1, "box", 0), box(2, "b", 1)})));
  EXPECT_FALSE(component->is_bound());
  EXPECT_EQ(component->mRigidPositionBuffer, nullptr);
  EXPECT_EQ(component->mNumRigidGeom, 0u);
  EXPECT_TRUE(component->references().empty());

  ASSERT_TRUE(bind(b, {ref(2, "b")}));
  EXPECT_TRUE(renderer->clear_scene());
  EXPECT_FALSE(component->is_bound());
  EXPECT_EQ(component->mRigidRotationBuffer, nullptr);
  EXPECT_EQ(renderer->render_frame(kMainCameraIndex), 1u);

  // Counts that do not fit the references are refused.
  load(write("scene3.json", scene_text({box(1, "box", 0)})));
  b.numRigidGeom = 2;
  CapturingLogger log;
  EXPECT_TRUE(bind(b, {ref(1, "box")}));
  EXPECT_TRUE(log.saw("2 rigid slots but 1 references; rigid transforms are not bound."));
  EXPECT_EQ(component->mRigidPositionBuffer, nullptr);
}

}  // namespace
}  // namespace qor
