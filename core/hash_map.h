// HashMap<K, V, Hash, Eq>: coalesced hashing with a spill area ("cellar"). One block holds the link words
// followed by the entries: cells [0, mBuckets) are home buckets, cells from mBuckets on are spill cells.
// A collision chains only through spill cells, so chains never share cells and a lookup compares only keys
// of its own bucket. The map grows (to max(19, 2 x buckets + 1)) only when an insertion finds no spill cell.
// Entries are relocated bytewise like Vector elements. Iteration is in cell order.
//
// Link words: 0xFFFFFFFE empty; 0x7FFFFFFF last cell of a chain; 0..0x7FFFFFFE next cell; bit 31 set (or
// 0xFFFFFFFF) a free spill cell whose word is the next free-list entry. A cell is occupied exactly when its
// link word is non-negative as a signed number.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/hash.h"
#include "core/vector.h"

namespace qor {

template <typename K>
struct DefaultHash;
template <> struct DefaultHash<uint64_t> { using type = Hash64Key; };
template <> struct DefaultHash<int64_t> { using type = Hash64Key; };
template <> struct DefaultHash<uint32_t> { using type = Hash32Key; };
template <> struct DefaultHash<String> { using type = HashText32; };
template <typename T> struct DefaultHash<T*> { using type = Hash64Key; };

template <typename K> struct DefaultEqual { using type = EqualTo; };
template <> struct DefaultEqual<String> { using type = TextEqual; };

template <typename K, typename V, typename Hash = typename DefaultHash<K>::type,
          typename Eq = typename DefaultEqual<K>::type>
class HashMap {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFEu;
  static constexpr uint32_t kChainEnd = 0x7FFFFFFFu;
  static constexpr uint32_t kNotFound = 0x7FFFFFFFu;
  static constexpr uint32_t kFreeListEnd = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxBuckets = 0x40000000u;  // growth stops here; cells stay below 2^31

  struct Entry {
    K key;
    V value;
  };

  class Iterator {
   public:
    Iterator(const HashMap* map, uint32_t index) : mMap(map), mIndex(index) {}
    Entry& operator*() const { return mMap->mEntries[mIndex]; }
    Entry* operator->() const { return &mMap->mEntries[mIndex]; }
    Iterator& operator++() {
      if (!QOR_ASSERT_MSG(mIndex < mMap->mCells, "iterating past end of container")) {
        mIndex = mMap->mCells;
        return *this;
      }
      mIndex = mMap->next_occupied(mIndex + 1);
      return *this;
    }
    bool operator==(const Iterator& o) const { return mIndex == o.mIndex && mMap == o.mMap; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }
    uint32_t index() const { return mIndex; }

   private:
    const HashMap* mMap;
    uint32_t mIndex;
  };

  explicit HashMap(Allocator* allocator, uint32_t buckets = 0, uint32_t spill = 0) : mAllocator(allocator) {
    if (uint64_t(buckets) + spill > 0 && uint64_t(buckets) + spill <= 0x7FFFFFFEu &&
        allocate_storage(buckets + spill)) {
      set_buckets(buckets);
      mSpillUnused = spill;
    }
  }
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;
  HashMap(HashMap&& o) noexcept { take_fields(o); }
  HashMap& operator=(HashMap&& o) noexcept {
    if (this != &o) {
      destroy();
      take_fields(o);
    }
    return *this;
  }
  ~HashMap() { destroy(); }

  template <typename Q>
  uint32_t bucket_index(const Q& key) const {
    if (!QOR_ASSERT(mBuckets > 0)) return 0;
    return home_bucket(key);
  }

