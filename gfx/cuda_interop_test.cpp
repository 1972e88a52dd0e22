// Tests of the CUDA driver interop against the driver stand-in, reached the way the engine always reaches the
// driver: loaded by name, so the stand-in's folder must be on LD_LIBRARY_PATH. Built into its own executable
// (standins/cuda/CMakeLists.txt sets that environment), not into qor_gfx_tests. The stand-in's test hooks
// (failure injection, call counts, live objects) are resolved from the loaded library. The process-ending
// load failures run in a child process (gfx/testing/cuda_loader_probe.cpp). The last suite goes through the
// engine's Vulkan backend: exportable buffers written and read by the GPU.
#include "gfx/cuda_interop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/test_logger.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/exported_vulkan_memory.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/cuda_standin_hooks.h"

namespace qor::backend {
namespace {

using qor::testing::CapturingLogger;

// The stand-in's hooks, from the library the engine loaded.
struct Standin {
  // Every hook stays null until resolve finds its exported symbol; SetUp asserts resolve, so the
  // tests call these hooks without checking them.
  QorStandinResetFn reset = nullptr;
  QorStandinFailNextFn fail_next = nullptr;
  QorStandinCallCountFn call_count = nullptr;
  QorStandinCountFn primary_references = nullptr;
  QorStandinCountFn live_allocations = nullptr;
  QorStandinCountFn live_imports = nullptr;
  QorStandinCountFn live_mappings = nullptr;
  QorStandinCountFn context_depth = nullptr;
  void (*report_device_memory)(int) = nullptr;

  // Loads through the engine first, then takes a second handle with RTLD_NOLOAD. That flag returns
  // a handle only for a library already in the process, so the hooks come from the very copy the
  // engine resolved its entry points from, never from a second copy found elsewhere.
  bool resolve() {
    // Without this call RTLD_NOLOAD would find nothing, because only the engine's loader opens the
    // library by name.
    CudaDriverLoader::ensure_loaded();
    void* library = dlopen(QOR_CUDA_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    reset = reinterpret_cast<QorStandinResetFn>(dlsym(library, "qor_standin_reset"));
    fail_next = reinterpret_cast<QorStandinFailNextFn>(dlsym(library, "qor_standin_fail_next"));
    call_count = reinterpret_cast<QorStandinCallCountFn>(dlsym(library, "qor_standin_call_count"));
    primary_references = reinterpret_cast<QorStandinCountFn>(dlsym(library, "qor_standin_primary_context_references"));
    live_allocations = reinterpret_cast<QorStandinCountFn>(dlsym(library, "qor_standin_live_allocations"));
    live_imports = reinterpret_cast<QorStandinCountFn>(dlsym(library, "qor_standin_live_imports"));
    live_mappings = reinterpret_cast<QorStandinCountFn>(dlsym(library, "qor_standin_live_mappings"));
    context_depth = reinterpret_cast<QorStandinCountFn>(dlsym(library, "qor_standin_context_depth"));
    report_device_memory = reinterpret_cast<void (*)(int)>(dlsym(library, "qor_standin_report_device_memory"));
    dlclose(library);  // drops only the reference taken here
    return reset && fail_next && call_count && primary_references && live_allocations && live_imports &&
           live_mappings && context_depth && report_device_memory;
  }
};

// F_GETFD fails with -1 for a number with no open descriptor and changes nothing, so probing a
// descriptor this way is harmless.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Descriptors open in this process (a leaked duplicate shows here).
int open_fd_count() {
  // Counts descriptors numbered 0 to 4095 only; one at 4096 or above is not seen by the
  // leaked-duplicate checks.
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += fd_is_open(fd);
  return count;
}

// The lines the reporter writes for a failing checked call (not the not-initialised case).
std::vector<std::string> report_lines(const std::string& caller, const std::string& member, const char* launch,
                                      const char* kernel = "no error") {
  // Five lines in the reporter's order. The call line ends in ", " because the reporter appends
  // its extra text there, which is empty for the engine's own calls. The kernel line stays "no
  // error" unless a case passes another. For example, report_lines("f", "cuInit", "unknown error")
  // gives "Caller: f", "Call:   CudaDriverLoader::cuInit, " and "Launch status: unknown error".
  return {"Driver API ERROR:", "Caller: " + caller, "Call:   CudaDriverLoader::" + member + ", ",
          std::string("Launch status: ") + launch, std::string("Kernel status: ") + kernel};
}

// Keeps only the text of each message, in order, so an EXPECT_EQ against report_lines checks both
// the number of lines and their sequence; tags and levels are checked separately where they
// matter.
std::vector<std::string> texts(const CapturingLogger& log) {
  std::vector<std::string> out;
  for (const qor::testing::LoggedMessage& m : log.messages) out.push_back(m.text);
  return out;
}

class CudaInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends only SetUp; gtest then skips the test body because of the fatal
    // failure.
    ASSERT_TRUE(mStandin.resolve()) << "the CUDA driver stand-in is not the loaded " QOR_CUDA_DRIVER_LIBRARY;
    // Clears call counts, pending injected failures and live counts, so every count a test reads
    // starts at zero and matches mExpectedInitCalls starting at 0.
    mStandin.reset();
    // The Track allocator lets TearDown's leak check catch any CudaDevice or CudaExternalMemory
    // record that was never released.
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  }
  void TearDown() override {
    // The leak check has to come before shutdown, which ends the tracking it reads.
    EXPECT_TRUE(memory_globals::is_leak_free());
    memory_globals::shutdown();
    // Every engine operation that pushes a context must have popped it by now, whether it
    // succeeded or failed.
    EXPECT_EQ(mStandin.context_depth(), 0) << "an operation left a context current";
    // The engine never initialises the driver on its own.
    EXPECT_EQ(mStandin.call_count("cuInit"), mExpectedInitCalls);
    // Resets again so injected failures that a test left unused do not reach the next test.
    mStandin.reset();
  }

  // What a tensor framework does before the modules start.
  void initialise_driver() {
    // Calls cuInit through the loader directly rather than through init_cuda, the way an outside
    // framework would; each call must be counted in mExpectedInitCalls.
    ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuInit(0), CUDA_SUCCESS);
    ++mExpectedInitCalls;
  }

  // Uses EXPECT rather than ASSERT because an ASSERT cannot return a value; callers assert the
  // pointer again before using it.
  CudaDevice* retained_device() {
    initialise_driver();
    CudaDevice* device = retain_cuda_device(0u);
    EXPECT_NE(device, nullptr);
    return device;
  }

  // Hooks resolved in every SetUp; a resolve failure leaves them null and stops the test there.
  Standin mStandin;
  long long mExpectedInitCalls = 0;
};

