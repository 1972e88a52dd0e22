// Tests of the window input queue: push order, the rewind after the last event, the event layouts and the
// clear that returns every byte to the system allocator.
#include "gfx/input_queue.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/memory_globals.h"

namespace qor {
namespace {

// Each test runs on a fresh tracking system allocator; TearDown clears the queue before the leak
// check and shutdown, because the queue's storage and Vector object come from that allocator.
class InputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
  }
  void TearDown() override {
    // Without this, a queue left by a test would still hold system memory and is_leak_free would
    // fail.
    input_queue_clear();
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free());
    memory_globals::shutdown();
  }
};

TEST_F(InputQueueTest, DeliversInPushOrderAndRewindsWhenDrained) {
  InputEvent event;
  // With no queue yet (gQueue null), pop reports false and leaves the event untouched.
  EXPECT_FALSE(input_queue_pop(event));  // no queue yet
  ASSERT_TRUE(input_queue_push(make_key_event(65, true)));
  ASSERT_TRUE(input_queue_push(make_scroll_event(-2.0f)));
  EXPECT_EQ(input_queue_pending(), 2u);
  ASSERT_TRUE(input_queue_pop(event));
  // 5 is KeyPress.
  EXPECT_EQ(event.mType, 5u);
  EXPECT_EQ(event.mPayload.key, 65u);
  EXPECT_EQ(input_queue_pending(), 1u);
  // Appended behind the unread scroll event: the read index is 1 and the size becomes 3, so push
  // order is kept across a partial drain.
  ASSERT_TRUE(input_queue_push(make_key_event(65, false)));  // pushed while half drained
  ASSERT_TRUE(input_queue_pop(event));
  EXPECT_EQ(event.mType, 3u);
  EXPECT_EQ(event.mPayload.scroll, -2.0f);
  ASSERT_TRUE(input_queue_pop(event));
  EXPECT_EQ(event.mType, 6u);
  EXPECT_EQ(input_queue_pending(), 0u);
  // The last pop cleared the Vector and rewound the read index to 0, so nothing is left to take.
  EXPECT_FALSE(input_queue_pop(event));
  // The storage stays for the next frame; new events start from the front again.
  ASSERT_TRUE(input_queue_push(make_close_event()));
  ASSERT_TRUE(input_queue_pop(event));
  EXPECT_EQ(event.mType, 0u);
}

// Reads the raw bytes: the type at bytes 0–3, the first payload word at 4–7, and byte 8, which is
// mouse.pressed right after the 4-byte button.
TEST_F(InputQueueTest, EventLayouts) {
  struct Case {
    const char* name;
    InputEvent event;
    uint32_t type;
    uint32_t word0;  // first payload word
    uint8_t byte4;   // fifth payload byte
  };
  float x = 12.5f, scroll = 1.5f;
  uint32_t xBits, scrollBits;
  std::memcpy(&xBits, &x, 4);
  std::memcpy(&scrollBits, &scroll, 4);
  // Every other payload byte is zero because the payload is zero-initialized before the factory
  // sets its fields.
  const Case cases[] = {
      {"close", make_close_event(), 0, 0, 0},
      {"cursor", make_cursor_event(12.5f, 3.0f), 2, xBits, 0},
      {"scroll", make_scroll_event(1.5f), 3, scrollBits, 0},
      {"left press", make_mouse_button_event(EMouseButton::Left, true), 4, 0, 1},
      {"right release", make_mouse_button_event(EMouseButton::Right, false), 4, 2, 0},
      {"middle press", make_mouse_button_event(EMouseButton::Middle, true), 4, 1, 1},
      {"key press", make_key_event(256, true), 5, 256, 0},
      {"key release", make_key_event(256, false), 6, 256, 0},
  };
  for (const Case& c : cases) {
    uint8_t bytes[12];
    std::memcpy(bytes, &c.event, sizeof(bytes));
    uint32_t type, word0;
    std::memcpy(&type, bytes, 4);
    std::memcpy(&word0, bytes + 4, 4);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(word0, c.word0) << c.name;
    EXPECT_EQ(bytes[8], c.byte4) << c.name;
  }
}

TEST_F(InputQueueTest, ClearFreesTheQueueAndThePolledFlag) {
  const uint64_t before = memory_globals::get_bytes_in_use();
  // A hundred events make the Vector grow several times, so the clear below must return every one
  // of those allocations.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(input_queue_push(make_cursor_event(float(i), 0.0f)));
  input_queue_mark_polled();
  EXPECT_TRUE(input_queue_polled());
  EXPECT_GT(memory_globals::get_bytes_in_use(), before);
  input_queue_clear();
  EXPECT_FALSE(input_queue_polled());
  EXPECT_EQ(input_queue_pending(), 0u);
  // Back to the baseline shows clear freed both the event storage and the Vector object.
  EXPECT_EQ(memory_globals::get_bytes_in_use(), before);
  InputEvent event;
  EXPECT_FALSE(input_queue_pop(event));
  input_queue_mark_polled();
  input_queue_clear_polled();
  EXPECT_FALSE(input_queue_polled());
}

}  // namespace
}  // namespace qor
