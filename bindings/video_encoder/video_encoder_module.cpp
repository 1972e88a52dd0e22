// Module definition of qor_py_video_encoder: GPUVideoEncoder and VideoEncoderStartupParams, and the module
// start-up and shutdown behind GPUVideoEncoder.startup / shutdown (the engine run, the retained CUDA device,
// the resources folder beside the module). startup, shutdown and encode_frame_srgb_to_cpu release the
// interpreter lock around the native call; every other method and property keeps it. Integers convert as in
// every module (bindings::Integer: nanobind's range-checked conversion, text refused).
#include <nanobind/nanobind.h>

#include <cstdint>

#include "bindings/common/binding_conventions.h"
#include "bindings/common/module_runtime.h"
#include "bindings/video_encoder/gpu_video_encoder.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/str.h"
#include "gfx/cuda_interop.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qor {
namespace {
constexpr const char* kTag = "GPUVideoEncoder";

// Module state of a run: the CUDA ordinal in use and its retained device (0 and null outside a run).
uint32_t gCudaOrdinal = 0;
backend::CudaDevice* gCudaDevice = nullptr;
// The Python thread state that started the active run, and the encoder object whose start-up began it, held
// by a reference until the run ends (all under the interpreter lock). Shutdown through any encoder object ends
// the run's encoder: the engine state is module-wide, and an encoder left started past the end of its run
// would use objects whose allocator is gone.
uint64_t gStarterThreadState = 0;
PyObject* gRunEncoderObject = nullptr;
GPUVideoEncoder* gRunEncoder = nullptr;

// Without the interpreter lock. `params` is the caller's copy; its cudaDevice slot receives the retained device.
void encoder_startup(GPUVideoEncoder& encoder, VideoEncoderStartupParams params) {
  QOR_ASSERT(!PyGILState_Check());
  const uint64_t before = bindings::current_run();
  bindings::startup();  // refused, with the engine's report, while a run is active
  const uint64_t run = bindings::current_run();
  if (run == 0 || run == before) return;
  gCudaOrdinal = static_cast<uint32_t>(params.cudaDevice);
  gCudaDevice = backend::retain_cuda_device(gCudaOrdinal);
  params.cudaDevice = reinterpret_cast<uintptr_t>(gCudaDevice);
  if (gCudaDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: Failed to retain CUDA device %u.", gCudaOrdinal);
    return;
  }
  LinearAllocator* scratch = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(scratch);
  {
    String path(scratch);
    get_module_directory(path);
    path.append("/assets");
    encoder.startup(params, path.c_str());
  }
}

// Without the interpreter lock. A call without a run only reports that the encoder is not started.
void encoder_shutdown(GPUVideoEncoder& encoder, bool starterRuns) {
  QOR_ASSERT(!PyGILState_Check());
  if (!bindings::is_running()) {
    QOR_LOG_ERROR(kTag, "shutdown: Video Encoder not started.");
    return;
  }
  encoder.shutdown();
  if (gCudaDevice != nullptr) backend::release_cuda_device(gCudaDevice);
  gCudaDevice = nullptr;
  gCudaOrdinal = 0;
  bindings::shutdown(starterRuns);  // string cache, thread allocators, leak check, memory globals
}

}  // namespace
}  // namespace qor

namespace {
using U32 = qor::bindings::Integer<uint32_t>;
using U64 = qor::bindings::Integer<uint64_t>;
template <uint32_t qor::VideoEncoderStartupParams::*Field>
uint32_t get_u32(const qor::VideoEncoderStartupParams& p) {
  return p.*Field;
}
template <uint32_t qor::VideoEncoderStartupParams::*Field>
void set_u32(qor::VideoEncoderStartupParams& p, U32 value) {
  p.*Field = value.value;
}
}  // namespace

