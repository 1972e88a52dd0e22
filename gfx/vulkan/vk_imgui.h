// Inspection of the overlay instance (the record itself stays inside vk_imgui.cpp): how many framebuffers
// it caches now, and how many it has made since it was created. Steady-state frames make none.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor::vk_backend {

uint32_t imgui_framebuffer_count(const ImGuiInstance* imgui);
uint32_t imgui_framebuffers_made(const ImGuiInstance* imgui);

}  // namespace qor::vk_backend
