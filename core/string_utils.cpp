// Zero-terminated text helpers. Buffers are measured with a bound (never read past `size`), copies are
// bounded, and the UTF-8 cut walks back over continuation bytes from the last byte of the written room.
// Case tests and mappings are plain ASCII comparisons, so the process locale (Python sets a UTF-8 one)
// never changes a result.
#include "core/string_utils.h"

#include <cstring>

#include "core/log.h"

namespace qor {
namespace {

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Terminates a written room of `roomSize` (>= 1) bytes so that it never ends inside a character: from the
// last byte back, continuation bytes are cleared, then the byte where the walk stops is cleared too. That
// byte is a terminator already (the text fitted), or the last character's first byte (dropped whole to make
// room for the terminator).
void cut_utf8_end(char* room, uint32_t roomSize) {
  uint32_t i = roomSize - 1;
  while (i > 0 && is_utf8_continuation(room[i])) room[i--] = 0;
  room[i] = 0;
}

size_t wide_length(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

void string_append(char* buffer, const char* source, uint32_t size) {
  if (!QOR_ASSERT(buffer != nullptr)) return;
  // Bounded: a buffer without a terminator inside `size` is never read past its end.
  const uint32_t pos = static_cast<uint32_t>(strnlen(buffer, size));
  if (!QOR_ASSERT_MSG(pos < size, "Target string is too long.")) return;
  std::strncpy(buffer + pos, or_empty(source), size - pos);
  cut_utf8_end(buffer + pos, size - pos);
}

void string_copy(char* destination, const char* source, uint32_t size) {
  if (size == 0) return;
  if (!QOR_ASSERT(destination != nullptr)) return;
  std::strncpy(destination, or_empty(source), size);
  cut_utf8_end(destination, size);
}

void wstring_append(char16_t* buffer, const char16_t* source, uint32_t count) {
  if (!QOR_ASSERT(buffer != nullptr)) return;
  uint32_t pos = 0;
  while (pos < count && buffer[pos] != 0) ++pos;
  if (!QOR_ASSERT_MSG(pos < count, "Target string is too long.")) return;
  wstring_copy(buffer + pos, source, count - pos);
}

void wstring_copy(char16_t* destination, const char16_t* source, uint32_t count) {
  if (count == 0) return;
  if (!QOR_ASSERT(destination != nullptr)) return;
  const char16_t empty = 0;
  if (source == nullptr) source = &empty;
  for (uint32_t i = 0; i < count; ++i) {
    destination[i] = source[i];
    if (source[i] == 0) return;
  }
  destination[count - 1] = 0;
}

uint32_t wstring_length(const char16_t* text) { return static_cast<uint32_t>(wide_length(text)); }

bool starts_with(const char* text, const char* prefix) {
  text = or_empty(text);
  prefix = or_empty(prefix);
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ends_with(const char* text, const char* suffix) {
  text = or_empty(text);
  suffix = or_empty(suffix);
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(suffix);
  return m <= n && std::memcmp(text + n - m, suffix, m) == 0;
}

bool wstring_ends_with(const char16_t* text, const char16_t* suffix) {
  const size_t n = wide_length(text);
  const size_t m = wide_length(suffix);
  return m <= n && (m == 0 || std::memcmp(text + n - m, suffix, m * sizeof(char16_t)) == 0);
}

uint32_t find_substring(const char* text, const char* pattern) {
  text = or_empty(text);
  const char* found = std::strstr(text, or_empty(pattern));
  return found != nullptr ? static_cast<uint32_t>(found - text) : kNotFound;
}

uint32_t find_last_substring(const char* text, const char* pattern) {
  text = or_empty(text);
  pattern = or_empty(pattern);
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(pattern);
  if (m == 0) return static_cast<uint32_t>(n);
  if (m > n) return kNotFound;
  for (size_t i = n - m + 1; i-- > 0;)
    if (std::memcmp(text + i, pattern, m) == 0) return static_cast<uint32_t>(i);
  return kNotFound;
}

bool contains_char(const char* text, char c) {
  return c == 0 || std::strchr(or_empty(text), c) != nullptr;
}

bool chars_all_in(const char* text, const char* set) {
  for (text = or_empty(text); *text != 0; ++text)
    if (!contains_char(set, *text)) return false;
  return true;
}

bool has_no_upper_case(const char* text) {
  for (text = or_empty(text); *text != 0; ++text)
    if (is_ascii_upper(*text)) return false;
  return true;
}

void to_lower_in_place(char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text)
    if (is_ascii_upper(*text)) *text = static_cast<char>(*text - 'A' + 'a');
}

void to_upper_in_place(char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text)
    if (is_ascii_lower(*text)) *text = static_cast<char>(*text - 'a' + 'A');
}

}  // namespace qor
