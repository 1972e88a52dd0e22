// A stand-in for the CUDA driver library (SONAME libcuda.so.1) on machines without an NVIDIA GPU: one device
// whose memory is host memory, and the memory-type query says so. It exports the entry points the engine
// loads, with the driver's names and C signatures, and behaves as a one-device driver: nothing works before
// cuInit, the primary context is reference counted and takes its allocations and imports with it when the
// last reference goes, memory calls need a current context, and every copy must lie inside one allocation or
// mapped buffer. Imports take the software Vulkan driver's exported memfd (a 4096-byte header: u64 file
// size, u64 data offset; data at the offset) and map its data pages only, never the header. Test hooks are
// in cuda_standin_hooks.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "gfx/cuda_driver_api.h"
#include "gfx/testing/cuda_standin_hooks.h"

#define QOR_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

// The build without some entry points (to test the engine's report of a missing symbol) keeps them hidden.
#ifdef QOR_STANDIN_WITHOUT_MAPPING_AND_DTOD
#define QOR_STANDIN_EXPORT_MAPPING extern "C" __attribute__((visibility("hidden")))
#else
#define QOR_STANDIN_EXPORT_MAPPING QOR_STANDIN_EXPORT
#endif

namespace {

enum Entry : int {
#define QOR_ENTRY_INDEX(member, symbol, params) kEntry_##symbol,
  QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_ENTRY_INDEX)
#undef QOR_ENTRY_INDEX
  kEntryCount
};

const char* const kEntryNames[kEntryCount] = {
#define QOR_ENTRY_NAME(member, symbol, params) #symbol,
    QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_ENTRY_NAME)
#undef QOR_ENTRY_NAME
};

struct ErrorText {
  CUresult code;
  const char* text;
};
const ErrorText kErrorTexts[] = {
    {CUDA_SUCCESS, "no error"},
    {CUDA_ERROR_INVALID_VALUE, "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "invalid device context"},
    {CUDA_ERROR_OPERATING_SYSTEM, "OS call failed or operation not supported on this OS"},
    {CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"},
    {CUDA_ERROR_CONTEXT_IS_DESTROYED, "context is destroyed"},
    {CUDA_ERROR_NOT_SUPPORTED, "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "unknown error"},
};

constexpr unsigned char kDeviceUuid[16] = {0x51, 0x4f, 0x52, 0x2d, 0x53, 0x54, 0x41, 0x4e,
                                           0x44, 0x49, 0x4e, 0x2d, 0x47, 0x50, 0x55, 0x30};
constexpr uint64_t kDeviceMemoryBytes = 8ull << 30;  // what cuMemAlloc hands out at most, in total
constexpr uint64_t kAllocationAlignment = 256;
constexpr uint64_t kDriverMemoryHeaderBytes = 32;  // size, data offset, 16-byte id

struct Context {
  int device = 0;
  bool active = false;
};

struct Import {
  int fd = -1;             // owned: closed when the import is destroyed
  uint64_t size = 0;       // bytes of the memory object, as imported
  uint64_t dataOffset = 0; // file offset of the object's first byte
  Context* context = nullptr;
};

// One allocation or one buffer mapped from an import: device addresses [base, base + size). A mapped buffer
// outlives the destruction of its import (the mapping keeps the memory) until cuMemFree or the end of its
// context, as with the driver.
struct Region {
  uint64_t size = 0;
  Context* context = nullptr;
  bool mapped = false;       // mapped from an import; an allocation otherwise
  Import* import = nullptr;  // the import it was mapped from while that import lives
  void* block = nullptr;     // mmap start (page aligned) of a mapped buffer, heap block of an allocation
  size_t blockBytes = 0;
};

struct State {
  std::mutex mutex;
  bool initialised = false;
  int primaryReferences = 0;
  Context primary;
  uint64_t allocatedBytes = 0;
  std::map<uint64_t, Region> regions;  // by base address
  std::set<Import*> imports;
  bool reportDeviceMemory = false;  // test switch: the memory type query answers device memory
  bool failArmed[kEntryCount] = {};
  CUresult failCode[kEntryCount] = {};
  long long calls[kEntryCount] = {};
};

// Never destroyed: a process may call the driver from static destructors.
State& state() {
  static State* s = new State();
  return *s;
}

// Each thread's context stack lives in thread-specific data rather than a thread_local: dynamic TLS of a
// dlopen'ed library trips LeakSanitizer's thread scan on this glibc. Freed when its thread ends.
std::vector<Context*>& context_stack() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* stack) { delete static_cast<std::vector<Context*>*>(stack); });
    return k;
  }();
  auto* stack = static_cast<std::vector<Context*>*>(pthread_getspecific(key));
  if (stack == nullptr) {
    stack = new std::vector<Context*>();
    pthread_setspecific(key, stack);
  }
  return *stack;
}

