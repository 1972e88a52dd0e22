// The graphics API front end: the one table, its mutex, backend selection and the forwarding functions, all
// generated from graphics_ops.inl. The forwarding functions are one indirect call each and check nothing.
#include "gfx/graphics_api.h"

#include <mutex>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_pipeline_builder.h"

namespace qor {
namespace {

std::mutex gApiMutex;
GraphicsAPI gApi;

// Returns the arena to the allocator it came from. The arena holds command-scope blocks only, none of which
// outlives its command, so nothing live is lost.
void destroy_arena() {
  if (gApi.mArenaAllocator == nullptr) return;
  Allocator* parent = gApi.mArenaAllocator->mParent;
  gApi.mArenaAllocator->~ArenaAllocator();
  parent->deallocate(gApi.mArenaAllocator);
  gApi.mArenaAllocator = nullptr;
}

void fill_vulkan_slots(GraphicsAPI& api) {
#define GFX_OP(ret, name, params) api.name = &vk_backend::name;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
}

}  // namespace

bool set_backend(EGraphicsBackend backend) {
  std::lock_guard<std::mutex> lock(gApiMutex);
  QOR_ASSERT_MSG(gApi.mBackend == EGraphicsBackend::NotSet, "GraphicsAPI: The backend has already been set.");
  destroy_arena();  // a second set_backend replaces the arena instead of stranding it
  gApi.mSystemAllocator = memory_globals::get_system_allocator();
  if (gApi.mSystemAllocator != nullptr) {
    void* memory = gApi.mSystemAllocator->allocate(sizeof(ArenaAllocator), 8);
    if (memory != nullptr) gApi.mArenaAllocator = new (memory) ArenaAllocator(gApi.mSystemAllocator, kGraphicsArenaBytes);
  }
  if (backend == EGraphicsBackend::Vulkan) {
    gApi.mBackend = EGraphicsBackend::Vulkan;
    vk_backend::install_allocation_callbacks();
    fill_vulkan_slots(gApi);
    return true;
  }
  QOR_LOG_ERROR("Graphics API", "Unknown graphics API.");
  return false;
}

void reset_backend() {
  std::lock_guard<std::mutex> lock(gApiMutex);
  QOR_ASSERT_MSG(gApi.mBackend != EGraphicsBackend::NotSet, "GraphicsAPI: The backend has not been set.");
  if (gApi.mBackend == EGraphicsBackend::Vulkan)
    vk_backend::clear_allocation_callbacks();
  else
    QOR_LOG_ERROR("Graphics API", "Unknown graphics API.");
  destroy_arena();
  gApi = GraphicsAPI{};
}

Allocator* get_graphics_allocator() { return gApi.mSystemAllocator; }
ArenaAllocator* get_graphics_arena_allocator() { return gApi.mArenaAllocator; }
GraphicsAPI& get_graphics_api() { return gApi; }
void set_pipeline_builder_threads_allowed(bool allowed) { PipelineBuilder::set_threads_allowed(allowed); }

#define GFX_OP(ret, name, params) \
  ret name GFX_PARAMS(params) { return gApi.name GFX_ARGS(params); }
#include "gfx/graphics_ops.inl"
#undef GFX_OP

}  // namespace qor
