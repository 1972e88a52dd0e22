// Tests of the CUDA driver stand-in on its own (linked directly, no engine): initialisation, the one device
// and its primary context, context stacks, allocations and bounds-checked copies, pointer attributes,
// error texts, failure injection, and imports of memory the software Vulkan driver really exported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gfx/cuda_driver_api.h"
#include "gfx/testing/exported_vulkan_memory.h"
#include "gfx/testing/cuda_standin_hooks.h"

// Each use of this macro declares one entry point as an extern "C" function returning CUresult,
// under its exported symbol and with its parameter list; the member name is not used here.
#define QOR_DECLARE_ENTRY(member, symbol, params) extern "C" CUresult symbol params;
QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_DECLARE_ENTRY)
QOR_CUDA_CONSUMER_ENTRY_POINTS(QOR_DECLARE_ENTRY)
#undef QOR_DECLARE_ENTRY

namespace {

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class CudaStandin : public ::testing::Test {
 protected:
  void SetUp() override { qor_standin_reset(); }
  // Resetting after the test as well means a test that stops part way leaves no context,
  // allocation or armed failure behind for the next one.
  void TearDown() override { qor_standin_reset(); }

  // Initialised, primary context retained and pushed on this thread.
  void open_context() {
    // ASSERT_EQ inside a helper returns from the helper only; the failure is still recorded
    // against the calling test.
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    // Adds one reference to the primary context, so qor_standin_primary_context_references reads 1
    // afterwards; a single cuDevicePrimaryCtxRelease_v2(0) then ends the context.
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&mContext, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPushCurrent_v2(mContext), CUDA_SUCCESS);
  }

  // The primary context handle from open_context; tests compare attribute results against it and
  // re-retain into it after a release.
  CUcontext mContext = nullptr;
};

// Pairs an entry point's exported name with a call to it, so a failed expectation prints the name
// and the same string can be passed to qor_standin_call_count.
struct EntryCall {
  const char* name;
  std::function<CUresult()> call;
};

// One call of every entry point that needs the driver initialised, with valid-looking arguments.
std::vector<EntryCall> calls_needing_init() {
  // The arguments are function statics so the capture-free lambdas can reach them and they outlive
  // the returned vector; static storage starts zeroed, and the calls are expected to be refused
  // before any of these values matters.
  static CUdevice device;
  static CUcontext context;
  static CUuuid uuid;
  static CUexternalMemory memory;
  static CUdeviceptr pointer;
  static int count;
  static CUDA_EXTERNAL_MEMORY_HANDLE_DESC handleDesc{};
  static CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc{};
  static char host[16];
  static CUstream stream;
  static CUevent event;
  // Every entry point that must refuse before cuInit appears once, in a list of 25.
  return {
      {"cuCtxPushCurrent_v2", [] { return cuCtxPushCurrent_v2(context); }},
      {"cuCtxPopCurrent_v2", [] { return cuCtxPopCurrent_v2(&context); }},
      {"cuCtxSynchronize", [] { return cuCtxSynchronize(); }},
      {"cuDeviceGet", [] { return cuDeviceGet(&device, 0); }},
      {"cuDeviceGetCount", [] { return cuDeviceGetCount(&count); }},
      {"cuDeviceGetUuid", [] { return cuDeviceGetUuid(&uuid, 0); }},
      {"cuDevicePrimaryCtxRetain", [] { return cuDevicePrimaryCtxRetain(&context, 0); }},
      {"cuDevicePrimaryCtxRelease_v2", [] { return cuDevicePrimaryCtxRelease_v2(0); }},
      {"cuImportExternalMemory", [] { return cuImportExternalMemory(&memory, &handleDesc); }},
      {"cuExternalMemoryGetMappedBuffer", [] { return cuExternalMemoryGetMappedBuffer(&pointer, memory, &bufferDesc); }},
      {"cuDestroyExternalMemory", [] { return cuDestroyExternalMemory(memory); }},
      {"cuMemcpyHtoD_v2", [] { return cuMemcpyHtoD_v2(pointer, host, sizeof(host)); }},
      {"cuMemcpyDtoH_v2", [] { return cuMemcpyDtoH_v2(host, pointer, sizeof(host)); }},
      {"cuMemAlloc_v2", [] { return cuMemAlloc_v2(&pointer, 64); }},
      {"cuMemFree_v2", [] { return cuMemFree_v2(pointer); }},
      {"cuMemcpyDtoD_v2", [] { return cuMemcpyDtoD_v2(pointer, pointer, 1); }},
      {"cuPointerGetAttribute", [] { return cuPointerGetAttribute(&context, CU_POINTER_ATTRIBUTE_CONTEXT, pointer); }},
      {"cuStreamSynchronize", [] { return cuStreamSynchronize(CU_STREAM_LEGACY); }},
      {"cuEventCreate", [] { return cuEventCreate(&event, CU_EVENT_DISABLE_TIMING); }},
      {"cuEventRecord", [] { return cuEventRecord(event, CU_STREAM_LEGACY); }},
      {"cuStreamWaitEvent", [] { return cuStreamWaitEvent(CU_STREAM_LEGACY, event, 0); }},
      {"cuEventDestroy_v2", [] { return cuEventDestroy_v2(event); }},
      {"cuStreamCreate", [] { return cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING); }},
      {"cuStreamDestroy_v2", [] { return cuStreamDestroy_v2(stream); }},
      {"cuMemcpyDtoDAsync_v2", [] { return cuMemcpyDtoDAsync_v2(pointer, pointer, 1, stream); }},
  };
}

