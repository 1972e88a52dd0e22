// The implementation of stb_image and stb_image_write, compiled from Debian's headers into the engine with
// their allocations routed through the image allocator hook (image_allocator_hook.h). Every stb decoder is
// compiled in (the decoders recognise formats from the bytes); nothing here links the system's stb library.
#include <cstdint>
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

// Every block the image libraries get is zeroed, and so is what a reallocation adds: a decoder that leaves
// part of a buffer unwritten (a JPEG component that no scan covers, data cut short) then yields black, the same
// on every run, never what the memory held before. A 16-byte header in front of each block keeps its size,
// since not every allocator can tell a block's size.
constexpr size_t kHeader = 16;

void* raw_allocate(size_t bytes) {
  return gImageAllocator == nullptr ? std::malloc(bytes) : gImageAllocator->allocate(bytes, 16);
}

void* allocate(size_t size) {
  if (size == 0 || size > SIZE_MAX - kHeader) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(raw_allocate(kHeader + size));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof(size));
  std::memset(base + kHeader, 0, size);
  return base + kHeader;
}

void* reallocate(void* pointer, size_t size) {
  if (pointer == nullptr) return allocate(size);
  if (size == 0 || size > SIZE_MAX - kHeader) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(pointer) - kHeader;
  size_t before = 0;
  std::memcpy(&before, base, sizeof(before));
  uint8_t* grown = static_cast<uint8_t*>(gImageAllocator == nullptr ? std::realloc(base, kHeader + size)
                                                                     : gImageAllocator->reallocate(base, kHeader + size, 16));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof(size));
  if (size > before) std::memset(grown + kHeader + before, 0, size - before);
  return grown + kHeader;
}

void release(void* pointer) {
  if (pointer == nullptr) return;
  void* base = static_cast<uint8_t*>(pointer) - kHeader;
  if (gImageAllocator == nullptr) {
    std::free(base);
  } else {
    gImageAllocator->deallocate(base);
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
