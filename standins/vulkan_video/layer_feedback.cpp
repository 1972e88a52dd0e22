// The encode-feedback query of the video-encode layer: feedback query pools are the layer's own (offset, bytes
// written, overrides, and the result status or availability), filled by the encodes at submission and read
// with vkGetQueryPoolResults or copied into a buffer by a recorded command. Other query pools go to the driver.
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Executing recorded video commands
// ---------------------------------------------------------------------------------------------------------

// Writes the results of queries [first, first + count) in the layout vkGetQueryPoolResults defines.
// False when a query is unavailable and the flags ask for complete results only.
bool write_query_results(const FeedbackQueryPool& pool, uint32_t first, uint32_t count, uint8_t* out,
                         VkDeviceSize stride, VkQueryResultFlags flags) {
  // Each value takes 8 bytes with VK_QUERY_RESULT_64_BIT and 4 without, and the trailing status or
  // availability word uses the same width.
  const bool wide = (flags & VK_QUERY_RESULT_64_BIT) != 0;
  bool all = true;
  // Query i starts at out + i * stride. Inside one query, put packs the values back to back and
  // advances p after each.
  for (uint32_t i = 0; i < count; ++i) {
    const QueryResult& q = pool.queries[first + i];
    uint8_t* p = out + static_cast<VkDeviceSize>(i) * stride;
    auto put = [&](int64_t v) {
      if (wide) {
        std::memcpy(p, &v, 8);
        p += 8;
      } else {
        // In 32-bit mode the cast keeps only the low 32 bits of the value.
        const uint32_t v32 = static_cast<uint32_t>(v);
        std::memcpy(p, &v32, 4);
        p += 4;
      }
    };
    // One unavailable query makes the whole call report incomplete. The later queries are still
    // written.
    if (!q.available) all = false;
    // Without the partial bit, an unavailable query's value slots are skipped and keep whatever
    // the caller had there. With the partial bit, they are written from what the query holds.
    const bool writeValues = q.available || (flags & VK_QUERY_RESULT_PARTIAL_BIT) != 0;
    // Values come out in ascending bit order of the pool's feedback flags, one per set bit. The
    // layout therefore follows the flags the pool was created with.
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const VkVideoEncodeFeedbackFlagsKHR f = pool.flags & (1u << bit);
      if (f == 0) continue;
      // A set bit with no branch below, such as the buffer-offset bit, is written as 0.
      int64_t v = 0;
      if (f == VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR) v = q.bytes;
      if (f == VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR) v = q.available ? 1 : 0;
      if (writeValues) {
        put(v);
      } else {
        p += wide ? 8 : 4;
      }
    }
    // Status wins over availability when both flags are set. So at most one trailing word follows
    // the values, and query_result_size counts exactly one for either flag.
    if ((flags & VK_QUERY_RESULT_WITH_STATUS_BIT_KHR) != 0) {
      put(q.available ? q.status : VK_QUERY_RESULT_STATUS_NOT_READY_KHR);
    } else if ((flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) != 0) {
      put(q.available ? 1 : 0);
    }
  }
  return all;
}

// Gives the bytes one query's results take: one value per feedback flag the pool holds, plus one
// for a status or availability word, each 4 or 8 bytes. Example: a pool with bytes-written and
// buffer-offset, read as 64-bit with availability, gives (2 + 1) * 8 = 24.
VkDeviceSize query_result_size(const FeedbackQueryPool& pool, VkQueryResultFlags flags) {
  VkDeviceSize values = static_cast<VkDeviceSize>(__builtin_popcount(pool.flags));
  if ((flags & (VK_QUERY_RESULT_WITH_STATUS_BIT_KHR | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT)) != 0) ++values;
  return values * ((flags & VK_QUERY_RESULT_64_BIT) != 0 ? 8 : 4);
}

// ---------------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------------

FeedbackQueryPool* feedback_pool(DeviceData* d, VkQueryPool pool) {
  // The lock covers only the map lookup. The returned pool is owned by d->queryPools and stays
  // valid until DestroyQueryPool erases it, so callers that touch its queries take gLock again.
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->queryPools.find(pool);
  return it == d->queryPools.end() ? nullptr : it->second.get();
}

