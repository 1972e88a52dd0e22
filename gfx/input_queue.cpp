// The process-wide window input queue: an engine Vector of events created on the first push, a read index
// that walks it, and the polled flag. Events are taken in push order; the storage is kept while the window
// lives so that steady-state frames do not allocate.
#include "gfx/input_queue.h"

#include "core/allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/vector.h"

namespace qor {
namespace {

constexpr const char* kTag = "InputQueue";

// Invariant: gReadIndex <= gQueue->size(); gQueue is null exactly when no event was pushed since the last clear.
Vector<InputEvent>* gQueue = nullptr;
uint32_t gReadIndex = 0;
uint32_t gPolled = 0;

}  // namespace

InputEvent make_close_event() { return InputEvent{}; }

InputEvent make_cursor_event(float x, float y) {
  InputEvent event;
  event.mType = uint32_t(EInputEventType::CursorMove);
  event.mPayload.cursor.x = x;
  event.mPayload.cursor.y = y;
  return event;
}

InputEvent make_scroll_event(float vertical) {
  InputEvent event;
  event.mType = uint32_t(EInputEventType::Scroll);
  event.mPayload.scroll = vertical;
  return event;
}

InputEvent make_mouse_button_event(EMouseButton button, bool pressed) {
  InputEvent event;
  event.mType = uint32_t(EInputEventType::MouseButton);
  event.mPayload.mouse.button = uint32_t(button);
  event.mPayload.mouse.pressed = pressed ? 1 : 0;
  return event;
}

InputEvent make_key_event(uint32_t key, bool pressed) {
  InputEvent event;
  event.mType = uint32_t(pressed ? EInputEventType::KeyPress : EInputEventType::KeyRelease);
  event.mPayload.key = key;
  return event;
}

bool input_queue_push(const InputEvent& event) {
  if (gQueue == nullptr) {
    Allocator* allocator = memory_globals::get_system_allocator();
    if (allocator == nullptr) {
      QOR_LOG_ERROR(kTag, "input_queue_push: the memory globals are not running.");
      return false;
    }
    gQueue = new_object<Vector<InputEvent>>(allocator, allocator);
    if (gQueue == nullptr) {
      QOR_LOG_ERROR(kTag, "input_queue_push: Failed to allocate the queue.");
      return false;
    }
    gReadIndex = 0;
  }
  if (!gQueue->push_back(event)) {
    QOR_LOG_ERROR(kTag, "input_queue_push: Failed to grow the queue; the event is dropped.");
    return false;
  }
  return true;
}

bool input_queue_pop(InputEvent& event) {
  if (gQueue == nullptr || gReadIndex >= gQueue->size()) return false;
  event = (*gQueue)[gReadIndex++];
  if (gReadIndex == gQueue->size()) {
    gQueue->clear();  // size 0, capacity kept
    gReadIndex = 0;
  }
  return true;
}

void input_queue_clear() {
  gPolled = 0;
  if (gQueue != nullptr) {
    Allocator* allocator = gQueue->allocator();
    gQueue->free();
    delete_object(allocator, gQueue);
    gQueue = nullptr;
  }
  gReadIndex = 0;
}

void input_queue_mark_polled() { gPolled = 1; }
void input_queue_clear_polled() { gPolled = 0; }
bool input_queue_polled() { return gPolled != 0; }

uint32_t input_queue_pending() { return gQueue == nullptr ? 0 : gQueue->size() - gReadIndex; }

}  // namespace qor
