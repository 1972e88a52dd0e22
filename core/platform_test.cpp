// Tests of the OS services: the module folder of a shared library loaded at run time (directly and through
// a linked folder) and of the test program, the folder cut as a table, call-stack capture and its printed
// lines, resident memory following touched pages, file-kind tests on a temporary folder, and thread serial
// numbers that no later thread shares.
#include "core/platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "core/allocator.h"
#include "core/str.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
namespace fs = std::filesystem;

using ProbeFunction = int (*)(char*, unsigned);

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Loads the probe library from `path` and answers the folder it reports for itself.
std::string probe_module_directory(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return "";
  auto probe = reinterpret_cast<ProbeFunction>(dlsym(library, "qor_probe_module_directory"));
  EXPECT_NE(probe, nullptr);
  char out[PATH_MAX] = {};
  if (probe != nullptr) probe(out, sizeof(out));
  dlclose(library);
  return out;
}

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "qor_platform_XXXXXX";
    mPath = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!mPath.empty()) fs::remove_all(mPath, ignored);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

TEST(Platform, ModuleDirectoryOfLoadedLibrary) {
  const std::string library = QOR_MODULE_PROBE_PATH;
  const std::string expected = fs::path(real_path(library)).parent_path().string();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(probe_module_directory(library), expected);
}

TEST(Platform, ModuleDirectoryResolvesLinks) {
  // A copy of the library in real/, loaded as link/<name>: the answer is the real folder.
  TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path real = fs::path(temp.path()) / "real";
  const fs::path link = fs::path(temp.path()) / "link";
  fs::create_directory(real);
  fs::create_symlink(real, link);
  const std::string name = fs::path(QOR_MODULE_PROBE_PATH).filename().string();
  fs::copy_file(QOR_MODULE_PROBE_PATH, real / name);
  EXPECT_EQ(probe_module_directory((link / name).string()), real_path(real.string()));
}

TEST(Platform, ModuleDirectoryOfTestProgram) {
  // The engine is linked into this program, so its module is the test executable.
  SystemAllocator allocator;
  String dir(&allocator);
  get_module_directory(dir);
  const char* binaryDir = std::getenv("QOR_TEST_BINARY_DIR");  // set by the test runner
  const std::string expected = binaryDir != nullptr
                                   ? real_path(binaryDir)
                                   : fs::path(real_path("/proc/self/exe")).parent_path().string();
  EXPECT_EQ(std::string(dir.c_str()), expected);
}

TEST(Platform, DirectoryOfModuleFile) {
  const struct { const char* fileName; const char* expected; } cases[] = {
      {"/opt/qor/lib/qor_core.so", "/opt/qor/lib"},
      {"/opt/qor.d/lib/qor_core.so", "/opt/qor.d/lib"},
      {"C:\\qor\\bin\\qor.pyd", "C:\\qor\\bin"},
      {"/opt/a\\b/c.so", "/opt/a\\b"},  // the later of either separator
      {"/opt\\a/b\\c.so", "/opt\\a/b"},
      {"dir/", "dir"},
      {"/qor.so", ""},  // separator first: empty folder
      {"qor.so", "."},
      {"", "."},
      {nullptr, "."},
  };
  SystemAllocator allocator;
  for (const auto& c : cases) {
    String out(&allocator);
    out.assign("stale");
    detail::directory_of_module_file(c.fileName, out);
    EXPECT_STREQ(out.c_str(), c.expected) << (c.fileName ? c.fileName : "(null)");
  }
}

// Captures from a known place: the first address must lie in this function and the second must be its
// own return address. The store after the call keeps this frame from becoming a tail call.
__attribute__((noinline)) uint16_t capture_here(uint64_t* addresses, uint16_t count, void** returnAddress) {
  const uint16_t n = capture_call_stack(addresses, count);
  *returnAddress = __builtin_return_address(0);
  return n;
}

TEST(Platform, CaptureCallStackStartsAtItsCaller) {
  uint64_t addresses[16] = {};
  void* returnAddress = nullptr;
  const uint16_t n = capture_here(addresses, 16, &returnAddress);
  ASSERT_GE(n, 3u);  // capture_here, this test body, gtest's runner at least
  EXPECT_LE(n, 16u);
  const uint64_t start = reinterpret_cast<uintptr_t>(&capture_here);
  EXPECT_GT(addresses[0], start);
  EXPECT_LT(addresses[0], start + 1024);
  EXPECT_EQ(addresses[1], reinterpret_cast<uintptr_t>(returnAddress));
  for (uint16_t i = 0; i < n; ++i) EXPECT_NE(addresses[i], 0u) << i;
}

