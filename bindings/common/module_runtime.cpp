// startup / shutdown of a Python module and the run identifier that guards records owning engine arrays.
#include "bindings/common/module_runtime.h"

#include <cstdio>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qor::bindings {
namespace {
uint64_t gRun = 0;       // the active run, 0 when none
uint64_t gLastRun = 0;   // the last run started
const char* gModuleName = "Qor";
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
  if (!memory_globals::is_leak_free()) {
    char message[160];
    snprintf(message, sizeof(message), "%s: Memory leak detected.", gModuleName);
    QOR_ASSERT_MSG(false, message);
  }
  memory_globals::shutdown();
}

void set_module_name(const char* name) { gModuleName = name; }

bool is_running() { return gRun != 0; }
uint64_t current_run() { return gRun; }
Allocator* run_allocator() { return gRun != 0 ? memory_globals::get_system_allocator() : nullptr; }

}  // namespace qor::bindings
