// The graphics API front end: one process-wide table of operations (one slot per line of graphics_ops.inl), filled by set_backend with the
// selected backend's functions (only Vulkan exists), and one public function per slot that forwards its
// arguments unchanged through the table.
//
// Rules of use: call set_backend once at start-up, after memory_globals::init and before any other graphics
// operation; call reset_backend once at shutdown, after the last graphics object is gone. Between the two the
// table is read-only and the forwarding functions take no lock and check nothing (calling one while no
// backend is set is a caller error). set_backend and reset_backend run under the front end's mutex.
// Every backend record is allocated from get_graphics_allocator(); the arena serves the driver's
// command-scope host allocations (see vk_allocation.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

class Allocator;
class ArenaAllocator;

enum class EGraphicsBackend : uint32_t { Vulkan = 1, NotSet = 2 };

// Size of the arena that serves the driver's command-scope allocations.
inline constexpr uint32_t kGraphicsArenaBytes = 1048576;

struct GraphicsAPI {
  EGraphicsBackend mBackend = EGraphicsBackend::NotSet;
  Allocator* mSystemAllocator = nullptr;
  ArenaAllocator* mArenaAllocator = nullptr;
#define GFX_OP(ret, name, params) ret(*name) GFX_PARAMS(params) = nullptr;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
};

// The number of slots, counted from the operation list.
inline constexpr uint32_t kGraphicsSlotCount = 0
#define GFX_OP(ret, name, params) +1
#include "gfx/graphics_ops.inl"
#undef GFX_OP
    ;
static_assert(kGraphicsSlotCount == 156, "The graphics API has 156 operations, slot 0 to slot 155.");
static_assert(sizeof(GraphicsAPI) - offsetof(GraphicsAPI, enable_debug_layer) == kGraphicsSlotCount * sizeof(void*),
              "Every slot of the table is one function pointer, the slots last.");

// Fills the table for the backend. False (with "Unknown graphics API.") for a code other than Vulkan.
bool set_backend(EGraphicsBackend backend);
// Empties the table: backend NotSet, allocators and every slot null, allocation callbacks cleared.
void reset_backend();
// The system allocator taken by set_backend; null while no backend is set.
Allocator* get_graphics_allocator();
ArenaAllocator* get_graphics_arena_allocator();
// The table itself (read by tests and tools; written only by set_backend and reset_backend).
GraphicsAPI& get_graphics_api();
// Process-wide, with or without a backend: whether devices created from now on start pipeline builder threads
// (on until switched off). Off, their pipelines are built on the thread that asks; for a process that is ending,
// where nothing would stop threads started then.
void set_pipeline_builder_threads_allowed(bool allowed);

// The public operations, one per slot.
#define GFX_OP(ret, name, params) ret name GFX_PARAMS(params);
#include "gfx/graphics_ops.inl"
#undef GFX_OP

}  // namespace qor
