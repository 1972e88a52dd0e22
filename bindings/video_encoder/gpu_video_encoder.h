// GPUVideoEncoder: the engine side of the encoder module. Between startup and shutdown it owns the graphics
// backend and device, the shader library singleton, the asset system, one RendererResources, the video
// processor and three buffers (the frame buffer shared with CUDA, the bitstream copy, the host read-back).
// Per frame: CUDA frame -> shared buffer -> NV12 -> H.264 -> caller's host memory, with the parameter sets
// first on IDR frames. Rules of use: the thread that started the engine run; a failed startup releases all it
// made (the encoder is then not started and shutdown reports only that).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"

namespace qor {

namespace backend {
struct CudaDevice;
struct CudaExternalMemory;
}  // namespace backend
class RendererResources;
class VideoProcessorServer;

struct VideoEncoderStartupParams {
  uint64_t cudaDevice = 0;  // the CUDA ordinal from Python; the retained CudaDevice handle inside start-up
  uint32_t frameWidth = 1920;
  uint32_t frameHeight = 1080;
  uint32_t bitrate = 40000000;
  uint32_t frameRate = 60;
  uint32_t gopSize = 60;
};

class GPUVideoEncoder {
 public:
  GPUVideoEncoder() = default;

  // `params.cudaDevice` holds the retained backend::CudaDevice. False (after an ERROR under
  // "GPUVideoEncoder") with nothing left allocated when any step fails.
  bool startup(const VideoEncoderStartupParams& params, const char* resourcesPath);
  bool shutdown();
  // Bytes written at `output` (which must hold max_buffer_size bytes); 0 when not started or when the frame
  // was dropped (nothing written; an ERROR, and the next frame is an IDR frame so the stream stays decodable):
  // the CUDA copy of the input failed, a GPU pass did not run, or the encode reported no usable bitstream.
  uint32_t encode_frame_srgb_to_cpu(uint64_t inputCudaPointer, void* output);
  uint32_t max_buffer_size();
  // A frame rate of 0 or above 2^31 - 1 is refused with an ERROR, and nothing changes.
  void set_encoding_parameters(uint32_t bitrate, uint32_t frameRate);
  void force_next_frame_as_idr();
  bool next_frame_is_idr();

  bool mStarted = false;
  uint32_t mWidth = 0xFFFFFFFFu;
  uint32_t mHeight = 0xFFFFFFFFu;
  GraphicsDevice* mDevice = nullptr;
  GraphicsBuffer* mInputBuffer = nullptr;
  backend::CudaExternalMemory* mInputMemory = nullptr;
  GraphicsBuffer* mBitstreamCopyBuffer = nullptr;
  GraphicsBuffer* mReadbackBuffer = nullptr;
  RendererResources* mRendererResources = nullptr;
  VideoProcessorServer* mVideoProcessor = nullptr;

 private:
  // Releases whatever start-up made, in reverse order; each handle only when set.
  void release_all(bool backendSet, bool shaderLibrary, bool assetSystem);
  // A frame that produced no usable output: logged, the next frame made an IDR frame; answers 0.
  uint32_t drop_frame(const char* why);
};

}  // namespace qor