// A result-status-only pool (the video family advertises result-status queries): a feedback pool without values,
// read with VK_QUERY_RESULT_WITH_STATUS_BIT_KHR.
VkResult create_status_pool(DeviceData* d, const VkQueryPoolCreateInfo* pInfo, VkQueryPool* pPool) {
  // A status pool gets the same profile check as a feedback pool but takes no feedback structure,
  // and its flags are not set here.
  const auto* profile = find_in_chain<VkVideoProfileInfoKHR>(pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
  if (VkResult r = check_profile(profile); r != VK_SUCCESS) return r;
  // A pool needs between 1 and 1 << 20 (1048576) queries; any other count is refused.
  if (pInfo->queryCount == 0 || pInfo->queryCount > (1u << 20)) return VK_ERROR_INITIALIZATION_FAILED;
  auto pool = std::make_unique<FeedbackQueryPool>();
  pool->queries.resize(pInfo->queryCount);
  *pPool = to_handle<VkQueryPool>(pool.get());
  // The handle is formed from the object's own address before the lock is taken. The map then
  // takes ownership of the object.
  std::lock_guard<std::mutex> lock(gLock);
  d->queryPools[*pPool] = std::move(pool);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* pInfo,
                                               const VkAllocationCallbacks* pAllocator, VkQueryPool* pPool) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pPool == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Without emulation, every query pool belongs to the driver. With emulation, only result-status
  // and encode-feedback pools are the layer's.
  if (!d->emulate) return d->CreateQueryPool(device, pInfo, pAllocator, pPool);
  if (pInfo->queryType == VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR) return create_status_pool(d, pInfo, pPool);
  if (pInfo->queryType != VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR) return d->CreateQueryPool(device, pInfo, pAllocator, pPool);
  const auto* profile = find_in_chain<VkVideoProfileInfoKHR>(pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
  const auto* feedback = find_in_chain<VkQueryPoolVideoEncodeFeedbackCreateInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR);
  if (VkResult r = check_profile(profile); r != VK_SUCCESS) return r;
  // Only the buffer-offset, bytes-written and has-overrides values are offered. A missing feedback
  // structure, an empty flag set or any other bit refuses the pool.
  constexpr VkVideoEncodeFeedbackFlagsKHR kSupported = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                                       VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR |
                                                       VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR;
  if (feedback == nullptr || feedback->encodeFeedbackFlags == 0 ||
      (feedback->encodeFeedbackFlags & ~kSupported) != 0 || pInfo->queryCount == 0 ||
      pInfo->queryCount > (1u << 20)) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto pool = std::make_unique<FeedbackQueryPool>();
  // These flags fix how many values each query yields and in what order; see query_result_size and
  // write_query_results.
  pool->flags = feedback->encodeFeedbackFlags;
  pool->queries.resize(pInfo->queryCount);
  *pPool = to_handle<VkQueryPool>(pool.get());
  std::lock_guard<std::mutex> lock(gLock);
  d->queryPools[*pPool] = std::move(pool);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyQueryPool(VkDevice device, VkQueryPool pool,
                                            const VkAllocationCallbacks* pAllocator) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // A pool the layer created is erased here, and its unique_ptr frees it, so it never reaches
    // the driver. Any other handle goes to the driver.
    if (d->queryPools.erase(pool) != 0) return;
  }
  d->DestroyQueryPool(device, pool, pAllocator);
}

bool query_range_ok(const FeedbackQueryPool* pool, uint32_t first, uint32_t count) {
  // The check is count <= size - first after first <= size, so first + count can never wrap a
  // uint32_t. Example: with 8 queries, first 6 and count 3 gives 3 > 2 and is refused, while first
  // 6 and count 2 passes.
  return first <= pool->queries.size() && count <= pool->queries.size() - first;
}

VKAPI_ATTR void VKAPI_CALL ResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  // gLock is a std::mutex and is not recursive. So feedback_pool, which takes and releases it,
  // must run before the lock is taken here.
  if (FeedbackQueryPool* p = feedback_pool(d, pool)) {
    std::lock_guard<std::mutex> lock(gLock);
    if (!query_range_ok(p, first, count)) return report("host query reset out of range; ignored.");
    // Each reset query becomes a value-initialized QueryResult.
    for (uint32_t i = 0; i < count; ++i) p->queries[first + i] = QueryResult{};
    return;
  }
  // The driver entry may be absent. In that case a host reset of a driver pool is dropped.
  if (d->ResetQueryPool != nullptr) d->ResetQueryPool(device, pool, first, count);
}

VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, size_t dataSize, void* pData,
                                                   VkDeviceSize stride, VkQueryResultFlags flags) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->GetQueryPoolResults(device, pool, first, count, dataSize, pData, stride, flags);
  std::lock_guard<std::mutex> lock(gLock);
  // Zero queries succeed before any check, even when pData is null.
  if (count == 0) return VK_SUCCESS;
  const VkDeviceSize each = query_result_size(*p, flags);
  // Example: 3 queries of 24 bytes with stride 32 need 2 * 32 + 24 = 88 bytes. A stride below 24
  // would overlap queries and is refused.
  const bool strideOk = count == 1 || (stride >= each && stride <= dataSize);  // one query: stride unused
  if (!query_range_ok(p, first, count) || pData == nullptr || !strideOk || (count - 1) * stride + each > dataSize) {
    report("query results requested outside the pool or the data given.");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // Video work runs at submission, so a query not yet available was never submitted: waiting would hang.
  return write_query_results(*p, first, count, static_cast<uint8_t*>(pData), stride, flags) ? VK_SUCCESS
                                                                                            : VK_NOT_READY;
}

VKAPI_ATTR void VKAPI_CALL CmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->CmdResetQueryPool(cb, pool, first, count);
  // The reset is not applied now. It is recorded with the pool handle and range, to run with cb's
  // other video work at submission.
  if (!query_range_ok(p, first, count)) return report("query reset out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryReset);
  op.pool = pool;
  op.first = first;
  op.count = count;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                         VkQueryControlFlags flags) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) return d->CmdBeginQuery(cb, pool, query, flags);
  // Only this one query is range-checked, and the begin is recorded like a reset.
  if (!query_range_ok(p, query, 1)) return report("query begin out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryBegin);
  op.pool = pool;
  op.first = query;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) == nullptr) return d->CmdEndQuery(cb, pool, query);
  VideoOp op = make_op(VideoOp::Kind::QueryEnd);
  op.pool = pool;
  op.first = query;
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdBeginQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                   VkQueryControlFlags flags, uint32_t index) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  // For a feedback pool, only index 0 is forwarded to CmdBeginQuery. Other indices are dropped
  // without a report.
  if (feedback_pool(d, pool) != nullptr) {
    if (index == 0) CmdBeginQuery(cb, pool, query, flags);
    return;
  }
  // The indexed entry may be absent from the driver, in which case the call is dropped.
  if (d->CmdBeginQueryIndexedEXT != nullptr) d->CmdBeginQueryIndexedEXT(cb, pool, query, flags, index);
}

VKAPI_ATTR void VKAPI_CALL CmdEndQueryIndexedEXT(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                                                 uint32_t index) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) {
    if (index == 0) CmdEndQuery(cb, pool, query);
    return;
  }
  if (d->CmdEndQueryIndexedEXT != nullptr) d->CmdEndQueryIndexedEXT(cb, pool, query, index);
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                                             uint32_t query) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  // A feedback pool holds no timestamps, so the write is reported and left out.
  if (feedback_pool(d, pool) != nullptr) return report("timestamp into an encode-feedback pool; ignored.");
  d->CmdWriteTimestamp(cb, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query) {
  DeviceData* d = device_data(cb);
  // The call is dropped entirely when the driver has no vkCmdWriteTimestamp2.
  if (d == nullptr || d->CmdWriteTimestamp2 == nullptr) return;
  if (feedback_pool(d, pool) != nullptr) return report("timestamp into an encode-feedback pool; ignored.");
  d->CmdWriteTimestamp2(cb, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL CmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                                   uint32_t count, VkBuffer dst, VkDeviceSize dstOffset,
                                                   VkDeviceSize stride, VkQueryResultFlags flags) {
  DeviceData* d = device_data(cb);
  if (d == nullptr) return;
  FeedbackQueryPool* p = feedback_pool(d, pool);
  if (p == nullptr) {
    // A driver copy still counts as work recorded into cb. For feedback pools, the copy is
    // recorded as a video op instead.
    work_recorded(d, cb);
    return d->CmdCopyQueryPoolResults(cb, pool, first, count, dst, dstOffset, stride, flags);
  }
  // Only the query range is checked here. Destination, offset, stride and flags are stored as
  // given for when the copy runs.
  if (!query_range_ok(p, first, count)) return report("query copy out of range; ignored.");
  VideoOp op = make_op(VideoOp::Kind::QueryCopy);
  op.pool = pool;
  op.first = first;
  op.count = count;
  op.dstBuffer = dst;
  op.dstOffset = dstOffset;
  op.stride = stride;
  op.resultFlags = flags;
  record(d, cb, op);
}

}  // namespace qor::video_layer
