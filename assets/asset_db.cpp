// AssetDB: entries, kinds, steps and child lists in HashMaps on the database's allocator. Every callback
// and step gets a copy of the record and the entry is looked up again afterwards, because the callee may
// request or release assets (growing or shrinking the maps). The dependency graph stays acyclic: a request
// or add_child that would close a cycle is refused, so releases and reports always end. Scratch maps of the
// report and the shutdown live in the calling thread's linear allocator and are rewound at the end.
#include "assets/asset_db.h"

#include <cstring>
#include <utility>

#include "assets/asset_cache.h"
#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qor {
namespace {

constexpr const char* kTag = "ASSETDB";

uint32_t kind_key(EAssetType kind) { return static_cast<uint32_t>(kind); }

bool contains_id(const Vector<AssetId>& list, AssetId id) {
  for (AssetId c : list)
    if (c == id) return true;
  return false;
}

// The calling thread's linear allocator, or `fallback` on a thread that never registered.
Allocator* scratch_or(Allocator* fallback) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  return linear != nullptr ? static_cast<Allocator*>(linear) : fallback;
}

// The report's own status words.
const char* report_status_word(EAssetStatus status) {
  switch (status) {
    case EAssetStatus::Empty:
      return "Unloaded";
    case EAssetStatus::Loading:
      return "Loading";
    case EAssetStatus::Ready:
      return "Ready";
    case EAssetStatus::Complete:
      return "Complete";
    case EAssetStatus::Failed:
      return "Failed";
    default:
      return "Unknown";
  }
}


}  // namespace

AssetDB::AssetDB(Allocator* allocator)
    : mAllocator(allocator),
      mEntries(allocator),
      mKinds(allocator),
      mSteps(allocator),
      mKindFlags(allocator),
      mChildren(allocator) {}

AssetDB::~AssetDB() { QOR_ASSERT_MSG(!mStarted, "Asset DB was not properly shutdown."); }

AssetDB* AssetDB::get() { return Singleton<AssetDB>::get(); }

bool AssetDB::start() {
  if (mStarted) {
    QOR_LOG_ERROR(kTag, "Asset DB already started.");
    return false;
  }
  mEntries.clear();
  mChildren.clear();
  mCurrentParent = 0;
  mStarted = true;
  return true;
}

void AssetDB::shutdown() {
  if (!mStarted) return;
  if (mCurrentParent != 0) {
    QOR_LOG_ERROR(kTag, "Asset DB cannot shut down while an asset loads.");
    return;
  }
  {
    Allocator* scratch = scratch_or(mAllocator);
    LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
    Vector<AssetId> roots(scratch);
    {
      HashMap<AssetId, uint64_t> isChild(scratch);
      for (const auto& list : mChildren)
        for (AssetId c : list.value) isChild.find_or_insert(c) = 1;
      for (const auto& entry : mEntries)
        // A root the list cannot hold is destroyed by the loop below that empties the table.
        if (isChild.find_value(entry.key) == nullptr && !roots.push_back(entry.key)) break;
    }
    for (AssetId root : roots) {
      if (mEntries.find_value(root) == nullptr) continue;
      QOR_LOG_WARNING(kTag, "Auto-destroying asset [%llu] during shutdown: %s", static_cast<unsigned long long>(root),
                      parse_asset_id(root, scratch).name.c_str());
      release_asset(root, true);
    }
    // What is left is held by more references than its parents account for (or by no parent at all).
    while (!mEntries.is_empty()) {
      const AssetId id = mEntries.begin()->key;
      QOR_LOG_WARNING(kTag, "Auto-destroying asset [%llu] during shutdown: %s", static_cast<unsigned long long>(id),
                      parse_asset_id(id, scratch).name.c_str());
      release_asset(id, true);
    }
  }
  mStarted = false;
  mEntries.destroy();
  mChildren.destroy();
  mKinds.destroy();
  mSteps.destroy();
  mKindFlags.destroy();
}

AssetKindDesc& AssetDB::edit_kind_desc(EAssetType kind) { return mKinds.find_or_insert(kind_key(kind)); }

AssetKindDesc* AssetDB::find_kind_desc(EAssetType kind) const { return mKinds.find_value(kind_key(kind)); }

