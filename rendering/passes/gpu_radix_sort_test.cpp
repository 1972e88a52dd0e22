// Tests of GPURadixSort on the software driver: a table of key counts (one key, one whole partition, one key
// past it, many partitions) by key patterns (random, equal, descending, all ones, few values) against
// std::stable_sort of the same keys with their indices as payloads; an exhausted pool and missing arguments
// record nothing and leave the buffers as they were; the shaders use no subgroup operations.
#include "rendering/passes/gpu_radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/shader_library.h"
#include "gfx/testing/device_limit_cases.h"
#include "gfx/testing/gpu_test_env.h"
#include "rendering/resources/transient_pool.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Each fixture test loads the shader library singleton, starts a transient pool and initializes
// the sorter, in that order, because init needs the loaded library. Key data goes into
// host-visible upload buffers. gpu_sort pairs each key with its input index as payload, so the
// payloads read back must equal the permutation a stable CPU sort produces. Refused sorts are
// checked three ways: the logged message and its tag, a barrier count of zero in the command
// buffer, and buffers still holding their input. Pool checks read the per-descriptor usedMask to
// prove every temporary went back.
enum class EKeys { Random, Equal, Descending, AllOnes, FewValues };

// Gives the SCOPED_TRACE label of a case; the "?" after the switch is reached only for a value
// outside the enumerators.
const char* name_of(EKeys pattern) {
  switch (pattern) {
    case EKeys::Random: return "random";
    case EKeys::Equal: return "equal";
    case EKeys::Descending: return "descending";
    case EKeys::AllOnes: return "all ones";
    case EKeys::FewValues: return "few values";
  }
  return "?";
}

std::vector<uint32_t> make_keys(uint32_t n, EKeys pattern) {
  std::vector<uint32_t> keys(n);
  // Each count and pattern gets its own reproducible seed; for example, 3840 random keys seed with
  // 119040 and 3840 descending with 119042.
  std::mt19937 rng(n * 31u + uint32_t(pattern));
  // Spreads descending keys over the whole range without wrapping: i * step stays below
  // UINT32_MAX, and step is at least 1, so the keys strictly fall; one key gets step 1 and the key
  // UINT32_MAX.
  const uint32_t step = n > 1 ? UINT32_MAX / n : 1;
  for (uint32_t i = 0; i < n; ++i) {
    switch (pattern) {
      case EKeys::Random: keys[i] = rng(); break;
      // Every key is the same, so no pass moves anything and the payloads must stay 0, 1, 2, ... —
      // a pure stability check.
      case EKeys::Equal: keys[i] = 0x5A5A5A5Au; break;
      case EKeys::Descending: keys[i] = UINT32_MAX - i * step; break;
      // Every digit of every pass is 255, so all keys land in the last bucket of all four passes.
      case EKeys::AllOnes: keys[i] = 0xFFFFFFFFu; break;
      // Duplicates everywhere, differing in the top and the bottom byte only: stability across partitions.
      case EKeys::FewValues: keys[i] = ((rng() % 5) << 24) | (rng() % 3); break;
    }
  }
  return keys;
}

