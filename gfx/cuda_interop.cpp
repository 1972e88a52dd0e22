// CUDA driver interop: the run-time loader of the driver library, the context scope every operation runs
// in, the error reporter, and the device, memory, import and copy operations. Each checked driver call is
// reported with a fixed caller text "backend::<operation>::<lambda_N>::operator ()" (N numbers the checked
// calls of one operation) and call text "CudaDriverLoader::<member>", so logs name the failing call exactly.
#include "gfx/cuda_interop.h"

#include "core/platform.h"
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qor::backend {
namespace {

// Tag that every log line written by report_cuda_error carries.
constexpr const char* kTag = "CUDA API";

// Reports a formatted refusal through the assertion path.
void report_refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer, so vsnprintf cuts a longer message short, then hands the text to
// the assertion macro with a false condition; each caller then returns its own failure value or
// ends the process.
void report_refusal(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  QOR_ASSERT_MSG(false, message);
}

// The loader's table, filled by load() under the one-time guard.
CudaDriverLoader gLoader;
// Guards load() so the library is opened and the table filled once per process, whichever thread
// calls ensure_loaded first.
std::once_flag gLoadOnce;

// A missing library or entry point leaves nothing to run with: the message, then the end of the process.
[[noreturn]] void end_process() {
  // Flushes stdout so messages still buffered there are written before exit(1) ends the process.
  std::fflush(stdout);
  std::exit(1);
}

void load() {
  // The library name comes from QOR_CUDA_DRIVER_LIBRARY and is pasted into the message; a null
  // handle means it could not be opened.
  void* library = load_library(QOR_CUDA_DRIVER_LIBRARY);
  if (library == nullptr) {
    QOR_ASSERT_MSG(false, "CUDA API: Failed to load NVIDIA CUDA driver library (" QOR_CUDA_DRIVER_LIBRARY ").");
    end_process();
  }
  // In table order, stopping at the first missing symbol. The library is never closed.
#define QOR_CUDA_RESOLVE(member, symbol, params)                                        \
  gLoader.member = reinterpret_cast<decltype(gLoader.member)>(library_symbol(library, #symbol)); \
  if (gLoader.member == nullptr) {                                                      \
    report_refusal("CUDA API: Failed to load CUDA driver symbol: %s", #symbol);         \
    end_process();                                                                      \
  }
  // Expands one resolve step per entry of the driver entry-point list, casting each found symbol
  // to the exact function-pointer type of its loader member.
  QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_CUDA_RESOLVE)
#undef QOR_CUDA_RESOLVE
}

// The device's primary context (or a given context) is current on this thread for the scope's lifetime.
// Only a successful push is popped, so a failed push never takes the caller's own context off the stack.
class CudaContextScope {
 public:
  // Pushes the record's primary context; only the context handle is read from the record, at
  // construction.
  explicit CudaContextScope(const CudaDevice& device) : CudaContextScope(device.mPrimaryContext) {}
  // Loading first means a scope can be the process's first driver use; the stored reference stays
  // valid because the table is a process-wide global.
  explicit CudaContextScope(CUcontext context) : mLoader(CudaDriverLoader::ensure_loaded()) {
    mPushed = mLoader.cuCtxPushCurrent(context) == CUDA_SUCCESS;
  }
  ~CudaContextScope() {
    // The popped context is not kept (null out-parameter); it is the one this scope pushed.
    if (mPushed) mLoader.cuCtxPopCurrent(nullptr);
  }
  // Copying is removed so that no two scopes can pop for one push.
  CudaContextScope(const CudaContextScope&) = delete;
  CudaContextScope& operator=(const CudaContextScope&) = delete;

 private:
  const CudaDriverLoader& mLoader;
  bool mPushed = false;
};

// Checks the result of one driver call of an operation; N is the call's number within the operation.
#define QOR_CUDA_CHECK(operation, n, member, ...)                                                           \
  report_cuda_error(CudaDriverLoader::ensure_loaded().member(__VA_ARGS__),                                  \
                    "backend::" operation "::<lambda_" #n ">::operator ()", "CudaDriverLoader::" #member, "", \
                    false)

// Waits until the legacy default stream's work so far has landed (the copies into and out of the mapped memory
// run there); checked as call N of the operation.
#define QOR_CUDA_COPY_LANDED(operation, n) QOR_CUDA_CHECK(operation, n, cuStreamSynchronize, CU_STREAM_LEGACY)

// Shared null check for device arguments: reports with the operation's name and answers false so
// the caller can return its own failure value.
bool device_given(const CudaDevice* device, const char* operation) {
  if (device != nullptr) return true;
  report_refusal("CUDA API: %s was given a null CUDA device.", operation);
  return false;
}

// The same check for external-memory records.
bool memory_given(const CudaExternalMemory* memory, const char* operation) {
  if (memory != nullptr) return true;
  report_refusal("CUDA API: %s was given a null CUDA external memory.", operation);
  return false;
}

// The system allocator for a new record; null (reported) when the memory globals are not running.
Allocator* record_allocator(const char* operation) {
  Allocator* allocator = memory_globals::get_system_allocator();
  if (allocator == nullptr) report_refusal("CUDA API: %s needs the memory globals' system allocator.", operation);
  return allocator;
}

// `bytes` at `offset` lie inside the import; refused with a message otherwise.
bool inside_import(const CudaExternalMemory& memory, uint64_t offset, uint64_t bytes, const char* operation) {
  // offset is compared first so that mSize - offset cannot wrap below zero: with mSize 100 and
  // offset 60 the room is 40, so 40 bytes pass and 41 are refused; offset 101 is refused before
  // any subtraction, and 0 bytes at offset 100 pass.
  if (offset <= memory.mSize && bytes <= memory.mSize - offset) return true;
  report_refusal("CUDA API: %s of %llu bytes at offset %llu is outside the %llu-byte external memory.", operation,
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(memory.mSize));
  return false;
}

// Retains the primary context of `handle` and makes the record; null (nothing retained) on failure.
CudaDevice* make_device(Allocator* allocator, CUdevice handle, const char* operation, const char* caller) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  CUcontext context = nullptr;
  // The context is retained before the record is allocated; the caller text passed in names this
  // check as a numbered lambda of the calling operation.
  if (!report_cuda_error(driver.cuDevicePrimaryCtxRetain(&context, handle), caller,
                         "CudaDriverLoader::cuDevicePrimaryCtxRetain", "", false))
    return nullptr;
  CudaDevice* device = new_object<CudaDevice>(allocator);
  if (device == nullptr) {
    report_refusal("CUDA API: %s could not allocate its record.", operation);
    // Gives back the reference just taken, so a failed allocation leaves the primary context's
    // reference count as it was.
    driver.cuDevicePrimaryCtxRelease(handle);
    return nullptr;
  }
  device->mAllocator = allocator;
  device->mCuDevice = handle;
  device->mPrimaryContext = context;
  return device;
}

}  // namespace

// Every public operation calls this before anything else, so the table is filled before any member
// is used; later calls only read the global.
const CudaDriverLoader& CudaDriverLoader::ensure_loaded() {
  try {
    std::call_once(gLoadOnce, load);
  } catch (...) {
    std::abort();  // the one-time guard itself failed
  }
  return gLoader;
}

bool report_cuda_error(CUresult result, const char* caller, const char* call, const char* extra,
                       bool synchroniseAndAssert) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  CUresult kernelStatus = CUDA_SUCCESS;
  // The current context is synchronised only when asked, which also surfaces errors of earlier
  // asynchronous work; otherwise kernelStatus stays success and plays no part.
  if (synchroniseAndAssert) kernelStatus = driver.cuCtxSynchronize();
  // Both results must be success; a successful call followed by a failed synchronisation still
  // answers false.
  if (kernelStatus == CUDA_SUCCESS && result == CUDA_SUCCESS) return true;

  const char* resultText = nullptr;
  const char* kernelText = nullptr;
  // Either text falls back to an empty string when the driver cannot describe the code, so the log
  // lines never receive a null.
  if (driver.cuGetErrorString(result, &resultText) != CUDA_SUCCESS || resultText == nullptr) resultText = "";
  if (driver.cuGetErrorString(kernelStatus, &kernelText) != CUDA_SUCCESS || kernelText == nullptr) kernelText = "";

  QOR_LOG_ERROR(kTag, "Driver API ERROR:");
  // A not-initialised result stops after the hint: no caller or status lines, and no assertion
  // even with synchroniseAndAssert.
  if (result == CUDA_ERROR_NOT_INITIALIZED) {
    QOR_LOG_ERROR(kTag, "CUDA not initialized, call init_cuda().");
    return false;
  }
  QOR_LOG_ERROR(kTag, "Caller: %s", caller ? caller : "");
  QOR_LOG_ERROR(kTag, "Call:   %s, %s", call ? call : "", extra ? extra : "");
  QOR_LOG_ERROR(kTag, "Launch status: %s", resultText);
  QOR_LOG_ERROR(kTag, "Kernel status: %s", kernelText);
  // The assertion comes after all lines are logged, so the log is complete when the stack is
  // examined.
  if (synchroniseAndAssert) QOR_ASSERT_MSG(false, "CUDA API: Generating assert to examine call stack.");
  return false;
}

bool init_cuda() {
  // cuInit's flags must be 0; the macro reports it as call 1 of init_cuda.
  return QOR_CUDA_CHECK("init_cuda", 1, cuInit, 0u);
}

CudaDevice* retain_cuda_device(uint32_t ordinal) {
  // Loading comes before the range check, so even a refused ordinal loads the driver.
  CudaDriverLoader::ensure_loaded();
  // The driver takes a signed ordinal; larger values would arrive as negative ones.
  if (ordinal > static_cast<uint32_t>(INT_MAX)) {
    report_refusal("CUDA API: CUDA device ordinal %u is out of range.", ordinal);
    return nullptr;
  }
  // The allocator is fetched before any driver call, so a missing allocator leaves no context
  // reference to undo.
  Allocator* allocator = record_allocator("retain_cuda_device");
  if (allocator == nullptr) return nullptr;
  // -1 marks no device: a success that leaves the handle untouched is also treated as failure.
  CUdevice handle = -1;
  if (!QOR_CUDA_CHECK("retain_cuda_device", 1, cuDeviceGet, &handle, static_cast<int>(ordinal)) || handle == -1)
    return nullptr;
  // The retain inside make_device is reported as this operation's second checked call.
  return make_device(allocator, handle, "retain_cuda_device",
                     "backend::retain_cuda_device::<lambda_2>::operator ()");
}

CudaDevice* retain_cuda_device(const void* uuid, uint32_t byteCount) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  Allocator* allocator = record_allocator("retain_cuda_device");
  if (allocator == nullptr) return nullptr;
  // A null uuid turns into byteCount 0, which skips the device walk and goes straight to device 0.
  if (uuid == nullptr) byteCount = 0;

  CUdevice chosen = -1;
  bool matched = false;
  if (byteCount != 0) {
    int count = 0;
    driver.cuDeviceGetCount(&count);  // not checked: a failure leaves no devices to walk
    // The walk stops at the first match, so of two devices with equal UUIDs the lower index wins.
    for (int i = 0; i < count && !matched; ++i) {
      CUdevice handle = -1;
      // A device whose handle or UUID cannot be read is reported and skipped; the walk goes on
      // with the next index.
      if (!QOR_CUDA_CHECK("retain_cuda_device", 1, cuDeviceGet, &handle, i)) continue;
      CUuuid id{};
      if (!QOR_CUDA_CHECK("retain_cuda_device", 2, cuDeviceGetUuid, &id, handle)) continue;
      // Only a byteCount of exactly sizeof(id.bytes) can match; any other nonzero count still
      // queries every device but never matches, so device 0 is chosen.
      if (byteCount == sizeof(id.bytes) && std::memcmp(id.bytes, uuid, sizeof(id.bytes)) == 0) {
        chosen = handle;
        matched = true;
      }
    }
  }
  // Fallback: device 0 overwrites chosen, and if even that cannot be got the operation answers
  // null before retaining anything.
  if (!matched && !QOR_CUDA_CHECK("retain_cuda_device", 3, cuDeviceGet, &chosen, 0)) return nullptr;
  return make_device(allocator, chosen, "retain_cuda_device",
                     "backend::retain_cuda_device::<lambda_4>::operator ()");
}

