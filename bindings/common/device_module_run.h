// The run lifecycle of a module whose engine object works on a retained CUDA device (the renderer's bridge,
// the video encoder): startup starts the engine run, retains the device and starts the object with the
// resources folder beside the module; shutdown through any object stops the run's object, releases the device
// and ends the run. The object whose startup began the run is kept alive by a reference until the run ends
// (the engine state is process-wide, and an object left started past its run would use objects whose
// allocator is gone), or until the module is torn down at interpreter exit, so a script that ends without
// shutdown (an uncaught exception) leaves no instance behind for the binding library to report, and exit
// handlers that run after the module's own (registered before startup) still reach the run.
//
// Threading contract: a run belongs to the process and the operating-system thread that started it. Every
// method of the module's object calls require_run_thread first: in a forked child, or on any other thread,
// it raises RuntimeError before anything runs. A native thread that enters Python again and again keeps its
// run. A second startup while a run exists (also one whose object failed to start) is refused with the
// module's message before any engine state is touched. Once the starting thread has ended, another thread may
// end the run: one shutdown at a time claims it, and a shutdown that finds the run claimed is answered as one
// without a run (the module's "not started" report). The thread that ends the run takes over the run's string
// cache from the ended thread. All of it is under the interpreter lock; engine calls release it through
// EngineCall.
//
// At interpreter exit (the module's exit hook, which runs before every exit handler registered before the
// first startup): engine calls still running on other threads finish, and those threads never take the
// interpreter lock back (the interpreter would end them by unwinding frames that may not be unwound; they
// wait for the process to end, and the binding library is told not to report what their frames hold as
// leaks); then the run's object stops its background work (the device's pipeline builds), so nothing of the
// engine runs while the process tears down. From then on a call that a thread other than the exiting one
// begins raises RuntimeError before anything runs (an exit handler may be waiting for that thread), and a run
// started at exit (on the exiting thread) starts no pipeline builder threads: nothing would stop them. The
// module's last exit handler (registered at import, so it runs after every handler registered later) gives the
// threads refused so far a moment to end, and from then on such a call parks its thread silently: nobody can wait
// for it any more, and a daemon thread still writing its error when the interpreter ends it aborts the process.
#pragma once

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bindings/common/binding_conventions.h"
#include "bindings/common/module_runtime.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/str.h"
#include "gfx/cuda_interop.h"
#include "gfx/graphics_api.h"

namespace qor::bindings {

// Engine: startup(Params&, const char* resourcesDir). Params: a uintptr_t cudaDevice that holds the CUDA
// ordinal and receives the retained device.
template <typename Engine, typename Params>
class DeviceModuleRun {
 public:
  // `tag` names the module in its reports, `notStarted` is the report of a shutdown without a run, `stop`
  // ends the run's object and `finishWork` stops its background threads for good (both without the
  // interpreter lock; the object stays usable after finishWork).
  DeviceModuleRun(const char* tag, const char* notStarted, void (*stop)(Engine&), void (*finishWork)(Engine&))
      : mTag(tag), mNotStarted(notStarted), mStop(stop), mFinishWork(finishWork) {}

  // The interpreter lock released for one engine call (in place of nanobind's gil_scoped_release). Once the
  // interpreter has begun to exit, a thread other than the exiting one never begins an engine call (RuntimeError,
  // with the lock held), and one whose call was in progress never takes the lock back: it waits for the process
  // to end.
  class EngineCall {
   public:
    explicit EngineCall(DeviceModuleRun& run) : mRun(run) {
      const bool enter = mRun.enter_call();
      if (!enter) mRun.refuse_at_exit(nullptr);
      mThreadState = PyEval_SaveThread();
    }
    ~EngineCall() {
      if (!mRun.may_return()) DeviceModuleRun::wait_for_process_end();
      PyEval_RestoreThread(mThreadState);
      mRun.mCalls.fetch_sub(1);
    }
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

   private:
    DeviceModuleRun& mRun;
    PyThreadState* mThreadState = nullptr;
  };
  EngineCall release_interpreter() { return EngineCall(*this); }

