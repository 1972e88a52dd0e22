// CUDA driver interop: shares Vulkan memory with CUDA and copies between host, device and shared memory.
//
// The engine never links CUDA. The first operation loads the driver library ("libcuda.so.1") by name, once
// per process under a one-time guard, and resolves its entry points; a missing library or entry point is
// reported and ends the process with exit status 1. The process is expected to have initialised the driver
// already (a tensor framework does); nothing here calls cuInit except init_cuda, which the modules do not use.
//
// Rules of use: every operation runs its driver calls with the device's primary context pushed on the calling
// thread and pops it afterwards, so the thread's current context is unchanged. A failing driver call is
// logged through report_cuda_error (tag "CUDA API") and the operation answers null, 0 or false. Records come
// from the memory globals' system allocator: a CudaDevice lives from retain_cuda_device to
// release_cuda_device, a CudaExternalMemory from cu_import_external_memory to cu_destroy_external_memory, and
// must be destroyed before the Vulkan buffer it maps and before its device is released. A null record handed
// to an operation is refused with a message (null, 0, false or nothing happens).
#pragma once

#include <cstdint>

#include "gfx/cuda_driver_api.h"
#include "gfx/graphics_types.h"

namespace qor {

class Allocator;

namespace backend {

// The driver's entry points, filled once per process (ensure_loaded) and never unloaded.
struct CudaDriverLoader {
#define QOR_CUDA_LOADER_MEMBER(member, symbol, params) CUresult(*member) params = nullptr;
  QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_CUDA_LOADER_MEMBER)
#undef QOR_CUDA_LOADER_MEMBER

  // Loads the library and every entry point on the first call; a failure ends the process with status 1.
  static const CudaDriverLoader& ensure_loaded();
};

// A CUDA device with one reference on its primary context.
struct CudaDevice {
  Allocator* mAllocator = nullptr;
  CUdevice mCuDevice = -1;
  CUcontext mPrimaryContext = nullptr;
};

// Vulkan memory imported into CUDA and mapped whole at mDevicePointer.
struct CudaExternalMemory {
  Allocator* mAllocator = nullptr;
  CUexternalMemory mExternalMemory = nullptr;
  CUdeviceptr mDevicePointer = 0;
  NativeMemoryHandle mWin32Handle = kNullNativeMemoryHandle;  // the exported descriptor; owned, closed at the end
  CudaDevice* mCudaDevice = nullptr;
  uint64_t mSize = 0;     // bytes imported and mapped; every copy is checked against it
};

// An event of a device's context (ordering only, no timing): it marks how far a stream's work had come when it
// was recorded, so other work can be made to wait for that point. Lives from cu_event_create to
// cu_event_destroy, which must come before its device is released.
struct CudaEvent {
  Allocator* mAllocator = nullptr;
  CUevent mEvent = nullptr;
  CudaDevice* mCudaDevice = nullptr;
};

// cuInit(0) for processes in which nobody initialised the driver.
bool init_cuda();

// The device of the ordinal (at most INT32_MAX) with its primary context retained; null on failure, with no
// record and no context reference left behind.
CudaDevice* retain_cuda_device(uint32_t ordinal);
// The first device whose 16-byte UUID equals `uuid`; device 0 when none does or byteCount is not 16 (a null
// `uuid` counts as no UUID).
CudaDevice* retain_cuda_device(const void* uuid, uint32_t byteCount);
void release_cuda_device(CudaDevice* device);

// Waits for the device's work; false (reported) when the driver could not wait.
bool cuda_synchronize(CudaDevice* device);

// Device memory of `bytes` bytes; 0 for 0 bytes (no driver call) and on failure.
CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t bytes);
// The pointer 0 is ignored.
void cu_mem_deallocate(CudaDevice* device, CUdeviceptr pointer);