  // bucket_index for a map known to have buckets (one that holds an entry).
  template <typename Q>
  uint32_t home_bucket(const Q& key) const {
    const auto h = Hash{}(key);
    if constexpr (sizeof(h) > 4) {
      return static_cast<uint32_t>(static_cast<uint64_t>(h) % mBuckets);
    } else {
      // h % mBuckets without a division: exact for every 32-bit h and divisor (mModMagic = ceil(2^64 / d)).
      const uint64_t low = mModMagic * static_cast<uint32_t>(h);
      return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * mBuckets) >> 64);
    }
  }

  template <typename Q>
  uint32_t find_index(const Q& key) const {
    const Entry* e = find_entry(key);
    return e == nullptr ? kNotFound : static_cast<uint32_t>(e - mEntries);
  }

  // Starts loading the link word and the entry of the key's home bucket into the cache, so that a find or
  // an insertion of the key shortly after waits less. Changes nothing; does nothing on an empty map.
  template <typename Q>
  void prefetch(const Q& key) const {
    if (mBuckets == 0) return;
    const uint32_t b = bucket_index(key);
    __builtin_prefetch(&mNext[b]);
    __builtin_prefetch(&mEntries[b]);
    __builtin_prefetch(reinterpret_cast<const char*>(&mEntries[b] + 1) - 1);  // an entry may span two lines
  }

  template <typename Q>
  Iterator find(const Q& key) const {
    const uint32_t i = find_index(key);
    return Iterator(this, i == kNotFound ? mCells : i);
  }
  template <typename Q>
  V* find_value(const Q& key) const {
    Entry* e = find_entry(key);
    return e == nullptr ? nullptr : &e->value;
  }

  // The value of `key`, inserted value-initialised when absent; null when storage cannot grow.
  template <typename Q>
  V* try_find_or_insert(const Q& key) {
    while (spill_exhausted()) {
      const uint32_t i = find_index(key);
      if (i != kNotFound) return &mEntries[i].value;
      if (!grow()) return nullptr;
    }
    const uint32_t i = place(key);
    return i == kNotFound ? nullptr : &mEntries[i].value;
  }

  // As try_find_or_insert; on allocation failure reports and answers a scratch value.
  template <typename Q>
  V& find_or_insert(const Q& key) {
    V* v = try_find_or_insert(key);
    if (!QOR_ASSERT_MSG(v != nullptr, "HashMap: out of memory.")) return detail::scratch_element<V>();
    return *v;
  }

  // Cell of `key`, inserting it when absent, for owners that reserved enough cells. An exhausted spill area
  // is reported and the map grows instead of writing outside its cells. kNotFound when it cannot grow.
  template <typename Q>
  uint32_t insert_index(const Q& key) {
    if (mBuckets == 0 && !grow()) return kNotFound;
    for (;;) {
      if (mNext[bucket_index(key)] == kEmpty || !spill_exhausted()) return place(key);
      const uint32_t i = find_index(key);
      if (i != kNotFound) return i;
      QOR_ASSERT(mSpillUnused > 0);  // the owner reserved too few cells: grow rather than overrun
      if (!grow()) return kNotFound;
    }
  }

  template <typename Q>
  void erase(const Q& key) {
    if (mBuckets == 0 || mUsed == 0) return;
    const uint32_t b = bucket_index(key);
    if (mNext[b] == kEmpty) return;
    if (Eq{}(mEntries[b].key, key)) {
      destroy_key(b);
      if (mNext[b] == kChainEnd) {
        mNext[b] = kEmpty;
      } else {
        const uint32_t c = mNext[b];
        mNext[b] = mNext[c];
        std::memcpy(static_cast<void*>(&mEntries[b]), static_cast<const void*>(&mEntries[c]), sizeof(Entry));
        free_cell(c);
      }
      --mUsed;
      return;
    }
    uint32_t p = b;
    while (mNext[p] != kChainEnd) {
      const uint32_t c = mNext[p];
      if (Eq{}(mEntries[c].key, key)) {
        destroy_key(c);
        mNext[p] = mNext[c];
        free_cell(c);
        --mUsed;
        return;
      }
      p = c;
    }
  }

  // Rebuilds the storage with `newBuckets` home buckets. When the spill area of that size cannot hold every
  // collision, it retries with 2 x buckets + 1. False (map unchanged) when the allocator fails.
  bool rehash(uint32_t newBuckets) {
    QOR_ASSERT(newBuckets >= mUsed);
    drain_free_list();
    for (;;) {
      const uint32_t spill = spill_for(newBuckets);
      const uint64_t cells = uint64_t(newBuckets) + spill;
      if (newBuckets == 0 || cells > 0x7FFFFFFEu) return false;
      if (mCells == 0) {
        if (!allocate_storage(static_cast<uint32_t>(cells))) return false;
        set_buckets(newBuckets);
        mSpillUnused = spill;
        return true;
      }
      HashMap fresh(mAllocator, newBuckets, spill);
      if (fresh.mCells == 0) return false;
      if (fresh.adopt_entries_of(*this)) {
        // Every entry now lives in `fresh`; the old block is released without destroying anything.
        swap_storage(fresh);
        fresh.release_block_without_destroying();
        return true;
      }
      fresh.release_block_without_destroying();  // its entries were only byte copies
      newBuckets = grown_bucket_count(newBuckets);
    }
  }

  // Home buckets for `count` entries: max(26, trunc(count x 1.37)), the product in single precision. A
  // count whose buckets would pass the largest map is refused (reported, map unchanged) before the product
  // is converted, so no float beyond the integer range is ever converted.
  bool reserve(uint32_t count) {
    const float wanted = static_cast<float>(count) * 1.37f;
    if (!QOR_ASSERT_MSG(wanted < static_cast<float>(kMaxBuckets), "HashMap: cannot reserve that many entries."))
      return false;
    const uint32_t buckets = static_cast<uint32_t>(wanted);
    return rehash(buckets > 26 ? buckets : 26);
  }

  void clear() {
    for (uint32_t i = 0; i < mCells; ++i) {
      if (static_cast<int32_t>(mNext[i]) >= 0) {
        destroy_key(i);
        if constexpr (!std::is_trivially_destructible_v<V>) mEntries[i].value.~V();
      }
      mNext[i] = kEmpty;
    }
    mUsed = 0;
    mFreeHead = kFreeListEnd;
    mSpillUnused = mCells - mBuckets;
  }

  void destroy() {
    clear();
    if (mAllocator != nullptr && mNext != nullptr) mAllocator->deallocate(mNext);
    mNext = nullptr;
    mEntries = nullptr;
    mCells = mSpillUnused = 0;
    set_buckets(0);
  }

  void swap(HashMap& o) {
    QOR_ASSERT(&allocator() == &o.allocator());
    // Allocators travel with their storage so a block is always returned where it came from.
    std::swap(mAllocator, o.mAllocator);
    swap_storage(o);
  }

  bool allocate_storage(uint32_t cells) {
    if (!QOR_ASSERT_MSG(mNext == nullptr, "Data must be deallocated/cleared before allocating new data"))
      return false;
    if (cells == 0 || mAllocator == nullptr) return false;
    const uint64_t linkBytes = links_bytes(cells);
    const uint64_t blockBytes = linkBytes + uint64_t(cells) * sizeof(Entry);
    void* block = mAllocator->allocate(blockBytes, kBlockAlignment);
    if (block == nullptr) return false;
    // Look-ups land anywhere in a large block: huge pages spare most of their address-translation misses.
    if (blockBytes >= kHugePageAdviceBytes) advise_huge_pages(block, blockBytes);
    mNext = static_cast<uint32_t*>(block);
    mEntries = reinterpret_cast<Entry*>(static_cast<char*>(block) + linkBytes);
    mCells = cells;
    for (uint32_t i = 0; i < cells; ++i) mNext[i] = kEmpty;
    mUsed = 0;
    mFreeHead = kFreeListEnd;
    return true;
  }

  // The cell for a new chain link; kNotFound (after the report) when none is left.
  uint32_t take_spill_cell() {
    if (mFreeHead != kFreeListEnd) {
      const uint32_t index = mFreeHead & 0x7FFFFFFFu;
      mFreeHead = mNext[index];
      ++mUsed;
      return index;
    }
    if (!QOR_ASSERT(mSpillUnused > 0)) return kNotFound;
    const uint32_t index = mCells - mSpillUnused;
    --mSpillUnused;
    mNext[index] = kEmpty;
    ++mUsed;
    return index;
  }

  Iterator begin() const { return Iterator(this, next_occupied(0)); }
  Iterator end() const { return Iterator(this, mCells); }

  bool is_empty() const { return mUsed == 0; }
  bool spill_exhausted() const { return mSpillUnused == 0 && mFreeHead == kFreeListEnd; }
  uint32_t size() const { return mUsed; }
  Allocator& allocator() const { return *mAllocator; }

  Allocator* mAllocator = nullptr;
  uint32_t mCells = 0;
  uint32_t* mNext = nullptr;
  Entry* mEntries = nullptr;
  uint32_t mUsed = 0;
  uint32_t mBuckets = 0;
  uint32_t mSpillUnused = 0;
  uint32_t mFreeHead = kFreeListEnd;
  uint64_t mModMagic = 0;  // derived from mBuckets by set_buckets, for bucket_index

 private:
  static constexpr uint32_t kBlockAlignment = alignof(Entry) > 8 ? alignof(Entry) : 8;
  // Storage blocks from this size on are advised to use huge pages.
  static constexpr uint64_t kHugePageAdviceBytes = 8ull << 20;

  void set_buckets(uint32_t buckets) {
    mBuckets = buckets;
    mModMagic = buckets == 0 ? 0 : UINT64_MAX / buckets + 1;
  }

  static uint64_t links_bytes(uint32_t cells) {
    return (uint64_t(cells) * 4 + kBlockAlignment - 1) & ~uint64_t(kBlockAlignment - 1);
  }
  static uint32_t spill_for(uint32_t buckets) {
    return static_cast<uint32_t>(static_cast<float>(buckets) * 0.37f + 1.0f);
  }
  static uint32_t grown_bucket_count(uint32_t buckets) {
    if (2ull * buckets < 18) return 19;
    const uint64_t grown = 2ull * buckets + 1;
    return grown > kMaxBuckets ? kMaxBuckets : static_cast<uint32_t>(grown);
  }

  bool grow() {
    if (mBuckets >= kMaxBuckets) return false;
    return rehash(grown_bucket_count(mBuckets));
  }

  // The entry holding `key`, or null: the chain from the key's home bucket, keys compared in chain order.
  template <typename Q>
  Entry* find_entry(const Q& key) const {
    if (mUsed == 0) return nullptr;
    const uint32_t b = home_bucket(key);  // a map holding an entry has buckets
    Entry* home = &mEntries[b];
    // An entry wider than a cache line always spans two: fetch its end together with its key, so its value
    // does not wait for a second miss after the key has been compared.
    if constexpr (sizeof(Entry) > 64) __builtin_prefetch(reinterpret_cast<const char*>(home + 1) - 1);
    const uint32_t link = mNext[b];
    if (link == kEmpty) return nullptr;
    // The home cell and the chain's second cell are chosen between by data (conditional moves), not by a
    // branch: a branch on the often uncached home key would be mispredicted for every key in a spill cell,
    // discarding the work the processor had begun on what follows the look-up.
    const uint32_t second = __builtin_expect_with_probability(link == kChainEnd, 1, 0.5) ? b : link;
    Entry* other = &mEntries[second];
    asm("" : "+r"(other));  // computed whatever the home key holds, so the choice stays a conditional move
    Entry* e = __builtin_expect_with_probability(Eq{}(home->key, key), 1, 0.5) ? home : other;
    asm("" : "+r"(e));
    if (Eq{}(e->key, key)) return e;
    if (e == home) return nullptr;  // the home cell was the whole chain
    for (uint32_t c = link;;) {
      const uint32_t next = mNext[c];
      if (next == kChainEnd) return nullptr;
      c = next;
      if (Eq{}(mEntries[c].key, key)) return &mEntries[c];
    }
  }

  uint32_t next_occupied(uint32_t i) const {
    while (i < mCells && static_cast<int32_t>(mNext[i]) < 0) ++i;
    return i < mCells ? i : mCells;
  }

  template <typename Q>
  void construct_entry(uint32_t cell, const Q& key) {
    Entry* e = &mEntries[cell];
    if constexpr (std::is_same_v<K, String>)
      new (&e->key) String(mAllocator, text_of(key));
    else
      new (&e->key) K(key);
    detail::construct_default(&e->value, mAllocator);
  }

  void destroy_key(uint32_t cell) {
    if constexpr (!std::is_trivially_destructible_v<K>) mEntries[cell].key.~K();
  }

  void free_cell(uint32_t c) {
    mNext[c] = mFreeHead;
    mFreeHead = c | 0x80000000u;
  }

  void drain_free_list() {
    while (mFreeHead != kFreeListEnd) {
      const uint32_t c = mFreeHead & 0x7FFFFFFFu;
      mFreeHead = mNext[c];
      mNext[c] = kEmpty;
    }
  }

  // Steps after the growth test: answers the key's cell, inserting it when absent.
  template <typename Q>
  uint32_t place(const Q& key) {
    const uint32_t b = bucket_index(key);
    if (mNext[b] == kEmpty) {
      ++mUsed;
      construct_entry(b, key);
      mNext[b] = kChainEnd;
      return b;
    }
    uint32_t t = b;
    for (;;) {
      if (Eq{}(mEntries[t].key, key)) return t;
      if (mNext[t] == kChainEnd) break;
      t = mNext[t];
    }
    const uint32_t c = take_spill_cell();
    if (c == kNotFound) return kNotFound;
    mNext[t] = c;
    construct_entry(c, key);
    mNext[c] = kChainEnd;
    return c;
  }

  // Byte-copies every entry of `old` into this (fresh) map in cell order. False when the spill area runs out;
  // `old` is untouched either way.
  bool adopt_entries_of(const HashMap& old) {
    for (uint32_t i = 0; i < old.mCells; ++i) {
      if (static_cast<int32_t>(old.mNext[i]) < 0) continue;
      const uint32_t g = bucket_index(old.mEntries[i].key);
      uint32_t cell = g;
      if (mNext[g] == kEmpty) {
        ++mUsed;
      } else {
        uint32_t t = g;
        while (mNext[t] != kChainEnd) t = mNext[t];
        if (spill_exhausted()) return false;
        cell = take_spill_cell();
        mNext[t] = cell;
      }
      std::memcpy(static_cast<void*>(&mEntries[cell]), static_cast<const void*>(&old.mEntries[i]), sizeof(Entry));
      mNext[cell] = kChainEnd;
    }
    return true;
  }

  void release_block_without_destroying() {
    if (mNext != nullptr) mAllocator->deallocate(mNext);
    mNext = nullptr;
    mEntries = nullptr;
    mCells = mUsed = mSpillUnused = 0;
    set_buckets(0);
    mFreeHead = kFreeListEnd;
  }

  // Exchanges everything but the allocator.
  void swap_storage(HashMap& o) {
    std::swap(mCells, o.mCells);
    std::swap(mNext, o.mNext);
    std::swap(mEntries, o.mEntries);
    std::swap(mUsed, o.mUsed);
    std::swap(mBuckets, o.mBuckets);
    std::swap(mModMagic, o.mModMagic);
    std::swap(mSpillUnused, o.mSpillUnused);
    std::swap(mFreeHead, o.mFreeHead);
  }

  // Move: this map has no storage; it takes o's allocator and storage and leaves o empty.
  void take_fields(HashMap& o) {
    mAllocator = o.mAllocator;
    swap_storage(o);
  }
};

}  // namespace qor
