// Reflection helpers for the C++/GLSL contract tests: what a SPIR-V module declares, read with SPIRV-Cross,
// for comparison with the tables the binding code keeps beside itself.
#pragma once

#include <spirv_cross_c.h>

#include <cstdint>

#include "core/vector.h"

namespace qor::testing {

// Bytes of the module's push-constant block (0 without one); -1 when the SPIR-V cannot be read.
inline int64_t push_constant_bytes(const Vector<uint8_t>& spirv) {
  spvc_context context = nullptr;
  if (spvc_context_create(&context) != SPVC_SUCCESS) return -1;
  int64_t bytes = -1;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  const spvc_reflected_resource* list = nullptr;
  size_t count = 0;
  if (spvc_context_parse_spirv(context, reinterpret_cast<const SpvId*>(spirv.data()), spirv.size() / 4, &ir) ==
          SPVC_SUCCESS &&
      spvc_context_create_compiler(context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) ==
          SPVC_SUCCESS &&
      spvc_compiler_create_shader_resources(compiler, &resources) == SPVC_SUCCESS &&
      spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &list, &count) ==
          SPVC_SUCCESS) {
    bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t size = 0;
      const spvc_type type = spvc_compiler_get_type_handle(compiler, list[i].base_type_id);
      if (spvc_compiler_get_declared_struct_size(compiler, type, &size) != SPVC_SUCCESS) {
        bytes = -1;  // a block whose size cannot be read is no answer at all
        break;
      }
      bytes += int64_t(size);
    }
  }
  spvc_context_destroy(context);
  return bytes;
}

}  // namespace qor::testing