// Device memory that outlives the record of its device: it holds a reference of its own on the device's primary
// context and needs no engine allocator, so whoever ends its use last frees it, also after release_cuda_device
// and outside any run.
struct DetachedDeviceMemory {
  CUdevice mCuDevice = -1;
  CUcontext mContext = nullptr;
  CUdeviceptr mPointer = 0;
};
// Hands `pointer` (device memory of `device`) over to `detached`. False (reported; the pointer stays the
// device's) when the driver refused the context reference.
bool cu_mem_detach(CudaDevice* device, CUdeviceptr pointer, DetachedDeviceMemory& detached);
// Frees the memory and drops its context reference; an empty record is ignored. Leaves the record empty.
void cu_mem_free_detached(DetachedDeviceMemory& detached);

// Imports `size` bytes of exported Vulkan memory (get_buffer_win32_handle) and maps them. On success the
// record owns `win32Handle` (the driver is given its own duplicate); on null it is still the caller's.
CudaExternalMemory* cu_import_external_memory(CudaDevice* device, NativeMemoryHandle win32Handle, uint32_t size);
void cu_destroy_external_memory(CudaExternalMemory* memory);

// An event of the device's context; null (reported) on failure.
CudaEvent* cu_event_create(CudaDevice* device);
void cu_event_destroy(CudaEvent* event);
// Marks the point the work submitted to `stream` so far reaches (a stream of the event's context, or
// CU_STREAM_LEGACY / CU_STREAM_PER_THREAD). Work made to wait for the event waits for the last mark only; an
// event never marked makes nothing wait.
bool cu_event_record(CudaEvent* event, CUstream stream);

// The copies between device memory and the mapped memory run on the legacy default stream, where the driver
// answers before a device-to-device copy has landed. Each of these waits until its copy has landed, so the
// host, Vulkan (which cannot wait for CUDA's streams) and every stream may use the bytes once it answers
// true; false (reported) when the copy or the wait failed.
// Device to device: the first `bytes` bytes of the mapped memory into `destination`. With `after`, the copy
// first waits for the point `after` marks (where the previous bytes of `destination` are last read).
bool cuda_mem_copy_from_ext_mem(CudaExternalMemory* memory, CUdeviceptr destination, uint32_t bytes,
                                const CudaEvent* after = nullptr);
// Device to device: `bytes` bytes of `source` into the mapped memory at `destinationOffset`.
bool cuda_mem_copy_to_ext_mem(CUdeviceptr source, CudaExternalMemory* memory, uint32_t bytes,
                              uint64_t destinationOffset);
// Between the start of the mapped memory and host memory (the driver completes a copy to the host before it
// answers; an upload is waited for like the copies above).
bool cu_extmem_readback(CudaExternalMemory* memory, void* destination, uint32_t bytes);
bool cu_extmem_upload(CudaExternalMemory* memory, const void* source, uint32_t bytes);
// Host to device in the context that owns `destination`.
bool cuda_mem_upload(CUdeviceptr destination, const void* source, uint32_t bytes);

// What the driver says `address` points to. Only Host and Unregistered memory may be read or written on the
// host; Device memory is reached through the driver's copies alone. Asked at run time (one build serves a
// real GPU and the stand-in, whose addresses are host memory).
enum class CudaMemoryType {
  Device,        // device memory (also managed memory, which the driver reports as device memory)
  Host,          // host memory the driver knows (page-locked, registered)
  Unregistered,  // an address the driver does not know: ordinary host memory
  Unknown,       // the query failed (logged)
};
// Asked with the device's primary context current; Unknown (reported) for a null device.
CudaMemoryType cuda_memory_type(CudaDevice* device, CUdeviceptr address);

// True when `result` (and, when asked, the synchronisation's result) is success. Otherwise logs the
// driver error under "CUDA API" ("Driver API ERROR:", then either the not-initialised hint or the caller,
// call, launch-status and kernel-status lines) and answers false; `synchroniseAndAssert` also synchronises
// the current context first and reports an assertion after the lines.
bool report_cuda_error(CUresult result, const char* caller, const char* call, const char* extra,
                       bool synchroniseAndAssert);

}  // namespace backend
}  // namespace qor
