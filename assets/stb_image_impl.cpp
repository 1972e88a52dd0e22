// The implementation of stb_image and stb_image_write, compiled from Debian's headers into the engine with
// their allocations routed through the image allocator hook (image_allocator_hook.h). Every stb decoder is
// compiled in (the decoders recognise formats from the bytes); nothing here links the system's stb library.
#include <cstdlib>
#include <cstring>

#include "assets/image_allocator_hook.h"

namespace qor {
namespace {
Allocator* gImageAllocator = nullptr;
}  // namespace

void set_image_allocator(Allocator* allocator) { gImageAllocator = allocator; }
Allocator* get_image_allocator() { return gImageAllocator; }

namespace image_hook {

void* allocate(size_t size) {
  if (gImageAllocator == nullptr) return std::malloc(size);
  return size == 0 ? nullptr : gImageAllocator->allocate(size, 8);
}

void* reallocate(void* pointer, size_t size) {
  if (gImageAllocator == nullptr) return std::realloc(pointer, size);
  if (pointer == nullptr) return allocate(size);
  return gImageAllocator->reallocate(pointer, size, 8);
}

void release(void* pointer) {
  if (gImageAllocator == nullptr) {
    std::free(pointer);
  } else {
    gImageAllocator->deallocate(pointer);
  }
}

}  // namespace image_hook
}  // namespace qor

#define STBI_MALLOC(size) ::qor::image_hook::allocate(size)
#define STBI_REALLOC(pointer, size) ::qor::image_hook::reallocate(pointer, size)
#define STBI_FREE(pointer) ::qor::image_hook::release(pointer)
#define STBIW_MALLOC(size) ::qor::image_hook::allocate(size)
#define STBIW_REALLOC(pointer, size) ::qor::image_hook::reallocate(pointer, size)
#define STBIW_FREE(pointer) ::qor::image_hook::release(pointer)

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
