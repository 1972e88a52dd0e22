// What the rendering scene binds for each of its shaders (the connectivity build, the deformation schedule and
// the deformation passes): one table per shader, checked against the shaders' own reflection by the shader
// contract test.
#pragma once

#include "gfx/shader_interface.h"

namespace qor {

// The rendering scene's shader tables, one per shader it creates at start-up.
ShaderInterfaceList rendering_scene_shader_interfaces();

}  // namespace qor
