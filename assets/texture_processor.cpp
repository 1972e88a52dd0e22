// The texture processor's start-up, release and GPU bakes. Each bake checks its inputs and its start-up parts
// first, creates its buffers, textures and sampler through one BakeResources record (which destroys them on
// every path), records one command buffer, submits, waits and copies the readback into the output record.
#include "assets/texture_processor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "assets/texture_kind.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"

namespace qor {

namespace {

constexpr const char* kTag = "TextureProcessor";

// Push constants: the graphics layer writes 64 bytes; the members before `pad` are what the shaders read.
struct SideConstants {
  uint32_t side;
  float invSide;
  uint32_t pad[14];
};
struct LevelConstants {
  int32_t level;
  uint32_t pad[15];
};
struct ConvolveConstants {
  uint32_t side;
  uint32_t level;
  uint32_t texelOffset;
  uint32_t pad[13];
};
// The static_assert keeps each record at the 64 bytes the graphics layer writes, so a new member
// must take the same number of 4-byte words out of pad.
static_assert(sizeof(SideConstants) == 64 && sizeof(LevelConstants) == 64 && sizeof(ConvolveConstants) == 64);

// Binding names, as the IBL shaders declare them; the bakes bind by these and nothing else.
constexpr const char* kInputTex2D = "_InputTex2D";
constexpr const char* kInputTexCube = "_InputTexCube";
constexpr const char* kInputTexture = "_InputTexture";
constexpr const char* kLinearWrapSampler = "_LinearWrapSampler";
constexpr const char* kLinearSampler = "_LinearSampler";
constexpr const char* kOutputBuffer = "_OutputBufferRW";
constexpr const char* kCdfBuffer = "_CDFBufferRW";
constexpr const char* kCellTotalsBuffer = "_CellTotalsBufferRW";
constexpr const char* kEnvMapCdfBuffer = "_EnvMapCDFBuffer";
constexpr const char* kOutputH4Buffer = "_OutputH4BufferRW";
constexpr const char* kOutputH3Buffer = "_OutputH3BufferRW";

// Per shader: what its bake binds and the push-constant bytes it fills.
constexpr const char* kConvertLongLatBindings[] = {kInputTex2D, kLinearWrapSampler, kOutputBuffer};
constexpr const char* kConvertCubeBindings[] = {kInputTexCube, kLinearWrapSampler, kOutputBuffer};
constexpr const char* kDownsampleBindings[] = {kOutputBuffer};
constexpr const char* kCdfBindings[] = {kInputTexture, kCdfBuffer, kCellTotalsBuffer};
constexpr const char* kCdfTotalsBindings[] = {kCdfBuffer, kCellTotalsBuffer};
constexpr const char* kConvolveBindings[] = {kInputTexture,      kEnvMapCdfBuffer,           kLinearSampler,
                                             kOutputH4Buffer,    LDBN::kRank1Binding,        LDBN::kScramblingKeyBinding,
                                             LDBN::kOffsetsBinding};
constexpr const char* kShProjectBindings[] = {kInputTexture, kEnvMapCdfBuffer, kLinearSampler, kOutputH3Buffer};

// N is deduced from the array, so the binding count always matches the list passed in; for
// kConvolveBindings it is 7.
template <uint32_t N>
constexpr ShaderInterface interface_of(uint32_t id, const char* const (&bindings)[N], uint32_t pushConstantBytes) {
  return {id, bindings, N, pushConstantBytes};
}
// Each push-constant size is the offset of pad: 8 bytes for SideConstants (side, invSide), 4 for
// LevelConstants and 12 for ConvolveConstants. cdf_totals and sh_project declare none, and their
// bakes set no constants.
const ShaderInterface kInterfaces[] = {
    interface_of(shaders::ibl_convert_longlat, kConvertLongLatBindings, offsetof(SideConstants, pad)),
    interface_of(shaders::ibl_convert_cube, kConvertCubeBindings, offsetof(SideConstants, pad)),
    interface_of(shaders::ibl_downsample, kDownsampleBindings, offsetof(SideConstants, pad)),
    interface_of(shaders::ibl_cdf, kCdfBindings, offsetof(LevelConstants, pad)),
    interface_of(shaders::ibl_cdf_totals, kCdfTotalsBindings, 0),
    interface_of(shaders::ibl_convolve, kConvolveBindings, offsetof(ConvolveConstants, pad)),
    interface_of(shaders::ibl_sh_project, kShProjectBindings, 0),
};

// Everything one bake creates; destroyed when the bake returns.
struct BakeResources {
  // The bakes here ask for at most five buffers each. A request past this count fails the same way
  // a failed creation does.
  static constexpr uint32_t kMaxBuffers = 8;
  GraphicsDevice* device;
  GraphicsBuffer* buffers[kMaxBuffers] = {};
  uint32_t bufferCount = 0;
  Texture* texture = nullptr;
  Sampler* sampler = nullptr;
  // Any failed creation sets this. Each bake tests it, together with every pointer it got, before
  // recording anything.
  bool failed = false;