NB_MODULE(qor_py_video_encoder, m) {
  using qor::GPUVideoEncoder;
  using qor::VideoEncoderStartupParams;
  m.doc() =
      "Qor GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265 bitstreams via NVENC. Every "
      "call must come from the main thread: Python runs signal handlers only there, and it is the thread 'startup' "
      "registers with the SDK's allocators.";
  m.attr("__version__") = "0.1.5";
  qor::bindings::set_module_name("GPUVideoEncoder");

  nb::class_<GPUVideoEncoder>(m, "GPUVideoEncoder",
                              "GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on "
                              "the CPU.")
      .def(nb::init<>(), "Construct an uninitialized encoder; call 'startup' before use.")
      .def(
          "startup",
          [](GPUVideoEncoder& self, const VideoEncoderStartupParams& params) {
            const VideoEncoderStartupParams copy = params;
            const uint64_t before = qor::bindings::current_run();
            {
              nb::gil_scoped_release release;
              qor::encoder_startup(self, copy);
            }
            const uint64_t run = qor::bindings::current_run();
            if (run != 0 && run != before) {
              qor::gStarterThreadState = PyThreadState_GetID(PyThreadState_Get());
              nb::handle object = nb::find(&self);
              qor::gRunEncoderObject = object.ptr();
              Py_XINCREF(qor::gRunEncoderObject);
              qor::gRunEncoder = &self;
            }
          },
          "params"_a,
          "Initialize the encoder with the given VideoEncoderStartupParams, retain the requested CUDA device, and "
          "load shipped resources.")
      .def(
          "shutdown",
          [](GPUVideoEncoder& self) {
            const bool starterRuns = qor::bindings::is_running() &&
                                     qor::bindings::python_thread_state_exists(qor::gStarterThreadState);
            GPUVideoEncoder& target = qor::gRunEncoder != nullptr ? *qor::gRunEncoder : self;
            {
              nb::gil_scoped_release release;
              qor::encoder_shutdown(target, starterRuns);
            }
            if (!qor::bindings::is_running() && qor::gRunEncoder != nullptr) {
              qor::gRunEncoder = nullptr;
              Py_XDECREF(qor::gRunEncoderObject);
              qor::gRunEncoderObject = nullptr;
            }
          },
          "Release all encoder, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
      .def("max_buffer_size", &GPUVideoEncoder::max_buffer_size,
           "Return the size in bytes of the largest CPU output buffer the encoder may produce for a single frame.")
      .def(
          "set_encoding_parameters",
          [](GPUVideoEncoder& self, U32 bitrate, U32 frameRate) { self.set_encoding_parameters(bitrate, frameRate); },
          "bitrate"_a, "frame_rate"_a,
           "Update the target bitrate (bits per second) and frame rate of the encoder at runtime.")
      .def("force_next_frame_as_idr", &GPUVideoEncoder::force_next_frame_as_idr,
           "Force the next encoded frame to be an IDR (instantaneous decoder refresh) keyframe.")
      .def("next_frame_is_idr", &GPUVideoEncoder::next_frame_is_idr,
           "Return True if the next encoded frame will be an IDR frame (either scheduled by GOP or forced).")
      .def(
          "encode_frame_srgb_to_cpu",
          [](GPUVideoEncoder& self, U64 input, U64 output) -> uint32_t {
            nb::gil_scoped_release release;
            QOR_ASSERT(!PyGILState_Check());
            return self.encode_frame_srgb_to_cpu(input, reinterpret_cast<void*>(static_cast<uintptr_t>(output.value)));
          },
          "input_cuda_ptr"_a, "output_cpu_ptr"_a,
          "Encode one sRGB frame located at 'input_cuda_ptr' (CUDA device pointer) and write the bitstream to "
          "'output_cpu_ptr' (host pointer). Returns the number of bytes written.");

  nb::class_<VideoEncoderStartupParams>(m, "VideoEncoderStartupParams", "Parameters passed to GPUVideoEncoder.startup.")
      .def(nb::init<>(), "Construct VideoEncoderStartupParams with default values.")
      .def_prop_rw(
          "cudaDevice", [](const VideoEncoderStartupParams& p) { return p.cudaDevice; },
          [](VideoEncoderStartupParams& p, U32 ordinal) { p.cudaDevice = ordinal.value; },
          "Index of the CUDA device the encoder should use.")
      .def_prop_rw("frameWidth", get_u32<&VideoEncoderStartupParams::frameWidth>, set_u32<&VideoEncoderStartupParams::frameWidth>, "Encoded frame width in pixels.")
      .def_prop_rw("frameHeight", get_u32<&VideoEncoderStartupParams::frameHeight>, set_u32<&VideoEncoderStartupParams::frameHeight>, "Encoded frame height in pixels.")
      .def_prop_rw("bitrate", get_u32<&VideoEncoderStartupParams::bitrate>, set_u32<&VideoEncoderStartupParams::bitrate>, "Target bitrate in bits per second.")
      .def_prop_rw("frameRate", get_u32<&VideoEncoderStartupParams::frameRate>, set_u32<&VideoEncoderStartupParams::frameRate>, "Target frame rate in frames per second.")
      .def_prop_rw("gopSize", get_u32<&VideoEncoderStartupParams::gopSize>, set_u32<&VideoEncoderStartupParams::gopSize>,
              "Group-of-pictures size: number of frames between IDR keyframes.");
}
