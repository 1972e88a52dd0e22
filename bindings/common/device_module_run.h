// The run lifecycle of a module whose engine object works on a retained CUDA device (the renderer's bridge,
// the video encoder): startup starts the engine run, retains the device and starts the object with the
// resources folder beside the module; shutdown through any object stops the run's object, releases the device
// and ends the run. The object whose startup began the run is kept alive by a reference until the run ends
// (the engine state is process-wide, and an object left started past its run would use objects whose
// allocator is gone).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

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

  // The CUDA ordinal of the active run (0 outside a run).
  uint32_t cuda_ordinal() const { return mCudaOrdinal; }

  // Both with the interpreter lock, released around the engine calls.
  void startup(Engine& self, const Params& params) {
    Params copy = params;
    const uint64_t before = current_run();
    {
      nb::gil_scoped_release release;
      start(self, copy);
    }
    const uint64_t run = current_run();
    if (run != 0 && run != before) {
      mStarterThreadState = PyThreadState_GetID(PyThreadState_Get());
      mRunObject = nb::find(&self).ptr();
      Py_XINCREF(mRunObject);
      mRunEngine = &self;
    }
  }

  void shutdown(Engine& self) {
    const bool starterRuns = is_running() && python_thread_state_exists(mStarterThreadState);
    Engine& target = mRunEngine != nullptr ? *mRunEngine : self;
    {
      nb::gil_scoped_release release;
      stop(target, starterRuns);
    }
    if (!is_running() && mRunEngine != nullptr) {
      mRunEngine = nullptr;
      PyObject* object = mRunObject;
      mRunObject = nullptr;
      Py_XDECREF(object);
    }
  }

 private:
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
  // started the run; the object whose startup began it and its Python object (under the interpreter lock).
  uint32_t mCudaOrdinal = 0;
  backend::CudaDevice* mCudaDevice = nullptr;
  uint64_t mStarterThreadState = 0;
  PyObject* mRunObject = nullptr;
  Engine* mRunEngine = nullptr;
};

}  // namespace qor::bindings
