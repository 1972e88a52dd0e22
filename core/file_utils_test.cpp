// Tests of the file helpers: result codes of whole-file reads and writes (missing, empty, short, oversized
// and unwritable files, paths that are not regular files), terminators, the atomic writer (links, permission
// bits, owners, set-id bits, files the writer may not write, refusals, partial writes), directory listing by
// extension, path normalisation, the relative-path offset, and the length-prefixed binary strings with
// bounded readers. Files live in a fresh temporary folder that each test removes.
#include "core/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/counting_allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using namespace std::string_literals;
using testing::CapturingLogger;
using testing::CountingAllocator;

class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "qor_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }
  std::string path(const std::string& name) const { return mDir + "/" + name; }
  std::string make_file(const std::string& name, const std::string& contents) const {
    const std::string full = path(name);
    std::ofstream(full, std::ios::binary) << contents;
    return full;
  }
  // A sparse file of `size` bytes; empty when the file system cannot make one.
  std::string make_sparse_file(const std::string& name, uint64_t size) const {
    const std::string full = path(name);
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {};
    const bool ok = ::ftruncate(fd, off_t(size)) == 0;
    ::close(fd);
    return ok ? full : std::string();
  }
  static std::string read_back(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string mDir;
};

std::vector<uint8_t> bytes_of(const Vector<uint8_t>& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST_F(FileUtils, ReadFileResults) {
  make_file("empty", "");
  make_file("three", "a\0c"s);
  std::filesystem::create_directory(path("folder"));
  const struct {
    const char* name;
    EFileResult result;
  } cases[] = {{"missing", EFileResult::CannotOpen},
               {"empty", EFileResult::EmptyFile},
               {"folder", EFileResult::CannotOpen},
               {"three", EFileResult::Success}};
  CapturingLogger logger;
  for (const auto& c : cases) {
    CountingAllocator a;
    int sentinel = 0;
    FileBlob out{123, &sentinel};
    EXPECT_EQ(read_file(path(c.name).c_str(), out, &a), c.result) << c.name;
    if (c.result != EFileResult::Success) {
      EXPECT_EQ(out.size, 123u) << c.name;
      EXPECT_EQ(out.data, &sentinel) << c.name;
      EXPECT_EQ(a.allocations, 0) << c.name;
      continue;
    }
    ASSERT_EQ(out.size, 3u);
    EXPECT_EQ(a.live, 1);  // the block comes from the given allocator
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.data) % 8, 0u);
    EXPECT_EQ(std::memcmp(out.data, "a\0c", 3), 0);
    a.deallocate(out.data);
    EXPECT_EQ(a.live, 0);
  }
  FileBlob out;
  SystemAllocator system;
  EXPECT_EQ(read_file(nullptr, out, &system), EFileResult::CannotOpen);
  EXPECT_EQ(read_file(path("three").c_str(), out, nullptr), EFileResult::AllocationFailed);
  EXPECT_TRUE(logger.messages.empty()) << logger.messages.front().text;  // the helpers never log
}

TEST_F(FileUtils, ReadFileAllocationFailure) {
  const std::string full = make_file("three", "abc");
  CountingAllocator a;
  a.failNext = 1;
  FileBlob out;
  EXPECT_EQ(read_file(full.c_str(), out, &a), EFileResult::AllocationFailed);
  EXPECT_EQ(out.data, nullptr);
  Vector<uint8_t> v(&a);
  a.failNext = 1;
  EXPECT_EQ(read_file_text(full.c_str(), v), EFileResult::AllocationFailed);
  EXPECT_EQ(v.mSize, 0u);
  EXPECT_EQ(a.live, 0);
}