  // Stores the module's teardown guard in `module` (as _run_guard): when the interpreter clears the module at
  // exit, the run's reference to its object goes. Registers the module's last exit handler (see
  // after_exit_handlers), which runs after every exit handler registered once the module was imported.
  void bind_module(nb::module_& module) {
    module.attr("_run_guard") = nb::capsule(this, [](void* run) noexcept {
      static_cast<DeviceModuleRun*>(run)->drop_run_object();
    });
    try {
      nb::module_::import_("atexit").attr("register")(nb::cpp_function([this]() { after_exit_handlers(); }));
      mLastHandlerProcess = getpid();
    } catch (const nb::python_error& e) {
      QOR_LOG_WARNING(mTag, "Could not register the last exit handler: %s", e.what());
    }
  }

  // The CUDA ordinal of the active run (0 outside a run) and its retained device (null outside a run, or
  // when the retain failed).
  uint32_t cuda_ordinal() const { return mCudaOrdinal; }
  backend::CudaDevice* cuda_device() const { return mCudaDevice; }

  // RuntimeError when a run exists, or is being started, in another process (a forked child:
  // "<module>: <method>() was called in a forked child process; a run belongs to the process that called
  // startup().") or on another thread ("<module>: <method>() must be called on the thread that called
  // startup()."), and on any thread but the exiting one once the interpreter has begun to exit. Calls outside
  // a run pass (the object reports that it is not started).
  void require_run_thread(const char* method) {
    if (exiting_elsewhere()) refuse_at_exit(method);
    if (mOwnerThread == 0) return;
    require_run_process(method);
    if (current_thread_serial() != mOwnerThread) refuse_thread(method);
    mOwnerThreadState = current_thread_state();  // a native thread gets a new one each time it enters Python
  }

  // Both with the interpreter lock, released around the engine calls.
  void startup(Engine& self, const Params& params) {
    require_run_thread("startup");
    if (mOwnerThread != 0 || is_running()) {
      QOR_LOG_ERROR(mTag, "startup: Refused: a run is active (its start-up may have failed); call shutdown() first.");
      return;
    }
    register_exit_hook();
    mOwnerThread = current_thread_serial();  // other threads are refused from here on
    mOwnerThreadState = current_thread_state();
    mOwnerProcess = getpid();
    mRunEngine = &self;  // the exit hook finds the engine also while its start-up runs
    Params copy = params;
    const uint64_t before = current_run();
    {
      EngineCall call = release_interpreter();
      start(self, copy);
    }
    const uint64_t run = current_run();
    if (run == 0 || run == before) {
      mOwnerThread = 0;
      mRunEngine = nullptr;
      return;
    }
    mRunObject = nb::find(&self).ptr();
    Py_XINCREF(mRunObject);
  }

  void shutdown(Engine& self) {
    if (mOwnerThread != 0) require_run_process("shutdown");
    if (exiting_elsewhere()) refuse_at_exit("shutdown");
    // The shutdown claims the run before it lets the interpreter lock go. A claim is given up only to the
    // starting thread, and only while its holder still waits for that thread to end; a shutdown that finds the
    // run claimed otherwise is one without a run.
    const uint64_t thread = current_thread_serial();
    const bool owner = thread == mOwnerThread;
    if (mStopping || (mEndingThread != 0 && !owner)) {
      report_not_started();
      return;
    }
    mEndingThread = thread;
    // Another thread ends the run only once the starting thread has ended: at once refused while that thread is
    // in Python; a thread outside Python (finished, or a native thread between its calls) is given its moment
    // to end, without the interpreter lock. The starting thread may end the run itself meanwhile (and start
    // another): the claim is gone then, and the run it was asked to end has ended.
    if (mOwnerThread != 0 && !owner) {
      bool ended = false;
      if (!python_thread_state_exists(mOwnerThreadState)) {
        EngineCall call = release_interpreter();
        ended = starting_thread_has_ended();
      }
      if (mEndingThread != thread) {
        report_not_started();
        return;
      }
      if (!ended) {
        mEndingThread = 0;
        refuse_thread("shutdown");
      }
    }
    mStopping = true;
    Engine& target = mRunEngine != nullptr ? *mRunEngine : self;
    {
      EngineCall call = release_interpreter();
      if (mOwnerThread != 0 && !owner) take_over_run();  // the starting thread has ended
      stop(target);
    }
    mStopping = false;
    mEndingThread = 0;
    if (!is_running()) {
      mOwnerThread = 0;
      drop_run_object();
    }
  }

 private:
  static uint64_t current_thread_state() { return PyThreadState_GetID(PyThreadState_Get()); }

