// Tests of the memory globals: the init / register / unregister / shutdown life cycle with its leak check
// and the exact reports of every misuse, and the per-thread allocators.
#include "core/memory_globals.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/allocators.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr const char* kNotInitialised = "Memory Globals: Memory globals not initialized.";
constexpr const char* kLeak = "Memory Globals: Leak detected at shutdown.";

// Frees a block of a tracking system allocator after that allocator is gone: the tracking header sits
// 16 bytes into the inner system block (alignment up to 16).
void free_orphaned_tracked_block(void* p) {
  SystemAllocator system;
  system.deallocate(static_cast<uint8_t*>(p) - 16);
}

TEST(MemoryGlobals, CleanLifeCycleLogsNothing) {
  const ESystemAllocatorType types[] = {ESystemAllocatorType::System, ESystemAllocatorType::Track,
                                        ESystemAllocatorType::TrackDebug};
  for (ESystemAllocatorType type : types) {
    CapturingLogger log;
    ASSERT_TRUE(memory_globals::init(type));
    EXPECT_EQ(memory_globals::get_system_allocator_type(), type);
    ASSERT_NE(memory_globals::get_system_allocator(), nullptr);
    memory_globals::register_thread();
    LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
    StackAllocator* stack = memory_globals::get_thread_stack_allocator();
    BitmapAllocator* bitmap = memory_globals::get_thread_bitmap_allocator();
    ASSERT_NE(linear, nullptr);
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(linear->get_size(), 0x4000000u);
    EXPECT_EQ(stack->get_size(), 0x1000000u);
    EXPECT_EQ(bitmap->mBlockSize, 4096u);
    EXPECT_EQ(bitmap->mBlockCount, 256u);
    EXPECT_EQ(linear->mParent, memory_globals::get_system_allocator());
    if (type == ESystemAllocatorType::System)
      EXPECT_EQ(memory_globals::get_bytes_in_use(), 0u);
    else
      EXPECT_GT(memory_globals::get_bytes_in_use(), uint64_t(0x4000000 + 0x1000000 + 256 * 4096));
    {
      LinearAllocatorScope scope(linear);
      EXPECT_NE(linear->allocate(1000, 16), nullptr);
    }
    memory_globals::unregister_thread();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);
    EXPECT_EQ(memory_globals::get_thread_stack_allocator(), nullptr);
    EXPECT_EQ(memory_globals::get_thread_bitmap_allocator(), nullptr);
    EXPECT_EQ(memory_globals::get_bytes_in_use(), 0u);
    EXPECT_TRUE(memory_globals::is_leak_free());
    memory_globals::shutdown();
    EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;

    EXPECT_EQ(memory_globals::get_system_allocator(), nullptr);  // gone after shutdown
    EXPECT_TRUE(log.saw(kNotInitialised));
  }
}

TEST(MemoryGlobals, DeliberateLeakIsReportedAtShutdown) {
  const ESystemAllocatorType types[] = {ESystemAllocatorType::Track, ESystemAllocatorType::TrackDebug};
  for (ESystemAllocatorType type : types) {
    CapturingLogger log;
    ASSERT_TRUE(memory_globals::init(type));
    memory_globals::register_thread();
    void* leaked = memory_globals::get_system_allocator()->allocate(64, 8);
    ASSERT_NE(leaked, nullptr);
    memory_globals::unregister_thread();
    EXPECT_FALSE(memory_globals::is_leak_free());
    EXPECT_GE(memory_globals::get_bytes_in_use(), 64u);
    memory_globals::shutdown();
    EXPECT_EQ(log.count(kLeak), 1u);
    EXPECT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].tag, kAssertTag);
    EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    free_orphaned_tracked_block(leaked);
  }
}

TEST(MemoryGlobals, SystemTypeNeverReportsALeak) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::System));
  void* kept = memory_globals::get_system_allocator()->allocate(64, 8);
  EXPECT_TRUE(memory_globals::is_leak_free());
  EXPECT_EQ(memory_globals::get_bytes_in_use(), 0u);
  SystemAllocator().deallocate(kept);
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty());
}

TEST(MemoryGlobals, CallsBeforeInitAreReportedAndAnswerNothing) {
  CapturingLogger log;
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);
  EXPECT_EQ(log.count(kNotInitialised), 1u);
  EXPECT_EQ(memory_globals::get_thread_stack_allocator(), nullptr);
  EXPECT_EQ(memory_globals::get_thread_bitmap_allocator(), nullptr);
  EXPECT_EQ(memory_globals::get_system_allocator(), nullptr);
  memory_globals::register_thread();
  memory_globals::unregister_thread();
  EXPECT_TRUE(memory_globals::is_leak_free());
  EXPECT_EQ(memory_globals::get_bytes_in_use(), 0u);
  memory_globals::shutdown();
  EXPECT_EQ(log.count(kNotInitialised), 9u);
}

