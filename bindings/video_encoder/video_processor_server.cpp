// The video processor: NV12 conversion on the graphics queue, H.264 encode on the video-encode queue, each
// pass submitted and waited for with submit_and_wait and checked. Every handle is made once at start-up and
// reused for every frame. The source texture goes from the graphics to the encode queue family by an ownership
// transfer; the conversion overwrites it whole, so it takes it back by discarding its contents (its copy starts
// from the undefined layout), which also holds when a pass of an earlier frame never ran.
#include "bindings/video_encoder/video_processor_server.h"

#include <cstring>

#include "core/log.h"
#include "core/singleton.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {
constexpr const char* kTag = "VideoProcessorServer";
// The conversion runs on the fourth graphics queue; the encode on the first video-encode queue.
constexpr uint32_t kConvertQueueIndex = 3;
constexpr uint32_t kEncodeQueueIndex = 0;

constexpr const char* kBufferShaderBindings[] = {kNv12InputBuffer, kNv12Output};
constexpr const char* kTextureShaderBindings[] = {kNv12InputTexture, kNv12Output};
const ShaderInterface kInterfaces[] = {
    {shaders::nv12_from_texture, kTextureShaderBindings, 2, sizeof(Nv12Constants)},
    {shaders::nv12_from_buffer, kBufferShaderBindings, 2, sizeof(Nv12Constants)},
};

ComputeShader* create_library_shader(GraphicsDevice* device, uint32_t id) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
  if (library == nullptr) return nullptr;
  const ShaderEntry* entry = library->get_shader(id);
  return entry != nullptr ? create_compute_shader(device, entry) : nullptr;
}
}  // namespace

ShaderInterfaceList video_processor_shader_interfaces() {
  return {kInterfaces, static_cast<uint32_t>(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

CommandQueue* request_queue_or_last(GraphicsDevice* device, EQueueType type, uint32_t index) {
  const uint32_t count = get_queue_count(device, type);
  if (count == 0) return nullptr;
  return request_command_queue(device, type, index < count ? index : count - 1);
}

VideoProcessorServer::VideoProcessorServer(Allocator* allocator) : mAllocator(allocator) {}

bool VideoProcessorServer::startup(GraphicsDevice* device, const VideoProcessorDesc& desc) {
  if (mDevice != nullptr) {
    // A second start-up would replace (and leak) every handle of the running one.
    QOR_LOG_ERROR(kTag, "startup: already started; shut down first.");
    return false;
  }
  if (device == nullptr || !has_device_features(device, uint32_t(EDeviceFeatures::VideoEncode))) return false;
  if (desc.width == 0 || desc.height == 0 || desc.width % 2 != 0 || desc.height % 2 != 0) {
    QOR_LOG_ERROR(kTag, "Frame size %ux%u: width and height must be even and non-zero.", desc.width, desc.height);
    return false;
  }
  // Every byte count of the stage (the frame's bitstream room plus the header room) must fit 32 bits.
  if (nv12_frame_bytes(desc.width, desc.height) + kParameterHeaderRoom > UINT32_MAX) {
    QOR_LOG_ERROR(kTag, "Frame size %ux%u is too large.", desc.width, desc.height);
    return false;
  }
  if (desc.gopSize == 0) {
    QOR_LOG_ERROR(kTag, "gopSize must be at least 1.");
    return false;
  }
  mDevice = device;
  mWidth = desc.width;
  mHeight = desc.height;
  mGopSize = desc.gopSize;

  mConvertQueue = request_queue_or_last(device, EQueueType::Graphics, kConvertQueueIndex);
  mEncodeQueue = request_queue_or_last(device, EQueueType::VideoEncode, kEncodeQueueIndex);
  if (mConvertQueue == nullptr || mEncodeQueue == nullptr) {
    QOR_LOG_ERROR(kTag, "The device has no %s queue.", mConvertQueue == nullptr ? "graphics" : "video-encode");
    shutdown();
    return false;
  }
  mConvertCommandBuffer = create_command_buffer(device, EQueueType::Graphics);
  mEncodeCommandBuffer = create_command_buffer(device, EQueueType::VideoEncode);
  if (mConvertCommandBuffer == nullptr || mEncodeCommandBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to create the command buffers.");
    shutdown();
    return false;
  }
  if (!reload_shaders() || !create_resources(desc.bitrate, desc.frameRate)) {
    shutdown();
    return false;
  }
  return true;
}

bool VideoProcessorServer::reload_shaders() {
  release_pipelines();
  mTextureToNV12Shader = create_library_shader(mDevice, shaders::nv12_from_texture);
  mBufferToNV12Shader = create_library_shader(mDevice, shaders::nv12_from_buffer);
  if (mTextureToNV12Shader == nullptr || mBufferToNV12Shader == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to create the NV12 conversion pipelines.");
    return false;
  }
  return true;
}

bool VideoProcessorServer::create_resources(uint32_t bitrate, uint32_t frameRate) {
  release_resources();
  const uint32_t frameBytes = nv12_size();
  mVideoEncoder = create_video_encoder(mDevice, mWidth, mHeight, bitrate, frameRate, mGopSize);
  // The conversion writes whole 32-bit words: the buffer holds the frame rounded up to a word.
  mNV12Buffer = create_buffer(mDevice, (uint64_t(frameBytes) + 3) & ~uint64_t(3), 1, EBufferType::DeviceLocal, 0,
                              nullptr);
  const float4 clear{0.0f, 0.0f, 0.0f, 1.0f};
  mEncodeInTexture = create_texture(mDevice, ETextureDimension::Tex2D, mWidth, mHeight, 1, 1, 0, ETextureFormat::NV12,
                                    &clear, "EncodeInTex");
  mBitstreamBuffer = create_buffer(mDevice, frameBytes, 4, EBufferType::DeviceLocal,
                                   uint32_t(EBufferFlags::VideoBitstream), nullptr);
  if (mVideoEncoder == nullptr || mNV12Buffer == nullptr || mEncodeInTexture == nullptr ||
      mBitstreamBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to create the %s.",
                  mVideoEncoder == nullptr ? "video encoder session" : "NV12 and bitstream resources");
    release_resources();
    return false;
  }
  return true;
}

GraphicsBuffer* VideoProcessorServer::recreate_encoder(uint32_t bitrate, uint32_t frameRate) {
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "recreate_encoder: not started.");
    return nullptr;
  }
  return create_resources(bitrate, frameRate) ? mBitstreamBuffer : nullptr;
}