void AssetDB::set_kind_unload(EAssetType kind, AssetCallbackFn unload) { edit_kind_desc(kind).unload = unload; }

void AssetDB::register_step(EAssetType kind, const char* stepName, AssetStepFn fn) {
  if (fn == nullptr) {
    QOR_LOG_ERROR(kTag, "Step '%s' of kind %s has no function; not registered.", stepName ? stepName : "",
                  asset_type_to_string(kind));
    return;
  }
  AssetStep step;
  step.nameId = intern_string(stepName);
  step.fn = fn;
  Vector<AssetStep>& steps = mSteps.find_or_insert(kind_key(kind));
  if (!steps.push_back(step)) QOR_LOG_ERROR(kTag, "Out of memory registering a step of kind %s.", asset_type_to_string(kind));
}

const Vector<AssetStep>* AssetDB::find_steps(EAssetType kind) const { return mSteps.find_value(kind_key(kind)); }

void AssetDB::set_kind_flags(uint32_t flags, EAssetType kind) { mKindFlags.find_or_insert(kind_key(kind)) = flags; }

uint32_t AssetDB::get_kind_flags(EAssetType kind) const {
  const uint32_t* flags = mKindFlags.find_value(kind_key(kind));
  return flags != nullptr ? *flags : 0;
}

namespace {
bool walk_out_of_memory() {
  QOR_LOG_ERROR(kTag, "Out of memory while checking the asset tree for a cycle; the link is refused.");
  return true;
}
}  // namespace

bool AssetDB::is_descendant(AssetId target, AssetId root) const {
  const Vector<AssetId>* top = mChildren.find_value(root);
  if (top == nullptr || top->size() == 0) return false;
  // Depth-first over child lists; `seen` keeps shared sub-graphs from being walked twice. The database's
  // own allocator, not the thread's scratch: a load may run under a locked scratch scope that would keep
  // every walk's memory until it ends.
  HashMap<AssetId, uint64_t> seen(mAllocator);
  Vector<AssetId> pending(mAllocator);
  // A walk that cannot hold its pending list answers "reaches": the caller then refuses the link, which is
  // safe, where an unfinished walk could let a cycle through.
  if (!pending.push_back(root)) return walk_out_of_memory();
  while (pending.size() > 0) {
    const AssetId id = pending.back();
    pending.shrink(pending.size() - 1);
    const Vector<AssetId>* list = mChildren.find_value(id);
    if (list == nullptr) continue;
    for (AssetId c : *list) {
      if (c == target) return true;
      uint64_t* mark = seen.try_find_or_insert(c);
      if (mark == nullptr || *mark != 0) continue;
      *mark = 1;
      if (!pending.push_back(c)) return walk_out_of_memory();
    }
  }
  return false;
}

bool AssetDB::add_child(AssetId parent, AssetId child) {
  if (child == parent || is_descendant(parent, child)) {
    QOR_LOG_ERROR(kTag, "Refused to make asset %s a child of %s: it would depend on itself.",
                  parse_asset_id(child, mAllocator).name.c_str(), parse_asset_id(parent, mAllocator).name.c_str());
    return false;
  }
  Vector<AssetId>* list = mChildren.try_find_or_insert(parent);
  if (!QOR_ASSERT_MSG(list != nullptr, "AssetDB: Allocation failed.")) return false;
  if (contains_id(*list, child)) return true;
  return list->push_back(child);
}

bool AssetDB::remove_child(AssetId parent, AssetId child) {
  Vector<AssetId>* list = mChildren.find_value(parent);
  if (list == nullptr) return false;
  for (uint32_t i = 0; i < list->size(); ++i) {
    if ((*list)[i] == child) {
      list->erase(&(*list)[i]);
      return true;
    }
  }
  return false;
}

bool AssetDB::drop_unloaded_payload(AssetId id) {
  AssetEntry* entry = mEntries.find_value(id);
  if (entry == nullptr || entry->info.status != EAssetStatus::Created) return false;
  entry->info.payload = kEmptyAssetPayload;
  return true;
}

