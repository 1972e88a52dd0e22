// Texts of the scene file's enumeration values, one list per enumeration (index = value), shared by the
// scene reader (text to value, exact and case-sensitive) and the writer and messages (value to text).
// The *_to_string functions report a value outside their list through the assertion path
// ("<function>: Unkown <kind> %d") and answer "unknown"; the light-type, parallax, layout and light-field
// texts are also used inline, where an unknown value simply writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/scene_assets.h"

namespace qor {

// X(function stem, enumeration, message kind, texts...): the enumerations with a *_to_string function.
#define QOR_SCENE_ENUM_TEXTS(X)                                                                            \
  X(instance_type, EInstanceType, "instance type", "primitive", "dynamic_mesh", "mesh", "subscene")        \
  X(primitive_type, EPrimitiveType, "primitive type", "plane", "sphere", "cylinder", "capsule", "box")     \
  X(anti_aliasing_type, EAntiAliasing, "anti aliasing type", "none", "fxaa", "smaa", "msaa_2x", "msaa_4x", \
    "msaa_8x")                                                                                             \
  X(light_units_type, ELightUnit, "light units type", "lux", "lumen", "candela", "nit", "ev100")           \
  X(light_field_type, ELightFieldType, "light field type", "gaussian_field", "sparse_grid")                \
  X(normal_mode, ENormalMode, "normal mode", "flip", "mirror", "none")                                     \
  X(opacity_type, EMaterialOpacity, "opacity type", "opaque", "transparent")

// The enumerations written inline (no function, no message): X(table stem, enumeration, texts...).
#define QOR_SCENE_INLINE_ENUM_TEXTS(X)                                                            \
  X(light_type, ELightType, "directional", "point", "spot", "area")                              \
  X(parallax, EEnvMapParallax, "none", "box")                                                     \
  X(layout, EEnvMapLayout, "long_lat", "column", "row", "horizontal_cross", "vertical_cross")     \
  X(animation_type, EAnimationType, "transform")

namespace scene_text {
#define QOR_DECLARE_TEXTS(stem, Enum, kind, ...) inline constexpr std::string_view stem[] = {__VA_ARGS__};
#define QOR_DECLARE_INLINE_TEXTS(stem, Enum, ...) inline constexpr std::string_view stem[] = {__VA_ARGS__};
QOR_SCENE_ENUM_TEXTS(QOR_DECLARE_TEXTS)
QOR_SCENE_INLINE_ENUM_TEXTS(QOR_DECLARE_INLINE_TEXTS)
#undef QOR_DECLARE_TEXTS
#undef QOR_DECLARE_INLINE_TEXTS

// Index of the text in a list (exact, case-sensitive, whole text); -1 when it is not there.
template <size_t N>
int find(const std::string_view (&texts)[N], const char* text, uint32_t length) {
  const std::string_view wanted(text, length);
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == wanted) return static_cast<int>(i);
  return -1;
}

// The text of a value, or null when the value is outside the list.
template <size_t N, typename Enum>
const char* text_of(const std::string_view (&texts)[N], Enum value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return v < N ? texts[v].data() : nullptr;
}
}  // namespace scene_text

#define QOR_DECLARE_TO_STRING(stem, Enum, kind, ...) const char* stem##_to_string(Enum value);
QOR_SCENE_ENUM_TEXTS(QOR_DECLARE_TO_STRING)
#undef QOR_DECLARE_TO_STRING

}  // namespace qor
