// GPUVideoEncoder: start-up in the engine's order (backend, device, shader library, asset system, renderer
// resources, video processor, the buffers shared with CUDA), a synchronous encode per frame, and shutdown in
// reverse. A start-up step that fails releases every earlier one, so a later start-up begins clean.
#include "bindings/video_encoder/gpu_video_encoder.h"

#include <unistd.h>

#include <cstring>

#include "bindings/video_encoder/video_processor_server.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "gfx/cuda_interop.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/resources/renderer_resources.h"

namespace qor {
namespace {
constexpr const char* kTag = "GPUVideoEncoder";
}  // namespace

void GPUVideoEncoder::release_all(bool backendSet, bool shaderLibrary, bool assetSystem) {
  if (mInputBuffer != nullptr) destroy_buffer(mInputBuffer);
  if (mInputMemory != nullptr) backend::cu_destroy_external_memory(mInputMemory);
  if (mBitstreamCopyBuffer != nullptr) destroy_buffer(mBitstreamCopyBuffer);
  if (mReadbackBuffer != nullptr) destroy_buffer(mReadbackBuffer);
  mInputBuffer = nullptr;
  mInputMemory = nullptr;
  mBitstreamCopyBuffer = nullptr;
  mReadbackBuffer = nullptr;
  if (mVideoProcessor != nullptr) {
    mVideoProcessor->shutdown();
    delete_object(mVideoProcessor->mAllocator, mVideoProcessor);
    mVideoProcessor = nullptr;
  }
  if (mRendererResources != nullptr) {
    mRendererResources->release();
    delete_object(mRendererResources->mAllocator, mRendererResources);
    mRendererResources = nullptr;
  }
  if (assetSystem) stop_asset_system();
  if (shaderLibrary) Singleton<ShaderLibrary>::destroy();
  if (mDevice != nullptr) destroy_device(mDevice);
  mDevice = nullptr;
  if (backendSet) reset_backend();
}

bool GPUVideoEncoder::startup(const VideoEncoderStartupParams& params, const char* resourcesPath) {
  if (mStarted) {
    QOR_LOG_ERROR(kTag, "startup: Video Encoder already started.");
    return false;
  }
  if (resourcesPath == nullptr || resourcesPath[0] == 0) {
    QOR_LOG_ERROR(kTag, "startup: Internal resources path is empty.");
    return false;
  }
  if (!path_exists(resourcesPath) || !is_directory(resourcesPath)) {
    QOR_LOG_ERROR(kTag, "startup: Internal resources path does not exist or is not a directory: %s", resourcesPath);
    return false;
  }
  auto* cudaDevice = reinterpret_cast<backend::CudaDevice*>(static_cast<uintptr_t>(params.cudaDevice));
  if (cudaDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: No CUDA device was retained.");
    return false;
  }
  // NV12 needs even sizes; every byte count below (B = 4 bytes a pixel, the NV12 frame plus its header room)
  // is a 32-bit quantity, so sizes whose counts would wrap are refused here, before anything is made.
  const uint32_t width = params.frameWidth;
  const uint32_t height = params.frameHeight;
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    QOR_LOG_ERROR(kTag, "startup: Frame width and height must be even and non-zero: %ux%u.", width, height);
    return false;
  }
  const uint64_t bufferBytes = uint64_t(width) * height * 4;
  if (bufferBytes > UINT32_MAX) {
    QOR_LOG_ERROR(kTag, "startup: Frame size %ux%u is too large: its buffers would exceed 4 GiB.", width, height);
    return false;
  }
  if (params.gopSize == 0) {
    QOR_LOG_ERROR(kTag, "startup: gopSize must be at least 1.");
    return false;
  }
  // H.264's timing fields hold frame rates from 1 to 2^31 - 1 (the encode of any other rate cannot start).
  if (params.frameRate == 0 || params.frameRate > kMaxVideoFrameRate) {
    QOR_LOG_ERROR(kTag, "startup: frameRate must be between 1 and %u: %u.", kMaxVideoFrameRate, params.frameRate);
    return false;
  }
  mWidth = width;
  mHeight = height;

  if (!set_backend(EGraphicsBackend::Vulkan)) {
    QOR_ASSERT_MSG(false, "Failed to setup Vulkan API");
    return false;
  }
  mDevice = create_device(EDeviceSelection::Default, 0);
  if (mDevice == nullptr) {
    QOR_ASSERT_MSG(false, "Failed to create graphics device");
    release_all(true, false, false);
    return false;
  }
  Allocator* system = memory_globals::get_system_allocator();
  if (!Singleton<ShaderLibrary>::create(system)) {
    release_all(true, false, false);
    return false;
  }
  Singleton<ShaderLibrary>::get()->set_resources_path(resourcesPath);
  Singleton<ShaderLibrary>::get()->load();
  if (!start_asset_system(system, resourcesPath, mDevice, nullptr)) {
    QOR_LOG_ERROR(kTag, "startup: Failed to start the asset system.");
    release_all(true, true, false);
    return false;
  }
  mRendererResources = new_object<RendererResources>(system, system);
  if (mRendererResources == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: Failed to allocate the renderer resources.");
    release_all(true, true, true);
    return false;
  }
  mRendererResources->startup(mDevice, resourcesPath, uint2{mWidth, mHeight});

  mVideoProcessor = new_object<VideoProcessorServer>(system, system);
  const VideoProcessorDesc desc{params.frameWidth, params.frameHeight, params.bitrate, params.frameRate,
                                params.gopSize};
  if (mVideoProcessor == nullptr || !mVideoProcessor->startup(mDevice, desc)) {
    QOR_LOG_ERROR(kTag, "startup: Failed to startup video processor server.");
    release_all(true, true, true);
    return false;
  }