// ensure_loaded must hand back the same loader object every time, and every loader member must be
// the exact address the library exports under the entry's symbol name.
TEST_F(CudaInterop, LoaderResolvesEveryEntryPointOfTheLibrary) {
  const CudaDriverLoader& loader = CudaDriverLoader::ensure_loaded();
  EXPECT_EQ(&loader, &CudaDriverLoader::ensure_loaded());
  void* library = dlopen(QOR_CUDA_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  int count = 0;
// Expanded once per row of the entry-point table: params is unused, and each row adds two checks
// and one to count. A member name can differ from its symbol, as cuMemAlloc does from
// cuMemAlloc_v2.
#define QOR_CHECK_MEMBER(member, symbol, params)                                              \
  EXPECT_EQ(reinterpret_cast<void*>(loader.member), dlsym(library, #symbol)) << #symbol; \
  EXPECT_NE(loader.member, nullptr) << #member;                                            \
  ++count;
  // The count of 24 pins the table's size, so adding or removing an entry point means changing
  // that number as well.
  QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_CHECK_MEMBER)
#undef QOR_CHECK_MEMBER
  EXPECT_EQ(count, 24);
  dlclose(library);
}

TEST_F(CudaInterop, RetainBeforeTheDriverIsInitialisedLogsTheHint) {
  CapturingLogger log;
  EXPECT_EQ(retain_cuda_device(0u), nullptr);
  ASSERT_EQ(log.messages.size(), 2u);
  for (const qor::testing::LoggedMessage& m : log.messages) {
    EXPECT_EQ(m.level, ELogLevel::Error);
    EXPECT_EQ(m.tag, "CUDA API");
  }
  EXPECT_EQ(log.messages[0].text, "Driver API ERROR:");
  EXPECT_EQ(log.messages[1].text, "CUDA not initialized, call init_cuda().");
  EXPECT_EQ(mStandin.primary_references(), 0);
  EXPECT_EQ(mStandin.call_count("cuDevicePrimaryCtxRetain"), 0);
}

// The first init_cuda gets an injected failure and the second succeeds. Both reach cuInit, so two
// calls are expected, and the successful one makes a later retain work.
TEST_F(CudaInterop, InitCuda) {
  {
    CapturingLogger log;
    // fail_next answers 0 when the injection is accepted. It applies to the next call of that
    // entry point only, which is why the second init_cuda succeeds.
    ASSERT_EQ(mStandin.fail_next("cuInit", CUDA_ERROR_UNKNOWN), 0);
    EXPECT_FALSE(init_cuda());
    // The caller line names a lambda inside init_cuda, so the engine's checked driver calls are
    // reported under the lambda that made them.
    EXPECT_EQ(texts(log), report_lines("backend::init_cuda::<lambda_1>::operator ()", "cuInit", "unknown error"));
  }
  CapturingLogger log;
  EXPECT_TRUE(init_cuda());
  // Set outright rather than incremented, because init_cuda is not initialise_driver and both of
  // its cuInit calls must be counted.
  mExpectedInitCalls = 2;
  EXPECT_TRUE(log.messages.empty());
  CudaDevice* device = retain_cuda_device(0u);
  ASSERT_NE(device, nullptr);
  release_cuda_device(device);
}

TEST_F(CudaInterop, RetainAndReleaseByOrdinal) {
  initialise_driver();
  CudaDevice* a = retain_cuda_device(0u);
  CudaDevice* b = retain_cuda_device(0u);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The record comes from the memory globals' system allocator; that is how the fixture's leak
  // check sees a device that was never released.
  EXPECT_EQ(a->mAllocator, memory_globals::get_system_allocator());
  EXPECT_EQ(a->mCuDevice, 0);
  EXPECT_NE(a->mPrimaryContext, nullptr);
  EXPECT_EQ(a->mPrimaryContext, b->mPrimaryContext);
  EXPECT_EQ(mStandin.primary_references(), 2);
  release_cuda_device(a);
  EXPECT_EQ(mStandin.primary_references(), 1);
  release_cuda_device(b);
  EXPECT_EQ(mStandin.primary_references(), 0);
}

TEST_F(CudaInterop, FailedRetainLeavesNothingBehind) {
  initialise_driver();
  struct RetainCase {
    const char* what;
    uint32_t ordinal;
    const char* failEntry;  // injected failure, or null
    std::vector<std::string> lines;
  };
  const RetainCase cases[] = {
      {"no such device", 1, nullptr,
       report_lines("backend::retain_cuda_device::<lambda_1>::operator ()", "cuDeviceGet", "invalid device ordinal")},
      {"device query fails", 0, "cuDeviceGet",
       report_lines("backend::retain_cuda_device::<lambda_1>::operator ()", "cuDeviceGet", "out of memory")},
      {"context retain fails", 0, "cuDevicePrimaryCtxRetain",
       report_lines("backend::retain_cuda_device::<lambda_2>::operator ()", "cuDevicePrimaryCtxRetain",
                    "out of memory")},
  };
  // A fresh logger per case, so each case's lines are compared on their own.
  for (const RetainCase& c : cases) {
    CapturingLogger log;
    if (c.failEntry) {
      ASSERT_EQ(mStandin.fail_next(c.failEntry, CUDA_ERROR_OUT_OF_MEMORY), 0);
    }
    EXPECT_EQ(retain_cuda_device(c.ordinal), nullptr) << c.what;
    EXPECT_EQ(texts(log), c.lines) << c.what;
    EXPECT_EQ(mStandin.primary_references(), 0) << c.what;
  }
  // An ordinal the driver's int cannot hold is refused before any driver call.
  CapturingLogger log;
  // 0x80000000 is 2147483648, one more than the largest 32-bit int (2147483647). The count taken
  // here shows that no cuDeviceGet follows, and the refusal is logged once under kAssertTag
  // instead of through the reporter.
  const long long queries = mStandin.call_count("cuDeviceGet");
  EXPECT_EQ(retain_cuda_device(0x80000000u), nullptr);
  EXPECT_EQ(mStandin.call_count("cuDeviceGet"), queries);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].tag, kAssertTag);
  EXPECT_EQ(log.messages[0].text, "CUDA API: CUDA device ordinal 2147483648 is out of range.");
}

// Retains by UUID bytes. With a null pointer or zero bytes the search is skipped: no
// cuDeviceGetCount, one cuDeviceGet. Otherwise each device's UUID is compared, and when nothing
// matches, device 0 is taken after all. Every case ends on device 0 with one reference and no
// message.
TEST_F(CudaInterop, RetainByUuid) {
  initialise_driver();
  CUuuid id{};
  ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuDeviceGetUuid(&id, 0), CUDA_SUCCESS);
  CUuuid other = id;
  // Flipping the lowest bit of the last byte makes a UUID that differs from the only device's.
  other.bytes[15] ^= 1;
  struct UuidCase {
    const char* what;
    const void* uuid;
    uint32_t bytes;
    long long deviceQueries;  // cuDeviceGet calls: 1 when the walk matched (or was skipped), 2 when it fell back
    long long countQueries;
  };
  const UuidCase cases[] = {
      {"matching", id.bytes, 16, 1, 1},
      {"8 bytes never match", id.bytes, 8, 2, 1},
      {"other device's", other.bytes, 16, 2, 1},
      {"no bytes", id.bytes, 0, 1, 0},
      {"null", nullptr, 16, 1, 0},
  };
  for (const UuidCase& c : cases) {
    mStandin.reset();
    initialise_driver();
    CapturingLogger log;
    CudaDevice* device = retain_cuda_device(c.uuid, c.bytes);
    ASSERT_NE(device, nullptr) << c.what;
    EXPECT_EQ(device->mCuDevice, 0) << c.what;
    EXPECT_EQ(mStandin.call_count("cuDeviceGet"), c.deviceQueries) << c.what;
    EXPECT_EQ(mStandin.call_count("cuDeviceGetCount"), c.countQueries) << c.what;
    EXPECT_EQ(mStandin.primary_references(), 1) << c.what;
    EXPECT_TRUE(log.messages.empty()) << c.what;
    release_cuda_device(device);
  }
  // initialise_driver raised the expectation to 6, once before the loop and once per case, but the
  // last reset left only one counted call.
  mExpectedInitCalls = 1;  // counted since the last reset
}

// A failure while querying one device is reported and that device skipped; failures after the
// search report under later lambdas of the same function and leave no reference.
TEST_F(CudaInterop, RetainByUuidReportsAndSkipsFailingDevices) {
  initialise_driver();
  CUuuid id{};
  ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuDeviceGetUuid(&id, 0), CUDA_SUCCESS);
  {
    // The only device cannot tell its UUID: skipped, then device 0 is taken anyway.
    CapturingLogger log;
    // The only device's UUID query fails once, so nothing can match. The retain still returns
    // device 0 via the fallback, with one report for cuDeviceGetUuid.
    ASSERT_EQ(mStandin.fail_next("cuDeviceGetUuid", CUDA_ERROR_INVALID_VALUE), 0);
    CudaDevice* device = retain_cuda_device(id.bytes, 16);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(texts(log), report_lines("backend::retain_cuda_device::<lambda_2>::operator ()", "cuDeviceGetUuid",
                                       "invalid argument"));
    release_cuda_device(device);
  }
  struct FailCase {
    const char* entry;
    std::vector<std::string> lines;
  };
  const FailCase cases[] = {
      {"cuDeviceGet", report_lines("backend::retain_cuda_device::<lambda_3>::operator ()", "cuDeviceGet",
                                   "invalid device ordinal")},
      {"cuDevicePrimaryCtxRetain", report_lines("backend::retain_cuda_device::<lambda_4>::operator ()",
                                                "cuDevicePrimaryCtxRetain", "invalid device ordinal")},
  };
  for (const FailCase& c : cases) {
    CapturingLogger log;
    // CUDA_ERROR_INVALID_DEVICE is reported with the text "invalid device ordinal"; the null,
    // zero-byte UUID goes straight to the fallback, where each injection lands.
    ASSERT_EQ(mStandin.fail_next(c.entry, CUDA_ERROR_INVALID_DEVICE), 0);
    EXPECT_EQ(retain_cuda_device(nullptr, 0), nullptr) << c.entry;
    EXPECT_EQ(texts(log), c.lines) << c.entry;
    EXPECT_EQ(mStandin.primary_references(), 0) << c.entry;
  }
}