  explicit BakeResources(GraphicsDevice* d) : device(d) {}
  // Destroys only what was created: the buffers up to bufferCount, plus the texture and the
  // sampler when they were set. It runs on every return path of a bake, including the early
  // refusals.
  ~BakeResources() {
    for (uint32_t i = 0; i < bufferCount; ++i) destroy_buffer(buffers[i]);
    if (texture != nullptr) destroy_texture(texture);
    if (sampler != nullptr) destroy_sampler(sampler);
  }
  // Copying is deleted so that two records can never destroy the same objects.
  BakeResources(const BakeResources&) = delete;
  BakeResources& operator=(const BakeResources&) = delete;

  GraphicsBuffer* buffer(uint64_t size, uint32_t stride, EBufferType type, const char* name) {
    // Once kMaxBuffers is reached the device is not asked at all. A buffer is recorded only on
    // success, so the destructor never sees a null entry.
    GraphicsBuffer* b = bufferCount < kMaxBuffers ? create_buffer(device, size, stride, type, 0, name) : nullptr;
    if (b == nullptr) {
      failed = true;
      return nullptr;
    }
    buffers[bufferCount++] = b;
    return b;
  }
  // An upload buffer holding `size` bytes of `data`.
  GraphicsBuffer* upload(const void* data, uint64_t size, uint32_t stride, const char* name) {
    // When the buffer cannot be made, no data is written and null comes back, with failed already
    // set by buffer.
    GraphicsBuffer* b = buffer(size, stride, EBufferType::Upload, name);
    if (b != nullptr) set_buffer_data(b, data, size, 0);
    return b;
  }
  // Only one texture is tracked, and each bake calls this once. The clear colour is opaque black
  // and the name is empty.
  Texture* make_texture(ETextureDimension dimension, uint32_t width, uint32_t height, uint32_t depth, uint32_t mips,
                        ETextureFormat format) {
    const float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
    texture = create_texture(device, dimension, width, height, depth, mips, 0, format, &clear, "");
    if (texture == nullptr) failed = true;
    return texture;
  }
  // Linear filtering, wrap addressing on all three axes and no anisotropy. maxLod caps the level
  // sampled: convert_env_map passes 15, while convolve and project_sh pass 7.
  Sampler* make_sampler(uint8_t maxLod) {
    SamplerDesc desc;
    desc.filter = ESamplerFilter::Linear;
    desc.addressU = desc.addressV = desc.addressW = ESamplerAddressMode::Wrap;
    desc.maxAnisotropy = 1;
    desc.borderColor = {0.0f, 0.0f, 0.0f, 1.0f};
    desc.minLod = 0;
    desc.maxLod = maxLod;
    sampler = create_sampler(device, &desc);
    if (sampler == nullptr) failed = true;
    return sampler;
  }
};

// Records into `cmd` what `record` adds, submits to `queue` and waits. False (after an ERROR naming the bake)
// when the GPU did not run the work: nothing may then be read back.
template <typename Record>
bool run_commands(const char* operation, CommandQueue* queue, CommandBuffer* cmd, Record&& record) {
  // The command buffer is begun and ended around `record`, so the lambda only adds commands. The
  // same command buffer serves every bake, and each bake waits before returning.
  begin_command_buffer(cmd);
  record();
  end_command_buffer(cmd);
  if (submit_and_wait(queue, cmd)) return true;
  QOR_LOG_ERROR(kTag, "TextureProcessor: %s was not carried out by the GPU.", operation);
  return false;
}

// Copies `size` bytes of a readback buffer into `out`; false when the vector cannot hold them or the buffer
// cannot be mapped.
bool read_back(GraphicsBuffer* readback, uint64_t size, Vector<uint8_t>& out) {
  // The Vector's length is 32-bit, so sizes above 0xFFFFFFFF are refused before the resize. The
  // size comparison also rejects a resize that reports success but leaves a different length. When
  // mapping fails, `out` stays resized.
  if (size > 0xFFFFFFFFull || !out.resize(uint32_t(size)) || out.size() != size) return false;
  const void* mapped = map_buffer(readback);
  if (mapped == nullptr) return false;
  std::memcpy(out.data(), mapped, size);
  unmap_buffer(readback);
  return true;
}

// Refuses a buffer the device cannot bind as one storage buffer.
bool fits_storage_limit(const char* operation, uint64_t bytes) {
  // A size exactly at the limit passes.
  if (bytes <= kMaxStorageBufferBytes) return true;
  QOR_LOG_ERROR(kTag,
                "TextureProcessor: %s needs a storage buffer of %llu bytes, above the device's storage-buffer limit "
                "of %llu bytes (128 MiB); the environment map is too large.",
                operation, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(kMaxStorageBufferBytes));
  return false;
}

// The shape of the radiance and prefiltered maps: RGBA16F 2D, all levels.
void shape_as_ibl_map(TextureAsset& t, uint32_t width, uint32_t height) {
  // Only the shape fields are set; read_back has already filled the pixels. Callers run this after
  // a successful read-back only, so a failed bake leaves the shape as it was.
  t.format = ETextureFormat::RGBA16_Float;
  t.dimension = ETextureDimension::Tex2D;
  t.width = width;
  t.height = height;
  t.depth = 1;
  t.mips = kIblLevels;
}

// Rounds down: 0 and 1 give 0, 128 gives 7, 300 gives 8.
uint32_t floor_log2(uint32_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

ComputeShader* create_shader(GraphicsDevice* device, ShaderLibrary* library, shaders::EShaderId id) {
  // A null library or a missing entry yields null with no log here; a failed creation is logged
  // with the numeric id. Any of these nulls makes can_bake refuse the bakes that need this shader.
  if (library == nullptr) return nullptr;
  const ShaderEntry* entry = library->get_shader(id);
  if (entry == nullptr) return nullptr;  // reported by the library
  ComputeShader* shader = create_compute_shader(device, entry);
  if (shader == nullptr) QOR_LOG_ERROR(kTag, "TextureProcessor: Failed to create compute shader %u.", id);
  return shader;
}

}  // namespace

// Example: side 256 with 7 levels gives 65536+16384+4096+1024+256+64+16 = 87376 texels, which is
// 699008 bytes.
uint64_t mip_chain_size(uint32_t side, uint32_t levels) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < levels; ++i) {
    // side is a 32-bit value, so shifting by 32 or more would leave 0 anyway. The guard gives 1
    // without performing that shift.
    const uint64_t w = i < 32 ? std::max<uint64_t>(1, uint64_t(side) >> i) : 1;
    bytes += w * w * 8;
  }
  return bytes;
}