void release_cuda_device(CudaDevice* device) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "release_cuda_device")) return;
  driver.cuDevicePrimaryCtxRelease(device->mCuDevice);  // not checked
  // The record goes back to the allocator stored in it, whatever the release returned.
  delete_object(device->mAllocator, device);
}

bool cuda_synchronize(CudaDevice* device) {
  CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "cuda_synchronize")) return false;
  CudaContextScope scope(*device);
  return QOR_CUDA_CHECK("cuda_synchronize", 1, cuCtxSynchronize);
}

CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t bytes) {
  CudaDriverLoader::ensure_loaded();
  // Zero bytes answer 0 with no driver call; a null device is reported first; 0 is also the
  // failure value, so callers cannot tell these apart.
  if (!device_given(device, "cu_mem_allocate") || bytes == 0) return 0;
  CudaContextScope scope(*device);
  CUdeviceptr pointer = 0;
  // A failed allocation is logged by the check and then raised again as an assertion before
  // answering 0.
  if (!QOR_CUDA_CHECK("cu_mem_allocate", 1, cuMemAlloc, &pointer, bytes)) {
    QOR_ASSERT_MSG(false, "CUDA API: Allocation failed.");
    return 0;
  }
  return pointer;
}

void cu_mem_deallocate(CudaDevice* device, CUdeviceptr pointer) {
  CudaDriverLoader::ensure_loaded();
  // Pointer 0 is tested first, so a null device with pointer 0 returns silently without a report.
  if (pointer == 0 || !device_given(device, "cu_mem_deallocate")) return;
  CudaContextScope scope(*device);
  if (!QOR_CUDA_CHECK("cu_mem_deallocate", 1, cuMemFree, pointer))
    QOR_ASSERT_MSG(false, "CUDA API: Deallocation failed.");
}

