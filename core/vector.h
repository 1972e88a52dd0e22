// Vector<T>: the engine's sequence container, bound to an Allocator at construction.
// Layout: allocator, 32-bit size, 32-bit capacity, element pointer. Elements are relocated by copying their
// bytes (never by copy/move constructors), so element types must tolerate bytewise moves. Growth: to the
// larger of the need and 2 x capacity + 10, saturating at 0xFFFFFFFF. A failed growth (allocator answers
// null) keeps the old storage and reports false; every call that may grow is [[nodiscard]], so no caller
// writes through a growth that did not happen. A bad index is reported and answered with a per-type,
// per-thread scratch element; no memory outside the block is touched.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/allocator.h"
#include "core/log.h"

namespace qor {

// See core/platform.h: a block about to be written whole asks for huge pages (a hint; no byte changes).
void advise_huge_pages(void* block, uint64_t bytes);

namespace detail {
// Elements that take an allocator (String, records holding containers) are built bound to the owner's
// allocator; others are value-initialised (zero bytes for plain types, documented defaults for records).
template <typename T>
void construct_default(T* p, Allocator* allocator) {
  if constexpr (std::is_class_v<T> && std::is_constructible_v<T, Allocator*>)
    new (p) T(allocator);
  else
    new (p) T();
}

template <typename T>
void destroy_range(T* first, uint32_t count) {
  if constexpr (!std::is_trivially_destructible_v<T>)
    for (uint32_t i = count; i > 0; --i) first[i - 1].~T();
}

// Storage for a bad-index answer: zero bytes each time it is handed out. One per thread, so a thread's bad
// access never writes into an element another thread is holding.
template <typename T>
T& scratch_element() {
  alignas(T) static thread_local unsigned char storage[sizeof(T)];
  std::memset(storage, 0, sizeof(T));
  return *reinterpret_cast<T*>(storage);
}
}  // namespace detail

template <typename T>
class Vector {
 public:
  using value_type = T;

