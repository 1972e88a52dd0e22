// AssetCache: cache file names from the asset id, the source key and the load flags; whole-file reads and
// writes through the core file helpers; folder creation and removal through std::filesystem with error
// codes (never exceptions). Paths live in the calling thread's linear allocator, rewound after each call.
#include "assets/asset_cache.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"

namespace qor {
namespace {

// Log tag of every warning and error this file writes.
constexpr const char* kTag = "AssetCache";

// Only the texture kind gets its own folder and the ".texbin" extension; every other kind, Unknown
// included, shares "other" and ".bin".
bool is_texture(EAssetType kind) { return kind == EAssetType::Texture; }

// Scratch for one call: the thread's linear allocator (rewound by the caller's scope) or `fallback`.
Allocator* scratch_or(Allocator* fallback) {
  // On a thread with no linear allocator, the path strings are built on the fallback, which is the
  // cache's own allocator.
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  return linear != nullptr ? static_cast<Allocator*>(linear) : fallback;
}

// Returns 0 when no asset database exists, and callers treat 0 as "no source", so without a
// database every exists, read, write and remove refuses. The database answers with the kind's
// source_key callback or else the file's size, so a 3000-byte source yields 3000 (BB8 in the file
// name).
uint64_t source_key_of(const char* name, EAssetType kind, uint32_t flags) {
  AssetDB* db = AssetDB::get();
  return db != nullptr ? db->get_source_key(name, kind, flags) : 0;
}

// A root whose normal form is empty, "/", "." or made only of ".." elements names no folder of its own:
// removing it would remove the current folder, a parent of it, or everything.
bool root_names_no_own_folder(const char* root) {
  // Normalizes a copy on the system allocator, so the root itself is left unchanged.
  String normal(memory_globals::get_system_allocator(), root);
  normalize_path(normal);
  std::string_view rest(normal.c_str(), normal.length());
  if (rest.empty() || rest == "/" || rest == ".") return true;
  // Each pass takes one element up to the next '/', and the first element other than ".." ends the
  // walk with false. Example: "../.." yields ".." twice and returns true, "../c" reaches "c" and
  // returns false, and "/x" starts with an empty element and returns false.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element != "..") return false;
    // With no slash left, the last element was just taken, so rest becomes empty and the loop
    // ends; a trailing '/' likewise leaves an empty rest.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

}  // namespace

// The root starts empty, so the cache stays off until set_root gives it a folder.
AssetCache::AssetCache(Allocator* allocator) : mAllocator(allocator), mRoot(allocator) {}

AssetCache* AssetCache::instance() { return Singleton<AssetCache>::get(); }

void AssetCache::set_root(const char* root) { mRoot.assign(root); }

// Example: id 0xFF, texture kind, source key 3000 and flags 5 give
// <root>/textures/00000000000000FF_BB8_00000005.texbin. The id is padded to 16 hex digits and the
// flags to 8, while the key is not padded.
void AssetCache::get_path(String& out, AssetId id, EAssetType kind, uint64_t sourceKey, uint32_t flags) const {
  // The longest name is 16 + 1 + 16 + 1 + 8 digits and separators plus ".texbin", 49 characters
  // and the terminator, well inside 96.
  char file[96];
  std::snprintf(file, sizeof(file), "%016llX_%llX_%08X%s", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(sourceKey), flags, is_texture(kind) ? ".texbin" : ".bin");
  // assign replaces whatever `out` held, so one String can be reused across calls.
  out.assign(mRoot);
  out.append("/");
  out.append(is_texture(kind) ? "textures" : "other");
  out.append("/");
  out.append(file);
}

bool AssetCache::exists(const char* name, AssetId id, EAssetType kind, uint32_t flags) const {
  // Both early returns happen before any path is built or any file-system call is made.
  if (mRoot.empty()) return false;
  const uint64_t key = source_key_of(name, kind, flags);
  if (key == 0) return false;
  // The scope rewinds the thread's linear allocator when the function returns, releasing the path.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  String path(scratch_or(mAllocator));
  get_path(path, id, kind, key, flags);
  return path_exists(path.c_str());
}

EAssetResult AssetCache::read(const char* name, AssetId id, EAssetType kind, uint32_t flags, AssetPayload& out) const {
  if (mRoot.empty()) return EAssetResult::UriNotFound;
  const uint64_t key = source_key_of(name, kind, flags);
  if (key == 0) return EAssetResult::UriNotFound;
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  String path(scratch_or(mAllocator));
  get_path(path, id, kind, key, flags);
  FileBlob blob;
  // The file's bytes are allocated on the cache's allocator. On success ownership passes to `out`;
  // on failure `out` is left as it was.
  const EFileResult r = read_file(path.c_str(), blob, mAllocator);
  if (r != EFileResult::Success) {
    QOR_LOG_WARNING(kTag, "Failed to read cache file: %s", path.c_str());
    // A missing file maps to URI Not Found.
    return io_result_to_asset_result(r);
  }
  out.size = blob.size;
  out.data = blob.data;
  return EAssetResult::Success;
}

EAssetResult AssetCache::write(const char* name, AssetId id, EAssetType kind, uint32_t flags,
                               const AssetPayload& payload) const {
  if (mRoot.empty()) {  // the path would start at the file-system root
    QOR_LOG_WARNING(kTag, "Cache root not set, cannot write to cache");
    return EAssetResult::InvalidData;
  }
  const uint64_t key = source_key_of(name, kind, flags);
  // The refusal comes before any folder is created, so a missing source leaves nothing on disk.
  if (key == 0) return EAssetResult::InvalidData;
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  String path(scratch_or(mAllocator));
  get_path(path, id, kind, key, flags);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path.c_str()).parent_path();
  // The error-code overload keeps a failure from throwing.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // The is_directory check also catches a path that exists but is no folder, such as a regular
  // file lying where the root should be.
  if (ec || (!folder.empty() && !is_directory(folder.c_str()))) {
    QOR_LOG_ERROR(kTag, "Failed to create cache directory for: %s", path.c_str());
    return EAssetResult::UriNotFound;
  }
  // The blob only borrows the payload's pointer and size; nothing here frees them.
  FileBlob blob;
  blob.size = payload.size;
  blob.data = payload.data;
  const EFileResult r = write_file_blob(path.c_str(), blob);
  if (r != EFileResult::Success) {
    QOR_LOG_ERROR(kTag, "Failed to write cache file: %s", path.c_str());
    return io_result_to_asset_result(r);
  }
  return EAssetResult::Success;
}

bool AssetCache::remove(const char* name, AssetId id, EAssetType kind, uint32_t flags) const {
  if (mRoot.empty()) {
    QOR_LOG_WARNING(kTag, "Cache root not set, cannot delete from cache");
    return false;
  }
  const uint64_t key = source_key_of(name, kind, flags);
  if (key == 0) return false;
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  String path(scratch_or(mAllocator));
  get_path(path, id, kind, key, flags);
  // Checked first, so a missing file returns false without logging an error.
  if (!path_exists(path.c_str())) return false;
  std::error_code ec;
  // remove reports false when nothing was removed; either that or an error code counts as failure.
  if (!std::filesystem::remove(path.c_str(), ec) || ec) {
    QOR_LOG_ERROR(kTag, "Failed to delete cache file: %s", path.c_str());
    return false;
  }
  return true;
}

void AssetCache::clear(EAssetType kind) const {
  if (mRoot.empty()) {
    QOR_LOG_WARNING(kTag, "Cache root not set, cannot clear cache");
    return;
  }
  // Checked before the existence test, so the refusal is logged even for a root that is not on
  // disk.
  if (root_names_no_own_folder(mRoot.c_str())) {
    QOR_LOG_ERROR(kTag, "Refusing to clear the cache: its root is not a folder of its own: %s", mRoot.c_str());
    return;
  }
  if (!path_exists(mRoot.c_str())) return;
  std::error_code ec;
  // Unknown removes everything below the root and the root itself.
  if (kind == EAssetType::Unknown) {
    std::filesystem::remove_all(mRoot.c_str(), ec);
    if (ec) QOR_LOG_ERROR(kTag, "Failed to remove cache directory: %s", mRoot.c_str());
    return;
  }
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  String folder(scratch_or(mAllocator));
  folder.assign(mRoot);
  folder.append("/");
  folder.append(is_texture(kind) ? "textures" : "other");
  // A kind whose folder is absent returns quietly.
  if (!path_exists(folder.c_str())) return;
  std::filesystem::remove_all(folder.c_str(), ec);
  if (ec) QOR_LOG_ERROR(kTag, "Failed to remove directory: %s", folder.c_str());
}

bool create_asset_cache(Allocator* allocator) {
  if (!Singleton<AssetCache>::create(allocator)) return false;
  // The default root is relative, so it resolves against the process's working folder.
  Singleton<AssetCache>::get()->set_root("__cache");
  return true;
}

void destroy_asset_cache() {
  AssetCache* cache = Singleton<AssetCache>::get();
  if (cache == nullptr) return;
  // shutdown runs before destroy; with no singleton the function does nothing.
  cache->shutdown();
  Singleton<AssetCache>::destroy();
}

}  // namespace qor
