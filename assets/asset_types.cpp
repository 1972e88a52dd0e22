// Identifier texts, name tables and text helpers of the asset system. Identifier texts are formatted into a
// stack buffer (a temporary on the cache's allocator for long names) and interned; parsing reads the
// interned text back. The name tables are expanded from the lists in asset_types.h.
#include "assets/asset_types.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qor {
namespace {

constexpr const char* kTag = "ASSETDB";

Allocator* or_system(Allocator* allocator) {
  return allocator != nullptr ? allocator : memory_globals::get_system_allocator();
}

// Writes the decimal digits of v ending just before `end`; answers where they start.
char* write_decimal(char* end, uint32_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

String asset_id_to_string(AssetId id, Allocator* allocator) {
  AssetIdParts parts = parse_asset_id(id, allocator);
  return std::move(parts.name);
}

bool is_valid_asset_name(const char* name) { return name == nullptr || std::strchr(name, '|') == nullptr; }

namespace {

// The part of an identifier text after the name: "|v" and the index, "|t" and the kind's name.
struct IdSuffix {
  char text[96];
  uint32_t length = 0;
};

IdSuffix id_suffix(EAssetType kind, int32_t index) {
  IdSuffix suffix;
  char* s = suffix.text;
  if (index != -1) {
    char digits[12];
    char* end = digits + sizeof(digits);
    char* first = write_decimal(end, static_cast<uint32_t>(index));
    *s++ = '|';
    *s++ = 'v';
    std::memcpy(s, first, size_t(end - first));
    s += end - first;
  }
  if (kind != EAssetType::Unknown) {
    const char* kindName = asset_type_to_string(kind);
    const size_t k = std::strlen(kindName);
    *s++ = '|';
    *s++ = 't';
    std::memcpy(s, kindName, k);
    s += k;
  }
  suffix.length = static_cast<uint32_t>(s - suffix.text);
  return suffix;
}

}  // namespace

AssetId make_asset_id(const char* name, EAssetType kind, int32_t index) {
  StringCache* cache = Singleton<StringCache>::get();
  if (cache == nullptr) return 0;
  if (!is_valid_asset_name(name)) {
    QOR_LOG_ERROR(kTag, "Asset names must not contain '|': %s", name);
    return 0;
  }
  const char* text = name != nullptr ? name : kNoAssetName;
  const size_t nameLength = std::strlen(text);
  const IdSuffix suffix = id_suffix(kind, index);
  const size_t total = nameLength + suffix.length;
  if (total == 0 || total >= 0xFFFFFFF0u) return 0;
  char local[512];
  if (total <= sizeof(local)) {
    std::memcpy(local, text, nameLength);
    std::memcpy(local + nameLength, suffix.text, suffix.length);
    return cache->intern(local, static_cast<uint32_t>(total));
  }
  String joined(cache->mAllocator);
  char* out = joined.resize(static_cast<uint32_t>(total));
  if (joined.length() != total || out == nullptr) return 0;
  std::memcpy(joined.data(), text, nameLength);
  std::memcpy(joined.data() + nameLength, suffix.text, suffix.length);
  return cache->intern(joined.c_str(), static_cast<uint32_t>(total));
}

namespace {

// FNV-1a over a fixed text of bytes below 0x80, continued from any state h. Such a byte changes only h's
// low seven bits (h ^ b = h + ((h & 0x7F) ^ b) - (h & 0x7F)), and the low seven bits of each product depend
// only on the low seven bits before it (the prime is odd). After k bytes the state is therefore
// prime^k x h + add[h & 0x7F]: one multiplication and one table read instead of k dependent steps.
struct FnvTail {
  uint64_t scale = 1;   // prime^k
  uint32_t length = 0;  // k
  uint64_t add[128] = {};
};

constexpr FnvTail make_fnv_tail(const char* text) {
  FnvTail tail;
  while (text[tail.length] != 0) ++tail.length;
  for (uint32_t i = 0; i < tail.length; ++i) tail.scale *= kFnvPrime;
  for (uint32_t low = 0; low < 128; ++low) {
    // Start from the state `low` (every higher bit zero): its end state is prime^k x low + add[low].
    tail.add[low] = string_id_continue(low, text, tail.length) - tail.scale * low;
  }
  return tail;
}

// The kind part of an identifier text ("|t" and the kind's name) for each kind; kind 0 has none (the
// identity), and the last entry is the one of every value outside the table ("invalid").
#define QOR_KIND_SUFFIX(value, member, name) value == 0 ? FnvTail{} : make_fnv_tail("|t" name),
constexpr FnvTail kKindTails[] = {QOR_ASSET_TYPES(QOR_KIND_SUFFIX) make_fnv_tail("|tinvalid")};
#undef QOR_KIND_SUFFIX
constexpr uint32_t kKindTailCount = sizeof(kKindTails) / sizeof(kKindTails[0]);

const FnvTail& kind_tail(EAssetType kind) {
  const uint32_t k = static_cast<uint32_t>(kind);
  return kKindTails[k < kKindTailCount - 1 ? k : kKindTailCount - 1];
}

// What a name's bytes hold that changes how its identifier is computed.
struct NameScan {
  bool hasBar = false;   // a '|': not a valid name
  bool hasHigh = false;  // a byte from 0x80 on, which FNV-1a here XORs in sign-extended
};

NameScan scan_name(const char* text, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i bar = _mm_set1_epi8('|');
    __m128i bars = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();
    // 16 bytes at a time; the last block ends at the text's end, overlapping the one before it.
    for (size_t i = 0;; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + (i + 16 < n ? i : n - 16)));
      bars = _mm_or_si128(bars, _mm_cmpeq_epi8(v, bar));
      high = _mm_or_si128(high, v);
      if (i + 16 >= n) break;
    }
    return {_mm_movemask_epi8(bars) != 0, _mm_movemask_epi8(high) != 0};
  }
#endif
  uint64_t bars = 0;
  uint64_t high = 0;
  size_t i = 0;
  // Eight bytes at a time: a byte equal to '|' is a zero byte of x ^ 0x7C..7C (the classic zero-byte test,
  // exact for "any zero byte"), a high byte is its top bit.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kTops = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    const uint64_t x = w ^ (kOnes * '|');
    bars |= (x - kOnes) & ~x & kTops;
    high |= w & kTops;
  }
  for (; i < n; ++i) {
    bars |= text[i] == '|';
    high |= static_cast<unsigned char>(text[i]) & 0x80u;
  }
  return {bars != 0, high != 0};
}

