// Linux side of the core's OS services. Call stacks come from glibc's backtrace and are named through
// dladdr (exported symbols only: the engine builds with hidden visibility, so most engine frames print as
// "<unknown>"). The module file is found with dladdr1 on one of this file's own functions and resolved with
// realpath (/proc/self/exe for the main program). Memory is resident pages x page size from /proc/self/statm.
// Heap retention is glibc's mallopt. Thread serial numbers come from one process-wide counter.
#include "core/platform.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/mman.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/str.h"
#include "core/string_utils.h"

namespace qor {
namespace {

constexpr uint32_t kMaxSymbolName = 256;  // 255 characters and the terminator
constexpr int kLocalFrames = 64;
constexpr int kSkippedFramesMax = 4;

static_assert(sizeof(void*) == sizeof(uint64_t), "addresses are stored as 64-bit values");

// Writes the demangled (or raw) exported name of the symbol containing `address`, or "<unknown>".
void symbol_name(const void* address, char* out) {
  Dl_info info{};
  // A return address points just past its call; look one byte back so a call that ends a function (a
  // noreturn callee) is named after that function, not the next one.
  const void* probe = static_cast<const char*>(address) - 1;
  if (dladdr(probe, &info) == 0 || info.dli_sname == nullptr || info.dli_sname[0] == 0) {
    string_copy(out, "<unknown>", kMaxSymbolName);
    return;
  }
  int status = -1;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  string_copy(out, status == 0 && demangled != nullptr ? demangled : info.dli_sname, kMaxSymbolName);
  std::free(demangled);
}

// Full file name of the module containing `code` into out (PATH_MAX bytes); false when unknown.
bool module_file_name(const void* code, char* out) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(code, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return false;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] == 0) {
    // The main program: dladdr names it by argv[0], which may be relative to a folder left long ago.
    const ssize_t n = readlink("/proc/self/exe", out, PATH_MAX - 1);
    if (n <= 0) return false;
    out[n] = 0;
    return true;
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == 0) return false;
  if (realpath(info.dli_fname, out) != nullptr) return true;
  string_copy(out, info.dli_fname, PATH_MAX);  // the name as loaded is still better than none
  return true;
}

bool stat_mode(const char* path, mode_t* mode) {
  struct stat status;
  if (path == nullptr || stat(path, &status) != 0) return false;
  *mode = status.st_mode;
  return true;
}

}  // namespace

// Kept out of line so that its return address is the caller's, which is where the answer starts.
__attribute__((noinline)) uint16_t capture_call_stack(uint64_t* addresses, uint16_t count) {
  if (count == 0 || !QOR_ASSERT(addresses != nullptr)) return 0;
  const uintptr_t callerReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // backtrace's first frames are this function and any wrapper around backtrace itself (sanitizers
  // intercept it); a few more slots are taken and the frames before the caller's are dropped.
  const int wanted = count + kSkippedFramesMax;
  void* local[kLocalFrames];
  void** frames = local;
  if (wanted > kLocalFrames) {
    frames = static_cast<void**>(std::malloc(sizeof(void*) * wanted));
    if (frames == nullptr) return 0;
  }
  const int captured = backtrace(frames, wanted);
  int first = 1;  // this function's own frame, when the caller's return address is not seen
  for (int i = 0; i < captured && i < kSkippedFramesMax; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == callerReturn) {
      first = i;
      break;
    }
  }
  const int available = captured > first ? captured - first : 0;
  const uint16_t n = static_cast<uint16_t>(available < count ? available : count);
  for (uint16_t i = 0; i < n; ++i) addresses[i] = reinterpret_cast<uintptr_t>(frames[first + i]);
  if (frames != local) std::free(frames);
  return n;
}

void print_call_stack(const uint64_t* addresses, uint16_t count, ELogLevel level) {
  if (addresses == nullptr) return;
  for (uint16_t i = 0; i < count && addresses[i] != 0; ++i) {
    void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(addresses[i]));
    char name[kMaxSymbolName];
    symbol_name(address, name);
    QOR_LOG(level, "Callstack", "[%zu] %p : %s", static_cast<size_t>(i), address, name);
  }
}

void get_module_directory(String& out) {
  char fileName[PATH_MAX];
  const bool found = module_file_name(reinterpret_cast<const void*>(&get_module_directory), fileName);
  detail::directory_of_module_file(found ? fileName : nullptr, out);
}

void advise_huge_pages(void* block, uint64_t bytes) {
  constexpr uint64_t kHugePage = 2ull << 20;
  if (block == nullptr || bytes < 2 * kHugePage) return;
  const uint64_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uint64_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
#if defined(MADV_HUGEPAGE)
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
#endif
}

uint64_t current_thread_serial() {
  static std::atomic<uint64_t> lastSerial{0};
  // Plain data: no thread-local constructor or destructor; drawn on the thread's first call.
  thread_local uint64_t serial = 0;
  if (serial == 0) serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  return serial;
}

uint64_t get_process_memory() {
  // "size resident shared text lib data dt", all in pages.
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text) return 0;
  const char* residentText = end;
  const unsigned long long resident = std::strtoull(residentText, &end, 10);
  if (end == residentText) return 0;
  const long pageSize = sysconf(_SC_PAGESIZE);
  return pageSize > 0 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(pageSize) : 0;
}

bool keep_freed_heap_memory(uint64_t bytes) {
  // Setting either value turns off glibc's own threshold tuning, which would have let blocks up to 32 MiB
  // come from the heap after the first such block was freed; the mapping threshold is set to that bound so
  // large blocks behave as they did once tuned.
  constexpr int kMmapThreshold = 32 << 20;
  const int trim = bytes > uint64_t(INT_MAX) ? INT_MAX : int(bytes);
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 0) return false;
  return mallopt(M_TRIM_THRESHOLD, trim) != 0;
}

bool path_exists(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode);
}

bool is_directory(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISDIR(mode);
}

bool is_regular_file(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISREG(mode);
}

namespace detail {

void directory_of_module_file(const char* fileName, String& out) {
  const char* slash = fileName != nullptr ? std::strrchr(fileName, '/') : nullptr;
  const char* backslash = fileName != nullptr ? std::strrchr(fileName, '\\') : nullptr;
  const char* separator = slash;
  if (backslash != nullptr && (separator == nullptr || backslash > separator)) separator = backslash;
  if (separator == nullptr) {
    out.assign(".");
    return;
  }
  out.assign(fileName, static_cast<uint32_t>(separator - fileName));
}

}  // namespace detail
void* load_library(const char* name) {
  if (name == nullptr) return nullptr;
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* find_loaded_library(const char* name) {
  if (name == nullptr) return nullptr;
  return dlopen(name, RTLD_NOW | RTLD_NOLOAD);
}

void* library_symbol(void* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace qor