// The detached record takes a reference of its own, so the device record may be released
// afterwards; the pointer is not checked, and whatever `detached` held before is overwritten
// without being freed.
bool cu_mem_detach(CudaDevice* device, CUdeviceptr pointer, DetachedDeviceMemory& detached) {
  CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "cu_mem_detach")) return false;
  CUcontext context = nullptr;
  // On a refused retain `detached` is left untouched.
  if (!QOR_CUDA_CHECK("cu_mem_detach", 1, cuDevicePrimaryCtxRetain, &context, device->mCuDevice)) return false;
  detached.mCuDevice = device->mCuDevice;
  detached.mContext = context;
  detached.mPointer = pointer;
  return true;
}

void cu_mem_free_detached(DetachedDeviceMemory& detached) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  // A null context marks an empty record (the defaults, or what a previous free left), so freeing
  // the same record again does nothing.
  if (detached.mContext == nullptr) return;
  // With pointer 0 no free is attempted, but the context reference is still released.
  if (detached.mPointer != 0) {
    // The scope pushes the record's own retained context, so no CudaDevice record is needed.
    CudaContextScope scope(detached.mContext);
    QOR_CUDA_CHECK("cu_mem_free_detached", 1, cuMemFree, detached.mPointer);
  }
  driver.cuDevicePrimaryCtxRelease(detached.mCuDevice);  // not checked, as release_cuda_device
  // Resetting to the defaults empties the record: context null, pointer 0, device -1.
  detached = DetachedDeviceMemory{};
}