// Without the memory globals both overloads refuse before any driver call, each logging the same
// message once.
TEST_F(CudaInterop, RetainNeedsTheMemoryGlobals) {
  initialise_driver();
  memory_globals::shutdown();
  CapturingLogger log;
  EXPECT_EQ(retain_cuda_device(0u), nullptr);
  EXPECT_EQ(retain_cuda_device(nullptr, 0), nullptr);
  EXPECT_EQ(log.count("CUDA API: retain_cuda_device needs the memory globals' system allocator."), 2u);
  EXPECT_EQ(mStandin.call_count("cuDeviceGet"), 0);
  EXPECT_EQ(mStandin.primary_references(), 0);
  // Brought back up so TearDown's leak check and shutdown have live globals to work on.
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
}

// Every entry point given a null record logs one kAssertTag message naming itself and the kind of
// null record, in call order. The checks that follow show that none of them reached the driver.
TEST_F(CudaInterop, NullRecordsAreRefusedWithoutDriverCalls) {
  initialise_driver();
  CapturingLogger log;
  uint8_t host[4] = {};
  release_cuda_device(nullptr);
  cuda_synchronize(nullptr);
  EXPECT_EQ(cu_mem_allocate(nullptr, 16), 0u);
  // 0x1000 is just a nonzero address, so only the null device can be the reason for the refusal.
  cu_mem_deallocate(nullptr, 0x1000);
  EXPECT_EQ(cu_import_external_memory(nullptr, 0, 16), nullptr);
  cu_destroy_external_memory(nullptr);
  EXPECT_FALSE(cuda_mem_copy_from_ext_mem(nullptr, 0x1000, 4));
  EXPECT_FALSE(cuda_mem_copy_to_ext_mem(0x1000, nullptr, 4, 0));
  EXPECT_FALSE(cu_extmem_readback(nullptr, host, 4));
  EXPECT_FALSE(cu_extmem_upload(nullptr, host, 4));
  EXPECT_EQ(cu_event_create(nullptr), nullptr);
  cu_event_destroy(nullptr);
  EXPECT_FALSE(cu_event_record(nullptr, CU_STREAM_LEGACY));
  const std::vector<std::string> expected = {
      "CUDA API: release_cuda_device was given a null CUDA device.",
      "CUDA API: cuda_synchronize was given a null CUDA device.",
      "CUDA API: cu_mem_allocate was given a null CUDA device.",
      "CUDA API: cu_mem_deallocate was given a null CUDA device.",
      "CUDA API: cu_import_external_memory was given a null CUDA device.",
      "CUDA API: cu_destroy_external_memory was given a null CUDA external memory.",
      "CUDA API: cuda_mem_copy_from_ext_mem was given a null CUDA external memory.",
      "CUDA API: cuda_mem_copy_to_ext_mem was given a null CUDA external memory.",
      "CUDA API: cu_extmem_readback was given a null CUDA external memory.",
      "CUDA API: cu_extmem_upload was given a null CUDA external memory.",
      "CUDA API: cu_event_create was given a null CUDA device.",
      "CUDA API: cu_event_destroy was given a null CUDA event.",
      "CUDA API: cu_event_record was given a null CUDA event.",
  };
  EXPECT_EQ(texts(log), expected);
  for (const qor::testing::LoggedMessage& m : log.messages) EXPECT_EQ(m.tag, kAssertTag);
// cuInit is left out because initialise_driver called it once; every other entry point must show
// zero calls.
#define QOR_EXPECT_UNCALLED(member, symbol, params) \
  if (std::strcmp(#symbol, "cuInit") != 0) {                        \
    EXPECT_EQ(mStandin.call_count(#symbol), 0) << #symbol;            \
  }
  QOR_CUDA_DRIVER_ENTRY_POINTS(QOR_EXPECT_UNCALLED)
#undef QOR_EXPECT_UNCALLED
}

// The memory type comes from the driver: the stand-in's allocations are host memory unless its switch says
// device memory; an address the driver never handed out is ordinary (unregistered) host memory; a failed
// query is reported and answers Unknown, as does a null device.
TEST_F(CudaInterop, MemoryTypeIsAskedOfTheDriver) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  const CUdeviceptr pointer = cu_mem_allocate(device, 256);
  ASSERT_NE(pointer, 0u);
  // Static, so its address stays valid and is plain host memory that the driver never handed out.
  static int hostVariable = 0;
  const CUdeviceptr host = reinterpret_cast<CUdeviceptr>(&hostVariable);
  struct TypeCase {
    int reportDevice;
    CUdeviceptr address;
    CudaMemoryType expected;
  };
  const TypeCase cases[] = {{0, pointer, CudaMemoryType::Host},
                            {1, pointer + 255, CudaMemoryType::Device},
                            {0, host, CudaMemoryType::Unregistered},
                            {1, host, CudaMemoryType::Unregistered}};
  CapturingLogger log;
  for (const TypeCase& c : cases) {
    mStandin.report_device_memory(c.reportDevice);
    // The streamed values name the failing case: the switch and whether the address was the host
    // variable's.
    EXPECT_EQ(cuda_memory_type(device, c.address), c.expected) << c.reportDevice << " " << (c.address == host);
  }
  // Set back to 0 so the checks below and later tests see the default answer.
  mStandin.report_device_memory(0);
  EXPECT_TRUE(log.messages.empty());
  // Asking for a memory type leaves no context pushed.
  EXPECT_EQ(mStandin.context_depth(), 0);

  ASSERT_EQ(mStandin.fail_next("cuPointerGetAttribute", CUDA_ERROR_UNKNOWN), 0);
  // An injected failure of the attribute query gives Unknown and one report under
  // cuda_memory_type's lambda.
  EXPECT_EQ(cuda_memory_type(device, pointer), CudaMemoryType::Unknown);
  EXPECT_EQ(texts(log), report_lines("backend::cuda_memory_type::<lambda_1>::operator ()", "cuPointerGetAttribute",
                                     "unknown error"));
  log.clear();
  // Address 0 also answers Unknown and logs something; the exact lines are not pinned here.
  EXPECT_EQ(cuda_memory_type(device, 0), CudaMemoryType::Unknown);
  EXPECT_FALSE(log.messages.empty());
  log.clear();
  EXPECT_EQ(cuda_memory_type(nullptr, pointer), CudaMemoryType::Unknown);
  EXPECT_EQ(texts(log), std::vector<std::string>{"CUDA API: cuda_memory_type was given a null CUDA device."});
  cu_mem_deallocate(device, pointer);
  release_cuda_device(device);
}

// Zero bytes give pointer 0, and freeing pointer 0 does nothing; neither call reaches the driver
// or even pushes a context.
TEST_F(CudaInterop, AllocateAndDeallocate) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  CapturingLogger log;
  EXPECT_EQ(cu_mem_allocate(device, 0), 0u);
  cu_mem_deallocate(device, 0);
  EXPECT_EQ(mStandin.call_count("cuMemAlloc_v2"), 0);
  EXPECT_EQ(mStandin.call_count("cuMemFree_v2"), 0);
  EXPECT_EQ(mStandin.call_count("cuCtxPushCurrent_v2"), 0);

  const CUdeviceptr pointer = cu_mem_allocate(device, 4096);
  ASSERT_NE(pointer, 0u);
  EXPECT_EQ(mStandin.live_allocations(), 1);
  // The allocation is usable as device memory of that size.
  CUcontext owner = nullptr;
  // Asked directly of the driver: the allocation belongs to the device's primary context and spans
  // exactly 4096 bytes.
  ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, pointer),
            CUDA_SUCCESS);
  EXPECT_EQ(owner, device->mPrimaryContext);
  size_t size = 0;
  ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, pointer),
            CUDA_SUCCESS);
  EXPECT_EQ(size, 4096u);
  cu_mem_deallocate(device, pointer);
  EXPECT_EQ(mStandin.live_allocations(), 0);
  EXPECT_TRUE(log.messages.empty());

  // Failures: the reporter's lines, then the operation's own message.
  ASSERT_EQ(mStandin.fail_next("cuMemAlloc_v2", CUDA_ERROR_OUT_OF_MEMORY), 0);
  EXPECT_EQ(cu_mem_allocate(device, 64), 0u);
  std::vector<std::string> expected =
      report_lines("backend::cu_mem_allocate::<lambda_1>::operator ()", "cuMemAlloc", "out of memory");
  expected.push_back("CUDA API: Allocation failed.");
  EXPECT_EQ(texts(log), expected);
  // The operation's own message comes last and goes under kAssertTag, after the reporter's lines
  // tagged "CUDA API".
  EXPECT_EQ(log.messages.back().tag, kAssertTag);
  log.clear();
  cu_mem_deallocate(device, pointer);  // already freed
  expected = report_lines("backend::cu_mem_deallocate::<lambda_1>::operator ()", "cuMemFree", "invalid argument");
  expected.push_back("CUDA API: Deallocation failed.");
  EXPECT_EQ(texts(log), expected);
  release_cuda_device(device);
}

