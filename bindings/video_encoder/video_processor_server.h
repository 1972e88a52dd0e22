// VideoProcessorServer: the encoder's per-frame GPU stage. A compute pass converts a packed sRGB frame (buffer)
// or an sRGB texture into NV12 (shaders nv12_from_buffer / nv12_from_texture), one copy moves both planes into
// the encode source texture, and the H.264 session encodes it into the bitstream buffer, which is copied out.
// Rules of use: one thread; startup creates everything once (or nothing, on failure: it releases what it made);
// each pass is submitted and waited for before the call returns, and a pass the GPU did not run (a refused
// submission or failed wait) fails the call with an ERROR, leaving the encoder's state where it was and the
// next frame an IDR frame; no allocation per frame. The encode source crosses from the graphics to the
// video-encode queue family with an ownership transfer (the conversion overwrites it whole, so it takes it back
// by discarding it), and the encode's output buffer is handed to the graphics family (whoever reads it there
// acquires it: cmdb_acquire_buffer, VideoEncode to Graphics).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"

namespace qor {

struct VideoProcessorDesc {
  uint32_t width;
  uint32_t height;
  uint32_t bitrate;    // bits per second
  uint32_t frameRate;  // frames per second
  uint32_t gopSize;    // frames from one IDR frame to the next
};

// The push-constant block of both conversion shaders: frame width and height, the rest unused.
struct Nv12Constants {
  uint32_t width;
  uint32_t height;
  uint32_t unused[14];
};
static_assert(sizeof(Nv12Constants) == 64, "the conversion shaders declare a 64-byte push-constant block");

// Binding names of the conversion shaders.
inline constexpr const char* kNv12InputBuffer = "_InputBuffer";
inline constexpr const char* kNv12InputTexture = "_InputTexture";
inline constexpr const char* kNv12Output = "_NV12BufferRW";

// Bytes of one NV12 frame, n + n / 2 with n = width x height, in 64-bit arithmetic.
inline uint64_t nv12_frame_bytes(uint32_t width, uint32_t height) {
  const uint64_t n = uint64_t(width) * height;
  return n + n / 2;
}
// Workgroups of the conversion: one 8 x 8 tile per group, partial tiles rounded up.
inline uint3 nv12_dispatch_size(uint32_t width, uint32_t height) {
  return uint3{uint32_t((uint64_t(width) + 7) / 8), uint32_t((uint64_t(height) + 7) / 8), 1};
}
// Room given to a parameter-set header beside one frame's bitstream.
inline constexpr uint32_t kParameterHeaderRoom = 4096;

// What the processor binds for its two shaders (checked against their reflection by a test).
ShaderInterfaceList video_processor_shader_interfaces();

class VideoProcessorServer {
 public:
  explicit VideoProcessorServer(Allocator* allocator);
  VideoProcessorServer(const VideoProcessorServer&) = delete;
  VideoProcessorServer& operator=(const VideoProcessorServer&) = delete;

  // False (nothing created) when the processor is already started, the device lacks H.264 encode, the sizes are not even and non-zero, one
  // frame's bytes do not fit 32 bits, gopSize is 0, or any queue, command buffer, pipeline, session or
  // resource cannot be made (then everything made so far is released, with an ERROR naming what failed).
  bool startup(GraphicsDevice* device, const VideoProcessorDesc& desc);
  void shutdown();

  // Converts the packed sRGB frame at the start of `input`, encodes it and copies the bitstream to the start
  // of `output`. Answers the bitstream bytes (also in `size`); 0 when the encode reported nothing or a pass did
  // not run. A texture input must have the encoder's size (0 and an ERROR otherwise).
  uint32_t convert_buffer_and_encode(GraphicsBuffer* input, GraphicsBuffer* output, uint32_t& size);
  uint32_t convert_texture_and_encode(Texture* input, GraphicsBuffer* output, uint32_t& size);
  uint32_t encode(GraphicsBuffer* output, uint32_t& size);
  // The conversion pass alone: the packed sRGB frame of `input` into the encode source texture.
  bool convert_buffer(GraphicsBuffer* input);

  // The session's parameter sets (SPS, PPS) into `header`; their byte count (0 when none).
  uint32_t get_parameter_header(Vector<uint8_t>& header);
  bool next_frame_is_idr();
  void force_next_frame_as_idr();
  void set_bitrate(uint32_t bitrate);
  void set_frame_rate(uint32_t frameRate);
  // S + 4096, S = nv12_size().
  uint32_t max_output_size() const { return nv12_size() + kParameterHeaderRoom; }
  uint32_t nv12_size() const { return uint32_t(nv12_frame_bytes(mWidth, mHeight)); }

  // A new session and its resources at the given rates (the next frame is an IDR frame); the new bitstream
  // buffer, or null (after an ERROR) when they could not be made.
  GraphicsBuffer* recreate_encoder(uint32_t bitrate, uint32_t frameRate);
  // Both pipelines again from the shader library; false when one cannot be made.
  bool reload_shaders();
  void release_pipelines();
  void release_resources();

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  uint32_t mWidth = 0xFFFFFFFFu;
  uint32_t mHeight = 0xFFFFFFFFu;
  uint32_t mGopSize = 0xFFFFFFFFu;
  CommandQueue* mConvertQueue = nullptr;
  CommandBuffer* mConvertCommandBuffer = nullptr;
  CommandQueue* mEncodeQueue = nullptr;
  CommandBuffer* mEncodeCommandBuffer = nullptr;
  ComputeShader* mTextureToNV12Shader = nullptr;
  ComputeShader* mBufferToNV12Shader = nullptr;
  VideoEncoder* mVideoEncoder = nullptr;
  GraphicsBuffer* mNV12Buffer = nullptr;
  Texture* mEncodeInTexture = nullptr;
  GraphicsBuffer* mBitstreamBuffer = nullptr;

 private:
  bool create_resources(uint32_t bitrate, uint32_t frameRate);
  bool convert(ComputeShader* shader, const char* inputName, GraphicsBuffer* inputBuffer, Texture* inputTexture);
};

// The queue of a type at `index`, or the family's last queue when the device has fewer queues; null when the
// device has none of that type.
CommandQueue* request_queue_or_last(GraphicsDevice* device, EQueueType type, uint32_t index);

}  // namespace qor
