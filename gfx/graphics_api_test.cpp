// Tests of the graphics API front end: backend selection fills and empties the table, every forwarding
// function reaches its own slot, the front end's messages, and the routing of the driver's host allocations
// between the arena and the system allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "core/allocators.h"
#include "core/testing/test_logger.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"

namespace qor {
namespace {

// A test that leaves an arena without a backend gets it returned before the leak check.
class GraphicsApiTest : public testing::GraphicsTest {
 protected:
  void TearDown() override {
    if (get_graphics_api().mBackend == EGraphicsBackend::NotSet && get_graphics_api().mArenaAllocator != nullptr) {
      testing::CapturingLogger quiet;
      reset_backend();
    }
    testing::GraphicsTest::TearDown();
  }
};

TEST_F(GraphicsApiTest, VulkanFillsEverySlotWithItsBackendFunction) {
  const GraphicsAPI& api = get_graphics_api();
  EXPECT_EQ(api.mBackend, EGraphicsBackend::Vulkan);
  EXPECT_NE(api.mSystemAllocator, nullptr);
  EXPECT_EQ(api.mSystemAllocator, memory_globals::get_system_allocator());
  ASSERT_NE(api.mArenaAllocator, nullptr);
  EXPECT_EQ(api.mArenaAllocator->mBuffer.size(), kGraphicsArenaBytes);
  uint32_t slots = 0;
#define GFX_OP(ret, name, params)                  \
  EXPECT_EQ(api.name, &vk_backend::name) << #name; \
  ++slots;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
  EXPECT_EQ(slots, kGraphicsSlotCount);
  EXPECT_EQ(sizeof(GraphicsAPI), 3 * sizeof(void*) + kGraphicsSlotCount * sizeof(void*));
}

// A value of type T that differs for each argument position: pointers, integers, enumerations and floats
// carry the position + 1, records are filled with that byte. A bool carries the position's parity.
template <typename T>
T argument_value(size_t position) {
  if constexpr (std::is_same_v<T, bool>) {
    return position % 2 == 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(uintptr_t(0x1000) * (position + 1));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return static_cast<T>(position + 1);
  } else {
    T value;
    std::memset(static_cast<void*>(&value), int(position + 1), sizeof(T));
    return value;
  }
}

template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

const char* gReached = nullptr;
bool gArgumentsInPlace = false;

// Called by every installed slot with the arguments it received: each must be the value made for its position.
template <typename... A>
void check_arguments(A... arguments) {
  size_t position = 0;
  gArgumentsInPlace = true;
  ((gArgumentsInPlace = gArgumentsInPlace && same_bytes(arguments, argument_value<A>(position++))), ...);
}

template <typename R, typename... A, size_t... I>
void call_with_positions(R (*function)(A...), std::index_sequence<I...>) {
  function(argument_value<A>(I)...);
}

TEST_F(GraphicsApiTest, EveryForwarderReachesItsOwnSlotWithItsArgumentsInOrder) {
  GraphicsAPI& api = get_graphics_api();
  const GraphicsAPI saved = api;
#define GFX_OP(ret, name, params)            \
  api.name = [] GFX_PARAMS(params) -> ret {  \
    using Result = ret;                      \
    gReached = #name;                        \
    check_arguments GFX_ARGS(params);        \
    return Result();                         \
  };
#include "gfx/graphics_ops.inl"
#undef GFX_OP
#define GFX_OP(ret, name, params)                                                    \
  gReached = nullptr;                                                                \
  gArgumentsInPlace = false;                                                         \
  call_with_positions(&qor::name, std::make_index_sequence<GFX_PARAM_COUNT(params)>{}); \
  EXPECT_STREQ(gReached, #name);                                                     \
  EXPECT_TRUE(gArgumentsInPlace) << #name;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
  api = saved;
}

TEST_F(GraphicsApiTest, VideoOperationsOnANullEncoderRefuseWithAnError) {
  testing::CapturingLogger logger;
  EXPECT_FALSE(next_frame_is_idr(nullptr));
  set_video_encoder_bitrate(nullptr, 1);
  set_video_encoder_frame_rate(nullptr, 30);
  force_next_frame_as_idr(nullptr);
  EXPECT_EQ(get_video_encode_size(nullptr), 0u);
  uint32_t size = 7;
  EXPECT_EQ(get_video_encoder_header(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);
  destroy_video_encoder(nullptr);  // like every destroy operation, null is accepted silently
  ASSERT_EQ(logger.messages.size(), 6u);
  for (const testing::LoggedMessage& m : logger.messages) {
    EXPECT_EQ(m.level, ELogLevel::Error);
    EXPECT_EQ(m.tag, "Vulkan API");
  }
  EXPECT_EQ(logger.messages[0].text, "next_frame_is_idr: the video encoder is null.");
  EXPECT_EQ(logger.messages[5].text, "get_video_encoder_header: the video encoder is null.");
}

TEST_F(GraphicsApiTest, ResetEmptiesTheTableAndTheCallbacks) {
  reset_backend();
  const GraphicsAPI& api = get_graphics_api();
  EXPECT_EQ(uint32_t(api.mBackend), 2u);
  EXPECT_EQ(api.mSystemAllocator, nullptr);
  EXPECT_EQ(api.mArenaAllocator, nullptr);
#define GFX_OP(ret, name, params) EXPECT_EQ(api.name, nullptr) << #name;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
  const VkAllocationCallbacks callbacks = vk_backend::read_allocation_callbacks();
  EXPECT_EQ(callbacks.pUserData, nullptr);
  EXPECT_EQ(callbacks.pfnAllocation, nullptr);
  EXPECT_EQ(callbacks.pfnReallocation, nullptr);
  EXPECT_EQ(callbacks.pfnFree, nullptr);
  EXPECT_EQ(callbacks.pfnInternalAllocation, nullptr);
  EXPECT_EQ(callbacks.pfnInternalFree, nullptr);
  EXPECT_EQ(vk_backend::get_allocation_callbacks(), nullptr);
  EXPECT_TRUE(set_backend(EGraphicsBackend::Vulkan));
  EXPECT_EQ(vk_backend::read_allocation_callbacks().pfnAllocation, &vk_backend::vk_allocate);
}

TEST_F(GraphicsApiTest, UnknownBackendIsRefused) {
  reset_backend();
  testing::CapturingLogger logger;
  EXPECT_FALSE(set_backend(static_cast<EGraphicsBackend>(3)));
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].tag, "Graphics API");
  EXPECT_EQ(logger.messages[0].text, "Unknown graphics API.");
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
  EXPECT_EQ(get_graphics_api().mBackend, EGraphicsBackend::NotSet);
  EXPECT_EQ(get_graphics_api().create_device, nullptr);
  logger.clear();
  reset_backend();  // nothing set: both messages, record zeroed, the arena returned
  EXPECT_TRUE(logger.saw("GraphicsAPI: The backend has not been set."));
  EXPECT_TRUE(logger.saw("Unknown graphics API."));
  EXPECT_EQ(get_graphics_api().mArenaAllocator, nullptr);
}

TEST_F(GraphicsApiTest, SecondSetIsReportedAndStillSucceeds) {
  testing::CapturingLogger logger;
  EXPECT_TRUE(set_backend(EGraphicsBackend::Vulkan));
  EXPECT_EQ(logger.count("GraphicsAPI: The backend has already been set."), 1u);
  EXPECT_EQ(get_graphics_api().create_device, &vk_backend::create_device);
  EXPECT_NE(get_graphics_api().mArenaAllocator, nullptr);
}

TEST_F(GraphicsApiTest, CommandScopeAllocationsComeFromTheArena) {
  ArenaAllocator* arena = get_graphics_arena_allocator();
  ASSERT_NE(arena, nullptr);
  const uint32_t live = arena->live_allocations();
  void* empty = vk_backend::vk_allocate(nullptr, 0, 1, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(arena->owns(empty));
  EXPECT_EQ(arena->live_allocations(), live + 1);
  // An odd offset in the arena: a 4-byte alignment request must still come out 8-aligned.
  void* small = vk_backend::vk_allocate(nullptr, 1, 4, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
  // Reallocating keeps the block in the arena and releases the old one.
  void* grown = vk_backend::vk_reallocate(nullptr, small, 100, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(arena->owns(grown));
  EXPECT_EQ(arena->live_allocations(), live + 2);
  vk_backend::vk_free(nullptr, grown);
  vk_backend::vk_free(nullptr, empty);
  EXPECT_EQ(arena->live_allocations(), live);
}

TEST_F(GraphicsApiTest, OtherScopesAndFreesGoToTheSystemAllocator) {
  ArenaAllocator* arena = get_graphics_arena_allocator();
  const uint64_t before = memory_globals::get_bytes_in_use();
  const VkSystemAllocationScope scopes[] = {VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, VK_SYSTEM_ALLOCATION_SCOPE_CACHE,
                                            VK_SYSTEM_ALLOCATION_SCOPE_DEVICE, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE};
  for (VkSystemAllocationScope scope : scopes) {
    void* block = vk_backend::vk_allocate(nullptr, 64, 64, scope);
    ASSERT_NE(block, nullptr) << scope;
    EXPECT_FALSE(arena->owns(block)) << scope;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_GT(memory_globals::get_bytes_in_use(), before);
    block = vk_backend::vk_reallocate(nullptr, block, 4096, 16, scope);
    ASSERT_NE(block, nullptr);
    vk_backend::vk_free(nullptr, block);
    EXPECT_EQ(memory_globals::get_bytes_in_use(), before) << scope;
  }
  vk_backend::vk_free(nullptr, nullptr);  // nothing to do
  // A reallocation to 0 bytes frees the block, as Vulkan defines it.
  void* block = vk_backend::vk_allocate(nullptr, 32, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  EXPECT_EQ(vk_backend::vk_reallocate(nullptr, block, 0, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT), nullptr);
  EXPECT_EQ(memory_globals::get_bytes_in_use(), before);
}

TEST_F(GraphicsApiTest, ACommandBlockTooLargeForTheArenaGoesToTheSystemAllocator) {
  ArenaAllocator* arena = get_graphics_arena_allocator();
  testing::CapturingLogger logger;
  void* block = vk_backend::vk_allocate(nullptr, kGraphicsArenaBytes, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(arena->owns(block));
  EXPECT_TRUE(logger.messages.empty());
  vk_backend::vk_free(nullptr, block);
}

// Forwards to another allocator and fills every new block with one byte value, so a test can tell which
// bytes of a block a copy wrote.
class FillingAllocator : public Allocator {
 public:
  FillingAllocator(Allocator* parent, uint8_t fill) : mParent(parent), mFill(fill) {}
  void* allocate(uint64_t size, uint32_t alignment) override {
    void* block = mParent->allocate(size, alignment);
    if (block != nullptr) std::memset(block, mFill, static_cast<size_t>(size));
    return block;
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    return mParent->reallocate(pointer, size, alignment);
  }
  void deallocate(void* pointer) override { mParent->deallocate(pointer); }
  uint64_t allocation_size(void* pointer) override { return mParent->allocation_size(pointer); }

 private:
  Allocator* mParent;
  uint8_t mFill;
};

TEST_F(GraphicsApiTest, ACommandBlockGrownPastTheArenaMovesToTheSystemAllocator) {
  ArenaAllocator* arena = get_graphics_arena_allocator();
  const uint32_t live = arena->live_allocations();
  const uint64_t before = memory_globals::get_bytes_in_use();
  testing::CapturingLogger logger;
  uint8_t* small = static_cast<uint8_t*>(vk_backend::vk_allocate(nullptr, 100, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(arena->owns(small));
  for (uint32_t i = 0; i < 100; ++i) small[i] = uint8_t(i * 3 + 1);
  // A neighbour right after it in the arena, as another thread's block would be.
  uint8_t* neighbour =
      static_cast<uint8_t*>(vk_backend::vk_allocate(nullptr, 64, 64, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  ASSERT_NE(neighbour, nullptr);
  ASSERT_TRUE(arena->owns(neighbour));
  std::memset(neighbour, 0xEE, 64);
  // Larger than the whole arena: the block leaves it with its contents, and the arena's block is freed.
  // The new block comes filled with 0x5A: the copy must write the block's 100 bytes and nothing after them
  // (the padding and header of the neighbour are not the block's to read).
  Allocator* system = get_graphics_api().mSystemAllocator;
  FillingAllocator filling(system, 0x5A);
  get_graphics_api().mSystemAllocator = &filling;
  uint8_t* grown = static_cast<uint8_t*>(
      vk_backend::vk_reallocate(nullptr, small, kGraphicsArenaBytes + 64, 16, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  get_graphics_api().mSystemAllocator = system;
  ASSERT_NE(grown, nullptr);
  EXPECT_FALSE(arena->owns(grown));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 16, 0u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(grown[i], uint8_t(i * 3 + 1)) << i;
  for (uint32_t i = 100; i < 256; ++i) ASSERT_EQ(grown[i], 0x5A) << "byte " << i << " was copied from the arena";
  vk_backend::vk_free(nullptr, neighbour);
  EXPECT_EQ(arena->live_allocations(), live);
  EXPECT_GT(memory_globals::get_bytes_in_use(), before);
  // Shrinking again keeps it with the system allocator.
  grown = static_cast<uint8_t*>(vk_backend::vk_reallocate(nullptr, grown, 50, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  ASSERT_NE(grown, nullptr);
  EXPECT_FALSE(arena->owns(grown));
  EXPECT_EQ(grown[49], uint8_t(49 * 3 + 1));
  vk_backend::vk_free(nullptr, grown);
  EXPECT_EQ(memory_globals::get_bytes_in_use(), before);
  EXPECT_TRUE(logger.messages.empty());
}

}  // namespace
}  // namespace qor
