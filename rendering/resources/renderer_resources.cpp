// RendererResources: creation, the one-time bake (blue-noise upload, FGD dispatch of 8 x 8 groups of 8 x 8
// threads), shader reload and release; and upload_texture through a caller-sized staging buffer.
#include "rendering/resources/renderer_resources.h"

#include "assets/texture_asset.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

// Tag for every ERROR from this file, including upload_texture's.
constexpr const char* kTag = "RendererResources";

// What the FGD bake binds (checked against the shader's reflection by a test); it fills no push constants.
constexpr const char* kFgdTextureBinding = "_PreIntegratedFGDTextureRW";
constexpr const char* kFgdBindings[] = {kFgdTextureBinding};
// One entry for fgd_bake: its single binding name (the count 1 must match kFgdBindings) and zero
// push-constant bytes.
const ShaderInterface kInterfaces[] = {{shaders::fgd_bake, kFgdBindings, 1, 0}};

// Returns null when the library singleton or the fgd_bake entry is missing; startup and reload
// store that null, and bake reports it.
ComputeShader* create_fgd_shader(GraphicsDevice* device) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
  if (library == nullptr) return nullptr;
  const ShaderEntry* entry = library->get_shader(shaders::fgd_bake);
  if (entry == nullptr) return nullptr;  // reported by the library
  return create_compute_shader(device, entry);
}

}  // namespace

RendererResources::RendererResources(Allocator* allocator)
    : mAllocator(allocator), mResourcesPath(allocator), mLdbn(allocator) {}

RendererResources::~RendererResources() { mResourcesPath.assign(""); }

// A null device returns before anything is stored, so mDevice stays null and a later bake fails
// its first check.
void RendererResources::startup(GraphicsDevice* device, const char* resourcesPath, uint2 size) {
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "RendererResources: startup needs a device.");
    return;
  }
  mDevice = device;
  mResourcesPath.assign(resourcesPath != nullptr ? resourcesPath : "");
  // Blue-noise files that fail to load do not stop startup; the remaining objects are still
  // created.
  mLdbn.init(device, mResourcesPath.c_str());
  mGlobalConstants = create_constant_buffer(device, kGlobalConstantBytes, EConstantBufferType::Staged);
  const float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
  // The 64 x 64 table starts cleared to (0, 0, 0, 1) and holds only its bake output once bake has
  // run.
  mFgdTexture = create_texture(device, ETextureDimension::Tex2D, kFgdSize, kFgdSize, 1, 1, uint8_t(ETextureUsage::UAV),
                               ETextureFormat::RG16_Float, &clear, "FGD");
  SamplerDesc sampler;
  sampler.filter = ESamplerFilter::Linear;
  sampler.addressU = sampler.addressV = sampler.addressW = ESamplerAddressMode::Clamp;
  sampler.maxAnisotropy = 1;
  sampler.minLod = 0;
  sampler.maxLod = 1;
  mFgdSampler = create_sampler(device, &sampler);
  mFgdShader = create_fgd_shader(device);
}

// The blue-noise upload runs first and its result is kept. The FGD bake runs even when that upload
// failed, so an upload failure followed by a good bake still returns false.
bool RendererResources::bake(CommandQueue* queue, CommandBuffer* cmd) {
  if (mDevice == nullptr || queue == nullptr || cmd == nullptr) {
    QOR_LOG_ERROR(kTag, "RendererResources: bake needs a started device, a queue and a command buffer.");
    return false;
  }
  const bool uploaded = mLdbn.upload(queue, cmd);
  if (mFgdShader == nullptr || mFgdTexture == nullptr) {
    QOR_LOG_ERROR(kTag, "RendererResources: the FGD table cannot be baked without its shader and texture.");
    return false;
  }
  begin_command_buffer(cmd);
  cmdb_set_compute_shader_texture(cmd, mFgdShader, kFgdTextureBinding, mFgdTexture);
  // 64 / 8 = 8 groups on each axis, so each of the 64 x 64 texels gets one thread.
  cmdb_dispatch(cmd, mFgdShader, kFgdSize / 8, kFgdSize / 8, 1, true);
  end_command_buffer(cmd);
  // Waits for the GPU, so the table is complete when bake returns true.
  if (!submit_and_wait(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "RendererResources: the FGD bake was not carried out by the GPU.");
    return false;
  }
  return uploaded;
}

void RendererResources::reload_shaders() {
  release_shaders();
  // Without a device the shader stays null after the release above.
  if (mDevice != nullptr) mFgdShader = create_fgd_shader(mDevice);
}

void RendererResources::release_shaders() {
  if (mFgdShader != nullptr) destroy_compute_shader(mFgdShader);
  mFgdShader = nullptr;
}

void RendererResources::release() {
  // Each pointer is reset after it is destroyed, so a second release destroys nothing twice.
  if (mGlobalConstants != nullptr) destroy_constant_buffer(mGlobalConstants);
  if (mFgdTexture != nullptr) destroy_texture(mFgdTexture);
  if (mFgdSampler != nullptr) destroy_sampler(mFgdSampler);
  mGlobalConstants = nullptr;
  mFgdTexture = nullptr;
  mFgdSampler = nullptr;
  release_shaders();
  mLdbn.release();
}

ShaderInterfaceList renderer_resources_shader_interfaces() {
  // The count comes from the array size, so adding an entry to kInterfaces needs no other change.
  return {kInterfaces, static_cast<uint32_t>(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

Texture* upload_texture(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                        const TextureAsset& texture, bool allMips) {
  if (device == nullptr || queue == nullptr || cmd == nullptr || staging == nullptr) {
    QOR_LOG_ERROR(kTag, "upload_texture needs a device, a queue, a command buffer and a staging buffer.");
    return nullptr;
  }
  const float4 clear = {1.0f, 1.0f, 1.0f, 1.0f};
  // Usage 0 and a white clear. Only mip 0 is created unless allMips is set; then the asset's full
  // chain is created.
  Texture* out = create_texture(device, texture.dimension, texture.width, texture.height, texture.depth,
                                allMips ? texture.mips : 1, 0, texture.format, &clear, "");
  if (out == nullptr) return nullptr;  // reported by the graphics layer
  // All pixel bytes go into staging at offset 0 whichever path follows. For an 8 x 8 RGBA8 asset
  // with 3 mips that is (64 + 16 + 4) * 4 = 336 bytes, and a single-mip upload reads only the
  // first 256.
  set_buffer_data(staging, texture.pixels.data(), texture.pixels.size(), 0);
  begin_command_buffer(cmd);
  // With all mips, each level is filled from its place in staging; otherwise only mip 0, slice 0
  // is copied from offset 0.
  if (allMips)
    cmdb_upload_texture(cmd, staging, 0, out);
  else
    cmdb_copy_buffer_to_texture(cmd, staging, 0, out, 0, 0);
  end_command_buffer(cmd);
  // On a failed submission the new texture is destroyed before returning null, so no GPU texture
  // is left behind.
  if (!submit_and_wait(queue, cmd)) {
    QOR_LOG_ERROR(kTag, "upload_texture: the upload was not carried out by the GPU.");
    destroy_texture(out);
    return nullptr;
  }
  return out;
}

}  // namespace qor
