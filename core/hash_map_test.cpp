// Tests of HashMap: growth sizes, spill-cell order, the rehash to 39 buckets, erase with the free list,
// iteration, text keys, the rehash that retries when its spill area is too small, and a randomized
// comparison against std::unordered_map.
#include "core/hash_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "core/testing/counting_allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CountingAllocator;

// Every key lands in bucket 0.
struct SameBucket {
  // A constant hash puts every key in one chain, so the cell each key takes can be predicted
  // exactly.
  uint32_t operator()(uint64_t) const { return 0; }
};
using CollidingMap = HashMap<uint64_t, uint64_t, SameBucket>;

TEST(HashMap, EmptyMapAndFirstInsertion) {
  SystemAllocator a;
  // A map built with zeros has no storage: find_index, find and erase must still answer "absent"
  // or do nothing. The first insertion then gives 19 buckets plus 8 spill cells, 27 cells in all.
  HashMap<uint64_t, uint64_t> m(&a, 0, 0);
  // 0x7FFFFFFF is the index find_index answers for an absent key, here and in the tests below.
  EXPECT_EQ(m.find_index(uint64_t(42)), 0x7FFFFFFFu);
  EXPECT_EQ(m.find(uint64_t(42)), m.end());
  m.erase(uint64_t(42));
  m.find_or_insert(uint64_t(42)) = 7;
  EXPECT_EQ(m.mBuckets, 19u);
  EXPECT_EQ(m.mCells, 27u);
  EXPECT_EQ(m.mSpillUnused, 8u);
  EXPECT_EQ(m.mUsed, 1u);
  EXPECT_EQ(*m.find_value(uint64_t(42)), 7u);
}

// Storage blocks from 8 MB on are advised to use huge pages: a map grown past that keeps every entry.
TEST(HashMap, LargeStorageKeepsEveryEntry) {
  SystemAllocator a;
  HashMap<uint64_t, uint64_t> m(&a);
  const uint64_t count = 1u << 20;  // about 1.8 M cells of 16 bytes
  // Distinct k give distinct keys, and 2^20 * 7919 stays far below 2^64, so no product wraps.
  for (uint64_t k = 1; k <= count; ++k) m.find_or_insert(k * 7919) = k;
  ASSERT_EQ(m.size(), count);
  // Cells hold two uint64_t, 16 bytes each, so this checks that the storage really passed the 8 MB
  // mark.
  EXPECT_GT(uint64_t(m.mCells) * 16, 8ull << 20);
  uint64_t found = 0;
  for (uint64_t k = 1; k <= count; ++k) {
    const uint64_t* v = m.find_value(k * 7919);
    found += v != nullptr && *v == k;
  }
  EXPECT_EQ(found, count);
}

TEST(HashMap, CollisionsFillSpillCellsInOrderThenRehash) {
  SystemAllocator a;
  CollidingMap m(&a);
  m.find_or_insert(uint64_t(100));
  EXPECT_EQ(m.find_index(uint64_t(100)), 0u);
  // Key 100 holds home cell 0, and each further collider takes the next spill cell after the 19
  // buckets: k = 1 goes to 19, k = 8 to 26, the last of the 8 spill cells.
  for (uint64_t k = 1; k <= 8; ++k) {
    m.find_or_insert(100 + k) = k;
    EXPECT_EQ(m.find_index(100 + k), 18 + k) << k;
  }
  EXPECT_TRUE(m.spill_exhausted());
  EXPECT_EQ(m.mBuckets, 19u);
  // The tenth collider finds no spill cell left, so the map grows to 39 buckets with 15 spill
  // cells before inserting.
  m.find_or_insert(uint64_t(109));
  EXPECT_EQ(m.mBuckets, 39u);
  EXPECT_EQ(m.mCells, 39u + 15u);
  EXPECT_EQ(m.mUsed, 10u);
  for (uint64_t k = 0; k <= 9; ++k) EXPECT_NE(m.find_index(100 + k), 0x7FFFFFFFu) << k;
  // Re-inserted in cell order: the old head stays the head, the rest follow in spill order.
  EXPECT_EQ(m.find_index(uint64_t(100)), 0u);
  // The spill area now starts at 39, so 101 is at 39 and 109, the ninth collider, at 47.
  EXPECT_EQ(m.find_index(uint64_t(101)), 39u);
  EXPECT_EQ(m.find_index(uint64_t(109)), 39u + 8u);
}

TEST(HashMap, FindOrInsertOfPresentKeyInFullMapDoesNotGrow) {
  SystemAllocator a;
  CollidingMap m(&a);
  for (uint64_t k = 0; k < 9; ++k) m.find_or_insert(k) = k * 10;
  ASSERT_TRUE(m.spill_exhausted());
  // A key already present needs no new cell, so find_or_insert answers its value even with the
  // spill area used up, and the map does not grow.
  EXPECT_EQ(m.find_or_insert(uint64_t(4)), 40u);
  EXPECT_EQ(m.mBuckets, 19u);
}