CudaExternalMemory* cu_import_external_memory(CudaDevice* device, NativeMemoryHandle win32Handle, uint32_t size) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "cu_import_external_memory")) return nullptr;
  Allocator* allocator = record_allocator("cu_import_external_memory");
  if (allocator == nullptr) return nullptr;
  // The driver takes ownership of the descriptor it imports, and the record closes its own: each gets one.
  const int driverHandle = fcntl(win32Handle, F_DUPFD_CLOEXEC, 0);
  // A negative result means no duplicate was made; nothing has been handed to the driver yet.
  if (driverHandle < 0) {
    report_refusal("CUDA API: Cannot import memory handle %d: it is not an open file descriptor.", win32Handle);
    return nullptr;
  }
  CudaContextScope scope(*device);

  CUDA_EXTERNAL_MEMORY_HANDLE_DESC memoryDesc{};
  memoryDesc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  memoryDesc.handle.fd = driverHandle;
  // The same size is used for the import and for the mapping below, so the whole import is mapped
  // from offset 0 and mSize matches both.
  memoryDesc.size = size;
  memoryDesc.flags = 0;
  CUexternalMemory external = nullptr;
  if (!QOR_CUDA_CHECK("cu_import_external_memory", 1, cuImportExternalMemory, &external, &memoryDesc)) {
    close(driverHandle);  // a refused import leaves the descriptor with us
    return nullptr;
  }

  CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc{};
  bufferDesc.offset = 0;
  bufferDesc.size = size;
  bufferDesc.flags = 0;
  CUdeviceptr pointer = 0;
  if (!QOR_CUDA_CHECK("cu_import_external_memory", 2, cuExternalMemoryGetMappedBuffer, &pointer, external,
                      &bufferDesc)) {
    // Without a mapping the import is of no use: destroy it (the driver closes its descriptor).
    QOR_CUDA_CHECK("cu_import_external_memory", 3, cuDestroyExternalMemory, external);
    return nullptr;
  }

  // The record is made last, after import and mapping succeeded.
  CudaExternalMemory* memory = new_object<CudaExternalMemory>(allocator);
  if (memory == nullptr) {
    report_refusal("CUDA API: cu_import_external_memory could not allocate its record.");
    // Undoes the mapping and then the import, in reverse order of creation; these two calls are
    // not reported.
    driver.cuMemFree(pointer);
    driver.cuDestroyExternalMemory(external);
    return nullptr;
  }
  memory->mAllocator = allocator;
  memory->mExternalMemory = external;
  memory->mDevicePointer = pointer;
  // The record keeps the caller's descriptor, which it closes at destruction; the duplicate
  // belongs to the driver.
  memory->mWin32Handle = win32Handle;
  memory->mCudaDevice = device;
  memory->mSize = size;
  return memory;
}

