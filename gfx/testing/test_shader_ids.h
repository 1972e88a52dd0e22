// The test shader ids, generated from the test shader library's manifest (gfx/testdata/shaders), for the tests
// and the benchmarks that load that library: a shader is named here, never by a number written by hand.
#pragma once

#include <cstdint>

namespace qor::testing {

enum ETestShader : uint32_t {
#define QOR_SHADER(id, name, source, stage, entryPoint, defines) name = id,
#define QOR_SHADER_EMPTY(id)
#include "gfx/testdata/shaders/test_shader_manifest.inl"
#undef QOR_SHADER
#undef QOR_SHADER_EMPTY
};

}  // namespace qor::testing
