// The base of every test fixture that runs on the engine's allocators: the memory globals with the tracking
// allocator and the calling thread registered for each test; afterwards the thread is unregistered, the
// globals must be leak-free, and they are shut down. Derived fixtures add their own parts after SetUp and take
// them down before TearDown.
#pragma once

#include <gtest/gtest.h>

#include "core/memory_globals.h"

namespace qor::testing {

class MemoryGlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
  }
  void TearDown() override {
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free()) << memory_globals::get_bytes_in_use() << " bytes still allocated";
    memory_globals::shutdown();
  }
};

}  // namespace qor::testing
