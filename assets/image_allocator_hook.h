// The image libraries' allocator hook: one process-wide Allocator pointer through which stb_image and
// stb_image_write allocate (alignment 8) and free while it is set; the C heap while it is null. Decoding is
// therefore not reentrant across threads. ImageAllocatorScope sets it for one call and clears it on every
// return path.
#pragma once

#include "core/allocator.h"

namespace qor {

void set_image_allocator(Allocator* allocator);
Allocator* get_image_allocator();

class ImageAllocatorScope {
 public:
  explicit ImageAllocatorScope(Allocator* allocator) { set_image_allocator(allocator); }
  ~ImageAllocatorScope() { set_image_allocator(nullptr); }
  ImageAllocatorScope(const ImageAllocatorScope&) = delete;
  ImageAllocatorScope& operator=(const ImageAllocatorScope&) = delete;
};

}  // namespace qor