  const uint32_t bytes = uint32_t(bufferBytes);
  mInputBuffer = create_buffer(mDevice, bytes, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), nullptr);
  if (mInputBuffer != nullptr) {
    const NativeMemoryHandle handle = get_buffer_win32_handle(mInputBuffer);
    if (handle != kNullNativeMemoryHandle) {
      mInputMemory = backend::cu_import_external_memory(cudaDevice, handle, bytes);
      if (mInputMemory == nullptr) ::close(handle);  // a refused import leaves the descriptor with us
    }
  }
  mBitstreamCopyBuffer =
      create_buffer(mDevice, bytes, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), nullptr);
  mReadbackBuffer = create_buffer(mDevice, bytes, 4, EBufferType::Readback, 0, nullptr);
  if (mInputBuffer == nullptr || mInputMemory == nullptr || mBitstreamCopyBuffer == nullptr ||
      mReadbackBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: Failed to create the %s.",
                  mInputMemory == nullptr ? "frame buffer shared with CUDA" : "bitstream buffers");
    release_all(true, true, true);
    return false;
  }
  mStarted = true;
  return true;
}

bool GPUVideoEncoder::shutdown() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "shutdown: Video Encoder not started.");
    return false;
  }
  release_all(true, true, true);
  mStarted = false;
  return true;
}

uint32_t GPUVideoEncoder::encode_frame_srgb_to_cpu(uint64_t inputCudaPointer, void* output) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: Video Encoder not started.");
    return 0;
  }
  if (output == nullptr) {
    QOR_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The output pointer is null.");
    return 0;
  }
  const uint32_t frameBytes = mHeight * mWidth * 3;  // fits: start-up checked 4 bytes a pixel
  // A frame the copy did not deliver is not encoded: the shared buffer still holds the previous frame.
  if (!backend::cuda_mem_copy_to_ext_mem(static_cast<CUdeviceptr>(inputCudaPointer), mInputMemory, frameBytes, 0))
    return drop_frame("the CUDA copy of the input frame failed");
  const bool idr = mVideoProcessor->next_frame_is_idr();
  uint32_t bitstreamBytes = 0;
  mVideoProcessor->convert_buffer_and_encode(mInputBuffer, mBitstreamCopyBuffer, bitstreamBytes);

  if (bitstreamBytes == 0) return drop_frame("the encode reported no bitstream");

  LinearAllocator* scratch = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(scratch, true);
  Vector<uint8_t> header(scratch);
  const uint32_t headerBytes = idr ? mVideoProcessor->get_parameter_header(header) : 0;
  if (idr && headerBytes == 0) return drop_frame("the parameter sets of an IDR frame are missing");
  // The caller's buffer holds max_buffer_size bytes: a frame that would not fit is dropped whole.
  if (uint64_t(headerBytes) + bitstreamBytes > mVideoProcessor->max_output_size()) {
    QOR_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: %u header and %u bitstream bytes exceed the output size %u.",
                  headerBytes, bitstreamBytes, mVideoProcessor->max_output_size());
    return drop_frame("the frame does not fit the output");
  }

  CommandBuffer* cmd = mVideoProcessor->mConvertCommandBuffer;
  CommandQueue* queue = mVideoProcessor->mConvertQueue;
  begin_command_buffer(cmd);
  cmdb_acquire_buffer(cmd, mBitstreamCopyBuffer, EQueueType::VideoEncode, EQueueType::Graphics);
  cmdb_copy_buffer(cmd, mBitstreamCopyBuffer, 0, mReadbackBuffer, 0, bitstreamBytes);
  end_command_buffer(cmd);
  if (!submit_and_wait(queue, cmd)) return drop_frame("the bitstream read-back did not run");
  const void* mapped = map_buffer(mReadbackBuffer);
  if (mapped == nullptr) return drop_frame("the bitstream could not be read back");
  // Header and bitstream are written together, so a dropped frame leaves nothing at the output.
  uint8_t* out = static_cast<uint8_t*>(output);
  if (headerBytes != 0) std::memcpy(out, header.data(), headerBytes);
  std::memcpy(out + headerBytes, mapped, bitstreamBytes);
  unmap_buffer(mReadbackBuffer);
  return headerBytes + bitstreamBytes;
}

uint32_t GPUVideoEncoder::drop_frame(const char* why) {
  // The session has moved on to the next frame of its GOP, which would reference a picture the caller never
  // received (or come without the parameter sets): the stream restarts at the next frame with an IDR.
  QOR_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: Frame dropped: %s; the next frame is an IDR frame.", why);
  mVideoProcessor->force_next_frame_as_idr();
  return 0;
}

uint32_t GPUVideoEncoder::max_buffer_size() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "max_buffer_size: Video Encoder not started.");
    return 0;
  }
  return mVideoProcessor->max_output_size();
}

void GPUVideoEncoder::set_encoding_parameters(uint32_t bitrate, uint32_t frameRate) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "set_encoding_parameters: Video Encoder not started.");
    return;
  }
  if (frameRate == 0 || frameRate > kMaxVideoFrameRate) {
    QOR_LOG_ERROR(kTag, "set_encoding_parameters: frame_rate must be between 1 and %u: %u; nothing changed.",
                  kMaxVideoFrameRate, frameRate);
    return;
  }
  mVideoProcessor->set_bitrate(bitrate);
  mVideoProcessor->set_frame_rate(frameRate);
}

void GPUVideoEncoder::force_next_frame_as_idr() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "force_next_frame_as_idr: Video Encoder not started.");
    return;
  }
  mVideoProcessor->force_next_frame_as_idr();
}

bool GPUVideoEncoder::next_frame_is_idr() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "next_frame_is_idr: Video Encoder not started.");
    return false;
  }
  return mVideoProcessor->next_frame_is_idr();
}

}  // namespace qor