void VideoProcessorServer::release_resources() {
  if (mNV12Buffer != nullptr) destroy_buffer(mNV12Buffer);
  if (mEncodeInTexture != nullptr) destroy_texture(mEncodeInTexture);
  if (mVideoEncoder != nullptr) destroy_video_encoder(mVideoEncoder);
  if (mBitstreamBuffer != nullptr) destroy_buffer(mBitstreamBuffer);
  mNV12Buffer = nullptr;
  mEncodeInTexture = nullptr;
  mVideoEncoder = nullptr;
  mBitstreamBuffer = nullptr;
}

void VideoProcessorServer::release_pipelines() {
  if (mTextureToNV12Shader != nullptr) destroy_compute_shader(mTextureToNV12Shader);
  if (mBufferToNV12Shader != nullptr) destroy_compute_shader(mBufferToNV12Shader);
  mTextureToNV12Shader = nullptr;
  mBufferToNV12Shader = nullptr;
}

void VideoProcessorServer::shutdown() {
  release_resources();
  release_pipelines();
  if (mConvertCommandBuffer != nullptr) destroy_command_buffer(mConvertCommandBuffer);
  if (mEncodeCommandBuffer != nullptr) destroy_command_buffer(mEncodeCommandBuffer);
  mConvertCommandBuffer = nullptr;
  mEncodeCommandBuffer = nullptr;
  mConvertQueue = nullptr;
  mEncodeQueue = nullptr;
  mWidth = 0;
  mHeight = 0;
  mDevice = nullptr;
}

bool VideoProcessorServer::convert(ComputeShader* shader, const char* inputName, GraphicsBuffer* inputBuffer,
                                   Texture* inputTexture) {
  if (mDevice == nullptr || shader == nullptr || (inputBuffer == nullptr && inputTexture == nullptr)) {
    QOR_LOG_ERROR(kTag, "convert: not started, or a null input.");
    return false;
  }
  // A failed recreate_encoder leaves the processor started without its NV12 buffer and source texture.
  if (mNV12Buffer == nullptr || mEncodeInTexture == nullptr) {
    QOR_LOG_ERROR(kTag, "convert: the NV12 resources are missing; recreate the encoder.");
    return false;
  }
  CommandBuffer* cmd = mConvertCommandBuffer;
  begin_command_buffer(cmd);
  cmdb_discard_texture(cmd, mEncodeInTexture);
  Nv12Constants constants{};
  constants.width = mWidth;
  constants.height = mHeight;
  cmdb_set_compute_shader_constants(cmd, shader, &constants);
  if (inputBuffer != nullptr)
    cmdb_set_compute_shader_buffer(cmd, shader, inputName, inputBuffer);
  else
    cmdb_set_compute_shader_texture(cmd, shader, inputName, inputTexture);
  cmdb_set_compute_shader_buffer(cmd, shader, kNv12Output, mNV12Buffer);
  const uint3 groups = nv12_dispatch_size(mWidth, mHeight);
  cmdb_dispatch(cmd, shader, groups.x, groups.y, groups.z, true);
  cmdb_buffer_barrier(cmd, mNV12Buffer);
  cmdb_copy_buffer_to_texture(cmd, mNV12Buffer, 0, mEncodeInTexture, 0, 0);
  cmdb_release_texture(cmd, mEncodeInTexture, EQueueType::Graphics, EQueueType::VideoEncode);
  end_command_buffer(cmd);
  if (!submit_and_wait(mConvertQueue, cmd)) {
    QOR_LOG_ERROR(kTag, "convert: the conversion pass did not run; frame dropped.");
    force_next_frame_as_idr();
    return false;
  }
  return true;
}