TEST(Platform, CaptureCallStackHonoursCount) {
  uint64_t full[300] = {};
  void* ignored = nullptr;
  const uint16_t counts[] = {300, 1, 2, 16, 64, 65, 100};  // 300 first: the reference
  uint16_t depth = 0;
  for (uint16_t count : counts) {
    uint64_t addresses[301];
    std::fill(std::begin(addresses), std::end(addresses), 0xABCDu);
    const uint16_t n = capture_here(addresses, count, &ignored);
    if (count == 300) {
      depth = n;
      std::copy(addresses, addresses + n, full);
      ASSERT_LT(depth, 300u);
      continue;
    }
    EXPECT_EQ(n, count < depth ? count : depth) << count;
    for (uint16_t i = 0; i < n; ++i) EXPECT_EQ(addresses[i], full[i]) << count << " frame " << i;
    EXPECT_EQ(addresses[n], 0xABCDu) << count;
  }
  EXPECT_EQ(capture_call_stack(full, 0), 0u);
}

TEST(Platform, PrintCallStackNamesExportedSymbols) {
  void* library = dlopen(QOR_MODULE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  void* probe = dlsym(library, "qor_probe_module_directory");
  void* destructor = dlsym(RTLD_DEFAULT, "_ZNSt9exceptionD2Ev");  // std::exception::~exception()
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(destructor, nullptr);
  // Return addresses point past a call, so a function's first byte plus one is named after it.
  void* inProbe = static_cast<char*>(probe) + 1;
  void* inDestructor = static_cast<char*>(destructor) + 1;
  void* unmapped = reinterpret_cast<void*>(0x10);
  const uint64_t addresses[] = {reinterpret_cast<uintptr_t>(inProbe), reinterpret_cast<uintptr_t>(inDestructor),
                                0x10, 0, reinterpret_cast<uintptr_t>(inProbe)};
  CapturingLogger logger;
  print_call_stack(addresses, 5, ELogLevel::Warning);
  dlclose(library);

  const struct { void* address; const char* name; } expected[] = {
      {inProbe, "qor_probe_module_directory"}, {inDestructor, "std::exception::~exception()"},
      {unmapped, "<unknown>"}};
  ASSERT_EQ(logger.messages.size(), 3u);  // stops at the 0 address
  for (size_t i = 0; i < 3; ++i) {
    char line[512];
    std::snprintf(line, sizeof(line), "[%zu] %p : %s", i, expected[i].address, expected[i].name);
    EXPECT_EQ(logger.messages[i].text, line);
    EXPECT_EQ(logger.messages[i].tag, "Callstack");
    EXPECT_EQ(logger.messages[i].level, ELogLevel::Warning);
  }
}

TEST(Platform, PrintCapturedCallStack) {
  uint64_t addresses[16] = {};
  void* ignored = nullptr;
  const uint16_t n = capture_here(addresses, 16, &ignored);
  ASSERT_GT(n, 0u);
  CapturingLogger logger;
  print_call_stack(addresses, n, ELogLevel::Error);
  ASSERT_EQ(logger.messages.size(), n);
  for (uint16_t i = 0; i < n; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "[%u] %p : ", unsigned(i), reinterpret_cast<void*>(addresses[i]));
    EXPECT_EQ(logger.messages[i].text.rfind(prefix, 0), 0u) << logger.messages[i].text;
    EXPECT_GT(logger.messages[i].text.size(), std::strlen(prefix));
    EXPECT_EQ(logger.messages[i].level, ELogLevel::Error);
  }
  logger.clear();
  print_call_stack(nullptr, 4, ELogLevel::Error);
  print_call_stack(addresses, 0, ELogLevel::Error);
  EXPECT_TRUE(logger.messages.empty());
}

TEST(Platform, ProcessMemoryFollowsResidentPages) {
  const uint64_t before = get_process_memory();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(before % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);

  // Mapping alone must not count (it is not resident); touching the pages must.
  const size_t size = 64u << 20;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const uint64_t mapped = get_process_memory();
  std::memset(block, 1, size);
  const uint64_t touched = get_process_memory();
  munmap(block, size);
  EXPECT_LT(mapped, before + (16u << 20));
  EXPECT_GE(touched, mapped + (48u << 20));
}