// Each member is created in SetUp and may be null if SetUp stopped early, which is why TearDown
// checks each one.
class GPURadixSortTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // Without a device (skipped) or after a failed base setup, none of the objects below can be
    // made.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    pool = new_object<TransientPool>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
    pool->startup(device, 1, 1);
    sorter = new_object<GPURadixSort>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
    // init must follow load, or the sorter would find no shaders.
    ASSERT_TRUE(sorter->init(device));
  }
  // The shaders are released before the library singleton is destroyed and before the base tears
  // the device down.
  void TearDown() override {
    Allocator* heap = memory_globals::get_system_allocator();
    if (sorter != nullptr) {
      sorter->release_shaders();
      delete_object(heap, sorter);
    }
    if (pool != nullptr) {
      pool->shutdown();
      delete_object(heap, pool);
    }
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (device != nullptr) {
      // Zero live compute shaders shows that release_shaders destroyed everything init created.
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
    }
    GpuTest::TearDown();
  }

  // Never asks for less than 4 bytes, so an empty vector still gets a buffer; data is written only
  // when there is some.
  GraphicsBuffer* words(const std::vector<uint32_t>& values, const char* name) {
    GraphicsBuffer* buffer = create_buffer(device, std::max<uint64_t>(4, values.size() * 4ull), 4,
                                           EBufferType::Upload, 0, name);
    if (buffer != nullptr && !values.empty()) set_buffer_data(buffer, values.data(), values.size() * 4ull, 0);
    return buffer;
  }
  // count must not exceed the buffer's words; if the map fails the result is count zeros, which
  // then fails the comparisons.
  std::vector<uint32_t> read_words(GraphicsBuffer* buffer, size_t count) {
    std::vector<uint32_t> values(count);
    const void* p = map_buffer(buffer);
    if (p != nullptr && count > 0) std::memcpy(values.data(), p, count * 4);
    unmap_buffer(buffer);
    return values;
  }

  // Sorts keys with payloads 0, 1, 2, ... on the device; the keys and payloads read back, and the result of sort.
  struct Sorted {
    bool recorded = false;
    std::vector<uint32_t> keys, payload;
  };
  // The readback happens after run returns, and both buffers are destroyed here, so each call is
  // self-contained.
  Sorted gpu_sort(const std::vector<uint32_t>& keys) {
    std::vector<uint32_t> payload(keys.size());
    std::iota(payload.begin(), payload.end(), 0u);
    GraphicsBuffer* keyBuffer = words(keys, "keys");
    GraphicsBuffer* payloadBuffer = words(payload, "payload");
    Sorted sorted;
    run([&] { sorted.recorded = sorter->sort({pool, uint32_t(keys.size()), cmd, keyBuffer, payloadBuffer}); });
    sorted.keys = read_words(keyBuffer, keys.size());
    sorted.payload = read_words(payloadBuffer, keys.size());
    destroy_buffer(keyBuffer);
    destroy_buffer(payloadBuffer);
    return sorted;
  }

  TransientPool* pool = nullptr;
  GPURadixSort* sorter = nullptr;
};

struct SortCase {
  uint32_t n;
  EKeys pattern;
};

// Five counts by five patterns give 25 cases: 3840 fills exactly one partition, 3841 puts one key
// in a second one, and 1000000 keys take 261 partitions.
TEST_F(GPURadixSortTest, EqualsStdStableSortOfKeysAndPayloads) {
  std::vector<SortCase> cases;
  for (uint32_t n : {1u, 3840u, 3841u, 100000u, 1000000u})
    for (EKeys pattern : {EKeys::Random, EKeys::Equal, EKeys::Descending, EKeys::AllOnes, EKeys::FewValues})
      cases.push_back({n, pattern});
  for (const SortCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " keys, " + name_of(c.pattern));
    const std::vector<uint32_t> keys = make_keys(c.n, c.pattern);
    std::vector<uint32_t> order(c.n);
    std::iota(order.begin(), order.end(), 0u);
    // A stable sort of indices by key yields both expectations: the indices are the payloads the
    // GPU must produce, and the keys follow from them.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> expectedKeys(c.n);
    for (uint32_t i = 0; i < c.n; ++i) expectedKeys[i] = keys[order[i]];

    CapturingLogger logger;
    const Sorted sorted = gpu_sort(keys);
    EXPECT_TRUE(sorted.recorded);
    // front() is read only when the check fails, that is, when there is at least one message.
    EXPECT_TRUE(logger.messages.empty()) << logger.messages.front().text;
    // Guards the mismatch walks below, which step through the expected vectors as far as the
    // sorted ones reach.
    ASSERT_EQ(sorted.keys.size(), c.n);
    // Whole-vector comparisons would print a million words: report the first difference instead.
    const auto keyMismatch = std::mismatch(sorted.keys.begin(), sorted.keys.end(), expectedKeys.begin());
    EXPECT_TRUE(keyMismatch.first == sorted.keys.end()) << "keys differ first at " << (keyMismatch.first - sorted.keys.begin());
    const auto payloadMismatch = std::mismatch(sorted.payload.begin(), sorted.payload.end(), order.begin());
    EXPECT_TRUE(payloadMismatch.first == sorted.payload.end())
        << "payloads differ first at " << (payloadMismatch.first - sorted.payload.begin());
  }
}