// mDevice and the other GPU members stay null until startup, so any bake before it is refused.
TextureProcessor::TextureProcessor(Allocator* allocator) : mAllocator(allocator), mLdbn(allocator) {}

TextureProcessor::~TextureProcessor() = default;

TextureProcessor* TextureProcessor::instance() { return Singleton<TextureProcessor>::get(); }

void TextureProcessor::startup(GraphicsDevice* device, const char* resourcesPath) {
  // A null device leaves the processor unstarted, so release then does nothing either.
  if (device == nullptr) return;
  // Start-up happens once: a second call logs and keeps the first device's objects. release must
  // run before another startup.
  if (mDevice != nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: already started.");
    return;
  }
  // mDevice is set before the parts are made, so release still runs when some of them failed, and
  // it destroys those that exist.
  mDevice = device;
  mQueue = request_command_queue(device, EQueueType::Graphics, 0);
  if (mQueue == nullptr) QOR_LOG_ERROR(kAssertTag, "TextureProcessor: Failed to request command queue 0.");
  mCommandBuffer = create_command_buffer(device, EQueueType::Graphics);
  if (mCommandBuffer == nullptr) QOR_LOG_ERROR(kTag, "TextureProcessor: Failed to create command buffer.");
  // A null resourcesPath is passed on as an empty path.
  mLdbn.init(device, resourcesPath != nullptr ? resourcesPath : "");
  // Buffers that hold no tables would feed the convolution garbage: without them it refuses instead.
  if (mQueue != nullptr && mCommandBuffer != nullptr && !mLdbn.upload(mQueue, mCommandBuffer)) mLdbn.release();
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
#define QOR_TP_CREATE_SHADER(member, id) member = create_shader(device, library, id);
  // Each X(member, id) in the header's list expands to one create_shader call, so all seven
  // members are assigned, in list order.
  QOR_TEXTURE_PROCESSOR_SHADERS(QOR_TP_CREATE_SHADER)
#undef QOR_TP_CREATE_SHADER
  mCellTotals = create_buffer(device, kIblCellTotalsBytes, 4, EBufferType::DeviceLocal, 0, "IBL cell totals");
}

