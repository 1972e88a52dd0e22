// Stand-in for the CUDA-driven transform component while it is built elsewhere: the calls the rendering server
// makes (stage registration, the binding step, the instance -> reference table, clearing), registering no
// stage and doing no GPU work. Binding maps reference i to scene instance i when the instance exists.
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
  static constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

  explicit TransformComponent(Allocator* allocator)
      : mAllocator(allocator), mReferences(allocator), mInstanceToReference(allocator) {}
  TransformComponent(const TransformComponent&) = delete;
  TransformComponent& operator=(const TransformComponent&) = delete;

  static void register_stages(Renderer*, TransformComponent*, uint8_t) {}

  bool bind_interop_buffers(const BridgeInteropBuffers&, const SceneReference* references, uint32_t referenceCount,
                            const SceneInstance* scene) {
    clear_bindings();
    if (scene == nullptr) return false;
    const uint32_t instances = scene->instance_count();
    if (!mReferences.resize(referenceCount) || !mInstanceToReference.resize(instances)) {
      clear_bindings();
      return false;
    }
    for (uint32_t i = 0; i < referenceCount; ++i) mReferences[i] = references[i];
    for (uint32_t i = 0; i < instances; ++i) mInstanceToReference[i] = i < referenceCount ? i : kUnresolved;
    return true;
  }
  void clear_bindings() {
    mReferences.shrink(0);
    mInstanceToReference.shrink(0);
  }
  const Vector<uint32_t>& instance_to_reference() const { return mInstanceToReference; }
  const Vector<SceneReference>& references() const { return mReferences; }

  Allocator* mAllocator;
  Vector<SceneReference> mReferences;
  Vector<uint32_t> mInstanceToReference;
};

}  // namespace qor
