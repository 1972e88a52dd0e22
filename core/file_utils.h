// Whole-file reads and writes, three path helpers and the length-prefixed binary strings of the engine's
// own binary files. Whole-file operations answer an EFileResult and never log; files are limited to sizes
// that fit 32 bits (4 GiB and more is refused with IOFailed). Paths are narrow UTF-8/byte strings; "/" is
// the separator, and a "\" found in a path is read as one by the path helpers. Every function is reentrant.
// The binary readers are bounded by an end pointer and never read past it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/allocator.h"
#include "core/str.h"
#include "core/vector.h"

namespace qor {

// Result of a whole-file operation.
enum class EFileResult : uint32_t {
  Success = 0,
  CannotOpen = 1,        // the file could not be opened (missing, not a regular file, no permission, null path)
  AllocationFailed = 2,  // the allocator gave no memory for the contents
  EmptyFile = 3,         // the file holds no bytes
  IOFailed = 4,          // the size is unknown or too large, or a read or write did not complete
};

// A block of bytes. After read_file it owns a block of the allocator passed in; the caller returns it there.
struct FileBlob {
  uint32_t size = 0;
  void* data = nullptr;
};

// Reads the whole file into one block (alignment 8) of `allocator`. `out` is written only on Success;
// an empty file answers EmptyFile without allocating. The readers open regular files only: any other path
// (directory, FIFO, device, socket) is CannotOpen and is never opened.
EFileResult read_file(const char* path, FileBlob& out, Allocator* allocator);

// Reads the whole file into `out` (on out's allocator), plus one 0 byte when `addTerminator` is set; an
// empty file is Success with no byte (or just the 0). `out` is untouched on CannotOpen, AllocationFailed
// and a refused size; after a failed read it is left empty.
EFileResult read_file_to_vector(const char* path, Vector<uint8_t>& out, bool addTerminator);
inline EFileResult read_file_binary(const char* path, Vector<uint8_t>& out) {
  return read_file_to_vector(path, out, false);
}
inline EFileResult read_file_text(const char* path, Vector<uint8_t>& out) {
  return read_file_to_vector(path, out, true);
}

// Creates or truncates the file and writes all bytes; IOFailed when not every byte reached the file or the
// close failed. A file whose write failed may be left shorter than the data.
EFileResult write_file(const char* path, const Vector<uint8_t>& data);
// As write_file for blob.size bytes at blob.data. A blob with bytes but no data answers IOFailed without
// touching the file.
EFileResult write_file_blob(const char* path, const FileBlob& blob);

// Replaces the file's contents as one step, so that `path` always holds either its old bytes or all the new
// ones: the bytes go to a new file created exclusively beside it (never through an existing name or link),
// which is flushed and then renamed over it. An existing file keeps its permission bits less set-user-id and
// set-group-id (never carried over), and its owner and group where the process may set them (else the
// writer's); a `path` that is a symbolic link is written through to the file it names (the link stays). A
// target that exists and is not a regular file (directory, FIFO, device, socket) is refused without being
// opened (CannotOpen), as are a missing folder, one that cannot be written to, and an existing file the
// process may not write (EACCES, asked of the system with the effective ids); IOFailed when the bytes could
// not all be written (the target is then untouched and no temporary is left). On failure `systemError`, when
// given, receives the system's error number, or 0 for a target refused because it is not a regular file.
EFileResult write_file_atomically(const char* path, const FileBlob& blob, int* systemError = nullptr);

// A short text for a failure of write_file_atomically: the system's description of `systemError`, or
// "not a regular file" for 0.
std::string describe_write_error(int systemError);

// Appends to `out` the full path (directory joined with the name) of every regular file directly in
// `directory` whose extension equals `extension` exactly (case-sensitive, dot included), or of every regular
// file when `extension` is null. False, with `out` untouched, when the directory is missing or not a
// directory; false also when the listing stopped on an error (paths found before it stay in `out`).
bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension);

// Replaces the path by its lexically normal form: "\" read as "/", redundant separators, "." and
// resolvable ".." elements removed, written with "/". An empty path stays empty.
void normalize_path(String& path);

// Where, in the normal form of `path`, the part below `base` begins: the length of the normal form of
// `base` (plus one when a "/" follows it) when that is a strict byte prefix of the normal path; -1
// otherwise (also for null arguments). The prefix test compares bytes, not path elements.
int32_t relative_path_offset(const char* base, const char* path);

// Binary strings: a 32-bit little-endian length L, then L bytes of text without terminator (4 + L bytes).
// The writers append to `out`; they answer false, leaving `out` as it was, when it cannot grow.
bool binary_write_string(Vector<uint8_t>& out, const String& text);
uint32_t binary_string_size(const String& text);
bool binary_write_bytes(Vector<uint8_t>& out, uint32_t length, const void* source);

// The readers take the bytes between `cursor` and `end`. On success they fill the output and advance the
// cursor past what they read. When the bytes are too few (or the string cannot be stored) they answer
// false, leave the cursor where it was, empty `out` and leave `destination` untouched.
bool binary_read_string(const uint8_t*& cursor, const uint8_t* end, String& out);
bool binary_read_bytes(const uint8_t*& cursor, const uint8_t* end, uint32_t length, void* destination);

namespace detail {
// The extension of a file name by the standard rule: from its last "." (included) to the end, none for
// names whose only dot is the first character, "." and ".."; the name ends at its first ":" (so
// "cam.json:1.7778" has ".json"). Empty when there is none.
std::string_view file_name_extension(std::string_view name);
}  // namespace detail

}  // namespace qor
