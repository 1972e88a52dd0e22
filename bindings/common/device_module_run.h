// The run lifecycle of a module whose engine object works on a retained CUDA device (the renderer's bridge,
// the video encoder): startup starts the engine run, retains the device and starts the object with the
// resources folder beside the module; shutdown through any object stops the run's object, releases the device
// and ends the run. The object whose startup began the run is kept alive by a reference until the run ends
// (the engine state is process-wide, and an object left started past its run would use objects whose
// allocator is gone); at interpreter exit that reference is dropped, so a script that ends without shutdown
// (an uncaught exception) leaves no instance behind for the binding library to report.
//
// Threading contract: a run belongs to the thread that started it. Every method of the module's object
// calls require_run_thread first: on any other thread it raises RuntimeError before anything runs. A second
// startup while a run exists (also one whose object failed to start) is refused with the module's message
// before any engine state is touched. All of it is under the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "bindings/common/binding_conventions.h"
#include "bindings/common/module_runtime.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/str.h"
#include "gfx/cuda_interop.h"

namespace qor::bindings {

// Engine: startup(Params&, const char* resourcesDir). Params: a uintptr_t cudaDevice that holds the CUDA
// ordinal and receives the retained device.
template <typename Engine, typename Params>
class DeviceModuleRun {
 public:
  // `tag` names the module in its reports, `notStarted` is the report of a shutdown without a run, and `stop`
  // ends the run's object (without the interpreter lock).
  constexpr DeviceModuleRun(const char* tag, const char* notStarted, void (*stop)(Engine&))
      : mTag(tag), mNotStarted(notStarted), mStop(stop) {}

  // The CUDA ordinal of the active run (0 outside a run) and its retained device (null outside a run, or
  // when the retain failed).
  uint32_t cuda_ordinal() const { return mCudaOrdinal; }
  backend::CudaDevice* cuda_device() const { return mCudaDevice; }

  // RuntimeError ("<module>: <method>() must be called on the thread that called startup().") when a run
  // exists, or is being started, on another thread. Calls outside a run pass (the object reports that it is
  // not started).
  void require_run_thread(const char* method) const {
    if (mOwnerThreadState == 0 || current_thread_state() == mOwnerThreadState) return;
    char message[200];
    std::snprintf(message, sizeof(message), "%s: %s() must be called on the thread that called startup().",
                  module_name(), method);
    throw std::runtime_error(message);
  }

  // Both with the interpreter lock, released around the engine calls.
  void startup(Engine& self, const Params& params) {
    require_run_thread("startup");
    if (mOwnerThreadState != 0 || is_running()) {
      QOR_LOG_ERROR(mTag, "startup: Refused: a run is active (its start-up may have failed); call shutdown() first.");
      return;
    }
    mOwnerThreadState = current_thread_state();  // other threads are refused from here on
    Params copy = params;
    const uint64_t before = current_run();
    {
      nb::gil_scoped_release release;
      start(self, copy);
    }
    const uint64_t run = current_run();
    if (run == 0 || run == before) {
      mOwnerThreadState = 0;
      return;
    }
    mRunObject = nb::find(&self).ptr();
    Py_XINCREF(mRunObject);
    mRunEngine = &self;
    register_exit_hook();
  }

  void shutdown(Engine& self) {
    // A starting thread that Python has finished with no longer counts: any thread may end its run.
    const bool ownerRuns = mOwnerThreadState != 0 && python_thread_state_exists(mOwnerThreadState);
    if (ownerRuns) require_run_thread("shutdown");
    Engine& target = mRunEngine != nullptr ? *mRunEngine : self;
    {
      nb::gil_scoped_release release;
      stop(target, ownerRuns);
    }
    if (!is_running()) {
      mOwnerThreadState = 0;
      drop_run_object();
    }
  }

 private:
  static uint64_t current_thread_state() { return PyThreadState_GetID(PyThreadState_Get()); }

  // The run's reference to its object goes; the object lives on while Python holds it.
  void drop_run_object() {
    mRunEngine = nullptr;
    PyObject* object = mRunObject;
    mRunObject = nullptr;
    Py_XDECREF(object);
  }

  // Once per process: at interpreter exit the run's reference is dropped (the run itself, never shut down,
  // keeps its engine resources until the process ends). A later shutdown ends the run through the object it
  // is called on.
  void register_exit_hook() {
    if (mExitHookRegistered) return;
    try {
      nb::module_::import_("atexit").attr("register")(nb::cpp_function([this]() { drop_run_object(); }));
      mExitHookRegistered = true;
    } catch (const nb::python_error& e) {
      QOR_LOG_WARNING(mTag, "startup: Could not register the exit hook: %s", e.what());
    }
  }

  // Without the interpreter lock; `params` is the binding's own copy.
  void start(Engine& engine, Params& params) {
    QOR_ASSERT(!PyGILState_Check());
    const uint64_t before = current_run();
    bindings::startup();  // memory globals, thread registration, string cache; refused during a run
    const uint64_t run = current_run();
    if (run == 0 || run == before) return;
    mCudaOrdinal = static_cast<uint32_t>(params.cudaDevice);
    mCudaDevice = backend::retain_cuda_device(mCudaOrdinal);
    params.cudaDevice = reinterpret_cast<uintptr_t>(mCudaDevice);
    if (mCudaDevice == nullptr) {
      QOR_LOG_ERROR(mTag, "startup: Failed to retain CUDA device %u.", mCudaOrdinal);
      return;  // the object never starts on a null device
    }
    LinearAllocator* scratch = memory_globals::get_thread_linear_allocator();
    LinearAllocatorScope scope(scratch);
    String path(scratch);
    get_module_directory(path);
    path.append("/assets");
    engine.startup(params, path.c_str());  // "" when the module folder is unknown
  }

  // Without the interpreter lock.
  void stop(Engine& engine, bool starterRuns) {
    QOR_ASSERT(!PyGILState_Check());
    if (!is_running()) {
      QOR_LOG_ERROR(mTag, "%s", mNotStarted);
      return;
    }
    mStop(engine);
    if (mCudaDevice != nullptr) backend::release_cuda_device(mCudaDevice);
    mCudaDevice = nullptr;
    mCudaOrdinal = 0;
    bindings::shutdown(starterRuns);  // string cache, thread allocators, leak check, memory globals
  }

  const char* mTag;
  const char* mNotStarted;
  void (*mStop)(Engine&);
  // The CUDA ordinal in use and its retained device (0 and null outside a run); the Python thread state that
  // started the run, or is starting it (0 when none; thread-state ids are never reused); the object whose
  // startup began it and its Python object (under the interpreter lock).
  uint32_t mCudaOrdinal = 0;
  backend::CudaDevice* mCudaDevice = nullptr;
  uint64_t mOwnerThreadState = 0;
  PyObject* mRunObject = nullptr;
  Engine* mRunEngine = nullptr;
  bool mExitHookRegistered = false;
};

}  // namespace qor::bindings
