// The C++/GLSL contract of the product's shaders: every shader of shaders/shader_manifest.inl has one table of
// what the C++ side binds for it (declared beside the code that binds), and each table matches the shader's
// own reflection: every name the code binds exists under the engine's naming rule, every resource the shader
// declares is bound by the code, and the push-constant block has the bytes the code fills. A new product
// shader adds its table's list to kUsers below.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "assets/texture_processor.h"
#include "core/memory_globals.h"
#include "core/testing/memory_globals_fixture.h"
#include "gfx/shader_interface.h"
#include "gfx/shader_library.h"
#include "gfx/testing/spirv_reflection.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "rendering/passes/denoiser.h"
#include "rendering/passes/gpu_radix_sort.h"
#include "rendering/passes/overlay_pass_common.h"
#include "rendering/passes/post_process_pass.h"
#include "rendering/passes/path_tracing_shaders.h"
#include "rendering/passes/raster_passes_shaders.h"
#include "rendering/passes/readback_picking_shaders.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/scene/rendering_scene_shaders.h"
#include "rendering/scene/transform_shaders.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using testing::push_constant_bytes;

// Every user of product shaders, by the list of its tables.
ShaderInterfaceList (*const kUsers[])() = {texture_processor_shader_interfaces, renderer_resources_shader_interfaces,
                                           rendering_scene_shader_interfaces, raster_passes_shader_interfaces,
                                           post_process_shader_interfaces, gpu_radix_sort_shader_interfaces,
                                           transform_shader_interfaces,
                                           denoiser_shader_interfaces,
                                           readback_picking_shader_interfaces,
                                           overlay_passes_shader_interfaces,
                                           path_tracing_shader_interfaces};
// Shaders whose only user sits above the rendering layer: the encoder module's NV12 conversion. Their table
// lives beside its binding code (bindings/video_encoder) and its own test checks it against reflection.
const uint32_t kCheckedAboveRendering[] = {shaders::nv12_from_texture, shaders::nv12_from_buffer};

// The product's shaders, from the manifest: id and manifest name.
struct ManifestShader {
  uint32_t id;
  const char* name;
};
const ManifestShader kProductShaders[] = {
#define QOR_SHADER(id, name, source, stage, entryPoint, defines) {id, #name},
#define QOR_SHADER_EMPTY(id)
#include "shaders/shader_manifest.inl"
#undef QOR_SHADER
#undef QOR_SHADER_EMPTY
};

using ShaderContractTest = testing::MemoryGlobalsTest;

TEST_F(ShaderContractTest, EveryProductShaderHasExactlyOneTableOfWhatTheCodeBinds) {
  std::set<uint32_t> declared;
  for (auto user : kUsers) {
    const ShaderInterfaceList list = user();
    ASSERT_GT(list.count, 0u);
    for (uint32_t i = 0; i < list.count; ++i)
      EXPECT_TRUE(declared.insert(list.items[i].id).second) << "shader id " << list.items[i].id << " declared twice";
  }
  for (uint32_t id : kCheckedAboveRendering)
    EXPECT_TRUE(declared.insert(id).second) << "shader id " << id << " declared twice";
  for (const ManifestShader& shader : kProductShaders)
    EXPECT_EQ(declared.count(shader.id), 1u) << shader.name << " (id " << shader.id
                                             << ") has no table of what the code binds for it";
  EXPECT_EQ(declared.size(), sizeof(kProductShaders) / sizeof(kProductShaders[0]))
      << "a table names an id the manifest gives no shader";
}

TEST_F(ShaderContractTest, EveryTableMatchesItsShadersReflection) {
  Allocator* heap = memory_globals::get_system_allocator();
  ShaderLibrary library(heap);
  library.set_resources_path(QOR_RESOURCES_DIR);
  library.load();
  for (auto user : kUsers) {
    const ShaderInterfaceList list = user();
    for (uint32_t i = 0; i < list.count; ++i) {
      const ShaderInterface& c = list.items[i];
      SCOPED_TRACE(std::string("shader id ") + std::to_string(c.id));
      const ShaderEntry* entry = library.get_shader(c.id);
      ASSERT_NE(entry, nullptr) << "the product library in " QOR_RESOURCES_DIR " has no shader of this id";
      BindingMap reflected(heap);
      ASSERT_TRUE(vk_backend::reflect_shader(entry->spirv, reflected)) << entry->debugName.c_str();
      std::set<std::string> bound;
      for (uint32_t b = 0; b < c.bindingCount; ++b) {
        bound.insert(c.bindings[b]);
        EXPECT_NE(reflected.find_value(c.bindings[b]), nullptr)
            << entry->debugName.c_str() << " declares no resource named " << c.bindings[b];
      }
      for (const auto& r : reflected)
        EXPECT_EQ(bound.count(r.key.c_str()), 1u)
            << entry->debugName.c_str() << " declares " << r.key.c_str() << ", which the code never binds";
      EXPECT_EQ(push_constant_bytes(entry->spirv), int64_t(c.pushConstantBytes))
          << entry->debugName.c_str() << ": push-constant bytes of the shader against those the code fills";
      EXPECT_LE(c.pushConstantBytes, kPushConstantBytes);
    }
  }
}

// The check above would pass vacuously if reflection found nothing: a known shader shows it reads what it must.
TEST_F(ShaderContractTest, ReflectionSeesTheBlockNamesAndTheConstantsOfAKnownShader) {
  Allocator* heap = memory_globals::get_system_allocator();
  ShaderLibrary library(heap);
  library.set_resources_path(QOR_RESOURCES_DIR);
  library.load();
  const ShaderEntry* convolve = library.get_shader(shaders::ibl_convolve);
  ASSERT_NE(convolve, nullptr);
  BindingMap reflected(heap);
  ASSERT_TRUE(vk_backend::reflect_shader(convolve->spirv, reflected));
  EXPECT_NE(reflected.find_value("_Rank1Buffer"), nullptr);
  EXPECT_EQ(reflected.find_value("_Rank1Bufer"), nullptr);
  EXPECT_EQ(push_constant_bytes(convolve->spirv), 12);
}

}  // namespace
}  // namespace qor
