// 64-bit identifiers for scene records and renderer components. A UuidGenerator packs a microsecond time
// stamp (bits 22-62), a random node number fixed per generator (bits 12-21, 0..1022) and a per-microsecond
// sequence (bits 0-11); bit 63 is always 0. generate() may be called from any thread: a mutex makes two
// callers of one generator never receive the same identifier. More than 4096 identifiers in one microsecond
// make generate() spin, holding the mutex, until the clock moves on.
#pragma once

#include <cstdint>
#include <mutex>

namespace qor {

// A source of time stamps in microseconds (signed; only the low 41 bits reach an identifier).
using UuidClock = int64_t (*)();

class UuidGenerator {
 public:
  // Uses uuid_timestamp as its clock.
  UuidGenerator();
  // Uses `clock` (null means uuid_timestamp); lets tests drive time.
  explicit UuidGenerator(UuidClock clock);
  virtual ~UuidGenerator() = default;
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  // The next identifier.
  uint64_t generate();

  // State, guarded by mMutex while generate runs.
  uint64_t mLastTimestamp = 0;  // time stamp of the last identifier
  uint64_t mSequence = 0;       // sequence of the last identifier (12 bits)
  uint64_t mNodeId = 0;         // 0..1022, chosen at construction
  std::mutex mMutex;

 private:
  UuidClock mClock;
};

// The module's generator, built on first use (thread-safe) and destroyed at exit.
UuidGenerator& get_uuid_generator();
// get_uuid_generator().generate().
uint64_t generate_uuid();

// Microseconds of the steady clock minus 1580601600000000 (2020-02-02 00:00:00 UTC on the Unix scale).
// The steady clock does not count from the Unix epoch, so the value is normally negative.
int64_t uuid_timestamp();
// Polls uuid_timestamp until it is greater than `last` (both as unsigned 64-bit values) and answers it.
int64_t uuid_wait_next_timestamp(int64_t last);
// The same with another clock.
int64_t uuid_wait_next_timestamp(int64_t last, UuidClock clock);

namespace detail {
// Maps 32-bit draws onto 0..1022 by multiply-and-shift, drawing again while the low 32 bits of x * 1023
// are below 4 ((2^32 - 1023) mod 1023), so every value is equally likely and 1023 never occurs.
template <typename Draw>
uint64_t uuid_node_from_draws(Draw&& draw) {
  for (;;) {
    const uint64_t m = uint64_t(uint32_t(draw())) * 1023u;
    if (uint32_t(m) >= 4u) return m >> 32;
  }
}
}  // namespace detail

}  // namespace qor
