// Internal helpers of the mesh operations: scratch arrays that take the thread's linear allocator when the
// request fits there (the system allocator otherwise), and the once-per-call report of an out-of-range
// index, worded like the engine Vector's own bounds check.
#pragma once

#include <cstdint>

#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/vector.h"

namespace qor {

// A zero-initialised array of `count` elements on the linear allocator when it has room for it (with slack
// for alignment), else on the system allocator. Its size is 0 when neither can serve it.
template <typename T>
Vector<T> scratch_vector(LinearAllocator* linear, uint32_t count) {
  const uint64_t bytes = uint64_t(count < 10 ? 10 : count) * sizeof(T) + 64;
  Allocator* allocator = memory_globals::get_system_allocator();
  if (linear != nullptr && uint64_t(linear->get_marker()) + bytes < linear->get_size()) allocator = linear;
  return Vector<T>(allocator, count);
}

// Checks indices against a size; the first failure of the operation is reported ("i < mSize"), later ones
// are skipped quietly so a broken mesh does not flood the log.
struct BoundsReport {
  bool check(uint32_t i, uint32_t mSize);
  bool mReported = false;
};

// True when all three corners of the triangle name a vertex.
bool triangle_in_range(const uint32_t* triangle, uint32_t vertexCount, BoundsReport& report);

}  // namespace qor