void TextureProcessor::release() {
  // A processor that was never started, or has already been released, returns at once, so a second
  // release does nothing.
  if (mDevice == nullptr) return;
#define QOR_TP_DESTROY_SHADER(member, id) \
  if (member != nullptr) destroy_compute_shader(member); \
  member = nullptr;
  // Each shader is destroyed when present and nulled either way, so any later bake finds it
  // missing and refuses.
  QOR_TEXTURE_PROCESSOR_SHADERS(QOR_TP_DESTROY_SHADER)
#undef QOR_TP_DESTROY_SHADER
  mLdbn.release();
  if (mCellTotals != nullptr) destroy_buffer(mCellTotals);
  mCellTotals = nullptr;
  if (mCommandBuffer != nullptr) destroy_command_buffer(mCommandBuffer);
  mCommandBuffer = nullptr;
  // The queue was requested from the device rather than created here, so it is only forgotten,
  // with no destroy call.
  mQueue = nullptr;
  mDevice = nullptr;
}

bool TextureProcessor::can_bake(const char* operation, const ComputeShader* shader) const {
  // The cell-totals buffer is required as well, even by bakes that never bind it. Any incomplete
  // start-up therefore stops every bake.
  if (mDevice != nullptr && mQueue != nullptr && mCommandBuffer != nullptr && shader != nullptr &&
      mCellTotals != nullptr)
    return true;
  QOR_LOG_ERROR(kTag, "TextureProcessor: %s refused: the processor has no device, queue, command buffer or shader.",
                operation);
  return false;
}

bool TextureProcessor::check_radiance(const char* operation, const TextureAsset& radiance) const {
  // The storage limit is checked first, on the chain size the width implies, so an oversized map
  // is reported as too large rather than as a bad shape. pixels.size() must then equal that chain
  // exactly. Example: width 128 needs 21844 texels, which is 174752 bytes.
  const uint64_t chain = mip_chain_size(radiance.width, kIblLevels);
  if (!fits_storage_limit(operation, chain)) return false;
  if (radiance.format != ETextureFormat::RGBA16_Float || radiance.dimension != ETextureDimension::Tex2D ||
      radiance.width == 0 || radiance.width != radiance.height || radiance.depth != 1 || radiance.mips != kIblLevels ||
      radiance.pixels.size() != chain) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: %s needs a square RGBA16F radiance map of %u levels.", operation,
                  kIblLevels);
    return false;
  }
  return true;
}

