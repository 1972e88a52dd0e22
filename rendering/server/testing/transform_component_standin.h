// Stand-in for the CUDA-driven transform component while it is built elsewhere: the members and calls the
// rendering server uses (references, the reference/instance tables, the bound buffers, bind), registering no
// stage and doing no GPU work. bind maps reference i to scene instance i when the instance exists.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/bridge_records.h"
#include "rendering/server/renderer.h"

namespace qor {

class TransformComponent {
 public:
  explicit TransformComponent(Allocator* allocator)
      : mAllocator(allocator), mReferences(allocator), mReferenceToInstance(allocator),
        mInstanceToReference(allocator) {}
  ~TransformComponent() {
    mReferences.free();
    mReferenceToInstance.free();
    mInstanceToReference.free();
  }
  TransformComponent(const TransformComponent&) = delete;
  TransformComponent& operator=(const TransformComponent&) = delete;

  static void register_stages(Renderer*, TransformComponent*, uint8_t) {}

  void bind(AssetId, SceneInstance* scene) {
    const uint32_t instances = scene != nullptr ? scene->instance_count() : 0;
    if (!mReferenceToInstance.resize(mReferences.size()) || !mInstanceToReference.resize(instances)) {
      mReferenceToInstance.shrink(0);
      mInstanceToReference.shrink(0);
      return;
    }
    for (uint32_t i = 0; i < instances; ++i) mInstanceToReference[i] = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < mReferences.size(); ++i) {
      mReferenceToInstance[i] = i < instances ? i : 0xFFFFFFFFu;
      if (i < instances) mInstanceToReference[i] = i;
    }
  }
  // Forgets every binding: references, tables and buffers.
  void clear_bindings() {
    mReferences.shrink(0);
    mReferenceToInstance.shrink(0);
    mInstanceToReference.shrink(0);
    mCameraPositionBuffer = mCameraRotationBuffer = nullptr;
    mRigidPositionBuffer = mRigidRotationBuffer = nullptr;
    mDeformVertexPositionBuffer = mDeformUVBuffer = mDeformIndexBuffer = nullptr;
    mNumRigidGeom = mDeformEntityBase = mNumDeformVertices = mNumDeformTriangles = mNumDeformObjects = 0;
    mIndirectionDirty = 1;
  }

  Allocator* mAllocator;
  Vector<SceneReference> mReferences;
  Vector<uint32_t> mReferenceToInstance;
  Vector<uint32_t> mInstanceToReference;
  uint8_t mIndirectionDirty = 1;
  GraphicsBuffer* mCameraPositionBuffer = nullptr;
  GraphicsBuffer* mCameraRotationBuffer = nullptr;
  GraphicsBuffer* mRigidPositionBuffer = nullptr;
  GraphicsBuffer* mRigidRotationBuffer = nullptr;
  uint32_t mNumRigidGeom = 0;
  GraphicsBuffer* mDeformVertexPositionBuffer = nullptr;
  GraphicsBuffer* mDeformUVBuffer = nullptr;
  GraphicsBuffer* mDeformIndexBuffer = nullptr;
  uint32_t mDeformEntityBase = 0;
  uint32_t mNumDeformVertices = 0;
  uint32_t mNumDeformTriangles = 0;
  uint32_t mNumDeformObjects = 0;
};

}  // namespace qor
