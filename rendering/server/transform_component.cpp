// TransformComponent: reference resolution against the scene asset (expanded exactly as SceneInstance expands
// it), the per-binding checks of the CUDA-shared buffers, and the PreRender passes (rigid transforms,
// deformable vertices and indices, connectivity, cameras). Messages go out under "Transform Component" or
// through the assertion path where a caller may wait for the assertion text.
#include "rendering/server/transform_component.h"

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scene_assets.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "importers/scene_kind.h"
#include "rendering/passes/pass_release.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/renderer.h"

namespace qor {
namespace {

// Channel for every ERROR and WARNING logged here. kNotReady and the other messages passed to
// report take the assertion path instead.
constexpr const char* kTag = "Transform Component";
constexpr const char* kNotReady = "Interop Transform: Sub-scene asset not ready.";
// Thread-group widths used to size dispatches: n items take (n + width - 1) / width groups, so 70
// rigid slots give (70 + 31) / 32 = 3 groups. The vertex and camera passes also use kRigidGroup;
// only the index pass uses kIndexGroup.
constexpr uint32_t kRigidGroup = 32;
constexpr uint32_t kIndexGroup = 64;

// The condition is always false, so the message always goes down the assertion path rather than to
// the kTag channel. What that path does at run time is up to QOR_ASSERT_MSG.
void report(const char* message) { QOR_ASSERT_MSG(false, message); }

// The loaded scene payload of a sub-scene record, as SceneInstance accepts it; null otherwise.
const SceneAsset* ready_scene(const AssetDB* db, AssetId id) {
  // A null database answers null, just as a sub-scene that is not loaded does. Callers treat both
  // cases as not ready.
  return db != nullptr ? loaded_scene_asset(db->get_asset_info(id)) : nullptr;
}

// A record that becomes exactly one instance record.
bool is_geometry(const InstanceAsset& r) {
  // Primitives and meshes always give one instance. A dynamic mesh gives one only with both
  // vertices and triangles, so one with zero of either counts none and is also passed over by the
  // name search in bind.
  if (r.type == EInstanceType::Primitive || r.type == EInstanceType::Mesh) return true;
  return r.type == EInstanceType::DynamicMesh && r.data.dynamicMesh.numVertices != 0 &&
         r.data.dynamicMesh.numTriangles != 0;
}

// Walks a scene as SceneInstance::add_scene does; `stack` holds the scenes being expanded (a sub-scene
// already on it closes a cycle and adds nothing). Counts instances and notes dynamic connectivity.
struct Expansion {
  // May be null; then no sub-scene expands and only the root's own geometry counts.
  const AssetDB* db;
  // The chain of scenes being expanded, outermost first. count pushes a scene before its records
  // and pops it after, so only ancestors are ever on it.
  Vector<const SceneAsset*> stack;
  // Set when any visited geometry record is a dynamic mesh flagged for dynamic connectivity. It is
  // never reset, so it accumulates over every count call made on the same Expansion.
  bool dynamicConnectivity = false;

  explicit Expansion(const AssetDB* database, Allocator* allocator) : db(database), stack(allocator) {}

