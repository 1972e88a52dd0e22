// A stand-in for the CUDA driver library (SONAME libcuda.so.1) on machines without an NVIDIA GPU: one device
// whose memory is host memory, and the memory-type query says so. It exports the entry points the engine
// loads (and those a tensor framework uses beside it), with the driver's names and C signatures, and behaves
// as a one-device driver: nothing works before cuInit, the primary context is reference counted and takes its
// allocations, imports, streams and events with it when the last reference goes, memory calls need a current
// context, and every copy must lie inside one allocation or mapped buffer. Device work is as asynchronous as
// the driver allows (see "Streams" below): a device-to-device copy lands only when something waits for it.
// Imports take the software Vulkan driver's exported memfd (a 4096-byte header: u64 file size, u64 data
// offset; data at the offset) and map its data pages only, never the header. Test hooks are in
// cuda_standin_hooks.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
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
  QOR_CUDA_CONSUMER_ENTRY_POINTS(QOR_ENTRY_INDEX)
#undef QOR_ENTRY_INDEX
  kEntryCount
};

const char* const kEntryNames[kEntryCount] = {
#define QOR_ENTRY_NAME(member, symbol, params) #symbol,
    QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_ENTRY_NAME)
    QOR_CUDA_CONSUMER_ENTRY_POINTS(QOR_ENTRY_NAME)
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

// ---- Streams -----------------------------------------------------------------------------------------------
// Device work (device-to-device copies, event marks, stream waits) is queued on a stream and runs as late as the
// driver may run it: when the host waits for it (a stream or context synchronisation, a copy between host and
// device, which the driver orders after the legacy default stream's work, a free, the end of the context), or
// when work that is being run waits for it. A stream's work runs in order; work on the legacy default stream
// waits for the earlier work of every blocking stream and theirs for the legacy stream's; a stream wait waits
// for the event's last mark; nothing else orders streams. When the host waits for all of them, independent
// work runs latest-queued first: a missing order shows as bytes read before they were written or after they
// were overwritten.
struct Work {
  enum Kind { Copy, Mark, Wait } kind = Copy;
  uint64_t number = 0;                           // queue order over all streams (1, 2, ...)
  uint64_t destination = 0, source = 0, bytes = 0;  // a copy
  std::vector<std::pair<int, uint64_t>> after;   // (stream, work number) that must have run first
};

struct Stream {
  int number = 0;         // 0: the legacy default stream; created streams count from 1
  bool blocking = true;   // ordered with the legacy default stream
  Context* context = nullptr;
  std::deque<Work> queued;
  uint64_t last = 0;      // the newest work queued on it (0: none yet)
};

struct Event {
  int number = 0;
  Context* context = nullptr;
  bool marked = false;
  int stream = 0;         // the last mark: its stream and work number
  uint64_t work = 0;
};

constexpr size_t kStreamLogLines = 1 << 16;  // the log keeps the first lines only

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
  Stream legacy;                       // number 0, blocking
  std::map<int, Stream*> streams;      // created streams by number (owned); the handle is the pointer
  std::set<Event*> events;             // owned; the handle is the pointer
  int streamCount = 0;
  int eventCount = 0;
  uint64_t workCount = 0;
  std::vector<std::string> streamLog;  // the host's stream calls and the copies as they ran, in order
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

// ---- Stream work ----