int entry_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kEntryCount; ++i)
    if (std::strcmp(kEntryNames[i], name) == 0) return i;
  return -1;
}

// The prologue of every entry point, with the state locked: counts the call, answers an armed failure, and
// refuses calls before cuInit.
CUresult enter(State& s, Entry entry, bool needsInit = true) {
  ++s.calls[entry];
  if (s.failArmed[entry]) {
    s.failArmed[entry] = false;
    return s.failCode[entry];
  }
  if (needsInit && !s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
  return CUDA_SUCCESS;
}

// The calling thread's current context, which memory calls need.
CUresult current_context(Context** out) {
  const std::vector<Context*>& stack = context_stack();
  if (stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  if (!stack.back()->active) return CUDA_ERROR_CONTEXT_IS_DESTROYED;
  *out = stack.back();
  return CUDA_SUCCESS;
}

// The region holding all of [address, address + bytes), or null. bytes > 0.
Region* find_region(State& s, uint64_t address, uint64_t bytes) {
  auto it = s.regions.upper_bound(address);
  if (it == s.regions.begin()) return nullptr;
  --it;
  const uint64_t into = address - it->first;
  if (into >= it->second.size || bytes > it->second.size - into) return nullptr;
  return &it->second;
}

void release_region(State& s, std::map<uint64_t, Region>::iterator it) {
  Region& r = it->second;
  if (r.mapped) {
    munmap(r.block, r.blockBytes);
  } else {
    std::free(r.block);
    s.allocatedBytes -= r.size;
  }
  s.regions.erase(it);
}

void destroy_import(State& s, Import* import) {
  for (auto& [base, r] : s.regions)
    if (r.import == import) r.import = nullptr;
  close(import->fd);
  s.imports.erase(import);
  delete import;
}

// Everything a context owns goes with it.
void destroy_context_objects(State& s, Context* context) {
  for (auto it = s.regions.begin(); it != s.regions.end();) {
    auto next = std::next(it);
    if (it->second.context == context) release_region(s, it);
    it = next;
  }
  std::vector<Import*> owned;
  for (Import* import : s.imports)
    if (import->context == context) owned.push_back(import);
  for (Import* import : owned) destroy_import(s, import);
}

}  // namespace


// Every entry starts with one of these: the state locked for the whole call, the call counted, an armed
// failure answered, and (except where noted) a call before cuInit refused.
#define QOR_ENTER(symbol, needsInit)           \
  State& s = state();                          \
  std::lock_guard<std::mutex> lock(s.mutex);   \
  if (CUresult r = enter(s, kEntry_##symbol, needsInit); r != CUDA_SUCCESS) return r

#define QOR_NEED_CONTEXT(name)            \
  [[maybe_unused]] Context* name = nullptr; \
  if (CUresult r = current_context(&name); r != CUDA_SUCCESS) return r

QOR_STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
  QOR_ENTER(cuInit, false);
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  s.initialised = true;
  return CUDA_SUCCESS;
}

// Works before cuInit, as the driver's does.
QOR_STANDIN_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  QOR_ENTER(cuGetErrorString, false);
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == error) {
      *text = e.text;
      return CUDA_SUCCESS;
    }
  }
  *text = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}

QOR_STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
  QOR_ENTER(cuDeviceGetCount, true);
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = 1;
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  QOR_ENTER(cuDeviceGet, true);
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  *device = 0;
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
  QOR_ENTER(cuDeviceGetUuid, true);
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
  std::memcpy(uuid->bytes, kDeviceUuid, sizeof(kDeviceUuid));
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  QOR_ENTER(cuDevicePrimaryCtxRetain, true);
  if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
  ++s.primaryReferences;
  s.primary.active = true;
  *context = reinterpret_cast<CUcontext>(&s.primary);
  return CUDA_SUCCESS;
}