  // Decided by pointer identity, not content: reaching the same SceneAsset again through nesting
  // is what counts as a cycle.
  bool on_stack(const SceneAsset* s) const {
    for (const SceneAsset* t : stack)
      if (t == s) return true;
    return false;
  }
  // The sub-scene a SubScene record expands, or null when it adds nothing.
  const SceneAsset* sub_scene(const InstanceAsset& r) const {
    const SceneAsset* sub = ready_scene(db, r.data.subScene.uri);
    // A sub-scene that is not ready and one already being expanded both answer null and add
    // nothing. For example, scene A holding a sub-scene record for A counts only A's own geometry.
    return sub != nullptr && !on_stack(sub) ? sub : nullptr;
  }
  uint64_t count(const SceneAsset& scene) {
    // If the stack cannot grow, the scene counts zero instances. Nothing was pushed, so nothing is
    // popped.
    if (!stack.push_back(&scene)) return 0;
    uint64_t n = 0;
    for (const InstanceAsset& r : scene.instanceArray) n += count(r);
    // Pops this scene so that a later sibling naming the same sub-scene is expanded again instead
    // of being taken for a cycle.
    stack.shrink(stack.size() - 1);
    return n;
  }
  uint64_t count(const InstanceAsset& r) {
    if (is_geometry(r)) {
      if (r.type == EInstanceType::DynamicMesh && r.data.dynamicMesh.dynamicConnectivity) dynamicConnectivity = true;
      return 1;
    }
    // Records of any other type produce no instance.
    if (r.type != EInstanceType::SubScene) return 0;
    const SceneAsset* sub = sub_scene(r);
    return sub != nullptr ? count(*sub) : 0;
  }
};

// Stage trampolines: `user` is the component given to register_stages, cast back and forwarded. A
// null renderer fails startup.
bool stage_startup(Renderer* renderer, const void*, void* user) {
  return renderer != nullptr && static_cast<TransformComponent*>(user)->startup(*renderer);
}
bool stage_shutdown(Renderer*, const void*, void* user) { return static_cast<TransformComponent*>(user)->shutdown(); }
bool stage_pre_render(Renderer* renderer, const void* args, void* user) {
  // A missing renderer or missing frame arguments skip the frame's work but still answer true.
  if (renderer == nullptr || args == nullptr) return true;
  return static_cast<TransformComponent*>(user)->pre_render(*renderer, *static_cast<const FrameStageArgs*>(args));
}
// Used for both SceneLoaded and SceneUnloaded. A binding describes the scene that was loaded when
// it was made, so either change drops it.
bool stage_scene_changed(Renderer*, const void*, void* user) {
  static_cast<TransformComponent*>(user)->clear_bindings();
  return true;
}

using namespace transform_binding;

}  // namespace

// All three tables draw from the given allocator. Shader and buffer pointers start null through
// their member initializers.
TransformComponent::TransformComponent(Allocator* allocator)
    : mAllocator(allocator), mReferences(allocator), mReferenceToInstance(allocator), mInstanceToReference(allocator) {}

// Frees only the tables. The shaders and the indirection buffers are released in shutdown, not
// here.
TransformComponent::~TransformComponent() {
  mReferences.free();
  mReferenceToInstance.free();
  mInstanceToReference.free();
}

// With a missing renderer or component nothing is registered at all. Otherwise the same callback
// serves both scene-change stages.
void TransformComponent::register_stages(Renderer* renderer, TransformComponent* component, uint8_t priority) {
  if (renderer == nullptr || component == nullptr) {
    QOR_LOG_ERROR(kTag, "register_stages needs a renderer and a component.");
    return;
  }
  renderer->register_callback(render_stage::kStartup, &stage_startup, priority, component);
  renderer->register_callback(render_stage::kShutdown, &stage_shutdown, priority, component);
  renderer->register_callback(render_stage::kPreRender, &stage_pre_render, priority, component);
  renderer->register_callback(render_stage::kSceneLoaded, &stage_scene_changed, priority, component);
  renderer->register_callback(render_stage::kSceneUnloaded, &stage_scene_changed, priority, component);
}

uint32_t TransformComponent::expanded_instance_count(const SceneAsset& scene, const AssetDB* db) {
  // The stack comes from the system allocator rather than the thread's linear allocator and is
  // freed before returning.
  Expansion expansion(db, memory_globals::get_system_allocator());
  const uint64_t n = expansion.count(scene);
  expansion.stack.free();
  // The sum is kept in 64 bits and clamped. A scene expanding past 2^32 - 1 instances answers
  // 0xFFFFFFFF, the same value as kUnresolved.
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

void TransformComponent::clear_bindings() {
  // Empties the tables only. The device indirection buffers stay alive until the next upload
  // replaces them or shutdown destroys them.
  mReferences.clear();
  mReferenceToInstance.clear();
  mInstanceToReference.clear();
  mCameraPositionBuffer = mCameraRotationBuffer = nullptr;
  mRigidPositionBuffer = mRigidRotationBuffer = nullptr;
  mDeformPositionBuffer = mDeformUVBuffer = mDeformIndexBuffer = nullptr;
  mNumCameras = mNumRigidGeom = mDeformEntityBase = mNumDeformVertices = mNumDeformTriangles = mNumDeformObjects = 0;
  mDynamicConnectivity = 0;
  mBoundScene = nullptr;
  mDeformReported = 0;
  // Forces the next PreRender to replace the device copy of the previous binding's table.
  mIndirectionDirty = 1;
  // The next binding's first frame rebuilds the connectivity from the indices it writes.
  mConnectivityRequested = 1;
}

bool TransformComponent::bind(AssetId sceneAsset, const SceneInstance* scene) {
  // Scratch memory (the claimed table and the expansion stack) comes from the thread's linear
  // allocator when there is one and is rolled back to `marker` at the end. Otherwise it comes from
  // mAllocator and is freed explicitly.
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  const uint32_t marker = linear != nullptr ? linear->get_marker() : 0;
  Allocator* scratch = linear != nullptr ? static_cast<Allocator*>(linear) : mAllocator;

  const uint32_t refCount = mReferences.size();
  const uint32_t instanceCount = scene != nullptr ? scene->instance_count() : 0;
  // Both tables are sized and filled with kUnresolved before any lookup, so every later failure
  // leaves complete tables in which nothing resolves. If allocation fails, they are emptied
  // instead.
  bool ok = mReferenceToInstance.resize(refCount) && mInstanceToReference.resize(instanceCount);
  if (!ok) {
    QOR_LOG_ERROR(kTag, "Out of memory: the reference tables were not built.");
    mReferenceToInstance.clear();
    mInstanceToReference.clear();
  }
  for (uint32_t& e : mReferenceToInstance) e = kUnresolved;
  for (uint32_t& e : mInstanceToReference) e = kUnresolved;
  mDynamicConnectivity = 0;

  const AssetDB* db = AssetDB::get();
  // The root asset is looked up only when the tables exist, so an allocation failure does not also
  // report the asset as not ready.
  const SceneAsset* root = ok ? ready_scene(db, sceneAsset) : nullptr;
  if (ok && root == nullptr) {
    report(kNotReady);
    ok = false;
  }
  // One Expansion serves both the total count and every per-reference walk. Its
  // dynamicConnectivity flag is therefore read right after the total, before the walks touch it.
  Expansion expansion(db, scratch);
  if (ok) {
    const uint64_t expanded = expansion.count(*root);
    mDynamicConnectivity = expansion.dynamicConnectivity ? 1 : 0;
    // For example, an asset expanding to 12 instances against a scene of 10 fails here, and all 12
    // computed positions are discarded.
    if (expanded != instanceCount) {
      // The tables would point at the wrong entities: leave every reference unresolved.
      QOR_LOG_ERROR(kTag, "The scene asset expands to %llu instances but the scene holds %u; nothing was bound.",
                    static_cast<unsigned long long>(expanded), instanceCount);
      ok = false;
    }
  }
  // Instances already claimed: the reference that claimed each, or kUnresolved.
  Vector<uint32_t> claimed(scratch);
  if (ok && !claimed.resize(instanceCount)) {
    QOR_LOG_ERROR(kTag, "Out of memory: the reference tables were not built.");
    ok = false;
  }
  // The claimed table records which reference first took each instance. A later duplicate is
  // detected from it without disturbing the first owner.
  for (uint32_t& c : claimed) c = kUnresolved;

  // References that name no instance, and references to an instance already claimed, are reported once per
  // bind with their count and the first of them: a bind of thousands of such references logs two lines, not
  // one per reference.
  uint32_t notFound = 0, firstNotFound = 0, duplicates = 0;
  // Each reference gets a fresh walk of the root's records. t counts the instances expanded before
  // the current record, so a match's index is t plus its offset within that record. This follows
  // SceneInstance's order. Uuids are matched only at the root level, and names only at the root or
  // one sub-scene below it.
  for (uint32_t i = 0; ok && i < refCount; ++i) {
    const SceneReference& ref = mReferences[i];
    uint64_t match = ~0ull;
    bool found = false, searched = false;
    uint64_t t = 0;
    expansion.stack.clear();
    // The stack is reset to just the root for each reference. If even that push fails, the loop
    // stops and the remaining references stay unresolved.
    if (!expansion.stack.push_back(root)) break;
    for (const InstanceAsset& r : root->instanceArray) {
      if (r.uuid != ref.targetUUID) {
        // Records with another uuid only advance t: by one for geometry, by the sub-scene's total,
        // or by zero otherwise.
        t += expansion.count(r);
        continue;
      }
      if (r.type == EInstanceType::SubScene) {
        // The named instance inside the sub-scene, at its expanded position there.
        searched = true;
        const SceneAsset* sub = expansion.sub_scene(r);
        if (sub == nullptr) {
          report(kNotReady);
          break;
        }
        // Pushing the sub-scene makes a nested record that names it count as a cycle, just as in
        // the total count.
        if (!expansion.stack.push_back(sub)) break;
        uint64_t k = 0;
        for (const InstanceAsset& s : sub->instanceArray) {
          // Only geometry records match by name, and k counts the instances before them. A
          // sub-scene starting at t = 5 whose match follows a two-instance nested sub-scene and
          // one mesh gets index 5 + 3 = 8.
          if (is_geometry(s) && s.name == ref.nodeName) {
            match = t + k;
            found = true;
            break;
          }
          k += expansion.count(s);
        }
        // Only the first sub-scene record with the uuid is searched, whether or not the name is
        // found in it.
        break;
      }
      // A non-geometry record with the uuid adds nothing to t, and the walk goes on to later
      // records with the same uuid.
      if (!is_geometry(r)) continue;  // no instance stands for it
      if (r.name == ref.nodeName) {
        match = t;
        found = true;
        break;
      }
      ++t;
    }
    if (!found) {
      // Only the first not-found reference is kept for the log; notFound counts all of them.
      if (!searched && notFound++ == 0) firstNotFound = i;
      continue;
    }
    // Keeps the table writes below within instanceCount. Such a reference stays unresolved.
    if (match >= instanceCount) {
      report("Transform Component: Index past the number of existing instances.");
      continue;
    }
    const uint32_t m = uint32_t(match);
    if (claimed[m] != kUnresolved) {
      ++duplicates;
      // A duplicate keeps its own reference -> instance entry unresolved but takes the reverse
      // entry. If references 2 and 7 both name instance 4, the result is referenceToInstance[2] =
      // 4, [7] unresolved, and instanceToReference[4] = 7.
      mInstanceToReference[m] = i;  // the later reference owns the instance for picking
      continue;
    }
    claimed[m] = i;
    mReferenceToInstance[i] = m;
    mInstanceToReference[m] = i;
  }
  if (notFound > 0) {
    const SceneReference& first = mReferences[firstNotFound];
    // A name the string cache cannot resolve prints as an empty string.
    const char* name = lookup_string(first.nodeName);
    if (notFound == 1)
      QOR_LOG_WARNING(kTag, "Interop Transform: Could not find instance for scene ref '%s' (UUID: %llu).",
                      name != nullptr ? name : "", static_cast<unsigned long long>(first.targetUUID));
    else
      QOR_LOG_WARNING(kTag,
                      "Interop Transform: Could not find instances for %u scene refs; the first is scene ref %u, "
                      "'%s' (UUID: %llu).",
                      notFound, firstNotFound, name != nullptr ? name : "",
                      static_cast<unsigned long long>(first.targetUUID));
  }
  if (duplicates == 1)
    QOR_LOG_WARNING(kTag, "Multiple references at pointing to the same instance.");
  else if (duplicates > 1)
    QOR_LOG_WARNING(kTag, "Multiple references at pointing to the same instance: %u references name an instance "
                          "an earlier reference names.", duplicates);
  // Explicit frees cover the mAllocator case. With the linear allocator, resetting to the marker
  // rolls back everything taken since the start, but not while the allocator is locked.
  claimed.free();
  expansion.stack.free();
  if (linear != nullptr && !linear->is_locked()) linear->reset(marker);
  // Set only on success here. bind_interop_buffers then sets it to the scene whatever bind
  // answered.
  mBoundScene = ok ? scene : nullptr;
  mIndirectionDirty = 1;
  return ok;
}

void TransformComponent::refuse_static_deformables(const SceneInstance& scene) {
  // Deformable objects are references mDeformEntityBase up to mDeformEntityBase +
  // mNumDeformObjects - 1. The index is formed in 64 bits so it cannot wrap. An index past the
  // table ends the scan, and unresolved or out-of-range entries are skipped.
  for (uint32_t d = 0; d < mNumDeformObjects; ++d) {
    const uint64_t r = uint64_t(mDeformEntityBase) + d;
    if (r >= mReferenceToInstance.size()) break;
    const uint32_t e = mReferenceToInstance[uint32_t(r)];
    if (e == kUnresolved || e >= scene.instance_count()) continue;
    const InstanceNode* node = scene.instance(e);
    if (node != nullptr && node->dynamic == 1) continue;
    QOR_LOG_ERROR(kTag, "Deformable object %u refers to instance %u, which is not a dynamic mesh; it is not deformed.",
                  d, e);
    // Unresolving the entry makes record_deformables stop at this object every frame, so the
    // objects after it are not deformed either.
    mReferenceToInstance[uint32_t(r)] = kUnresolved;
  }
}

bool TransformComponent::bind_interop_buffers(const BridgeInteropBuffers& b, const SceneReference* references,
                                              uint32_t referenceCount, const SceneInstance* scene) {
  // Starting from an empty binding means a refused call leaves the component unbound rather than
  // holding another scene's buffers.
  clear_bindings();
  if (scene == nullptr) {
    QOR_LOG_ERROR(kTag, "No scene is loaded: the shared buffers were not bound.");
    return false;
  }
  // A zero count with null references passes. Groups that index any reference are then refused
  // below, while cameras can still bind.
  if (referenceCount > 0 && references == nullptr) {
    QOR_LOG_ERROR(kTag, "%u references were announced without their data; nothing was bound.", referenceCount);
    return false;
  }
  if (!mReferences.resize(referenceCount)) {
    QOR_LOG_ERROR(kTag, "Out of memory: the references were not bound.");
    return false;
  }
  for (uint32_t i = 0; i < referenceCount; ++i) mReferences[i] = references[i];
  // bind works on the references just copied. Its answer becomes this call's answer, while the
  // buffer groups below are taken either way.
  const bool tables = bind(scene->scene_asset(), scene);
  mBoundScene = scene;  // even without tables: the cameras need none

  // Each group is taken only when its buffers exist and its counts fit the references it indexes.
  if (b.numRigidGeom > 0) {
    // Missing buffers are checked before the count, so only one ERROR is logged per refused group.
    if (b.meshPositionBuffer == nullptr || b.meshRotationBuffer == nullptr)
      QOR_LOG_ERROR(kTag, "%u rigid slots without their buffers; rigid transforms are not bound.", b.numRigidGeom);
    else if (b.numRigidGeom > referenceCount)
      QOR_LOG_ERROR(kTag, "%u rigid slots but %u references; rigid transforms are not bound.", b.numRigidGeom,
                    referenceCount);
    else {
      mRigidPositionBuffer = b.meshPositionBuffer;
      mRigidRotationBuffer = b.meshRotationBuffer;
      mNumRigidGeom = b.numRigidGeom;
    }
  }
  if (b.numDeformObjects > 0 || b.numDeformVertices > 0) {
    // Vertex and UV buffers are required only when there are vertices, and the index buffer only
    // when there are triangles. The object range is checked in 64 bits: base 6 with 4 objects
    // against 8 references gives 10 > 8, so the group is refused.
    if (b.numDeformVertices > 0 && (b.deformVertexPositionBuffer == nullptr || b.deformVertexUVsBuffer == nullptr ||
                                    (b.numDeformTriangles > 0 && b.deformTriangleIndicesBuffer == nullptr)))
      QOR_LOG_ERROR(kTag, "Deformable geometry without its buffers; deformables are not bound.");
    else if (uint64_t(b.deformEntityBase) + b.numDeformObjects > referenceCount)
      QOR_LOG_ERROR(kTag, "Deformable objects %u to %llu lie past the %u references; deformables are not bound.",
                    b.deformEntityBase, static_cast<unsigned long long>(uint64_t(b.deformEntityBase) + b.numDeformObjects),
                    referenceCount);
    else {
      mDeformPositionBuffer = b.deformVertexPositionBuffer;
      mDeformUVBuffer = b.deformVertexUVsBuffer;
      mDeformIndexBuffer = b.deformTriangleIndicesBuffer;
      mDeformEntityBase = b.deformEntityBase;
      mNumDeformVertices = b.numDeformVertices;
      mNumDeformTriangles = b.numDeformTriangles;
      mNumDeformObjects = b.numDeformObjects;
    }
  }
  // Cameras are either taken or silently left unbound; a missing buffer or a zero count logs
  // nothing.
  if (b.cameraPositionBuffer != nullptr && b.cameraRotationBuffer != nullptr && b.numCameras > 0) {
    mCameraPositionBuffer = b.cameraPositionBuffer;
    mCameraRotationBuffer = b.cameraRotationBuffer;
    mNumCameras = b.numCameras;
  }
  // Needs the reference -> instance table, so it runs only when bind built one.
  if (tables) refuse_static_deformables(*scene);
  mIndirectionDirty = 1;
  return tables;
}

void TransformComponent::destroy_indirection() {
  if (mIndirectionUpload != nullptr) destroy_buffer(mIndirectionUpload);
  if (mIndirectionBuffer != nullptr) destroy_buffer(mIndirectionBuffer);
  mIndirectionUpload = mIndirectionBuffer = nullptr;
}

bool TransformComponent::upload_indirection(GraphicsDevice* device, CommandBuffer* cmd) {
  if (device == nullptr || cmd == nullptr) return false;
  // Both buffers are recreated on every upload, so their size always follows the current table.
  destroy_indirection();
  const uint32_t count = mReferenceToInstance.size();
  // An empty table still gets a 4-byte buffer holding kUnresolved, so there is no zero-size
  // buffer. Ten references give 40 bytes; none gives 4.
  const uint64_t bytes = count > 0 ? uint64_t(count) * 4 : 4;
  mIndirectionUpload = create_buffer(device, bytes, 4, EBufferType::Upload, 0, nullptr);
  mIndirectionBuffer = create_buffer(device, bytes, 4, EBufferType::DeviceLocal, 0, nullptr);
  if (mIndirectionUpload == nullptr || mIndirectionBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "The indirection buffers could not be created.");
    destroy_indirection();
    return false;
  }
  const uint32_t none = kUnresolved;
  set_buffer_data(mIndirectionUpload, count > 0 ? static_cast<const void*>(mReferenceToInstance.data()) : &none, bytes, 0);
  // The copy is only recorded into cmd, so the device buffer holds the table once the command
  // buffer runs. The barrier orders the copy before the compute passes recorded after it.
  cmdb_copy_buffer(cmd, mIndirectionUpload, 0, mIndirectionBuffer, 0, bytes);
  cmdb_buffer_barrier(cmd, mIndirectionBuffer);
  // Cleared only on success. After a failure the flag stays set and the next PreRender tries
  // again.
  mIndirectionDirty = 0;
  return true;
}

void TransformComponent::release_shaders() {
// Expands to one release per shader in the list, so the list stays the single place the shaders
// are named.
#define QOR_TRANSFORM_COMPONENT_RELEASE(id, member) release_compute_shader(&member);
  QOR_TRANSFORM_COMPONENT_SHADERS(QOR_TRANSFORM_COMPONENT_RELEASE)
#undef QOR_TRANSFORM_COMPONENT_RELEASE
}

bool TransformComponent::startup(Renderer& renderer) {
  // Releases shaders left from an earlier startup, so a repeated startup replaces them.
  release_shaders();
  ShaderLibrary* library = Singleton<ShaderLibrary>::try_get();
  // Still answers true without the library or device. The shaders stay null, and each pass that
  // needs one returns early.
  if (library == nullptr || renderer.mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "startup needs the shader library and a started renderer; the transform passes are off.");
  } else {
// A failed shader leaves its member null; only the passes that use it are skipped.
#define QOR_TRANSFORM_COMPONENT_CREATE(id, member)                  \
  member = create_library_compute_shader(renderer.mDevice, id); \
  if (member == nullptr) QOR_LOG_ERROR(kTag, "The shader %u could not be created.", uint32_t(id));
    QOR_TRANSFORM_COMPONENT_SHADERS(QOR_TRANSFORM_COMPONENT_CREATE)
#undef QOR_TRANSFORM_COMPONENT_CREATE
  }
  mIndirectionDirty = 1;
  return true;
}

