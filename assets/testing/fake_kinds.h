// Test helpers of the asset suites: a fixture that starts the engine (tracking allocator, thread scratch,
// string cache), the asset database and the asset cache, and checks on tear-down that every block came
// back; and fake asset kinds whose three steps allocate like real ones, can be told to fail at any
// position, request children by name, and keep a journal of what ran.
//
// The fake kind follows the payload contract of asset_db.h: "read" allocates a byte block (or keeps the
// requester's bytes when the asset has kFakeEmbedded), "load" turns it into a FakeRecord and frees the
// block, "post" edits the record in place; a failing step frees what it was given (unless the requester
// owns it) and leaves an empty payload.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_cache.h"
#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"
#include "core/testing/test_logger.h"

namespace qor::testing {

inline constexpr uint32_t kFakeEmbedded = 8;  // the requester's payload holds the bytes
inline constexpr uint32_t kFakeMagic = 0x51A55E7u;
inline constexpr uint32_t kFakeBlockSize = 16;

struct FakeRecord {
  uint32_t magic = kFakeMagic;
  uint32_t sourceBytes = 0;  // size of what "load" read
  uint32_t posts = 0;        // times "post" ran
  uint32_t flagsSeen = 0;    // asset flags | kindFlags | globalFlags at "load"
};

struct ChildRequest {
  std::string name;
  EAssetType kind;
  bool loadNow;
};

// What the fake kinds do and what they saw. Reset by the fixture for every test.
struct FakeKindState {
  int failAt = -1;  // step position (0 read, 1 load, 2 post) that fails
  EAssetResult failWith = EAssetResult::InvalidData;
  EAssetResult onLoadBeginResult = EAssetResult::Success;
  EAssetResult onRequestResult = EAssetResult::Success;
  EAssetResult onCompleteResult = EAssetResult::Success;
  EAssetResult onDestroyResult = EAssetResult::Success;
  EAssetResult unloadResult = EAssetResult::Success;
  std::string releaseSelfDuringLoad;  // "post" of the asset of this name releases it with unload
  std::map<std::string, std::vector<ChildRequest>> children;  // requested by "load" of the named asset
  std::map<std::string, std::vector<AssetId>> childIds;        // what those requests answered
  std::vector<std::string> journal;                             // "<callback>:<name>"
  const void* embeddedSeen = nullptr;                           // payload data "read" found with kFakeEmbedded