AssetId AssetDB::request_asset(const char* name, EAssetType kind, int32_t index, const AssetPayload& initial,
                               uint32_t flags, bool loadNow) {
  // An asset that exists already had its identifier text interned: only a new one needs the string cache.
  const AssetId known = asset_id_of(name, kind, index);
  const AssetId id = mEntries.find_value(known) != nullptr ? known : make_asset_id(name, kind, index);
  if (id == 0) {
    if (name != nullptr && name[0] == 0) QOR_LOG_ERROR(kTag, "Asset request without a name refused.");
    return 0;
  }
  if (mCurrentParent != 0) {
    const Vector<AssetId>* siblings = mChildren.find_value(mCurrentParent);
    const bool listed = siblings != nullptr && contains_id(*siblings, id);
    // Already this parent's child: one reference per parent. (Registered again below if it was destroyed.)
    if (listed && mEntries.find_value(id) != nullptr) return id;
    // The asset whose load runs must not come to depend on itself.
    if (!listed && (id == mCurrentParent || is_descendant(mCurrentParent, id))) {
      QOR_LOG_ERROR(kTag, "Refused request of %s while %s loads: it would depend on itself.",
                    parse_asset_id(id, mAllocator).name.c_str(),
                    parse_asset_id(mCurrentParent, mAllocator).name.c_str());
      return 0;
    }
    if (!listed) {
      Vector<AssetId>* list = mChildren.try_find_or_insert(mCurrentParent);
      if (!QOR_ASSERT_MSG(list != nullptr, "AssetDB: Allocation failed.")) return 0;
      if (!list->push_back(id)) {
        QOR_LOG_ERROR(kTag, "AssetDB: Allocation failed.");
        return 0;
      }
    }
  }
  if (AssetEntry* existing = mEntries.find_value(id)) {
    ++existing->refCount;
    return id;
  }

  AssetEntry fresh;
  fresh.info.type = kind;
  fresh.info.fileType = file_type_of_path(name);
  fresh.info.index = index;
  fresh.info.flags = flags;
  fresh.info.status = EAssetStatus::Created;
  fresh.info.stepId = 0;
  fresh.info.payload = initial;
  fresh.info.payload.kind = EAssetType::Unknown;  // the requester's data, no kind's record
  fresh.info.result = EAssetResult::Success;
  fresh.refCount = 1;
  if (const AssetKindDesc* desc = find_kind_desc(kind); desc != nullptr && desc->on_request != nullptr) {
    const AssetCallbackFn onRequest = desc->on_request;
    AssetInfo copy = fresh.info;
    const EAssetResult r = onRequest(name, &copy);
    fresh.info = copy;
    fresh.info.status = r == EAssetResult::Success ? EAssetStatus::Created : EAssetStatus::Failed;
    fresh.info.result = r;
    tag_payload(&fresh);
    if (AssetEntry* existing = mEntries.find_value(id)) {  // the callback registered it meanwhile
      ++existing->refCount;
      return id;
    }
  }
  AssetEntry* slot = mEntries.try_find_or_insert(id);
  if (!QOR_ASSERT_MSG(slot != nullptr, "AssetDB: Allocation failed.")) return 0;
  *slot = fresh;
  if (loadNow && fresh.info.status == EAssetStatus::Created) load_asset(id, 0);
  return id;
}

