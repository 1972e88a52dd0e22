// The shader library file reader and writer and the shader uuid rule. The file is little-endian without
// padding: N, N uuids, M, then M entries (uuid, kind, entry point, code, debug name; strings and code are
// u32-length-prefixed). The reader walks the bytes twice: once to check that every count and length fits in
// what is left of the file (64-bit arithmetic), then to store; nothing is kept from a file that fails the check.
#include "gfx/shader_library.h"

#include <cstdio>
#include <cstring>

#include "core/file_utils.h"
#include "core/hash.h"
#include "core/hash_combine.h"
#include "core/log.h"
#include "core/platform.h"

namespace qor {
namespace {

constexpr const char* kLibraryFileName = "/qor_sl.slbin";
constexpr const char* kTag = "Shader Library";

uint32_t load_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32; }

// A bounded cursor over the file's bytes; every read first checks that the bytes are there.
struct Reader {
  const uint8_t* cursor;
  const uint8_t* end;

  uint64_t left() const { return uint64_t(end - cursor); }
  bool u32(uint32_t& out) {
    if (left() < 4) return false;
    out = load_u32(cursor);
    cursor += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (left() < 8) return false;
    out = load_u64(cursor);
    cursor += 8;
    return true;
  }
  // A u32 length and that many bytes; answers where the bytes start.
  bool block(const uint8_t*& data, uint32_t& length) {
    if (!u32(length) || left() < length) return false;
    data = cursor;
    cursor += length;
    return true;
  }
};

// Walks the whole file without storing anything: true when every count and length fits the bytes exactly.
bool check_layout(const uint8_t* data, uint64_t size) {
  Reader r{data, data + size};
  uint32_t n = 0, m = 0;
  if (!r.u32(n) || r.left() / 8 < n) return false;
  r.cursor += uint64_t(n) * 8;
  if (!r.u32(m)) return false;
  for (uint32_t i = 0; i < m; ++i) {
    uint64_t uuid = 0;
    uint32_t kind = 0, length = 0;
    const uint8_t* bytes = nullptr;
    if (!r.u64(uuid) || !r.u32(kind)) return false;
    for (int part = 0; part < 3; ++part)  // entry point, code, debug name
      if (!r.block(bytes, length)) return false;
  }
  return r.left() == 0;
}

void put_u32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = uint8_t(v >> (8 * i));
}
void put_u64(uint8_t*& p, uint64_t v) {
  put_u32(p, uint32_t(v));
  put_u32(p, uint32_t(v >> 32));
}
void put_block(uint8_t*& p, const void* data, uint32_t length) {
  put_u32(p, length);
  if (length > 0) std::memcpy(p, data, length);
  p += length;
}

uint64_t entry_bytes(const ShaderEntry& e) {
  return 24ull + e.entryPoint.length() + e.spirv.size() + e.debugName.length();
}

uint64_t fnv_text(const String& text) { return fnv1a64_bytes(text.c_str(), text.length()); }

uint64_t murmur_text(const String& text) {
  const uint32_t length = text.length();
  return murmur_hash64a(text.c_str(), length > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(length), 0);
}

}  // namespace

ShaderLibrary::ShaderLibrary(Allocator* allocator)
    : mAllocator(allocator), mResourcesPath(allocator), mShaderUuids(allocator, kShaderCount), mShaders(allocator) {}

ShaderLibrary::~ShaderLibrary() = default;

void ShaderLibrary::set_resources_path(const char* path) { mResourcesPath.assign(path); }

void ShaderLibrary::load() {
  String path(mAllocator, mResourcesPath.c_str());
  path.append(kLibraryFileName);
  QOR_ASSERT_MSG(is_regular_file(path.c_str()), "Shader Library: Shader library is missing");
  // The read buffer is sized to the file: no scratch cap on the library's size.
  Vector<uint8_t> bytes(mAllocator);
  const EFileResult result = read_file_binary(path.c_str(), bytes);
  if (!QOR_ASSERT_MSG(result == EFileResult::Success || result == EFileResult::EmptyFile, "Shader library was missing."))
    return;
  if (bytes.size() == 0) return;
  load_from_memory(bytes.data(), bytes.size());
}

