// The C++ side of a library shader's interface, written once beside the code that binds it: the shader id,
// the binding names that code binds (by the engine's naming rule: a buffer by its block name, a uniform block
// by its block name after the five-character prefix, images and samplers by their variable names) and the
// bytes of the push-constant block it fills. The binding code names its resources from the same table, and
// one test reflects every product shader and checks each table against it, so a misspelt name or a block of
// another size fails a test instead of a bind at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

struct ShaderInterface {
  uint32_t id;                  // the shader's id in the library (shaders/shader_ids.h)
  const char* const* bindings;  // every name the C++ side binds for this shader
  uint32_t bindingCount;
  uint32_t pushConstantBytes;   // bytes of the push-constant block the C++ side fills; 0 when it fills none
};

// The number of names in a table of bindings, for ShaderInterface::bindingCount (never written by hand).
template <size_t N>
constexpr uint32_t binding_count(const char* const (&)[N]) {
  return uint32_t(N);
}

// A list of interfaces, as each user of library shaders offers its own.
struct ShaderInterfaceList {
  const ShaderInterface* items;
  uint32_t count;
};

}  // namespace qor
