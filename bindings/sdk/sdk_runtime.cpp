// startup / shutdown of the SDK module and the run identifier that guards records owning engine arrays.
#include "bindings/sdk/sdk_runtime.h"

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qor::sdk {
namespace {
uint64_t gRun = 0;       // the active run, 0 when none
uint64_t gLastRun = 0;   // the last run started
}  // namespace

void startup() {
  // init refuses (and reports "Memory Globals: Memory globals already initialized.") during a run.
  if (!memory_globals::init(ESystemAllocatorType::Track)) return;
  memory_globals::register_thread();
  Singleton<StringCache>::create(memory_globals::get_system_allocator());
  gRun = ++gLastRun;
}

void shutdown() {
  if (gRun == 0) {
    QOR_ASSERT_MSG(false, "Singleton not initialized.");
    return;
  }
  gRun = 0;
  Singleton<StringCache>::destroy();
  memory_globals::unregister_thread();
  if (!memory_globals::is_leak_free()) QOR_ASSERT_MSG(false, "Qor Python SDK: Memory leak detected.");
  memory_globals::shutdown();
}

bool is_running() { return gRun != 0; }
uint64_t current_run() { return gRun; }
Allocator* run_allocator() { return gRun != 0 ? memory_globals::get_system_allocator() : nullptr; }

}  // namespace qor::sdk
