// Order-dependent mixing of 64-bit keys into one key (material keys, shader identifiers). Stable across
// runs and machines: every step is 64-bit FNV-1a over little-endian bytes plus a golden-ratio mix, so the
// values may be stored in files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over raw bytes, each byte taken as
// unsigned. A null pointer is accepted only with size 0.
uint64_t fnv1a64_bytes(const void* data, size_t size);

// One mixing step: seed ^ (fnv(value) + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2)), modulo 2^64, with
// fnv the FNV-1a hash of the value's eight little-endian bytes.
uint64_t hash_combine_step(uint64_t seed, uint64_t value);

// hash_combine_step(hash_combine_step(0, a), b). Equal pairs give equal keys; (x, 0) is a valid pair.
uint64_t hash_combine(uint64_t a, uint64_t b);

}  // namespace qor
