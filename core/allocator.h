// The engine's allocation interface. Every engine object and container is handed an Allocator when it is
// created and returns its memory to that same allocator. Shared rules: a request of size 0 returns null;
// alignments are powers of two; deallocate(null) does nothing; allocation_size counts the allocator's own
// bookkeeping bytes too. A null result means the allocator could not serve the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace qor {

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* allocate(uint64_t size, uint32_t alignment) = 0;
  virtual void* reallocate(void* pointer, uint64_t size, uint32_t alignment) = 0;
  virtual void deallocate(void* pointer) = 0;
  virtual uint64_t allocation_size(void* pointer) = 0;
};

// Plain allocator over the C runtime's aligned heap. Each block carries a 16-byte header just before it:
// bytes -16..-9 the total size (size + header), bytes -8..-5 the header size h = max(16, alignment).
class SystemAllocator : public Allocator {
 public:
  void* allocate(uint64_t size, uint32_t alignment) override;
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
  void deallocate(void* pointer) override;
  uint64_t allocation_size(void* pointer) override;
};

// Constructs a T in memory of `allocator` (alignment 8 or T's own, whichever is larger); null when the
// allocator cannot serve it. The object is destroyed and returned with delete_object.
template <typename T, typename... Args>
T* new_object(Allocator* allocator, Args&&... args) {
  if (allocator == nullptr) return nullptr;
  constexpr uint32_t kAlign = alignof(T) > 8 ? alignof(T) : 8;
  void* memory = allocator->allocate(sizeof(T), kAlign);
  if (memory == nullptr) return nullptr;
  return new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void delete_object(Allocator* allocator, T* object) {
  if (object == nullptr) return;
  object->~T();
  allocator->deallocate(object);
}

}  // namespace qor