  int count(const std::string& entry) const {
    int n = 0;
    for (const std::string& j : journal) n += j == entry;
    return n;
  }
};

inline FakeKindState& fake_state() {
  static FakeKindState state;
  return state;
}

namespace fake_detail {

inline Allocator* db_allocator() { return AssetDB::get()->mAllocator; }

// Frees what a failing step was given when it belongs to the kind.
inline EAssetResult fail_step(AssetInfo* info, bool kindOwnsPayload) {
  if (kindOwnsPayload && info->payload.data != nullptr) db_allocator()->deallocate(info->payload.data);
  info->payload = kEmptyAssetPayload;
  return fake_state().failWith;
}

inline EAssetResult read_fake(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  FakeKindState& s = fake_state();
  s.journal.push_back(std::string("read:") + name);
  if ((info->flags & kFakeEmbedded) != 0) {
    s.embeddedSeen = info->payload.data;
    if (s.failAt == 0) return fail_step(info, false);
    return EAssetResult::Success;
  }
  if (s.failAt == 0) return fail_step(info, false);
  void* block = db_allocator()->allocate(kFakeBlockSize, 8);
  if (block == nullptr) return EAssetResult::OutOfMemory;
  std::memset(block, 0xAB, kFakeBlockSize);
  info->payload = {kFakeBlockSize, block};
  return EAssetResult::Success;
}

inline EAssetResult load_fake(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags) {
  FakeKindState& s = fake_state();
  s.journal.push_back(std::string("load:") + name);
  const bool owned = (info->flags & kFakeEmbedded) == 0;
  auto it = s.children.find(name);
  if (it != s.children.end()) {
    for (const ChildRequest& c : it->second) {
      const AssetId id = AssetDB::get()->request_asset(c.name.c_str(), c.kind, -1, kEmptyAssetPayload, 0, c.loadNow);
      s.childIds[name].push_back(id);
    }
  }
  if (s.failAt == 1) return fail_step(info, owned);
  FakeRecord* record = new_object<FakeRecord>(db_allocator());
  if (record == nullptr) return fail_step(info, owned);
  record->sourceBytes = info->payload.size;
  record->flagsSeen = info->flags | kindFlags | globalFlags;
  if (owned && info->payload.data != nullptr) db_allocator()->deallocate(info->payload.data);
  info->payload = {uint32_t(sizeof(FakeRecord)), record};
  return EAssetResult::Success;
}

inline EAssetResult post_fake(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  FakeKindState& s = fake_state();
  s.journal.push_back(std::string("post:") + name);
  if (s.releaseSelfDuringLoad == name) AssetDB::get()->release_asset(make_asset_id(name, info->type, info->index), true);
  if (s.failAt == 2) {
    delete_object(db_allocator(), static_cast<FakeRecord*>(info->payload.data));
    info->payload = kEmptyAssetPayload;
    return s.failWith;
  }
  static_cast<FakeRecord*>(info->payload.data)->posts++;
  return EAssetResult::Success;
}

inline EAssetResult unload_fake(const char* name, AssetInfo* info) {
  FakeKindState& s = fake_state();
  s.journal.push_back(std::string("unload:") + name);
  delete_object(db_allocator(), static_cast<FakeRecord*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return s.unloadResult;
}

inline EAssetResult on_request_fake(const char* name, AssetInfo*) {
  fake_state().journal.push_back(std::string("on_request:") + (name ? name : "(null)"));
  return fake_state().onRequestResult;
}
inline EAssetResult on_load_begin_fake(const char* name, AssetInfo*) {
  fake_state().journal.push_back(std::string("on_load_begin:") + name);
  return fake_state().onLoadBeginResult;
}
// A failing completion leaves nothing behind: the record goes (a Failed asset holds nothing to free).
inline EAssetResult on_complete_fake(const char* name, AssetInfo* info) {
  fake_state().journal.push_back(std::string("on_complete:") + name);
  if (fake_state().onCompleteResult != EAssetResult::Success) {
    delete_object(db_allocator(), static_cast<FakeRecord*>(info->payload.data));
    info->payload = kEmptyAssetPayload;
  }
  return fake_state().onCompleteResult;
}
inline EAssetResult on_destroy_fake(const char* name, AssetInfo*) {
  fake_state().journal.push_back(std::string("on_destroy:") + name);
  return fake_state().onDestroyResult;
}

// Cache blob of a FakeRecord: "FAKE" then the record's bytes.
inline EAssetResult serialize_fake(const char* name, AssetInfo* info) {
  fake_state().journal.push_back(std::string("serialize:") + name);
  const uint32_t size = 4 + sizeof(FakeRecord);
  auto* blob = static_cast<uint8_t*>(db_allocator()->allocate(size, 8));
  if (blob == nullptr) return EAssetResult::OutOfMemory;
  std::memcpy(blob, "FAKE", 4);
  std::memcpy(blob + 4, info->payload.data, sizeof(FakeRecord));
  info->payload = {size, blob};
  return EAssetResult::Success;
}

// Owns the blob: frees it on every path.
inline EAssetResult deserialize_fake(const char* name, AssetInfo* info) {
  fake_state().journal.push_back(std::string("deserialize:") + name);
  void* blob = info->payload.data;
  const bool whole = info->payload.size == 4 + sizeof(FakeRecord) && std::memcmp(blob, "FAKE", 4) == 0;
  FakeRecord* record = whole ? new_object<FakeRecord>(db_allocator()) : nullptr;
  if (record != nullptr) std::memcpy(record, static_cast<uint8_t*>(blob) + 4, sizeof(FakeRecord));
  db_allocator()->deallocate(blob);
  if (record == nullptr) {
    info->payload = kEmptyAssetPayload;
    return EAssetResult::InvalidData;
  }
  info->payload = {uint32_t(sizeof(FakeRecord)), record};
  return EAssetResult::Success;
}

}  // namespace fake_detail

// Registers the three fake steps and the unload callback for `kind`; `allCallbacks` adds the optional ones
// (on_request, on_load_begin, on_complete, on_destroy); `cache` adds serialize and deserialize.
inline void register_fake_kind(EAssetType kind, bool allCallbacks = false, bool cache = false) {
  AssetDB* db = AssetDB::get();
  db->register_step(kind, "read_fake", fake_detail::read_fake);
  db->register_step(kind, "load_fake", fake_detail::load_fake);
  db->register_step(kind, "post_fake", fake_detail::post_fake);
  AssetKindDesc& desc = db->edit_kind_desc(kind);
  desc.unload = fake_detail::unload_fake;
  if (allCallbacks) {
    desc.on_request = fake_detail::on_request_fake;
    desc.on_load_begin = fake_detail::on_load_begin_fake;
    desc.on_complete = fake_detail::on_complete_fake;
    desc.on_destroy = fake_detail::on_destroy_fake;
  }
  if (cache) {
    desc.serialize = fake_detail::serialize_fake;
    desc.deserialize = fake_detail::deserialize_fake;
  }
}

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_state() = FakeKindState();
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(create_asset_db(memory_globals::get_system_allocator()));
    ASSERT_TRUE(create_asset_cache(memory_globals::get_system_allocator()));
  }
  void TearDown() override {
    if (Singleton<AssetCache>::try_get() != nullptr) destroy_asset_cache();
    if (Singleton<AssetDB>::try_get() != nullptr) destroy_asset_db();
    Singleton<StringCache>::destroy();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u) << "scratch not given back";
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free()) << "blocks still live at shutdown";
    memory_globals::shutdown();
  }

  static AssetDB& db() { return *AssetDB::get(); }
  static AssetCache& cache() { return *AssetCache::instance(); }
  static AssetId request(const char* name, EAssetType kind, bool loadNow = false, uint32_t flags = 0,
                         const AssetPayload& initial = kEmptyAssetPayload, int32_t index = -1) {
    return db().request_asset(name, kind, index, initial, flags, loadNow);
  }
  static int32_t refs(AssetId id) {
    const AssetEntry* e = db().find_entry(id);
    return e != nullptr ? e->refCount : -1;
  }
  static EAssetStatus status(AssetId id) { return db().get_asset_info(id)->status; }
  static bool exists(AssetId id) { return db().find_entry(id) != nullptr; }
};

}  // namespace qor::testing