// The sort takes the same temporaries every time it runs: a second sort in the same command buffer, after the
// first released them, sorts the other pair of buffers as well.
TEST_F(GPURadixSortTest, TwoSortsInOneCommandBufferShareTheTemporaries) {
  // 5000 keys make two partitions; both sorts share one command buffer, so the second reuses the
  // slots the first gave back.
  const std::vector<uint32_t> first = make_keys(5000, EKeys::Random), second = make_keys(5000, EKeys::Descending);
  std::vector<uint32_t> payload(5000);
  std::iota(payload.begin(), payload.end(), 0u);
  GraphicsBuffer* k1 = words(first, "keys 1");
  GraphicsBuffer* p1 = words(payload, "payload 1");
  GraphicsBuffer* k2 = words(second, "keys 2");
  GraphicsBuffer* p2 = words(payload, "payload 2");
  run([&] {
    EXPECT_TRUE(sorter->sort({pool, 5000, cmd, k1, p1}));
    EXPECT_TRUE(sorter->sort({pool, 5000, cmd, k2, p2}));
  });
  std::vector<uint32_t> expected1 = first, expected2 = second;
  std::sort(expected1.begin(), expected1.end());
  std::sort(expected2.begin(), expected2.end());
  EXPECT_EQ(read_words(k1, 5000), expected1);
  EXPECT_EQ(read_words(k2, 5000), expected2);
  for (GraphicsBuffer* b : {k1, p1, k2, p2}) destroy_buffer(b);
  // After both sorts no slot of any pool entry is still marked used.
  for (const auto& entry : pool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u) << "a temporary was kept";
}

// 3841 keys make two partitions: the pool hands out two 4 n-byte alternates, a 2048-byte pass histogram and the
// 4096-byte global histogram, all given back when sort returns.
TEST_F(GPURadixSortTest, TheTemporariesComeFromThePoolAndGoBack) {
  // Worked sizes: alternates of 4 × 3841 = 15364 bytes; a pass histogram of 2 partitions × 256
  // digits × 4 = 2048 bytes; a global histogram of 4 passes × 256 × 4 = 4096 bytes.
  const uint32_t n = 3841;
  GraphicsBuffer* keyBuffer = words(make_keys(n, EKeys::Random), "keys");
  GraphicsBuffer* payloadBuffer = words(std::vector<uint32_t>(n, 7), "payload");
  run([&] { EXPECT_TRUE(sorter->sort({pool, n, cmd, keyBuffer, payloadBuffer})); });
  const uint32_t local = uint32_t(EBufferType::DeviceLocal);
  struct Temporary {
    uint32_t bytes, slots;
  };
  // Key and payload alternates have the same descriptor, so they take two slots of one entry.
  const Temporary temporaries[] = {{4 * n, 2}, {2048, 1}, {4096, 1}};
  for (const Temporary& t : temporaries) {
    // Looks up the exact descriptor the sort asks for: size, 4-byte alignment, flags 0,
    // device-local type.
    const TransientEntry* entry = pool->mEntries.find_value(TransientPool::buffer_key(t.bytes, 4, 0, local));
    ASSERT_NE(entry, nullptr) << t.bytes << " bytes";
    EXPECT_EQ(entry->usedMask, 0u) << t.bytes << " bytes";
    // Slots past the expected count must be empty, so the sort made no extra copies of any
    // temporary.
    for (uint32_t slot = 0; slot < TransientPool::kSlots; ++slot)
      EXPECT_EQ(entry->resources[slot] != nullptr, slot < t.slots) << t.bytes << " bytes, slot " << slot;
  }
  // Three entries mean the sort asked for no other size or type.
  EXPECT_EQ(pool->mEntries.size(), 3u);
  destroy_buffer(keyBuffer);
  destroy_buffer(payloadBuffer);
}

