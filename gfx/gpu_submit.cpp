// submit_and_wait over the graphics table's submit and wait, judged by the backend's count of failed queue
// operations (see gpu_submit.h).
#include "gfx/gpu_submit.h"

#include <atomic>

#include "gfx/graphics_api.h"

namespace qor {
namespace {
std::atomic<uint64_t> gFailedQueueOperations{0};
}  // namespace

void note_failed_queue_operation() { gFailedQueueOperations.fetch_add(1); }

uint64_t failed_queue_operation_count() { return gFailedQueueOperations.load(); }

bool submit_and_wait(void (*submit)(CommandQueue*, CommandBuffer*), void (*wait)(CommandQueue*), CommandQueue* queue,
                     CommandBuffer* cmd) {
  const uint64_t before = failed_queue_operation_count();
  submit(queue, cmd);
  wait(queue);
  return failed_queue_operation_count() == before;
}

bool submit_and_wait(CommandQueue* queue, CommandBuffer* cmd) {
  return submit_and_wait(submit_command_buffer, wait_command_queue, queue, cmd);
}

}  // namespace qor
