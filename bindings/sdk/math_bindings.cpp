// Python classes over the engine's small math values (uint2..uint4, float2..float4, quaternion) and the
// module functions that relabel axes, reorder, conjugate and multiply quaternions. Registered in nanobind's
// default domain, so other extension modules of the interpreter convert these types too. Nothing here
// touches engine state; the reorderings and the conjugate only move or flip bits.
#include <bit>
#include <cstdio>
#include <string>

#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"
#include "core/axis_convention.h"
#include "core/quaternion.h"

namespace qor::sdk {
namespace {

using namespace nb::literals;

// The component type is taken from x of a value-initialized T, so T must be default-constructible
// and must have an x member.
template <typename T>
using ComponentOf = decltype(T{}.x);

// Counts components by size. For example, a 16-byte quaternion with 4-byte floats gives 4, and a
// 12-byte float3 gives 3.
template <typename T>
constexpr uint64_t kComponentCount = sizeof(T) / sizeof(ComponentOf<T>);

// The component at index i (0 = x .. 3 = w); IndexError with an empty message past the last one.
template <typename T>
ComponentOf<T>& component(T& v, uint64_t i) {
  // Indices are unsigned, so any value at or past the count takes this path. For example, index 2
  // on a float2 raises IndexError.
  if (i >= kComponentCount<T>) throw nb::index_error();
  // The if constexpr guards keep w and z from being named on types that lack them.
  if constexpr (kComponentCount<T> > 3)
    if (i == 3) return v.w;
  if constexpr (kComponentCount<T> > 2)
    if (i == 2) return v.z;
  // Only 0 or 1 can reach this point.
  return i == 1 ? v.y : v.x;
}

// "%f" for floats (fixed, six decimals), plain decimal for unsigned components.
void append_component(std::string& out, float value) {
  // 64 bytes is more than enough. Even the largest float prints under "%f" as 39 integer digits, a
  // point and six decimals.
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  out += text;
}
// Unsigned components print with no decimals. For example, 7 prints as "7".
void append_component(std::string& out, uint32_t value) { out += std::to_string(value); }

// z and w may be nullptr for two- and three-component types. Those fields are read only under the
// matching if constexpr.
struct MathDocs {
  const char* cls;
  const char* defaultInit;
  const char* componentInit;
  const char* x;
  const char* y;
  const char* z;
  const char* w;
};

// Registers one math class: constructors, x..w properties, __repr__ and the sequence methods.
template <typename T>
void bind_math_class(nb::module_& m, const char* name, const MathDocs& docs) {
  using C = ComponentOf<T>;
  using In = Arg<C>;
  // N selects, at compile time, the constructor arity and which of z and w are exposed.
  constexpr uint64_t N = kComponentCount<T>;
  nb::class_<T> cls(m, name, docs.cls);
  cls.def(nb::init<>(), docs.defaultInit);
  // The final else takes four arguments. Every type registered below has 2, 3 or 4 components.
  if constexpr (N == 2)
    cls.def("__init__", [](T* self, In x, In y) { new (self) T{x, y}; }, "x"_a, "y"_a, docs.componentInit);
  else if constexpr (N == 3)
    cls.def("__init__", [](T* self, In x, In y, In z) { new (self) T{x, y, z}; }, "x"_a, "y"_a, "z"_a,
            docs.componentInit);
  else
    cls.def("__init__", [](T* self, In x, In y, In z, In w) { new (self) T{x, y, z, w}; }, "x"_a, "y"_a, "z"_a,
            "w"_a, docs.componentInit);
  def_value(cls, "x", &T::x, docs.x);
  def_value(cls, "y", &T::y, docs.y);
  if constexpr (N > 2) def_value(cls, "z", &T::z, docs.z);
  if constexpr (N > 3) def_value(cls, "w", &T::w, docs.w);
  // The prefix is built once and captured by value, so the repr lambda does not depend on name's
  // storage.
  const std::string prefix = std::string(name) + "(";
  // Joins the components with ", ". For example, float2(1.5, 2) prints "float2(1.500000,
  // 2.000000)", and uint2(3, 4) prints "uint2(3, 4)".
  cls.def("__repr__", [prefix](T& self) {
    std::string out = prefix;
    for (uint64_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      append_component(out, component(self, i));
    }
    out += ")";
    return nb::str(out.c_str(), out.size());
  });
  // A fixed length, matching the number of components exposed.
  cls.def("__len__", [](const T&) { return N; });
  // The IndexError past the last component also ends Python's iteration. As a result, list(v) and
  // unpacking work through __getitem__ alone.
  cls.def("__getitem__", [](T& self, Integer<uint64_t> index) { return component(self, index); });
  // Writes through the same reference component() returns, so v[0] = 1 changes x in place.
  cls.def("__setitem__", [](T& self, Integer<uint64_t> index, In value) { component(self, index) = value; });
}

// XORs only the sign bit, so every value is negated exactly, including zero and NaN. For example,
// 1.0 (0x3F800000) becomes 0xBF800000, which is -1.0, and 0.0 becomes -0.0.
float flip_sign(float value) { return std::bit_cast<float>(std::bit_cast<uint32_t>(value) ^ 0x80000000u); }

}  // namespace

// Registers all seven value types before the functions that take and return them.
void register_math_bindings(nb::module_& m) {
  bind_math_class<uint2>(m, "uint2",
                         {"Two-component unsigned integer vector (x, y).", "Construct a zero-initialized uint2.",
                          "Construct a uint2 from explicit components.", "X component.", "Y component.", nullptr,
                          nullptr});
  bind_math_class<uint3>(m, "uint3",
                         {"Three-component unsigned integer vector (x, y, z).",
                          "Construct a zero-initialized uint3.", "Construct a uint3 from explicit components.",
                          "X component.", "Y component.", "Z component.", nullptr});
  bind_math_class<uint4>(m, "uint4",
                         {"Four-component unsigned integer vector (x, y, z, w).",
                          "Construct a zero-initialized uint4.", "Construct a uint4 from explicit components.",
                          "X component.", "Y component.", "Z component.", "W component."});
  bind_math_class<float2>(m, "float2",
                          {"Two-component single-precision float vector (x, y).",
                           "Construct a zero-initialized float2.", "Construct a float2 from explicit components.",
                           "X component.", "Y component.", nullptr, nullptr});
  bind_math_class<float3>(m, "float3",
                          {"Three-component single-precision float vector (x, y, z).",
                           "Construct a zero-initialized float3.", "Construct a float3 from explicit components.",
                           "X component.", "Y component.", "Z component.", nullptr});
  bind_math_class<float4>(m, "float4",
                          {"Four-component single-precision float vector (x, y, z, w).",
                           "Construct a zero-initialized float4.", "Construct a float4 from explicit components.",
                           "X component.", "Y component.", "Z component.", "W component."});
  // The docstring promises the identity as the default, (0, 0, 0, 1), rather than all zeros.
  bind_math_class<quaternion>(
      m, "quaternion",
      {"Quaternion stored as (x, y, z, w) with w as the scalar component.",
       "Construct the identity quaternion (0, 0, 0, 1).", "Construct a quaternion from explicit components.",
       "X component (imaginary i).", "Y component (imaginary j).", "Z component (imaginary k).",
       "W component (scalar / real)."});

  // The axis conversions are forwarded directly from core/axis_convention.h. Their names give them
  // as inverse pairs.
  m.def("float3_z_up_to_y_up_a", &float3_z_up_to_y_up_a, "v"_a,
        "Convert a float3 from a Z-up coordinate system to the Y-up (variant A) convention.");
  m.def("float3_y_up_a_to_z_up", &float3_y_up_a_to_z_up, "v"_a,
        "Convert a float3 from the Y-up (variant A) convention to a Z-up coordinate system.");
  m.def("quaternion_z_up_to_y_up_a", &quaternion_z_up_to_y_up_a, "q"_a,
        "Convert a quaternion from a Z-up coordinate system to the Y-up (variant A) convention.");
  m.def("quaternion_y_up_a_to_z_up", &quaternion_y_up_a_to_z_up, "q"_a,
        "Convert a quaternion from the Y-up (variant A) convention to a Z-up coordinate system.");
  // The input's x..w fields hold w, x, y, z. For example, identity passed in as (1, 0, 0, 0) comes
  // out as (0, 0, 0, 1).
  m.def(
      "quaternion_wxyz_to_xyzw", [](const quaternion& q) { return quaternion{q.y, q.z, q.w, q.x}; }, "q"_a,
      "Reorder a quaternion stored as (w, x, y, z) into the (x, y, z, w) convention used by this SDK.");
  // The inverse reordering of the function above: (0, 0, 0, 1) becomes (1, 0, 0, 0).
  m.def(
      "quaternion_xyzw_to_wxyz", [](const quaternion& q) { return quaternion{q.w, q.x, q.y, q.z}; }, "q"_a,
      "Reorder a quaternion stored as (x, y, z, w) into the (w, x, y, z) convention.");
  // Negates x, y and z by flipping their sign bits and leaves w unchanged. For example, (1, 2, 3,
  // 4) becomes (-1, -2, -3, 4).
  m.def(
      "quaternion_conjugate",
      [](const quaternion& q) { return quaternion{flip_sign(q.x), flip_sign(q.y), flip_sign(q.z), q.w}; }, "q"_a,
      "Return the conjugate of a quaternion (negated imaginary part).");
  // Argument order matters, because the Hamilton product is not commutative: a*b generally differs
  // from b*a.
  m.def("quaternion_mul", &quaternion_mul, "a"_a, "b"_a, "Return the Hamilton product a * b of two quaternions.");
}

}  // namespace qor::sdk
