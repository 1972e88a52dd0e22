// Key mixing for combined identifiers. Values are hashed byte by byte in little-endian order whatever the
// host, so the results are the same everywhere.
#include "core/hash_combine.h"

#include "core/log.h"

namespace qor {

uint64_t fnv1a64_bytes(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  if (!QOR_ASSERT_MSG(data != nullptr || size == 0, "fnv1a64_bytes: null data with a non-zero size.")) return h;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {
uint64_t fnv_u64(uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return fnv1a64_bytes(bytes, sizeof(bytes));
}
}  // namespace

uint64_t hash_combine_step(uint64_t seed, uint64_t value) {
  return seed ^ (fnv_u64(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

uint64_t hash_combine(uint64_t a, uint64_t b) { return hash_combine_step(hash_combine_step(0, a), b); }

}  // namespace qor