AssetInfo AssetDB::load_asset(AssetId id, uint32_t extraFlags) {
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  if (e->info.status != EAssetStatus::Created) return e->info;
  const EAssetType kind = e->info.type;
  const AssetKindDesc* found = find_kind_desc(kind);
  if (found == nullptr) {
    e->info.status = EAssetStatus::Ready;
    e->info.result = EAssetResult::Success;
    return e->info;
  }
  const AssetKindDesc desc = *found;  // a copy: callbacks may grow mKinds
  const AssetIdParts parts = parse_asset_id(id, mAllocator);
  const char* name = parts.name.c_str();

  e->info.status = EAssetStatus::Loading;
  e->info.flags |= extraFlags;
  const AssetId savedParent = mCurrentParent;
  mCurrentParent = id;
  const uint32_t globalFlags = get_kind_flags(EAssetType::Unknown);
  const uint32_t kindFlags = get_kind_flags(kind);
  const uint32_t cacheFlags = kindFlags | e->info.flags | globalFlags;

  if (mCacheEnabled && desc.deserialize != nullptr && load_from_cache(id, name, desc, cacheFlags))
    return finish_load(id, savedParent);

  if (desc.on_load_begin != nullptr) {
    AssetInfo copy = mEntries.find_value(id)->info;
    const EAssetResult r = desc.on_load_begin(name, &copy);
    e = mEntries.find_value(id);
    if (e == nullptr) return finish_load(id, savedParent);
    e->info = copy;
    if (r != EAssetResult::Success) {
      e->info.status = EAssetStatus::Failed;
      e->info.result = r;
      return finish_load(id, savedParent);
    }
  }

  // The step list is looked up again for every step: a step may register steps and move the list.
  for (uint32_t i = 0;; ++i) {
    const Vector<AssetStep>* steps = mSteps.find_value(kind_key(kind));
    if (steps == nullptr || i >= steps->size()) break;
    const AssetStep step = (*steps)[i];
    e = mEntries.find_value(id);
    e->info.stepId = step.nameId;
    AssetInfo copy = e->info;
    const EAssetResult r = step.fn(name, &copy, kindFlags, globalFlags);
    e = mEntries.find_value(id);
    if (e == nullptr) return finish_load(id, savedParent);
    e->info = copy;
    if (r != EAssetResult::Success) {
      e->info.status = EAssetStatus::Failed;
      e->info.result = r;
      return finish_load(id, savedParent);
    }
  }
  e = mEntries.find_value(id);
  e->info.status = EAssetStatus::Ready;
  e->info.result = EAssetResult::Success;

  if (mCacheEnabled && desc.serialize != nullptr) store_in_cache(id, name, desc, cacheFlags);
  return finish_load(id, savedParent);
}

bool AssetDB::load_from_cache(AssetId id, const char* name, const AssetKindDesc& desc, uint32_t cacheFlags) {
  AssetCache* cache = AssetCache::instance();
  if (cache == nullptr) return false;
  const AssetInfo before = mEntries.find_value(id)->info;
  if (!cache->exists(name, id, before.type, cacheFlags)) return false;
  AssetPayload blob;
  const EAssetResult read = cache->read(name, id, before.type, cacheFlags, blob);
  if (read != EAssetResult::Success || blob.data == nullptr || blob.size == 0) {
    if (blob.data != nullptr) mAllocator->deallocate(blob.data);
    return false;
  }
  AssetInfo copy = before;
  copy.payload = blob;
  const EAssetResult r = desc.deserialize(name, &copy);  // owns the blob from here on
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return true;  // nothing left to load
  if (r != EAssetResult::Success) {
    // The kind freed the blob; the asset keeps the payload it had (an embedded image, its bytes).
    e->info.payload = before.payload;
    return false;
  }
  e->info = copy;
  e->info.status = EAssetStatus::Ready;
  e->info.result = EAssetResult::Success;
  return true;
}

void AssetDB::store_in_cache(AssetId id, const char* name, const AssetKindDesc& desc, uint32_t cacheFlags) {
  AssetCache* cache = AssetCache::instance();
  if (cache == nullptr) return;
  AssetInfo copy = mEntries.find_value(id)->info;
  const void* loaded = copy.payload.data;
  const EAssetResult r = desc.serialize(name, &copy);
  // Only a new blob is written and freed; a copy left pointing at the loaded record is not the cache's.
  if (r != EAssetResult::Success || copy.payload.data == nullptr || copy.payload.data == loaded) return;
  if (copy.payload.size > 0) cache->write(name, id, copy.type, cacheFlags, copy.payload);
  mAllocator->deallocate(copy.payload.data);
}

AssetInfo AssetDB::finish_load(AssetId id, AssetId savedParent) {
  mCurrentParent = savedParent;
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  tag_payload(e);
  if (e->releasePending) {
    e->releasePending = false;
    if (e->refCount == 0) return release_asset(id, e->releaseUnload);
  }
  return e->info;
}

AssetInfo AssetDB::complete_asset(AssetId id) {
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  if (e->info.status != EAssetStatus::Ready) return e->info;
  const AssetKindDesc* desc = find_kind_desc(e->info.type);
  return run_kind_callback(id, e, desc == nullptr ? nullptr : desc->on_complete, EAssetStatus::Complete);
}

AssetInfo AssetDB::unload_asset(AssetId id, bool force) {
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  if (!is_loaded(e->info.status) || (e->refCount != 0 && !force)) return e->info;
  const AssetKindDesc* desc = find_kind_desc(e->info.type);
  return run_kind_callback(id, e, desc == nullptr ? nullptr : desc->unload, EAssetStatus::Created);
}

