// Module definition of qor_py_renderer: QorRenderer over GPUBridge, the bridge records, ERenderMode, EDebugView
// and kMainCameraIndex; QorRenderer.startup / shutdown over the shared device-module run (the engine run, the
// retained CUDA device, the resources folder beside the module, the run's thread) and the image export of
// render_frame (an (H, W, 3) uint8 torch tensor that owns a copy of the image, on the device the CUDA driver
// says the image is in; only the frame the call rendered, of the size and run it was rendered in, whatever a
// signal handler did since). torch is imported only when an image is exported. Every QorRenderer method refuses
// a thread other than the run's. GPU, CUDA and disk calls release the interpreter lock around the native
// call; the rest keep it.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "bindings/common/binding_conventions.h"
#include "bindings/common/device_module_run.h"
#include "bindings/renderer/gpu_bridge.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/cuda_interop.h"
#include "gfx/graphics_api.h"
#include "rendering/server/rendering_server.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qor {
namespace {
constexpr const char* kTag = "GPUBridge";

// The run's lifecycle; also names the CUDA ordinal exported images use. At exit the bridge's device finishes
// its pipeline builds.
bindings::DeviceModuleRun<GPUBridge, BridgeStartupParams> gRun(
    kTag, "shutdown: Bridge not started.",
    [](GPUBridge& bridge) {
      if (bridge.is_started()) bridge.shutdown();
    },
    [](GPUBridge& bridge) {
      if (bridge.server() != nullptr && bridge.server()->mDevice != nullptr)
        finish_pipeline_builds(bridge.server()->mDevice);
    });

// Why the bridge's output no longer holds `frame` of `run`, or null while it does. Between the render and the
// end of the export Python code runs (signal handlers, the tensor library's own code, finalizers and hooks inside
// it), and that code may have ended the run (its output buffer is gone) or rendered another frame into the output.
const char* frame_gone(const GPUBridge& bridge, const RenderedFrame& frame, uint64_t run) {
  if (bindings::current_run() != run) return "The run that rendered the frame ended before its image was exported";
  if (bridge.rendered_frame().number != frame.number || bridge.rendered_frame().address != frame.address)
    return "Another frame was rendered into the output before this one was exported";
  return nullptr;
}

// The same, with the export's ERROR when the frame is gone.
bool frame_is_current(const GPUBridge& bridge, const RenderedFrame& frame, uint64_t run) {
  const char* gone = frame_gone(bridge, frame, run);
  if (gone == nullptr) return true;
  QOR_LOG_ERROR(kTag, "render_frame: %s; no image.", gone);
  return false;
}

// The image of a frame in device memory, offered to a DLPack consumer: __dlpack__ notes the stream the consumer
// names (where it will read the image) and hands over a capsule of the bridge's output (no owner, no copy), as
// long as that output still holds the frame in its run, and raises BufferError otherwise, also for a consumer
// that kept the producer. From render_frame until _end the image holds the output (a shutdown meanwhile leaves
// it allocated until then) and keeps the renderer object alive.
struct DeviceImage {
  nb::object renderer;  // the QorRenderer, so the bridge lives as long as the image
  GPUBridge* bridge = nullptr;
  RenderedFrame frame;
  uint64_t run = 0;
  GPUBridge::OutputLease* lease = nullptr;  // null once the export has ended
  uint64_t stream = GPUBridge::kNoStream;   // as the consumer named it, once it asked for the capsule

  DeviceImage(nb::object owner, GPUBridge& self, const RenderedFrame& rendered, uint64_t runId)
      : renderer(std::move(owner)), bridge(&self), frame(rendered), run(runId), lease(self.hold_output()) {}
  ~DeviceImage() { GPUBridge::release_output(lease); }
  DeviceImage(const DeviceImage&) = delete;
  DeviceImage& operator=(const DeviceImage&) = delete;

  nb::object view() const {
    const size_t shape[3] = {frame.height, frame.width, 3};
    void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(frame.address));
    nb::ndarray<nb::array_api, uint8_t> array(address, 3, shape, nb::handle(), nullptr, nb::dtype<uint8_t>(),
                                              nb::device::cuda::value, int(gRun.cuda_ordinal()));
    return nb::cast(array, nb::rv_policy::reference);
  }
  // The export is over: the consumer's read is marked on its stream (the bridge's next copy waits for it) while
  // the run lives, and the output is let go (freed here when the run ended meanwhile). Later calls do nothing.
  void end() {
    if (lease == nullptr) return;
    if (bindings::current_run() == run && bridge->is_started()) bridge->output_read_on(stream);
    GPUBridge::OutputLease* held = lease;
    lease = nullptr;
    GPUBridge::release_output(held);
  }
};