// The last reference destroys the primary context with everything allocated or imported in it.
QOR_STANDIN_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  QOR_ENTER(cuDevicePrimaryCtxRelease_v2, true);
  if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (s.primaryReferences == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (--s.primaryReferences == 0) {
    destroy_context_objects(s, &s.primary);
    s.primary.active = false;
  }
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
  QOR_ENTER(cuCtxPushCurrent_v2, true);
  Context* c = reinterpret_cast<Context*>(context);
  if (c != &s.primary) return CUDA_ERROR_INVALID_CONTEXT;
  if (!c->active) return CUDA_ERROR_CONTEXT_IS_DESTROYED;
  context_stack().push_back(c);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
  QOR_ENTER(cuCtxPopCurrent_v2, true);
  std::vector<Context*>& stack = context_stack();
  if (stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  if (context != nullptr) *context = reinterpret_cast<CUcontext>(stack.back());
  stack.pop_back();
  return CUDA_SUCCESS;
}

// All work is synchronous; only the context is checked.
QOR_STANDIN_EXPORT CUresult cuCtxSynchronize(void) {
  QOR_ENTER(cuCtxSynchronize, true);
  QOR_NEED_CONTEXT(context);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t bytes) {
  QOR_ENTER(cuMemAlloc_v2, true);
  QOR_NEED_CONTEXT(context);
  if (pointer == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (bytes > kDeviceMemoryBytes - s.allocatedBytes) return CUDA_ERROR_OUT_OF_MEMORY;
  const size_t rounded = (bytes + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
  void* block = std::aligned_alloc(kAllocationAlignment, rounded);
  if (block == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  std::memset(block, 0xCD, rounded);  // device memory starts with garbage, not zeros
  Region r;
  r.size = bytes;
  r.context = context;
  r.block = block;
  r.blockBytes = rounded;
  s.regions.emplace(reinterpret_cast<uint64_t>(block), r);
  s.allocatedBytes += bytes;
  *pointer = reinterpret_cast<CUdeviceptr>(block);
  return CUDA_SUCCESS;
}

// Frees an allocation or a buffer mapped from an import, by its start address only.
QOR_STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
  QOR_ENTER(cuMemFree_v2, true);
  QOR_NEED_CONTEXT(context);
  auto it = s.regions.find(pointer);
  if (it == s.regions.end()) return CUDA_ERROR_INVALID_VALUE;
  release_region(s, it);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes) {
  QOR_ENTER(cuMemcpyHtoD_v2, true);
  QOR_NEED_CONTEXT(context);
  if (bytes == 0) return CUDA_SUCCESS;
  if (source == nullptr || find_region(s, destination, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(reinterpret_cast<void*>(destination), source, bytes);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
  QOR_ENTER(cuMemcpyDtoH_v2, true);
  QOR_NEED_CONTEXT(context);
  if (bytes == 0) return CUDA_SUCCESS;
  if (destination == nullptr || find_region(s, source, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(destination, reinterpret_cast<const void*>(source), bytes);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT_MAPPING CUresult cuMemcpyDtoD_v2(CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
  QOR_ENTER(cuMemcpyDtoD_v2, true);
  QOR_NEED_CONTEXT(context);
  if (bytes == 0) return CUDA_SUCCESS;
  if (find_region(s, destination, bytes) == nullptr || find_region(s, source, bytes) == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), bytes);
  return CUDA_SUCCESS;
}

// Only opaque file descriptors of the software Vulkan driver: the header is read (pread), never mapped.
// On success the import owns the descriptor; on failure it stays the caller's.
QOR_STANDIN_EXPORT CUresult cuImportExternalMemory(CUexternalMemory* memory,
                                                   const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
  QOR_ENTER(cuImportExternalMemory, true);
  QOR_NEED_CONTEXT(context);
  if (memory == nullptr || desc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (desc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) {
    const bool known = desc->type > CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD &&
                       desc->type <= CU_EXTERNAL_MEMORY_HANDLE_TYPE_NVSCIBUF;
    return known ? CUDA_ERROR_NOT_SUPPORTED : CUDA_ERROR_INVALID_VALUE;
  }
  if (desc->size == 0 || (desc->flags & ~CUDA_EXTERNAL_MEMORY_DEDICATED) != 0) return CUDA_ERROR_INVALID_VALUE;
  const int fd = desc->handle.fd;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CUDA_ERROR_INVALID_HANDLE;
  uint64_t header[2] = {};
  if (pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return CUDA_ERROR_INVALID_HANDLE;
  const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
  const uint64_t dataOffset = header[1];
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (header[0] != fileBytes || dataOffset < kDriverMemoryHeaderBytes || dataOffset % page != 0 ||
      dataOffset > fileBytes)
    return CUDA_ERROR_INVALID_HANDLE;  // not the driver's exported memory
  if (desc->size > fileBytes - dataOffset) return CUDA_ERROR_INVALID_VALUE;
  Import* import = new Import();
  import->fd = fd;
  import->size = desc->size;
  import->dataOffset = dataOffset;
  import->context = context;
  s.imports.insert(import);
  *memory = reinterpret_cast<CUexternalMemory>(import);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT_MAPPING CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* pointer, CUexternalMemory memory,
                                                                    const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
  QOR_ENTER(cuExternalMemoryGetMappedBuffer, true);
  QOR_NEED_CONTEXT(context);
  Import* import = reinterpret_cast<Import*>(memory);
  if (s.imports.count(import) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (pointer == nullptr || desc == nullptr || desc->flags != 0 || desc->size == 0) return CUDA_ERROR_INVALID_VALUE;
  if (desc->offset > import->size || desc->size > import->size - desc->offset) return CUDA_ERROR_INVALID_VALUE;
  // Both terms are bounded by the file size checked at import, so the sum fits the file offset type.
  const uint64_t fileOffset = import->dataOffset + desc->offset;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t intoPage = fileOffset % page;
  const size_t mappingBytes = static_cast<size_t>(desc->size + intoPage);
  void* mapping = mmap(nullptr, mappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, import->fd,
                       static_cast<off_t>(fileOffset - intoPage));
  if (mapping == MAP_FAILED) return CUDA_ERROR_OPERATING_SYSTEM;
  Region r;
  r.size = desc->size;
  r.context = context;
  r.mapped = true;
  r.import = import;
  r.block = mapping;
  r.blockBytes = mappingBytes;
  const uint64_t base = reinterpret_cast<uint64_t>(mapping) + intoPage;
  s.regions.emplace(base, r);
  *pointer = base;
  return CUDA_SUCCESS;
}

// Closes the descriptor; buffers mapped from the import stay until cuMemFree, as with the driver.
QOR_STANDIN_EXPORT CUresult cuDestroyExternalMemory(CUexternalMemory memory) {
  QOR_ENTER(cuDestroyExternalMemory, true);
  QOR_NEED_CONTEXT(context);
  Import* import = reinterpret_cast<Import*>(memory);
  if (s.imports.count(import) == 0) return CUDA_ERROR_INVALID_HANDLE;
  destroy_import(s, import);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr pointer) {
  QOR_ENTER(cuPointerGetAttribute, true);
  if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.regions.upper_bound(pointer);
  if (it == s.regions.begin()) return CUDA_ERROR_INVALID_VALUE;
  --it;
  if (pointer - it->first >= it->second.size) return CUDA_ERROR_INVALID_VALUE;
  const Region& r = it->second;
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_CONTEXT: *static_cast<CUcontext*>(data) = reinterpret_cast<CUcontext>(r.context); break;
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:  // host memory, truthfully, unless a test asks otherwise
      *static_cast<unsigned int*>(data) = s.reportDeviceMemory ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
      break;
    case CU_POINTER_ATTRIBUTE_DEVICE_POINTER: *static_cast<CUdeviceptr*>(data) = pointer; break;
    case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL: *static_cast<int*>(data) = r.context->device; break;
    case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR: *static_cast<CUdeviceptr*>(data) = it->first; break;
    case CU_POINTER_ATTRIBUTE_RANGE_SIZE: *static_cast<size_t*>(data) = static_cast<size_t>(r.size); break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

// Every entry point of the list is defined above with the declared signature: a mismatch or a missing
// definition fails here at compile time.
#define QOR_CHECK_ENTRY(member, symbol, params) \
  static_assert(std::is_same_v<decltype(&symbol), CUresult(*) params>, #symbol " has the wrong signature");
QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_CHECK_ENTRY)
#undef QOR_CHECK_ENTRY

// Test hooks.

QOR_STANDIN_EXPORT void qor_standin_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  while (!s.imports.empty()) destroy_import(s, *s.imports.begin());
  while (!s.regions.empty()) release_region(s, s.regions.begin());
  s.initialised = false;
  s.primaryReferences = 0;
  s.primary.active = false;
  s.reportDeviceMemory = false;
  for (int i = 0; i < kEntryCount; ++i) {
    s.failArmed[i] = false;
    s.failCode[i] = CUDA_SUCCESS;
    s.calls[i] = 0;
  }
  context_stack().clear();
}

QOR_STANDIN_EXPORT int qor_standin_fail_next(const char* entry, int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int i = entry_index(entry);
  if (i < 0) return -1;
  s.failArmed[i] = true;
  s.failCode[i] = static_cast<CUresult>(code);
  return 0;
}

QOR_STANDIN_EXPORT void qor_standin_report_device_memory(int on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reportDeviceMemory = on != 0;
}

QOR_STANDIN_EXPORT long long qor_standin_call_count(const char* entry) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int i = entry_index(entry);
  return i < 0 ? -1 : s.calls[i];
}

QOR_STANDIN_EXPORT int qor_standin_primary_context_references(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.primaryReferences;
}

QOR_STANDIN_EXPORT int qor_standin_live_allocations(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int n = 0;
  for (const auto& [base, r] : s.regions) n += !r.mapped;
  return n;
}

QOR_STANDIN_EXPORT int qor_standin_live_imports(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.imports.size());
}

QOR_STANDIN_EXPORT int qor_standin_live_mappings(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int n = 0;
  for (const auto& [base, r] : s.regions) n += r.mapped;
  return n;
}

QOR_STANDIN_EXPORT int qor_standin_context_depth(void) { return static_cast<int>(context_stack().size()); }
