// MurmurHash64A and its high-half form.
#include "core/hash.h"

namespace qor {

uint64_t murmur_hash64a(const void* data, int32_t length, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
  constexpr int r = 47;
  // A negative length reads no bytes, yet its sign-extended value still enters h below, so lengths
  // -1 and 0 hash differently.
  const uint64_t n = length < 0 ? 0 : static_cast<uint64_t>(length);
  uint64_t h = seed ^ (static_cast<uint64_t>(static_cast<int64_t>(length)) * m);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t blocks = n / 8;
  for (uint64_t i = 0; i < blocks; ++i) {
    uint64_t k;
    std::memcpy(&k, bytes + i * 8, 8);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = bytes + blocks * 8;
  // Each of the n & 7 leftover bytes goes to its own byte lane by fallthrough, then one multiply.
  // For example, 11 bytes give one block, then tail bytes 0 to 2 at shifts 0, 8 and 16.
  switch (n & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= uint64_t(tail[0]);
      h *= m;
  }
  // The final avalanche runs even for empty input, so seed and length alone still come out mixed.
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

uint32_t murmur_hash64a_high32(const void* data, int32_t length) {
  // Hash64Key inlines this same seed-0 path for 8-byte keys.
  return static_cast<uint32_t>(murmur_hash64a(data, length, 0) >> 32);
}

}  // namespace qor