bool TransformComponent::shutdown() {
  release_shaders();
  destroy_indirection();
  clear_bindings();
  mIndirectionDirty = 1;
  return true;
}

void TransformComponent::record_rigid(Renderer& renderer, CommandBuffer* cmd) {
  RenderingScene& rs = renderer.mRenderingScene;
  // The pass runs only with the rigid buffers, its shader, an uploaded indirection buffer and the
  // scene's entity buffer; otherwise it records nothing.
  if (mRigidPositionBuffer == nullptr || mRigidRotationBuffer == nullptr || mNumRigidGeom == 0) return;
  if (mRigidShader == nullptr || mIndirectionBuffer == nullptr || rs.mEntityBuffer == nullptr) return;
  TLAS* tlas = rs.tlas();
  if (tlas == nullptr) {
    log_globals::get_logger()->log(ELogLevel::Error, kAssertTag, "Assertion failed: %s", "i < mSize");
    return;
  }
  GraphicsBuffer* instances = get_tlas_instance_buffer(tlas);
  if (instances == nullptr) return;
  // Only the first of the 16 constant words is set, to the slot count; the rest are zero.
  uint32_t constants[16] = {mNumRigidGeom};
  cmdb_set_compute_shader_constants(cmd, mRigidShader, constants);
  cmdb_set_compute_shader_buffer(cmd, mRigidShader, kIndirection, mIndirectionBuffer);
  cmdb_set_compute_shader_buffer(cmd, mRigidShader, kRigidPosition, mRigidPositionBuffer);
  cmdb_set_compute_shader_buffer(cmd, mRigidShader, kRigidRotation, mRigidRotationBuffer);
  cmdb_set_compute_shader_buffer(cmd, mRigidShader, kRTInstanceDataRW, instances);
  cmdb_set_compute_shader_buffer(cmd, mRigidShader, kEntitiesRW, rs.mEntityBuffer);
  // One thread per rigid slot. Barriers on both written buffers follow so later work sees the new
  // transforms.
  cmdb_dispatch(cmd, mRigidShader, (mNumRigidGeom + kRigidGroup - 1) / kRigidGroup, 1, 1, true);
  cmdb_buffer_barrier(cmd, rs.mEntityBuffer);
  cmdb_buffer_barrier(cmd, instances);
}

