// SystemAllocator: blocks from malloc (posix_memalign for alignments above the heap's own) with a 16-byte
// size header in front of each block.
// Reallocation takes a new aligned block and copies the usable bytes, so contents survive whatever the
// alignment; size + header arithmetic is checked so a huge request fails instead of wrapping.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/allocator.h"
#include "core/log.h"

namespace qor {
namespace {

constexpr uint32_t kHeaderSize = 16;

bool is_power_of_two_alignment(uint32_t alignment) { return (alignment & (alignment - 1)) == 0; }

// After the report, a bad alignment goes on as the next power of two above it.
uint32_t checked_alignment(uint32_t alignment) {
  if (QOR_ASSERT_MSG(is_power_of_two_alignment(alignment), "System allocator: Non power of two alignment not allowed."))
    return alignment;
  uint32_t a = 1;
  while (a < alignment && a < 0x80000000u) a <<= 1;
  return a;
}

uint32_t header_size_for(uint32_t alignment) { return alignment > kHeaderSize ? alignment : kHeaderSize; }

uint64_t& stored_total(void* p) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(p) - 16); }
uint32_t& stored_header(void* p) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(p) - 8); }

// Takes size + h bytes aligned to the alignment and writes the header; null on failure.
void* allocate_block(uint64_t size, uint32_t alignment) {
  const uint32_t h = header_size_for(alignment);
  if (size > UINT64_MAX - h) return nullptr;
  const uint64_t total = size + h;
  if (total > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
  void* base = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    base = std::malloc(static_cast<size_t>(total));  // already aligned enough, and the heap's fastest path
    if (base == nullptr) return nullptr;
  } else if (posix_memalign(&base, alignment, static_cast<size_t>(total)) != 0) {
    return nullptr;
  }
  void* p = static_cast<char*>(base) + h;
  stored_total(p) = total;
  stored_header(p) = h;
  return p;
}

void* block_base(void* p) { return static_cast<char*>(p) - stored_header(p); }

}  // namespace

void* SystemAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  return allocate_block(size, checked_alignment(alignment));
}

void* SystemAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  alignment = checked_alignment(alignment);
  if (pointer == nullptr) return size == 0 ? nullptr : allocate_block(size, alignment);
  // Size 0 keeps a block of header only; allocate_block handles it since the header is never empty.
  void* fresh = allocate_block(size, alignment);
  if (fresh == nullptr) return nullptr;  // the old block stays valid
  const uint64_t oldUsable = stored_total(pointer) - stored_header(pointer);
  const uint64_t keep = oldUsable < size ? oldUsable : size;
  if (keep > 0) std::memcpy(fresh, pointer, static_cast<size_t>(keep));
  std::free(block_base(pointer));
  return fresh;
}

void SystemAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  std::free(block_base(pointer));
}

uint64_t SystemAllocator::allocation_size(void* pointer) {
  if (pointer == nullptr) return 0;
  return stored_total(pointer);
}

}  // namespace qor
