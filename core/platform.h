// The operating-system services of the core, and the one place in it that calls the OS for them: call-stack
// capture and printing, the folder of the module holding the engine, the process's resident memory, the C
// heap's retention of freed memory, file-system status tests, and thread serial numbers. Linux implementation (glibc backtrace, dladdr, /proc,
// stat). No state is kept but the serial counter; every function is reentrant and safe on any thread.
// Failures answer a neutral value (0, false, ".").
#pragma once

#include <cstdint>

#include "core/log.h"

namespace qor {

class String;

// Captures up to `count` return addresses of the calling thread. The first address lies in the function
// that called capture_call_stack, the next in its caller, and so on. Answers how many were captured.
uint16_t capture_call_stack(uint64_t* addresses, uint16_t count);

// Logs one line per address at `level` with the tag "Callstack", stopping at the first 0 address:
// "[i] address : symbol" ("<unknown>" when the address has no exported symbol; C++ names are demangled
// and cut to 255 characters). Source files and lines are not known on this platform.
void print_call_stack(const uint64_t* addresses, uint16_t count, ELogLevel level);

// The folder (without the trailing separator) of the module file that contains the engine, with links
// resolved; "." when it cannot be found.
void get_module_directory(String& out);

// The process's resident memory in bytes; 0 when the query fails.
uint64_t get_process_memory();

// Asks the C heap to keep up to `bytes` of freed memory mapped instead of handing it back to the system at
// once, and to serve blocks below 32 MiB from the heap (the largest size it would pick by itself). A software
// GPU driver frees and re-allocates tens of megabytes of binning memory every frame; returned to the system,
// each frame faults it back in page by page. Process-wide and lasting; false when the heap refuses a setting.
bool keep_freed_heap_memory(uint64_t bytes);

// A number naming the calling thread for the life of the process, never 0 and never given to any other
// thread, also after this one ends (the system's thread ids, std::thread::id included, are reused by new
// threads once a thread is gone, so they cannot tell an owner from a later stranger).
uint64_t current_thread_serial();

// A hint for a large block that is about to be written whole: asks the system to back it with huge pages
// where it can (the whole 2 MB pages inside the block), so writing it takes a few page faults instead of
// one per 4 KB. Changes no byte; blocks under 4 MB, null, and systems without the advice are left alone.
void advise_huge_pages(void* block, uint64_t bytes);

// File-system status tests (links followed); false for a null path or a failed status query.
bool path_exists(const char* path);
bool is_directory(const char* path);
bool is_regular_file(const char* path);

// Shared libraries by name (the system's search rules). load_library loads (or takes another reference to)
// a library; find_loaded_library answers a library only when the process already has it, without loading
// it. Both answer null on failure. Libraries opened here are never unloaded.
void* load_library(const char* name);
void* find_loaded_library(const char* name);
// An exported symbol of a library from load_library / find_loaded_library; null when it is missing.
void* library_symbol(void* library, const char* name);

namespace detail {
// The folder part of a module file name: cut at the last '/' or '\' (the separator removed); "." when the
// name is null, empty or has no separator; empty when the only separator is the first character.
void directory_of_module_file(const char* fileName, String& out);
}  // namespace detail

}  // namespace qor