// Detaching takes a second primary context reference for the memory, so releasing the device
// leaves the context and the allocation alive until cu_mem_free_detached frees both.
TEST_F(CudaInterop, DetachedMemoryOutlivesItsDeviceUntilItIsFreed) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  CapturingLogger log;
  const CUdeviceptr pointer = cu_mem_allocate(device, 256);
  ASSERT_NE(pointer, 0u);
  DetachedDeviceMemory detached;
  ASSERT_TRUE(cu_mem_detach(device, pointer, detached));
  // Two references: the device's record and the detached memory.
  EXPECT_EQ(mStandin.primary_references(), 2);
  release_cuda_device(device);  // the device's last record goes, the memory stays
  EXPECT_EQ(mStandin.live_allocations(), 1);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // cuda_mem_upload takes no device; it finds the pointer's own context, which the detached
  // reference still holds.
  EXPECT_TRUE(cuda_mem_upload(pointer, bytes, sizeof(bytes)));
  cu_mem_free_detached(detached);
  EXPECT_EQ(mStandin.live_allocations(), 0);
  EXPECT_EQ(mStandin.primary_references(), 0);
  // Freeing empties the record, which is why the second free below does nothing.
  EXPECT_EQ(detached.mPointer, 0u);
  cu_mem_free_detached(detached);  // an empty record: nothing happens
  EXPECT_TRUE(log.messages.empty());

  // A refused context reference leaves the memory with its device.
  device = retained_device();
  ASSERT_NE(device, nullptr);
  const CUdeviceptr kept = cu_mem_allocate(device, 256);
  ASSERT_EQ(mStandin.fail_next("cuDevicePrimaryCtxRetain", CUDA_ERROR_OUT_OF_MEMORY), 0);
  // When the extra reference is refused, detach fails and leaves mContext null, and the allocation
  // stays with its device to be freed the usual way.
  EXPECT_FALSE(cu_mem_detach(device, kept, detached));
  EXPECT_EQ(detached.mContext, nullptr);
  EXPECT_FALSE(log.messages.empty());
  cu_mem_deallocate(device, kept);
  EXPECT_EQ(mStandin.live_allocations(), 0);
  release_cuda_device(device);
}

// A failed cuCtxSynchronize makes cuda_synchronize return false with one report. The next wait
// succeeds because the injection was used up.
TEST_F(CudaInterop, AFailedWaitIsReported) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  CapturingLogger log;
  EXPECT_TRUE(cuda_synchronize(device));
  ASSERT_EQ(mStandin.fail_next("cuCtxSynchronize", CUDA_ERROR_UNKNOWN), 0);
  EXPECT_FALSE(cuda_synchronize(device));
  EXPECT_EQ(texts(log), report_lines("backend::cuda_synchronize::<lambda_1>::operator ()", "cuCtxSynchronize",
                                     "unknown error"));
  EXPECT_TRUE(cuda_synchronize(device));
  release_cuda_device(device);
}

// The test pushes the device's context itself. Allocation and synchronisation must pop only what
// they pushed, so the depth stays at 1.
TEST_F(CudaInterop, OperationsLeaveTheCallersContextAlone) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  ASSERT_EQ(driver.cuCtxPushCurrent(device->mPrimaryContext), CUDA_SUCCESS);
  CUdeviceptr pointer = cu_mem_allocate(device, 64);
  EXPECT_NE(pointer, 0u);
  cuda_synchronize(device);
  EXPECT_EQ(mStandin.context_depth(), 1);
  // A push that fails is not popped, so the caller's context stays current.
  CapturingLogger log;
  // With the caller's context current, a synchronise whose own push is refused logs nothing and
  // the depth is still 1.
  ASSERT_EQ(mStandin.fail_next("cuCtxPushCurrent_v2", CUDA_ERROR_INVALID_CONTEXT), 0);
  cuda_synchronize(device);
  EXPECT_EQ(mStandin.context_depth(), 1);
  EXPECT_TRUE(log.messages.empty());
  // Pops the test's own push, so nothing is current for the case below.
  ASSERT_EQ(driver.cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  // Without a context of its own on the thread, an operation whose push fails reports the driver's refusal.
  ASSERT_EQ(mStandin.fail_next("cuCtxPushCurrent_v2", CUDA_ERROR_INVALID_CONTEXT), 0);
  // With nothing current, the refused push is reported under its driver text, "invalid device
  // context", and the allocation returns 0.
  EXPECT_EQ(cu_mem_allocate(device, 64), 0u);
  EXPECT_TRUE(log.saw("Launch status: invalid device context"));
  EXPECT_EQ(mStandin.context_depth(), 0);
  // The allocation made while the test's context was current is freed normally.
  cu_mem_deallocate(device, pointer);
  release_cuda_device(device);
}

// Uploads work out the context from the pointer. A 240-byte upload at offset 16 fills bytes 16 to
// 255, ending exactly at the 256-byte allocation's end.
TEST_F(CudaInterop, UploadRunsInThePointersOwnContext) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  const CUdeviceptr pointer = cu_mem_allocate(device, 256);
  ASSERT_NE(pointer, 0u);
  std::vector<uint8_t> source(256), read(256, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i ^ 0x5A);
  CapturingLogger log;
  // No context is current on this thread: the operation finds the pointer's own.
  EXPECT_TRUE(cuda_mem_upload(pointer + 16, source.data(), 240));
  EXPECT_TRUE(log.messages.empty());
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  // The readback pushes the context itself because cuMemcpyDtoH is called directly, outside the
  // engine's operations.
  ASSERT_EQ(driver.cuCtxPushCurrent(device->mPrimaryContext), CUDA_SUCCESS);
  ASSERT_EQ(driver.cuMemcpyDtoH(read.data(), pointer + 16, 240), CUDA_SUCCESS);
  ASSERT_EQ(driver.cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(read.data(), source.data(), 240), 0);

  // An address the driver does not know has no context: the copy fails in none.
  EXPECT_FALSE(cuda_mem_upload(0x10, source.data(), 4));
  EXPECT_EQ(texts(log), report_lines("backend::cuda_mem_upload::<lambda_1>::operator ()", "cuMemcpyHtoD",
                                     "invalid device context"));
  log.clear();
  EXPECT_FALSE(cuda_mem_upload(pointer + 250, source.data(), 8));  // past the allocation
  EXPECT_TRUE(log.saw("Launch status: invalid argument"));
  cu_mem_deallocate(device, pointer);
  release_cuda_device(device);
}