// The CUDA stream a DLPack consumer names: None (no stream given) and 1 the legacy default stream, 2 the
// per-thread default stream, a larger value a stream handle; -1 (the consumer orders its reads itself) and
// anything else name none. 0, which the protocol does not allow, is the driver's legacy default stream.
uint64_t consumer_stream(nb::handle stream) {
  const uint64_t legacy = reinterpret_cast<uintptr_t>(CU_STREAM_LEGACY);
  if (stream.is_none()) return legacy;
  int64_t value = -1;
  if (!nb::try_cast<int64_t>(stream, value) || value < 0) return GPUBridge::kNoStream;
  return value == 0 ? legacy : static_cast<uint64_t>(value);
}

// What render_frame hands its Python half for `frame` (of `run`, the active run, still in the output): an image
// the tensor library takes through DLPack, or None with an ERROR. What the address holds is asked of the CUDA
// driver: device memory (a real GPU) gives a DeviceImage over the output, which the Python half imports and
// clones on the device; host memory (the CUDA driver stand-in) is copied here into memory of the C library, which
// the tensor takes over without a second copy (the tensor may outlive the engine run; torch's own clone runs on
// its thread pool and costs tens of milliseconds a frame on a busy machine where one memcpy costs well under
// one). The bridge's copy into the output has landed when render_frame returns. Nothing else is ever read on the
// host: an address the driver does not know (the output is the bridge's own CUDA allocation) or an answer it
// could not give is None with an ERROR. No Python code runs here.
nb::object export_image(GPUBridge& bridge, const RenderedFrame& frame, uint64_t run) {
  switch (backend::cuda_memory_type(gRun.cuda_device(), frame.address)) {
    case backend::CudaMemoryType::Device: {
      nb::object image = nb::cast(new DeviceImage(nb::find(&bridge), bridge, frame, run), nb::rv_policy::take_ownership);
      return image;
    }
    case backend::CudaMemoryType::Host: {
      const size_t shape[3] = {frame.height, frame.width, 3};
      const size_t bytes = size_t(frame.width) * frame.height * 3;
      void* copy = std::malloc(bytes != 0 ? bytes : 1);
      if (copy == nullptr) throw std::bad_alloc();
      std::memcpy(copy, reinterpret_cast<const void*>(static_cast<uintptr_t>(frame.address)), bytes);
      nb::capsule owner(copy, [](void* p) noexcept { std::free(p); });
      nb::ndarray<nb::array_api, uint8_t> image(copy, 3, shape, owner, nullptr, nb::dtype<uint8_t>(),
                                                nb::device::cpu::value, 0);
      return nb::cast(image, nb::rv_policy::automatic);
    }
    case backend::CudaMemoryType::Unregistered:
      QOR_LOG_ERROR(kTag, "render_frame: The CUDA driver does not know the image's address (the bridge's own CUDA "
                    "memory); no image.");
      return nb::none();
    case backend::CudaMemoryType::Unknown: break;
  }
  QOR_LOG_ERROR(kTag, "render_frame: The CUDA driver could not say what memory the image is in; no image.");
  return nb::none();
}

// render_frame's Python half. The conversion into a torch tensor runs torch's Python code, which may take the
// interpreter lock back while the interpreter exits; a daemon thread is then ended by unwinding its stack, which
// no native frame below that code may stop. So the native call returns first, and the conversion runs here with
// only Python frames below it. A device-memory image is imported, checked, cloned on the device (on the stream
// torch named) and checked again: code that ran inside the clone may have ended the run or rendered another
// frame, and then there is no image (None, one ERROR). The export ends whatever happens, so the next frame's copy
// waits for the clone's read, and an output held past a shutdown is freed.
constexpr const char* kRenderFramePython = R"(
import importlib

def _from_dlpack(image):
    try:
        return importlib.import_module("torch.utils.dlpack").from_dlpack(image)
    except Exception as e:
        raise TypeError(f"could not export nanobind::ndarray: {type(e).__name__}: {e}") from None

