// UuidGenerator: node number from one non-deterministic seed through MT19937, time stamps from the steady
// clock. Within one microsecond the sequence counts up; the 4097th identifier waits for the next
// microsecond and starts again at 0; any other change of the time stamp (forward or back) resets it.
#include "core/uuid.h"

#include <chrono>
#include <random>

namespace qor {
namespace {

constexpr int64_t kEpochMicroseconds = 1580601600000000;  // 2020-02-02 00:00:00 UTC
constexpr uint64_t kTimestampMask = (1ull << 41) - 1;
constexpr uint64_t kNodeMask = 0x3FF;
constexpr uint64_t kSequenceMask = 0xFFF;

uint64_t pick_node_id() {
  std::random_device source;
  std::mt19937 engine(static_cast<uint32_t>(source()));
  return detail::uuid_node_from_draws(engine);
}

}  // namespace

UuidGenerator::UuidGenerator() : UuidGenerator(nullptr) {}

UuidGenerator::UuidGenerator(UuidClock clock) : mClock(clock != nullptr ? clock : &uuid_timestamp) {
  mNodeId = pick_node_id();
}

uint64_t UuidGenerator::generate() {
  std::lock_guard<std::mutex> lock(mMutex);
  int64_t t = mClock();
  if (uint64_t(t) == mLastTimestamp) {
    mSequence = (mSequence + 1) & kSequenceMask;
    if (mSequence == 0) t = uuid_wait_next_timestamp(int64_t(mLastTimestamp), mClock);
  } else {
    mSequence = 0;
  }
  mLastTimestamp = uint64_t(t);
  return (uint64_t(t) & kTimestampMask) << 22 | (mNodeId & kNodeMask) << 12 | (mSequence & kSequenceMask);
}

UuidGenerator& get_uuid_generator() {
  static UuidGenerator generator;
  return generator;
}

uint64_t generate_uuid() { return get_uuid_generator().generate(); }

int64_t uuid_timestamp() {
  const int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return nanoseconds / 1000 - kEpochMicroseconds;
}

int64_t uuid_wait_next_timestamp(int64_t last) { return uuid_wait_next_timestamp(last, &uuid_timestamp); }

int64_t uuid_wait_next_timestamp(int64_t last, UuidClock clock) {
  if (clock == nullptr) clock = &uuid_timestamp;
  int64_t t = clock();
  while (uint64_t(t) <= uint64_t(last)) t = clock();
  return t;
}

}  // namespace qor
