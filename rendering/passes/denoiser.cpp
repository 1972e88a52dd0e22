// Denoiser: OpenImageDenoise loaded by name (declarations of our own below), the exported shared buffer, the
// packing and unpacking compute passes (shaders 72, 73) and the "RT" filter run between them. Exported GPU
// memory is a file descriptor on this platform, imported with the opaque-FD memory type.
#include "rendering/passes/denoiser.h"

#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "core/log.h"
#include "core/platform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

// Tag passed to every log call in this file.
constexpr const char* kTag = "Denoiser";
constexpr const char* kLibraryName = "libOpenImageDenoise.so.2";

// Casts the untyped address from library_symbol to the exact function-pointer type of out; a
// missing symbol leaves out null and answers false.
template <typename Fn>
bool bind_symbol(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(library_symbol(library, name));
  return out != nullptr;
}

// The convert constants: the frame's size and its reciprocals.
struct ConvertConstants {
  // Filled per frame by update_constants from the frame's size, which may be smaller than the
  // renderer's.
  uint32_t width;
  uint32_t height;
  float invWidth;
  float invHeight;
};
// The struct is copied byte for byte into the staged constant buffer, so its size must stay at the
// 16 bytes the assert pins.
static_assert(sizeof(ConvertConstants) == 16, "the convert constant buffer holds 16 bytes");

constexpr const char* kConvertCB = "_ConvertCB";
constexpr const char* kPackBindings[] = {kConvertCB, "_InputTexture", "_GBuffer0Texture", "_OutputBuffer"};
constexpr const char* kUnpackBindings[] = {kConvertCB, "_InputBuffer", "_OutputTexture"};
// Each entry pairs a shader with the names it binds; the names must match the strings passed to
// the cmdb_set_* calls below.
const ShaderInterface kInterfaces[] = {
    {shaders::denoise_pack, kPackBindings, binding_count(kPackBindings), 0},
    {shaders::denoise_unpack, kUnpackBindings, binding_count(kUnpackBindings), 0},
};

}  // namespace

DenoiseImageOffsets denoise_image_offsets(uint32_t width, uint32_t height) {
  // Each HALF3 pixel is three 2-byte halves, 6 bytes. The 6ull widens the product before it can
  // wrap: 65535 x 65535 x 6 exceeds 32 bits. For 13 x 7, image = 546, giving offsets 0, 546, 1092,
  // 1638.
  const uint64_t image = 6ull * width * height;
  return {0, image, 2 * image, 3 * image};
}

// Four images of 6 bytes per pixel; for the 16 x 8 test renderer that is 3072 bytes.
uint64_t denoise_buffer_bytes(uint32_t width, uint32_t height) { return 24ull * width * height; }

const DenoiseLibrary* denoise_library() {
  static std::once_flag once;
  static DenoiseLibrary api;
  static bool loaded = false;
  // call_once makes loading happen once per process even with concurrent callers; a failure is
  // never retried, so later calls return null without logging again.
  std::call_once(once, [] {
    void* library = load_library(kLibraryName);
    if (library == nullptr) {
      QOR_LOG_INFO(kTag, "Denoiser: %s could not be loaded; denoising is unavailable.", kLibraryName);
      return;
    }
    // The && chain stops at the first missing entry point; api may then hold some bound pointers,
    // but loaded stays false, so it is never handed out.
    loaded = bind_symbol(library, "oidnNewDevice", api.newDevice) &&
             bind_symbol(library, "oidnCommitDevice", api.commitDevice) &&
             bind_symbol(library, "oidnGetDeviceError", api.getDeviceError) &&
             bind_symbol(library, "oidnNewSharedBufferFromFD", api.newSharedBufferFromFD) &&
             bind_symbol(library, "oidnNewFilter", api.newFilter) &&
             bind_symbol(library, "oidnSetFilterImage", api.setFilterImage) &&
             bind_symbol(library, "oidnSetFilterInt", api.setFilterInt) &&
             bind_symbol(library, "oidnSetFilterBool", api.setFilterBool) &&
             bind_symbol(library, "oidnCommitFilter", api.commitFilter) &&
             bind_symbol(library, "oidnExecuteFilter", api.executeFilter) &&
             bind_symbol(library, "oidnReleaseBuffer", api.releaseBuffer) &&
             bind_symbol(library, "oidnReleaseFilter", api.releaseFilter) &&
             bind_symbol(library, "oidnReleaseDevice", api.releaseDevice);
    if (!loaded) QOR_LOG_WARNING(kTag, "Denoiser: %s lacks an entry point; denoising is unavailable.", kLibraryName);
  });
  return loaded ? &api : nullptr;
}

