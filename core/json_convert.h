// The one conversion layer of the engine's JSON readers: a JSON value described by what a reader may look
// at (its kind and, for numbers, integer-ness, sign, magnitude and double value), and the conversions of
// such a value into engine types. The whole-document readers (json_get_*) and the streaming scene reader
// both describe their values this way and convert only through these functions, so one literal gives the
// same answer on both paths. A conversion either writes its destination and answers true, or answers false
// and leaves the destination alone; a number a float cannot hold (beyond its finite range) counts as a
// value of the wrong kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/math_types.h"
#include "core/quaternion.h"

namespace qor {

enum class EJsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

// What a reader knows of one JSON value. Texts (kind String) point at characters that live as long as the
// value's owner; `length` is the byte length given by the parser, zero bytes included.
struct JsonScalar {
  EJsonKind kind = EJsonKind::Null;
  bool boolean = false;
  bool integer = false;    // an integer literal
  bool negative = false;   // an integer below zero
  uint64_t magnitude = 0;  // the integer when it is not negative
  double real = 0.0;       // the number as a double
  const char* text = nullptr;
  uint32_t length = 0;     // string bytes, or array elements

  static JsonScalar of_kind(EJsonKind kind) {
    JsonScalar s;
    s.kind = kind;
    return s;
  }
  static JsonScalar of_bool(bool b) {
    JsonScalar s = of_kind(EJsonKind::Bool);
    s.boolean = b;
    return s;
  }
  static JsonScalar of_signed(int64_t v) {
    JsonScalar s = of_kind(EJsonKind::Number);
    s.integer = true;
    s.negative = v < 0;
    s.magnitude = v < 0 ? 0 : static_cast<uint64_t>(v);
    s.real = static_cast<double>(v);
    return s;
  }
  static JsonScalar of_unsigned(uint64_t v) {
    JsonScalar s = of_kind(EJsonKind::Number);
    s.integer = true;
    s.magnitude = v;
    s.real = static_cast<double>(v);
    return s;
  }
  static JsonScalar of_real(double d) {
    JsonScalar s = of_kind(EJsonKind::Number);
    s.real = d;
    return s;
  }
  static JsonScalar of_string(const char* text, uint32_t length) {
    JsonScalar s = of_kind(EJsonKind::String);
    s.text = text;
    s.length = length;
    return s;
  }
  static JsonScalar of_array(uint32_t size) {
    JsonScalar s = of_kind(EJsonKind::Array);
    s.length = size;
    return s;
  }
};

// true or false.
bool json_to_bool(const JsonScalar& v, bool& out);
// Any number (integer or real) whose value, through double, is a finite float.
bool json_to_float(const JsonScalar& v, float& out);
// An integer literal in [0, 2^32) / [0, 2^64).
bool json_to_u32(const JsonScalar& v, uint32_t& out);
bool json_to_u64(const JsonScalar& v, uint64_t& out);
// A string: its characters up to the first zero byte.
bool json_to_string(const JsonScalar& v, const char*& text, uint32_t& length);

// True when the `length` bytes are well-formed UTF-8 as JSON requires: no stray continuation byte, no
// truncated sequence, no overlong form, no encoded UTF-16 surrogate (U+D800 to U+DFFF) and nothing above
// U+10FFFF. The readers refuse a text holding any other string, raw or made by an escape, so what they
// keep can always be written back as valid JSON.
bool json_text_is_utf8(const char* text, size_t length);

// Array conversions. `at(i)` answers the JsonScalar of element i (only elements below the asked count are
// requested). The readers need exactly `count` elements (kExact) or at least `count` (kAtLeast).
enum class EJsonCount : uint8_t { kExact, kAtLeast };

template <typename At>
bool json_to_floats(const JsonScalar& array, At&& at, float* out, uint32_t count, EJsonCount rule) {
  if (array.kind != EJsonKind::Array) return false;
  if (rule == EJsonCount::kExact ? array.length != count : array.length < count) return false;
  float f;
  for (uint32_t i = 0; i < count; ++i)  // all must convert before any is written
    if (!json_to_float(at(i), f)) return false;
  for (uint32_t i = 0; i < count; ++i) json_to_float(at(i), out[i]);
  return true;
}

template <typename At>
bool json_to_u32s(const JsonScalar& array, At&& at, uint32_t* out, uint32_t count, EJsonCount rule) {
  if (array.kind != EJsonKind::Array) return false;
  if (rule == EJsonCount::kExact ? array.length != count : array.length < count) return false;
  uint32_t u;
  for (uint32_t i = 0; i < count; ++i)
    if (!json_to_u32(at(i), u)) return false;
  for (uint32_t i = 0; i < count; ++i) json_to_u32(at(i), out[i]);
  return true;
}

// Any array: its first three elements when all three are usable floats, (1, 1, 1) otherwise.
template <typename At>
bool json_to_color(const JsonScalar& array, At&& at, float3& out) {
  if (array.kind != EJsonKind::Array) return false;
  float3 color{1.0f, 1.0f, 1.0f};
  if (array.length >= 3) json_to_floats(JsonScalar::of_array(3), at, &color.x, 3, EJsonCount::kExact);
  out = color;
  return true;
}

// rgb from the colour array (json_to_color; (1, 1, 1) when it is not an array) and alpha from the opacity
// number (1 when it is not a usable float); false, destination untouched, only when neither is usable.
template <typename At>
bool json_to_color_opacity(const JsonScalar& color, At&& at, const JsonScalar& opacity, float4& out) {
  float alpha = 1.0f;
  const bool hasOpacity = json_to_float(opacity, alpha);
  float3 rgb{1.0f, 1.0f, 1.0f};
  const bool hasColor = json_to_color(color, at, rgb);
  if (!hasColor && !hasOpacity) return false;
  out = {rgb, alpha};
  return true;
}

// An array of exactly 4 usable floats (x, y, z, w), normalised (a zero-length quaternion is kept as read, and
// normalize keeps one that is already of unit length, so written rotations read back unchanged).
template <typename At>
bool json_to_quaternion(const JsonScalar& array, At&& at, quaternion& out) {
  float v[4];
  if (!json_to_floats(array, at, v, 4, EJsonCount::kExact)) return false;
  out = normalize(quaternion{v[0], v[1], v[2], v[3]});
  return true;
}

}  // namespace qor
