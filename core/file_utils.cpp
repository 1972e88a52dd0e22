// Whole-file I/O over POSIX descriptors (reads and writes loop until every byte is moved, retrying on EINTR,
// so a short transfer is always reported; reads open regular files only; the atomic writer goes through an
// exclusively created temporary and a rename), path helpers over std::filesystem's lexical rules, and the
// length-prefixed binary strings. Nothing here logs; every failure is a result code or a false answer.
#include "core/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/platform.h"

namespace qor {
namespace {

constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;  // sizes are 32-bit
constexpr size_t kMaxTransfer = 1u << 30;         // bytes per read/write call

// Closes the descriptor on every path out of a function.
struct FileDescriptor {
  explicit FileDescriptor(int value) : fd(value) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Closes now; false when the close reported an error (for writes: data that never reached the file).
  bool close() {
    const int value = fd;
    fd = -1;
    return ::close(value) == 0;
  }
  int fd;
};

// Opens `path` for reading and takes its size from the end position. Only a regular file is opened: the path
// is tested before the open (a FIFO would block it, a device could act on it), and the opened file once
// more, in case the name was replaced in between (the non-blocking open keeps that case from blocking).
EFileResult open_for_read(const char* path, FileDescriptor& file, uint64_t& size) {
  if (path == nullptr) return EFileResult::CannotOpen;
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return EFileResult::CannotOpen;
  file.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return EFileResult::CannotOpen;
  if (::fstat(file.fd, &status) != 0) return EFileResult::IOFailed;
  if (!S_ISREG(status.st_mode)) return EFileResult::CannotOpen;
  const off_t end = ::lseek(file.fd, 0, SEEK_END);
  if (end < 0 || uint64_t(end) > kMaxFileSize) return EFileResult::IOFailed;
  size = uint64_t(end);
  return EFileResult::Success;
}

// Reads exactly `size` bytes from the start of the file; false on an error or an early end of file.
bool read_exactly(int fd, void* destination, uint64_t size) {
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  while (done < size) {  // bytes [0, done) are in place
    const uint64_t left = size - done;
    const ssize_t n = ::pread(fd, out + done, left < kMaxTransfer ? size_t(left) : kMaxTransfer, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += uint64_t(n);
  }
  return true;
}

bool write_exactly(int fd, const void* source, uint64_t size) {
  const auto* in = static_cast<const uint8_t*>(source);
  uint64_t done = 0;
  while (done < size) {  // bytes [0, done) have been handed to the system
    const uint64_t left = size - done;
    const ssize_t n = ::write(fd, in + done, left < kMaxTransfer ? size_t(left) : kMaxTransfer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += uint64_t(n);
  }
  return true;
}

EFileResult write_bytes(const char* path, const void* data, uint64_t size) {
  if (path == nullptr) return EFileResult::CannotOpen;
  if (size > 0 && data == nullptr) return EFileResult::IOFailed;
  FileDescriptor file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return EFileResult::CannotOpen;
  const bool written = write_exactly(file.fd, data, size);
  const bool closed = file.close();
  return written && closed ? EFileResult::Success : EFileResult::IOFailed;
}

// The file a write to `path` lands in: `path` itself, or, while it names a symbolic link, the file the link
// names (which need not exist yet). False with `error` set when the links loop or cannot be read.
bool resolve_write_target(const char* path, std::string& target, struct stat& status, bool& exists, int& error) {
  target = path;
  for (int hops = 0; hops <= 40; ++hops) {  // the system's own limit on links in a row
    if (::lstat(target.c_str(), &status) != 0) {
      exists = false;
      if (errno == ENOENT) return true;
      error = errno;
      return false;
    }
    exists = true;
    if (!S_ISLNK(status.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0 || size_t(n) >= link.size()) {
      error = n < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    link.resize(size_t(n));
    if (link.empty() || link[0] != '/') {  // relative to the folder holding the link
      const size_t slash = target.rfind('/');
      link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
    }
    target = std::move(link);
  }
  error = ELOOP;
  return false;
}

// Creates a new file with a name of its own beside `target`, exclusively (an existing name, a planted link
// included, is never opened), with `mode` less the process's umask.
int create_temporary_beside(const std::string& target, std::string& temporary, int& error, mode_t mode) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // Names differ by process, time and call; a name that is taken anyway (even by a planted link) only costs
  // another attempt.
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t ticks = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t mixed = (ticks ^ (uint64_t(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), ".%016llx.tmp", static_cast<unsigned long long>(mixed));
    temporary = folder + "." + name.substr(0, 200) + suffix;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  error = errno;
  return -1;
}

// Gives the new file `fd` the owner, group and permission bits of the file it replaces (`status`), as far
// as the process may: the owner and the group each stay when the system lets this process set them
// (otherwise the file is the writer's, as any file it creates); the set-user-id and set-group-id bits are
// never carried over, as a writer's bytes must not run with another's rights. False when the mode could
// not be set.
bool keep_owner_and_mode(int fd, const struct stat& status) {
  [[maybe_unused]] const bool owned =
      ::fchown(fd, status.st_uid, status.st_gid) == 0 || ::fchown(fd, uid_t(-1), status.st_gid) == 0;
  return ::fchmod(fd, status.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) == 0;
}

// The lexically normal form with "/" as the only separator; "\" is read as a separator.
std::string normal_form(const char* text) {
  std::string path(text);
  for (char& c : path)
    if (c == '\\') c = '/';
  return std::filesystem::path(path).lexically_normal().generic_string();
}

void store_u32_le(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t load_u32_le(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// Makes room for `count` more bytes at the end of `out`; answers where they go, or null (out unchanged).
uint8_t* append_space(Vector<uint8_t>& out, uint64_t count) {
  const uint64_t old = out.mSize;
  if (old + count > 0xFFFFFFFFull) return nullptr;
  if (!out.resize(uint32_t(old + count))) return nullptr;
  return out.mData + old;
}

}  // namespace

EFileResult read_file(const char* path, FileBlob& out, Allocator* allocator) {
  if (path == nullptr) return EFileResult::CannotOpen;
  if (allocator == nullptr) return EFileResult::AllocationFailed;
  FileDescriptor file(-1);
  uint64_t size = 0;
  const EFileResult opened = open_for_read(path, file, size);
  if (opened != EFileResult::Success) return opened;
  if (size == 0) return EFileResult::EmptyFile;
  void* block = allocator->allocate(size, 8);
  if (block == nullptr) return EFileResult::AllocationFailed;
  if (!read_exactly(file.fd, block, size)) {
    allocator->deallocate(block);
    return EFileResult::IOFailed;
  }
  out.size = uint32_t(size);
  out.data = block;
  return EFileResult::Success;
}

EFileResult read_file_to_vector(const char* path, Vector<uint8_t>& out, bool addTerminator) {
  FileDescriptor file(-1);
  uint64_t size = 0;
  const EFileResult opened = open_for_read(path, file, size);
  if (opened != EFileResult::Success) return opened;
  const uint64_t total = size + (addTerminator ? 1 : 0);
  if (total > kMaxFileSize) return EFileResult::IOFailed;
  if (!out.resize(uint32_t(total))) return EFileResult::AllocationFailed;
  if (!read_exactly(file.fd, out.mData, size)) {
    out.clear();
    return EFileResult::IOFailed;
  }
  if (addTerminator) out.mData[size] = 0;
  return EFileResult::Success;
}

EFileResult write_file(const char* path, const Vector<uint8_t>& data) {
  return write_bytes(path, data.mData, data.mSize);
}

EFileResult write_file_blob(const char* path, const FileBlob& blob) {
  return write_bytes(path, blob.data, blob.size);
}

EFileResult write_file_atomically(const char* path, const FileBlob& blob, int* systemError) {
  int ignored = 0;
  int& error = systemError != nullptr ? *systemError : ignored;
  error = 0;
  if (path == nullptr || path[0] == '\0') {
    error = ENOENT;
    return EFileResult::CannotOpen;
  }
  if (blob.size > 0 && blob.data == nullptr) return EFileResult::IOFailed;
  std::string target;
  struct stat status {};
  bool exists = false;
  if (!resolve_write_target(path, target, status, exists, error)) return EFileResult::CannotOpen;
  if (exists && !S_ISREG(status.st_mode)) {
    error = S_ISDIR(status.st_mode) ? EISDIR : 0;  // 0: a FIFO, device or socket, refused without opening it
    return EFileResult::CannotOpen;
  }
  // The rename needs only the folder's permission: the file's own is asked of the system here, with the
  // effective ids (so root may replace a read-only file, as it may write one; a read-only mount refuses all).
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    error = errno;
    return EFileResult::CannotOpen;
  }
  std::string temporary;
  // A new file gets 0666 less the umask, as any new file. A replacement is opened for the writer alone until
  // it has the replaced file's owner and mode, so nobody the old file kept out can open it in between and
  // read the new bytes later.
  FileDescriptor file(create_temporary_beside(target, temporary, error, exists ? 0600 : 0666));
  if (file.fd < 0) return EFileResult::CannotOpen;
  bool written = !exists || keep_owner_and_mode(file.fd, status);
  written = written && write_exactly(file.fd, blob.data, blob.size) && ::fsync(file.fd) == 0;
  if (!written) error = errno;
  const bool closed = file.close();
  if (written && !closed) error = errno;
  const bool renamed = written && closed && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (renamed) return EFileResult::Success;
  if (written && closed) error = errno;
  ::unlink(temporary.c_str());
  return written && closed ? EFileResult::CannotOpen : EFileResult::IOFailed;
}

std::string describe_write_error(int systemError) {
  if (systemError == 0) return "not a regular file";
  char buffer[256];
  return ::strerror_r(systemError, buffer, sizeof(buffer));  // the GNU form answers the text
}

bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension) {
  if (directory == nullptr || !path_exists(directory) || !is_directory(directory)) return false;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return false;
  const std::string_view wanted = extension != nullptr ? std::string_view(extension) : std::string_view();
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;  // a dangling link or a vanished entry is skipped too
    const std::string name = it->path().filename().string();
    if (extension != nullptr && detail::file_name_extension(name) != wanted) continue;
    const std::string full = it->path().string();
    String entry(out.mAllocator, full.c_str(), uint32_t(full.size()));
    if (entry.length() != full.size() || !out.push_back(std::move(entry))) return false;
  }
  return !error;
}

void normalize_path(String& path) {
  const std::string normal = normal_form(path.c_str());
  path.assign(normal.c_str(), uint32_t(normal.size()));
}

int32_t relative_path_offset(const char* base, const char* path) {
  if (base == nullptr || path == nullptr) return -1;
  const std::string normalBase = normal_form(base);
  const std::string normalPath = normal_form(path);
  if (normalBase.size() >= normalPath.size() || normalBase.size() >= 0x7FFFFFFEu) return -1;
  if (normalPath.compare(0, normalBase.size(), normalBase) != 0) return -1;
  const size_t offset = normalBase.size() + (normalPath[normalBase.size()] == '/' ? 1 : 0);
  return int32_t(offset);
}

bool binary_write_string(Vector<uint8_t>& out, const String& text) {
  const uint32_t length = text.length();
  uint8_t* place = append_space(out, 4ull + length);
  if (place == nullptr) return false;
  store_u32_le(place, length);
  if (length > 0) std::memcpy(place + 4, text.c_str(), length);
  return true;
}

uint32_t binary_string_size(const String& text) { return 4 + text.length(); }

bool binary_write_bytes(Vector<uint8_t>& out, uint32_t length, const void* source) {
  if (length == 0) return true;
  if (source == nullptr) return false;
  uint8_t* place = append_space(out, length);
  if (place == nullptr) return false;
  std::memcpy(place, source, length);
  return true;
}

bool binary_read_string(const uint8_t*& cursor, const uint8_t* end, String& out) {
  if (cursor == nullptr || end == nullptr || end < cursor || end - cursor < 4) {
    out.assign("");
    return false;
  }
  const uint32_t length = load_u32_le(cursor);
  if (uint64_t(end - cursor) - 4 < length) {
    out.assign("");
    return false;
  }
  out.resize(length);  // even length 0 stores the terminator
  if (out.mBuffer.mSize != uint64_t(length) + 1) {
    out.assign("");
    return false;
  }
  if (length > 0) std::memcpy(out.data(), cursor + 4, length);
  cursor += 4 + uint64_t(length);
  return true;
}

bool binary_read_bytes(const uint8_t*& cursor, const uint8_t* end, uint32_t length, void* destination) {
  if (length == 0) return true;
  if (cursor == nullptr || end == nullptr || destination == nullptr || end < cursor ||
      uint64_t(end - cursor) < length)
    return false;
  std::memcpy(destination, cursor, length);
  cursor += length;
  return true;
}

namespace detail {
std::string_view file_name_extension(std::string_view name) {
  name = name.substr(0, name.find(':'));
  if (name == "." || name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}
}  // namespace detail

}  // namespace qor