TEST(MemoryGlobals, MisuseMessages) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  Allocator* system = memory_globals::get_system_allocator();

  // Double init keeps the first allocator.
  EXPECT_FALSE(memory_globals::init(ESystemAllocatorType::TrackDebug));
  EXPECT_TRUE(log.saw("Memory Globals: Memory globals already initialized."));
  EXPECT_EQ(memory_globals::get_system_allocator(), system);
  EXPECT_EQ(memory_globals::get_system_allocator_type(), ESystemAllocatorType::Track);

  // Unregister without register destroys nothing.
  const uint64_t before = memory_globals::get_bytes_in_use();
  memory_globals::unregister_thread();
  EXPECT_TRUE(log.saw("Memory Globals: Thread hasn't registered prior to the unregister call."));
  EXPECT_EQ(memory_globals::get_bytes_in_use(), before);

  // Double register keeps the first allocators.
  memory_globals::register_thread();
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  const uint64_t registered = memory_globals::get_bytes_in_use();
  log.clear();
  memory_globals::register_thread();
  EXPECT_TRUE(log.saw("Memory Globals: Thread already registered."));
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), linear);
  EXPECT_EQ(memory_globals::get_bytes_in_use(), registered);

  // Unregister with scratch memory still counted: reported, destroyed all the same.
  log.clear();
  linear->allocate(100, 8);
  memory_globals::unregister_thread();
  EXPECT_TRUE(log.saw("Linear Allocator: Linear allocator has memory flagged as still in use."));
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);
  EXPECT_TRUE(memory_globals::is_leak_free());

  memory_globals::shutdown();
  log.clear();
  memory_globals::shutdown();
  EXPECT_EQ(log.count(kNotInitialised), 1u);
  EXPECT_EQ(log.messages.size(), 1u);
}

TEST(MemoryGlobals, InvalidTypeCreatesNothing) {
  CapturingLogger log;
  EXPECT_FALSE(memory_globals::init(static_cast<ESystemAllocatorType>(7)));
  EXPECT_TRUE(log.saw("Memory Globals: Invalid system allocator type."));
  EXPECT_EQ(memory_globals::get_system_allocator(), nullptr);
  memory_globals::register_thread();  // refused: there is nothing to take the allocators from
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));  // a valid init still works
  memory_globals::shutdown();
}

TEST(MemoryGlobals, ShutdownWhileRegisteredForgetsTheThreadsAllocators) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::System));
  memory_globals::register_thread();
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  StackAllocator* stack = memory_globals::get_thread_stack_allocator();
  BitmapAllocator* bitmap = memory_globals::get_thread_bitmap_allocator();
  memory_globals::shutdown();
  // A new life cycle starts clean instead of reusing allocators of the old system allocator.
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);
  memory_globals::register_thread();
  EXPECT_FALSE(log.saw("Memory Globals: Thread already registered."));
  memory_globals::unregister_thread();
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty());
  // The System allocator kept no books; hand the old thread allocators and their buffers back by hand.
  SystemAllocator system;
  linear->mBuffer.mAllocator = &system;
  stack->mBuffer.mAllocator = &system;
  bitmap->mOccupancy.mAllocator = &system;
  bitmap->mParent = &system;
  delete_object<Allocator>(&system, linear);
  delete_object<Allocator>(&system, stack);
  delete_object<Allocator>(&system, bitmap);
}

TEST(MemoryGlobals, ThreadAllocatorsArePerThread) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  LinearAllocator* mine = memory_globals::get_thread_linear_allocator();
  LinearAllocator* unregisteredView = mine;
  LinearAllocator* registeredView = nullptr;
  std::thread worker([&] {
    unregisteredView = memory_globals::get_thread_linear_allocator();
    memory_globals::register_thread();
    registeredView = memory_globals::get_thread_linear_allocator();
    void* p = memory_globals::get_system_allocator()->allocate(32, 8);  // any thread may use it
    memory_globals::get_system_allocator()->deallocate(p);
    memory_globals::unregister_thread();
  });
  worker.join();
  EXPECT_EQ(unregisteredView, nullptr);
  EXPECT_NE(registeredView, nullptr);
  EXPECT_NE(registeredView, mine);
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), mine);
  memory_globals::unregister_thread();
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty());
}

}  // namespace
}  // namespace qor