TEST(HashMap, EraseMovesChainAndReusesFreedCell) {
  SystemAllocator a;
  CollidingMap m(&a);
  m.find_or_insert(uint64_t(1)) = 11;
  m.find_or_insert(uint64_t(2)) = 22;
  ASSERT_EQ(m.find_index(uint64_t(2)), 19u);
  // Erasing the head moves its successor, key 2, into home cell 0, and cell 19 goes onto the free
  // list.
  m.erase(uint64_t(1));
  EXPECT_EQ(m.find_index(uint64_t(2)), 0u);
  EXPECT_EQ(*m.find_value(uint64_t(2)), 22u);
  // The freed index 19 is combined with the high bit in mFreeHead.
  EXPECT_EQ(m.mFreeHead, 19u | 0x80000000u);
  EXPECT_EQ(m.mUsed, 1u);
  m.find_or_insert(uint64_t(3)) = 33;
  // The next collider takes the freed cell before any unused spill cell, so mSpillUnused stays at
  // 7 (key 2 used one of the 8).
  EXPECT_EQ(m.find_index(uint64_t(3)), 19u);
  // The value mFreeHead holds once its only freed cell has been taken.
  EXPECT_EQ(m.mFreeHead, 0xFFFFFFFFu);
  EXPECT_EQ(m.mSpillUnused, 7u);
  // Erasing inside a chain and an absent key.
  m.find_or_insert(uint64_t(4)) = 44;
  // The chain is now 2 (cell 0), 3 (19), 4 (20): this erases a middle link. Key 77 shares the
  // bucket but is absent, so erasing it changes nothing and mUsed stays 2.
  m.erase(uint64_t(3));
  m.erase(uint64_t(77));
  EXPECT_EQ(m.mUsed, 2u);
  EXPECT_EQ(*m.find_value(uint64_t(4)), 44u);
  EXPECT_EQ(m.find_value(uint64_t(3)), nullptr);
}

// Look-ups along one chain: the home cell, the second cell, cells further on; absent keys of an occupied
// bucket whose chain has each of those lengths; a bucket that is empty. Entries narrow and wider than a
// cache line.
template <typename V>
void check_chain_lookups() {
  SystemAllocator a;
  HashMap<uint64_t, V, SameBucket> m(&a);
  EXPECT_EQ(m.find_value(uint64_t(1)), nullptr);
  // Each round appends key `length` to bucket 0's chain and checks every key so far: key 1 stays
  // in cell 0, and key k >= 2 is in spill cell 17 + k (k = 2 gives 19).
  for (uint64_t length = 1; length <= 8; ++length) {
    m.find_or_insert(length).tag = length * 10;
    for (uint64_t k = 1; k <= length; ++k) {
      const V* v = m.find_value(k);
      ASSERT_NE(v, nullptr) << length << " " << k;
      EXPECT_EQ(v->tag, k * 10) << length << " " << k;
      EXPECT_EQ(m.find_index(k), k == 1 ? 0u : 17u + uint32_t(k)) << length << " " << k;
    }
    // Key 100 hashes to the same bucket, so its search walks the whole chain before failing.
    EXPECT_EQ(m.find_value(uint64_t(100)), nullptr) << length;
    EXPECT_EQ(m.find_index(uint64_t(100)), 0x7FFFFFFFu) << length;
  }
  // With the real hash and a single entry, any other key either hits an empty bucket or walks key
  // 5's chain; only key 5 may be found.
  HashMap<uint64_t, V> spread(&a);
  spread.find_or_insert(uint64_t(5)).tag = 5;
  for (uint64_t k = 0; k < 64; ++k) EXPECT_EQ(spread.find_value(k) != nullptr, k == 5) << k;
}

struct NarrowValue {
  uint64_t tag;
};
struct WideValue {
  uint64_t tag;
  uint8_t rest[100];
};

TEST(HashMap, LookupsAlongAChain) {
  check_chain_lookups<NarrowValue>();
  check_chain_lookups<WideValue>();
}

TEST(HashMap, IterationInCellOrder) {
  CapturingLogger logger;
  SystemAllocator a;
  CollidingMap m(&a);
  // All three collide: 5 takes cell 0 and 6 and 7 take spill cells 19 and 20, so cell order
  // matches insertion order here.
  for (uint64_t k : {5, 6, 7}) m.find_or_insert(k) = k;
  std::vector<uint64_t> seen;
  for (auto& e : m) seen.push_back(e.key);
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 6, 7}));
  auto it = m.end();
  // Stepping past end() logs the message and leaves the iterator equal to end().
  ++it;
  EXPECT_TRUE(logger.saw("iterating past end of container"));
  EXPECT_EQ(it, m.end());
}