// Runs a kind callback on a copy of the entry's record (the callback may add or remove entries, so the entry
// is looked up again after it) and moves the entry to `done`, or Failed when the callback fails. Without a
// callback the entry moves to `done` at once.
AssetInfo AssetDB::run_kind_callback(AssetId id, AssetEntry* e, AssetCallbackFn fn, EAssetStatus done) {
  if (fn == nullptr) {
    e->info.status = done;
    e->info.result = EAssetResult::Success;
    tag_payload(e);
    return e->info;
  }
  const AssetIdParts parts = parse_asset_id(id, mAllocator);
  AssetInfo copy = e->info;
  const EAssetResult r = fn(parts.name.c_str(), &copy);
  e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  e->info = copy;
  e->info.status = r == EAssetResult::Success ? done : EAssetStatus::Failed;
  e->info.result = r;
  tag_payload(e);
  return e->info;
}

void AssetDB::tag_payload(AssetEntry* e) const {
  const bool made = is_loaded(e->info.status) && e->info.payload.data != nullptr &&
                    find_kind_desc(e->info.type) != nullptr;
  e->info.payload.kind = made ? e->info.type : EAssetType::Unknown;
}

AssetInfo AssetDB::erased_record(AssetInfo last, bool keepResult) {
  last.status = EAssetStatus::Empty;
  last.payload = kEmptyAssetPayload;
  if (!keepResult) last.result = EAssetResult::Success;
  return last;
}

AssetInfo AssetDB::release_asset(AssetId id, bool unload) {
  AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) return kEmptyAssetInfo;
  if (e->refCount > 1) {
    --e->refCount;
    return e->info;
  }
  e->refCount = 0;
  if (e->info.status == EAssetStatus::Loading) {
    // Its steps still run and may use its children: the release ends when the load has ended.
    e->releasePending = true;
    e->releaseUnload = unload;
    return e->info;
  }
  AssetInfo last = e->info;

  // Each child loses the one reference this parent's load gave it.
  if (Vector<AssetId>* list = mChildren.find_value(id)) {
    Vector<AssetId> children(std::move(*list));
    mChildren.erase(id);
    for (AssetId child : children) release_asset(child, unload);
    e = mEntries.find_value(id);
    if (e == nullptr) return erased_record(last, false);
    last = e->info;
  }

  if (unload && is_loaded(e->info.status)) {
    unload_asset(id, false);
    e = mEntries.find_value(id);
    if (e == nullptr) return erased_record(last, false);
    last = e->info;
  }

  if (e->info.status == EAssetStatus::Created) {
    const AssetKindDesc* desc = find_kind_desc(e->info.type);
    if (desc != nullptr && desc->on_destroy != nullptr) {
      const AssetCallbackFn onDestroy = desc->on_destroy;
      const AssetIdParts parts = parse_asset_id(id, mAllocator);
      AssetInfo copy = e->info;
      const EAssetResult r = onDestroy(parts.name.c_str(), &copy);
      e = mEntries.find_value(id);
      if (e == nullptr) return erased_record(copy, false);
      e->info = copy;
      if (r != EAssetResult::Success) {
        e->info.status = EAssetStatus::Failed;
        e->info.result = r;
        tag_payload(e);
        return e->info;
      }
      last = e->info;
    }
    mEntries.erase(id);
    return erased_record(last, false);
  }
  if (unload) {  // Failed, or still loaded because its unload failed
    mEntries.erase(id);
    return erased_record(last, true);
  }
  return e->info;  // stays resident at zero references
}

const AssetPayload* AssetDB::get_asset_payload(AssetId id) const {
  const AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr || !is_loaded(e->info.status)) return &kEmptyAssetPayload;
  return &e->info.payload;
}

void* AssetDB::get_asset_data(const AssetId& id) const {
  const AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr || e->info.status != EAssetStatus::Ready) {
    const AssetIdParts parts = parse_asset_id(id, mAllocator);
    QOR_LOG_ERROR(kAssertTag, "Failed to load asset: %s", parts.name.c_str());
  }
  return e != nullptr ? e->info.payload.data : nullptr;
}

