// Internal to the scene JSON reader: its text checks. Member names are compared a word at a time against
// the names the format knows, and a text is checked to be UTF-8 with the common case (plain ASCII) inline.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_convert.h"

namespace qor::scene_read {

// Equality of n bytes, compared a word at a time (the last word overlapping the one before): member names
// are short, and a library call would cost more than the comparison.
inline bool same_bytes(const char* a, const char* b, uint32_t n) {
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (uint32_t i = 0; i + 8 < n; i += 8)
      if (word(a + i) != word(b + i)) return false;
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Byte equality of a text with a known name (most candidates already differ in length).
inline bool same_text(std::string_view name, const char* text, uint32_t length) {
  return name.size() == length && same_bytes(name.data(), text, length);
}

// json_text_is_utf8 with the common case inline: a text of ASCII bytes only.
inline bool text_is_utf8(const char* text, uint32_t length) {
  uint64_t high = 0;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    high |= word;
  }
  for (; i < length; ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0 || json_text_is_utf8(text, length);
}

}  // namespace qor::scene_read