TEST_F(FileUtils, ReadFileToVectorTerminator) {
  const std::string three = make_file("three", "abc");
  const std::string empty = make_file("empty", "");
  const struct {
    const std::string* file;
    bool text;
    std::vector<uint8_t> expected;
  } cases[] = {{&three, true, {'a', 'b', 'c', 0}},
               {&three, false, {'a', 'b', 'c'}},
               {&empty, true, {0}},
               {&empty, false, {}}};
  for (const auto& c : cases) {
    SystemAllocator a;
    Vector<uint8_t> v(&a);
    EXPECT_TRUE(v.push_back(9));  // replaced, not appended to
    const EFileResult r = c.text ? read_file_text(c.file->c_str(), v) : read_file_binary(c.file->c_str(), v);
    EXPECT_EQ(r, EFileResult::Success) << *c.file << " text " << c.text;
    EXPECT_EQ(bytes_of(v), c.expected) << *c.file << " text " << c.text;
  }
  SystemAllocator a;
  Vector<uint8_t> v(&a);
  EXPECT_TRUE(v.push_back(9));
  EXPECT_EQ(read_file_text(path("missing").c_str(), v), EFileResult::CannotOpen);
  EXPECT_EQ(read_file_binary(nullptr, v), EFileResult::CannotOpen);
  EXPECT_EQ(bytes_of(v), std::vector<uint8_t>{9});
}

// A file that claims more bytes than it yields must not read as a success.
TEST_F(FileUtils, ShortReadIsIOFailed) {
  const char* kCandidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                               "/sys/power/state"};
  const char* shortFile = nullptr;
  for (const char* candidate : kCandidates) {
    const int fd = ::open(candidate, O_RDONLY);
    if (fd < 0) continue;
    char buffer[8192];
    const off_t claimed = ::lseek(fd, 0, SEEK_END);
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    if (claimed > 0 && got >= 0 && got < claimed) {
      shortFile = candidate;
      break;
    }
  }
  if (shortFile == nullptr) GTEST_SKIP() << "no system file whose size exceeds its contents";
  CountingAllocator a;
  FileBlob out;
  EXPECT_EQ(read_file(shortFile, out, &a), EFileResult::IOFailed);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(a.allocations, 1);
  EXPECT_EQ(a.live, 0);  // the block went back
  Vector<uint8_t> v(&a);
  EXPECT_EQ(read_file_text(shortFile, v), EFileResult::IOFailed);
  EXPECT_EQ(v.mSize, 0u);
}

// In a child process: 0 when every reader refuses `target` with CannotOpen without allocating.
int read_is_refused(const std::string& target) {
  ::alarm(5);  // a blocked open ends the child with SIGALRM
  CountingAllocator a;
  FileBlob out;
  Vector<uint8_t> v(&a);
  const bool refused = read_file(target.c_str(), out, &a) == EFileResult::CannotOpen &&
                       read_file_binary(target.c_str(), v) == EFileResult::CannotOpen &&
                       read_file_text(target.c_str(), v) == EFileResult::CannotOpen;
  return refused && a.allocations == 0 && out.data == nullptr && v.mSize == 0 ? 0 : 1;
}

