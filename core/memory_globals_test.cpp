// Tests of the memory globals: the init / register / unregister / shutdown life cycle with its leak check
// and the exact reports of every misuse, the per-thread allocators, and their life across threads (a
// shutdown on another thread, a thread that exits while registered).
#include "core/memory_globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/allocators.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr const char* kNotInitialised = "Memory Globals: Memory globals not initialized.";
constexpr const char* kLeak = "Memory Globals: Leak detected at shutdown.";

// Takes back blocks of a tracking system allocator that no longer exists, whatever their alignment.
class OrphanedTrackedBlocks : public Allocator {
 public:
  void* allocate(uint64_t, uint32_t) override { return nullptr; }
  void* reallocate(void*, uint64_t, uint32_t) override { return nullptr; }
  void deallocate(void* pointer) override {
    if (pointer == nullptr) return;
    uint32_t header = 0;  // bytes -8..-5: the tracking header's size, max(16, alignment)
    std::memcpy(&header, static_cast<uint8_t*>(pointer) - 8, sizeof(header));
    SystemAllocator().deallocate(static_cast<uint8_t*>(pointer) - header);
  }
  uint64_t allocation_size(void*) override { return 0; }
};

// Frees a thread's allocators, and their buffers, into `owner` once the life cycle that made them is over
// (the memory globals no longer know them).
void free_thread_allocators(Allocator* owner, LinearAllocator* linear, StackAllocator* stack, BitmapAllocator* bitmap) {
  linear->mBuffer.mAllocator = owner;
  stack->mBuffer.mAllocator = owner;
  bitmap->mOccupancy.mAllocator = owner;
  bitmap->mParent = owner;
  delete_object<Allocator>(owner, linear);
  delete_object<Allocator>(owner, stack);
  delete_object<Allocator>(owner, bitmap);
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
    OrphanedTrackedBlocks().deallocate(leaked);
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
  free_thread_allocators(&system, linear, stack, bitmap);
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

// Returns a thread's allocators, made by a tracking system allocator that has been deleted since.
void free_orphaned_thread_allocators(LinearAllocator* linear, StackAllocator* stack, BitmapAllocator* bitmap) {
  static OrphanedTrackedBlocks orphans;
  free_thread_allocators(&orphans, linear, stack, bitmap);
}

// The globals ended on a thread that never registered: the registered thread's allocators went with that
// life cycle. They must neither be used nor freed into the next life cycle's allocator, and the thread can
// register again at once.
TEST(MemoryGlobals, ShutdownOnAnotherThreadLeavesNoSlotBehind) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  StackAllocator* stack = memory_globals::get_thread_stack_allocator();
  BitmapAllocator* bitmap = memory_globals::get_thread_bitmap_allocator();
  EXPECT_EQ(memory_globals::registered_thread_count(), 1u);
  std::thread ender([] {
    memory_globals::unregister_thread();  // refused: this thread holds nothing
    memory_globals::shutdown();           // the main thread's allocators are still counted
  });
  ender.join();
  EXPECT_TRUE(log.saw("Memory Globals: Thread hasn't registered prior to the unregister call."));
  EXPECT_EQ(log.count(kLeak), 1u);
  log.clear();

  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  EXPECT_EQ(memory_globals::get_thread_linear_allocator(), nullptr);  // the old slots read as empty
  EXPECT_EQ(memory_globals::get_thread_stack_allocator(), nullptr);
  EXPECT_EQ(memory_globals::get_thread_bitmap_allocator(), nullptr);
  EXPECT_EQ(memory_globals::registered_thread_count(), 0u);
  memory_globals::unregister_thread();  // nothing of this life cycle to give back
  EXPECT_TRUE(log.saw("Memory Globals: Thread hasn't registered prior to the unregister call."));
  log.clear();
  memory_globals::register_thread();
  EXPECT_NE(memory_globals::get_thread_linear_allocator(), nullptr);
  EXPECT_EQ(memory_globals::get_thread_linear_allocator()->mParent, memory_globals::get_system_allocator());
  memory_globals::unregister_thread();
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;
  free_orphaned_thread_allocators(linear, stack, bitmap);
}

// A registered thread that ends without unregistering gives its allocators back as it exits; slots of an
// ended life cycle are left alone.
TEST(MemoryGlobals, ExitingThreadGivesItsAllocatorsBack) {
  CapturingLogger log;
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  const uint64_t before = memory_globals::get_bytes_in_use();
  uint32_t whileRegistered = 0;
  std::thread worker([&] {
    memory_globals::register_thread();
    whileRegistered = memory_globals::registered_thread_count();
  });
  worker.join();
  EXPECT_EQ(whileRegistered, 1u);
  EXPECT_EQ(memory_globals::registered_thread_count(), 0u);
  EXPECT_EQ(memory_globals::get_bytes_in_use(), before);
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;

  // A thread whose life cycle ended before it exits touches nothing of the next one.
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::System));
  std::atomic<int> step{0};
  LinearAllocator* linear = nullptr;
  StackAllocator* stack = nullptr;
  BitmapAllocator* bitmap = nullptr;
  std::thread late([&] {
    memory_globals::register_thread();
    linear = memory_globals::get_thread_linear_allocator();
    stack = memory_globals::get_thread_stack_allocator();
    bitmap = memory_globals::get_thread_bitmap_allocator();
    step = 1;
    while (step != 2) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  memory_globals::shutdown();
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  step = 2;
  late.join();
  EXPECT_TRUE(memory_globals::is_leak_free());
  EXPECT_EQ(memory_globals::get_bytes_in_use(), 0u);
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;
  // The System allocator kept no books; hand the late thread's allocators back by hand.
  SystemAllocator system;
  free_thread_allocators(&system, linear, stack, bitmap);
}

}  // namespace
}  // namespace qor