TEST_F(CudaStandin, EveryEntryButInitAndErrorTextsRefusesBeforeInit) {
  const std::vector<EntryCall> calls = calls_needing_init();
  // 24 + 3 - 2 = 25.
  EXPECT_EQ(calls.size(), 25u);  // 24 engine and 3 consumer entry points less cuInit and cuGetErrorString
  for (const EntryCall& c : calls) {
    EXPECT_EQ(c.call(), CUDA_ERROR_NOT_INITIALIZED) << c.name;
    EXPECT_EQ(qor_standin_call_count(c.name), 1) << c.name;
  }
  // cuGetErrorString answers before cuInit, unlike every call in the list.
  const char* text = nullptr;
  EXPECT_EQ(cuGetErrorString(CUDA_ERROR_NOT_INITIALIZED, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "initialization error");
  // The refused cuDevicePrimaryCtxRetain left the reference count untouched.
  EXPECT_EQ(qor_standin_primary_context_references(), 0);
}

TEST_F(CudaStandin, InitTakesOnlyZeroFlags) {
  // A refused cuInit leaves the driver uninitialised, as the next call shows.
  EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE);
  int count = 0;
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
  // A second cuInit(0) succeeds and changes nothing.
  EXPECT_EQ(cuInit(0), CUDA_SUCCESS);  // again: no change
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1);
}

TEST_F(CudaStandin, OneDeviceWithAStableUuid) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  struct OrdinalCase {
    int ordinal;
    CUresult expected;
  };
  // Only ordinal 0 exists; negative and very large ordinals are refused the same way as 1.
  const OrdinalCase cases[] = {{0, CUDA_SUCCESS}, {1, CUDA_ERROR_INVALID_DEVICE}, {-1, CUDA_ERROR_INVALID_DEVICE},
                               {1 << 30, CUDA_ERROR_INVALID_DEVICE}};
  for (const OrdinalCase& c : cases) {
    // -7 is a sentinel: a refused call must leave the output untouched, and a successful one
    // writes 0.
    CUdevice device = -7;
    EXPECT_EQ(cuDeviceGet(&device, c.ordinal), c.expected) << c.ordinal;
    EXPECT_EQ(device, c.expected == CUDA_SUCCESS ? 0 : -7) << c.ordinal;
  }
  EXPECT_EQ(cuDeviceGet(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuDeviceGetCount(nullptr), CUDA_ERROR_INVALID_VALUE);

  // The UUID must come out the same on both calls and must not be all zero bytes.
  CUuuid first{}, second{};
  ASSERT_EQ(cuDeviceGetUuid(&first, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDeviceGetUuid(&second, 0), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(first.bytes, second.bytes, 16), 0);
  EXPECT_NE(std::string(first.bytes, 16), std::string(16, '\0'));
  // The UUID call uses the same ordinal check as cuDeviceGet.
  EXPECT_EQ(cuDeviceGetUuid(&first, 1), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuDeviceGetUuid(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
}

// Two retains hand out the same handle and count 2; refused retains on a bad device or null output
// leave the count at 2; each release drops one, and a release at zero answers
// CUDA_ERROR_INVALID_CONTEXT without going negative.
TEST_F(CudaStandin, PrimaryContextIsReferenceCounted) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUcontext a = nullptr, b = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, 0), CUDA_SUCCESS);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(qor_standin_primary_context_references(), 2);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&a, 1), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(qor_standin_primary_context_references(), 2);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(1), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_primary_context_references(), 0);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(qor_standin_primary_context_references(), 0);
  // A released primary context cannot be made current.
  EXPECT_EQ(cuCtxPushCurrent_v2(a), CUDA_ERROR_CONTEXT_IS_DESTROYED);
  EXPECT_EQ(qor_standin_context_depth(), 0);
}

// Initialisation is process-wide but the stack of current contexts is per thread: pushing the same
// context twice gives depth 2 here, while a new thread starts with depth 0 and cannot allocate.
TEST_F(CudaStandin, ContextStackIsPerThread) {
  open_context();
  EXPECT_EQ(qor_standin_context_depth(), 1);
  ASSERT_EQ(cuCtxPushCurrent_v2(mContext), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_context_depth(), 2);
  int otherDepth = -1;
  CUresult otherAlloc = CUDA_SUCCESS;
  // Captures by reference; the results are read only after join, so no synchronisation is needed.
  std::thread other([&] {
    otherDepth = qor_standin_context_depth();
    CUdeviceptr p = 0;
    otherAlloc = cuMemAlloc_v2(&p, 16);
  });
  other.join();
  EXPECT_EQ(otherDepth, 0);
  EXPECT_EQ(otherAlloc, CUDA_ERROR_INVALID_CONTEXT);

  CUcontext popped = nullptr;
  EXPECT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, mContext);
  // Popping with a null output is allowed and just drops the top entry.
  EXPECT_EQ(cuCtxPopCurrent_v2(nullptr), CUDA_SUCCESS);
  // Both pushes have been popped, so a third pop finds the stack empty.
  EXPECT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_ERROR_INVALID_CONTEXT);
  int bogus = 0;
  EXPECT_EQ(cuCtxPushCurrent_v2(reinterpret_cast<CUcontext>(&bogus)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxPushCurrent_v2(nullptr), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(qor_standin_context_depth(), 0);
}

// After cuInit but with no context pushed, every memory call answers CUDA_ERROR_INVALID_CONTEXT; p
// is still 0, so the context check comes before any argument check these calls make.
TEST_F(CudaStandin, MemoryCallsNeedACurrentContext) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUdeviceptr p = 0;
  char host[4] = {};
  CUexternalMemory memory = nullptr;
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuMemcpyHtoD_v2(p, host, 4), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuMemcpyDtoH_v2(host, p, 4), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuMemcpyDtoD_v2(p, p, 4), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuImportExternalMemory(&memory, &desc), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(qor_standin_live_allocations(), 0);
}

