// TextureProcessor: the singleton that bakes image-based lighting on the GPU (square radiance map with its mip
// chain, environment CDF, GGX-prefiltered levels, diffuse spherical harmonics) with seven compute shaders of
// the shader library, and offers the CPU mip chain of the texture kind. Layouts of what it writes are those of
// shaders/ibl_common.glsl.
//
// Rules of use: main thread only. Created on the asset database's allocator by create_texture_processor and
// started with the graphics device; between startup and release it owns a command buffer, the LDBN sample
// tables' buffers, the cell-totals scratch buffer and the shaders. Every bake records one command buffer,
// submits, waits and reads back, destroying what it created, so no GPU work outlives the call; a bake whose
// work the GPU did not run (a refused submission or a failed wait) reads nothing back and answers false. A bake refuses
// (false, ERROR) when start-up did not give it a queue, a command buffer and its shaders, when its inputs do
// not have the sizes it needs, or when a buffer would pass the device's storage-buffer limit.
#pragma once

#include <cstdint>

#include "assets/texture_asset.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "assets/ldbn.h"
#include "gfx/shader_interface.h"
#include "shaders/shader_ids.h"

namespace qor {

// Levels of the radiance and prefiltered textures.
inline constexpr uint32_t kIblLevels = 7;
// Bytes of the environment CDF (17480 u16 elements) and of the nine RGB half3 SH coefficients.
inline constexpr uint32_t kIblCdfBytes = 34960;
inline constexpr uint32_t kIblShBytes = 54;
// Bytes of the cell-totals scratch buffer (64 floats).
inline constexpr uint32_t kIblCellTotalsBytes = 256;
// The largest storage buffer the bakes bind: the software driver's maxStorageBufferRange (128 MiB), which the
// graphics layer does not report per device.
inline constexpr uint64_t kMaxStorageBufferBytes = 128ull << 20;

// Sum over the first `levels` levels of max(1, side >> i) squared, times 8 bytes (RGBA16F texels).
uint64_t mip_chain_size(uint32_t side, uint32_t levels);

// The shaders, in member order: member, shader id.
#define QOR_TEXTURE_PROCESSOR_SHADERS(X)           \
  X(mConvertCubeShader, shaders::ibl_convert_cube)       \
  X(mConvertLongLatShader, shaders::ibl_convert_longlat) \
  X(mDownsampleShader, shaders::ibl_downsample)          \
  X(mCdfShader, shaders::ibl_cdf)                        \
  X(mCdfTotalsShader, shaders::ibl_cdf_totals)           \
  X(mConvolveShader, shaders::ibl_convolve)              \
  X(mShProjectShader, shaders::ibl_sh_project)

// What the bakes bind for each of the seven shaders (checked against the shaders' reflection by a test).
ShaderInterfaceList texture_processor_shader_interfaces();

class TextureProcessorBase {
 public:
  virtual ~TextureProcessorBase() = default;
};

class TextureProcessor : public TextureProcessorBase {
 public:
  explicit TextureProcessor(Allocator* allocator);
  ~TextureProcessor() override;
  TextureProcessor(const TextureProcessor&) = delete;
  TextureProcessor& operator=(const TextureProcessor&) = delete;

  // The singleton; null after "Singleton not initialized." when there is none.
  static TextureProcessor* instance();

  // Singleton hooks: init after construction, release before destruction.
  bool on_create() { return init(); }
  void on_destroy() { release(); }

  bool init() { return true; }
  // Takes the device's graphics queue 0, a command buffer, the sample tables (read from `resourcesPath` and
  // uploaded), the seven shaders and the cell-totals buffer. Nothing for a null device; a part that cannot be
  // made is reported and stays null (every bake then refuses).
  void startup(GraphicsDevice* device, const char* resourcesPath);
  // Destroys what startup made; nothing when not started.
  void release();

  // The 7-level RGBA16F square radiance map (side = the source's width) of a long-lat (Tex2D) or cube source.
  bool convert_env_map(TextureAsset& source, TextureAsset& radiance);
  // The 34960-byte environment CDF of a radiance map.
  bool build_cdf(const TextureAsset& radiance, Vector<uint8_t>& cdf);
  // The prefiltered map: level 0 the radiance, levels 1 to 6 GGX-filtered.
  bool convolve(const TextureAsset& radiance, const Vector<uint8_t>& cdf, TextureAsset& prefiltered);
  // The 54 bytes of diffuse SH coefficients.
  bool project_sh(const TextureAsset& radiance, const Vector<uint8_t>& cdf, Vector<uint8_t>& sh);
  // The texture kind's CPU mip chain (generate_mips of texture_kind.h).
  bool generate_mips(TextureAsset& texture);

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  CommandQueue* mQueue = nullptr;
  CommandBuffer* mCommandBuffer = nullptr;
  GraphicsBuffer* mCellTotals = nullptr;
  LDBN mLdbn;
#define QOR_TP_SHADER_MEMBER(member, id) ComputeShader* member = nullptr;
  QOR_TEXTURE_PROCESSOR_SHADERS(QOR_TP_SHADER_MEMBER)
#undef QOR_TP_SHADER_MEMBER

 private:
  // True when the queue, the command buffer and `shader` exist; otherwise reports `operation` and answers false.
  bool can_bake(const char* operation, const ComputeShader* shader) const;
  // Checks a radiance map the way build_cdf, convolve and project_sh need it.
  bool check_radiance(const char* operation, const TextureAsset& radiance) const;
};

// Creates the singleton on `allocator` and runs its initialisation hook; false when one exists.
bool create_texture_processor(Allocator* allocator);
// Releases the singleton's GPU objects and destroys it.
void destroy_texture_processor();

}  // namespace qor