// FNV-1a continued over n bytes that are all below 0x80 (so sign extension adds nothing): the same value as
// string_id_continue. On x86-64 each byte is XORed into h's low byte straight from memory, two instructions
// a byte instead of three, so more of the work that follows fits beside the chain in the processor.
uint64_t fnv_continue_ascii(uint64_t h, const char* text, size_t n) {
#if defined(__x86_64__)
  uint64_t prime = kFnvPrime;
  asm("" : "+r"(prime));  // held in one register, not rebuilt before every step
#define QOR_FNV_STEP(at)                       \
  asm("xorb %1, %b0" : "+r"(h) : "m"(at)); \
  h *= prime;
  // The first n % 8 bytes (ending at `text`), then eight at a time.
  const size_t head = n & 7;
  text += head;
  switch (head) {
    case 7: QOR_FNV_STEP(text[-7]) [[fallthrough]];
    case 6: QOR_FNV_STEP(text[-6]) [[fallthrough]];
    case 5: QOR_FNV_STEP(text[-5]) [[fallthrough]];
    case 4: QOR_FNV_STEP(text[-4]) [[fallthrough]];
    case 3: QOR_FNV_STEP(text[-3]) [[fallthrough]];
    case 2: QOR_FNV_STEP(text[-2]) [[fallthrough]];
    case 1: QOR_FNV_STEP(text[-1]) [[fallthrough]];
    default: break;
  }
  for (const char* end = text + (n - head); text != end; text += 8) {
    QOR_FNV_STEP(text[0]) QOR_FNV_STEP(text[1]) QOR_FNV_STEP(text[2]) QOR_FNV_STEP(text[3])
    QOR_FNV_STEP(text[4]) QOR_FNV_STEP(text[5]) QOR_FNV_STEP(text[6]) QOR_FNV_STEP(text[7])
  }
#undef QOR_FNV_STEP
  return h;
#else
  return string_id_continue(h, text, n);
#endif
}