TEST_F(CudaStandin, AllocateCopyAndFree) {
  open_context();
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 1000), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAlloc_v2(&b, 1000), CUDA_SUCCESS);
  // Allocations start on a 256-byte boundary.
  EXPECT_EQ(a % 256, 0u);
  EXPECT_EQ(qor_standin_live_allocations(), 2);

  std::vector<uint8_t> source(1000), result(1000, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(cuMemcpyHtoD_v2(a, source.data(), 1000), CUDA_SUCCESS);
  // Rotates a into b: b[100..999] gets a[0..899] and b[0..99] gets a[900..999].
  ASSERT_EQ(cuMemcpyDtoD_v2(b + 100, a, 900), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoD_v2(b, a + 900, 100), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoH_v2(result.data(), b, 1000), CUDA_SUCCESS);
  // So result[i] is source[(i + 900) % 1000]; for example result[0] is source[900] and result[100]
  // is source[0].
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(result[i], source[(i + 900) % 1000]) << i;
  // cuCtxSynchronize runs the two device-to-device copies if they have not run yet.
  EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);

  // Fresh device memory is not zeroed.
  CUdeviceptr c = 0;
  ASSERT_EQ(cuMemAlloc_v2(&c, 8), CUDA_SUCCESS);
  uint8_t fresh[8] = {};
  ASSERT_EQ(cuMemcpyDtoH_v2(fresh, c, 8), CUDA_SUCCESS);
  EXPECT_EQ(fresh[0], 0xCD);

  // Frees must name the exact start an allocation returned; an inside address is refused and frees
  // nothing.
  EXPECT_EQ(cuMemFree_v2(a + 1), CUDA_ERROR_INVALID_VALUE);  // not the start of an allocation
  EXPECT_EQ(cuMemFree_v2(a), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(a), CUDA_ERROR_INVALID_VALUE);      // twice
  // Once freed, the range no longer belongs to any allocation, so copies into it are refused.
  EXPECT_EQ(cuMemcpyHtoD_v2(a, source.data(), 1), CUDA_ERROR_INVALID_VALUE);  // freed memory
  EXPECT_EQ(cuMemFree_v2(b), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(c), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_allocations(), 0);
}

TEST_F(CudaStandin, AllocationSizes) {
  open_context();
  CUdeviceptr p = 0;
  // Zero bytes and a null output are argument errors; sizes too large to serve are out-of-memory
  // errors.
  EXPECT_EQ(cuMemAlloc_v2(&p, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemAlloc_v2(nullptr, 16), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemAlloc_v2(&p, ~size_t{0}), CUDA_ERROR_OUT_OF_MEMORY);
  // One byte over 8 GiB is refused as too large.
  EXPECT_EQ(cuMemAlloc_v2(&p, (size_t{8} << 30) + 1), CUDA_ERROR_OUT_OF_MEMORY);
  // The refused requests allocated nothing.
  EXPECT_EQ(qor_standin_live_allocations(), 0);
  EXPECT_EQ(cuMemAlloc_v2(&p, 1), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_allocations(), 1);
}

TEST_F(CudaStandin, CopiesOutsideAnAllocationAreRefused) {
  open_context();
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 1000), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAlloc_v2(&b, 1000), CUDA_SUCCESS);
  std::vector<uint8_t> host(4096, 0x11);
  struct RangeCase {
    const char* what;
    CUdeviceptr device;
    size_t bytes;
    CUresult expected;
  };
  // Each range is tried as host-to-device, device-to-host, and device-to-device in both directions
  // against the 1000-byte allocation b.
  const RangeCase cases[] = {
      {"whole", a, 1000, CUDA_SUCCESS},
      {"last byte", a + 999, 1, CUDA_SUCCESS},
      {"zero bytes anywhere", 16, 0, CUDA_SUCCESS},
      {"one past the end", a + 1000, 1, CUDA_ERROR_INVALID_VALUE},
      {"runs past the end", a + 990, 20, CUDA_ERROR_INVALID_VALUE},
      {"starts before", a - 1, 2, CUDA_ERROR_INVALID_VALUE},
      {"wraps around", a + 8, ~size_t{0} - 4, CUDA_ERROR_INVALID_VALUE},
      {"null", 0, 1, CUDA_ERROR_INVALID_VALUE},
      {"host address", reinterpret_cast<CUdeviceptr>(host.data()), 4, CUDA_ERROR_INVALID_VALUE},
  };
  for (const RangeCase& c : cases) {
    EXPECT_EQ(cuMemcpyHtoD_v2(c.device, host.data(), c.bytes), c.expected) << "HtoD " << c.what;
    EXPECT_EQ(cuMemcpyDtoH_v2(host.data(), c.device, c.bytes), c.expected) << "DtoH " << c.what;
    // A device-to-device copy also has to fit b's 1000 bytes, so any case moving more than 1000
    // bytes is refused whatever its own range.
    EXPECT_EQ(cuMemcpyDtoD_v2(c.device, b, c.bytes), c.bytes > 1000 ? CUDA_ERROR_INVALID_VALUE : c.expected)
        << "DtoD to " << c.what;
    EXPECT_EQ(cuMemcpyDtoD_v2(b, c.device, c.bytes), c.bytes > 1000 ? CUDA_ERROR_INVALID_VALUE : c.expected)
        << "DtoD from " << c.what;
  }
  // A copy may not span two allocations, even adjacent ones.
  const CUdeviceptr low = a < b ? a : b;
  EXPECT_EQ(cuMemcpyHtoD_v2(low + 900, host.data(), 2000), CUDA_ERROR_INVALID_VALUE);
  // Null host pointers are refused in both directions.
  EXPECT_EQ(cuMemcpyHtoD_v2(a, nullptr, 4), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyDtoH_v2(nullptr, a, 4), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(CudaStandin, LastPrimaryReleaseFreesTheContextsMemory) {
  open_context();
  CUdeviceptr a = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 64), CUDA_SUCCESS);
  // The same variable takes both allocations; both still count as live.
  ASSERT_EQ(cuMemAlloc_v2(&a, 64), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_allocations(), 2);
  // open_context took the only reference, so this release ends the context and frees every
  // allocation made in it.
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_allocations(), 0);
  // The thread still has the destroyed context current.
  CUdeviceptr b = 0;
  // The stack still holds the ended context, so calls through it are told the context is
  // destroyed.
  EXPECT_EQ(cuMemAlloc_v2(&b, 64), CUDA_ERROR_CONTEXT_IS_DESTROYED);
  EXPECT_EQ(cuCtxPopCurrent_v2(nullptr), CUDA_SUCCESS);
  // A new retain makes it usable again; the old pointer stays invalid.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&mContext, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPushCurrent_v2(mContext), CUDA_SUCCESS);
  uint8_t byte = 0;
  // The re-retained context starts with no allocations, so the old address no longer lies in any
  // range and the copy is refused.
  EXPECT_EQ(cuMemcpyDtoH_v2(&byte, a, 1), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(CudaStandin, PointerAttributes) {
  open_context();
  CUdeviceptr a = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 1000), CUDA_SUCCESS);
  CUcontext context = nullptr;
  // Any address inside an allocation resolves, not only its start; each attribute writes a
  // different type (context handle, unsigned int, CUdeviceptr, size_t, int), so the output must
  // match the attribute asked for.
  ASSERT_EQ(cuPointerGetAttribute(&context, CU_POINTER_ATTRIBUTE_CONTEXT, a + 500), CUDA_SUCCESS);
  EXPECT_EQ(context, mContext);
  unsigned int type = 0;
  ASSERT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, a), CUDA_SUCCESS);
  EXPECT_EQ(type, unsigned{CU_MEMORYTYPE_HOST});  // the truth: the stand-in's memory is host memory
  CUdeviceptr value = 0;
  ASSERT_EQ(cuPointerGetAttribute(&value, CU_POINTER_ATTRIBUTE_DEVICE_POINTER, a + 3), CUDA_SUCCESS);
  EXPECT_EQ(value, a + 3);
  // RANGE_START_ADDR maps any inside address back to the allocation's start, here a + 999 to a.
  ASSERT_EQ(cuPointerGetAttribute(&value, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, a + 999), CUDA_SUCCESS);
  EXPECT_EQ(value, a);
  size_t size = 0;
  ASSERT_EQ(cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, a + 10), CUDA_SUCCESS);
  EXPECT_EQ(size, 1000u);
  int ordinal = -1;
  ASSERT_EQ(cuPointerGetAttribute(&ordinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, a), CUDA_SUCCESS);
  EXPECT_EQ(ordinal, 0);

  // a + 1000 is one past the end of the 1000-byte allocation.
  EXPECT_EQ(cuPointerGetAttribute(&context, CU_POINTER_ATTRIBUTE_CONTEXT, a + 1000), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuPointerGetAttribute(&context, CU_POINTER_ATTRIBUTE_CONTEXT, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuPointerGetAttribute(&context, static_cast<CUpointer_attribute>(5), a), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuPointerGetAttribute(nullptr, CU_POINTER_ATTRIBUTE_CONTEXT, a), CUDA_ERROR_INVALID_VALUE);
}

