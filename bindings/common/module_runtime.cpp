// startup / shutdown of a Python module and the run identifier that guards records owning engine arrays.
// Starting and ending a run are serialised by one mutex (the modules that release the interpreter lock
// around them may be entered from two threads at once); the run state is read without it.
#include "bindings/common/module_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qor::bindings {
namespace {
std::mutex gRunMutex;                 // held for the whole of startup() and shutdown()
std::atomic<uint64_t> gRun{0};        // the active run, 0 when none
uint64_t gLastRun = 0;                // the last run started (under gRunMutex)
uint64_t gRunThread = 0;              // serial number of the thread that started the active run (under gRunMutex)
const char* gModuleName = "Qor";

// Logs "<module>: <what>" through the assertion path.
void report(const char* what) {
  char message[200];
  snprintf(message, sizeof(message), "%s: %s", gModuleName, what);
  QOR_ASSERT_MSG(false, message);
}
}  // namespace

void startup() {
  std::lock_guard<std::mutex> lock(gRunMutex);
  // init refuses (and reports "Memory Globals: Memory globals already initialized.") during a run.
  if (!memory_globals::init(ESystemAllocatorType::Track)) return;
  memory_globals::register_thread();
  Singleton<StringCache>::create(memory_globals::get_system_allocator());
  gRunThread = current_thread_serial();
  gRun.store(++gLastRun, std::memory_order_release);
}

void shutdown(bool startingThreadRuns) {
  std::lock_guard<std::mutex> lock(gRunMutex);
  if (gRun.load(std::memory_order_relaxed) == 0) {
    QOR_ASSERT_MSG(false, "Singleton not initialized.");
    return;
  }
  // The starting thread holds the run's thread allocators and alone can give them back. Once it has
  // ended (its allocators went back as it exited) any thread may end the run.
  const bool onStartingThread = current_thread_serial() == gRunThread;
  const bool startingThreadHolds = startingThreadRuns ? memory_globals::registered_thread_count() != 0
                                                      : !starting_thread_has_ended();
  if (!onStartingThread && startingThreadHolds) {
    report("shutdown() must be called on the thread that called startup().");
    return;
  }
  gRun.store(0, std::memory_order_release);
  Singleton<StringCache>::destroy();
  if (onStartingThread) memory_globals::unregister_thread();
  if (!memory_globals::is_leak_free()) report("Memory leak detected.");
  memory_globals::shutdown();
}

void take_over_run() {
  std::lock_guard<std::mutex> lock(gRunMutex);
  if (gRun.load(std::memory_order_relaxed) == 0 || current_thread_serial() == gRunThread) return;
  if (memory_globals::registered_thread_count() != 0) return;  // the starting thread still holds the run
  if (StringCache* cache = Singleton<StringCache>::try_get()) cache->hand_over_to_calling_thread();
}

// No thread holds the run's thread allocators any more: the starting thread has exited. A thread that its
// runtime already counts as finished may still be running its exit work, so it is given a moment.
bool starting_thread_has_ended() {
  for (int waited = 0; memory_globals::registered_thread_count() != 0; ++waited) {
    if (waited == 200) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void set_module_name(const char* name) { gModuleName = name; }
const char* module_name() { return gModuleName; }

bool is_running() { return gRun.load(std::memory_order_acquire) != 0; }
uint64_t current_run() { return gRun.load(std::memory_order_acquire); }
Allocator* run_allocator() { return is_running() ? memory_globals::get_system_allocator() : nullptr; }

}  // namespace qor::bindings
