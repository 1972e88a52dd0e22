// RendererResources: the GPU resources every render pass reads and that live as long as the renderer: the
// global constant buffer ("_GlobalCB", 48 bytes, staged), the pre-integrated FGD table with its sampler
// ("_FGDTexture", "_FGDSampler"; 64 x 64 RG16 float, baked once by the fgd_bake shader) and the LDBN blue-noise sampler
// ("_Rank1Buffer", "_ScramblingKeyBuffer", "_LDBNOffsetBuffer"). Also upload_texture, which turns a decoded
// TextureAsset into a GPU texture.
//
// Rules of use: main thread only. startup creates (the blue-noise files are read there), bake uploads the
// tables and bakes the FGD table (submits and waits), release destroys every GPU object; the destructor frees
// the CPU tables and issues no GPU call, so release comes first. The shader comes from the shader library
// singleton, which must exist at startup and reload_shaders.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/str.h"
#include "gfx/graphics_types.h"
#include "assets/ldbn.h"
#include "gfx/shader_interface.h"

namespace qor {

struct TextureAsset;

class RendererResources {
 public:
  static constexpr uint32_t kGlobalConstantBytes = 48;
  static constexpr uint32_t kFgdSize = 64;

  explicit RendererResources(Allocator* allocator);
  ~RendererResources();
  RendererResources(const RendererResources&) = delete;
  RendererResources& operator=(const RendererResources&) = delete;

  // Stores the device and the path (null or empty: empty), reads the blue-noise tables and creates the
  // constant buffer, the FGD texture, its sampler and the FGD shader. `size` is not used.
  void startup(GraphicsDevice* device, const char* resourcesPath, uint2 size);
  // Uploads the blue-noise tables, then records, submits and waits for the FGD bake. False (after an ERROR)
  // when a part is missing or the GPU did not run the upload or the bake.
  bool bake(CommandQueue* queue, CommandBuffer* cmd);
  void resize(uint32_t width, uint32_t height) {}
  // Destroys the FGD shader when present and creates it again from the shader library.
  void reload_shaders();
  void release_shaders();
  // Destroys the constant buffer, the FGD texture, the sampler, the shader and the blue-noise buffers.
  void release();

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  String mResourcesPath;
  LDBN mLdbn;
  ConstantBuffer* mGlobalConstants = nullptr;
  Texture* mFgdTexture = nullptr;
  Sampler* mFgdSampler = nullptr;
  ComputeShader* mFgdShader = nullptr;
};

// What the FGD bake binds for its shader (checked against the shader's reflection by a test).
ShaderInterfaceList renderer_resources_shader_interfaces();

// A texture of the asset's dimension, sizes, layers and format (all its mips with `allMips`, else one),
// filled from `staging` (which the caller sized to hold the asset's pixels) in one submission that has
// finished when it returns. Null, after an ERROR, without a device, queue, command buffer or staging buffer,
// or when the GPU did not run the upload.
Texture* upload_texture(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                        const TextureAsset& texture, bool allMips);

}  // namespace qor