// Only regular files are read. A pipe, a device, a directory and a FIFO without a writer (whose open would
// block for ever) are refused without being opened; the FIFO case runs in a child with a time limit.
TEST_F(FileUtils, NonRegularFilesAreNotOpened) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string pipeEnd = "/proc/self/fd/" + std::to_string(ends[0]);
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder"));
  std::vector<std::string> targets = {pipeEnd, path("folder"), fifo};
  if (std::filesystem::exists("/dev/zero")) targets.push_back("/dev/zero");
  for (const std::string& target : targets) {
    EXPECT_EXIT(std::_Exit(read_is_refused(target)), ::testing::ExitedWithCode(0), "") << target;
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(FileUtils, SizesBeyond32BitsAreRefused) {
  const std::string huge = make_sparse_file("huge", 1ull << 32);
  const std::string largest = make_sparse_file("largest", 0xFFFFFFFFull);
  if (huge.empty() || largest.empty()) GTEST_SKIP() << "no sparse files on this file system";
  const struct {
    const std::string* file;
    int reader;  // 0 read_file, 1 read_file_binary, 2 read_file_text
    EFileResult result;
  } cases[] = {
      {&huge, 0, EFileResult::IOFailed},
      {&huge, 1, EFileResult::IOFailed},
      {&huge, 2, EFileResult::IOFailed},
      {&largest, 2, EFileResult::IOFailed},  // the terminator would not fit 32 bits
      {&largest, 0, EFileResult::AllocationFailed},  // size accepted; the allocator refuses it
      {&largest, 1, EFileResult::AllocationFailed},
  };
  for (const auto& c : cases) {
    CountingAllocator a;
    a.failAbove = 1 << 20;
    FileBlob out;
    Vector<uint8_t> v(&a);
    const char* p = c.file->c_str();
    const EFileResult r =
        c.reader == 0 ? read_file(p, out, &a) : (c.reader == 1 ? read_file_binary(p, v) : read_file_text(p, v));
    EXPECT_EQ(r, c.result) << *c.file << " reader " << c.reader;
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(v.mSize, 0u);
    EXPECT_EQ(a.live, 0);
  }
}

TEST_F(FileUtils, WriteResults) {
  std::filesystem::create_directory(path("folder"));
  struct WriteCase {
    std::string target;
    const void* data;
    uint32_t size;
    EFileResult result;
  };
  std::vector<WriteCase> cases = {
      {path("out.bin"), "abc", 3, EFileResult::Success},
      {path("empty.bin"), "", 0, EFileResult::Success},
      {path("no/such/dir/out.bin"), "abc", 3, EFileResult::CannotOpen},
      {path("folder"), "abc", 3, EFileResult::CannotOpen},
      {path("nodata.bin"), nullptr, 3, EFileResult::IOFailed},
  };
  if (std::filesystem::exists("/dev/full")) cases.push_back({"/dev/full", "abc", 3, EFileResult::IOFailed});
  for (const WriteCase& c : cases) {
    const FileBlob blob{c.size, const_cast<void*>(c.data)};
    EXPECT_EQ(write_file_blob(c.target.c_str(), blob), c.result) << c.target;
    if (c.result == EFileResult::Success) {
      EXPECT_EQ(read_back(c.target), std::string(static_cast<const char*>(c.data), c.size)) << c.target;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path("no/such")));  // no directories are made
  EXPECT_FALSE(std::filesystem::exists(path("nodata.bin")));  // refused before the file was touched
  EXPECT_EQ(write_file_blob(nullptr, FileBlob{}), EFileResult::CannotOpen);
}

TEST_F(FileUtils, WriteFileReplacesAndRoundTrips) {
  const std::string full = make_file("data.bin", "a much longer previous content");
  SystemAllocator a;
  Vector<uint8_t> data(&a);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(data.push_back(uint8_t(i * 7)));
  EXPECT_EQ(write_file(full.c_str(), data), EFileResult::Success);
  Vector<uint8_t> back(&a);
  EXPECT_EQ(read_file_binary(full.c_str(), back), EFileResult::Success);
  EXPECT_EQ(bytes_of(back), bytes_of(data));
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(write_file("/dev/full", data), EFileResult::IOFailed);  // the device refuses every byte
  }
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uid_t kNobody = 65534;  // the unprivileged user and group of Debian

mode_t mode_of(const std::string& full) {
  struct stat status {};
  return ::lstat(full.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The atomic writer: the target ends with exactly the new bytes, through links to the file they name, with
// the permission bits it had; nothing else is left in the folder.
TEST_F(FileUtils, AtomicWriteReplacesTheTargetWhole) {
  const std::string text = "new contents";
  const FileBlob blob{uint32_t(text.size()), const_cast<char*>(text.data())};

  const mode_t mask = ::umask(022);  // a known mask for new files, restored below
  EXPECT_EQ(write_file_atomically(path("fresh.json").c_str(), blob), EFileResult::Success);
  EXPECT_EQ(read_back(path("fresh.json")), text);
  EXPECT_EQ(mode_of(path("fresh.json")) & 07777, 0644u);  // 0666 less the umask, as for any new file
  ::umask(mask);

  make_file("kept.json", "a much longer previous content");
  ASSERT_EQ(::chmod(path("kept.json").c_str(), 0640), 0);
  EXPECT_EQ(write_file_atomically(path("kept.json").c_str(), blob), EFileResult::Success);
  EXPECT_EQ(read_back(path("kept.json")), text);
  EXPECT_EQ(mode_of(path("kept.json")) & 07777, 0640u);

  make_file("real.json", "old");
  ASSERT_EQ(::chmod(path("real.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("real.json", path("link.json"));       // relative, in the same folder
  std::filesystem::create_symlink(path("link.json"), path("chain.json")); // absolute, to another link
  std::filesystem::create_symlink("absent.json", path("dangling.json"));
  EXPECT_EQ(write_file_atomically(path("chain.json").c_str(), blob), EFileResult::Success);
  EXPECT_TRUE(S_ISLNK(mode_of(path("chain.json"))));
  EXPECT_TRUE(S_ISLNK(mode_of(path("link.json"))));
  EXPECT_EQ(read_back(path("real.json")), text);
  EXPECT_EQ(mode_of(path("real.json")) & 07777, 0600u);
  EXPECT_EQ(write_file_atomically(path("dangling.json").c_str(), blob), EFileResult::Success);
  EXPECT_TRUE(S_ISLNK(mode_of(path("dangling.json"))));
  EXPECT_EQ(read_back(path("absent.json")), text);

  const FileBlob empty{0, nullptr};
  EXPECT_EQ(write_file_atomically(path("empty.json").c_str(), empty), EFileResult::Success);
  EXPECT_EQ(read_back(path("empty.json")), "");
  EXPECT_EQ(entries_of(mDir), (std::vector<std::string>{"absent.json", "chain.json", "dangling.json",
                                                         "empty.json", "fresh.json", "kept.json", "link.json",
                                                         "real.json"}));
}

// In a child process: writes `blob` with files limited to 4 bytes; 0 when the write failed as it should.
int write_past_a_size_limit(const std::string& target, const FileBlob& blob) {
  ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 4;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  int error = 0;
  const bool failed = write_file_atomically(target.c_str(), blob, &error) == EFileResult::IOFailed;
  return failed && error == EFBIG ? 0 : 1;
}

// Refusals and failures leave the target and the folder exactly as they were, and say why.
TEST_F(FileUtils, AtomicWriteRefusalsTouchNothing) {
  const std::string text = "new contents";
  const FileBlob blob{uint32_t(text.size()), const_cast<char*>(text.data())};
  std::filesystem::create_directory(path("folder"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("folder", path("to_folder"));
  std::filesystem::create_symlink("loop_b", path("loop_a"));
  std::filesystem::create_symlink("loop_a", path("loop_b"));
  make_file("old.json", "old");
  const struct {
    std::string target;
    const FileBlob* blob;
    EFileResult result;
    int error;  // the system error number reported; 0 for "not a regular file"
  } cases[] = {
      {path("no/such/dir/out.json"), &blob, EFileResult::CannotOpen, ENOENT},
      {path("folder"), &blob, EFileResult::CannotOpen, EISDIR},
      {path("to_folder"), &blob, EFileResult::CannotOpen, EISDIR},
      {path("fifo"), &blob, EFileResult::CannotOpen, 0},  // a reader-less FIFO would block an open for writing
      {path("loop_a"), &blob, EFileResult::CannotOpen, ELOOP},
      {"", &blob, EFileResult::CannotOpen, ENOENT},
  };
  for (const auto& c : cases) {
    int error = -1;
    EXPECT_EQ(write_file_atomically(c.target.c_str(), *c.blob, &error), c.result) << c.target;
    EXPECT_EQ(error, c.error) << c.target;
  }
  if (std::filesystem::exists("/dev/null")) {
    int error = -1;
    EXPECT_EQ(write_file_atomically("/dev/null", blob, &error), EFileResult::CannotOpen);
    EXPECT_EQ(error, 0);
  }
  const FileBlob noData{3, nullptr};
  EXPECT_EQ(write_file_atomically(path("old.json").c_str(), noData), EFileResult::IOFailed);
  EXPECT_EQ(write_file_atomically(nullptr, blob), EFileResult::CannotOpen);
  EXPECT_EQ(read_back(path("old.json")), "old");
  EXPECT_TRUE(std::filesystem::is_empty(path("folder")));
  EXPECT_EQ(entries_of(mDir),
            (std::vector<std::string>{"fifo", "folder", "loop_a", "loop_b", "old.json", "to_folder"}));
  EXPECT_EQ(describe_write_error(0), "not a regular file");
  EXPECT_EQ(describe_write_error(ENOENT), "No such file or directory");

  // A write that stops part way (here at a file-size limit) leaves the old file and no temporary; in a child,
  // so the limit stays there.
  EXPECT_EXIT(std::_Exit(write_past_a_size_limit(path("old.json"), blob)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_back(path("old.json")), "old");
  EXPECT_EQ(entries_of(mDir),
            (std::vector<std::string>{"fifo", "folder", "loop_a", "loop_b", "old.json", "to_folder"}));
}

// The replacement takes the owner and group of the file it replaces where the process may set them (root
// may; here the file belongs to another user), and never a set-user-id or set-group-id bit.
TEST_F(FileUtils, AtomicWriteKeepsOwnerAndModeButNoSetIdBits) {
  const FileBlob blob{3, const_cast<char*>("new")};
  const struct {
    mode_t before;
    mode_t after;
  } modes[] = {
      {0640, 0640}, {0755, 0755}, {04755, 0755}, {02750, 0750}, {06711, 0711}, {04600, 0600},
  };
  for (const auto& m : modes) {
    const std::string target = make_file("mode.json", "old");
    ASSERT_EQ(::chmod(target.c_str(), m.before), 0);
    ASSERT_EQ(mode_of(target) & 07777, m.before) << std::oct << m.before;  // the system kept the bits
    EXPECT_EQ(write_file_atomically(target.c_str(), blob), EFileResult::Success);
    EXPECT_EQ(read_back(target), "new");
    EXPECT_EQ(mode_of(target) & 07777, m.after) << std::oct << m.before;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string target = make_file("owned.json", "old");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 06640), 0);  // chown cleared the set-id bits; they are back
  EXPECT_EQ(write_file_atomically(target.c_str(), blob), EFileResult::Success);
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(read_back(target), "new");
}

// A file the writer may not write is not replaced, although the folder would let it rename over the file:
// EACCES, the file and folder untouched. Writable files beside it are replaced (the writer then owns the
// file: it may not give it to another user). Asked as an unprivileged user: as root, a child process that
// drops to "nobody"; otherwise this process.
TEST_F(FileUtils, AtomicWriteRefusesAFileTheWriterMayNotWrite) {
  ASSERT_EQ(::chmod(mDir.c_str(), 0777), 0);  // any user may create and rename entries here
  const std::string readOnly = make_file("read_only.json", "old");
  const std::string writable = make_file("writable.json", "old");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  const bool asRoot = ::geteuid() == 0;
  if (!asRoot) {
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);  // even its owner may not write it
  }
  const auto attempt = [&]() -> int {  // 0 when every answer is right, else the number of the first wrong one
    const FileBlob blob{3, const_cast<char*>("new")};
    int error = 0;
    if (write_file_atomically(readOnly.c_str(), blob, &error) != EFileResult::CannotOpen) return 1;
    if (error != EACCES) return 2;
    if (write_file_atomically(writable.c_str(), blob, &error) != EFileResult::Success) return 3;
    return 0;
  };
  int result = 0;
  if (asRoot) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
      std::_Exit(dropped ? attempt() : 9);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    result = WEXITSTATUS(status);
  } else {
    result = attempt();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_back(readOnly), "old");
  EXPECT_EQ(read_back(writable), "new");
  struct stat status {};
  ASSERT_EQ(::stat(writable.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, asRoot ? kNobody : ::geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  EXPECT_EQ(entries_of(mDir), (std::vector<std::string>{"read_only.json", "writable.json"}));

  // Root may write any file (only a read-only mount stops it), so it replaces a read-only file too.
  if (asRoot) {
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    EXPECT_EQ(write_file_atomically(readOnly.c_str(), FileBlob{4, const_cast<char*>("root")}), EFileResult::Success);
    EXPECT_EQ(read_back(readOnly), "root");
    EXPECT_EQ(mode_of(readOnly) & 07777, 0444u);
  }
}

// Where the system honours permissions (not for root), a folder that cannot be written to is refused too.
TEST_F(FileUtils, AtomicWriteIntoAReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::filesystem::create_directory(path("locked"));
  make_file("locked/old.json", "old");
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  const FileBlob blob{3, const_cast<char*>("new")};
  int error = 0;
  EXPECT_EQ(write_file_atomically(path("locked/old.json").c_str(), blob, &error), EFileResult::CannotOpen);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(read_back(path("locked/old.json")), "old");
  ::chmod(path("locked").c_str(), 0755);
}

TEST_F(FileUtils, ListFilesWithExtension) {
  for (const char* name : {"a.json", "b.JSON", "c", "cam.json:1.7778", ".json"}) make_file(name, "x");
  std::filesystem::create_directory(path("d.json"));
  const struct {
    const char* extension;
    std::vector<std::string> names;
  } cases[] = {
      {".json", {"a.json", "cam.json:1.7778"}},
      {".JSON", {"b.JSON"}},
      {"json", {}},
      {nullptr, {".json", "a.json", "b.JSON", "c", "cam.json:1.7778"}},
  };
  for (const auto& c : cases) {
    SystemAllocator a;
    Vector<String> out(&a);
    ASSERT_TRUE(list_files_with_extension(mDir.c_str(), out, c.extension));
    std::vector<std::string> listed;
    for (const String& s : out) listed.push_back(s.c_str());
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const std::string& name : c.names) expected.push_back(path(name));
    EXPECT_EQ(listed, expected) << (c.extension ? c.extension : "(all)");
  }
  SystemAllocator a;
  Vector<String> out(&a);
  ASSERT_TRUE(list_files_with_extension((mDir + "/").c_str(), out, ".JSON"));  // no doubled separator
  ASSERT_EQ(out.mSize, 1u);
  EXPECT_STREQ(out[0].c_str(), path("b.JSON").c_str());
  for (const std::string& bad : {path("c"), path("missing")})
    EXPECT_FALSE(list_files_with_extension(bad.c_str(), out, nullptr)) << bad;
  EXPECT_FALSE(list_files_with_extension(nullptr, out, nullptr));
  EXPECT_EQ(out.mSize, 1u);  // untouched by the refusals
}

TEST(FileNameExtension, StandardRuleWithStreamSuffix) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {{"a.json", ".json"}, {"a.b.png", ".png"}, {"noext", ""},     {".bashrc", ""},
               {".", ""},           {"..", ""},          {"a.", "."},       {"..x", ".x"},
               {"cam.json:1.7778", ".json"}, {"a:b.json", ""}, {":x.json", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(detail::file_name_extension(c.name), c.extension) << c.name;
}

TEST(NormalizePath, LexicalForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a\\b\\..\\c//d", "a/c/d"}, {"", ""},       {"./", "."},        {"a/..", "."},
               {"../a/./b", "../a/b"},      {"/x/../y", "/y"}, {"/..", "/"},       {"a/b/", "a/b/"},
               {"assets\\\\shaders\\", "assets/shaders/"}};
  for (const auto& c : cases) {
    SystemAllocator a;
    String s(&a, c.in);
    normalize_path(s);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
    EXPECT_EQ(s.length(), std::strlen(c.out)) << c.in;
  }
}

TEST(RelativePathOffset, PrefixTable) {
  const struct {
    const char* base;
    const char* path;
    int32_t offset;
  } cases[] = {{"assets", "assets/shaders/x", 7}, {"assets/", "assets/x", 7},   {"assets", "assets", -1},
               {"other", "assets/x", -1},         {"asset", "assets/x", 5},     {"assets\\", "assets\\x", 7},
               {"a/./b", "a/b/../b/c", 4},        {"/root", "/root/x", 6},      {"/", "/x", 1},
               {nullptr, "assets/x", -1},         {"assets", nullptr, -1},      {"", "x", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(relative_path_offset(c.base, c.path), c.offset)
        << (c.base ? c.base : "null") << " / " << (c.path ? c.path : "null");
}

TEST(BinaryString, EncodingAndRoundTrip) {
  SystemAllocator a;
  Vector<uint8_t> out(&a);
  const String abc(&a, "abc"), empty(&a);
  ASSERT_TRUE(binary_write_string(out, abc));
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(binary_string_size(abc), 7u);
  EXPECT_EQ(binary_string_size(empty), 4u);
  ASSERT_TRUE(binary_write_string(out, empty));
  const uint8_t raw[] = {1, 2, 0xFF};
  ASSERT_TRUE(binary_write_bytes(out, 3, raw));
  ASSERT_TRUE(binary_write_bytes(out, 0, nullptr));
  ASSERT_EQ(out.mSize, 7u + 4u + 3u);

  const uint8_t* cursor = out.mData;
  const uint8_t* end = out.mData + out.mSize;
  String text(&a, "previous");
  ASSERT_TRUE(binary_read_string(cursor, end, text));
  EXPECT_STREQ(text.c_str(), "abc");
  EXPECT_EQ(cursor, out.mData + 7);
  ASSERT_TRUE(binary_read_string(cursor, end, text));
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(text.mBuffer.mSize, 1u);  // a stored terminator, not an unset string
  uint8_t back[3] = {};
  ASSERT_TRUE(binary_read_bytes(cursor, end, 3, back));
  EXPECT_EQ(std::memcmp(back, raw, 3), 0);
  EXPECT_EQ(cursor, end);
  EXPECT_TRUE(binary_read_bytes(cursor, end, 0, nullptr));
}

// Every truncation of a valid encoding is refused without reading past its end.
TEST(BinaryString, TruncatedDataIsRefused) {
  SystemAllocator a;
  const std::vector<uint8_t> encoded = {3, 0, 0, 0, 'a', 'b', 'c'};
  for (size_t n = 0; n < encoded.size(); ++n) {
    std::vector<uint8_t> heap(encoded.begin(), encoded.begin() + n);  // exact-size block: ASan sees overreads
    const uint8_t* start = heap.data();
    const uint8_t* cursor = start;
    String out(&a, "zzz");
    EXPECT_FALSE(binary_read_string(cursor, start + n, out)) << n << " bytes";
    EXPECT_EQ(cursor, start) << n << " bytes";
    EXPECT_STREQ(out.c_str(), "") << n << " bytes";
  }
  const uint8_t hugeLength[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
  const uint8_t* cursor = hugeLength;
  String out(&a);
  EXPECT_FALSE(binary_read_string(cursor, hugeLength + sizeof(hugeLength), out));
  EXPECT_EQ(cursor, hugeLength);

  uint8_t destination[4] = {7, 7, 7, 7};
  EXPECT_FALSE(binary_read_bytes(cursor, hugeLength + 3, 4, destination));
  EXPECT_EQ(cursor, hugeLength);
  EXPECT_EQ(destination[0], 7);
  EXPECT_FALSE(binary_read_bytes(cursor, hugeLength + 5, 4, nullptr));
  EXPECT_TRUE(binary_read_bytes(cursor, hugeLength + 4, 4, destination));
  EXPECT_EQ(cursor, hugeLength + 4);
  EXPECT_EQ(destination[0], 0xFF);
}

TEST(BinaryString, WriterKeepsOutputWhenItCannotGrow) {
  CountingAllocator a;
  Vector<uint8_t> out(&a);
  const String abc(&a, "abc");
  ASSERT_TRUE(binary_write_string(out, abc));
  EXPECT_TRUE(out.reallocate(out.mSize));  // full: the next append must allocate
  a.failNext = 2;
  EXPECT_FALSE(binary_write_string(out, abc));
  EXPECT_FALSE(binary_write_bytes(out, 3, "xyz"));
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
}

}  // namespace
}  // namespace qor