// FNV-1a continued over the index part of an identifier text ("|v" and the index in decimal); adds its
// length to `total`. Out of line: look-ups of assets without an index never need it.
[[gnu::noinline]] uint64_t fnv_continue_index(uint64_t h, int32_t index, uint64_t& total) {
  const IdSuffix suffix = id_suffix(EAssetType::Unknown, index);
  total += suffix.length;
  return string_id_continue(h, suffix.text, suffix.length);
}

}  // namespace

AssetId asset_id_of(const char* name, EAssetType kind, int32_t index) {
  const char* text = name != nullptr ? name : kNoAssetName;
  const size_t nameLength = std::strlen(text);
  const NameScan scan = scan_name(text, nameLength);
  if (scan.hasBar) return 0;
  const FnvTail& tail = kind_tail(kind);
  uint64_t h = scan.hasHigh ? string_id_continue(kFnvOffsetBasis, text, nameLength)
                            : fnv_continue_ascii(kFnvOffsetBasis, text, nameLength);
  uint64_t total = nameLength + tail.length;
  if (index != -1) h = fnv_continue_index(h, index, total);
  if (total == 0 || total >= 0xFFFFFFF0u) return 0;
  return tail.scale * h + tail.add[h & 0x7F];
}

AssetIdParts parse_asset_id(AssetId id, Allocator* allocator) {
  AssetIdParts parts(or_system(allocator));
  StringCache* cache = Singleton<StringCache>::get();
  const char* text = (id != 0 && cache != nullptr) ? cache->lookup(id) : nullptr;
  if (text == nullptr) {
    parts.name.assign(kInvalidAssetRef);
    return parts;
  }
  const std::string_view all(text);
  const size_t bar = all.find('|');
  if (bar == std::string_view::npos) {
    parts.name.assign(text, static_cast<uint32_t>(all.size()));
    return parts;
  }
  parts.name.assign(text, static_cast<uint32_t>(bar));
  size_t at = bar;
  while (at != std::string_view::npos) {
    const size_t start = at + 1;
    const size_t next = all.find('|', start);
    const std::string_view segment = all.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    at = next;
    if (segment.size() < 2) continue;
    const std::string_view rest = segment.substr(1);
    if (segment[0] == 'v') {
      // Digits only, up to the segment's end, within 32 bits (the text holds the index as unsigned).
      uint64_t value = 0;
      bool ok = rest.size() <= 10;
      for (char c : rest) {
        if (c < '0' || c > '9') ok = false;
        if (!ok) break;
        value = value * 10 + uint64_t(c - '0');
      }
      if (!ok || value > 0xFFFFFFFFull) continue;
      parts.index = static_cast<int32_t>(static_cast<uint32_t>(value));
      parts.hasIndex = true;
    } else if (segment[0] == 't') {
      parts.kind = string_to_asset_type(rest.data(), static_cast<uint32_t>(rest.size()));
      parts.hasKind = true;
    }
  }
  return parts;
}

const char* asset_type_to_string(EAssetType type) {
  switch (type) {
#define QOR_CASE(value, member, name) \
  case EAssetType::member:            \
    return name;
    QOR_ASSET_TYPES(QOR_CASE)
#undef QOR_CASE
  }
  return "invalid";
}

const char* file_type_to_string(EFileType type) {
  switch (type) {
#define QOR_CASE(value, member, name) \
  case EFileType::member:             \
    return name;
    QOR_FILE_TYPES(QOR_CASE)
#undef QOR_CASE
  }
  return ".unknown";
}

const char* asset_status_to_string(int32_t status) {
  switch (status) {
#define QOR_CASE(value, member, name) \
  case value:                         \
    return name;
    QOR_ASSET_STATUSES(QOR_CASE)
#undef QOR_CASE
  }
  return "Invalid Status";
}

const char* asset_result_to_string(uint32_t result) {
  switch (result) {
#define QOR_CASE(value, member, name) \
  case value:                         \
    return name;
    QOR_ASSET_RESULTS(QOR_CASE)
#undef QOR_CASE
  }
  return "Invalid Result";
}