void note(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(State& s, const char* format, ...) {
  if (s.streamLog.size() >= kStreamLogLines) return;
  char line[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  s.streamLog.emplace_back(line);
}

std::string stream_name(const Stream& stream) {
  return stream.number == 0 ? std::string("legacy") : "stream" + std::to_string(stream.number);
}

Stream* stream_by_number(State& s, int number) {
  if (number == 0) return &s.legacy;
  auto it = s.streams.find(number);
  return it == s.streams.end() ? nullptr : it->second;
}

// The stream a handle names: 0 and CU_STREAM_LEGACY the legacy default stream, otherwise a created stream.
// The stand-in has no per-thread default streams: CU_STREAM_PER_THREAD names none.
Stream* stream_of(State& s, CUstream handle) {
  if (handle == nullptr || handle == CU_STREAM_LEGACY) return &s.legacy;
  for (auto& [number, stream] : s.streams)
    if (reinterpret_cast<CUstream>(stream) == handle) return stream;
  return nullptr;
}

Event* event_of(State& s, CUevent handle) {
  Event* event = reinterpret_cast<Event*>(handle);
  return s.events.count(event) != 0 ? event : nullptr;
}

void run_work(State& s, const Stream& stream, const Work& work) {
  if (work.kind != Work::Copy) return;
  std::memmove(reinterpret_cast<void*>(work.destination), reinterpret_cast<const void*>(work.source), work.bytes);
  note(s, "ran copy stream=%s dst=0x%llx src=0x%llx bytes=%llu", stream_name(stream).c_str(),
       static_cast<unsigned long long>(work.destination), static_cast<unsigned long long>(work.source),
       static_cast<unsigned long long>(work.bytes));
}

// Runs the stream's work up to work number `until`, each piece after what it waits for.
void run_until(State& s, Stream& stream, uint64_t until) {
  while (!stream.queued.empty() && stream.queued.front().number <= until) {
    // What the front waits for was queued before it: its own stream's part has run already.
    const std::vector<std::pair<int, uint64_t>> after = stream.queued.front().after;
    for (const auto& [other, number] : after)
      if (Stream* o = stream_by_number(s, other)) run_until(s, *o, number);
    const Work work = std::move(stream.queued.front());
    stream.queued.pop_front();
    run_work(s, stream, work);
  }
}

void run_stream(State& s, Stream& stream) { run_until(s, stream, stream.last); }

// Everything queued, independent work latest-queued first.
void run_all(State& s) {
  for (;;) {
    Stream* latest = s.legacy.queued.empty() ? nullptr : &s.legacy;
    for (auto& [number, stream] : s.streams) {
      if (stream->queued.empty()) continue;
      if (latest == nullptr || stream->queued.front().number > latest->queued.front().number) latest = stream;
    }
    if (latest == nullptr) return;
    run_until(s, *latest, latest->queued.front().number);
  }
}

// What a host-to-device or device-to-host copy waits for: the legacy default stream, and with it the earlier
// work of the blocking streams.
void run_legacy_order(State& s) {
  for (auto& [number, stream] : s.streams)
    if (stream->blocking) run_stream(s, *stream);
  run_stream(s, s.legacy);
}

void queue(State& s, Stream& stream, Work work) {
  work.number = ++s.workCount;
  if (stream.number == 0) {
    for (auto& [number, other] : s.streams)
      if (other->blocking && other->last != 0) work.after.emplace_back(number, other->last);
  } else if (stream.blocking && s.legacy.last != 0) {
    work.after.emplace_back(0, s.legacy.last);
  }
  stream.last = work.number;
  stream.queued.push_back(std::move(work));
}

CUresult queue_copy(State& s, Stream& stream, CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (find_region(s, destination, bytes) == nullptr || find_region(s, source, bytes) == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  note(s, "copy stream=%s dst=0x%llx src=0x%llx bytes=%llu", stream_name(stream).c_str(),
       static_cast<unsigned long long>(destination), static_cast<unsigned long long>(source),
       static_cast<unsigned long long>(bytes));
  Work work;
  work.destination = destination;
  work.source = source;
  work.bytes = bytes;
  queue(s, stream, std::move(work));
  return CUDA_SUCCESS;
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

// Streams and events, and the work queued (not run).
void drop_streams(State& s) {
  for (auto& [number, stream] : s.streams) delete stream;
  s.streams.clear();
  for (Event* event : s.events) delete event;
  s.events.clear();
  s.legacy = Stream{};
}

// Everything a context owns goes with it, after its queued work has run.
void destroy_context_objects(State& s, Context* context) {
  run_all(s);
  for (auto it = s.streams.begin(); it != s.streams.end();) {
    auto next = std::next(it);
    if (it->second->context == context) {
      delete it->second;
      s.streams.erase(it);
    }
    it = next;
  }
  for (auto it = s.events.begin(); it != s.events.end();) {
    auto next = std::next(it);
    if ((*it)->context == context) {
      delete *it;
      s.events.erase(it);
    }
    it = next;
  }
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

// Runs all queued work.
QOR_STANDIN_EXPORT CUresult cuCtxSynchronize(void) {
  QOR_ENTER(cuCtxSynchronize, true);
  QOR_NEED_CONTEXT(context);
  note(s, "synchronize context");
  run_all(s);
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
  run_all(s);  // a free waits for the device's work, which may still use the memory
  release_region(s, s.regions.find(pointer));
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes) {
  QOR_ENTER(cuMemcpyHtoD_v2, true);
  QOR_NEED_CONTEXT(context);
  if (bytes == 0) return CUDA_SUCCESS;
  if (source == nullptr || find_region(s, destination, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  run_legacy_order(s);
  std::memmove(reinterpret_cast<void*>(destination), source, bytes);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
  QOR_ENTER(cuMemcpyDtoH_v2, true);
  QOR_NEED_CONTEXT(context);
  if (bytes == 0) return CUDA_SUCCESS;
  if (destination == nullptr || find_region(s, source, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  run_legacy_order(s);
  std::memmove(destination, reinterpret_cast<const void*>(source), bytes);
  return CUDA_SUCCESS;
}

// Queued on the legacy default stream: the driver answers before a device-to-device copy lands.
QOR_STANDIN_EXPORT_MAPPING CUresult cuMemcpyDtoD_v2(CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
  QOR_ENTER(cuMemcpyDtoD_v2, true);
  QOR_NEED_CONTEXT(context);
  return queue_copy(s, s.legacy, destination, source, bytes);
}

QOR_STANDIN_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source, size_t bytes,
                                                 CUstream handle) {
  QOR_ENTER(cuMemcpyDtoDAsync_v2, true);
  QOR_NEED_CONTEXT(context);
  Stream* stream = stream_of(s, handle);
  if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  return queue_copy(s, *stream, destination, source, bytes);
}

QOR_STANDIN_EXPORT CUresult cuStreamCreate(CUstream* handle, unsigned int flags) {
  QOR_ENTER(cuStreamCreate, true);
  QOR_NEED_CONTEXT(context);
  if (handle == nullptr || (flags != CU_STREAM_DEFAULT && flags != CU_STREAM_NON_BLOCKING))
    return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = new Stream();
  stream->number = ++s.streamCount;
  stream->blocking = flags == CU_STREAM_DEFAULT;
  stream->context = context;
  s.streams.emplace(stream->number, stream);
  *handle = reinterpret_cast<CUstream>(stream);
  return CUDA_SUCCESS;
}

// The stream's queued work runs first (the driver finishes it in the background).
QOR_STANDIN_EXPORT CUresult cuStreamDestroy_v2(CUstream handle) {
  QOR_ENTER(cuStreamDestroy_v2, true);
  QOR_NEED_CONTEXT(context);
  Stream* stream = stream_of(s, handle);
  if (stream == nullptr || stream == &s.legacy) return CUDA_ERROR_INVALID_HANDLE;
  run_stream(s, *stream);
  s.streams.erase(stream->number);
  delete stream;
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream handle) {
  QOR_ENTER(cuStreamSynchronize, true);
  QOR_NEED_CONTEXT(context);
  Stream* stream = stream_of(s, handle);
  if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  note(s, "synchronize stream=%s", stream_name(*stream).c_str());
  run_stream(s, *stream);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuEventCreate(CUevent* handle, unsigned int flags) {
  QOR_ENTER(cuEventCreate, true);
  QOR_NEED_CONTEXT(context);
  if (handle == nullptr || (flags & ~0x7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  Event* event = new Event();
  event->number = ++s.eventCount;
  event->context = context;
  s.events.insert(event);
  *handle = reinterpret_cast<CUevent>(event);
  return CUDA_SUCCESS;
}

QOR_STANDIN_EXPORT CUresult cuEventDestroy_v2(CUevent handle) {
  QOR_ENTER(cuEventDestroy_v2, true);
  Event* event = event_of(s, handle);
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  s.events.erase(event);
  delete event;
  return CUDA_SUCCESS;
}

// The mark is queued on the stream: a later wait waits for the work queued on it before this call.
QOR_STANDIN_EXPORT CUresult cuEventRecord(CUevent handle, CUstream streamHandle) {
  QOR_ENTER(cuEventRecord, true);
  QOR_NEED_CONTEXT(context);
  Event* event = event_of(s, handle);
  Stream* stream = stream_of(s, streamHandle);
  if (event == nullptr || stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  note(s, "record event=event%d stream=%s", event->number, stream_name(*stream).c_str());
  Work work;
  work.kind = Work::Mark;
  queue(s, *stream, std::move(work));
  event->marked = true;
  event->stream = stream->number;
  event->work = stream->last;
  return CUDA_SUCCESS;
}

// Work queued on the stream after this call waits for the event's last mark (none: no wait).
QOR_STANDIN_EXPORT CUresult cuStreamWaitEvent(CUstream streamHandle, CUevent handle, unsigned int flags) {
  QOR_ENTER(cuStreamWaitEvent, true);
  QOR_NEED_CONTEXT(context);
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  Event* event = event_of(s, handle);
  Stream* stream = stream_of(s, streamHandle);
  if (event == nullptr || stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  note(s, "wait stream=%s event=event%d", stream_name(*stream).c_str(), event->number);
  Work work;
  work.kind = Work::Wait;
  if (event->marked) work.after.emplace_back(event->stream, event->work);
  queue(s, *stream, std::move(work));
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
QOR_CUDA_CONSUMER_ENTRY_POINTS(QOR_CHECK_ENTRY)
#undef QOR_CHECK_ENTRY

// Test hooks.

QOR_STANDIN_EXPORT void qor_standin_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  drop_streams(s);  // queued work never runs
  s.streamCount = s.eventCount = 0;
  s.workCount = 0;
  s.streamLog.clear();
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

QOR_STANDIN_EXPORT long long qor_standin_stream_log(char* out, long long capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string text;
  for (const std::string& line : s.streamLog) text += line + "\n";
  if (out != nullptr && capacity > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<long long>(text.size());
}