bool VideoProcessorServer::convert_buffer(GraphicsBuffer* input) {
  return convert(mBufferToNV12Shader, kNv12InputBuffer, input, nullptr);
}

uint32_t VideoProcessorServer::convert_buffer_and_encode(GraphicsBuffer* input, GraphicsBuffer* output,
                                                         uint32_t& size) {
  size = 0;
  return convert_buffer(input) ? encode(output, size) : 0;
}

uint32_t VideoProcessorServer::convert_texture_and_encode(Texture* input, GraphicsBuffer* output, uint32_t& size) {
  size = 0;
  // The conversion reads the texture at the encoder's size: a smaller one would be read past its edges, a
  // larger one cropped silently.
  uint32_t width = 0, height = 0;
  if (input != nullptr && mDevice != nullptr) get_texture_info(input, &width, &height, nullptr);
  if (input != nullptr && mDevice != nullptr && (width != mWidth || height != mHeight)) {
    QOR_LOG_ERROR(kTag, "convert_texture_and_encode: the input texture is %ux%u, the encoder %ux%u; nothing encoded.",
                  width, height, mWidth, mHeight);
    return 0;
  }
  return convert(mTextureToNV12Shader, kNv12InputTexture, nullptr, input) ? encode(output, size) : 0;
}

uint32_t VideoProcessorServer::encode(GraphicsBuffer* output, uint32_t& size) {
  size = 0;
  if (mDevice == nullptr || mVideoEncoder == nullptr || output == nullptr) {
    QOR_LOG_ERROR(kTag, "encode: not started, or a null output.");
    return 0;
  }
  CommandBuffer* cmd = mEncodeCommandBuffer;
  begin_command_buffer(cmd);
  cmdb_acquire_texture(cmd, mEncodeInTexture, EQueueType::Graphics, EQueueType::VideoEncode);
  cmdb_encode_video_frame(cmd, mVideoEncoder, mEncodeInTexture, mBitstreamBuffer);
  cmdb_buffer_barrier(cmd, mBitstreamBuffer);
  cmdb_copy_buffer(cmd, mBitstreamBuffer, 0, output, 0, UINT64_MAX);
  cmdb_release_buffer(cmd, output, EQueueType::VideoEncode, EQueueType::Graphics);
  end_command_buffer(cmd);
  if (!submit_and_wait(mEncodeQueue, cmd)) {
    // The feedback query still holds the previous frame's result: it is not read, and the recorded frame is
    // abandoned (the encoder's state stays, the next frame is an IDR frame).
    QOR_LOG_ERROR(kTag, "encode: the encode pass did not run; frame dropped.");
    force_next_frame_as_idr();
    return 0;
  }
  const uint32_t written = get_video_encode_size(mVideoEncoder);
  // The session writes into a buffer of one NV12 frame: a count beyond it is a failed query, not data.
  if (written > nv12_size()) {
    QOR_LOG_ERROR(kTag, "encode: the encoder reported %u bytes for a %u-byte bitstream buffer; frame dropped.",
                  written, nv12_size());
    return 0;
  }
  size = written;
  return size;
}

uint32_t VideoProcessorServer::get_parameter_header(Vector<uint8_t>& header) {
  uint32_t length = 0;
  const void* bytes = mVideoEncoder != nullptr ? get_video_encoder_header(mVideoEncoder, &length) : nullptr;
  if (bytes == nullptr) length = 0;
  if (!header.resize(length)) {
    QOR_LOG_ERROR(kTag, "get_parameter_header: no room for %u header bytes.", length);
    (void)header.resize(0);
    return 0;
  }
  if (length != 0) std::memcpy(header.data(), bytes, length);
  return length;
}

bool VideoProcessorServer::next_frame_is_idr() { return mVideoEncoder != nullptr && qor::next_frame_is_idr(mVideoEncoder); }

void VideoProcessorServer::force_next_frame_as_idr() {
  if (mVideoEncoder != nullptr) qor::force_next_frame_as_idr(mVideoEncoder);
}

void VideoProcessorServer::set_bitrate(uint32_t bitrate) {
  if (mVideoEncoder != nullptr) set_video_encoder_bitrate(mVideoEncoder, bitrate);
}

void VideoProcessorServer::set_frame_rate(uint32_t frameRate) {
  if (mVideoEncoder != nullptr) set_video_encoder_frame_rate(mVideoEncoder, frameRate);
}

}  // namespace qor
