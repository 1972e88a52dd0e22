// Tests of the UUID generator: bit layout, the node number's range and rejection rule, the sequence within
// one microsecond, the wait after 4096 identifiers, a clock that steps back, the time-stamp formula, and
// uniqueness across threads. Scripted clocks stand in for the steady clock where time must stand still.
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qor {
namespace {

constexpr uint64_t kTimestampMask = (1ull << 41) - 1;

uint64_t timestamp_of(uint64_t id) { return id >> 22; }
uint64_t node_of(uint64_t id) { return (id >> 12) & 0x3FF; }
uint64_t sequence_of(uint64_t id) { return id & 0xFFF; }

// Scripted clock: answers `gNow`, counting the polls; once `gAdvanceAfter` polls have been made it answers
// gNow + 1 instead.
int64_t gNow = 0;
uint64_t gPolls = 0;
uint64_t gAdvanceAfter = ~0ull;
int64_t scripted_clock() {
  ++gPolls;
  return gPolls > gAdvanceAfter ? gNow + 1 : gNow;
}
void set_clock(int64_t now, uint64_t advanceAfter = ~0ull) {
  gNow = now;
  gPolls = 0;
  gAdvanceAfter = advanceAfter;
}

// The multiplicative inverse of 1023 modulo 2^32 (Newton's iteration).
uint32_t inverse_of_1023() {
  uint32_t x = 1023;
  for (int i = 0; i < 5; ++i) x *= 2u - 1023u * x;
  return x;
}

TEST(Uuid, NodeNumberRejectsTheUnevenDraws) {
  const uint32_t inv = inverse_of_1023();
  ASSERT_EQ(inv * 1023u, 1u);
  const struct {
    std::vector<uint32_t> draws;
    uint64_t node;
    size_t used;
  } cases[] = {
      {{0xFFFFFFFFu}, 1022, 1},                        // the largest value is 1022, never 1023
      {{0, inv, 2 * inv, 3 * inv, 0xFFFFFFFFu}, 1022, 5},  // low 32 bits 0..3 are drawn again
      {{4 * inv}, uint64_t(4 * inv) * 1023 >> 32, 1},   // low 32 bits 4: kept
      {{0x80000000u}, 511, 1},
      {{1}, 0, 1},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    const uint64_t node = detail::uuid_node_from_draws([&] { return c.draws[used++]; });
    EXPECT_EQ(node, c.node) << "first draw " << c.draws[0];
    EXPECT_EQ(used, c.used) << "first draw " << c.draws[0];
  }
}

TEST(Uuid, NodeNumbersAreRandomAndBelow1023) {
  std::set<uint64_t> nodes;
  for (int i = 0; i < 64; ++i) {
    UuidGenerator generator;
    EXPECT_LT(generator.mNodeId, 1023u);
    nodes.insert(generator.mNodeId);
  }
  EXPECT_GT(nodes.size(), 1u);  // 64 equal draws would be a chance of 1023^-63
}

TEST(Uuid, BitLayout) {
  const int64_t times[] = {0x123456789, -1, -123456789012345, int64_t(1) << 41, 5};
  UuidGenerator generator(&scripted_clock);
  for (int64_t t : times) {
    set_clock(t);
    for (int i = 0; i < 3; ++i) {
      const uint64_t id = generator.generate();
      EXPECT_EQ(id >> 63, 0u) << t;
      EXPECT_EQ(timestamp_of(id), uint64_t(t) & kTimestampMask) << t;
      EXPECT_EQ(node_of(id), generator.mNodeId) << t;
      EXPECT_NE(node_of(id), 1023u) << t;
      EXPECT_EQ(sequence_of(id), uint64_t(i)) << t;
    }
  }
}

TEST(Uuid, SequenceCountsWithinOneMicrosecond) {
  UuidGenerator generator(&scripted_clock);
  set_clock(1000);
  const uint64_t first = generator.generate();
  const uint64_t second = generator.generate();
  EXPECT_NE(first, second);
  EXPECT_EQ(second >> 12, first >> 12);  // same time stamp and node
  EXPECT_EQ(sequence_of(first), 0u);
  EXPECT_EQ(sequence_of(second), 1u);
  set_clock(1001);
  const uint64_t next = generator.generate();
  EXPECT_EQ(sequence_of(next), 0u);
  EXPECT_GT(next, second);
}

// The clock stands still until it has been polled 5000 times, so the 4097th identifier must spin.
TEST(Uuid, The4097thIdentifierWaitsForTheNextMicrosecond) {
  UuidGenerator generator(&scripted_clock);
  set_clock(777, 5000);
  uint64_t last = 0;
  for (uint64_t i = 0; i < 4096; ++i) {
    last = generator.generate();
    ASSERT_EQ(sequence_of(last), i);
    ASSERT_EQ(timestamp_of(last), 777u);
  }
  const uint64_t waited = generator.generate();
  EXPECT_EQ(timestamp_of(waited), 778u);
  EXPECT_EQ(sequence_of(waited), 0u);
  EXPECT_GT(waited, last);
  EXPECT_EQ(gPolls, 5001u);  // polled until the clock moved, and no further
  EXPECT_EQ(sequence_of(generator.generate()), 1u);  // 778 again: counting goes on
}

TEST(Uuid, ClockSteppingBackResetsTheSequence) {
  UuidGenerator generator(&scripted_clock);
  const struct {
    int64_t now;
    uint64_t sequence;
  } steps[] = {{50, 0}, {50, 1}, {50, 2}, {40, 0}, {40, 1}, {50, 0}, {-3, 0}, {-3, 1}};
  for (const auto& s : steps) {
    set_clock(s.now);
    const uint64_t id = generator.generate();
    EXPECT_EQ(sequence_of(id), s.sequence) << "at " << s.now;
    EXPECT_EQ(timestamp_of(id), uint64_t(s.now) & kTimestampMask) << "at " << s.now;
  }
}

TEST(Uuid, TimestampIsSteadyMicrosecondsFrom2020) {
  auto formula = [] {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return int64_t(ns.count() / 1000) - 1580601600000000;
  };
  const int64_t before = formula();
  const int64_t t = uuid_timestamp();
  const int64_t after = formula();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  const int64_t next = uuid_wait_next_timestamp(t);
  EXPECT_GT(uint64_t(next), uint64_t(t));
  set_clock(-5, 10);  // compared as unsigned: -5 is above 2
  EXPECT_EQ(uuid_wait_next_timestamp(2, &scripted_clock), -5);
  EXPECT_EQ(gPolls, 1u);
}

TEST(Uuid, TwoThreadsNeverShareAnIdentifier) {
  EXPECT_EQ(&get_uuid_generator(), &get_uuid_generator());
  constexpr int kPerThread = 10000;
  std::vector<uint64_t> ids[2];
  auto work = [](std::vector<uint64_t>* out) {
    out->reserve(kPerThread);
    for (int i = 0; i < kPerThread; ++i) out->push_back(generate_uuid());
  };
  std::thread first(work, &ids[0]), second(work, &ids[1]);
  first.join();
  second.join();
  std::unordered_set<uint64_t> seen;
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(seen.insert(list[i]).second) << "duplicate " << list[i];
      if (i > 0) {
        EXPECT_GT(list[i], list[i - 1]) << "not increasing at " << i;
      }
      EXPECT_EQ(node_of(list[i]), get_uuid_generator().mNodeId);
    }
  }
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace qor