  explicit Vector(Allocator* allocator) : mAllocator(allocator) {}
  Vector(Allocator* allocator, uint32_t count) : mAllocator(allocator) {
    if (count == 0) return;
    if (!reallocate(count < 10 ? 10 : count)) return;
    construct_new(0, count);
    mSize = count;
  }
  // A deep copy on the same allocator.
  Vector(const Vector& other) : mAllocator(other.mAllocator) { copy_from(other); }
  Vector(Vector&& other) noexcept
      : mAllocator(other.mAllocator), mSize(other.mSize), mCapacity(other.mCapacity), mData(other.mData) {
    other.mSize = other.mCapacity = 0;
    other.mData = nullptr;
  }
  Vector& operator=(const Vector& other) {
    if (this != &other) {
      free();
      mAllocator = other.mAllocator;
      copy_from(other);
    }
    return *this;
  }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      free();
      mAllocator = other.mAllocator;
      mSize = other.mSize;
      mCapacity = other.mCapacity;
      mData = other.mData;
      other.mSize = other.mCapacity = 0;
      other.mData = nullptr;
    }
    return *this;
  }
  ~Vector() { free(); }

  // Capacity the growth rule gives for a need of n elements.
  uint32_t growth_capacity(uint32_t n) const {
    const uint64_t doubled = 2ull * mCapacity + 10;
    if (doubled < n) return n;
    if (mCapacity < 0x7FFFFFFBu) return static_cast<uint32_t>(doubled);
    return 0xFFFFFFFFu;
  }

  [[nodiscard]] bool grow(uint32_t need) { return reallocate(growth_capacity(need)); }

  // Makes the capacity exactly n, destroying elements beyond n first. False when the allocator fails.
  [[nodiscard]] bool reallocate(uint32_t n) {
    if (n == mCapacity) return true;
    if (n < mSize) shrink(n);
    T* block = nullptr;
    if (n > 0) {
      if (mAllocator == nullptr) return false;
      block = static_cast<T*>(mAllocator->allocate(uint64_t(n) * sizeof(T), alignof(T) > 8 ? alignof(T) : 8));
      if (block == nullptr) return false;
      // A large block is filled by the copy below and by the growth it was made for.
      if (uint64_t(n) * sizeof(T) >= kHugePageAdviceBytes) advise_huge_pages(block, uint64_t(n) * sizeof(T));
      if (mSize > 0) std::memcpy(static_cast<void*>(block), static_cast<const void*>(mData), uint64_t(mSize) * sizeof(T));
    }
    if (mAllocator != nullptr) mAllocator->deallocate(mData);
    mData = block;
    mCapacity = n;
    return true;
  }

  // Raises the capacity to at least n when the allocator allows; a hint only, so it reports nothing: a vector
  // that could not reserve grows as it goes, and every growing call reports its own failure.
  void reserve(uint32_t n) {
    if (n > mCapacity) static_cast<void>(reallocate(n));
  }

  // Sets the size of a vector of plain elements to n without writing the new elements (growing by the growth
  // rule; a smaller n changes nothing): the caller writes every one of them before it is read. False when the
  // storage cannot grow.
  [[nodiscard]] bool grow_for_overwrite(uint32_t n) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (n > mCapacity && !grow(n)) return false;
    if (n > mSize) mSize = n;
    return true;
  }

  // Reserves room for `count` plain elements in an empty vector whose block is then written whole, in order,
  // right away: a large block is taken on whole huge pages (starting and ending on a huge-page boundary, so no
  // part of it falls back to small pages, each of which would be a fault of its own) and advised to use them.
  // A hint like reserve(): it reports nothing.
  void reserve_written_whole(uint32_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    constexpr uint64_t kHugePage = 2ull << 20;
    const uint64_t bytes = uint64_t(count) * sizeof(T);
    if (empty() && count > mCapacity && bytes >= 2 * kHugePage && mAllocator != nullptr) {
      const uint64_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
      if (void* block = mAllocator->allocate(rounded, uint32_t(kHugePage)); block != nullptr) {
        free();
        mData = static_cast<T*>(block);
        mCapacity = uint32_t(rounded / sizeof(T) < 0xFFFFFFFFull ? rounded / sizeof(T) : 0xFFFFFFFFull);
        advise_huge_pages(block, rounded);
        return;
      }
    }
    reserve(count);
    advise_huge_pages(mData, uint64_t(mCapacity) * sizeof(T));
  }

  // Grows (by the growth rule) or shrinks the element count; new elements get their defaults.
  [[nodiscard]] bool resize(uint32_t n) {
    if (n > mCapacity && !reallocate(growth_capacity(n))) return false;
    if (n > mSize) {
      construct_new(mSize, n);
      mSize = n;
    } else {
      shrink(n);
    }
    return true;
  }
  // Destroys the elements from n on; never fails (a count at or above the size changes nothing).
  void shrink(uint32_t n) {
    if (n >= mSize) return;
    detail::destroy_range(mData + n, mSize - n);
    mSize = n;
  }

  // Appends a copy of the value; false (nothing stored) when the storage cannot grow.
  [[nodiscard]] bool push_back(const T& value) {
    if (mCapacity < uint64_t(mSize) + 1) {
      if (mSize == 0xFFFFFFFFu) return false;
      if (points_inside(&value)) {  // the value lives in the block about to move
        T copy(value);
        return push_back(std::move(copy));
      }
      if (!grow(mSize + 1)) return false;
    }
    new (mData + mSize) T(value);
    ++mSize;
    return true;
  }
  [[nodiscard]] bool push_back(T&& value) {
    if (mCapacity < uint64_t(mSize) + 1) {
      if (mSize == 0xFFFFFFFFu) return false;
      if (points_inside(&value)) {
        T moved(std::move(value));
        return push_back(std::move(moved));
      }
      if (!grow(mSize + 1)) return false;
    }
    new (mData + mSize) T(std::move(value));
    ++mSize;
    return true;
  }

  T& at(uint32_t i) {
    if (!QOR_ASSERT(i < mSize)) return detail::scratch_element<T>();
    return mData[i];
  }
  const T& at(uint32_t i) const { return const_cast<Vector*>(this)->at(i); }
  T& operator[](uint32_t i) { return at(i); }
  const T& operator[](uint32_t i) const { return at(i); }

  T& back() {
    if (!QOR_ASSERT(mSize > 0)) return detail::scratch_element<T>();
    return mData[mSize - 1];
  }
  const T& back() const { return const_cast<Vector*>(this)->back(); }

  // Removes the element at `element`; answers the same address (now the following element).
  T* erase(T* element) {
    // Compared as addresses: the pointer may belong to another object entirely.
    const uintptr_t p = reinterpret_cast<uintptr_t>(element), first = reinterpret_cast<uintptr_t>(mData);
    if (!QOR_ASSERT_MSG(mData != nullptr && p >= first && p < first + uint64_t(mSize) * sizeof(T) &&
                            (p - first) % sizeof(T) == 0,
                        "Trying to remove outside vector."))
      return element;
    const uint32_t index = static_cast<uint32_t>((p - first) / sizeof(T));
    T* slot = mData + index;
    slot->~T();
    const uint64_t tail = mSize - index - 1;
    if (tail > 0) std::memmove(static_cast<void*>(slot), static_cast<const void*>(slot + 1), tail * sizeof(T));
    --mSize;
    return slot;
  }

  // Destroys the elements and returns the block.
  void free() {
    if (mCapacity == 0) return;
    detail::destroy_range(mData, mSize);
    mSize = 0;
    if (mAllocator != nullptr) mAllocator->deallocate(mData);
    mData = nullptr;
    mCapacity = 0;
  }

  void clear() { shrink(0); }

  uint32_t size() const { return mSize; }
  uint32_t capacity() const { return mCapacity; }
  bool empty() const { return mSize == 0; }
  T* data() { return mData; }
  const T* data() const { return mData; }
  T* begin() { return mData; }
  T* end() { return mData + mSize; }
  const T* begin() const { return mData; }
  const T* end() const { return mData + mSize; }
  Allocator* allocator() const { return mAllocator; }

  Allocator* mAllocator = nullptr;
  uint32_t mSize = 0;
  uint32_t mCapacity = 0;
  T* mData = nullptr;

 private:
  // Blocks from this size on are advised to use huge pages when they are allocated.
  static constexpr uint64_t kHugePageAdviceBytes = 8ull << 20;
  void construct_new(uint32_t from, uint32_t to) {
    if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T> &&
                  !std::is_constructible_v<T, Allocator*>) {
      // Value-initialised plain elements are zero bytes: one memset (pixel and byte buffers grow by megabytes).
      if (to > from) std::memset(static_cast<void*>(mData + from), 0, uint64_t(to - from) * sizeof(T));
    } else {
      for (uint32_t i = from; i < to; ++i) detail::construct_default(mData + i, mAllocator);
    }
  }
  bool points_inside(const T* p) const { return mData != nullptr && p >= mData && p < mData + mSize; }
  void copy_from(const Vector& other) {
    if (other.mSize == 0 || !reallocate(other.mSize < 10 ? 10 : other.mSize)) return;
    for (uint32_t i = 0; i < other.mSize; ++i) new (mData + i) T(other.mData[i]);
    mSize = other.mSize;
  }
};

static_assert(sizeof(Vector<int>) == 24, "Vector layout: allocator, size, capacity, data");

}  // namespace qor