void* AssetDB::find_payload(AssetId id, EAssetType kind) const {
  const AssetEntry* e = mEntries.find_value(id);
  const char* problem = nullptr;
  if (e == nullptr) {
    problem = "no such asset";
  } else if (!is_loaded(e->info.status)) {
    problem = "not loaded";
  } else if (e->info.payload.kind != kind || e->info.payload.data == nullptr) {
    problem = "its payload is no record of that kind";
  }
  if (problem == nullptr) return e->info.payload.data;
  QOR_LOG_ERROR(kTag, "No %s record in asset %s: %s.", asset_type_to_string(kind),
                asset_id_to_string(id, mAllocator).c_str(), problem);
  return nullptr;
}

uint64_t AssetDB::get_source_key(const char* name, EAssetType kind, uint32_t flags) const {
  const AssetKindDesc* desc = find_kind_desc(kind);
  if (desc != nullptr && desc->source_key != nullptr) return desc->source_key(name, kind, flags);
  return get_file_size(name);
}

void AssetDB::report() const {
  const uint8_t mask = log_globals::get_log_mask();
  log_globals::set_log_mask(mask | static_cast<uint8_t>(ELogLevel::Info));
  {
    Allocator* scratch = scratch_or(mAllocator);
    LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
    HashMap<AssetId, uint64_t> marks(scratch);
    for (const auto& entry : mEntries) marks.find_or_insert(entry.key) = 0;
    for (const auto& list : mChildren)
      for (AssetId c : list.value) marks.find_or_insert(c) = 1;
    QOR_LOG_INFO(kTag, "--- Asset DB Report ------------");
    for (const auto& mark : marks)
      if (mark.value == 0) report_asset(mark.key, 0);
    QOR_LOG_INFO(kTag, "---------------------------------");
  }
  log_globals::set_log_mask(mask);
}

void AssetDB::report_asset(AssetId id, int32_t depth) const {
  // Depth times "---", then one blank when depth > 0 (the dashes are capped; the graph has no cycle).
  char prefix[3 * 64 + 2];
  const int32_t shown = depth < 0 ? 0 : (depth > 64 ? 64 : depth);
  std::memset(prefix, '-', size_t(shown) * 3);
  uint32_t at = uint32_t(shown) * 3;
  if (depth > 0) prefix[at++] = ' ';
  prefix[at] = 0;

  const AssetEntry* e = mEntries.find_value(id);
  if (e == nullptr) {
    QOR_LOG_INFO(kTag, "%sINVALID ASSET REF: %llu", prefix, static_cast<unsigned long long>(id));
    return;
  }
  const AssetIdParts parts = parse_asset_id(id, mAllocator);
  QOR_LOG_INFO(kTag, "%s%s [%016llX] = %s, refcnt = %d, status = %s, size = %zu bytes", prefix,
               asset_type_to_string(e->info.type), static_cast<unsigned long long>(id), parts.name.c_str(),
               e->refCount, report_status_word(e->info.status), static_cast<size_t>(e->info.payload.size));
  const Vector<AssetId>* children = mChildren.find_value(id);
  if (children == nullptr) return;
  for (uint32_t i = 0; i < children->size(); ++i) report_asset((*children)[i], depth + 1);
}

Allocator* asset_db_allocator() {
  AssetDB* db = AssetDB::get();
  return db != nullptr ? db->mAllocator : nullptr;
}

EAssetResult read_file_into_payload(const char* path, AssetInfo* info) {
  FileBlob blob;
  const EFileResult r = read_file(path, blob, asset_db_allocator());
  if (r == EFileResult::Success) info->payload = {blob.size, blob.data};
  return io_result_to_asset_result(r);
}

bool register_asset_kind(EAssetType kind, std::initializer_list<NamedAssetStep> steps, AssetCallbackFn unload) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return false;
  for (const NamedAssetStep& step : steps) db->register_step(kind, step.name, step.fn);
  db->set_kind_unload(kind, unload);
  return true;
}

bool create_asset_db(Allocator* allocator) {
  if (!Singleton<AssetDB>::create(allocator)) return false;
  return Singleton<AssetDB>::get()->start();
}

void destroy_asset_db() {
  AssetDB* db = Singleton<AssetDB>::get();
  if (db == nullptr) return;
  db->shutdown();
  Singleton<AssetDB>::destroy();
}

}  // namespace qor