void TransformComponent::record_deformables(Renderer& renderer, CommandBuffer* cmd) {
  RenderingScene& rs = renderer.mRenderingScene;
  // Objects are packed back to back in the shared buffers in reference order. Object d's vertices
  // start after the vertices of objects 0 to d-1, and its triangles likewise, which is why a bad
  // object stops the whole loop.
  if (mNumDeformVertices == 0 || mNumDeformObjects == 0) return;
  if (mVertexShader == nullptr || mIndexShader == nullptr || rs.mEntityBuffer == nullptr ||
      rs.mVertexBuffer == nullptr || rs.mMeshletBuffer == nullptr || rs.mInstanceBuffer == nullptr)
    return;
  // Errors are logged only on the first frame after a binding. Later frames take the same early
  // returns silently.
  const bool report_now = mDeformReported == 0;
  mDeformReported = 1;
  uint64_t v = 0, q = 0;
  for (uint32_t d = 0; d < mNumDeformObjects; ++d) {
    const uint64_t r = uint64_t(mDeformEntityBase) + d;
    // A reference past the table counts as unresolved.
    const uint32_t e = r < mReferenceToInstance.size() ? mReferenceToInstance[uint32_t(r)] : kUnresolved;
    if (e == kUnresolved || e >= rs.entity_count() || rs.mEntities[e].deformable != 1) {
      // Without its entity the object's counts are unknown, so the objects after it cannot be placed either.
      if (report_now) {
        report("Interop Transform: Invalid entity index in indirection table.");
        if (d + 1 < mNumDeformObjects)
          QOR_LOG_ERROR(kTag, "Deformable objects %u to %u are not deformed: their data cannot be placed after it.",
                        d, mNumDeformObjects - 1);
      }
      return;
    }
    const GPUEntity& entity = rs.mEntities[e];
    const uint32_t nv = entity.vertex_count(), nt = entity.triangle_count();
    // Clamped to the entity's total triangles: 900 active of 800 gives 800.
    const uint32_t active = entity.activeTriangleCount < nt ? entity.activeTriangleCount : nt;
    // With 1000 vertices allocated and objects of 600 and 500 vertices, the second needs vertices
    // 600 to 1100, so it and everything after it are skipped.
    if (v + nv > mNumDeformVertices || q + nt > mNumDeformTriangles) {
      if (report_now)
        QOR_LOG_ERROR(kTag,
                      "Deformable object %u needs vertices %llu to %llu and triangles %llu to %llu, past the %u "
                      "vertices and %u triangles allocated; it and the objects after it are not deformed.",
                      d, static_cast<unsigned long long>(v), static_cast<unsigned long long>(v + nv),
                      static_cast<unsigned long long>(q), static_cast<unsigned long long>(q + nt),
                      mNumDeformVertices, mNumDeformTriangles);
      return;
    }
    DeformConstants c{mNumDeformObjects, mNumDeformVertices, mNumDeformTriangles, e, uint32_t(v), nv, uint32_t(q),
                      nt, active, {}};
    // One constant block per object is shared by both dispatches; the assertion pins it at 64
    // bytes.
    static_assert(sizeof(c) == 64);
    if (nv > 0) {
      cmdb_set_compute_shader_constants(cmd, mVertexShader, &c);
      cmdb_set_compute_shader_buffer(cmd, mVertexShader, kDeformPosition, mDeformPositionBuffer);
      cmdb_set_compute_shader_buffer(cmd, mVertexShader, kDeformUV, mDeformUVBuffer);
      cmdb_set_compute_shader_buffer(cmd, mVertexShader, kEntities, rs.mEntityBuffer);
      cmdb_set_compute_shader_buffer(cmd, mVertexShader, kVerticesRW, rs.mVertexBuffer);
      // Sized by kRigidGroup: 100 vertices give 4 groups. The barrier orders the vertex writes
      // before the next object's dispatches and the passes after this one.
      cmdb_dispatch(cmd, mVertexShader, (nv + kRigidGroup - 1) / kRigidGroup, 1, 1, true);
      cmdb_buffer_barrier(cmd, rs.mVertexBuffer);
    }
    // Without an index buffer, the object's triangles keep their indices, but its triangle range
    // still advances q.
    if (nt > 0 && mDeformIndexBuffer != nullptr) {
      cmdb_set_compute_shader_constants(cmd, mIndexShader, &c);
      cmdb_set_compute_shader_buffer(cmd, mIndexShader, kEntities, rs.mEntityBuffer);
      cmdb_set_compute_shader_buffer(cmd, mIndexShader, kInstances, rs.mInstanceBuffer);
      cmdb_set_compute_shader_buffer(cmd, mIndexShader, kDeformIndex, mDeformIndexBuffer);
      cmdb_set_compute_shader_buffer(cmd, mIndexShader, kMeshletsRW, rs.mMeshletBuffer);
      cmdb_dispatch(cmd, mIndexShader, (nt + kIndexGroup - 1) / kIndexGroup, 1, 1, true);
      cmdb_buffer_barrier(cmd, rs.mMeshletBuffer);
    }
    v += nv;
    q += nt;
  }
}