// Calls the reporter directly with made-up names. A result with no text leaves "Launch status: "
// empty. A failing synchronise after a successful call adds an assert-tagged line. A synchronise
// is made whenever asked, even for a failed result.
TEST_F(CudaInterop, ReporterLines) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  struct ReportCase {
    const char* what;
    CUresult result;
    bool synchronise;
    const char* failSync;  // injected cuCtxSynchronize result, or null
    bool expected;
    std::vector<std::string> lines;
  };
  const ReportCase cases[] = {
      {"success", CUDA_SUCCESS, false, nullptr, true, {}},
      {"success, synchronised", CUDA_SUCCESS, true, nullptr, true, {}},
      {"not initialised", CUDA_ERROR_NOT_INITIALIZED, true, nullptr, false,
       {"Driver API ERROR:", "CUDA not initialized, call init_cuda()."}},
      {"plain failure", CUDA_ERROR_INVALID_VALUE, false, nullptr, false,
       {"Driver API ERROR:", "Caller: here", "Call:   there, more", "Launch status: invalid argument",
        "Kernel status: no error"}},
      {"unknown code has no text", static_cast<CUresult>(12345), false, nullptr, false,
       {"Driver API ERROR:", "Caller: here", "Call:   there, more", "Launch status: ", "Kernel status: no error"}},
      {"kernel failure", CUDA_SUCCESS, true, "cuCtxSynchronize", false,
       {"Driver API ERROR:", "Caller: here", "Call:   there, more", "Launch status: no error",
        "Kernel status: unknown error", "CUDA API: Generating assert to examine call stack."}},
  };
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  // Pushed once for the whole table so each synchronise has a context; popped after the loop.
  ASSERT_EQ(driver.cuCtxPushCurrent(device->mPrimaryContext), CUDA_SUCCESS);
  for (const ReportCase& c : cases) {
    CapturingLogger log;
    if (c.failSync) {
      ASSERT_EQ(mStandin.fail_next(c.failSync, CUDA_ERROR_UNKNOWN), 0);
    }
    // Taken per case so the check below counts only this case's synchronise calls: 1 when
    // synchronise is asked for, else 0.
    const long long syncs = mStandin.call_count("cuCtxSynchronize");
    EXPECT_EQ(report_cuda_error(c.result, "here", "there", "more", c.synchronise), c.expected) << c.what;
    EXPECT_EQ(mStandin.call_count("cuCtxSynchronize") - syncs, c.synchronise ? 1 : 0) << c.what;
    EXPECT_EQ(texts(log), c.lines) << c.what;
    for (size_t i = 0; i < log.messages.size(); ++i) {
      // A starts-with test: lines beginning "CUDA API: " are the assert messages, under
      // kAssertTag; all the others carry the "CUDA API" tag.
      const bool assertion = c.lines[i].rfind("CUDA API: ", 0) == 0;
      EXPECT_EQ(log.messages[i].tag, assertion ? kAssertTag : "CUDA API") << c.what << " line " << i;
      EXPECT_EQ(log.messages[i].level, ELogLevel::Error) << c.what;
    }
  }
  ASSERT_EQ(driver.cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  release_cuda_device(device);
}

// Four threads each run 50 rounds of allocate, upload, synchronise and free on one shared device
// record. After every round the context depth seen from that thread must be 0, and over the whole
// run pushes must equal pops.
TEST_F(CudaInterop, ThreadsKeepTheirOwnContextStacks) {
  CudaDevice* device = retained_device();
  ASSERT_NE(device, nullptr);
  constexpr int kThreads = 4, kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint8_t bytes[64];
      // Each thread fills its bytes with its own index, 0 to 3.
      std::memset(bytes, t, sizeof(bytes));
      for (int i = 0; i < kRounds; ++i) {
        const CUdeviceptr pointer = cu_mem_allocate(device, sizeof(bytes));
        // Failures are summed in an atomic and checked once after the join.
        failures += pointer == 0;
        failures += !cuda_mem_upload(pointer, bytes, sizeof(bytes));
        cuda_synchronize(device);
        cu_mem_deallocate(device, pointer);
        failures += mStandin.context_depth() != 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mStandin.live_allocations(), 0);
  EXPECT_EQ(mStandin.call_count("cuCtxPushCurrent_v2"), mStandin.call_count("cuCtxPopCurrent_v2"));
  release_cuda_device(device);
}

// Shared memory really exported by the software Vulkan driver.
class CudaInteropImport : public CudaInterop {
 protected:
  void SetUp() override {
    CudaInterop::SetUp();
    // The base SetUp's ASSERTs return only from it, so this check stops the Vulkan work after a
    // failed base setup.
    if (HasFatalFailure()) return;
    if (!mVulkan.ok()) GTEST_SKIP() << "no Vulkan device with VK_KHR_external_memory_fd";
    // Retained only once Vulkan is known to be usable, so a skipped test has no device to release.
    mDevice = retained_device();
    ASSERT_NE(mDevice, nullptr);
  }
  void TearDown() override {
    // mDevice stays null when the test was skipped or setup failed before the retain.
    if (mDevice != nullptr) release_cuda_device(mDevice);
    // Any validation message still pending becomes a test failure.
    for (const std::string& m : qor::testing::take_validation_messages()) ADD_FAILURE() << "validation: " << m;
    // Runs last, so its leak and context checks see the device already released.
    CudaInterop::TearDown();
  }

  qor::testing::ExportingVulkanDevice mVulkan;
  CudaDevice* mDevice = nullptr;
};

TEST_F(CudaInteropImport, TheValidationLayerWatchesTheExportingDevice) {
  // Runs only in validation runs, where the exporting device has the validation layer enabled.
  if (!qor::testing::validation_run()) GTEST_SKIP() << "not a validation run";
  ASSERT_TRUE(mVulkan.validated());
  qor::testing::ExportedVulkanMemory vk(mVulkan, 4096);
  ASSERT_TRUE(vk.ok());
  // Drains earlier messages so the check below sees only this call's. Taking them there also keeps
  // TearDown from failing on them.
  qor::testing::take_validation_messages();
  // A request record with the wrong structure type is invalid (the driver reads only its members).
  VkMemoryGetFdInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  info.memory = vk.memory();
  info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  int fd = -1;
  mVulkan.get_memory_fd()(mVulkan.device(), &info, &fd);
  // The descriptor, if one came back anyway, is closed so it does not outlive the test.
  if (fd >= 0) close(fd);
  EXPECT_FALSE(qor::testing::take_validation_messages().empty());
}

// 12288 + 100 = 12388 bytes, three 4096-byte pages plus 100, so sizes off a page boundary are
// covered. The import owns the descriptor: destroying the import closes it.
TEST_F(CudaInteropImport, ImportCopyAndDestroy) {
  constexpr uint32_t kBytes = 12288 + 100;
  qor::testing::ExportedVulkanMemory vk(mVulkan, kBytes);
  ASSERT_TRUE(vk.ok());
  // Byte i holds (i * 31 + 7) truncated to 8 bits, so neighbouring bytes differ and a misplaced
  // copy shows.
  for (uint32_t i = 0; i < kBytes; ++i) vk.host()[i] = static_cast<uint8_t>(i * 31 + 7);
  const int fd = vk.export_fd();
  ASSERT_GE(fd, 0);
  CapturingLogger log;

  CudaExternalMemory* memory = cu_import_external_memory(mDevice, fd, kBytes);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->mAllocator, memory_globals::get_system_allocator());
  EXPECT_NE(memory->mExternalMemory, nullptr);
  EXPECT_NE(memory->mDevicePointer, 0u);
  // mWin32Handle holds the imported file descriptor itself.
  EXPECT_EQ(memory->mWin32Handle, fd);
  EXPECT_EQ(memory->mCudaDevice, mDevice);
  EXPECT_EQ(memory->mSize, kBytes);
  EXPECT_EQ(mStandin.live_imports(), 1);
  EXPECT_EQ(mStandin.live_mappings(), 1);

  // Vulkan's bytes, read on the host through CUDA.
  std::vector<uint8_t> read(kBytes);
  ASSERT_TRUE(cu_extmem_readback(memory, read.data(), kBytes));
  EXPECT_EQ(std::memcmp(read.data(), vk.host(), kBytes), 0);

  // Host to shared memory, seen by Vulkan.
  std::vector<uint8_t> pattern(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i % 253);
  ASSERT_TRUE(cu_extmem_upload(memory, pattern.data(), kBytes));
  EXPECT_EQ(std::memcmp(vk.host(), pattern.data(), kBytes), 0);

  // Device to shared memory at an offset, and shared memory to device.
  const CUdeviceptr scratch = cu_mem_allocate(mDevice, kBytes);
  ASSERT_NE(scratch, 0u);
  std::vector<uint8_t> frame(1000, 0xE1);
  ASSERT_TRUE(cuda_mem_upload(scratch, frame.data(), 1000));
  // The last 1000 bytes, from offset 12388 - 1000 = 11388, take the frame; the first 11388 must
  // still hold the uploaded pattern.
  ASSERT_TRUE(cuda_mem_copy_to_ext_mem(scratch, memory, 1000, kBytes - 1000));
  EXPECT_EQ(std::memcmp(vk.host() + kBytes - 1000, frame.data(), 1000), 0);
  EXPECT_EQ(std::memcmp(vk.host(), pattern.data(), kBytes - 1000), 0);  // nothing else touched
  // The whole shared memory is copied back into scratch. That is then read directly with the
  // context pushed by hand and compared with what Vulkan sees.
  ASSERT_TRUE(cuda_mem_copy_from_ext_mem(memory, scratch, kBytes));
  std::vector<uint8_t> copied(kBytes);
  const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
  ASSERT_EQ(driver.cuCtxPushCurrent(mDevice->mPrimaryContext), CUDA_SUCCESS);
  ASSERT_EQ(driver.cuMemcpyDtoH(copied.data(), scratch, kBytes), CUDA_SUCCESS);
  ASSERT_EQ(driver.cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(copied.data(), vk.host(), kBytes), 0);
  EXPECT_TRUE(log.messages.empty());

  // Destruction frees the mapping and the import and closes the handle it owns.
  cu_destroy_external_memory(memory);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(mStandin.live_imports(), 0);
  EXPECT_EQ(mStandin.live_mappings(), 0);
  EXPECT_TRUE(log.messages.empty());
  // Scratch is independent of the import and can be freed after it.
  cu_mem_deallocate(mDevice, scratch);
}

