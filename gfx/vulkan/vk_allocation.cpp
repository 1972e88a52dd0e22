// Vulkan allocation callbacks over the graphics allocators (see vk_allocation.h). The arena only ever holds
// command-scope blocks, each freed before its command returns, so it empties again after every command.
#include "gfx/vulkan/vk_allocation.h"

#include <cstring>
#include <mutex>

#include "core/allocators.h"
#include "gfx/graphics_api.h"

namespace qor::vk_backend {
namespace {

std::mutex gCallbacksMutex;
VkAllocationCallbacks gCallbacks = {};

uint32_t adjusted_alignment(size_t alignment) { return alignment < 8 ? 8u : static_cast<uint32_t>(alignment); }

}  // namespace

void* VKAPI_CALL vk_allocate(void*, size_t size, size_t alignment, VkSystemAllocationScope scope) {
  const uint64_t bytes = size == 0 ? 1 : size;
  const uint32_t align = adjusted_alignment(alignment);
  if (scope == VK_SYSTEM_ALLOCATION_SCOPE_COMMAND) {
    // The arena decides the fit under its own lock; a block it cannot hold goes to the system allocator.
    if (ArenaAllocator* arena = get_graphics_arena_allocator()) {
      if (void* block = arena->try_allocate(bytes, align)) return block;
    }
  }
  Allocator* system = get_graphics_allocator();
  return system != nullptr ? system->allocate(bytes, align) : nullptr;
}

void* VKAPI_CALL vk_reallocate(void* userData, void* original, size_t size, size_t alignment,
                               VkSystemAllocationScope scope) {
  if (original == nullptr) return vk_allocate(userData, size, alignment, scope);
  if (size == 0) {
    vk_free(userData, original);
    return nullptr;
  }
  const uint32_t align = adjusted_alignment(alignment);
  ArenaAllocator* arena = get_graphics_arena_allocator();
  if (arena != nullptr && arena->owns(original)) {
    // The arena carries the old block's count over to the new one; its bytes return when the arena empties.
    // It decides the fit under its own lock.
    if (void* block = arena->try_reallocate(original, size, align)) return block;
    // Grown past what the arena can hold: the block moves to the system allocator and leaves the arena.
    Allocator* system = get_graphics_allocator();
    void* block = system != nullptr ? system->allocate(size, align) : nullptr;
    if (block == nullptr) return nullptr;  // the original stays valid, as Vulkan requires
    // Only the block's own bytes: the arena bytes after it may belong to a block another thread is writing.
    const uint64_t held = arena->block_size(original);
    std::memcpy(block, original, static_cast<size_t>(held < size ? held : size));
    arena->deallocate(original);
    return block;
  }
  Allocator* system = get_graphics_allocator();
  return system != nullptr ? system->reallocate(original, size, align) : nullptr;
}

void VKAPI_CALL vk_free(void*, void* memory) {
  if (memory == nullptr) return;
  ArenaAllocator* arena = get_graphics_arena_allocator();
  if (arena != nullptr && arena->owns(memory)) {
    arena->deallocate(memory);
    return;
  }
  if (Allocator* system = get_graphics_allocator()) system->deallocate(memory);
}

void install_allocation_callbacks() {
  std::lock_guard<std::mutex> lock(gCallbacksMutex);
  gCallbacks.pUserData = nullptr;
  gCallbacks.pfnAllocation = &vk_allocate;
  gCallbacks.pfnReallocation = &vk_reallocate;
  gCallbacks.pfnFree = &vk_free;
  gCallbacks.pfnInternalAllocation = nullptr;
  gCallbacks.pfnInternalFree = nullptr;
}

void clear_allocation_callbacks() {
  std::lock_guard<std::mutex> lock(gCallbacksMutex);
  std::memset(&gCallbacks, 0, sizeof(gCallbacks));
}

const VkAllocationCallbacks* get_allocation_callbacks() {
  return gCallbacks.pfnAllocation != nullptr ? &gCallbacks : nullptr;
}

VkAllocationCallbacks read_allocation_callbacks() {
  std::lock_guard<std::mutex> lock(gCallbacksMutex);
  return gCallbacks;
}

}  // namespace qor::vk_backend
