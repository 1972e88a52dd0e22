// AssetDB: the engine's one store of assets. Maps each AssetId to its AssetInfo and a reference count; asset
// kinds plug in with a descriptor of optional callbacks and an ordered list of named load steps.
//
// Rules of use:
// - One thread (the caller's); no lock. Created by create_asset_db, destroyed by destroy_asset_db.
// - Every asset requested while another one loads becomes that asset's child (each id once per parent) and
//   is released with it. An asset is never made a child of itself or of its own descendants: such a request
//   is refused (id 0, ERROR), so the dependency graph has no cycle and every release and report ends.
// - Steps and callbacks work on a copy of the record, written back when they return; they may request and
//   release other assets meanwhile. Pointers answered by get_asset_info, get_asset_payload, find_kind_desc,
//   edit_kind_desc and find_children stay valid only until the next call that may insert or erase.
// - Ownership of payloads (what every kind relies on): data handed over with a request stays the
//   requester's and is never freed here. A step that replaces the payload frees, through the database's
//   allocator, what an earlier step allocated. A step or callback that fails frees what the kind holds in
//   the payload and leaves it empty (or the requester's one), so a Failed asset holds nothing to free.
// - Asset cache (when enabled): `deserialize` is given a blob read from the cache and owns it from then on:
//   it frees it on every path; on failure it leaves an empty payload, and the database then restores the
//   payload the asset had before the cache read (an embedded image keeps the requester's bytes) and runs
//   the steps. `serialize` replaces the payload of the copy it is given with a new blob (the loaded record
//   stays with the asset); the database writes the blob to the cache and frees it.
// - Releasing an asset whose own load is running only takes the reference; the rest of the release runs
//   when its load has ended (when nothing requested it again meanwhile).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/singleton.h"
#include "core/vector.h"

