// The Vulkan backend's implementations of the graphics API's operations: one function per table slot, of the
// same name and signature as the slot (generated from graphics_ops.inl). set_backend writes them into the
// table. Operations whose features are not built yet are stubs (vk_stubs.cpp) that log an ERROR and answer
// null, false or zero.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor::vk_backend {

#define GFX_OP(ret, name, params) ret name GFX_PARAMS(params);
#include "gfx/graphics_ops.inl"
#undef GFX_OP

}  // namespace qor::vk_backend
