// EDebugView: the channel the debug render mode shows, read by the debug shaders from the global constants'
// debug view word. One list, expanded into the enumeration and the name table.
#pragma once

#include <cstdint>

namespace qor {

// X(member, value)
#define QOR_DEBUG_VIEWS(X) \
  X(Meshlet, 0)            \
  X(Triangle, 1)           \
  X(UVChecker, 2)          \
  X(Albedo, 3)             \
  X(Alpha, 4)              \
  X(Cutoff, 5)             \
  X(GeoNormalWS, 6)        \
  X(InvGeoNormalWS, 7)     \
  X(GeoTangentWS, 8)       \
  X(NormalWS, 9)           \
  X(NormalTS, 10)          \
  X(AO, 11)                \
  X(Roughness, 12)         \
  X(Metalness, 13)         \
  X(VertexColor, 14)

enum class EDebugView : uint32_t {
#define QOR_DEBUG_VIEW_MEMBER(member, value) member = value,
  QOR_DEBUG_VIEWS(QOR_DEBUG_VIEW_MEMBER)
#undef QOR_DEBUG_VIEW_MEMBER
  Count = 15
};

// The member's name ("Meshlet", ...); "Count" for the sentinel and anything past it.
const char* debug_view_name(EDebugView view);

}  // namespace qor
