// A Python module's run state, shared by the three modules (each links its own copy). A run is the time from
// a successful startup() to its shutdown(); each run has its own system allocator and string cache. Records
// that own engine arrays remember the run that allocated their storage and free it only while that run
// lasts: storage of an ended run is abandoned (its allocator no longer exists), never returned to a deleted
// allocator.
#pragma once

#include <cstdint>

#include "core/allocator.h"

namespace qor::bindings {

// Starts a run: memory globals with the tracking allocator, the calling thread's allocators, the string
// cache. Refused (with the engine's report) while a run is active, whichever thread started it.
void startup();
// The module's name, used in the leak report of shutdown() ("<name>: Memory leak detected.").
void set_module_name(const char* name);
const char* module_name();
// Ends the run: string cache, thread allocators, leak check, memory globals. Refused without a run, and on
// any thread but the one that started it while that thread is alive. Safe to call from any thread. A
// starting thread that the caller's runtime already counts as finished may still be running its exit work
// (its allocators go back at its very end): shutdown gives it up to 200 ms. `startingThreadRuns` tells it
// that the starting thread has not finished at all: the wait could then only fail, and would hold up every
// thread that needs a lock the caller holds (a module's interpreter lock), so it is refused at once.
void shutdown(bool startingThreadRuns = false);
// The calling thread takes over what of the run belongs to its starting thread (the string cache), so the
// engine's own shutdown runs on it as on the starting thread. Only once the starting thread has ended (no thread
// holds the run's thread allocators); otherwise, on the starting thread and outside a run it changes nothing.
void take_over_run();
// True once the thread that started the active run has ended (its allocators went back as it exited), or when
// no run holds a thread; a thread that is ending is given up to 200 ms, as shutdown() gives it.
bool starting_thread_has_ended();

bool is_running();
// Identifier of the active run (0 when none); never reused within a process.
uint64_t current_run();
// The active run's system allocator; null outside a run.
Allocator* run_allocator();
// True when `run` is the active run (storage allocated in it may be used and freed).
inline bool run_is_current(uint64_t run) { return run != 0 && run == current_run(); }

}  // namespace qor::bindings
