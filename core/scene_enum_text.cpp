// The *_to_string functions of the scene file's enumerations, generated from their text lists.
#include "core/scene_enum_text.h"

#include "core/log.h"

namespace qor {

// Each list names every value of its enumeration up to the last one the file knows.
static_assert(std::size(scene_text::instance_type) == static_cast<size_t>(EInstanceType::SubScene) + 1);
// Each size is checked against the last enumerator, so a value added to an enumeration without its
// text fails to compile.
static_assert(std::size(scene_text::primitive_type) == static_cast<size_t>(EPrimitiveType::Box) + 1);
static_assert(std::size(scene_text::anti_aliasing_type) == static_cast<size_t>(EAntiAliasing::MSAA_8x) + 1);
static_assert(std::size(scene_text::light_units_type) == static_cast<size_t>(ELightUnit::EV100) + 1);
static_assert(std::size(scene_text::light_field_type) == static_cast<size_t>(ELightFieldType::SparseGrid) + 1);
static_assert(std::size(scene_text::normal_mode) == static_cast<size_t>(ENormalMode::Off) + 1);
static_assert(std::size(scene_text::opacity_type) == static_cast<size_t>(EMaterialOpacity::Transparent) + 1);
// The light_type list stops before Undefined, so text_of answers null for Undefined, and Undefined
// has no text.
static_assert(std::size(scene_text::light_type) == static_cast<size_t>(ELightType::Undefined));
static_assert(std::size(scene_text::parallax) == static_cast<size_t>(EEnvMapParallax::Box) + 1);
static_assert(std::size(scene_text::layout) == static_cast<size_t>(EEnvMapLayout::VerticalCross) + 1);
// Likewise, animation_type holds only "transform", so its size equals EAnimationType::Undefined.
static_assert(std::size(scene_text::animation_type) == static_cast<size_t>(EAnimationType::Undefined));

// Each generated function looks the value up with text_of; a value past the list is logged through
// kAssertTag with its stem, kind and number, and the function answers "unknown" instead of null.
#define QOR_DEFINE_TO_STRING(stem, Enum, kind, ...)                                               \
  const char* stem##_to_string(Enum value) {                                                      \
    if (const char* text = scene_text::text_of(scene_text::stem, value)) return text;            \
    QOR_LOG_ERROR(kAssertTag, #stem "_to_string: Unkown " kind " %d", static_cast<int>(value));  \
    return "unknown";                                                                             \
  }
// There is one definition for each entry of QOR_SCENE_ENUM_TEXTS, matching the declarations the
// header makes from the same list.
QOR_SCENE_ENUM_TEXTS(QOR_DEFINE_TO_STRING)
#undef QOR_DEFINE_TO_STRING

}  // namespace qor