bool denoise_library_available() { return denoise_library() != nullptr; }

ShaderInterfaceList denoiser_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

void Denoiser::create_shaders() {
  mConvertIn = make_library_compute_shader(mDevice, shaders::denoise_pack, kTag);
  mConvertOut = make_library_compute_shader(mDevice, shaders::denoise_unpack, kTag);
}

bool Denoiser::init(GraphicsDevice* device, uint2 size) {
  release();
  // release() has already run, so every early return from here leaves the denoiser holding nothing
  // and disabled.
  if (device == nullptr || size.x == 0 || size.y == 0) {
    QOR_LOG_ERROR(kTag, "Denoiser: init needs a device and a size with pixels. Denoising will be disabled.");
    return false;
  }
  // With a test filter, neither external memory nor the library is required; the shared buffer and
  // shaders are still built.
  const bool testing = mTestFilter != nullptr;
  if (!testing && !has_device_features(device, uint32_t(EDeviceFeatures::ExternalMemory))) {
    QOR_LOG_WARNING(kTag, "Device does not support ExternalMemory feature. Denoising will be disabled.");
    return false;
  }
  const DenoiseLibrary* api = nullptr;
  void* oidnDevice = nullptr;
  if (!testing) {
    const EGpuVendor vendor = get_device_vendor(device);
    // Only AMD and NVIDIA map to a device type; any other vendor gets -1, so the library is not
    // even loaded and no library call is made.
    const int type = vendor == EGpuVendor::AMD ? kOidnDeviceTypeHip
                     : vendor == EGpuVendor::NVIDIA ? kOidnDeviceTypeCuda
                                                    : -1;
    if (type >= 0) api = library();
    if (api != nullptr) oidnDevice = api->newDevice(type);
    if (oidnDevice == nullptr) {
      QOR_LOG_WARNING(kTag, "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the "
                            "correct support?");
      return false;
    }
  }

  // create_shaders reads mDevice, so it must be set first.
  mDevice = device;
  mSize = size;
  create_shaders();
  // 24 bytes per pixel: four HALF3 images. Sized in 64 bits; the library takes a size_t.
  const uint64_t bytes = denoise_buffer_bytes(size.x, size.y);
  // Where size_t is narrower than the 64-bit size, no buffer is created and the null check below
  // disables the denoiser.
  if (bytes <= uint64_t(SIZE_MAX))
    mSharedBuffer = create_buffer(device, bytes, 6, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable),
                                  "Denoiser Data");
  mConvertConstants = create_constant_buffer(device, sizeof(ConvertConstants), EConstantBufferType::Staged);
  if (mConvertIn == nullptr || mConvertOut == nullptr || mSharedBuffer == nullptr || mConvertConstants == nullptr) {
    QOR_LOG_ERROR(kTag, "Denoiser: the shaders or buffers could not be created. Denoising will be disabled.");
    // The OIDN device is not yet in mOidnDevice, so release() would not free it; it is released
    // here by hand.
    if (oidnDevice != nullptr) api->releaseDevice(oidnDevice);
    release();
    return false;
  }
  // In test mode is_enabled answers true from the test filter and the shared buffer alone.
  if (testing) return true;

  api->commitDevice(oidnDevice);
  const NativeMemoryHandle handle = get_buffer_win32_handle(mSharedBuffer);
  void* oidnBuffer = handle != kNullNativeMemoryHandle
                         ? api->newSharedBufferFromFD(oidnDevice, kOidnExternalMemoryOpaqueFd, handle, size_t(bytes))
                         : nullptr;
  if (oidnBuffer == nullptr) {
    if (handle != kNullNativeMemoryHandle) close(handle);  // the importer did not take it
    QOR_LOG_WARNING(kTag, "Failed to create OIDN external memory buffer. Denoising will be disabled.");
    api->releaseDevice(oidnDevice);
    release();
    return false;
  }
  // Stored before the filter is created so that the release() below frees the buffer and device if
  // newFilter fails.
  mOidnDevice = oidnDevice;
  mOidnBuffer = oidnBuffer;
  mOidnFilter = api->newFilter(oidnDevice, "RT");
  if (mOidnFilter == nullptr) {
    QOR_LOG_WARNING(kTag, "Denoiser: the OIDN \"RT\" filter could not be created. Denoising will be disabled.");
    release();
    return false;
  }
  return true;
}