void TransformComponent::record_cameras(Renderer& renderer, CommandBuffer* cmd) {
  if (mCameraPositionBuffer == nullptr || mCameraRotationBuffer == nullptr || mCameraShader == nullptr) return;
  CameraSet& cameras = renderer.mRenderingScene.mCameraSet;
  GraphicsBuffer* target = cameras.camera_buffer();
  // Never more cameras than the scene has or than the shared buffers were allocated for.
  const uint32_t sceneCameras = cameras.scene_camera_count();
  // The smaller of the two counts: 5 scene cameras against 8 shared slots dispatch 5.
  const uint32_t n = sceneCameras < mNumCameras ? sceneCameras : mNumCameras;
  if (target == nullptr || n == 0) return;
  uint32_t constants[16] = {n};
  cmdb_set_compute_shader_constants(cmd, mCameraShader, constants);
  cmdb_set_compute_shader_buffer(cmd, mCameraShader, kCameraPosition, mCameraPositionBuffer);
  cmdb_set_compute_shader_buffer(cmd, mCameraShader, kCameraRotation, mCameraRotationBuffer);
  cmdb_set_compute_shader_buffer(cmd, mCameraShader, kCamerasRW, target);
  cmdb_dispatch(cmd, mCameraShader, (n + kRigidGroup - 1) / kRigidGroup, 1, 1, true);
  cmdb_buffer_barrier(cmd, target);
}