  [[noreturn]] static void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // A call that a thread other than the exiting one begins after the exit hook; with the interpreter lock. While
  // exit handlers may still wait for that thread, it raises RuntimeError ("<module>: <method>() was called while
  // the interpreter is exiting, on a thread other than the exiting one; ..."), so a handler that waits for it
  // ends. Once the module's last exit handler has run nobody can, and the thread would report the error while the
  // interpreter tears down (a daemon thread ended while it writes to stderr holds the stream's lock, and the
  // interpreter aborts the process when it cannot flush it): it gives the interpreter lock away and waits for the
  // process to end, as a call in progress at the hook does.
  [[noreturn]] void refuse_at_exit(const char* method) {
    if (mParkNewCalls.load()) park_for_good();
    if (mRefusedCount < kMaxRefusedThreads) mRefusedThreads[mRefusedCount++] = current_thread_state();
    char message[240];
    std::snprintf(message, sizeof(message),
                  "%s: %s%s was called while the interpreter is exiting, on a thread other than the exiting one; "
                  "only the exiting thread may use the module now.",
                  module_name(), method != nullptr ? method : "an engine call", method != nullptr ? "()" : "");
    throw std::runtime_error(message);
  }

  // With the interpreter lock, which the thread gives away for good; its frames keep their references, so the
  // binding library is told not to report them as leaks.
  [[noreturn]] void park_for_good() {
    nb::set_leak_warnings(false);
    const uint64_t state = current_thread_state();
    for (int i = 0; i < mRefusedCount; ++i)
      if (mRefusedThreads[i] == state) mRefusedThreads[i] = 0;  // refused before: parked now
    mParked.fetch_add(1);
    PyEval_SaveThread();
    wait_for_process_end();
  }