bool Denoiser::frame_fits(const DenoiseContext& ctx, const char* step) const {
  // Compares pixel counts because the images are packed at offsets derived from the frame's own
  // size: 13 x 7 = 91 pixels need 2184 bytes, within the 3072 of a 16 x 8 buffer.
  if (ctx.cmd == nullptr || ctx.colorTarget == nullptr || ctx.width == 0 || ctx.height == 0 ||
      uint64_t(ctx.width) * ctx.height > uint64_t(mSize.x) * mSize.y) {
    QOR_LOG_ERROR(kTag, "Denoiser: %s needs a command buffer, a colour target and a frame of at most %u x %u pixels; "
                        "it is skipped.", step, mSize.x, mSize.y);
    return false;
  }
  return true;
}

void Denoiser::update_constants(const DenoiseContext& ctx) {
  // Skips silently when disabled or without a frame, so a direct caller gets no log.
  if (!is_enabled() || ctx.cmd == nullptr || ctx.width == 0 || ctx.height == 0) return;
  const ConvertConstants constants = {ctx.width, ctx.height, 1.0f / float(ctx.width), 1.0f / float(ctx.height)};
  set_constant_buffer_data(mConvertConstants, &constants, sizeof(constants));
  cmdb_upload_constant_buffer(ctx.cmd, mConvertConstants);
}

void Denoiser::convert_input(const DenoiseContext& ctx) {
  // Both flags are cleared first, so any skip below leaves execute nothing to filter and
  // convert_output nothing to write back.
  mOutputReady = false;
  mInputRecorded = false;
  if (!is_enabled()) return;
  if (!frame_fits(ctx, "convert_input") || ctx.gbuffer0 == nullptr || mConvertIn == nullptr) {
    // frame_fits logs its own error; this second message covers only the missing G-buffer or
    // shader.
    if (ctx.gbuffer0 == nullptr || mConvertIn == nullptr)
      QOR_LOG_ERROR(kTag, "Denoiser: convert_input needs G-buffer 0 and its shader; it is skipped.");
    return;
  }
  update_constants(ctx);
  cmdb_set_compute_shader_cbuffer(ctx.cmd, mConvertIn, kConvertCB, mConvertConstants);
  cmdb_set_compute_shader_render_texture(ctx.cmd, mConvertIn, "_InputTexture", ctx.colorTarget);
  cmdb_set_compute_shader_render_texture(ctx.cmd, mConvertIn, "_GBuffer0Texture", ctx.gbuffer0);
  cmdb_set_compute_shader_buffer(ctx.cmd, mConvertIn, "_OutputBuffer", mSharedBuffer);
  // The group count rounds each axis up to a multiple of 8: 13 x 7 dispatches 2 x 1 groups.
  cmdb_dispatch(ctx.cmd, mConvertIn, (ctx.width + 7) / 8, (ctx.height + 7) / 8, 1, true);
  // Makes the packed buffer's writes visible to whatever reads it after this command buffer.
  cmdb_buffer_barrier(ctx.cmd, mSharedBuffer);
  mInputRecorded = true;
  // Snapshot that execute compares against; any failed submission or wait in between changes the
  // count.
  mQueueFailuresAtInput = failed_queue_operation_count();
}