bool TransformComponent::pre_render(Renderer& renderer, const FrameStageArgs& args) {
  // Without a scene, or with a binding made for another scene, nothing is read or written.
  if (renderer.mScene == nullptr || args.cmd == nullptr) return true;
  if (mBoundScene != renderer.mScene) return true;
  CommandBuffer* cmd = args.cmd;
  // Recorded before the rigid pass that reads the table. If the upload fails, the indirection
  // buffer is null and record_rigid skips the frame.
  if (mIndirectionDirty != 0) upload_indirection(renderer.mDevice, cmd);
  record_rigid(renderer, cmd);
  // Deformables are recorded before the connectivity build, because the build works from the
  // indices this pass writes.
  record_deformables(renderer, cmd);
  // Connectivity is built on the first frame of each binding, and every frame while a dynamic mesh
  // asks for dynamic connectivity. In the static case the request is cleared even when the scene
  // has no deformables.
  if (mConnectivityRequested != 0 || mDynamicConnectivity != 0) {
    if (renderer.mRenderingScene.has_deformables()) renderer.mRenderingScene.build_connectivity(cmd);
    if (mDynamicConnectivity == 0) mConnectivityRequested = 0;
  }
  // Cameras come last, and no other pass here reads their buffer.
  record_cameras(renderer, cmd);
  return true;
}

}  // namespace qor