TEST(HashMap, BucketIndexIsTheHashModuloTheBucketCount) {
  SystemAllocator a;
  std::mt19937_64 rng(99);
  // bucket_index against plain division, for maps of many sizes and random keys.
  for (uint32_t buckets : {1u, 2u, 3u, 19u, 39u, 79u, 137u, 1021u, 65537u, 1000003u}) {
    HashMap<uint64_t, uint64_t> m(&a, buckets, 0);
    ASSERT_EQ(m.mBuckets, buckets);
    for (int i = 0; i < 20000; ++i) {
      const uint64_t key = rng();
      ASSERT_EQ(m.bucket_index(key), Hash64Key{}(key) % buckets) << key << " in " << buckets;
    }
  }
  HashMap<uint32_t, uint32_t> words(&a);
  // 32-bit keys use Hash32Key; the keys below include zero, the maximum and the lone top bit.
  words.rehash(1000003);
  for (uint32_t key : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 12345u})
    EXPECT_EQ(words.bucket_index(key), Hash32Key{}(key) % 1000003u) << key;
}

TEST(HashMap, ReserveSizes) {
  SystemAllocator a;
  // Worked sizes: 100 entries give 137 buckets and 51 spill cells, 1000 give 1370 and 507, and
  // both 10 and 0 give 26 and 10, so small counts share one floor.
  const struct { uint32_t count, buckets, spill; } cases[] = {{100, 137, 51}, {10, 26, 10}, {0, 26, 10}, {1000, 1370, 507}};
  for (const auto& c : cases) {
    HashMap<uint64_t, uint64_t> m(&a);
    m.reserve(c.count);
    EXPECT_EQ(m.mBuckets, c.buckets) << c.count;
    EXPECT_EQ(m.mSpillUnused, c.spill) << c.count;
  }
}

// Counts whose buckets no map can have are refused before the single-precision product is converted (the
// conversion of a float beyond the integer range is undefined); the map keeps what it had.
TEST(HashMap, ReserveRefusesCountsNoMapCanHold) {
  CountingAllocator a;
  const uint32_t counts[] = {0xFFFFFFFFu, 0xC0000000u, 3134165000u, 783753121u};  // last: the first at 2^30
  for (uint32_t count : counts) {
    CapturingLogger log;
    HashMap<uint64_t, uint64_t> m(&a);
    // One entry is stored first, so the test can check that a refused reserve keeps the content
    // and the bucket count, and logs exactly once.
    m.find_or_insert(uint64_t{7}) = 8;
    const uint32_t buckets = m.mBuckets;
    EXPECT_FALSE(m.reserve(count)) << count;
    EXPECT_EQ(log.count("HashMap: cannot reserve that many entries."), 1u) << count;
    EXPECT_EQ(m.mBuckets, buckets) << count;
    ASSERT_NE(m.find_value(uint64_t{7}), nullptr);
    EXPECT_EQ(*m.find_value(uint64_t{7}), 8u);
  }
  // No block is live once every map is gone, so refusals allocated nothing that stays.
  EXPECT_EQ(a.live, 0);
}

TEST(HashMap, RehashRetriesWhenSpillAreaIsTooSmall) {
  CapturingLogger logger;
  CountingAllocator a;
  {
    CollidingMap m(&a);
    // 40 colliding keys: one in the home cell and 39 in spill cells.
    for (uint64_t k = 0; k < 40; ++k) m.find_or_insert(k) = k + 1;
    m.rehash(40);  // 40 buckets have 15 spill cells for 39 collisions: must grow, not overrun
    EXPECT_GE(m.mCells - m.mBuckets, 39u);
    EXPECT_EQ(m.mUsed, 40u);
    for (uint64_t k = 0; k < 40; ++k) ASSERT_EQ(*m.find_value(k), k + 1) << k;
  }
  // Zero live blocks after the map's scope: blocks allocated by the retried attempts were all
  // released too.
  EXPECT_EQ(a.live, 0);
}

TEST(HashMap, InsertIndexGrowsInsteadOfOverrunning) {
  CapturingLogger logger;
  SystemAllocator a;
  // 3 buckets and 1 spill cell: key 1 takes home cell 0 and key 2 the only spill cell, 3. Asking
  // again for 2 answers the same cell.
  CollidingMap m(&a, 3, 1);
  EXPECT_EQ(m.insert_index(uint64_t(1)), 0u);
  EXPECT_EQ(m.insert_index(uint64_t(2)), 3u);
  EXPECT_EQ(m.insert_index(uint64_t(2)), 3u);
  // Key 3 finds no spill cell: the assertion is logged, but the map grows and answers a cell
  // within the new storage that holds key 3.
  const uint32_t c = m.insert_index(uint64_t(3));
  EXPECT_TRUE(logger.saw("Assertion failed: mSpillUnused > 0"));
  ASSERT_LT(c, m.mCells);
  EXPECT_EQ(m.mEntries[c].key, 3u);
  EXPECT_EQ(m.mUsed, 3u);
}