// The test switch makes every address the stand-in holds report device memory, as a real device's does;
// addresses it does not hold stay unknown, and a reset turns the switch off.
TEST_F(CudaStandin, MemoryTypeSwitch) {
  // Each case sets the switch, then queries one address; the third case is one past the 64-byte
  // allocation and must fail without writing type, which stays 0.
  open_context();
  CUdeviceptr a = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 64), CUDA_SUCCESS);
  struct TypeCase {
    int reportDevice;
    CUdeviceptr address;
    CUresult result;
    unsigned int type;
  };
  const TypeCase cases[] = {{0, a, CUDA_SUCCESS, CU_MEMORYTYPE_HOST},
                            {1, a + 63, CUDA_SUCCESS, CU_MEMORYTYPE_DEVICE},
                            {1, a + 64, CUDA_ERROR_INVALID_VALUE, 0},
                            {0, a + 1, CUDA_SUCCESS, CU_MEMORYTYPE_HOST}};
  for (const TypeCase& c : cases) {
    qor_standin_report_device_memory(c.reportDevice);
    unsigned int type = 0;
    EXPECT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, c.address), c.result) << c.reportDevice;
    EXPECT_EQ(type, c.type) << c.reportDevice;
  }
  // The switch is left on before the reset, so the query after it shows the reset turned it off.
  qor_standin_report_device_memory(1);
  qor_standin_reset();
  // The reset also undid cuInit and the retain, so the context must be opened again.
  open_context();
  ASSERT_EQ(cuMemAlloc_v2(&a, 64), CUDA_SUCCESS);
  unsigned int type = 0;
  ASSERT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, a), CUDA_SUCCESS);
  EXPECT_EQ(type, unsigned{CU_MEMORYTYPE_HOST});
}