void cu_destroy_external_memory(CudaExternalMemory* memory) {
  CudaDriverLoader::ensure_loaded();
  if (!memory_given(memory, "cu_destroy_external_memory")) return;
  {
    // The device record must still be alive here, since its primary context is pushed through it.
    CudaContextScope scope(*memory->mCudaDevice);
    QOR_CUDA_CHECK("cu_destroy_external_memory", 1, cuDestroyExternalMemory, memory->mExternalMemory);
    // A mapped buffer outlives its import in the driver until it is freed.
    QOR_CUDA_CHECK("cu_destroy_external_memory", 2, cuMemFree, memory->mDevicePointer);
  }
  // The caller's descriptor is closed after the scope has popped the context, and only then is the
  // record freed.
  close(memory->mWin32Handle);
  delete_object(memory->mAllocator, memory);
}

CudaEvent* cu_event_create(CudaDevice* device) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "cu_event_create")) return nullptr;
  Allocator* allocator = record_allocator("cu_event_create");
  if (allocator == nullptr) return nullptr;
  CudaContextScope scope(*device);
  CUevent handle = nullptr;
  // Timing is disabled, so the event serves ordering only.
  if (!QOR_CUDA_CHECK("cu_event_create", 1, cuEventCreate, &handle, CU_EVENT_DISABLE_TIMING)) return nullptr;
  CudaEvent* event = new_object<CudaEvent>(allocator);
  if (event == nullptr) {
    report_refusal("CUDA API: cu_event_create could not allocate its record.");
    // The driver event is destroyed when the record cannot be allocated, so nothing outlives the
    // failure.
    driver.cuEventDestroy(handle);
    return nullptr;
  }
  event->mAllocator = allocator;
  event->mEvent = handle;
  event->mCudaDevice = device;
  return event;
}

void cu_event_destroy(CudaEvent* event) {
  CudaDriverLoader::ensure_loaded();
  if (event == nullptr) {
    report_refusal("CUDA API: cu_event_destroy was given a null CUDA event.");
    return;
  }
  {
    // The device's context is pushed through the event's device pointer, so that device record
    // must still be alive.
    CudaContextScope scope(*event->mCudaDevice);
    QOR_CUDA_CHECK("cu_event_destroy", 1, cuEventDestroy, event->mEvent);
  }
  // The record is freed even when the destroy call was reported as failing.
  delete_object(event->mAllocator, event);
}

bool cu_event_record(CudaEvent* event, CUstream stream) {
  CudaDriverLoader::ensure_loaded();
  if (event == nullptr) {
    report_refusal("CUDA API: cu_event_record was given a null CUDA event.");
    return false;
  }
  CudaContextScope scope(*event->mCudaDevice);
  // The stream is passed on unchanged to the driver within the pushed context.
  return QOR_CUDA_CHECK("cu_event_record", 1, cuEventRecord, event->mEvent, stream);
}

bool cuda_mem_copy_from_ext_mem(CudaExternalMemory* memory, CUdeviceptr destination, uint32_t bytes,
                                const CudaEvent* after) {
  CudaDriverLoader::ensure_loaded();
  // Bytes are checked against the import from offset 0; the size of destination is not checked
  // here.
  if (!memory_given(memory, "cuda_mem_copy_from_ext_mem") ||
      !inside_import(*memory, 0, bytes, "cuda_mem_copy_from_ext_mem"))
    return false;
  CudaContextScope scope(*memory->mCudaDevice);
  // The wait is queued on the legacy stream ahead of the copy, so the copy starts only after the
  // point `after` marks; its log text says call 3 although it runs first.
  if (after != nullptr && !QOR_CUDA_CHECK("cuda_mem_copy_from_ext_mem", 3, cuStreamWaitEvent, CU_STREAM_LEGACY,
                                          after->mEvent, 0u))
    return false;
  // && short-circuits: the landing wait runs only after a successful copy, and a failed wait makes
  // the whole answer false.
  return QOR_CUDA_CHECK("cuda_mem_copy_from_ext_mem", 1, cuMemcpyDtoD, destination, memory->mDevicePointer, bytes) &&
         QOR_CUDA_COPY_LANDED("cuda_mem_copy_from_ext_mem", 2);
}