// The huge-page advice is a hint: whatever the block (written before or after it, unaligned, small, null),
// no byte changes.
TEST(Platform, HugePageAdviceChangesNoByte) {
  advise_huge_pages(nullptr, 64u << 20);
  char small[64];
  std::memset(small, 7, sizeof(small));
  advise_huge_pages(small, sizeof(small));
  EXPECT_EQ(std::count(small, small + sizeof(small), 7), 64);

  const size_t size = 9u << 20;
  char* block = static_cast<char*>(std::malloc(size));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < size / 2; ++i) block[i] = static_cast<char>(i * 31);
  advise_huge_pages(block + 1, size - 1);  // an unaligned start: only the whole huge pages inside
  for (size_t i = size / 2; i < size; ++i) block[i] = static_cast<char>(i * 31);
  size_t same = 0;
  for (size_t i = 0; i < size; ++i) same += block[i] == static_cast<char>(i * 31);
  std::free(block);
  EXPECT_EQ(same, size);
}

// Minor page faults of the process so far.
long minor_faults() {
  rusage usage{};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
}

// Allocates `bytes` from the C heap, writes one byte per page through a volatile pointer (so the block
// cannot be optimised away) and frees it.
void touch_heap_block(size_t bytes) {
  volatile char* block = static_cast<volatile char*>(std::malloc(bytes));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < bytes; i += 4096) block[i] = char(i);
  std::free(const_cast<char*>(block));
}

// Address sanitizer builds replace the C heap, and theirs ignores the settings (mallopt answers 0).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif
#else
constexpr bool kSanitizerHeap = false;
#endif

TEST(Platform, KeptHeapMemoryIsNotFaultedInAgain) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's heap ignores the retention settings";
  ASSERT_TRUE(keep_freed_heap_memory(256u << 20));
  const size_t bytes = 24u << 20;  // 6144 pages, under the 32 MiB mapping threshold
  touch_heap_block(bytes);         // the heap grows once
  const long before = minor_faults();
  ASSERT_GE(before, 0);
  for (int frame = 0; frame < 3; ++frame) touch_heap_block(bytes);
  // Freed and re-allocated three times: the pages stay mapped, so almost none fault again.
  EXPECT_LT(minor_faults() - before, 256);
}

TEST(Platform, FileKinds) {
  TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path() + "/sub";
  const std::string file = temp.path() + "/file.txt";
  const std::string socketPath = temp.path() + "/sock";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("qor", f);
  std::fclose(f);
  fs::create_symlink(file, temp.path() + "/link_to_file");
  fs::create_symlink(dir, temp.path() + "/link_to_dir");
  fs::create_symlink(temp.path() + "/gone", temp.path() + "/dangling");
  // A socket's mode (0xC000) shares bits with both the directory and the regular-file kinds.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  const struct { std::string path; bool exists, directory, regular; } cases[] = {
      {temp.path(), true, true, false},
      {dir, true, true, false},
      {file, true, false, true},
      {temp.path() + "/link_to_file", true, false, true},
      {temp.path() + "/link_to_dir", true, true, false},
      {temp.path() + "/dangling", false, false, false},
      {temp.path() + "/missing", false, false, false},
      {file + "/below_a_file", false, false, false},
      {socketPath, true, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(is_directory(c.path.c_str()), c.directory) << c.path;
    EXPECT_EQ(is_regular_file(c.path.c_str()), c.regular) << c.path;
  }
  close(sock);
  EXPECT_FALSE(path_exists(nullptr));
  EXPECT_FALSE(is_directory(nullptr));
  EXPECT_FALSE(is_regular_file(nullptr));
}

// Each thread keeps its serial number, and every thread has its own, also the threads that follow an ended
// one (and usually get its system id).
TEST(ThreadSerial, StableAndNeverReused) {
  const uint64_t mine = current_thread_serial();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(current_thread_serial(), mine);
  std::set<uint64_t> seen{mine};
  for (int i = 0; i < 8; ++i) {
    uint64_t first = 0, second = 0;
    std::thread([&] {
      first = current_thread_serial();
      second = current_thread_serial();
    }).join();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(seen.insert(first).second) << "serial " << first << " given twice";
  }
  EXPECT_EQ(current_thread_serial(), mine);
}

}  // namespace
}  // namespace qor