bool Denoiser::execute(const DenoiseContext& ctx) {
  mOutputReady = false;
  if (!is_enabled()) return false;
  if (!frame_fits(ctx, "execute")) return false;
  // The filter reads only what the packing wrote: a packing that was not recorded (convert_input said why), or
  // a submission that failed since it was (the backend counts every refused submission and failed wait),
  // leaves nothing to filter.
  const bool recorded = mInputRecorded;
  // Consumed here, so a second execute without a fresh convert_input returns false and does not
  // filter stale data.
  mInputRecorded = false;
  if (!recorded) return false;
  if (failed_queue_operation_count() != mQueueFailuresAtInput) {
    QOR_LOG_ERROR(kTag, "Denoiser: the packed input did not reach the GPU; the filter is not run.");
    return false;
  }
  const DenoiseImageOffsets offsets = denoise_image_offsets(ctx.width, ctx.height);
  // The test hook replaces the library entirely; its answer alone decides whether output is
  // written back.
  if (mTestFilter != nullptr) {
    mOutputReady = mTestFilter(mTestUser, ctx, mSharedBuffer, offsets);
    return mOutputReady;
  }
  const DenoiseLibrary* api = library();
  if (api == nullptr || mOidnFilter == nullptr) return false;
  // Strides are in bytes: 6 per pixel and 6 x width per row, so 78 for a 13-pixel row.
  const size_t w = ctx.width, h = ctx.height;
  api->setFilterImage(mOidnFilter, "color", mOidnBuffer, kOidnFormatHalf3, w, h, size_t(offsets.color), 6, 6 * w);
  api->setFilterImage(mOidnFilter, "albedo", mOidnBuffer, kOidnFormatHalf3, w, h, size_t(offsets.albedo), 6, 6 * w);
  api->setFilterImage(mOidnFilter, "normal", mOidnBuffer, kOidnFormatHalf3, w, h, size_t(offsets.normal), 6, 6 * w);
  api->setFilterImage(mOidnFilter, "output", mOidnBuffer, kOidnFormatHalf3, w, h, size_t(offsets.output), 6, 6 * w);
  api->setFilterInt(mOidnFilter, "quality", kOidnQualityFast);
  api->setFilterBool(mOidnFilter, "hdr", true);
  api->setFilterBool(mOidnFilter, "srgb", false);
  api->commitFilter(mOidnFilter);
  api->executeFilter(mOidnFilter);
  const char* message = nullptr;
  // Errors are queried after every run; the message pointer may stay null, hence the fallback
  // text.
  if (api->getDeviceError(mOidnDevice, &message) != kOidnErrorNone) {
    QOR_LOG_ERROR(kTag, "Denoiser: the filter failed (%s); the frame keeps its noisy colour.",
                  message != nullptr ? message : "no message");
    return false;
  }
  mOutputReady = true;
  return true;
}

bool Denoiser::convert_output(const DenoiseContext& ctx) {
  if (!is_enabled() || !mOutputReady) return false;  // a filter that failed leaves the colour target as it is
  // Cleared before the checks, so one successful execute allows at most one write-back.
  mOutputReady = false;
  if (!frame_fits(ctx, "convert_output")) return false;
  if (mConvertOut == nullptr) {
    QOR_LOG_ERROR(kTag, "Denoiser: convert_output needs its shader; it is skipped.");
    return false;
  }
  update_constants(ctx);
  cmdb_set_compute_shader_cbuffer(ctx.cmd, mConvertOut, kConvertCB, mConvertConstants);
  cmdb_set_compute_shader_buffer(ctx.cmd, mConvertOut, "_InputBuffer", mSharedBuffer);
  cmdb_set_compute_shader_render_texture(ctx.cmd, mConvertOut, "_OutputTexture", ctx.colorTarget);
  cmdb_dispatch(ctx.cmd, mConvertOut, (ctx.width + 7) / 8, (ctx.height + 7) / 8, 1, true);
  // Makes the overwritten colour target visible to the passes recorded after this one.
  cmdb_render_texture_barrier(ctx.cmd, ctx.colorTarget);
  return true;
}

void Denoiser::reload_shaders() {
  // A disabled denoiser has no device to build shaders with (mDevice is null after release).
  if (!is_enabled()) return;
  release_compute_shader(&mConvertIn);
  release_compute_shader(&mConvertOut);
  create_shaders();
}

void Denoiser::release() {
  const DenoiseLibrary* api = mOidnDevice != nullptr ? library() : nullptr;
  if (api != nullptr) {
    // Buffer and filter go before the device that owns them.
    if (mOidnBuffer != nullptr) api->releaseBuffer(mOidnBuffer);
    if (mOidnFilter != nullptr) api->releaseFilter(mOidnFilter);
    api->releaseDevice(mOidnDevice);
  }
  // Every field is reset, so calling release again, or from the destructor after an explicit call,
  // does nothing.
  mOidnBuffer = mOidnFilter = mOidnDevice = nullptr;
  release_compute_shader(&mConvertIn);
  release_compute_shader(&mConvertOut);
  if (mConvertConstants != nullptr) destroy_constant_buffer(mConvertConstants);
  if (mSharedBuffer != nullptr) destroy_buffer(mSharedBuffer);
  mConvertConstants = nullptr;
  mSharedBuffer = nullptr;
  mDevice = nullptr;
  mOutputReady = false;
  // Dropping the flag keeps a packing recorded before release from being filtered after a new
  // init.
  mInputRecorded = false;
}

}  // namespace qor