bool TextureProcessor::convert_env_map(TextureAsset& source, TextureAsset& radiance) {
  // Any dimension other than Cube takes the long-lat shader. shapeOk then rejects anything that is
  // not Tex2D.
  const bool cube = source.dimension == ETextureDimension::Cube;
  ComputeShader* convert = cube ? mConvertCubeShader : mConvertLongLatShader;
  // Both the conversion shader and the downsample shader must exist before any size is examined.
  if (!can_bake("convert_env_map", convert) || !can_bake("convert_env_map", mDownsampleShader)) return false;
  // The output side is the source width. A long-lat image may have a different height, but the
  // radiance map is still side by side.
  const uint32_t side = source.width;
  const uint64_t chain = mip_chain_size(side, kIblLevels);
  if (!fits_storage_limit("convert_env_map", chain)) return false;
  const bool shapeOk = cube ? (source.width == source.height && source.depth == 6)
                            : (source.dimension == ETextureDimension::Tex2D && source.depth == 1);
  // A source that claims 0 mips is treated as one level, both for the byte check and for the
  // texture that is created.
  const uint32_t mips = source.mips == 0 ? 1 : source.mips;
  const uint64_t sourceBytes =
      texture_pixel_bytes(source.format, source.dimension, source.width, source.height, source.depth, mips);
  // A zero texel size is refused. The byte comparison ensures the upload holds exactly the bytes
  // the texture's sizes, format and levels describe.
  if (!shapeOk || side == 0 || source.height == 0 || texel_size(source) == 0 || sourceBytes != source.pixels.size()) {
    QOR_LOG_ERROR(kTag,
                  "TextureProcessor: convert_env_map needs a long-lat 2D image or a cube of square faces in RGBA8, "
                  "RGBA16F or RGBA32F whose pixels match its sizes.");
    return false;
  }

  BakeResources r(mDevice);
  GraphicsBuffer* upload = r.upload(source.pixels.data(), source.pixels.size(), 4, "IBL source");
  Texture* input = r.make_texture(source.dimension, source.width, source.height, source.depth, mips, source.format);
  GraphicsBuffer* output = r.buffer(chain, 8, EBufferType::DeviceLocal, "IBL radiance");
  GraphicsBuffer* readback = r.buffer(chain, 8, EBufferType::Readback, "IBL radiance readback");
  Sampler* sampler = r.make_sampler(15);
  if (r.failed || upload == nullptr || input == nullptr || output == nullptr || readback == nullptr ||
      sampler == nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convert_env_map could not create its GPU resources.");
    return false;
  }
  // invSide gives the shaders 1/side, and pad is zero-filled. Both passes receive these same
  // constants.
  const SideConstants constants = {side, 1.0f / float(side), {}};
  // One group per 8 texels in each direction, rounded up: side 512 gives 64 by 64, and side 100
  // gives 13 by 13.
  const uint32_t groups = (side + 7) / 8;
  // Counted from half the side in steps of 32, with at least one: side 512 gives (256+31)/32 = 8,
  // and side 1 gives 0, which is raised to 1.
  const uint32_t downsampleGroups = std::max<uint32_t>(1, (side / 2 + 31) / 32);
  const bool ran = run_commands("convert_env_map", mQueue, mCommandBuffer, [&] {
    cmdb_upload_texture(mCommandBuffer, upload, 0, input);
    cmdb_set_compute_shader_constants(mCommandBuffer, convert, &constants);
    cmdb_set_compute_shader_texture(mCommandBuffer, convert, cube ? kInputTexCube : kInputTex2D, input);
    cmdb_set_compute_shader_sampler(mCommandBuffer, convert, kLinearWrapSampler, sampler);
    cmdb_set_compute_shader_buffer(mCommandBuffer, convert, kOutputBuffer, output);
    cmdb_dispatch(mCommandBuffer, convert, groups, groups, 1, true);
    // This barrier orders the conversion's writes to output before the downsample pass binds the
    // same buffer.
    cmdb_buffer_barrier(mCommandBuffer, output);
    cmdb_set_compute_shader_constants(mCommandBuffer, mDownsampleShader, &constants);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mDownsampleShader, kOutputBuffer, output);
    cmdb_dispatch(mCommandBuffer, mDownsampleShader, downsampleGroups, downsampleGroups, 1, true);
    // This barrier orders the downsample's writes before the whole chain is copied to readback.
    cmdb_buffer_barrier(mCommandBuffer, output);
    cmdb_copy_buffer(mCommandBuffer, output, 0, readback, 0, chain);
  });
  // radiance.pixels is replaced only after the GPU has run the work.
  if (!ran) return false;
  if (!read_back(readback, chain, radiance.pixels)) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convert_env_map could not read the radiance map back.");
    return false;
  }
  shape_as_ibl_map(radiance, side, side);
  return true;
}