TEST_F(GPURadixSortTest, AnExhaustedPoolSkipsTheSortWithAnError) {
  const uint32_t n = 5000;
  const std::vector<uint32_t> keys = make_keys(n, EKeys::Random);
  std::vector<uint32_t> payload(n);
  std::iota(payload.begin(), payload.end(), 0u);
  GraphicsBuffer* keyBuffer = words(keys, "keys");
  GraphicsBuffer* payloadBuffer = words(payload, "payload");
  // Every slot of the alternate-key descriptor is taken.
  TransientHandle taken[TransientPool::kSlots];
  // Fills all kSlots of the 20000-byte device-local descriptor the sort needs for its alternates,
  // so its acquisition must fail.
  for (TransientHandle& h : taken) h = pool->acquire_buffer(4 * n, 4, 0, uint32_t(EBufferType::DeviceLocal));
  {
    CapturingLogger logger;
    run([&] {
      EXPECT_FALSE(sorter->sort({pool, n, cmd, keyBuffer, payloadBuffer}));
      // A barrier count of zero shows that no dispatch or barrier reached the command buffer.
      EXPECT_EQ(cmd->mBarrierCount, 0u) << "the skipped sort recorded work";
    });
    EXPECT_EQ(logger.count("GPURadixSort: The sort's temporary buffers could not be acquired; 5000 keys stay unsorted."),
              1u);
    bool taggedError = false;
    for (const auto& m : logger.messages) taggedError |= m.level == ELogLevel::Error && m.tag == "GPURadixSort";
    EXPECT_TRUE(taggedError);
  }
  EXPECT_EQ(read_words(keyBuffer, n), keys);
  EXPECT_EQ(read_words(payloadBuffer, n), payload);
  // The slots are freed only after the checks; the usedMask test below then shows what the failed
  // sort did acquire was returned.
  for (TransientHandle& h : taken) pool->release(h);
  // What the skipped sort did get went back to the pool.
  for (const auto& entry : pool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u);
  destroy_buffer(keyBuffer);
  destroy_buffer(payloadBuffer);
}

// A sort past the device's limits records nothing and says which limit it passes; the same sort runs once the
// device's own limits are back. 5000 keys take 20000-byte buffers and two partitions (two groups a dispatch).
TEST_F(GPURadixSortTest, ASortPastTheDeviceLimitsRecordsNothing) {
  // The lowered limits sit just under, at, and just over what 5000 keys need: 20000 bytes and 2
  // groups, so the limits are inclusive.
  const uint32_t n = 5000;
  const DeviceLimits real = get_device_limits(device);
  const testing::DeviceLimitCase kCases[] = {
      {"key buffers past the storage range", 19999, real.maxComputeWorkGroupCount[0],
       "GPURadixSort: 5000 keys need buffers of 20000 bytes, more than the device's maxStorageBufferRange (19999 "
       "bytes); nothing was sorted."},
      {"partitions past the group count", real.maxStorageBufferRange, 1,
       "GPURadixSort: 5000 keys need 2 work groups per dispatch, more than the device's "
       "maxComputeWorkGroupCount[0] (1); nothing was sorted."},
      {"exactly at both limits", 20000, 2, nullptr},
  };
  const std::vector<uint32_t> keys = make_keys(n, EKeys::Descending);
  std::vector<uint32_t> payload(n);
  std::iota(payload.begin(), payload.end(), 0u);
  for (const auto& c : kCases) {
    // New buffers each case, because the succeeding case sorts them in place.
    GraphicsBuffer* keyBuffer = words(keys, "keys");
    GraphicsBuffer* payloadBuffer = words(payload, "payload");
    CapturingLogger logger;
    {
      // The limits are lowered only inside this block, so the checks after it see the device's own
      // limits.
      const testing::ScopedDeviceLimits lowered(device, c.storage, c.groups);
      run([&] {
        // The sort must answer true exactly for the case that expects no message.
        EXPECT_EQ(sorter->sort({pool, n, cmd, keyBuffer, payloadBuffer}), c.message == nullptr) << c.name;
        if (c.message != nullptr) EXPECT_EQ(cmd->mBarrierCount, 0u) << c.name << ": the refused sort recorded work";
      });
    }
    if (c.message != nullptr) {
      EXPECT_EQ(logger.count(c.message), 1u) << c.name;
      EXPECT_EQ(read_words(keyBuffer, n), keys) << c.name;
    } else {
      EXPECT_TRUE(logger.messages.empty()) << c.name;
      const std::vector<uint32_t> sorted = read_words(keyBuffer, n);
      EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << c.name;
    }
    destroy_buffer(keyBuffer);
    destroy_buffer(payloadBuffer);
  }
}