def render_frame(self, camera_index):
    image = self._render_frame(camera_index)
    if image is None:
        return None
    if type(image) is not _DeviceImage:
        return _from_dlpack(image)
    try:
        tensor = _from_dlpack(image)
        if not image._current():
            return None
        try:
            copy = tensor.clone()
        except Exception as e:
            raise RuntimeError(f"copying nanobind::ndarray failed: {type(e).__name__}: {e}") from None
        return copy if image._current() else None
    finally:
        image._end()
)";

}  // namespace
}  // namespace qor

namespace {
using U32 = qor::bindings::Integer<uint32_t>;
using U64 = qor::bindings::Integer<uint64_t>;
using Desc = qor::bindings::RunOwned<qor::BridgeUpdateDesc>;
}  // namespace

namespace qor::bindings {
template <>
struct RecordTraits<BridgeUpdateDesc> {
  using PythonType = RunOwned<BridgeUpdateDesc>;
  static void abandon_storage(BridgeUpdateDesc& desc) { abandon(desc.references); }
  static bool copy_is_complete(const BridgeUpdateDesc& copy, const BridgeUpdateDesc& source) {
    return copy.references.size() == source.references.size();
  }
  static void assign(BridgeUpdateDesc&, const BridgeUpdateDesc&) {}
};
}  // namespace qor::bindings