namespace qor {

// A load step: turns the payload of the record a step further. Returns Success to go on.
using AssetStepFn = EAssetResult (*)(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
// A kind callback.
using AssetCallbackFn = EAssetResult (*)(const char* name, AssetInfo* info);
// The key of an asset's source for the asset cache's file names; 0 when the source is missing.
using AssetSourceKeyFn = uint64_t (*)(const char* name, EAssetType kind, uint32_t flags);

// Callbacks of one kind; each may be null. `name` is the asset's name (the name part of its identifier),
// except for on_request, which gets the name as it was requested.
struct AssetKindDesc {
  AssetCallbackFn on_request = nullptr;     // a new entry is registered
  AssetCallbackFn on_load_begin = nullptr;  // before the first step of a load
  AssetCallbackFn on_complete = nullptr;    // a Ready asset is completed
  AssetCallbackFn deserialize = nullptr;    // a cache blob becomes the kind's record (owns the blob)
  AssetCallbackFn serialize = nullptr;      // the copy's payload becomes a blob for the cache
  AssetCallbackFn unload = nullptr;         // frees the kind's record and empties the payload
  AssetCallbackFn on_destroy = nullptr;     // a never-loaded entry is destroyed
  AssetSourceKeyFn source_key = nullptr;    // the source's key for cache file names
};

struct AssetStep {
  StringId nameId = 0;  // interned step name; 0 for a null or empty name
  AssetStepFn fn = nullptr;
};

struct AssetEntry {
  AssetInfo info;
  int32_t refCount = 0;          // never below 0
  bool releasePending = false;   // released to zero references while loading: finish the release after
  bool releaseUnload = false;    // the unload value of that release
};

class AssetDB {
 public:
  explicit AssetDB(Allocator* allocator);
  // Reports "Asset DB was not properly shutdown." when still started; frees the maps (no callback runs).
  virtual ~AssetDB();
  AssetDB(const AssetDB&) = delete;
  AssetDB& operator=(const AssetDB&) = delete;

  // The singleton; null after "Singleton not initialized." when there is none.
  static AssetDB* get();

  // Empties the entries and marks the database started. A second start while started is refused (false,
  // ERROR) and keeps every asset.
  bool start();
  // Destroys every asset (roots first, each with its children), logging one WARNING per release, then
  // forgets the kinds, their steps and flags. Does nothing unless started; refused while a load runs.
  void shutdown();

  // Registration.
  AssetKindDesc& edit_kind_desc(EAssetType kind);  // inserted with every callback null when absent
  AssetKindDesc* find_kind_desc(EAssetType kind) const;
  void set_kind_unload(EAssetType kind, AssetCallbackFn unload);
  // Appends a step to the kind's list (a null function is refused). The same step may be registered twice.
  void register_step(EAssetType kind, const char* stepName, AssetStepFn fn);
  const Vector<AssetStep>* find_steps(EAssetType kind) const;
  // Default load flags of a kind (kind Unknown: every kind), replacing earlier ones.
  void set_kind_flags(uint32_t flags, EAssetType kind);
  uint32_t get_kind_flags(EAssetType kind) const;

  // Registers the asset (refCount 1, Created) or takes one more reference; `initial` and `flags` count only
  // for a new entry, `loadNow` loads a new entry at once. 0 when refused: a name with "|", an empty
  // identifier, or an asset that would become its own descendant.
  AssetId request_asset(const char* name, EAssetType kind, int32_t index, const AssetPayload& initial,
                        uint32_t flags, bool loadNow);
  // Loads a Created asset through its kind's steps (or the cache); answers a copy of its record after.
  AssetInfo load_asset(AssetId id, uint32_t extraFlags = 0);
  // Ready -> Complete (through on_complete when the kind has one).
  AssetInfo complete_asset(AssetId id);
  // Gives back a loaded asset's data (kind's unload) and makes it Created; only without references or forced.
  AssetInfo unload_asset(AssetId id, bool force);
  // Drops one reference; at zero releases the children and destroys the asset (see asset_db.cpp).
  AssetInfo release_asset(AssetId id, bool unload);

  // The entry's record; kEmptyAssetInfo when absent. Inline: look-ups by name run it once per name.
  const AssetInfo* get_asset_info(AssetId id) const {
    const AssetEntry* e = mEntries.find_value(id);
    return e != nullptr ? &e->info : &kEmptyAssetInfo;
  }
  // The entry's payload when Ready or Complete; kEmptyAssetPayload otherwise.
  const AssetPayload* get_asset_payload(AssetId id) const;
  // The payload data whatever the status; logs "Failed to load asset: %s" when the asset is not Ready.
  void* get_asset_data(const AssetId& id) const;
  // The loaded record of `kind` held by the asset: its payload data when the asset is Ready or Complete and
  // its payload carries the tag `kind`; null after an ERROR otherwise (absent, not loaded, or another kind's
  // payload). The one way readers take a kind's record, instead of telling kinds apart by payload size.
  void* find_payload(AssetId id, EAssetType kind) const;
  template <typename T>
  T* payload_as(AssetId id, EAssetType kind) const {
    return static_cast<T*>(find_payload(id, kind));
  }
  // The entry (record and reference count); null when absent.
  const AssetEntry* find_entry(AssetId id) const { return mEntries.find_value(id); }
  // The kind's source_key, or the file size of the name.
  uint64_t get_source_key(const char* name, EAssetType kind, uint32_t flags) const;

  // Appends `child` to the parent's list unless it is there; refused (false, ERROR) when the child is the
  // parent or one of its ancestors. Changes no reference count.
  bool add_child(AssetId parent, AssetId child);
  const Vector<AssetId>* find_children(AssetId id) const { return mChildren.find_value(id); }
  // Takes `child` off the parent's list (no reference count changes); false when it was not there. For a
  // kind that released a child itself, so the parent's release never touches that identifier again.
  bool remove_child(AssetId parent, AssetId child);
  // Empties the payload of an asset that is still Created (nothing was loaded from it), for data handed over
  // at request that is about to go away; false (nothing changed) for an absent asset or any other status.
  bool drop_unloaded_payload(AssetId id);
  // True when `target` lies below `root` in the dependency graph (a child, a child's child, ...).
  bool is_descendant(AssetId target, AssetId root) const;

  void set_cache_enabled(bool enabled) { mCacheEnabled = enabled; }
  bool is_cache_enabled() const { return mCacheEnabled; }

  bool is_started() const { return mStarted; }
  // The number of entries, of every status.
  uint32_t entry_count() const { return mEntries.size(); }
  // The asset whose load runs now (the parent of what is requested meanwhile); 0 outside any load.
  AssetId loading_asset() const { return mCurrentParent; }
  Allocator* allocator() const { return mAllocator; }

  // Logs the dependency tree at INFO (tag "ASSETDB"), the INFO level switched on for the call.
  void report() const;
  void report_asset(AssetId id, int32_t depth) const;

  // Every record of every kind is allocated here; fixed for the database's life.
  Allocator* const mAllocator;

 private:
  bool mStarted = false;
  HashMap<AssetId, AssetEntry> mEntries;
  HashMap<uint32_t, AssetKindDesc> mKinds;
  HashMap<uint32_t, Vector<AssetStep>> mSteps;
  HashMap<uint32_t, uint32_t> mKindFlags;
  HashMap<AssetId, Vector<AssetId>> mChildren;
  AssetId mCurrentParent = 0;
  bool mCacheEnabled = false;

  // The shared tail of complete_asset and unload_asset: runs the kind's callback and moves the entry on.
  AssetInfo run_kind_callback(AssetId id, AssetEntry* e, AssetCallbackFn fn, EAssetStatus done);
  // Ends a load: restores the parent, runs a release deferred during the load, answers the record.
  AssetInfo finish_load(AssetId id, AssetId savedParent);
  // The cache-read path of a load; true when the cache gave the asset.
  bool load_from_cache(AssetId id, const char* name, const AssetKindDesc& desc, uint32_t cacheFlags);
  void store_in_cache(AssetId id, const char* name, const AssetKindDesc& desc, uint32_t cacheFlags);
  // Gives the entry's payload its tag after a callback or step wrote the record back: the entry's kind when
  // the payload is loaded, holds data and a registered kind made it; Unknown otherwise.
  void tag_payload(AssetEntry* e) const;
  // The record a destroyed entry leaves: status Empty, empty payload.
  static AssetInfo erased_record(AssetInfo last, bool keepResult);
};

// A kind's load step as it is registered: under its function's name.
struct NamedAssetStep {
  const char* name;
  AssetStepFn fn;
};
// One list entry {"step", step}; expands a kind's X-macro list of steps into a list of them.
#define QOR_NAMED_ASSET_STEP(step) ::qor::NamedAssetStep{#step, step},

// Registers a kind with the singleton: its steps in order, then its unload callback. False when there is no
// AssetDB.
bool register_asset_kind(EAssetType kind, std::initializer_list<NamedAssetStep> steps, AssetCallbackFn unload);

// The singleton's allocator; null when there is no AssetDB.
Allocator* asset_db_allocator();
// Reads the whole file at `path` into the payload, on the singleton's allocator (the payload is untouched on
// failure); the read's result mapped by io_result_to_asset_result.
EAssetResult read_file_into_payload(const char* path, AssetInfo* info);

// Creates the singleton on `allocator` and starts it; false when one exists or the allocator fails.
bool create_asset_db(Allocator* allocator);
// Shuts the singleton down and destroys it.
void destroy_asset_db();

}  // namespace qor
