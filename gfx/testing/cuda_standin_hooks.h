// Test hooks of the CUDA driver stand-in: extra exported functions, not part of the driver API. Tests that
// link the stand-in call them directly; tests that reach it through the engine's loader resolve them with
// dlsym on the already loaded "libcuda.so.1". Entry names are the exported symbols ("cuMemcpyDtoD_v2").
// All hooks work before cuInit and never fail because of the driver state.
#pragma once

#define QOR_STANDIN_HOOK __attribute__((visibility("default")))

extern "C" {

// Back to the state of a freshly loaded library: not initialised, no allocations, imports or mappings
// (their memory is released and imported descriptors closed), primary context not retained, no injected
// failures, call counters at zero, and the calling thread's context stack empty.
QOR_STANDIN_HOOK void qor_standin_reset(void);

// The next call of `entry` does nothing and returns `code` (before any other check, even before cuInit).
// Several entries can be armed at once; arming one entry twice keeps the later code. 0 on success, -1 for a
// name that is not an exported entry point.
QOR_STANDIN_HOOK int qor_standin_fail_next(const char* entry, int code);

// Nonzero: the memory-type query (cuPointerGetAttribute) answers device memory for every address the
// stand-in holds, as the driver does for a real device's memory, so tests reach the code that must never
// read such an address on the host. 0 (also after a reset): host memory, the truth.
QOR_STANDIN_HOOK void qor_standin_report_device_memory(int on);

// Calls of `entry` since the last reset, failed ones included; -1 for an unknown name.
QOR_STANDIN_HOOK long long qor_standin_call_count(const char* entry);

// References held on the primary context of device 0.
QOR_STANDIN_HOOK int qor_standin_primary_context_references(void);

// Live objects: device allocations (cuMemAlloc), imported memory objects, and buffers mapped from imports
// (a mapped buffer lives until cuMemFree or the end of its context, even after its import is destroyed).
QOR_STANDIN_HOOK int qor_standin_live_allocations(void);
QOR_STANDIN_HOOK int qor_standin_live_imports(void);
QOR_STANDIN_HOOK int qor_standin_live_mappings(void);

// Contexts pushed on the calling thread's context stack.
QOR_STANDIN_HOOK int qor_standin_context_depth(void);

// The stream log since the last reset, one line per event, in order: the host's calls that queue device work
// ("copy stream=S dst=0xD src=0xS bytes=N", "record event=eventK stream=S", "wait stream=S event=eventK") or
// wait for it ("synchronize stream=S", "synchronize context"), and each copy as it ran ("ran copy ..."). S is
// "legacy" (the legacy default stream) or "streamN" (created streams, numbered from 1); events are numbered
// from 1. Writes at most capacity - 1 bytes and a NUL into `out` (null: nothing); answers the whole length.
QOR_STANDIN_HOOK long long qor_standin_stream_log(char* out, long long capacity);

}  // extern "C"

// Pointer types for dlsym users.
using QorStandinResetFn = void (*)(void);
using QorStandinFailNextFn = int (*)(const char*, int);
using QorStandinCallCountFn = long long (*)(const char*);
using QorStandinCountFn = int (*)(void);
