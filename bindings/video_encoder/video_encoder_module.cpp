// Module definition of qor_py_video_encoder: GPUVideoEncoder and VideoEncoderStartupParams;
// GPUVideoEncoder.startup / shutdown over the shared device-module run (the engine run, the retained CUDA device,
// the resources folder beside the module, the run's process and thread: every method refuses a forked child and
// another thread). startup, shutdown and encode_frame_srgb_to_cpu release the interpreter lock around the native
// call; every other method and property keeps it. Integers convert as nanobind's unsigned conversion does
// (bindings::Integer with text converted: "3" is 3). The output of an encode is written on the host, so an output
// address the CUDA driver says is device memory is refused.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "bindings/common/binding_conventions.h"
#include "bindings/common/device_module_run.h"
#include "bindings/video_encoder/gpu_video_encoder.h"
#include "core/log.h"
#include "gfx/cuda_interop.h"
#include "gfx/graphics_api.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qor {
namespace {
constexpr const char* kTag = "GPUVideoEncoder";

// The run's lifecycle. At exit the encoder's device finishes its pipeline builds.
bindings::DeviceModuleRun<GPUVideoEncoder, VideoEncoderStartupParams> gRun(
    kTag, "shutdown: Video Encoder not started.", [](GPUVideoEncoder& encoder) { encoder.shutdown(); },
    [](GPUVideoEncoder& encoder) {
      if (encoder.mDevice != nullptr) finish_pipeline_builds(encoder.mDevice);
    });

// The encode writes its output on the host: an address the CUDA driver says is device memory (or cannot
// place) is refused with an ERROR before anything is encoded. Host memory, registered or not, is written.
bool output_is_host_memory(uint64_t output) {
  const backend::CudaMemoryType type = backend::cuda_memory_type(gRun.cuda_device(), output);
  if (type == backend::CudaMemoryType::Host || type == backend::CudaMemoryType::Unregistered) return true;
  QOR_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The output pointer is not host memory (%s); nothing was encoded.",
                type == backend::CudaMemoryType::Device ? "the CUDA driver reports device memory"
                                                        : "the CUDA driver could not place it");
  return false;
}

}  // namespace
}  // namespace qor

namespace {
using U32 = qor::bindings::Integer<uint32_t>;
using U64 = qor::bindings::Integer<uint64_t>;
}  // namespace

NB_MODULE(qor_py_video_encoder, m) {
  using qor::GPUVideoEncoder;
  using qor::VideoEncoderStartupParams;
  m.doc() =
      "Qor GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265 bitstreams via NVENC. Every "
      "call must come from the main thread: Python runs signal handlers only there, and it is the thread 'startup' "
      "registers with the SDK's allocators.";
  m.attr("__version__") = "0.1.5";
  namespace qb = qor::bindings;
  qb::set_module_name("GPUVideoEncoder");
  qb::set_integer_text(qb::IntegerText::Converted);  // "3" reads as 3, as int() reads it
  qor::gRun.bind_module(m);

  nb::class_<GPUVideoEncoder>(m, "GPUVideoEncoder",
                              "GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on "
                              "the CPU.")
      .def(nb::init<>(), "Construct an uninitialized encoder; call 'startup' before use.")
      .def(
          "startup",
          [](GPUVideoEncoder& self, const VideoEncoderStartupParams& params) { qor::gRun.startup(self, params); },
          "params"_a,
          "Initialize the encoder with the given VideoEncoderStartupParams, retain the requested CUDA device, and "
          "load shipped resources.")
      .def(
          "shutdown",
          [](GPUVideoEncoder& self) { qor::gRun.shutdown(self); },
          "Release all encoder, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
      .def(
          "max_buffer_size",
          [](GPUVideoEncoder& self) {
            qor::gRun.require_run_thread("max_buffer_size");
            return self.max_buffer_size();
          },
          "Return the size in bytes of the largest CPU output buffer the encoder may produce for a single frame.")
      .def(
          "set_encoding_parameters",
          [](GPUVideoEncoder& self, U32 bitrate, U32 frameRate) {
            qor::gRun.require_run_thread("set_encoding_parameters");
            self.set_encoding_parameters(bitrate, frameRate);
          },
          "bitrate"_a, "frame_rate"_a,
           "Update the target bitrate (bits per second) and frame rate of the encoder at runtime.")
      .def(
          "force_next_frame_as_idr",
          [](GPUVideoEncoder& self) {
            qor::gRun.require_run_thread("force_next_frame_as_idr");
            self.force_next_frame_as_idr();
          },
          "Force the next encoded frame to be an IDR (instantaneous decoder refresh) keyframe.")
      .def(
          "next_frame_is_idr",
          [](GPUVideoEncoder& self) {
            qor::gRun.require_run_thread("next_frame_is_idr");
            return self.next_frame_is_idr();
          },
          "Return True if the next encoded frame will be an IDR frame (either scheduled by GOP or forced).")
      .def(
          "encode_frame_srgb_to_cpu",
          [](GPUVideoEncoder& self, U64 input, U64 output) -> uint32_t {
            qor::gRun.require_run_thread("encode_frame_srgb_to_cpu");
            auto call = qor::gRun.release_interpreter();
            QOR_ASSERT(!PyGILState_Check());
            if (self.mStarted && output.value != 0 && !qor::output_is_host_memory(output)) return 0;
            return self.encode_frame_srgb_to_cpu(input, reinterpret_cast<void*>(static_cast<uintptr_t>(output.value)));
          },
          "input_cuda_ptr"_a, "output_cpu_ptr"_a,
          "Encode one sRGB frame located at 'input_cuda_ptr' (CUDA device pointer) and write the bitstream to "
          "'output_cpu_ptr' (host pointer). Returns the number of bytes written.");

  nb::class_<VideoEncoderStartupParams> params(m, "VideoEncoderStartupParams",
                                               "Parameters passed to GPUVideoEncoder.startup.");
  params.def(nb::init<>(), "Construct VideoEncoderStartupParams with default values.");
  params.def_prop_rw(
      "cudaDevice", [](const VideoEncoderStartupParams& p) { return p.cudaDevice; },
      [](VideoEncoderStartupParams& p, U32 ordinal) { p.cudaDevice = ordinal.value; },
      "Index of the CUDA device the encoder should use.");
  qb::def_value(params, "frameWidth", &VideoEncoderStartupParams::frameWidth, "Encoded frame width in pixels.");
  qb::def_value(params, "frameHeight", &VideoEncoderStartupParams::frameHeight, "Encoded frame height in pixels.");
  qb::def_value(params, "bitrate", &VideoEncoderStartupParams::bitrate, "Target bitrate in bits per second.");
  qb::def_value(params, "frameRate", &VideoEncoderStartupParams::frameRate, "Target frame rate in frames per second.");
  qb::def_value(params, "gopSize", &VideoEncoderStartupParams::gopSize,
                "Group-of-pictures size: number of frames between IDR keyframes.");
}