// A consumer of the copies (a tensor framework): its own non-blocking stream and its copies there, through the
// driver entry points the engine does not load.
struct Consumer {
  CUresult (*create)(CUstream*, unsigned int) = nullptr;
  CUresult (*destroy)(CUstream) = nullptr;
  CUresult (*copy)(CUdeviceptr, CUdeviceptr, size_t, CUstream) = nullptr;
  CUstream stream = nullptr;
  CUcontext context = nullptr;

  bool open(CudaDevice* device) {
    void* library = dlopen(QOR_CUDA_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    create = reinterpret_cast<decltype(create)>(dlsym(library, "cuStreamCreate"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "cuStreamDestroy_v2"));
    copy = reinterpret_cast<decltype(copy)>(dlsym(library, "cuMemcpyDtoDAsync_v2"));
    dlclose(library);
    context = device->mPrimaryContext;
    // The stream is created only when all three entry points resolved, and only inside the
    // context.
    return create && destroy && copy && in_context([&] { return create(&stream, CU_STREAM_NON_BLOCKING); });
  }
  template <typename F>
  bool in_context(F call) {
    const CudaDriverLoader& driver = CudaDriverLoader::ensure_loaded();
    // A refused push returns false without making the call, so no pop is needed.
    if (driver.cuCtxPushCurrent(context) != CUDA_SUCCESS) return false;
    const bool ok = call() == CUDA_SUCCESS;
    // Pops even when the call failed, so the context depth returns to where it was.
    driver.cuCtxPopCurrent(nullptr);
    return ok;
  }
  bool read(CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
    return in_context([&] { return copy(destination, source, bytes, stream); });
  }
  // Destroys the stream only if open created one; afterwards the stream is null, so a repeated
  // close does nothing.
  void close() {
    if (stream != nullptr) in_context([&] { return destroy(stream); });
    stream = nullptr;
  }
};

// The copies between device memory and the mapped memory have landed when they answer (the host reads the
// stand-in's device memory directly, which lands work only when something waits for it), and a copy out of
// the mapped memory waits for the read its event marks: a consumer's read queued before it on another stream
// gets the old bytes, never the new ones.
TEST_F(CudaInteropImport, CopiesLandBeforeTheyAnswerAndAfterTheMarkedRead) {
  constexpr uint32_t kBytes = 256;
  qor::testing::ExportedVulkanMemory vk(mVulkan, kBytes);
  ASSERT_TRUE(vk.ok());
  // Every byte starts as 0x21, the first frame.
  std::memset(vk.host(), 0x21, kBytes);
  CudaExternalMemory* memory = cu_import_external_memory(mDevice, vk.export_fd(), kBytes);
  ASSERT_NE(memory, nullptr);
  const CUdeviceptr output = cu_mem_allocate(mDevice, kBytes);
  const CUdeviceptr seen = cu_mem_allocate(mDevice, kBytes);
  ASSERT_NE(output, 0u);
  ASSERT_NE(seen, 0u);
  CudaEvent* lastRead = cu_event_create(mDevice);
  ASSERT_NE(lastRead, nullptr);
  Consumer consumer;
  ASSERT_TRUE(consumer.open(mDevice));
  const auto* outputBytes = reinterpret_cast<const uint8_t*>(output);
  const auto* seenBytes = reinterpret_cast<const uint8_t*>(seen);
  CapturingLogger log;

  // lastRead has never been recorded, so the copy does not wait. The output holds 0x21 as soon as
  // the call returns.
  ASSERT_TRUE(cuda_mem_copy_from_ext_mem(memory, output, kBytes, lastRead));  // never marked: no wait
  EXPECT_EQ(outputBytes[kBytes - 1], 0x21);
  ASSERT_TRUE(consumer.read(seen, output, kBytes));
  // The consumer's read is queued first and the event is recorded after it on the same stream; the
  // next copy out of the mapped memory must wait for that mark.
  ASSERT_TRUE(cu_event_record(lastRead, consumer.stream));
  std::memset(vk.host(), 0x42, kBytes);  // the next frame
  ASSERT_TRUE(cuda_mem_copy_from_ext_mem(memory, output, kBytes, lastRead));
  // The copy waited for the consumer's read and then landed the 0x42 frame. After synchronising,
  // the consumer still holds the 0x21 it read before.
  EXPECT_EQ(outputBytes[0], 0x42);
  cuda_synchronize(mDevice);
  EXPECT_EQ(seenBytes[0], 0x21) << "the copy overwrote the output before the consumer's read";

  // Into the mapped memory: landed when it answers, for Vulkan to read.
  ASSERT_TRUE(cuda_mem_copy_to_ext_mem(seen, memory, kBytes, 0));
  EXPECT_EQ(vk.host()[kBytes - 1], 0x21);
  EXPECT_TRUE(log.messages.empty());

  // Released in reverse order of creation; the stream is destroyed in its own context.
  consumer.close();
  cu_event_destroy(lastRead);
  cu_mem_deallocate(mDevice, seen);
  cu_mem_deallocate(mDevice, output);
  cu_destroy_external_memory(memory);
}

TEST_F(CudaInteropImport, FailedImportsLeaveTheHandleWithTheCaller) {
  qor::testing::ExportedVulkanMemory vk(mVulkan, 8192);
  ASSERT_TRUE(vk.ok());
  const int fd = vk.export_fd();
  ASSERT_GE(fd, 0);
  struct ImportCase {
    const char* what;
    const char* failEntry;
    uint32_t size;
    std::vector<std::string> lines;
  };
  const ImportCase cases[] = {
      {"import refused", "cuImportExternalMemory", 8192,
       report_lines("backend::cu_import_external_memory::<lambda_1>::operator ()", "cuImportExternalMemory",
                    "out of memory")},
      {"more bytes than exported", nullptr, 8192 + 4096,
       report_lines("backend::cu_import_external_memory::<lambda_1>::operator ()", "cuImportExternalMemory",
                    "invalid argument")},
      {"mapping refused", "cuExternalMemoryGetMappedBuffer", 8192,
       report_lines("backend::cu_import_external_memory::<lambda_2>::operator ()",
                    "cuExternalMemoryGetMappedBuffer", "out of memory")},
  };
  for (const ImportCase& c : cases) {
    CapturingLogger log;
    if (c.failEntry) {
      ASSERT_EQ(mStandin.fail_next(c.failEntry, CUDA_ERROR_OUT_OF_MEMORY), 0);
    }
    // Counted per case so a duplicate the driver kept would raise the count.
    const int openBefore = open_fd_count();
    EXPECT_EQ(cu_import_external_memory(mDevice, fd, c.size), nullptr) << c.what;
    EXPECT_EQ(texts(log), c.lines) << c.what;
    EXPECT_TRUE(fd_is_open(fd)) << c.what;
    EXPECT_EQ(open_fd_count(), openBefore) << c.what << ": the driver's duplicate was not closed";
    // A failed mapping destroys the import it made.
    EXPECT_EQ(mStandin.live_imports(), 0) << c.what;
    EXPECT_EQ(mStandin.live_mappings(), 0) << c.what;
  }
  // Only the mapping-refused case had an import to destroy, so exactly one destroy call.
  EXPECT_EQ(mStandin.call_count("cuDestroyExternalMemory"), 1);

  CapturingLogger log;
  EXPECT_EQ(cu_import_external_memory(mDevice, -1, 8192), nullptr);
  EXPECT_EQ(texts(log), std::vector<std::string>{
                            "CUDA API: Cannot import memory handle -1: it is not an open file descriptor."});
  // All three cases reached the import call, including the one whose mapping failed afterwards;
  // the -1 handle was refused before it.
  EXPECT_EQ(mStandin.call_count("cuImportExternalMemory"), 3);  // no call for the bad handle

  // The handle is still good for an import that works.
  CudaExternalMemory* memory = cu_import_external_memory(mDevice, fd, 8192);
  ASSERT_NE(memory, nullptr);
  cu_destroy_external_memory(memory);
  EXPECT_FALSE(fd_is_open(fd));
}

// Each copy must satisfy offset + bytes <= 4096. For example, 96 bytes at 4000 end at 4096 and
// pass; 97 bytes at 4000 end at 4097 and fail. An offset of 2^64 - 8 plus 16 bytes would wrap to 8
// in a plain sum, yet it is refused.
TEST_F(CudaInteropImport, CopiesAreCheckedAgainstTheImportedSize) {
  constexpr uint32_t kBytes = 4096;
  qor::testing::ExportedVulkanMemory vk(mVulkan, kBytes);
  ASSERT_TRUE(vk.ok());
  CudaExternalMemory* memory = cu_import_external_memory(mDevice, vk.export_fd(), kBytes);
  ASSERT_NE(memory, nullptr);
  // Scratch and host hold 8192 bytes, so even the 4097-byte request points at valid memory; only
  // the size check can refuse it.
  const CUdeviceptr scratch = cu_mem_allocate(mDevice, 2 * kBytes);
  ASSERT_NE(scratch, 0u);
  std::vector<uint8_t> host(2 * kBytes, 0x42);

  struct CopyCase {
    const char* what;
    uint32_t bytes;
    uint64_t offset;
    bool inside;
  };
  const CopyCase cases[] = {
      {"whole", kBytes, 0, true},
      {"ends at the end", 96, kBytes - 96, true},
      {"nothing at the end", 0, kBytes, true},
      {"one byte too many", kBytes + 1, 0, false},
      {"runs past the end", 97, kBytes - 96, false},
      {"starts past the end", 0, kBytes + 1, false},
      {"offset wraps the pointer", 16, ~uint64_t{0} - 7, false},
  };
  for (const CopyCase& c : cases) {
    CapturingLogger log;
    // Taken per case, so the later copy out of the external memory, which also uses
    // cuMemcpyDtoD_v2, does not disturb this count.
    const long long copies = mStandin.call_count("cuMemcpyDtoD_v2");
    EXPECT_EQ(cuda_mem_copy_to_ext_mem(scratch, memory, c.bytes, c.offset), c.inside) << c.what;
    // A zero-byte copy inside the range still makes one driver call; a refused copy makes none.
    EXPECT_EQ(mStandin.call_count("cuMemcpyDtoD_v2") - copies, c.inside ? 1 : 0) << c.what;
    if (!c.inside) {
      char message[200];
      std::snprintf(message, sizeof(message),
                    "CUDA API: cuda_mem_copy_to_ext_mem of %u bytes at offset %llu is outside the 4096-byte "
                    "external memory.",
                    c.bytes, static_cast<unsigned long long>(c.offset));
      EXPECT_EQ(texts(log), std::vector<std::string>{message}) << c.what;
    } else {
      EXPECT_TRUE(log.messages.empty()) << c.what;
    }
    // Only "whole" and "one byte too many" have offset 0, so the other three copies run twice:
    // once within the size and once past it.
    if (c.offset == 0) {
      EXPECT_EQ(cuda_mem_copy_from_ext_mem(memory, scratch, c.bytes), c.inside) << c.what;
      EXPECT_EQ(cu_extmem_readback(memory, host.data(), c.bytes), c.inside) << c.what;
      EXPECT_EQ(cu_extmem_upload(memory, host.data(), c.bytes), c.inside) << c.what;
    }
  }
  // Only "whole" reached the host copies; the 4097-byte requests were refused before the driver.
  EXPECT_EQ(mStandin.call_count("cuMemcpyHtoD_v2"), 1);  // "whole" only
  EXPECT_EQ(mStandin.call_count("cuMemcpyDtoH_v2"), 1);
  cu_destroy_external_memory(memory);
  cu_mem_deallocate(mDevice, scratch);
}

TEST_F(CudaInteropImport, FailingCopyIntoSharedMemoryReportsTheCall) {
  qor::testing::ExportedVulkanMemory vk(mVulkan, 4096);
  ASSERT_TRUE(vk.ok());
  CudaExternalMemory* memory = cu_import_external_memory(mDevice, vk.export_fd(), 4096);
  ASSERT_NE(memory, nullptr);
  struct FailCase {
    const char* what;
    CUdeviceptr source;
    const char* launch;
  };
  const FailCase cases[] = {{"source is no device memory", 0x10, "invalid argument"},
                            {"injected", 0, "out of memory"}};
  const CUdeviceptr scratch = cu_mem_allocate(mDevice, 64);
  ASSERT_NE(scratch, 0u);
  for (const FailCase& c : cases) {
    CapturingLogger log;
    if (c.source == 0) {
      ASSERT_EQ(mStandin.fail_next("cuMemcpyDtoD_v2", CUDA_ERROR_OUT_OF_MEMORY), 0);
    }
    EXPECT_FALSE(cuda_mem_copy_to_ext_mem(c.source ? c.source : scratch, memory, 64, 0)) << c.what;
    EXPECT_EQ(texts(log), report_lines("backend::cuda_mem_copy_to_ext_mem::<lambda_1>::operator ()",
                                       "cuMemcpyDtoD", c.launch))
        << c.what;
  }
  // The other copies name their own call.
  CapturingLogger log;
  // One injection per entry point, queued together, so each of the three copies below fails once
  // under its own call.
  ASSERT_EQ(mStandin.fail_next("cuMemcpyDtoD_v2", CUDA_ERROR_UNKNOWN), 0);
  ASSERT_EQ(mStandin.fail_next("cuMemcpyDtoH_v2", CUDA_ERROR_UNKNOWN), 0);
  ASSERT_EQ(mStandin.fail_next("cuMemcpyHtoD_v2", CUDA_ERROR_UNKNOWN), 0);
  uint8_t host[64] = {};
  EXPECT_FALSE(cuda_mem_copy_from_ext_mem(memory, scratch, 64));
  EXPECT_FALSE(cu_extmem_readback(memory, host, 64));
  EXPECT_FALSE(cu_extmem_upload(memory, host, 64));
  EXPECT_TRUE(log.saw("Caller: backend::cuda_mem_copy_from_ext_mem::<lambda_1>::operator ()"));
  EXPECT_TRUE(log.saw("Call:   CudaDriverLoader::cuMemcpyDtoD, "));
  EXPECT_TRUE(log.saw("Caller: backend::cu_extmem_readback::<lambda_1>::operator ()"));
  EXPECT_TRUE(log.saw("Call:   CudaDriverLoader::cuMemcpyDtoH, "));
  EXPECT_TRUE(log.saw("Caller: backend::cu_extmem_upload::<lambda_1>::operator ()"));
  EXPECT_TRUE(log.saw("Call:   CudaDriverLoader::cuMemcpyHtoD, "));
  EXPECT_EQ(log.count("Launch status: unknown error"), 3u);
  cu_destroy_external_memory(memory);
  cu_mem_deallocate(mDevice, scratch);
}

TEST_F(CudaInteropImport, DestroyReportsDriverErrorsAndStillReleases) {
  qor::testing::ExportedVulkanMemory vk(mVulkan, 4096);
  ASSERT_TRUE(vk.ok());
  const int fd = vk.export_fd();
  CudaExternalMemory* memory = cu_import_external_memory(mDevice, fd, 4096);
  ASSERT_NE(memory, nullptr);
  CapturingLogger log;
  ASSERT_EQ(mStandin.fail_next("cuDestroyExternalMemory", CUDA_ERROR_INVALID_HANDLE), 0);
  cu_destroy_external_memory(memory);  // the record and the handle go regardless
  EXPECT_EQ(texts(log), report_lines("backend::cu_destroy_external_memory::<lambda_1>::operator ()",
                                     "cuDestroyExternalMemory", "invalid resource handle"));
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(mStandin.live_mappings(), 0);
  EXPECT_EQ(mStandin.live_imports(), 1);  // the driver kept it; its context takes it at the end
}

// Through the engine's Vulkan backend: an exportable buffer written by the GPU, shared with CUDA, changed
// there by every kind of copy, and read back by the GPU.
class CudaVulkanRoundTrip : public qor::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // GpuTest::SetUp may skip the test, as well as fail it.
    if (HasFatalFailure() || IsSkipped()) return;
    if (!has(EDeviceFeatures::ExternalMemory)) GTEST_SKIP() << "the Vulkan device cannot export memory";
    ASSERT_TRUE(mStandin.resolve());
    mStandin.reset();
    // Nothing in this fixture counts cuInit calls.
    ASSERT_EQ(CudaDriverLoader::ensure_loaded().cuInit(0), CUDA_SUCCESS);  // as the tensor framework does
    mCuda = retain_cuda_device(0u);
    ASSERT_NE(mCuda, nullptr);
  }
  void TearDown() override {
    // mCuda is null when setup stopped early, and then there is nothing to release or check.
    if (mCuda != nullptr) {
      release_cuda_device(mCuda);
      EXPECT_EQ(mStandin.live_imports(), 0);
      EXPECT_EQ(mStandin.live_mappings(), 0);
      EXPECT_EQ(mStandin.live_allocations(), 0);
      EXPECT_EQ(mStandin.context_depth(), 0);
      mStandin.reset();
    }
    GpuTest::TearDown();
  }

  Standin mStandin;
  CudaDevice* mCuda = nullptr;
};

