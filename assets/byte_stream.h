// Bounds-tested byte streams for the engine's little-endian binary blobs. ByteStream reads and writes single
// values and counted arrays (a u32 element count, then the elements) at a caller-held offset inside a fixed
// byte span; GrowableByteStream appends the same bytes to a byte Vector.
//
// Rules of use: every ByteStream access tests that its bytes lie inside mBuff before it moves any; a misfit
// is reported through the assertion path with the condition's text and the access answers false, leaving the
// offset where it was and touching nothing outside mBuff (a counted write may have written its count). A
// counted read tests that the elements fit before it resizes the vector, so a bad count never allocates.
// Values are copied bytewise: element types must be trivially copyable, and the host must be little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/log.h"
#include "core/vector.h"

namespace qor {

static_assert(std::endian::native == std::endian::little, "binary blobs are read and written in host order");

// A span of bytes the stream works in; the stream never owns it.
struct ByteSpan {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(uint8_t* data, uint32_t size) : mBuff{size, data} {}

  template <typename T>
  bool write(uint32_t& offset, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!QOR_ASSERT(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) return false;
    std::memcpy(mBuff.data + offset, &value, sizeof(T));
    offset += sizeof(T);
    return true;
  }

  template <typename T>
  bool read(uint32_t& offset, T& value) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!QOR_ASSERT(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) return false;
    std::memcpy(&value, mBuff.data + offset, sizeof(T));
    offset += sizeof(T);
    return true;
  }

  // The count, then the elements. An empty array needs no element bytes: a count that ends exactly at the
  // end of the span is reported by the element test (the offset is no longer inside the span) but is not a
  // failure, since nothing is left to move.
  template <typename T>
  bool write_vector(uint32_t& at, const Vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    uint32_t offset = at;  // `at` moves only when the whole array was written
    if (!QOR_ASSERT(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) return false;
    const uint32_t vecSize = values.size();
    if (!write(offset, vecSize)) return false;
    if (!QOR_ASSERT(offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset))) {
      if (vecSize != 0) return false;
      at = offset;
      return true;
    }
    if (vecSize != 0) std::memcpy(mBuff.data + offset, values.data(), sizeof(T) * vecSize);
    at = offset + static_cast<uint32_t>(sizeof(T) * vecSize);
    return true;
  }

  // Mirror of write_vector. The vector is resized to the count (new elements zeroed) only once the elements
  // are known to fit; false also when it cannot grow. On failure `values` is left as it was.
  template <typename T>
  bool read_vector(uint32_t& at, Vector<T>& values) const {
    static_assert(std::is_trivially_copyable_v<T>);
    uint32_t offset = at;  // `at` moves only when the whole array was read
    if (!QOR_ASSERT(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) return false;
    uint32_t vecSize = 0;
    if (!read(offset, vecSize)) return false;
    if (!QOR_ASSERT(offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset))) {
      if (vecSize != 0) return false;
      values.clear();
      at = offset;
      return true;
    }
    if (!values.resize(vecSize)) return false;
    if (vecSize != 0) std::memcpy(static_cast<void*>(values.data()), mBuff.data + offset, sizeof(T) * vecSize);
    at = offset + static_cast<uint32_t>(sizeof(T) * vecSize);
    return true;
  }

  ByteSpan mBuff;
};

// Appends to a byte Vector with the layout of ByteStream. Tests no fit; answers false only when the vector
// cannot grow (its 32-bit size included), leaving it as it was.
class GrowableByteStream {
 public:
  explicit GrowableByteStream(Vector<uint8_t>& out) : mOut(out) {}

  bool append_bytes(const void* bytes, uint64_t count) {
    const uint64_t start = mOut.size();
    if (start + count > 0xFFFFFFFFull) return false;
    if (count == 0) return true;
    if (!mOut.resize(static_cast<uint32_t>(start + count))) return false;
    std::memcpy(mOut.data() + start, bytes, count);
    return true;
  }

  template <typename T>
  bool write(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return append_bytes(&value, sizeof(T));
  }

  template <typename T>
  bool write_vector(const Vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t start = mOut.size();
    const uint32_t count = values.size();
    if (write(count) && append_bytes(values.data(), uint64_t(sizeof(T)) * count)) return true;
    mOut.shrink(start);
    return false;
  }

  Vector<uint8_t>& mOut;
};

// Bytes a value or a counted array takes in a blob, in 64 bits so that large arrays cannot wrap.
template <typename T>
constexpr uint64_t serialized_size(const T&) {
  return sizeof(T);
}
template <typename T>
constexpr uint64_t serialized_size(const Vector<T>& values) {
  return sizeof(uint32_t) + uint64_t(sizeof(T)) * values.size();
}

}  // namespace qor
