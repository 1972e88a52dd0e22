// Timestamp queries: a pool of two timestamps (begin, end) per TimeQuery and the commands that write them. A
// result is read only after the end timestamp was recorded (the pending mark); it is read without waiting, so a
// query whose submission was never made reports its failure instead of blocking the caller forever.
#include "core/allocator.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_queries.h"

namespace qor::vk_backend {

// Worked example: begin 1000, end 4500, period 1.0 gives 3500 ns, which truncates to 3. A counter
// that wrapped from 0xFFFFFFFFFFFFFF00 to 0x100 still gives 512 ticks, because the unsigned
// subtraction wraps.
uint64_t elapsed_microseconds(uint64_t beginTicks, uint64_t endTicks, float period) {
  const double nanoseconds = double(endTicks - beginTicks) * double(period);
  return uint64_t(nanoseconds) / 1000;
}

// Null for a null device, a failed allocation or a failed pool. The pool holds query 0 (begin) and
// query 1 (end); a failed pool frees the record first.
TimeQuery* create_time_query(GraphicsDevice* device) {
  if (device == nullptr) return nullptr;
  Allocator* allocator = get_graphics_allocator();
  TimeQuery* query = new_object<TimeQuery>(allocator);
  if (query == nullptr) return nullptr;
  query->mAllocator = allocator;
  query->mDevice = device;
  VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = 2;
  const VkResult r = vkCreateQueryPool(device->mLogicalDevice, &info, get_allocation_callbacks(), &query->mQueryPool);
  if (!vk_check(r, "Vulkan API: Failed to create time query.")) {
    delete_object(allocator, query);
    return nullptr;
  }
  return query;
}

void destroy_time_query(TimeQuery* query) {
  if (query == nullptr) return;
  vkDestroyQueryPool(query->mDevice->mLogicalDevice, query->mQueryPool, get_allocation_callbacks());
  delete_object(query->mAllocator, query);
}

// Every non-null output is always written: zeros unless the end was recorded and both timestamps
// are available. The mark is cleared before the read, so each recorded end is read at most once,
// even when that read fails.
void get_time_query_result(TimeQuery* query, uint64_t* beginTicks, uint64_t* endTicks, uint64_t* elapsedMicroseconds) {
  uint64_t begin = 0, end = 0, elapsed = 0;
  if (query != nullptr && query->mPending != 0) {
    query->mPending = 0;
    // Each query gives a value word and an availability word, hence the two-word stride. values[1]
    // and values[3] are the availability of begin and end.
    uint64_t values[4] = {};  // (value, availability) per query
    const VkResult r = vkGetQueryPoolResults(query->mDevice->mLogicalDevice, query->mQueryPool, 0, 2, sizeof(values), values,
                                             2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (vk_check(r, "Vulkan API: Failed to retrieve timestamps.") &&
        QOR_ASSERT_MSG(values[1] != 0 && values[3] != 0, "Vulkan API: Failed to retrieve timestamps.")) {
      begin = values[0];
      end = values[2];
      elapsed = elapsed_microseconds(begin, end, query->mDevice->mTimestampPeriod);
    }
  }
  if (beginTicks != nullptr) *beginTicks = begin;
  if (endTicks != nullptr) *endTicks = end;
  if (elapsedMicroseconds != nullptr) *elapsedMicroseconds = elapsed;
}

// Resetting both queries in the command buffer precedes the begin timestamp at top of pipe.
// Clearing the mark through the recording means a begin after an unread end discards that end.
void cmdb_begin_time_query(CommandBuffer* cmd, TimeQuery* query) {
  if (cmd == nullptr || query == nullptr) return;
  record_state(cmd, &query->mPending, 0);
  vkCmdResetQueryPool(cmd->mCommandBuffer, query->mQueryPool, 0, 2);
  vkCmdWriteTimestamp(cmd->mCommandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query->mQueryPool, 0);
}

// The end timestamp is written at bottom of pipe, after the earlier commands. Only then is the
// query marked pending for a read.
void cmdb_end_time_query(CommandBuffer* cmd, TimeQuery* query) {
  if (cmd == nullptr || query == nullptr) return;
  vkCmdWriteTimestamp(cmd->mCommandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query->mQueryPool, 1);
  record_state(cmd, &query->mPending, 1);
}

}  // namespace qor::vk_backend
