// Running recorded GPU work to its end: submit_and_wait submits one command buffer, waits for its queue and
// answers whether the work ran. Every bake and upload of the engine goes through it, so a submission the driver
// refused (or a wait that failed) makes the bake fail instead of reading back memory nothing wrote.
//
// The backend reports every refused submission and failed wait with note_failed_queue_operation (after its
// own ERROR); submit_and_wait compares that count across its own submission. A recording that holds a command
// which recorded nothing (its pipeline, descriptor sets or arguments refused) is refused at its submission. Main thread only, like all
// submission; the count itself is atomic.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

// Submits `cmd` (recorded and ended) to `queue` and waits for the queue. True when the submission was made and
// the wait succeeded; false after the backend's ERROR otherwise. The command buffer is free again either way.
bool submit_and_wait(CommandQueue* queue, CommandBuffer* cmd);
// The same rule over given submit and wait entry points, for the backend's own code, which calls them directly.
bool submit_and_wait(void (*submit)(CommandQueue*, CommandBuffer*), void (*wait)(CommandQueue*), CommandQueue* queue,
                     CommandBuffer* cmd);

// Called by the backend for each submission it could not make and each wait that failed.
void note_failed_queue_operation();
// Refused submissions and failed waits since the process started.
uint64_t failed_queue_operation_count();

}  // namespace qor
