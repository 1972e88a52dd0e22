// The Vulkan allocation callbacks: the driver's host allocations routed into the graphics allocators.
// Command-scope blocks (which live only while one Vulkan command runs) come from the front end's arena,
// every other scope from the system allocator; frees are routed by address, since the driver names no scope
// when it frees. The record is installed by set_backend and cleared by reset_backend, each under the record's
// own mutex; the callbacks themselves take no lock (the arena and the system allocator are thread-safe).
#pragma once

#include <vulkan/vulkan.h>

namespace qor::vk_backend {

void install_allocation_callbacks();
void clear_allocation_callbacks();
// What device-level create and destroy calls pass to Vulkan: the installed record, or null while cleared.
const VkAllocationCallbacks* get_allocation_callbacks();
// A copy of the record as it stands (all members zero while cleared).
VkAllocationCallbacks read_allocation_callbacks();

// The three callbacks. Size 0 becomes 1 and alignments below 8 become 8. A reallocation to size 0 frees the
// block and answers null, as Vulkan defines it; a reallocation keeps the block with the allocator that made
// it, except that an arena block grown past what the arena can hold moves to the system allocator. An arena
// that cannot hold a command-scope block leaves it to the system allocator.
void* VKAPI_CALL vk_allocate(void* userData, size_t size, size_t alignment, VkSystemAllocationScope scope);
void* VKAPI_CALL vk_reallocate(void* userData, void* original, size_t size, size_t alignment,
                               VkSystemAllocationScope scope);
void VKAPI_CALL vk_free(void* userData, void* memory);

}  // namespace qor::vk_backend