bool TextureProcessor::build_cdf(const TextureAsset& radiance, Vector<uint8_t>& cdf) {
  // The shaders are checked before the radiance map, so a missing shader is reported first.
  if (!can_bake("build_cdf", mCdfShader) || !can_bake("build_cdf", mCdfTotalsShader) ||
      !check_radiance("build_cdf", radiance))
    return false;
  const uint32_t side = radiance.width;
  BakeResources r(mDevice);
  // The upload holds the whole 7-level chain, whose byte count check_radiance matched to the
  // width.
  GraphicsBuffer* upload = r.upload(radiance.pixels.data(), radiance.pixels.size(), 8, "IBL radiance");
  Texture* input = r.make_texture(ETextureDimension::Tex2D, side, radiance.height, 1, kIblLevels, radiance.format);
  GraphicsBuffer* output = r.buffer(kIblCdfBytes, 2, EBufferType::DeviceLocal, "IBL CDF");
  GraphicsBuffer* readback = r.buffer(kIblCdfBytes, 2, EBufferType::Readback, "IBL CDF readback");
  if (r.failed || upload == nullptr || input == nullptr || output == nullptr || readback == nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: build_cdf could not create its GPU resources.");
    return false;
  }
  // The level of side 128; negative below 128, which the shader clamps to level 0 (read at normalised
  // coordinates).
  const LevelConstants constants = {int32_t(floor_log2(side)) - 7, {}};
  const bool ran = run_commands("build_cdf", mQueue, mCommandBuffer, [&] {
    cmdb_upload_texture(mCommandBuffer, upload, 0, input);
    cmdb_set_compute_shader_constants(mCommandBuffer, mCdfShader, &constants);
    cmdb_set_compute_shader_texture(mCommandBuffer, mCdfShader, kInputTexture, input);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mCdfShader, kCdfBuffer, output);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mCdfShader, kCellTotalsBuffer, mCellTotals);
    cmdb_dispatch(mCommandBuffer, mCdfShader, 64, 1, 1, true);
    // Barriers on both output and mCellTotals order the first pass's writes before the totals pass
    // binds the same two buffers.
    cmdb_buffer_barrier(mCommandBuffer, output);
    cmdb_buffer_barrier(mCommandBuffer, mCellTotals);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mCdfTotalsShader, kCdfBuffer, output);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mCdfTotalsShader, kCellTotalsBuffer, mCellTotals);
    cmdb_dispatch(mCommandBuffer, mCdfTotalsShader, 1, 1, 1, true);
    cmdb_buffer_barrier(mCommandBuffer, output);
    cmdb_copy_buffer(mCommandBuffer, output, 0, readback, 0, kIblCdfBytes);
  });
  if (!ran) return false;
  // cdf receives exactly kIblCdfBytes, the size that convolve and project_sh demand.
  if (!read_back(readback, kIblCdfBytes, cdf)) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: build_cdf could not read the CDF back.");
    return false;
  }
  return true;
}