  // The module's last exit handler, on the exiting thread with the interpreter lock: from here on calls begun on
  // other threads park (refuse_at_exit). The threads refused before are given a moment (at most a second) to end
  // or park, so none of them is still writing its error when the interpreter tears down.
  void after_exit_handlers() {
    if (mLastHandlerProcess != getpid() || !mExiting.load()) return;
    mParkNewCalls.store(true);
    for (int waited = 0; waited < 1000 && refused_thread_runs(); ++waited) {
      nb::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // With the interpreter lock: a thread refused at exit still runs Python code.
  bool refused_thread_runs() const {
    for (int i = 0; i < mRefusedCount; ++i)
      if (mRefusedThreads[i] != 0 && python_thread_state_exists(mRefusedThreads[i])) return true;
    return false;
  }

  void report_not_started() const { QOR_LOG_ERROR(mTag, "%s", mNotStarted); }

  [[noreturn]] static void refuse_thread(const char* method) {
    char message[200];
    std::snprintf(message, sizeof(message), "%s: %s() must be called on the thread that called startup().",
                  module_name(), method);
    throw std::runtime_error(message);
  }

  // A forked child keeps the parent's run state but none of its threads (the device's builders, the driver's):
  // the run is the parent's alone.
  void require_run_process(const char* method) const {
    if (mOwnerProcess == getpid()) return;
    char message[200];
    std::snprintf(message, sizeof(message),
                  "%s: %s() was called in a forked child process; a run belongs to the process that called startup().",
                  module_name(), method);
    throw std::runtime_error(message);
  }

  // The run's reference to its object goes; the object lives on while Python holds it.
  void drop_run_object() {
    mRunEngine = nullptr;
    PyObject* object = mRunObject;
    mRunObject = nullptr;
    Py_XDECREF(object);
  }

  // EngineCall's count of the calls in progress. The exit hook raises mExiting, then waits for mCalls to reach
  // 0; a call adds itself, then looks at mExiting (and leaves again when it is up), so either the hook waits for
  // that call or the call sees the flag (sequentially consistent).
  bool enter_call() {
    mCalls.fetch_add(1);
    if (!exiting_elsewhere()) return true;
    mCalls.fetch_sub(1);
    return false;
  }
  // False (the call no longer counted, its thread counted as parked) when the interpreter is exiting on another
  // thread.
  bool may_return() {
    if (!exiting_elsewhere()) return true;
    mParked.fetch_add(1);
    mCalls.fetch_sub(1);
    return false;
  }
  bool exiting_elsewhere() const { return mExiting.load() && current_thread_serial() != mExitThread.load(); }

  // Once per process, before the first start-up: the exit hook, and the count of calls in progress set back to 0
  // in a forked child (the threads that made them are not there).
  void register_exit_hook() {
    if (mExitHookProcess == getpid()) return;
    try {
      nb::module_::import_("atexit").attr("register")(nb::cpp_function([this]() { at_exit(); }));
      mExitHookProcess = getpid();
    } catch (const nb::python_error& e) {
      QOR_LOG_WARNING(mTag, "startup: Could not register the exit hook: %s", e.what());
    }
    if (sForkTarget == nullptr) {
      sForkTarget = this;
      pthread_atfork(nullptr, nullptr, [] { sForkTarget->mCalls.store(0); });
    }
  }

  // With the interpreter lock, on the exiting thread. The run itself, never shut down, keeps its engine
  // resources until the process ends; a later shutdown through any object still ends it.
  void at_exit() {
    if (mExitHookProcess != getpid()) return;  // a forked child's copy of the parent's hook
    set_pipeline_builder_threads_allowed(false);  // a run started from here on builds on its own thread
    mExitThread.store(current_thread_serial());
    mExiting.store(true);
    {
      nb::gil_scoped_release release;  // the calls in progress may need the lock to return
      while (mCalls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every thread parked now was parked here, and its frames keep their references for good: no leak of the
    // bindings. So do the frames of a run's owner that is still in Python on another thread (a daemon thread,
    // which the interpreter ends where it stands, also inside the export's Python code). A claim of a parked
    // shutdown is given up (whatever it began has finished).
    const bool ownerInPython = mOwnerThread != 0 && mOwnerThread != current_thread_serial() &&
                               mOwnerProcess == getpid() && python_thread_state_exists(mOwnerThreadState);
    if (mParked.load() != 0 || ownerInPython) nb::set_leak_warnings(false);
    if (mEndingThread != current_thread_serial()) {
      mEndingThread = 0;
      mStopping = false;
    }
    if (mOwnerThread == 0 || mOwnerProcess != getpid() || mRunEngine == nullptr) return;
    nb::gil_scoped_release release;
    mFinishWork(*mRunEngine);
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

  // Without the interpreter lock; the caller has checked the thread.
  void stop(Engine& engine) {
    QOR_ASSERT(!PyGILState_Check());
    if (!is_running()) {
      QOR_LOG_ERROR(mTag, "%s", mNotStarted);
      return;
    }
    mStop(engine);
    if (mCudaDevice != nullptr) backend::release_cuda_device(mCudaDevice);
    mCudaDevice = nullptr;
    mCudaOrdinal = 0;
    bindings::shutdown();  // string cache, thread allocators, leak check, memory globals
  }

  const char* mTag;
  const char* mNotStarted;
  void (*mStop)(Engine&);
  void (*mFinishWork)(Engine&);
  // The CUDA ordinal in use and its retained device (0 and null outside a run); the thread (its serial
  // number, never reused) and process that started the run, or are starting it (0 when none), and the
  // starting thread's latest Python thread state; the object whose startup began it and its Python object
  // (under the interpreter lock).
  uint32_t mCudaOrdinal = 0;
  backend::CudaDevice* mCudaDevice = nullptr;
  uint64_t mOwnerThread = 0;
  uint64_t mOwnerThreadState = 0;
  pid_t mOwnerProcess = 0;
  PyObject* mRunObject = nullptr;
  Engine* mRunEngine = nullptr;
  // The thread whose shutdown has claimed the run (0 when none), and whether it is stopping the object (under
  // the interpreter lock).
  uint64_t mEndingThread = 0;
  bool mStopping = false;
  // The process that registered the exit hook (0 before the first startup); the engine calls in progress and the
  // threads parked at exit; set by the exit hook, with the thread it runs on.
  pid_t mExitHookProcess = 0;
  std::atomic<int> mCalls{0};
  std::atomic<int> mParked{0};
  // The process that registered the last exit handler; set once it has run (calls begun elsewhere then park);
  // the Python thread states of the threads refused at exit (0 once parked), under the interpreter lock.
  pid_t mLastHandlerProcess = 0;
  std::atomic<bool> mParkNewCalls{false};
  static constexpr int kMaxRefusedThreads = 16;
  uint64_t mRefusedThreads[kMaxRefusedThreads] = {};
  int mRefusedCount = 0;
  std::atomic<bool> mExiting{false};
  std::atomic<uint64_t> mExitThread{0};
  static inline DeviceModuleRun* sForkTarget = nullptr;
};

}  // namespace qor::bindings
