// Timestamp queries: the TimeQuery record (a pool of two timestamps, begin and end) and the conversion of a
// tick difference into whole microseconds. Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

class Allocator;

struct TimeQuery {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkQueryPool mQueryPool = VK_NULL_HANDLE;
  // 1 when the end timestamp is recorded and not read yet; moved through the recording's state, so a
  // submission that is not made leaves it as it was (its queries were never reset or written).
  uint32_t mPending = 0;
};

namespace vk_backend {

// (end - begin) ticks times the period (nanoseconds per tick) in double precision, truncated to whole
// nanoseconds, then divided by 1000 (integer division). The tick difference wraps like the counters.
uint64_t elapsed_microseconds(uint64_t beginTicks, uint64_t endTicks, float period);

}  // namespace vk_backend
}  // namespace qor