TEST_F(CudaVulkanRoundTrip, GpuWrittenBufferThroughCudaAndBack) {
  // 3 × 64 × 64 = 12288 bytes.
  constexpr uint32_t kBytes = 3 * 64 * 64;  // one 64x64 RGB frame
  const std::vector<uint8_t> gpuBytes = qor::testing::pattern(kBytes, 11);
  GraphicsBuffer* upload = upload_buffer(gpuBytes);
  GraphicsBuffer* shared =
      create_buffer(device, kBytes, 1, EBufferType::DeviceLocal, uint32_t(EBufferFlags::Exportable), "cuda shared");
  GraphicsBuffer* readback = create_buffer(device, kBytes, 1, EBufferType::Readback, 0, "readback");
  ASSERT_NE(upload, nullptr);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(readback, nullptr);
  CapturingLogger log(static_cast<uint8_t>(ELogLevel::Warning | ELogLevel::Error));

  // The GPU writes the shared buffer.
  run([&] { cmdb_copy_buffer(cmd, upload, 0, shared, 0, kBytes); });
  // On this platform the native handle is a file descriptor, which is why fd_is_open is used on it
  // further down.
  const NativeMemoryHandle handle = get_buffer_win32_handle(shared);
  ASSERT_NE(handle, kNullNativeMemoryHandle);
  CudaExternalMemory* memory = cu_import_external_memory(mCuda, handle, kBytes);
  ASSERT_NE(memory, nullptr);

  // Device to host: CUDA sees what the GPU wrote.
  std::vector<uint8_t> host(kBytes);
  ASSERT_TRUE(cu_extmem_readback(memory, host.data(), kBytes));
  EXPECT_EQ(host, gpuBytes);

  // Device to device out of the shared buffer, host to device into the copy, device to device back in at an
  // offset, and host to device straight into the shared buffer.
  const CUdeviceptr frame = cu_mem_allocate(mCuda, kBytes);
  ASSERT_NE(frame, 0u);
  // The frame receives the whole shared buffer, then bytes 500 to 1499 are overwritten with the
  // 1000 CUDA bytes.
  ASSERT_TRUE(cuda_mem_copy_from_ext_mem(memory, frame, kBytes));
  const std::vector<uint8_t> cudaBytes = qor::testing::pattern(1000, 99);
  ASSERT_TRUE(cuda_mem_upload(frame + 500, cudaBytes.data(), 1000));
  constexpr uint32_t kOffset = 4096;
  // Frame bytes 0 to 8191 (12288 - 4096) go to shared bytes 4096 to 12287.
  ASSERT_TRUE(cuda_mem_copy_to_ext_mem(frame, memory, kBytes - kOffset, kOffset));
  cuda_synchronize(mCuda);
  const std::vector<uint8_t> header = qor::testing::pattern(64, 200);
  // The 64 header bytes land at the start of the shared buffer.
  ASSERT_TRUE(cu_extmem_upload(memory, header.data(), 64));

  // Expected result: 0 to 63 the header, 64 to 4095 the GPU's bytes, then from 4096 the frame.
  // That is the GPU's bytes 0 to 499, the CUDA bytes, and the GPU's bytes 1500 to 8191.
  std::vector<uint8_t> staged = gpuBytes;  // the allocation's bytes
  ASSERT_EQ(staged.size(), size_t(kBytes));
  std::copy(cudaBytes.begin(), cudaBytes.end(), staged.begin() + 500);
  std::vector<uint8_t> expected = gpuBytes;
  std::copy(staged.begin(), staged.end() - kOffset, expected.begin() + kOffset);
  std::copy(header.begin(), header.end(), expected.begin());

  // The GPU reads CUDA's writes.
  run([&] { cmdb_copy_buffer(cmd, shared, 0, readback, 0, kBytes); });
  EXPECT_EQ(read(readback, kBytes), expected);

  // And CUDA sees the GPU's next write.
  const std::vector<uint8_t> again = qor::testing::pattern(kBytes, 57);
  // Refills the upload buffer so the second GPU copy writes different bytes that CUDA must then
  // see.
  set_buffer_data(upload, again.data(), kBytes, 0);
  run([&] { cmdb_copy_buffer(cmd, upload, 0, shared, 0, kBytes); });
  ASSERT_TRUE(cu_extmem_readback(memory, host.data(), kBytes));
  EXPECT_EQ(host, again);
  // The streamed text is evaluated only on failure, when the vector is non-empty, so front() is
  // never called on an empty log.
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;

  cu_destroy_external_memory(memory);  // closes the handle; before the Vulkan buffer goes
  EXPECT_FALSE(fd_is_open(handle));
  cu_mem_deallocate(mCuda, frame);
  destroy_buffer(readback);
  destroy_buffer(shared);
  destroy_buffer(upload);
}

