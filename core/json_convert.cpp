// Conversions of described JSON values into engine types, shared by every JSON reader of the engine. A
// float member keeps only values a float can hold: a number beyond the finite float range would become an
// infinity that no writer can put back into a file, so it is refused like a member of the wrong kind.
#include "core/json_convert.h"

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

}  // namespace qor
