// TransformComponent: moves the loaded scene on the GPU from data a CUDA program writes into buffers shared
// with Vulkan. The caller names what it drives by SceneReferences (rigid slots first, then deformable
// objects); binding resolves each to an instance of the loaded scene and keeps the tables reference ->
// instance (read by the rigid pass) and instance -> reference (read by picking). Every PreRender it records
// up to four compute passes: rigid transforms into the entity records and the TLAS instances (shader 16),
// deformable vertices (17) and triangle indices (18) into the scene's vertex and meshlet buffers, and scene
// cameras (19); then the connectivity build when it is due.
//
// Rules of use: main thread only (binding takes the thread's linear allocator). Register the stages before
// the renderer starts. The buffers belong to the caller; a binding describes the scene that was loaded when it
// was made: loading or unloading a scene (the SceneLoaded / SceneUnloaded stages) and every new binding clear
// the previous one, a binding without a scene is refused, and PreRender without a scene touches nothing.
// Counts are checked on the host in 64 bits against the counts the buffers were allocated for, and every
// index the shaders read from a buffer is checked against that buffer's length.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "rendering/scene/transform_shaders.h"
#include "rendering/server/bridge_records.h"
#include "shaders/shader_ids.h"

namespace qor {

class AssetDB;
class Renderer;
class SceneInstance;
struct FrameStageArgs;
struct SceneAsset;

// The component's compute shaders, one list (manifest id, member).
#define QOR_TRANSFORM_COMPONENT_SHADERS(X)            \
  X(shaders::transform_rigid, mRigidShader)           \
  X(shaders::transform_deform_vertex, mVertexShader)  \
  X(shaders::transform_deform_index, mIndexShader)    \
  X(shaders::transform_camera, mCameraShader)
static_assert(shaders::transform_rigid == 16 && shaders::transform_camera == 19, "the transform shaders are ids 16 to 19");

class TransformComponent {
 public:
  static constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

  explicit TransformComponent(Allocator* allocator);
  ~TransformComponent();
  TransformComponent(const TransformComponent&) = delete;
  TransformComponent& operator=(const TransformComponent&) = delete;

  // Startup, Shutdown and PreRender with `priority`; SceneLoaded and SceneUnloaded (same priority) drop the
  // binding of the scene that goes away.
  static void register_stages(Renderer* renderer, TransformComponent* component, uint8_t priority);

  // The server's binding step in one call: clears the previous binding, then, with a scene, copies the
  // references, builds the tables (bind), takes the buffers and their counts (a group whose counts do not fit
  // the references or whose buffers are missing is refused with an ERROR) and marks the table for upload.
  // Without a scene nothing is bound and the answer is false.
  bool bind_interop_buffers(const BridgeInteropBuffers& buffers, const SceneReference* references,
                            uint32_t referenceCount, const SceneInstance* scene);
  // Rebuilds both tables from mReferences for `scene`, whose scene asset is `sceneAsset`; false when the
  // scene asset is not ready or does not expand to the scene's instances (every entry stays unresolved).
  // References that name no instance, and references to an already claimed instance, give one WARNING each
  // per call, with their count and (for the first kind) the first such reference.
  bool bind(AssetId sceneAsset, const SceneInstance* scene);
  // Forgets the references, the tables, the buffers and their counts (nothing is destroyed but the
  // component's own indirection buffers at the next upload).
  void clear_bindings();
  // The dirty-table step of PreRender on its own: the reference -> instance table into a device buffer.
  bool upload_indirection(GraphicsDevice* device, CommandBuffer* cmd);

  // Stage bodies.
  bool startup(Renderer& renderer);
  bool shutdown();
  bool pre_render(Renderer& renderer, const FrameStageArgs& args);

  // Instances `scene` expands to, by the rules SceneInstance builds them with (zero-count dynamic meshes and
  // sub-scenes that are not ready, or that include themselves, count none; nested sub-scenes count theirs).
  static uint32_t expanded_instance_count(const SceneAsset& scene, const AssetDB* db);

  uint32_t deformable_count() const { return mNumDeformObjects; }
  const Vector<uint32_t>& reference_to_instance() const { return mReferenceToInstance; }
  const Vector<uint32_t>& instance_to_reference() const { return mInstanceToReference; }
  const Vector<SceneReference>& references() const { return mReferences; }
  bool is_bound() const { return mBoundScene != nullptr; }

  Allocator* mAllocator;
#define QOR_TRANSFORM_COMPONENT_SHADER_MEMBER(id, member) ComputeShader* member = nullptr;
  QOR_TRANSFORM_COMPONENT_SHADERS(QOR_TRANSFORM_COMPONENT_SHADER_MEMBER)
#undef QOR_TRANSFORM_COMPONENT_SHADER_MEMBER
  Vector<SceneReference> mReferences;
  Vector<uint32_t> mReferenceToInstance;
  Vector<uint32_t> mInstanceToReference;
  uint8_t mIndirectionDirty = 1;
  uint8_t mConnectivityRequested = 1;
  uint8_t mDynamicConnectivity = 0;
  GraphicsBuffer* mIndirectionUpload = nullptr;
  GraphicsBuffer* mIndirectionBuffer = nullptr;
  GraphicsBuffer* mCameraPositionBuffer = nullptr;
  GraphicsBuffer* mCameraRotationBuffer = nullptr;
  uint32_t mNumCameras = 0;
  GraphicsBuffer* mRigidPositionBuffer = nullptr;
  GraphicsBuffer* mRigidRotationBuffer = nullptr;
  uint32_t mNumRigidGeom = 0;
  GraphicsBuffer* mDeformPositionBuffer = nullptr;
  GraphicsBuffer* mDeformUVBuffer = nullptr;
  GraphicsBuffer* mDeformIndexBuffer = nullptr;
  uint32_t mDeformEntityBase = 0;
  uint32_t mNumDeformVertices = 0;
  uint32_t mNumDeformTriangles = 0;
  uint32_t mNumDeformObjects = 0;
  // The scene the binding describes (null: unbound), and whether this binding's refused deformable objects
  // have been reported (once per binding, not every frame).
  const SceneInstance* mBoundScene = nullptr;
  uint8_t mDeformReported = 0;

 private:
  void release_shaders();
  void destroy_indirection();
  void record_rigid(Renderer& renderer, CommandBuffer* cmd);
  void record_deformables(Renderer& renderer, CommandBuffer* cmd);
  void record_cameras(Renderer& renderer, CommandBuffer* cmd);
  // Refuses (ERROR, unresolved) deformable references that resolved to instances that are not dynamic.
  void refuse_static_deformables(const SceneInstance& scene);
};

}  // namespace qor