// The probe in a child process, with LD_LIBRARY_PATH set to `libraryDir`: its exit status and stdout.
struct ChildResult {
  int status = -1;
  std::string output;
};

// Runs the probe with stdout and stderr merged into one pipe and LD_LIBRARY_PATH replaced by
// libraryDir, then reads everything it writes and waits for its exit code.
ChildResult run_probe(const std::string& libraryDir) {
  ChildResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  const pid_t pid = fork();
  // In the child: both streams go to the pipe, and both pipe ends are closed once duplicated, so
  // only stdout and stderr hold the write end.
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("LD_LIBRARY_PATH", libraryDir.c_str(), 1);
    execl(QOR_CUDA_LOADER_PROBE, QOR_CUDA_LOADER_PROBE, static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process; no case expects 127.
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // When fork failed (pid -1) the reads above saw end of file at once, and status stays -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A plain test with no fixture: each load runs in a child process because a failed load ends the
// process, which would take the test runner with it.
TEST(CudaDriverLoading, MissingLibraryOrEntryPointEndsTheProcess) {
  // mkdtemp replaces the six X's in place, so the array must stay writable.
  char emptyDir[] = "/tmp/qor_no_cuda_XXXXXX";
  ASSERT_NE(mkdtemp(emptyDir), nullptr);
  struct LoadCase {
    const char* what;
    std::string libraryDir;
    int status;
    std::string output;
  };
  // Exit status 1 with one assert line for a failed load. A complete library exits 0; its output
  // shows the not-initialised report before the probe's success line.
  const LoadCase cases[] = {
      {"no library", emptyDir, 1,
       "[ERROR][QOR][ASSERT_FAILURE] CUDA API: Failed to load NVIDIA CUDA driver library (libcuda.so.1).\n"},
      // That copy lacks cuExternalMemoryGetMappedBuffer and, later in the table, cuMemcpyDtoD_v2: the first
      // missing one is named and the load stops there.
      {"missing entry points", QOR_CUDA_STANDIN_PARTIAL_DIR, 1,
       "[ERROR][QOR][ASSERT_FAILURE] CUDA API: Failed to load CUDA driver symbol: cuExternalMemoryGetMappedBuffer\n"},
      {"complete library", QOR_CUDA_STANDIN_DIR, 0,
       "[ERROR][CUDA API] Driver API ERROR:\n[ERROR][CUDA API] CUDA not initialized, call init_cuda().\n"
       "CUDA driver loaded\n"},
  };
  for (const LoadCase& c : cases) {
    const ChildResult child = run_probe(c.libraryDir);
    EXPECT_EQ(child.status, c.status) << c.what;
    EXPECT_EQ(child.output, c.output) << c.what;
  }
  // Removes the temporary directory, which is still empty.
  rmdir(emptyDir);
}

}  // namespace
}  // namespace qor::backend