NB_MODULE(qor_py_renderer, m) {
  using namespace qor;
  namespace qb = qor::bindings;
  m.doc() =
      "Qor GPU renderer bindings: bridges a Vulkan scene to CUDA tensors for use from Python. Every call must come "
      "from the main thread: GLFW restricts window creation and event processing to it, Python runs signal "
      "handlers only there, and it is the thread 'startup' registers with the SDK's allocators.";
  m.attr("__version__") = "0.1.5";
  qb::set_module_name("QorRendererImplPy");
  qb::set_integer_text(qb::IntegerText::Converted);  // "3" reads as 3, as int() reads it
  gRun.bind_module(m);

  nb::class_<GPUBridge>(m, "QorRenderer",
                        "GPU rendering bridge. Owns a Vulkan rendering server and exposes CUDA-interop frame buffers "
                        "to Python.")
      .def(nb::init<>(), "Construct an uninitialized renderer; call 'startup' before use.")
      .def(
          "startup",
          [](GPUBridge& self, const BridgeStartupParams& params) { gRun.startup(self, params); },
          "params"_a,
          "Initialize the renderer with the given BridgeStartupParams, retain the requested CUDA device, and load "
          "shipped shader/asset resources.")
      .def(
          "shutdown",
          [](GPUBridge& self) { gRun.shutdown(self); },
          "Release all renderer, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
      .def(
          "load_scene_from_file",
          [](GPUBridge& self, const std::string& file_path) {
            gRun.require_run_thread("load_scene_from_file");
            const std::string path = qb::checked_path(file_path);
            auto call = gRun.release_interpreter();
            return self.load_scene_from_file(path.c_str());
          },
          "file_path"_a, "Load a scene file from disk into the renderer. Returns True on success.")
      .def(
          "update_scene",
          [](GPUBridge& self) {
            gRun.require_run_thread("update_scene");
            auto call = gRun.release_interpreter();
            return self.update_scene();
          },
          "Apply pending CPU-side scene edits to the GPU rendering state. Returns True on success.")
      .def(
          "unload_scene",
          [](GPUBridge& self) {
            gRun.require_run_thread("unload_scene");
            auto call = gRun.release_interpreter();
            return self.unload_scene();
          },
          "Unload the currently loaded scene and free its GPU resources.")
      .def(
          "allocate_scene_buffers",
          [](GPUBridge& self, const Desc& desc) {
            gRun.require_run_thread("allocate_scene_buffers");
            // The reference array of an ended run is never read (a desc made outside any run holds none).
            if (desc.run != 0) qb::require_run(desc.run);
            auto call = gRun.release_interpreter();
            return self.allocate_scene_buffers(desc);
          },
          "desc"_a,
          "Allocate the GPU buffers needed to drive the scene from Python according to the given BridgeUpdateDesc.")
      .def(
          "update_scene_buffers",
          [](GPUBridge& self, const BridgeUpdateData& data) {
            gRun.require_run_thread("update_scene_buffers");
            auto call = gRun.release_interpreter();
            return self.update_scene_buffers(data);
          },
          "data"_a, "Update the GPU scene buffers from CUDA pointers carried by a BridgeUpdateData.")
      .def("set_deform_entity_active_triangles",
           [](GPUBridge& self, U32 deformIdx, U32 count) {
             gRun.require_run_thread("set_deform_entity_active_triangles");
             return self.set_deform_entity_active_triangles(deformIdx, count);
           })
      .def(
          "update",
          [](GPUBridge& self) {
            gRun.require_run_thread("update");
            auto call = gRun.release_interpreter();
            QOR_ASSERT(!PyGILState_Check());
            return self.update();
          },
          "Advance per-frame renderer bookkeeping. Call once per frame before 'render_frame'.")
      .def(
          "_render_frame",
          [](GPUBridge& self, U32 camera_index) -> nb::object {
            gRun.require_run_thread("render_frame");
            // The run, the buffer and the size are those of the render: whatever Python code runs afterwards,
            // the export reads only the frame rendered here, or nothing.
            const uint64_t run = qb::current_run();
            RenderedFrame frame;
            {
              auto call = gRun.release_interpreter();
              QOR_ASSERT(!PyGILState_Check());
              if (self.render_frame(camera_index) != 0) frame = self.rendered_frame();
            }
            if (PyErr_CheckSignals() != 0) throw nb::python_error();  // a handler that raised
            if (frame.address == 0 || camera_index.value == kMainCameraIndex) return nb::none();
            if (!frame_is_current(self, frame, run)) return nb::none();
            return export_image(self, frame, run);
          },
          "camera_index"_a, "The native half of render_frame: renders, and hands the image over for its export.")
      .def(
          "trace_ray",
          [](GPUBridge& self, const float3& origin, const float3& direction, const float2& range, float3& position_ws,
             SceneReference& scene_ref) {
            gRun.require_run_thread("trace_ray");
            auto call = gRun.release_interpreter();
            return self.trace_ray(origin, direction, range, position_ws, scene_ref);
          },
          "origin"_a, "direction"_a, "range"_a, "position_ws"_a, "scene_ref"_a,
          "Trace a ray against the scene. On hit, fills 'position_ws' with the world-space hit position and "
          "'scene_ref' with the hit object reference.")
      .def(
          "pick_pixel",
          [](GPUBridge& self, U32 camera_index, const uint2& pixel, float3& position_ws, SceneReference& scene_ref) {
            gRun.require_run_thread("pick_pixel");
            auto call = gRun.release_interpreter();
            return self.pick_pixel(camera_index, pixel, position_ws, scene_ref);
          },
          "camera_index"_a, "pixel"_a, "position_ws"_a, "scene_ref"_a,
          "Pick the scene object visible under 'pixel' from the given camera. Fills 'position_ws' and 'scene_ref' on "
          "success.")
      .def(
          "set_env_map",
          [](GPUBridge& self, U32 env_map_index) {
            gRun.require_run_thread("set_env_map");
            return self.set_env_map(env_map_index);
          },
          "env_map_index"_a, "Select the active environment map by index in the scene's environment map array.");

  nb::class_<DeviceImage>(m, "_DeviceImage",
                          "An image render_frame exports from device memory, offered to torch's DLPack import while "
                          "its frame is the one in the renderer's output.")
      .def("__dlpack__",
           [](DeviceImage& self, nb::kwargs kwargs) {
             gRun.require_run_thread("__dlpack__");
             if (const char* gone = frame_gone(*self.bridge, self.frame, self.run))
               throw nb::buffer_error((std::string(gone) + "; the image cannot be exported.").c_str());
             nb::object stream = nb::none();
             if (kwargs.contains("stream")) {
               stream = kwargs["stream"];
               PyDict_DelItemString(kwargs.ptr(), "stream");
             }
             self.stream = consumer_stream(stream);
             return self.view().attr("__dlpack__")(**kwargs);
           })
      .def("__dlpack_device__",
           [](DeviceImage&) { return nb::make_tuple(int(nb::device::cuda::value), int(gRun.cuda_ordinal())); })
      .def("_current",
           [](DeviceImage& self) {
             gRun.require_run_thread("render_frame");
             return frame_is_current(*self.bridge, self.frame, self.run);
           })
      .def("_end", [](DeviceImage& self) {
        gRun.require_run_thread("render_frame");
        self.end();
      });

  // render_frame is Python code of this module over _render_frame (see kRenderFramePython).
  {
    nb::dict scope;
    scope["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    scope["__name__"] = m.attr("__name__");
    scope["_DeviceImage"] = m.attr("_DeviceImage");
    nb::object ran = nb::steal(PyRun_String(kRenderFramePython, Py_file_input, scope.ptr(), scope.ptr()));
    if (!ran.is_valid()) throw nb::python_error();
    nb::object function = scope["render_frame"];
    function.attr("__doc__") =
        "render_frame(self, camera_index: int) -> object\n\n"
        "Render the scene from the given camera. For non-main cameras returns the color buffer as an (H, W, 3) "
        "uint8 CUDA tensor (DLPack); for the main camera returns None.";
    function.attr("__qualname__") = "QorRenderer.render_frame";
    m.attr("QorRenderer").attr("render_frame") = function;
  }

  nb::class_<SceneReference> sceneRef(m, "SceneReference",
                                      "Reference to a specific node inside a loaded scene by target UUID and node name.");
  sceneRef.def(nb::init<>(), "Construct an empty scene reference.");
  qb::def_value(sceneRef, "targetUUID", &SceneReference::targetUUID, "UUID of the referenced asset.");
  qb::def_text(sceneRef, "nodeName", &SceneReference::nodeName, "Name of the referenced node within the target asset.");

  nb::class_<Desc> desc(m, "BridgeUpdateDesc",
                        "Describes the GPU buffers the renderer must allocate to be driven from Python (counts of "
                        "cameras, geometry, references).");
  desc.def(
      "__init__",
      [](Desc* self) {
        // The system allocator of the active run; outside a run the memory globals report their absence and the
        // record gets no allocator (its reference array then refuses to grow).
        new (self) Desc(memory_globals::get_system_allocator());
      },
      "Construct an empty BridgeUpdateDesc using the SDK's default allocator.");
  qb::def_value(desc, "numRigidGeom", &BridgeUpdateDesc::numRigidGeom, "Number of rigid-body geometry instances driven from Python.");
  qb::def_array(desc, "reference", &BridgeUpdateDesc::references,
                {"Return the reference at the given index. A SceneReference identifies which node in the loaded scene "
                 "each rigid geometry slot drives.",
                 "Replace the reference at the given index. A SceneReference identifies which node in the loaded scene "
                 "each rigid geometry slot drives.",
                 "Resize the reference array to the given length.", "Return the number of reference entries."},
                qb::IndexCheck::BeforeRun);  // an empty array (every array outside a run) refuses any index
  qb::def_value(desc, "numCameras", &BridgeUpdateDesc::numCameras, "Number of cameras driven from Python.");
  qb::def_value(desc, "numDeformVertices", &BridgeUpdateDesc::numDeformVertices,
                "Total number of deformable mesh vertices across all deformable objects.");
  qb::def_value(desc, "numDeformTriangles", &BridgeUpdateDesc::numDeformTriangles,
                "Total number of deformable mesh triangles across all deformable objects.");
  qb::def_value(desc, "numDeformObjects", &BridgeUpdateDesc::numDeformObjects, "Number of deformable mesh objects driven from Python.");

  nb::class_<BridgeUpdateData> data(m, "BridgeUpdateData",
                                    "Per-frame update payload: CUDA device pointers (as uint64) and counts that the "
                                    "renderer reads to refresh GPU scene state.");
  data.def(nb::init<>(), "Construct a zero-initialized BridgeUpdateData.");
  qb::def_value(data, "camPosPtr", &BridgeUpdateData::camPosPtr, "CUDA device pointer to camera position array (float3 per camera).");
  qb::def_value(data, "camRotPtr", &BridgeUpdateData::camRotPtr,
                "CUDA device pointer to camera rotation array (quaternion per camera).");
  qb::def_value(data, "numCameras", &BridgeUpdateData::numCameras, "Number of cameras referenced by 'camPosPtr' / 'camRotPtr'.");
  qb::def_value(data, "numRigidGeom", &BridgeUpdateData::numRigidGeom, "Number of rigid geometry transforms in the rigid pointers.");
  qb::def_value(data, "rigidGeomPosPtr", &BridgeUpdateData::rigidGeomPosPtr,
                "CUDA device pointer to rigid geometry positions (float3 per rigid).");
  qb::def_value(data, "rigidGeomRotPtr", &BridgeUpdateData::rigidGeomRotPtr,
                "CUDA device pointer to rigid geometry rotations (quaternion per rigid).");
  qb::def_value(data, "deformVertexPosPtr", &BridgeUpdateData::deformVertexPosPtr,
                "CUDA device pointer to packed deformable vertex positions (float3 per vertex).");
  qb::def_value(data, "deformVertexUVsPtr", &BridgeUpdateData::deformVertexUVsPtr,
                "CUDA device pointer to packed deformable vertex UVs (float2 per vertex).");
  qb::def_value(data, "deformTriangleIndicesPtr", &BridgeUpdateData::deformTriangleIndicesPtr,
                "CUDA device pointer to packed deformable triangle indices (uint3 per triangle).");
  qb::def_value(data, "numDeformVertices", &BridgeUpdateData::numDeformVertices,
                "Total number of deformable vertices in the packed buffer.");
  qb::def_value(data, "numDeformTriangles", &BridgeUpdateData::numDeformTriangles,
                "Total number of deformable triangles in the packed buffer.");
  qb::def_value(data, "numDeformObjects", &BridgeUpdateData::numDeformObjects,
                "Number of deformable objects whose data is packed in the buffers.");

  qb::def_enum<ERenderMode>(m, "ERenderMode", "Renderer execution mode.",
                            {{"Forward", ERenderMode::Forward, "Rasterized forward renderer."},
                             {"FastPathTracer", ERenderMode::FastPathTracer, "Real-time biased path tracer."},
                             {"RefPathTracer", ERenderMode::RefPathTracer, "Offline reference path tracer."},
                             {"Debug", ERenderMode::Debug, "Debug visualization mode (see EDebugView)."},
                             {"Count", ERenderMode::Count, "Sentinel value; not a valid render mode."}},
                            qb::ExportMembers::No);
  qb::def_enum<EDebugView>(m, "EDebugView", "Channel visualized when ERenderMode.Debug is active.",
                           {{"Meshlet", EDebugView::Meshlet, "Per-meshlet color."},
                            {"Triangle", EDebugView::Triangle, "Per-triangle color."},
                            {"UVChecker", EDebugView::UVChecker, "UV checker pattern."},
                            {"Albedo", EDebugView::Albedo, "Material albedo."},
                            {"Alpha", EDebugView::Alpha, "Material alpha channel."},
                            {"Cutoff", EDebugView::Cutoff, "Alpha cutoff test result."},
                            {"GeoNormalWS", EDebugView::GeoNormalWS, "Geometric normal, world space."},
                            {"InvGeoNormalWS", EDebugView::InvGeoNormalWS, "Inverted geometric normal, world space."},
                            {"GeoTangentWS", EDebugView::GeoTangentWS, "Geometric tangent, world space."},
                            {"NormalWS", EDebugView::NormalWS, "Shading normal, world space."},
                            {"NormalTS", EDebugView::NormalTS, "Shading normal, tangent space."},
                            {"AO", EDebugView::AO, "Ambient occlusion channel of the ARM texture."},
                            {"Roughness", EDebugView::Roughness, "Roughness channel of the ARM texture."},
                            {"Metalness", EDebugView::Metalness, "Metalness channel of the ARM texture."},
                            {"VertexColor", EDebugView::VertexColor, "Per-vertex color attribute."},
                            {"Count", EDebugView::Count, "Sentinel value; not a valid debug view."}},
                           qb::ExportMembers::No);

  nb::class_<BridgeStartupParams> params(m, "BridgeStartupParams", "Parameters passed to QorRenderer.startup.");
  params.def(nb::init<>(), "Construct BridgeStartupParams with default values.");
  params.def_prop_rw(
      "cudaDevice", [](const BridgeStartupParams& p) { return p.cudaDevice; },
      [](BridgeStartupParams& p, U32 ordinal) { p.cudaDevice = ordinal.value; },
      "Index of the CUDA device the renderer should use.");
  qb::def_value(params, "maxViewportWidth", &BridgeStartupParams::maxViewportWidth, "Maximum supported viewport width in pixels.");
  qb::def_value(params, "maxViewportHeight", &BridgeStartupParams::maxViewportHeight,
                "Maximum supported viewport height in pixels.");
  params.def_rw("renderMode", &BridgeStartupParams::renderMode, "Initial render mode.");
  params.def_rw("debugView", &BridgeStartupParams::debugView, "Initial debug view when 'renderMode' is Debug.");
  params.def_prop_rw(
      "openWindow", [](const BridgeStartupParams& p) { return p.openWindow != 0; },
      [](BridgeStartupParams& p, bool open) { p.openWindow = open ? 1 : 0; },
      "If True, open a native window for the renderer (off-screen otherwise).");

  m.attr("kMainCameraIndex") = nb::int_(kMainCameraIndex);
}