TEST_F(GPURadixSortTest, NothingToSortOrMissingArgumentsRecordNothing) {
  // One buffer serves as both keys and payload; no call here gets as far as touching it.
  GraphicsBuffer* buffer = words({3, 1, 2}, "keys");
  CapturingLogger logger;
  begin_command_buffer(cmd);
  // A count of 0 answers true, logs nothing and records nothing.
  EXPECT_TRUE(sorter->sort({pool, 0, cmd, buffer, buffer}));
  EXPECT_TRUE(logger.messages.empty());
  EXPECT_FALSE(sorter->sort({nullptr, 3, cmd, buffer, buffer}));
  EXPECT_FALSE(sorter->sort({pool, 3, nullptr, buffer, buffer}));
  EXPECT_FALSE(sorter->sort({pool, 3, cmd, nullptr, buffer}));
  EXPECT_FALSE(sorter->sort({pool, 3, cmd, buffer, nullptr}));
  // kMaxKeys + 1 = 1073741824 keys would need more than 32 bits of byte size, so the count check
  // refuses it.
  EXPECT_FALSE(sorter->sort({pool, GPURadixSort::kMaxKeys + 1, cmd, buffer, buffer}));
  EXPECT_EQ(cmd->mBarrierCount, 0u);
  end_command_buffer(cmd);
  // The four calls with a missing argument each log the same message once.
  EXPECT_EQ(logger.count("GPURadixSort: The sort needs a pool, a command buffer, a key and a payload buffer."), 4u);
  EXPECT_EQ(logger.count("GPURadixSort: 1073741824 keys are more than one sort can address (at most 1073741823)."), 1u);
  for (const auto& entry : pool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u);
  destroy_buffer(buffer);
}

TEST_F(GPURadixSortTest, WithoutItsShadersTheSortRefusesToRecord) {
  // Releasing the shaders before sorting makes sort meet the same state as a failed init.
  sorter->release_shaders();
  GraphicsBuffer* buffer = words({3, 1, 2}, "keys");
  CapturingLogger logger;
  begin_command_buffer(cmd);
  EXPECT_FALSE(sorter->sort({pool, 3, cmd, buffer, buffer}));
  end_command_buffer(cmd);
  EXPECT_EQ(logger.count("GPURadixSort: The sort's shaders are missing; nothing was sorted."), 1u);
  destroy_buffer(buffer);
}

// The count is a ceiling division done in 64 bits so counts near the top do not overflow: 1000000
// / 3840 is 260.4, giving 261, and kMaxKeys leaves a remainder of 1023, giving 279621.
TEST(GPURadixSortPartitions, CountsWholePartitionsOf3840Keys) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {3840, 1}, {3841, 2}, {7680, 2}, {1000000, 261},
                                                {GPURadixSort::kMaxKeys, 279621}};
  for (const auto& [n, partitions] : cases) EXPECT_EQ(GPURadixSort::partition_count(n), partitions) << n;
}

// The order must not depend on the device's subgroup size: no shader of the sort declares a subgroup
// capability (SPIR-V OpCapability, opcode 17, with GroupNonUniform* capabilities 61 to 68 or SubgroupBallotKHR
// 4423 and SubgroupVoteKHR 4431).
TEST_F(GPURadixSortTest, TheShadersUseNoSubgroupOperations) {
  const uint32_t ids[] = {shaders::radix_sort_clear, shaders::radix_sort_upsweep, shaders::radix_sort_scan,
                          shaders::radix_sort_downsweep};
  for (uint32_t id : ids) {
    const ShaderEntry* entry = Singleton<ShaderLibrary>::get()->get_shader(id);
    ASSERT_NE(entry, nullptr) << id;
    // A SPIR-V module begins with a five-word header, so the instruction stream starts at word 5.
    const size_t words = entry->spirv.size() / 4;
    ASSERT_GT(words, 5u);
    std::vector<uint32_t> code(words);
    // Copies the module into 32-bit words for the walk; any bytes past the last whole word are
    // dropped.
    std::memcpy(code.data(), entry->spirv.data(), words * 4);
    uint32_t capabilities = 0;
    for (size_t i = 5; i < words;) {
      // By the SPIR-V layout, each instruction's first word holds its word count in the high 16
      // bits and its opcode in the low 16.
      const uint32_t count = code[i] >> 16, opcode = code[i] & 0xFFFF;
      // A zero count would never advance i; stopping here keeps a malformed module from looping
      // forever.
      ASSERT_GT(count, 0u);
      // OpCapability carries its capability in the next word, read only if that word exists.
      if (opcode == 17 && i + 1 < words) {
        ++capabilities;
        const uint32_t capability = code[i + 1];
        EXPECT_FALSE((capability >= 61 && capability <= 68) || capability == 4423 || capability == 4431)
            << entry->debugName.c_str() << " declares subgroup capability " << capability;
      }
      i += count;
    }
    EXPECT_GT(capabilities, 0u) << "the walk found no capability at all";
  }
}

}  // namespace
}  // namespace qor