bool cuda_mem_copy_to_ext_mem(CUdeviceptr source, CudaExternalMemory* memory, uint32_t bytes,
                              uint64_t destinationOffset) {
  CudaDriverLoader::ensure_loaded();
  if (!memory_given(memory, "cuda_mem_copy_to_ext_mem") ||
      !inside_import(*memory, destinationOffset, bytes, "cuda_mem_copy_to_ext_mem"))
    return false;
  CudaContextScope scope(*memory->mCudaDevice);
  // destinationOffset was checked against mSize above, so the sum stays inside the mapping: for
  // mSize 256, offset 192 with 64 bytes ends exactly at the last byte.
  return QOR_CUDA_CHECK("cuda_mem_copy_to_ext_mem", 1, cuMemcpyDtoD, memory->mDevicePointer + destinationOffset,
                        source, bytes) &&
         QOR_CUDA_COPY_LANDED("cuda_mem_copy_to_ext_mem", 2);
}

bool cu_extmem_readback(CudaExternalMemory* memory, void* destination, uint32_t bytes) {
  CudaDriverLoader::ensure_loaded();
  if (!memory_given(memory, "cu_extmem_readback") || !inside_import(*memory, 0, bytes, "cu_extmem_readback"))
    return false;
  CudaContextScope scope(*memory->mCudaDevice);
  // No landing wait follows, since the driver completes a copy to the host before it answers.
  return QOR_CUDA_CHECK("cu_extmem_readback", 1, cuMemcpyDtoH, destination, memory->mDevicePointer, bytes);
}

bool cu_extmem_upload(CudaExternalMemory* memory, const void* source, uint32_t bytes) {
  CudaDriverLoader::ensure_loaded();
  if (!memory_given(memory, "cu_extmem_upload") || !inside_import(*memory, 0, bytes, "cu_extmem_upload"))
    return false;
  CudaContextScope scope(*memory->mCudaDevice);
  // The host-to-device copy is followed by the same landing wait as the device copies.
  return QOR_CUDA_CHECK("cu_extmem_upload", 1, cuMemcpyHtoD, memory->mDevicePointer, source, bytes) &&
         QOR_CUDA_COPY_LANDED("cu_extmem_upload", 2);
}

bool cuda_mem_upload(CUdeviceptr destination, const void* source, uint32_t bytes) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  CUcontext owner = nullptr;
  // The owning context comes from the driver's record of the pointer, so no device argument is
  // needed; the query's result is not checked.
  driver.cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, destination);  // not checked
  // Whatever context the query left in owner, null included, is what the scope pushes.
  CudaContextScope scope(owner);
  return QOR_CUDA_CHECK("cuda_mem_upload", 1, cuMemcpyHtoD, destination, source, bytes);
}

CudaMemoryType cuda_memory_type(CudaDevice* device, CUdeviceptr address) {
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  if (!device_given(device, "cuda_memory_type")) return CudaMemoryType::Unknown;
  CudaContextScope scope(*device);
  unsigned int type = 0;
  // The raw result is kept rather than checked at once, because one failure code is an expected
  // answer.
  const CUresult result = driver.cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, address);
  // The driver answers "invalid value" for an address it never allocated, mapped or registered.
  if (result == CUDA_ERROR_INVALID_VALUE && address != 0) return CudaMemoryType::Unregistered;
  if (!report_cuda_error(result, "backend::cuda_memory_type::<lambda_1>::operator ()",
                         "CudaDriverLoader::cuPointerGetAttribute", "", false))
    return CudaMemoryType::Unknown;
  // Host maps to Host; device, array and unified memory all map to Device.
  switch (type) {
    case CU_MEMORYTYPE_HOST: return CudaMemoryType::Host;
    case CU_MEMORYTYPE_DEVICE:
    case CU_MEMORYTYPE_ARRAY:
    case CU_MEMORYTYPE_UNIFIED: return CudaMemoryType::Device;  // never read on the host
    default:
      // Any other type value is reported and answers Unknown.
      report_refusal("CUDA API: cuda_memory_type: the driver reported memory type %u.", type);
      return CudaMemoryType::Unknown;
  }
}

}  // namespace qor::backend
