// Our own declarations of the part of the CUDA driver API that the engine uses: result codes, handle types,
// the external-memory descriptors (with the driver's field layout, checked below) and one list of the entry
// points, in the order the engine looks them up. The engine never links the driver: it loads it by name and
// resolves this list (gfx/cuda_interop.cpp); the driver stand-in (standins/cuda) exports the same list.
#pragma once

#include <cstddef>
#include <cstdint>

// The enumerations have int as their fixed underlying type (the driver's C enums are int-sized), so any code
// the driver or a caller passes is a valid value.
extern "C" {

// Driver results. Only 0 (success) and 3 (not initialised) carry meaning for the engine; the others are the
// codes the stand-in answers with.
typedef enum CUresult_enum : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_OPERATING_SYSTEM = 304,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_CONTEXT_IS_DESTROYED = 709,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999
} CUresult;

typedef int CUdevice;                               // device ordinal handle
typedef unsigned long long CUdeviceptr;             // device address (host address in the stand-in)
typedef struct CUctx_st* CUcontext;                 // opaque context
typedef struct CUextMemory_st* CUexternalMemory;    // opaque imported memory object
typedef struct CUstream_st* CUstream;               // opaque stream (0: the default stream)
typedef struct CUevent_st* CUevent;                 // opaque event

typedef struct CUuuid_st {
  char bytes[16];
} CUuuid;

typedef enum CUexternalMemoryHandleType_enum : int {
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1,        // a POSIX file descriptor (what Vulkan exports here)
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32 = 2,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT = 3,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_HEAP = 4,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_RESOURCE = 5,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_RESOURCE = 6,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_RESOURCE_KMT = 7,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_NVSCIBUF = 8
} CUexternalMemoryHandleType;

#define CUDA_EXTERNAL_MEMORY_DEDICATED 0x1

typedef struct CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st {
  CUexternalMemoryHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciBufObject;
  } handle;
  unsigned long long size;  // bytes of the memory object
  unsigned int flags;
  unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_HANDLE_DESC;

typedef struct CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st {
  unsigned long long offset;  // into the memory object
  unsigned long long size;
  unsigned int flags;
  unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_BUFFER_DESC;

typedef enum CUpointer_attribute_enum : int {
  CU_POINTER_ATTRIBUTE_CONTEXT = 1,          // CUcontext
  CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2,      // unsigned int, CU_MEMORYTYPE_*
  CU_POINTER_ATTRIBUTE_DEVICE_POINTER = 3,   // CUdeviceptr
  CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL = 9,   // int
  CU_POINTER_ATTRIBUTE_RANGE_START_ADDR = 11,  // CUdeviceptr
  CU_POINTER_ATTRIBUTE_RANGE_SIZE = 12       // size_t
} CUpointer_attribute;

// Values of CU_POINTER_ATTRIBUTE_MEMORY_TYPE.
#define CU_MEMORYTYPE_HOST 1     // host memory the driver knows (page-locked or registered)
#define CU_MEMORYTYPE_DEVICE 2   // device memory: the host reaches it only through the driver's copies
#define CU_MEMORYTYPE_ARRAY 3
#define CU_MEMORYTYPE_UNIFIED 4

// Streams every context has without creating them: the legacy default stream (which waits for earlier work
// of the context's blocking streams, and they for it) and the calling thread's default stream.
#define CU_STREAM_LEGACY ((CUstream)0x1)
#define CU_STREAM_PER_THREAD ((CUstream)0x2)
#define CU_STREAM_DEFAULT 0x0       // cuStreamCreate: a blocking stream
#define CU_STREAM_NON_BLOCKING 0x1  // cuStreamCreate: no implicit order with the legacy default stream
#define CU_EVENT_DISABLE_TIMING 0x2  // cuEventCreate: an event for ordering only

}  // extern "C"

// The descriptors cross into the driver by pointer, so their layout is the driver's ABI (LP64).
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, handle) == 8);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, size) == 24);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, flags) == 32);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC) == 104);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC, size) == 8);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC, flags) == 16);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC) == 88);
static_assert(sizeof(CUuuid) == 16 && sizeof(CUdeviceptr) == 8 && sizeof(CUresult) == 4);