EAssetType string_to_asset_type(const char* text, uint32_t length) {
  if (text == nullptr) return EAssetType::Unknown;
  const std::string_view t(text, length);
#define QOR_MATCH(value, member, name) \
  if (t == name) return EAssetType::member;
  QOR_ASSET_TYPES(QOR_MATCH)
#undef QOR_MATCH
  return EAssetType::Unknown;
}

EFileType file_type_from_extension(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return EFileType::Unknown;
  const std::string_view t(text, length);
#define QOR_MATCH(value, member, name) \
  if (t == name) return EFileType::member;
  QOR_FILE_TYPES(QOR_MATCH)
#undef QOR_MATCH
#define QOR_ALIAS(member, name) \
  if (t == name) return EFileType::member;
  QOR_FILE_TYPE_ALIASES(QOR_ALIAS)
#undef QOR_ALIAS
  return EFileType::Unknown;
}

namespace {

// The extension of the path's file name (a view into the path; not lowered).
std::string_view path_extension(const char* path) {
  if (path == nullptr) return {};
  const std::string_view p(path);
  const size_t sep = p.find_last_of("/\\");
  const std::string_view fileName = sep == std::string_view::npos ? p : p.substr(sep + 1);
  return detail::file_name_extension(fileName);
}

}  // namespace

EFileType file_type_of_path(const char* path) {
  const std::string_view ext = path_extension(path);
  char lower[16];
  if (ext.empty() || ext.size() > sizeof(lower)) return EFileType::Unknown;
  for (size_t i = 0; i < ext.size(); ++i) lower[i] = to_lower_ascii(ext[i]);
  return file_type_from_extension(lower, static_cast<uint32_t>(ext.size()));
}

EAssetResult io_result_to_asset_result(EFileResult result) {
  switch (result) {
    case EFileResult::Success:
      return EAssetResult::Success;
    case EFileResult::CannotOpen:
      return EAssetResult::UriNotFound;
    case EFileResult::AllocationFailed:
      return EAssetResult::OutOfMemory;
    default:
      return EAssetResult::InvalidData;
  }
}

String get_lower_extension(const char* path, Allocator* allocator) {
  String out(or_system(allocator));
  const std::string_view ext = path_extension(path);
  if (ext.empty() || ext.size() >= 0xFFFFFFF0u) return out;
  out.assign(ext.data(), static_cast<uint32_t>(ext.size()));
  char* c = out.data();
  for (uint32_t i = 0; c != nullptr && i < out.length(); ++i) c[i] = to_lower_ascii(c[i]);
  return out;
}

uint64_t get_file_size(const char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t parse_hex_u64(const char* text, uint32_t length) {
  if (text == nullptr || length < 16) return 0;
  char buffer[17];
  std::memcpy(buffer, text, 16);
  buffer[16] = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(buffer, &end, 16);
  return end == buffer + 16 ? static_cast<uint64_t>(value) : 0;
}

uint32_t parse_hex_u32(const char* text, uint32_t length) {
  if (text == nullptr || length < 8) return 0;
  char buffer[9];
  std::memcpy(buffer, text, 8);
  buffer[8] = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(buffer, &end, 16);
  return end == buffer + 8 ? static_cast<uint32_t>(value) : 0;
}

namespace {

// 6-bit value of a base64 character; -1 outside the alphabet.
constexpr int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decode_base64(const char* text, uint32_t length, Vector<uint8_t>& out) {
  out.clear();
  if (text == nullptr || length == 0) return true;
  const uint32_t most = static_cast<uint32_t>(uint64_t(length) * 3 / 4 + 1);
  if (out.mCapacity < most && !out.reallocate(most)) return false;
  uint32_t accumulator = 0;
  int pending = 0;  // bits waiting in the low end of the accumulator (always below 8 between characters)
  for (uint32_t i = 0; i < length; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) break;
    accumulator = (accumulator << 6) | uint32_t(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      if (!out.push_back(static_cast<uint8_t>(accumulator >> pending))) return false;
      accumulator &= (1u << pending) - 1;
    }
  }
  return true;
}

const char* asset_text(AssetId id) {
  const StringCache* cache = Singleton<StringCache>::try_get();
  const char* text = id != 0 && cache != nullptr ? cache->lookup(id) : nullptr;
  return text != nullptr && text[0] != '\0' ? text : kInvalidAssetRef;
}

}  // namespace qor