bool ShaderLibrary::load_from_memory(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) return false;
  if (!check_layout(data, size)) {
    QOR_LOG_ERROR(kTag, "Shader Library: The library file is truncated or corrupt (%llu bytes); nothing was loaded.",
                  static_cast<unsigned long long>(size));
    return false;
  }
  // The layout holds, so the reads below cannot run past the end.
  Reader r{data, data + size};
  uint32_t n = 0, m = 0;
  r.u32(n);
  Vector<uint64_t> uuids(mAllocator);
  if (!uuids.resize(n)) return false;
  for (uint32_t i = 0; i < n; ++i) r.u64(uuids[i]);
  mShaderUuids = static_cast<Vector<uint64_t>&&>(uuids);
  QOR_ASSERT_MSG(n == kShaderCount, "Shader Library: Library is stale.");
  r.u32(m);
  for (uint32_t i = 0; i < m; ++i) {
    uint64_t uuid = 0;
    uint32_t kind = 0, length = 0;
    const uint8_t* bytes = nullptr;
    r.u64(uuid);
    r.u32(kind);
    ShaderEntry* entry = mShaders.try_find_or_insert(uuid);
    if (entry == nullptr) {
      QOR_LOG_ERROR(kTag, "Shader Library: Out of memory while loading the library.");
      return false;
    }
    entry->kind = kind;
    r.block(bytes, length);
    entry->entryPoint.assign(reinterpret_cast<const char*>(bytes), length);
    r.block(bytes, length);
    if (!entry->spirv.resize(length)) {
      QOR_LOG_ERROR(kTag, "Shader Library: Out of memory while loading the library.");
      return false;
    }
    if (length > 0) std::memcpy(entry->spirv.data(), bytes, length);
    r.block(bytes, length);
    entry->debugName.assign(reinterpret_cast<const char*>(bytes), length);
  }
  return true;
}

const ShaderEntry* ShaderLibrary::get_shader(uint32_t id) {
  QOR_ASSERT_MSG(mShaderUuids.size() == kShaderCount, "Shader Library: Library not initialized.");
  if (!QOR_ASSERT(id < mShaderUuids.size())) return nullptr;
  const uint64_t uuid = mShaderUuids[id];
  QOR_ASSERT_MSG(uuid != 0, "Shader Library: Invalid shader uuid.");
  const ShaderEntry* entry = mShaders.find_value(uuid);
  QOR_ASSERT_MSG(entry != nullptr, "Shader code requested on an unexisting shader source, invalid operation.");
  return entry;
}

bool ShaderLibrary::write_to_memory(Vector<uint8_t>& out) const {
  uint64_t total = 8ull + 8ull * mShaderUuids.size();
  for (const auto& e : mShaders) total += entry_bytes(e.value);
  if (total > 0xFFFFFFFFull) {
    QOR_LOG_ERROR(kTag, "Shader Library: The library does not fit in one file.");
    return false;
  }
  if (!out.resize(uint32_t(total))) return false;
  uint8_t* p = out.data();
  put_u32(p, mShaderUuids.size());
  for (uint32_t i = 0; i < mShaderUuids.size(); ++i) put_u64(p, mShaderUuids[i]);
  put_u32(p, mShaders.size());
  for (const auto& e : mShaders) {
    put_u64(p, e.key);
    put_u32(p, e.value.kind);
    put_block(p, e.value.entryPoint.c_str(), e.value.entryPoint.length());
    put_block(p, e.value.spirv.data(), e.value.spirv.size());
    put_block(p, e.value.debugName.c_str(), e.value.debugName.length());
  }
  return true;
}

bool ShaderLibrary::export_library() {
  Vector<uint8_t> bytes(mAllocator);
  if (!write_to_memory(bytes)) {
    QOR_ASSERT_MSG(false, "Failed to export shader library.");
    return false;
  }
  String path(mAllocator, mResourcesPath.c_str());
  path.append(kLibraryFileName);
  String temporary(mAllocator, path.c_str());
  temporary.append(".tmp");
  bool written = write_file(temporary.c_str(), bytes) == EFileResult::Success;
  written = written && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    std::remove(temporary.c_str());
    QOR_ASSERT_MSG(false, "Failed to export shader library.");
  }
  return written;
}

uint64_t ShaderLibrary::compute_shader_uuid(const ShaderSourceDesc& desc) const {
  const int32_t offset = relative_path_offset(mResourcesPath.c_str(), desc.sourcePath.c_str());
  if (offset < 0) {
    QOR_LOG_ERROR(kTag, "Shader Library: The shader source %s does not lie under the resources folder %s.",
                  desc.sourcePath.c_str(), mResourcesPath.c_str());
    return 0;
  }
  // The offset counts in the normal form of the path, so the relative part is taken from that form.
  String normal(mAllocator, desc.sourcePath.c_str());
  normalize_path(normal);
  const String relative(mAllocator, normal.c_str() + offset);

  const uint64_t s = hash_combine_step(0x46ff71eba764b5daull, murmur_text(relative));
  uint64_t d = hash_combine(s, murmur_text(desc.entryPoint));
  const uint32_t defineCount = desc.defines.size();
  d = hash_combine(d, fnv1a64_bytes(&defineCount, sizeof(defineCount)));
  for (const String& define : desc.defines) d = hash_combine(d, fnv_text(define));
  return hash_combine(d, fnv1a64_bytes(&desc.flag, 1));
}

bool ShaderLibrary::set_shader(uint32_t id, uint64_t uuid, const ShaderEntry& entry) {
  if (!QOR_ASSERT(id < mShaderUuids.size())) return false;
  ShaderEntry* stored = mShaders.try_find_or_insert(uuid);
  if (stored == nullptr) return false;
  stored->kind = entry.kind;
  stored->entryPoint.assign(entry.entryPoint);
  stored->spirv = entry.spirv;
  stored->debugName.assign(entry.debugName);
  mShaderUuids[id] = uuid;
  return true;
}

}  // namespace qor