// X(member, exported symbol, parameter list): every entry point returns CUresult. The order is the lookup
// order; the first missing symbol is the one reported.
#define QOR_CUDA_DRIVER_ENTRY_POINTS(X)                                                                      \
  X(cuInit, cuInit, (unsigned int flags))                                                                   \
  X(cuCtxPushCurrent, cuCtxPushCurrent_v2, (CUcontext context))                                             \
  X(cuCtxPopCurrent, cuCtxPopCurrent_v2, (CUcontext * context))                                             \
  X(cuCtxSynchronize, cuCtxSynchronize, (void))                                                             \
  X(cuGetErrorString, cuGetErrorString, (CUresult error, const char** text))                                \
  X(cuDeviceGet, cuDeviceGet, (CUdevice * device, int ordinal))                                             \
  X(cuDeviceGetCount, cuDeviceGetCount, (int* count))                                                       \
  X(cuDeviceGetUuid, cuDeviceGetUuid, (CUuuid * uuid, CUdevice device))                                     \
  X(cuDevicePrimaryCtxRetain, cuDevicePrimaryCtxRetain, (CUcontext * context, CUdevice device))             \
  X(cuDevicePrimaryCtxRelease, cuDevicePrimaryCtxRelease_v2, (CUdevice device))                             \
  X(cuImportExternalMemory, cuImportExternalMemory,                                                         \
    (CUexternalMemory * memory, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc))                              \
  X(cuExternalMemoryGetMappedBuffer, cuExternalMemoryGetMappedBuffer,                                       \
    (CUdeviceptr * pointer, CUexternalMemory memory, const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc))         \
  X(cuDestroyExternalMemory, cuDestroyExternalMemory, (CUexternalMemory memory))                            \
  X(cuMemcpyHtoD, cuMemcpyHtoD_v2, (CUdeviceptr destination, const void* source, size_t bytes))             \
  X(cuMemcpyDtoH, cuMemcpyDtoH_v2, (void* destination, CUdeviceptr source, size_t bytes))                   \
  X(cuMemAlloc, cuMemAlloc_v2, (CUdeviceptr * pointer, size_t bytes))                                       \
  X(cuMemFree, cuMemFree_v2, (CUdeviceptr pointer))                                                         \
  X(cuMemcpyDtoD, cuMemcpyDtoD_v2, (CUdeviceptr destination, CUdeviceptr source, size_t bytes))             \
  X(cuPointerGetAttribute, cuPointerGetAttribute, (void* data, CUpointer_attribute attribute, CUdeviceptr pointer)) \
  X(cuStreamSynchronize, cuStreamSynchronize, (CUstream stream))                                             \
  X(cuEventCreate, cuEventCreate, (CUevent * event, unsigned int flags))                                     \
  X(cuEventRecord, cuEventRecord, (CUevent event, CUstream stream))                                          \
  X(cuStreamWaitEvent, cuStreamWaitEvent, (CUstream stream, CUevent event, unsigned int flags))              \
  X(cuEventDestroy, cuEventDestroy_v2, (CUevent event))

// Entry points of the driver that the engine never loads but a tensor framework uses beside it (its own
// streams, its copies on them); the stand-in exports them too, so tests can act as that framework.
#define QOR_CUDA_CONSUMER_ENTRY_POINTS(X)                                                                    \
  X(cuStreamCreate, cuStreamCreate, (CUstream * stream, unsigned int flags))                                \
  X(cuStreamDestroy, cuStreamDestroy_v2, (CUstream stream))                                                 \
  X(cuMemcpyDtoDAsync, cuMemcpyDtoDAsync_v2,                                                                \
    (CUdeviceptr destination, CUdeviceptr source, size_t bytes, CUstream stream))

// The library the engine loads (it is never unloaded).
#define QOR_CUDA_DRIVER_LIBRARY "libcuda.so.1"
