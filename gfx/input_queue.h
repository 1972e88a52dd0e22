// The process-wide queue of window input events: the window's platform callbacks push events while the window
// is polled, and the window component drains them, in push order, at its next update. Main thread only: the
// queue has no lock. The queue's storage comes from the system allocator on the first push and is returned by
// input_queue_clear (called when a window is destroyed), so clear it before the memory globals shut down.
#pragma once

#include <cstdint>

namespace qor {

// Event types of InputEvent::mType (1 is a close request from elsewhere than the window's own flag).
enum class EInputEventType : uint32_t {
  Close = 0, Quit = 1, CursorMove = 2, Scroll = 3, MouseButton = 4, KeyPress = 5, KeyRelease = 6
};

// Mouse buttons as the events carry them.
enum class EMouseButton : uint32_t { Left = 0, Middle = 1, Right = 2 };

// A 32-bit type, then 8 bytes of payload whose reading depends on the type.
struct InputEvent {
  uint32_t mType = 0;
  union Payload {
    struct { float x, y; } cursor;                  // CursorMove: screen position
    float scroll;                                   // Scroll: vertical offset
    struct { uint32_t button; uint8_t pressed; } mouse;  // MouseButton: EMouseButton, 1 press / 0 release
    uint32_t key;                                   // KeyPress, KeyRelease: the windowing library's key code
    uint8_t bytes[8];
  } mPayload = {};
};
static_assert(sizeof(InputEvent) == 12, "a 32-bit type and an 8-byte payload");

InputEvent make_close_event();
InputEvent make_cursor_event(float x, float y);
InputEvent make_scroll_event(float vertical);
InputEvent make_mouse_button_event(EMouseButton button, bool pressed);
InputEvent make_key_event(uint32_t key, bool pressed);

// Appends an event (creates the queue on first use). False, after an ERROR, when no memory is available.
bool input_queue_push(const InputEvent& event);
// Takes the oldest event not yet taken. False when there is none. Taking the last one empties the queue and
// rewinds its read index, keeping the storage for the next frame.
bool input_queue_pop(InputEvent& event);
// Frees the queue and its storage, rewinds the read index and clears the polled flag.
void input_queue_clear();

// Set by the window after it has let the platform process its events; read by whoever waits for input.
void input_queue_mark_polled();
void input_queue_clear_polled();
bool input_queue_polled();

// Events pushed and not taken yet (0 without a queue).
uint32_t input_queue_pending();

}  // namespace qor
