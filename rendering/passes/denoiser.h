// Denoiser: removes Monte Carlo noise from the real-time path tracer's colour with OpenImageDenoise's "RT"
// filter on the renderer's GPU. One device-local buffer, exported from Vulkan and imported into an
// OpenImageDenoise device of the GPU's vendor (CUDA on NVIDIA, HIP on AMD), holds the packed colour, albedo,
// normal and the filter's output as HALF3 images; a compute pass packs them, the filter runs, and a second
// compute pass writes the result back into the colour target. The library is loaded by name at run time.
//
// Rules of use: main thread. init once at renderer start-up with the renderer's size; a denoiser that fails to
// init stays disabled (and holds nothing) for the life of the renderer. Per denoised frame: convert_input into
// the open command buffer; end, submit and wait; execute; begin again; convert_output. release at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"

namespace qor {

struct DenoiseContext {
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  uint32_t width = 0;   // the frame's
  uint32_t height = 0;
  RenderTexture* colorTarget = nullptr;  // format 60, storage; read and overwritten
  RenderTexture* gbuffer0 = nullptr;     // format 39: octahedral normal (snorm16 x 2), albedo (RGBA8)
};

// Byte offsets of the four HALF3 images of a w x h frame in the shared buffer (6 bytes per pixel, rows packed).
struct DenoiseImageOffsets {
  uint64_t color = 0;
  uint64_t albedo = 0;
  uint64_t normal = 0;
  uint64_t output = 0;
};
DenoiseImageOffsets denoise_image_offsets(uint32_t width, uint32_t height);
// Bytes of the shared buffer for a W x H renderer: 24 x W x H, in 64 bits.
uint64_t denoise_buffer_bytes(uint32_t width, uint32_t height);

// The OpenImageDenoise entry points the denoiser calls (declarations of our own; handles are opaque).
struct DenoiseLibrary {
  void* (*newDevice)(int type) = nullptr;
  void (*commitDevice)(void* device) = nullptr;
  int (*getDeviceError)(void* device, const char** message) = nullptr;
  void* (*newSharedBufferFromFD)(void* device, int fdType, int fd, size_t byteSize) = nullptr;
  void* (*newFilter)(void* device, const char* type) = nullptr;
  void (*setFilterImage)(void* filter, const char* name, void* buffer, int format, size_t width, size_t height,
                         size_t byteOffset, size_t pixelByteStride, size_t rowByteStride) = nullptr;
  void (*setFilterInt)(void* filter, const char* name, int value) = nullptr;
  void (*setFilterBool)(void* filter, const char* name, bool value) = nullptr;
  void (*commitFilter)(void* filter) = nullptr;
  void (*executeFilter)(void* filter) = nullptr;
  void (*releaseBuffer)(void* buffer) = nullptr;
  void (*releaseFilter)(void* filter) = nullptr;
  void (*releaseDevice)(void* device) = nullptr;
};
// The library's values the denoiser uses.
inline constexpr int kOidnDeviceTypeCuda = 3;
inline constexpr int kOidnDeviceTypeHip = 4;
inline constexpr int kOidnFormatHalf3 = 0x103;
inline constexpr int kOidnExternalMemoryOpaqueFd = 1 << 0;
inline constexpr int kOidnQualityFast = 4;
inline constexpr int kOidnErrorNone = 0;

// libOpenImageDenoise.so.2, loaded once per process; null when it or one of its entry points is missing.
const DenoiseLibrary* denoise_library();

// Test hook run by execute instead of the filter (the shared buffer, the frame's image offsets); answers
// whether the output image was written.
using DenoiseTestFilter = bool (*)(void* user, const DenoiseContext& ctx, GraphicsBuffer* shared,
                                   const DenoiseImageOffsets& offsets);

class Denoiser {
 public:
  explicit Denoiser(Allocator* allocator) : mAllocator(allocator) {}
  ~Denoiser() { release(); }
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // True when denoising is available; false (after a WARNING) when the device lacks external memory, the
  // vendor has no OpenImageDenoise device (or the library is absent) or the buffer import fails.
  bool init(GraphicsDevice* device, uint2 size);
  bool is_enabled() const { return mOidnDevice != nullptr || (mTestFilter != nullptr && mSharedBuffer != nullptr); }
  void convert_input(const DenoiseContext& ctx);
  // Runs the filter and waits for it; false when it did not run or the library reported an error (the
  // output is then not converted back). It runs only on input convert_input recorded for this call, when no
  // submission or wait failed since (one ERROR otherwise: the packing never reached the GPU).
  bool execute(const DenoiseContext& ctx);
  // Writes the filter's output back into the colour target; true when that was recorded, false when the last
  // execute wrote no output or (after an ERROR) the step cannot run.
  bool convert_output(const DenoiseContext& ctx);
  void update_constants(const DenoiseContext& ctx);
  void reload_shaders();
  void release();

  // Test hook: init skips the library and the vendor (the denoiser is enabled without an OpenImageDenoise
  // device) and execute calls `filter` instead of the library's filter. Set before init.
  void set_test_filter(DenoiseTestFilter filter, void* user) {
    mTestFilter = filter;
    mTestUser = user;
  }
  // Test hook: the entry points to call instead of the loaded library's (null: the loaded library). Set
  // before init; the table must outlive the denoiser's resources.
  void set_library(const DenoiseLibrary* library) { mLibrary = library; }
  GraphicsBuffer* shared_buffer() const { return mSharedBuffer; }

 private:
  bool frame_fits(const DenoiseContext& ctx, const char* step) const;
  void create_shaders();
  const DenoiseLibrary* library() const { return mLibrary != nullptr ? mLibrary : denoise_library(); }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  GraphicsBuffer* mSharedBuffer = nullptr;
  ConstantBuffer* mConvertConstants = nullptr;
  ComputeShader* mConvertIn = nullptr;
  ComputeShader* mConvertOut = nullptr;
  void* mOidnDevice = nullptr;
  void* mOidnFilter = nullptr;
  void* mOidnBuffer = nullptr;
  uint2 mSize = {0, 0};
  bool mOutputReady = false;  // the last execute wrote the output image
  bool mInputRecorded = false;  // convert_input recorded the packing since the last execute
  uint64_t mQueueFailuresAtInput = 0;  // failed_queue_operation_count() when it did
  const DenoiseLibrary* mLibrary = nullptr;
  DenoiseTestFilter mTestFilter = nullptr;
  void* mTestUser = nullptr;
};

// Whether libOpenImageDenoise.so.2 could be loaded in this process (tried once; a failure is logged once).
bool denoise_library_available();

// What the denoiser's shaders bind (checked against the shaders' reflection).
ShaderInterfaceList denoiser_shader_interfaces();

}  // namespace qor
