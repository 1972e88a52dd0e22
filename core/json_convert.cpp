// Conversions of described JSON values into engine types, shared by every JSON reader of the engine. A
// float member keeps only values a float can hold: a number beyond the finite float range would become an
// infinity that no writer can put back into a file, so it is refused like a member of the wrong kind. The
// UTF-8 check that every reader applies to its strings lives here too.
#include "core/json_convert.h"

#include <cstring>

#include <cmath>

namespace qor {

bool json_to_bool(const JsonScalar& v, bool& out) {
  if (v.kind != EJsonKind::Bool) return false;
  out = v.boolean;
  return true;
}

bool json_to_float(const JsonScalar& v, float& out) {
  if (v.kind != EJsonKind::Number) return false;
  const float f = static_cast<float>(v.real);
  if (!std::isfinite(f)) return false;
  out = f;
  return true;
}

bool json_to_u32(const JsonScalar& v, uint32_t& out) {
  if (v.kind != EJsonKind::Number || !v.integer || v.negative || v.magnitude > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(v.magnitude);
  return true;
}

bool json_to_u64(const JsonScalar& v, uint64_t& out) {
  if (v.kind != EJsonKind::Number || !v.integer || v.negative) return false;
  out = v.magnitude;
  return true;
}

bool json_to_string(const JsonScalar& v, const char*& text, uint32_t& length) {
  if (v.kind != EJsonKind::String || v.text == nullptr) return false;
  text = v.text;
  length = static_cast<uint32_t>(strnlen(v.text, v.length));
  return true;
}

bool json_text_is_utf8(const char* text, size_t length) {
  if (text == nullptr) return length == 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    if (length - i >= 8) {  // eight ASCII bytes at a time
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the sequence length and the range of the second byte (which excludes overlong
    // forms, surrogates and code points past U+10FFFF); every further byte is 80..BF.
    size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;  // a continuation byte, C0, C1 or F5..FF as lead
    }
    if (length - i < n || s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k < n; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += n;
  }
  return true;
}

}  // namespace qor
