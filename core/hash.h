// Hash functions of the engine: MurmurHash64A over bytes, its high 32 bits, a one-word avalanche hash, and
// the stateless hash and equality objects that HashMap users choose per key type.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/str.h"

namespace qor {

// MurmurHash64A as published (little-endian blocks, unsigned tail bytes).
uint64_t murmur_hash64a(const void* data, int32_t length, uint64_t seed);
// High 32 bits of murmur_hash64a(data, length, 0).
uint32_t murmur_hash64a_high32(const void* data, int32_t length);
// Jenkins' one-at-a-time hash of a single 32-bit value.
constexpr uint32_t hash_u32(uint32_t x) {
  x *= 1025u;
  x ^= x >> 6;
  x *= 9u;
  x ^= x >> 11;
  x *= 32769u;
  return x;
}

// 8-byte keys (64-bit integers, StringId, identifiers): murmur_hash64a_high32 of the key's 8 bytes, inlined.
struct Hash64Key {
  uint32_t operator()(uint64_t key) const {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    uint64_t k = key * m;
    k ^= k >> 47;
    k *= m;
    uint64_t h = 0x35253c9ade8f4ca8ull;  // 8 x m: the length mixed into a zero seed
    h ^= k;
    h *= m;
    h ^= h >> 47;
    h *= m;
    return static_cast<uint32_t>(h >> 32);
  }
  template <typename T>
  uint32_t operator()(T* pointer) const { return (*this)(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer))); }
};

// 32-bit keys: the MurmurHash2 key mix, no seed and no further mixing.
struct Hash32Key {
  uint32_t operator()(uint32_t key) const {
    key *= 0x5bd1e995u;
    key ^= key >> 24;
    key *= 0x5bd1e995u;
    return key;
  }
};

inline const char* text_of(const char* text) { return text ? text : ""; }
inline const char* text_of(const String& text) { return text.c_str(); }
inline int32_t text_length(const char* text) {
  const size_t n = std::strlen(text);
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

// Text keys (String or C text) in their 32-bit form: the high 32 bits of MurmurHash64A of the bytes.
struct HashText32 {
  template <typename T>
  uint32_t operator()(const T& text) const {
    const char* t = text_of(text);
    return murmur_hash64a_high32(t, text_length(t));
  }
};

// Text keys in their 64-bit form: all 64 bits of MurmurHash64A with seed 0.
struct HashText64 {
  template <typename T>
  uint64_t operator()(const T& text) const {
    const char* t = text_of(text);
    return murmur_hash64a(t, text_length(t), 0);
  }
};

struct EqualTo {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return a == b; }
};

// Byte-for-byte comparison of texts, whether String or C text.
struct TextEqual {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return std::strcmp(text_of(a), text_of(b)) == 0; }
};

}  // namespace qor