// These texts are available without cuInit, as this test never calls it.
TEST_F(CudaStandin, ErrorTexts) {
  struct TextCase {
    CUresult code;
    const char* text;
  };
  const TextCase cases[] = {{CUDA_SUCCESS, "no error"},
                            {CUDA_ERROR_INVALID_VALUE, "invalid argument"},
                            {CUDA_ERROR_OUT_OF_MEMORY, "out of memory"},
                            {CUDA_ERROR_NOT_INITIALIZED, "initialization error"},
                            {CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"},
                            {CUDA_ERROR_INVALID_CONTEXT, "invalid device context"},
                            {CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"},
                            {CUDA_ERROR_CONTEXT_IS_DESTROYED, "context is destroyed"},
                            {CUDA_ERROR_NOT_SUPPORTED, "operation not supported"}};
  for (const TextCase& c : cases) {
    const char* text = nullptr;
    EXPECT_EQ(cuGetErrorString(c.code, &text), CUDA_SUCCESS) << c.code;
    EXPECT_STREQ(text, c.text) << c.code;
  }
  const char* text = "unchanged";
  // An unknown code is refused and the output is set to null, not left at its old value.
  EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cuGetErrorString(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(CudaStandin, InjectedFailureHitsTheNextCallOnly) {
  // Names are matched exactly against exported symbols; an unknown name or null is refused with -1
  // and nothing is armed. qor_standin_call_count answers -1 for an unknown name the same way.
  EXPECT_EQ(qor_standin_fail_next("cuMemAlloc", 2), -1);  // the exported name is cuMemAlloc_v2
  EXPECT_EQ(qor_standin_fail_next(nullptr, 2), -1);
  EXPECT_EQ(qor_standin_call_count("nope"), -1);
  // An armed failure comes before the not-initialised answer.
  ASSERT_EQ(qor_standin_fail_next("cuDeviceGet", 999), 0);
  CUdevice device = -1;
  EXPECT_EQ(cuDeviceGet(&device, 0), CUDA_ERROR_UNKNOWN);
  EXPECT_EQ(cuDeviceGet(&device, 0), CUDA_ERROR_NOT_INITIALIZED);

  open_context();
  ASSERT_EQ(qor_standin_fail_next("cuMemAlloc_v2", CUDA_ERROR_OUT_OF_MEMORY), 0);
  // Arming the same entry point twice keeps one pending failure, with the later code.
  ASSERT_EQ(qor_standin_fail_next("cuMemcpyHtoD_v2", 7), 0);
  ASSERT_EQ(qor_standin_fail_next("cuMemcpyHtoD_v2", CUDA_ERROR_INVALID_VALUE), 0);  // the later code wins
  CUdeviceptr p = 0;
  // The failed allocation writes nothing to p and leaves nothing live.
  EXPECT_EQ(cuMemAlloc_v2(&p, 64), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(qor_standin_live_allocations(), 0);
  // The failure was used up by one call, so the next allocation succeeds.
  ASSERT_EQ(cuMemAlloc_v2(&p, 64), CUDA_SUCCESS);
  uint8_t host[64] = {};
  EXPECT_EQ(cuMemcpyHtoD_v2(p, host, 64), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyHtoD_v2(p, host, 64), CUDA_SUCCESS);
  // Calls count whether they failed or succeeded: one refused and one successful call each here,
  // and both refused cuDeviceGet calls.
  EXPECT_EQ(qor_standin_call_count("cuMemAlloc_v2"), 2);
  EXPECT_EQ(qor_standin_call_count("cuMemcpyHtoD_v2"), 2);
  EXPECT_EQ(qor_standin_call_count("cuDeviceGet"), 2);
  EXPECT_EQ(qor_standin_call_count("cuMemFree_v2"), 0);
}

// The stream log as lines.
std::vector<std::string> stream_log() {
  // Called with no buffer, qor_standin_stream_log returns the length it needs; one more byte
  // leaves room for a terminator.
  std::string text(size_t(qor_standin_stream_log(nullptr, 0)) + 1, '\0');
  qor_standin_stream_log(text.data(), static_cast<long long>(text.size()));
  std::vector<std::string> lines;
  // Splits on newlines; text after the last newline (here only the trailing terminator) is
  // dropped, so "a\nb\n" gives "a" and "b".
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST_F(CudaStandin, DeviceToDeviceCopiesLandWhenWaitedFor) {
  open_context();
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(cuMemAlloc_v2(&a, 64), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAlloc_v2(&b, 64), CUDA_SUCCESS);
  const std::vector<uint8_t> bytes(64, 0x5A);
  ASSERT_EQ(cuMemcpyHtoD_v2(a, bytes.data(), 64), CUDA_SUCCESS);
  const auto* hostB = reinterpret_cast<const uint8_t*>(b);  // the stand-in's device memory is host memory
  ASSERT_EQ(cuMemcpyDtoD_v2(b, a, 64), CUDA_SUCCESS);
  // Device-to-device copies are queued on the stream and run only when something waits for them.
  EXPECT_EQ(hostB[0], 0xCD) << "the copy landed before anything waited for it";
  ASSERT_EQ(cuStreamSynchronize(CU_STREAM_LEGACY), CUDA_SUCCESS);
  EXPECT_EQ(hostB[0], 0x5A);
  char copy[64];
  // The log names the stream and the destination and source addresses; rfind(prefix, 0) == 0
  // checks that a line starts with the prefix.
  std::snprintf(copy, sizeof(copy), "copy stream=legacy dst=0x%llx src=0x%llx", b, a);
  const std::vector<std::string> log = stream_log();
  // Three lines: the queued copy, the synchronize, then the same copy marked as run while the
  // synchronize drained the stream.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind(copy, 0), 0u) << log[0];
  EXPECT_EQ(log[1], "synchronize stream=legacy");
  EXPECT_EQ(log[2].rfind(std::string("ran ") + copy, 0), 0u) << log[2];

  // A copy to the host waits for the legacy stream too; a free waits for everything.
  ASSERT_EQ(cuMemcpyHtoD_v2(a, std::vector<uint8_t>(64, 0x11).data(), 64), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoD_v2(b, a, 64), CUDA_SUCCESS);
  uint8_t read = 0;
  // The copy to the host first runs the queued device-to-device copy, so it reads 0x11 rather than
  // the earlier 0x5A.
  ASSERT_EQ(cuMemcpyDtoH_v2(&read, b, 1), CUDA_SUCCESS);
  EXPECT_EQ(read, 0x11);
  EXPECT_EQ(cuMemFree_v2(a), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(b), CUDA_SUCCESS);
}

// A reader on a second stream and a writer on the legacy stream: what the reader gets depends only on the
// order the calls establish. First the writer's copy then the reader (reads after the write?), then a reader
// followed by an overwrite (reads before the overwrite?).
TEST_F(CudaStandin, StreamsAreOrderedOnlyByEventsAndTheLegacyStream) {
  open_context();
  struct OrderCase {
    const char* what;
    unsigned int flags;  // of the reader's stream
    bool event;          // the later side waits for an event the earlier side recorded
    bool ordered;        // the reader sees exactly the bytes meant for it
  };
  // A non-blocking stream is ordered against the legacy stream only by events; a stream created
  // with CU_STREAM_DEFAULT is ordered without them.
  const OrderCase cases[] = {
      {"non-blocking stream, no event", CU_STREAM_NON_BLOCKING, false, false},
      {"non-blocking stream, event", CU_STREAM_NON_BLOCKING, true, true},
      {"blocking stream, no event", CU_STREAM_DEFAULT, false, true},
  };
  for (const OrderCase& c : cases) {
    CUstream reader = nullptr;
    CUevent event = nullptr;
    ASSERT_EQ(cuStreamCreate(&reader, c.flags), CUDA_SUCCESS);
    ASSERT_EQ(cuEventCreate(&event, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
    CUdeviceptr first = 0, second = 0, shared = 0, seen = 0;
    // Four 16-byte allocations: two sources holding 1s and 2s, the shared buffer the writer
    // changes, and the buffer the reader copies into.
    for (CUdeviceptr* p : {&first, &second, &shared, &seen}) ASSERT_EQ(cuMemAlloc_v2(p, 16), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyHtoD_v2(first, std::vector<uint8_t>(16, 1).data(), 16), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyHtoD_v2(second, std::vector<uint8_t>(16, 2).data(), 16), CUDA_SUCCESS);

    // Written on the legacy stream, then read on the reader's stream.
    ASSERT_EQ(cuMemcpyDtoD_v2(shared, first, 16), CUDA_SUCCESS);
    // Recording on the writer's stream and waiting on the reader's makes the reader's copy run
    // after the write.
    if (c.event) {
      ASSERT_EQ(cuEventRecord(event, CU_STREAM_LEGACY), CUDA_SUCCESS);
      ASSERT_EQ(cuStreamWaitEvent(reader, event, 0), CUDA_SUCCESS);
    }
    ASSERT_EQ(cuMemcpyDtoDAsync_v2(seen, shared, 16, reader), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(seen)[0] == 1, c.ordered) << c.what << ": read after the write";

    // Read on the reader's stream, then overwritten on the legacy stream.
    ASSERT_EQ(cuMemcpyDtoDAsync_v2(seen, shared, 16, reader), CUDA_SUCCESS);
    // The event now runs the other way: the overwrite waits for the read.
    if (c.event) {
      ASSERT_EQ(cuEventRecord(event, reader), CUDA_SUCCESS);
      ASSERT_EQ(cuStreamWaitEvent(CU_STREAM_LEGACY, event, 0), CUDA_SUCCESS);
    }
    ASSERT_EQ(cuMemcpyDtoD_v2(shared, second, 16), CUDA_SUCCESS);
    // The legacy stream is drained first, then the context; an unordered reader therefore copies
    // only after the overwrite and sees 2.
    ASSERT_EQ(cuStreamSynchronize(CU_STREAM_LEGACY), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    const uint8_t expected = c.ordered ? 1 : 2;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(seen)[0], expected) << c.what << ": read before the overwrite";

    // Each case removes its stream, event and four allocations, so the next case starts with none
    // of them.
    EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamDestroy_v2(reader), CUDA_SUCCESS);
    for (CUdeviceptr p : {first, second, shared, seen}) EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  }
  // Handles the stand-in does not know, and a stream wait that waits for an event never recorded.
  CUevent event = nullptr;
  // An event created but never recorded: waiting on it does not hold the stream back.
  ASSERT_EQ(cuEventCreate(&event, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamWaitEvent(CU_STREAM_LEGACY, event, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamSynchronize(CU_STREAM_LEGACY), CUDA_SUCCESS);
  EXPECT_EQ(cuEventRecord(event, CU_STREAM_PER_THREAD), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamSynchronize(reinterpret_cast<CUstream>(0x40)), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamDestroy_v2(CU_STREAM_LEGACY), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
  // After destruction the event handle is no longer known.
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(CudaStandin, ResetForgetsEverything) {
  open_context();
  CUdeviceptr p = 0;
  ASSERT_EQ(cuMemAlloc_v2(&p, 64), CUDA_SUCCESS);
  // The failure is armed but never used, so the final cuCtxSynchronize shows the reset disarmed
  // it.
  ASSERT_EQ(qor_standin_fail_next("cuCtxSynchronize", 1), 0);
  qor_standin_reset();
  EXPECT_EQ(qor_standin_live_allocations(), 0);
  EXPECT_EQ(qor_standin_primary_context_references(), 0);
  EXPECT_EQ(qor_standin_context_depth(), 0);
  EXPECT_EQ(qor_standin_call_count("cuMemAlloc_v2"), 0);
  // The reset also undid cuInit.
  EXPECT_EQ(cuMemAlloc_v2(&p, 64), CUDA_ERROR_NOT_INITIALIZED);
  open_context();
  EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);  // the armed failure went with the reset
}

// Imports of memory exported by the software Vulkan driver.
class CudaStandinImport : public CudaStandin {
 protected:
  void SetUp() override {
    CudaStandin::SetUp();
    if (!mVulkan.ok()) GTEST_SKIP() << "no Vulkan device with VK_KHR_external_memory_fd";
    open_context();
  }

  // Builds an opaque-fd import descriptor with zero flags; on success the import takes ownership
  // of fd.
  CUresult import(int fd, uint64_t size, CUexternalMemory* memory) {
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
    desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    desc.handle.fd = fd;
    desc.size = size;
    return cuImportExternalMemory(memory, &desc);
  }
  // Maps size bytes starting offset bytes into the import, with zero flags.
  CUresult map(CUexternalMemory memory, uint64_t offset, uint64_t size, CUdeviceptr* pointer) {
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
    desc.offset = offset;
    desc.size = size;
    return cuExternalMemoryGetMappedBuffer(pointer, memory, &desc);
  }

  // Constructed with the fixture, before SetUp, so ok() can decide whether to skip.
  qor::testing::ExportingVulkanDevice mVulkan;
};

TEST_F(CudaStandinImport, MappedBufferSharesTheVulkanMemoryBothWays) {
  constexpr uint64_t kBytes = 20000;
  // Memory of kBytes bytes; its host() pointer reads and writes the same bytes the Vulkan driver
  // holds.
  qor::testing::ExportedVulkanMemory vk(mVulkan, kBytes);
  ASSERT_TRUE(vk.ok());
  for (uint64_t i = 0; i < kBytes; ++i) vk.host()[i] = static_cast<uint8_t>(i * 13 + 5);
  const int fd = vk.export_fd();
  ASSERT_GE(fd, 0);
  uint8_t headerBefore[4096];
  ASSERT_EQ(pread(fd, headerBefore, sizeof(headerBefore), 0), 4096);

  CUexternalMemory memory = nullptr;
  ASSERT_EQ(import(fd, kBytes, &memory), CUDA_SUCCESS);
  CUdeviceptr whole = 0, inner = 0;
  ASSERT_EQ(map(memory, 0, kBytes, &whole), CUDA_SUCCESS);
  // Offset 4100 is inside the second page, so the mapping covers bytes 4100 to 4199 of the Vulkan
  // memory.
  ASSERT_EQ(map(memory, 4100, 100, &inner), CUDA_SUCCESS);  // not page aligned
  // Two mappings of one import count as one import and two mappings.
  EXPECT_EQ(qor_standin_live_imports(), 1);
  EXPECT_EQ(qor_standin_live_mappings(), 2);

  // Vulkan's bytes reach CUDA.
  std::vector<uint8_t> read(kBytes);
  ASSERT_EQ(cuMemcpyDtoH_v2(read.data(), whole, kBytes), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(read.data(), vk.host(), kBytes), 0);
  uint8_t part[100];
  ASSERT_EQ(cuMemcpyDtoH_v2(part, inner, 100), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(part, vk.host() + 4100, 100), 0);

  // CUDA's writes reach Vulkan: host to device, and device to device from an allocation.
  std::vector<uint8_t> pattern(kBytes);
  // A pattern that differs from the one written through Vulkan, so the comparison shows the copy
  // really landed.
  for (uint64_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(255 - i % 251);
  ASSERT_EQ(cuMemcpyHtoD_v2(whole, pattern.data(), kBytes), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(vk.host(), pattern.data(), kBytes), 0);
  CUdeviceptr scratch = 0;
  // scratch gets the first 100 bytes of read, which still holds the original Vulkan contents.
  ASSERT_EQ(cuMemAlloc_v2(&scratch, 100), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyHtoD_v2(scratch, read.data(), 100), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoD_v2(inner, scratch, 100), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(CU_STREAM_LEGACY), CUDA_SUCCESS);  // a device-to-device copy lands later
  EXPECT_EQ(std::memcmp(vk.host() + 4100, read.data(), 100), 0);

  // Copies stop at the mapped buffer's end, not at the end of the memory's pages.
  EXPECT_EQ(cuMemcpyHtoD_v2(whole + kBytes - 4, pattern.data(), 8), CUDA_ERROR_INVALID_VALUE);
  // inner + 50 plus 51 bytes ends one byte past the 100-byte mapping.
  EXPECT_EQ(cuMemcpyDtoD_v2(inner + 50, scratch, 51), CUDA_ERROR_INVALID_VALUE);

  CUcontext owner = nullptr;
  ASSERT_EQ(cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, whole + 7), CUDA_SUCCESS);
  EXPECT_EQ(owner, mContext);

  // The import owns the descriptor: destroying it closes it. Its mappings stay until freed.
  ASSERT_EQ(cuDestroyExternalMemory(memory), CUDA_SUCCESS);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(qor_standin_live_imports(), 0);
  EXPECT_EQ(qor_standin_live_mappings(), 2);
  ASSERT_EQ(cuMemcpyDtoH_v2(part, inner, 100), CUDA_SUCCESS);
  // A destroyed import handle is refused for a second destroy and for new mappings.
  EXPECT_EQ(cuDestroyExternalMemory(memory), CUDA_ERROR_INVALID_HANDLE);
  CUdeviceptr late = 0;
  EXPECT_EQ(map(memory, 0, 16, &late), CUDA_ERROR_INVALID_HANDLE);
  ASSERT_EQ(cuMemFree_v2(whole), CUDA_SUCCESS);
  ASSERT_EQ(cuMemFree_v2(inner), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_mappings(), 0);

  // The driver's header page was never written: the memory exports and imports again.
  const int again = vk.export_fd();
  ASSERT_GE(again, 0);
  uint8_t headerAfter[4096];
  ASSERT_EQ(pread(again, headerAfter, sizeof(headerAfter), 0), 4096);
  EXPECT_EQ(std::memcmp(headerBefore, headerAfter, 4096), 0);
  ASSERT_EQ(import(again, kBytes, &memory), CUDA_SUCCESS);
  ASSERT_EQ(map(memory, 0, kBytes, &whole), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoH_v2(read.data(), whole, kBytes), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(read.data(), vk.host(), kBytes), 0);
  ASSERT_EQ(cuMemFree_v2(whole), CUDA_SUCCESS);
  ASSERT_EQ(cuDestroyExternalMemory(memory), CUDA_SUCCESS);
}

// Each refused import must leave the descriptor open and with the caller, and leave the output
// null.
TEST_F(CudaStandinImport, RefusedImportsLeaveTheDescriptorWithTheCaller) {
  qor::testing::ExportedVulkanMemory vk(mVulkan, 8192);
  ASSERT_TRUE(vk.ok());
  const int fd = vk.export_fd();
  ASSERT_GE(fd, 0);

  // The temporary file is unlinked at once, so it lives only as long as the descriptor; it holds
  // three pages of 0x5A and is not Vulkan memory.
  char otherPath[] = "/tmp/qor_cuda_standin_XXXXXX";
  const int other = mkstemp(otherPath);
  ASSERT_GE(other, 0);
  unlink(otherPath);
  std::vector<uint8_t> junk(3 * 4096, 0x5A);
  ASSERT_EQ(write(other, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);

  struct ImportCase {
    const char* what;
    int type;
    int fd;
    uint64_t size;
    unsigned flags;
    CUresult expected;
  };
  // Handle type, size and flags are checked before the descriptor: only cases with a valid type,
  // size and flags reach the descriptor checks, which refuse -1, a plain file and a pipe.
  const ImportCase cases[] = {
      {"win32 handle type", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32, fd, 8192, 0, CUDA_ERROR_NOT_SUPPORTED},
      {"no type", 0, fd, 8192, 0, CUDA_ERROR_INVALID_VALUE},
      {"unknown type", 99, fd, 8192, 0, CUDA_ERROR_INVALID_VALUE},
      {"zero size", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, fd, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"more than the memory", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, fd, 8192 + 4096, 0, CUDA_ERROR_INVALID_VALUE},
      {"huge size", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, fd, ~uint64_t{0}, 0, CUDA_ERROR_INVALID_VALUE},
      {"unknown flag", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, fd, 8192, 2, CUDA_ERROR_INVALID_VALUE},
      {"closed descriptor", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, -1, 8192, 0, CUDA_ERROR_INVALID_HANDLE},
      {"plain file", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, other, 4096, 0, CUDA_ERROR_INVALID_HANDLE},
      {"pipe", CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD, pipeFds[0], 16, 0, CUDA_ERROR_INVALID_HANDLE},
  };
  for (const ImportCase& c : cases) {
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
    desc.type = static_cast<CUexternalMemoryHandleType>(c.type);
    desc.handle.fd = c.fd;
    desc.size = c.size;
    desc.flags = c.flags;
    CUexternalMemory memory = nullptr;
    EXPECT_EQ(cuImportExternalMemory(&memory, &desc), c.expected) << c.what;
    EXPECT_EQ(memory, nullptr) << c.what;
    // -1 is skipped because it was never an open descriptor.
    if (c.fd >= 0) {
      EXPECT_TRUE(fd_is_open(c.fd)) << c.what;
    }
  }
  CUexternalMemory memory = nullptr;
  // A null handle description is refused and nothing is imported.
  EXPECT_EQ(cuImportExternalMemory(&memory, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(qor_standin_live_imports(), 0);

  // The dedicated flag is accepted; the import then owns fd.
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC dedicated{};
  dedicated.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  dedicated.handle.fd = fd;
  dedicated.size = 8192;
  dedicated.flags = CUDA_EXTERNAL_MEMORY_DEDICATED;
  EXPECT_EQ(cuImportExternalMemory(&memory, &dedicated), CUDA_SUCCESS);
  // The plain file and the pipe were only needed for the refused cases.
  close(other);
  close(pipeFds[0]);
  close(pipeFds[1]);
  ASSERT_NE(memory, nullptr);

  struct MapCase {
    const char* what;
    uint64_t offset, size;
    unsigned flags;
    CUresult expected;
  };
  // Against the 8192-byte import: 4096 + 4097 ends one past the end, 8193 starts past it, the
  // wrapping size overflows, zero size and nonzero flags are refused, and 8191 + 1 exactly fits.
  const MapCase maps[] = {
      {"past the end", 4096, 4097, 0, CUDA_ERROR_INVALID_VALUE},
      {"offset past the end", 8193, 1, 0, CUDA_ERROR_INVALID_VALUE},
      {"wrapping", 16, ~uint64_t{0} - 8, 0, CUDA_ERROR_INVALID_VALUE},
      {"zero size", 0, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"flags", 0, 16, 1, CUDA_ERROR_INVALID_VALUE},
      {"last byte", 8191, 1, 0, CUDA_SUCCESS},
  };
  for (const MapCase& c : maps) {
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
    desc.offset = c.offset;
    desc.size = c.size;
    desc.flags = c.flags;
    CUdeviceptr pointer = 0;
    EXPECT_EQ(cuExternalMemoryGetMappedBuffer(&pointer, memory, &desc), c.expected) << c.what;
  }
  // Only the last-byte case succeeded, so one mapping is live.
  EXPECT_EQ(qor_standin_live_mappings(), 1);
  CUdeviceptr pointer = 0;
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
  desc.size = 16;
  // A null import handle is a handle error; a null output pointer is an argument error.
  EXPECT_EQ(cuExternalMemoryGetMappedBuffer(&pointer, nullptr, &desc), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuExternalMemoryGetMappedBuffer(nullptr, memory, &desc), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuDestroyExternalMemory(memory), CUDA_SUCCESS);
}

TEST_F(CudaStandinImport, ContextEndTakesImportsAndMappings) {
  qor::testing::ExportedVulkanMemory vk(mVulkan, 4096);
  ASSERT_TRUE(vk.ok());
  const int fd = vk.export_fd();
  CUexternalMemory memory = nullptr;
  ASSERT_EQ(import(fd, 4096, &memory), CUDA_SUCCESS);
  CUdeviceptr pointer = 0;
  ASSERT_EQ(map(memory, 0, 4096, &pointer), CUDA_SUCCESS);
  // This release drops the only reference, ending the context; its import and mapping go with it,
  // and the import's descriptor is closed.
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(qor_standin_live_imports(), 0);
  EXPECT_EQ(qor_standin_live_mappings(), 0);
  EXPECT_FALSE(fd_is_open(fd));
}

}  // namespace