bool TextureProcessor::convolve(const TextureAsset& radiance, const Vector<uint8_t>& cdf, TextureAsset& prefiltered) {
  if (!can_bake("convolve", mConvolveShader) || !check_radiance("convolve", radiance)) return false;
  // The CDF must be exactly kIblCdfBytes, the size build_cdf reads back.
  if (cdf.size() != kIblCdfBytes) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convolve needs a CDF of %u bytes.", kIblCdfBytes);
    return false;
  }
  GraphicsBuffer* rank1 = mLdbn.rank1_buffer();
  // All three sample-table buffers come from mLdbn. Startup releases them when their upload
  // failed, and that case ends here.
  GraphicsBuffer* keys = mLdbn.scrambling_key_buffer(256);
  GraphicsBuffer* offsets = mLdbn.offsets_buffer();
  if (rank1 == nullptr || keys == nullptr || offsets == nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convolve refused: the sample tables have no GPU buffers.");
    return false;
  }
  const uint32_t side = radiance.width;
  // check_radiance has already required height to equal side.
  const uint32_t height = radiance.height;
  const uint64_t chain = mip_chain_size(side, kIblLevels);
  BakeResources r(mDevice);
  GraphicsBuffer* upload = r.upload(radiance.pixels.data(), radiance.pixels.size(), 8, "IBL radiance");
  GraphicsBuffer* output = r.buffer(chain, 8, EBufferType::DeviceLocal, "IBL prefiltered");
  GraphicsBuffer* readback = r.buffer(chain, 8, EBufferType::Readback, "IBL prefiltered readback");
  Texture* input = r.make_texture(ETextureDimension::Tex2D, side, height, 1, kIblLevels, ETextureFormat::RGBA16_Float);
  GraphicsBuffer* cdfUpload = r.upload(cdf.data(), kIblCdfBytes, 2, "IBL CDF upload");
  GraphicsBuffer* cdfBuffer = r.buffer(kIblCdfBytes, 2, EBufferType::DeviceLocal, "IBL CDF");
  Sampler* sampler = r.make_sampler(7);
  if (r.failed || upload == nullptr || output == nullptr || readback == nullptr || input == nullptr ||
      cdfUpload == nullptr || cdfBuffer == nullptr || sampler == nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convolve could not create its GPU resources.");
    return false;
  }
  const bool ran = run_commands("convolve", mQueue, mCommandBuffer, [&] {
    cmdb_upload_texture(mCommandBuffer, upload, 0, input);
    cmdb_copy_buffer(mCommandBuffer, cdfUpload, 0, cdfBuffer, 0, kIblCdfBytes);
    // Level 0 of the output is the radiance's level 0, copied unchanged from the upload buffer:
    // side × height × 8 bytes at offset 0.
    cmdb_copy_buffer(mCommandBuffer, upload, 0, output, 0, uint64_t(side) * height * 8);
    // texelOffset counts texels, not bytes, and marks where the next level starts. For side 256,
    // level 1 starts at 65536 and level 2 at 65536 + 128² = 81920. The chain is capped at 128 MiB,
    // which is 16 Mi texels, so the uint32 cast keeps the whole value.
    uint64_t texelOffset = uint64_t(side) * height;
    for (uint32_t level = 1; level < kIblLevels; ++level) {
      // The max keeps each level at least one texel wide if side >> level reaches 0.
      const uint32_t w = std::max<uint32_t>(1, side >> level);
      const ConvolveConstants constants = {w, level, uint32_t(texelOffset), {}};
      // The constants change with each level, so every constant and binding is set again before
      // each dispatch. The barrier that follows orders that level's writes to output before the
      // next dispatch and the final copy.
      cmdb_set_compute_shader_constants(mCommandBuffer, mConvolveShader, &constants);
      cmdb_set_compute_shader_texture(mCommandBuffer, mConvolveShader, kInputTexture, input);
      cmdb_set_compute_shader_buffer(mCommandBuffer, mConvolveShader, kEnvMapCdfBuffer, cdfBuffer);
      cmdb_set_compute_shader_sampler(mCommandBuffer, mConvolveShader, kLinearSampler, sampler);
      cmdb_set_compute_shader_buffer(mCommandBuffer, mConvolveShader, kOutputH4Buffer, output);
      cmdb_set_compute_shader_buffer(mCommandBuffer, mConvolveShader, LDBN::kRank1Binding, rank1);
      cmdb_set_compute_shader_buffer(mCommandBuffer, mConvolveShader, LDBN::kScramblingKeyBinding, keys);
      cmdb_set_compute_shader_buffer(mCommandBuffer, mConvolveShader, LDBN::kOffsetsBinding, offsets);
      cmdb_dispatch(mCommandBuffer, mConvolveShader, (w + 7) / 8, (w + 7) / 8, 1, true);
      cmdb_buffer_barrier(mCommandBuffer, output);
      texelOffset += uint64_t(w) * w;
    }
    // The copy covers the whole chain, level 0 included.
    cmdb_copy_buffer(mCommandBuffer, output, 0, readback, 0, chain);
  });
  if (!ran) return false;
  if (!read_back(readback, chain, prefiltered.pixels)) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: convolve could not read the prefiltered map back.");
    return false;
  }
  // height equals side here, so the prefiltered map is square like the radiance.
  shape_as_ibl_map(prefiltered, side, height);
  return true;
}

