// Fuzz helpers of the image decoders' determinism check: an allocator that fills every byte it hands out
// (new blocks and the grown part of reallocated ones) with a chosen pattern, a stack scribble below the
// caller, and the comparison of two decodes. Decoding the same bytes twice, with different patterns in the
// heap and on the stack, gives the same texels only when no texel comes from memory the file did not write.
#pragma once

#include <cstdint>
#include <cstring>

#include "assets/texture_asset.h"
#include "core/allocator.h"

namespace qor::fuzzing {

// The system allocator refusing requests above `largestBlock` and filling what it serves with `pattern`.
class PatternAllocator : public SystemAllocator {
 public:
  explicit PatternAllocator(uint64_t largestBlock) : mLargestBlock(largestBlock) {}
  void set_pattern(uint8_t pattern) { mPattern = pattern; }

  void* allocate(uint64_t size, uint32_t alignment) override {
    if (size > mLargestBlock) return nullptr;
    void* block = SystemAllocator::allocate(size, alignment);
    if (block != nullptr) std::memset(block, mPattern, size);
    return block;
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    if (size > mLargestBlock) return nullptr;
    const uint64_t header = alignment > 16 ? alignment : 16;
    const uint64_t old = pointer != nullptr ? allocation_size(pointer) - header : 0;
    void* block = SystemAllocator::reallocate(pointer, size, alignment);
    if (block != nullptr && size > old) std::memset(static_cast<uint8_t*>(block) + old, mPattern, size - old);
    return block;
  }

 private:
  uint64_t mLargestBlock;
  uint8_t mPattern = 0;
};

// Fills 64 KiB of the stack below the caller's frame with `pattern` (where the decoder's frames will lie).
__attribute__((noinline)) inline void scribble_stack(uint8_t pattern) {
  uint8_t area[64 * 1024];
  std::memset(area, pattern, sizeof(area));
  asm volatile("" : : "r"(area) : "memory");
}

// Traps unless two decodes of the same bytes agree: result, shape, format and every pixel byte.
inline void check_same_decode(bool acceptedA, const TextureAsset& a, bool acceptedB, const TextureAsset& b) {
  if (acceptedA != acceptedB) __builtin_trap();
  if (!acceptedA) return;
  if (a.format != b.format || a.dimension != b.dimension || a.width != b.width || a.height != b.height ||
      a.depth != b.depth || a.mips != b.mips || a.pixels.size() != b.pixels.size())
    __builtin_trap();
  if (a.pixels.size() != 0 && std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) != 0) __builtin_trap();
}

}  // namespace qor::fuzzing