TEST(HashMap, TextKeysAndOwningValues) {
  CountingAllocator a;
  {
    // Keys and values are Strings from the counting allocator, so zero live blocks at the end
    // shows both are freed.
    HashMap<String, String> m(&a);
    m.find_or_insert("alpha").assign("one");
    String beta(&a, "beta");
    m.find_or_insert(beta).assign("two");
    // A const char* and a String with the same text must reach the same cell.
    EXPECT_EQ(m.find_index("beta"), m.find_index(beta));
    EXPECT_STREQ(m.find_value(String(&a, "alpha"))->c_str(), "one");
    EXPECT_EQ(m.find_value("gamma"), nullptr);
    // A value created by find_or_insert takes the map's allocator.
    EXPECT_EQ(m.find_or_insert("gamma").mAllocator, &a);
    // 100 more keys exceed the 27 cells of the first storage, so Strings are moved through at
    // least one growth.
    for (int i = 0; i < 100; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "key%d", i);
      m.find_or_insert(static_cast<const char*>(key)).assign(key);
    }
    EXPECT_STREQ(m.find_value("key57")->c_str(), "key57");
  }
  EXPECT_EQ(a.live, 0);
}

TEST(HashMap, SwapAndMove) {
  SystemAllocator a;
  HashMap<uint64_t, uint64_t> x(&a), y(&a);
  x.find_or_insert(uint64_t(1)) = 10;
  y.find_or_insert(uint64_t(2)) = 20;
  y.find_or_insert(uint64_t(3)) = 30;
  x.swap(y);
  EXPECT_EQ(x.size(), 2u);
  EXPECT_EQ(*y.find_value(uint64_t(1)), 10u);
  HashMap<uint64_t, uint64_t> z(std::move(x));
  // The moved-from map is left empty.
  EXPECT_EQ(x.size(), 0u);
  EXPECT_EQ(*z.find_value(uint64_t(3)), 30u);
}

TEST(HashMap, RandomOperationsMatchStdUnorderedMap) {
  CountingAllocator a;
  {
    HashMap<uint64_t, uint64_t> m(&a);
    std::unordered_map<uint64_t, uint64_t> ref;
    std::mt19937_64 rng(1234);
    for (int step = 0; step < 200000; ++step) {
      // Keys are drawn from 5000 values so the same keys keep being inserted, erased and looked
      // up; half the steps write, a quarter erase and a quarter look up.
      const uint64_t key = rng() % 5000;
      switch (rng() % 4) {
        case 0:
        case 1: {
          const uint64_t v = rng();
          m.find_or_insert(key) = v;
          ref[key] = v;
          break;
        }
        case 2:
          m.erase(key);
          ref.erase(key);
          break;
        default: {
          const uint64_t* v = m.find_value(key);
          auto it = ref.find(key);
          ASSERT_EQ(v != nullptr, it != ref.end()) << step;
          if (v) {
            ASSERT_EQ(*v, it->second);
          }
        }
      }
      ASSERT_EQ(m.size(), ref.size()) << step;
    }
    // Iteration must visit each live entry exactly once, with the value the reference holds.
    size_t visited = 0;
    for (auto& e : m) {
      ASSERT_EQ(ref.at(e.key), e.value);
      ++visited;
    }
    EXPECT_EQ(visited, ref.size());
    m.clear();
    EXPECT_TRUE(m.is_empty());
    // clear returns every spill cell to the unused count.
    EXPECT_EQ(m.mSpillUnused, m.mCells - m.mBuckets);
  }
  EXPECT_EQ(a.live, 0);
}

TEST(HashMap, AllocationFailureLeavesMapUsable) {
  CapturingLogger logger;
  CountingAllocator a;
  CollidingMap m(&a);
  for (uint64_t k = 0; k < 9; ++k) m.find_or_insert(k) = k;
  // Set so that the allocation for the growth the tenth collider needs fails; the map must answer
  // nullptr and keep its old storage and entries.
  a.failNext = 1;
  EXPECT_EQ(m.try_find_or_insert(uint64_t(100)), nullptr);
  EXPECT_EQ(m.mBuckets, 19u);
  for (uint64_t k = 0; k < 9; ++k) ASSERT_EQ(*m.find_value(k), k);
  // With the failure spent, the same insertion grows the map and succeeds.
  m.find_or_insert(uint64_t(100)) = 5;
  EXPECT_EQ(*m.find_value(uint64_t(100)), 5u);
}

}  // namespace
}  // namespace qor