bool TextureProcessor::project_sh(const TextureAsset& radiance, const Vector<uint8_t>& cdf, Vector<uint8_t>& sh) {
  if (!can_bake("project_sh", mShProjectShader) || !check_radiance("project_sh", radiance)) return false;
  // The CDF must be the exact size build_cdf reads back.
  if (cdf.size() != kIblCdfBytes) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: project_sh needs a CDF of %u bytes.", kIblCdfBytes);
    return false;
  }
  BakeResources r(mDevice);
  GraphicsBuffer* upload = r.upload(radiance.pixels.data(), radiance.pixels.size(), 8, "IBL radiance");
  Texture* input = r.make_texture(ETextureDimension::Tex2D, radiance.width, radiance.height, 1, kIblLevels,
                                  ETextureFormat::RGBA16_Float);
  GraphicsBuffer* cdfUpload = r.upload(cdf.data(), kIblCdfBytes, 2, "IBL CDF upload");
  GraphicsBuffer* cdfBuffer = r.buffer(kIblCdfBytes, 2, EBufferType::DeviceLocal, "IBL CDF");
  // A stride of 6 over 54 bytes gives nine elements, one per SH coefficient.
  GraphicsBuffer* output = r.buffer(kIblShBytes, 6, EBufferType::DeviceLocal, "IBL SH");
  GraphicsBuffer* readback = r.buffer(kIblShBytes, 6, EBufferType::Readback, "IBL SH readback");
  Sampler* sampler = r.make_sampler(7);
  if (r.failed || upload == nullptr || input == nullptr || cdfUpload == nullptr || cdfBuffer == nullptr ||
      output == nullptr || readback == nullptr || sampler == nullptr) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: project_sh could not create its GPU resources.");
    return false;
  }
  const bool ran = run_commands("project_sh", mQueue, mCommandBuffer, [&] {
    cmdb_upload_texture(mCommandBuffer, upload, 0, input);
    cmdb_copy_buffer(mCommandBuffer, cdfUpload, 0, cdfBuffer, 0, kIblCdfBytes);
    cmdb_set_compute_shader_texture(mCommandBuffer, mShProjectShader, kInputTexture, input);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mShProjectShader, kEnvMapCdfBuffer, cdfBuffer);
    cmdb_set_compute_shader_sampler(mCommandBuffer, mShProjectShader, kLinearSampler, sampler);
    cmdb_set_compute_shader_buffer(mCommandBuffer, mShProjectShader, kOutputH3Buffer, output);
    // sh_project has no push constants (0 bytes in its interface), so none are set. A single group
    // runs the projection.
    cmdb_dispatch(mCommandBuffer, mShProjectShader, 1, 1, 1, true);
    cmdb_buffer_barrier(mCommandBuffer, output);
    cmdb_copy_buffer(mCommandBuffer, output, 0, readback, 0, kIblShBytes);
  });
  if (!ran) return false;
  if (!read_back(readback, kIblShBytes, sh)) {
    QOR_LOG_ERROR(kTag, "TextureProcessor: project_sh could not read the coefficients back.");
    return false;
  }
  return true;
}

// The qor:: prefix selects the free function of texture_kind.h. Unqualified, the name would find
// this member and call itself.
bool TextureProcessor::generate_mips(TextureAsset& texture) { return qor::generate_mips(texture); }

ShaderInterfaceList texture_processor_shader_interfaces() {
  // The count is computed from the array, so it stays equal to the number of entries in
  // kInterfaces, currently seven.
  return {kInterfaces, static_cast<uint32_t>(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

// Per the header, this fails when a singleton already exists. On success the on_create hook runs
// init.
bool create_texture_processor(Allocator* allocator) { return Singleton<TextureProcessor>::create(allocator); }

void destroy_texture_processor() {
  // Returns when no singleton exists, so a second call does nothing.
  if (Singleton<TextureProcessor>::get() == nullptr) return;
  Singleton<TextureProcessor>::destroy();  // its destroy hook releases the GPU objects first
}

}  // namespace qor
