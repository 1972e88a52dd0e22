// Tests of the asset cache: file names, a missing source, writes into missing folders, removal, clearing
// one kind or all (and refusing roots that are no folder of their own), and the asset database's use of
// it with a fake texture kind: a hit skips the steps, two flag sets give two files, a cache file that does
// not deserialize falls back to the steps with the requester's bytes kept.
#include "assets/asset_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/testing/fake_kinds.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::AssetTest;
using testing::CapturingLogger;
using testing::fake_state;
using testing::FakeRecord;
using testing::register_fake_kind;

// Copies by length, so the comparison does not rely on a terminator.
std::string to_std(const String& s) { return std::string(s.c_str(), s.length()); }

// Each test gets a fresh temporary folder holding a 3000-byte source and a cache root `c` inside
// it that does not exist yet, so tests can check whether a call created it.
class AssetCacheTest : public AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    mDir = testing::unique_test_temp_path("qor_asset_cache");
    // Removes leftovers of an earlier run before the folder is made again.
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    mSource = (mDir / "image.png").string();
    // A 3000-byte file: with no source_key callback the source key is its size, 3000 = 0xBB8, the
    // BB8 in every expected file name.
    std::ofstream(mSource, std::ios::binary) << std::string(3000, 'p');
    mRoot = (mDir / "c").string();
    cache().set_root(mRoot.c_str());
  }
  void TearDown() override {
    // The base tears down first, then the folder and everything the cache wrote in it is removed.
    AssetTest::TearDown();
    fs::remove_all(mDir);
  }

  // Every file below the cache root, as paths relative to it.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    // A missing root gives an empty list rather than letting the directory iterator throw.
    if (!fs::exists(mRoot)) return out;
    for (const auto& e : fs::recursive_directory_iterator(mRoot))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), mRoot).generic_string());
    // Sorted so tests can compare against a fixed, ordered list whatever order the walk yields.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path mDir;
  std::string mSource;
  std::string mRoot;
};

TEST_F(AssetCacheTest, PathForm) {
  // A local instance rather than the singleton, so its root does not touch the fixture's cache.
  AssetCache local(memory_globals::get_system_allocator());
  local.set_root("c");
  String path(memory_globals::get_system_allocator());
  // 0xFF is padded to 16 digits, 3000 is written unpadded as BB8, and flags 5 become 00000005.
  local.get_path(path, 0xFF, EAssetType::Texture, 3000, 5);
  EXPECT_EQ(to_std(path), "c/textures/00000000000000FF_BB8_00000005.texbin");
  // A mesh goes to the other folder with ".bin", and flags of all ones fill all 8 flag digits.
  local.get_path(path, 0x00A1B2C3D4E5F607ull, EAssetType::Mesh, 0x2F3A1, 0xFFFFFFFF);
  EXPECT_EQ(to_std(path), "c/other/00A1B2C3D4E5F607_2F3A1_FFFFFFFF.bin");
  // All-ones id and key give the widest name; the Unknown kind also goes to other.
  local.get_path(path, ~0ull, EAssetType::Unknown, ~0ull, 0);
  EXPECT_EQ(to_std(path), "c/other/FFFFFFFFFFFFFFFF_FFFFFFFFFFFFFFFF_00000000.bin");
  // A null root leaves the root empty, which switches the cache off.
  local.set_root(nullptr);
  EXPECT_TRUE(local.get_root().empty());
}

TEST_F(AssetCacheTest, CreatedWithItsDefaultRoot) {
  // The fixture's singleton is destroyed first, since create fails while one exists.
  destroy_asset_cache();
  ASSERT_TRUE(create_asset_cache(memory_globals::get_system_allocator()));
  EXPECT_EQ(to_std(AssetCache::instance()->get_root()), "__cache");
}

TEST_F(AssetCacheTest, WriteReadRemoveThroughMissingFolders) {
  // None of a, b or c exist yet; the write has to create every folder down to textures.
  const std::string deep = (mDir / "a" / "b" / "c").string();
  cache().set_root(deep.c_str());
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // Before the write nothing is on disk, so exists is false although the source has a key.
  EXPECT_FALSE(cache().exists(mSource.c_str(), 0xFF, EAssetType::Texture, 5));
  EXPECT_EQ(cache().write(mSource.c_str(), 0xFF, EAssetType::Texture, 5, {5, (void*)bytes}), EAssetResult::Success);
  EXPECT_TRUE(fs::exists(deep + "/textures/00000000000000FF_BB8_00000005.texbin"));
  EXPECT_TRUE(cache().exists(mSource.c_str(), 0xFF, EAssetType::Texture, 5));
  AssetPayload read;
  EXPECT_EQ(cache().read(mSource.c_str(), 0xFF, EAssetType::Texture, 5, read), EAssetResult::Success);
  ASSERT_EQ(read.size, 5u);
  EXPECT_EQ(std::memcmp(read.data, bytes, 5), 0);
  // The read block comes from the cache's allocator and is the caller's to free.
  cache().mAllocator->deallocate(read.data);

  // Captures from here on, to show that removing an existing file and then a missing one logs
  // nothing.
  CapturingLogger log;
  EXPECT_TRUE(cache().remove(mSource.c_str(), 0xFF, EAssetType::Texture, 5));
  EXPECT_FALSE(cache().exists(mSource.c_str(), 0xFF, EAssetType::Texture, 5));
  EXPECT_FALSE(cache().remove(mSource.c_str(), 0xFF, EAssetType::Texture, 5));
  EXPECT_TRUE(log.messages.empty()) << "a missing file is no error";
  // Reading after removal fails on the missing file: URI Not Found, and a warning carrying the
  // full path.
  EXPECT_EQ(cache().read(mSource.c_str(), 0xFF, EAssetType::Texture, 5, read), EAssetResult::UriNotFound);
  EXPECT_TRUE(log.saw("Failed to read cache file: " + deep + "/textures/00000000000000FF_BB8_00000005.texbin"));
}

// A key of 0 (the source is missing) switches the cache off for that asset.
TEST_F(AssetCacheTest, MissingSourceDisablesTheCache) {
  // The source does not exist, so its key is 0 and every call refuses before a path is built.
  const std::string missing = (mDir / "missing.png").string();
  const uint8_t byte = 7;
  AssetPayload read;
  EXPECT_FALSE(cache().exists(missing.c_str(), 1, EAssetType::Texture, 0));
  EXPECT_EQ(cache().read(missing.c_str(), 1, EAssetType::Texture, 0, read), EAssetResult::UriNotFound);
  // The refusing read leaves `read` as constructed, with no data.
  EXPECT_EQ(read.data, nullptr);
  EXPECT_EQ(cache().write(missing.c_str(), 1, EAssetType::Texture, 0, {1, (void*)&byte}), EAssetResult::InvalidData);
  EXPECT_FALSE(cache().remove(missing.c_str(), 1, EAssetType::Texture, 0));
  // No call got as far as creating a folder.
  EXPECT_FALSE(fs::exists(mRoot)) << "nothing created";
}

TEST_F(AssetCacheTest, WriteIntoAFileInTheWayFails) {
  // A regular file sits where the root folder should be, so no folder below it can be made.
  std::ofstream(mRoot, std::ios::binary) << "not a folder";
  CapturingLogger log;
  const uint8_t byte = 7;
  // Id 2, mesh kind and flags 0 yield other/0000000000000002_BB8_00000000.bin, the path the error
  // names.
  EXPECT_EQ(cache().write(mSource.c_str(), 2, EAssetType::Mesh, 0, {1, (void*)&byte}), EAssetResult::UriNotFound);
  EXPECT_TRUE(log.saw("Failed to create cache directory for: " + mRoot + "/other/0000000000000002_BB8_00000000.bin"));
}

TEST_F(AssetCacheTest, ClearOneKindOrAll) {
  const uint8_t byte = 1;
  // One file in each of the two kind folders.
  ASSERT_EQ(cache().write(mSource.c_str(), 1, EAssetType::Texture, 0, {1, (void*)&byte}), EAssetResult::Success);
  ASSERT_EQ(cache().write(mSource.c_str(), 2, EAssetType::Mesh, 0, {1, (void*)&byte}), EAssetResult::Success);
  ASSERT_EQ(cache_files().size(), 2u);
  // Clearing textures removes that folder and leaves the file in other.
  cache().clear(EAssetType::Texture);
  EXPECT_FALSE(fs::exists(mRoot + "/textures"));
  EXPECT_EQ(cache_files(), std::vector<std::string>{"other/0000000000000002_BB8_00000000.bin"});
  cache().clear(EAssetType::Texture);  // nothing left of that kind: quiet
  ASSERT_EQ(cache().write(mSource.c_str(), 1, EAssetType::Texture, 0, {1, (void*)&byte}), EAssetResult::Success);
  cache().clear(EAssetType::Lut);  // any other kind: the other folder
  EXPECT_EQ(cache_files(), std::vector<std::string>{"textures/0000000000000001_BB8_00000000.texbin"});
  // Unknown removes the root itself, not only its contents.
  cache().clear(EAssetType::Unknown);
  EXPECT_FALSE(fs::exists(mRoot));
  cache().clear(EAssetType::Unknown);  // a missing root: nothing to do
}

TEST_F(AssetCacheTest, EmptyRootOnlyWarns) {
  // With an empty root, clear, remove and write warn, and exists returns false.
  cache().set_root("");
  CapturingLogger log;
  cache().clear(EAssetType::Unknown);
  cache().clear(EAssetType::Texture);
  // Both clear calls warn, since the empty-root check comes before the refusal rule and before the
  // kind is looked at.
  EXPECT_EQ(log.count("Cache root not set, cannot clear cache"), 2u);
  EXPECT_FALSE(cache().remove(mSource.c_str(), 1, EAssetType::Texture, 0));
  EXPECT_TRUE(log.saw("Cache root not set, cannot delete from cache"));
  const uint8_t byte = 1;
  EXPECT_EQ(cache().write(mSource.c_str(), 1, EAssetType::Texture, 0, {1, (void*)&byte}), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("Cache root not set, cannot write to cache"));
  // exists returns false without writing any warning.
  EXPECT_FALSE(cache().exists(mSource.c_str(), 1, EAssetType::Texture, 0));
}

// Roots that name the current folder, a parent of it or the file-system root are never removed. Run in a
// scratch working folder so that even a failed refusal could only remove that folder's contents.
TEST_F(AssetCacheTest, ClearRefusesRootsWithoutAFolderOfTheirOwn) {
  // Two folder levels deep, so ".." and "../.." resolve to folders inside the test's own temporary
  // tree.
  const fs::path work = mDir / "work" / "inner";
  fs::create_directories(work / "textures");
  // Files that must survive every refused clear.
  std::ofstream(work / "textures" / "keep.texbin") << "keep";
  std::ofstream(work / "keep.txt") << "keep";
  // The working folder is changed for the loop and restored after it, because relative roots
  // resolve against it.
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  CapturingLogger log;
  // The log is cleared for each root, so the count covers only that root's two clear calls, each
  // expected to log the refusal once.
  for (const char* root : {".", "./", "a/..", "..", "../", "../..", "//"}) {
    log.clear();
    cache().set_root(root);
    cache().clear(EAssetType::Texture);
    cache().clear(EAssetType::Unknown);
    EXPECT_EQ(log.count(std::string("Refusing to clear the cache: its root is not a folder of its own: ") + root), 2u)
        << root;
  }
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
  EXPECT_TRUE(fs::exists(work / "textures" / "keep.texbin"));
  // "/" is refused by the same rule; checked on its message only.
  cache().set_root("/");
  log.clear();
  cache().clear(EAssetType::Texture);
  EXPECT_TRUE(log.saw("Refusing to clear the cache: its root is not a folder of its own: /"));
  // A root below the working folder is a folder of its own.
  cache().set_root((work / "sub").c_str());
  fs::create_directories(work / "sub" / "other");
  cache().clear(EAssetType::Unknown);
  EXPECT_FALSE(fs::exists(work / "sub"));
}

// The asset database with a fake texture kind that has serialize and deserialize.
class AssetCacheDBTest : public AssetCacheTest {
 protected:
  void SetUp() override {
    AssetCacheTest::SetUp();
    register_fake_kind(EAssetType::Texture, false, true);
    // Turns the cache switch on, which load_asset checks before consulting the cache.
    db().set_cache_enabled(true);
  }
  // Requests the source as a texture and loads it at once, with the given request flags and
  // initial payload.
  AssetId load(uint32_t flags = 0, const AssetPayload& initial = kEmptyAssetPayload) {
    return request(mSource.c_str(), EAssetType::Texture, true, flags, initial);
  }
};

TEST_F(AssetCacheDBTest, OffMeansNoFiles) {
  // With the switch off, load_asset skips both cache paths: no serialize runs and the root is
  // never made.
  db().set_cache_enabled(false);
  EXPECT_FALSE(db().is_cache_enabled());
  const AssetId id = load();
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_FALSE(fs::exists(mRoot));
  EXPECT_EQ(fake_state().count("serialize:" + mSource), 0);
  db().release_asset(id, true);
}

TEST_F(AssetCacheDBTest, HitSkipsTheSteps) {
  // The first load misses, runs the steps (one read) and serializes. The file name carries the id,
  // BB8 and the request flags 1.
  const AssetId id = load(1);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  char expected[128];
  std::snprintf(expected, sizeof(expected), "textures/%016llX_BB8_00000001.texbin", static_cast<unsigned long long>(id));
  EXPECT_EQ(cache_files(), std::vector<std::string>{expected});
  EXPECT_EQ(fake_state().count("read:" + mSource), 1);
  const FakeRecord first = *static_cast<const FakeRecord*>(db().get_asset_payload(id)->data);
  // Releasing with unload erases the entry, so the next request creates it again and must go
  // through the cache.
  db().release_asset(id, true);

  // The same name and kind give the same id. The cache file exists, so deserialize runs and
  // load_asset returns before the steps and before store_in_cache.
  EXPECT_EQ(load(1), id);
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_EQ(fake_state().count("read:" + mSource), 1) << "the steps did not run again";
  EXPECT_EQ(fake_state().count("deserialize:" + mSource), 1);
  EXPECT_EQ(fake_state().count("serialize:" + mSource), 1) << "a hit is not written again";
  const FakeRecord* again = static_cast<const FakeRecord*>(db().get_asset_payload(id)->data);
  // The deserialized record matches the first load's record byte for byte.
  EXPECT_EQ(std::memcmp(again, &first, sizeof(FakeRecord)), 0);
  db().release_asset(id, true);
}

TEST_F(AssetCacheDBTest, TwoFlagSetsGiveTwoFiles) {
  // Kind flags join the cache flags (kind | request | global), so 1 and 5 name two different
  // files.
  db().set_kind_flags(1, EAssetType::Texture);
  const AssetId id = load();
  db().release_asset(id, true);
  db().set_kind_flags(5, EAssetType::Texture);
  // Flags 5 miss the file written under 1, so the steps run a second time.
  EXPECT_EQ(load(), id);
  db().release_asset(id, true);
  char one[128], five[128];
  std::snprintf(one, sizeof(one), "textures/%016llX_BB8_00000001.texbin", static_cast<unsigned long long>(id));
  std::snprintf(five, sizeof(five), "textures/%016llX_BB8_00000005.texbin", static_cast<unsigned long long>(id));
  EXPECT_EQ(cache_files(), (std::vector<std::string>{one, five}));
  EXPECT_EQ(fake_state().count("read:" + mSource), 2);
}

// A cache file the kind cannot read: the kind frees the blob, the steps run, and an embedded image still
// finds the requester's bytes.
TEST_F(AssetCacheDBTest, FailedDeserializeFallsBackToTheSteps) {
  // One pass with no flags and one with the fake embedded flag, each starting from a cleared
  // journal.
  for (uint32_t flags : {0u, testing::kFakeEmbedded}) {
    fake_state().journal.clear();
    // Computed the way the request will compute it, so the garbage file lies exactly where the
    // load looks; the expectation below confirms the same id.
    const AssetId id = make_asset_id(mSource.c_str(), EAssetType::Texture, -1);
    String path(memory_globals::get_system_allocator());
    // Key 3000 matches the source's size, the key the load will use.
    cache().get_path(path, id, EAssetType::Texture, 3000, flags);
    fs::create_directories(fs::path(path.c_str()).parent_path());
    std::ofstream(path.c_str(), std::ios::binary) << "garbage";
    uint8_t requesterBytes[4] = {9, 9, 9, 9};
    // Only the embedded pass hands the request bytes of its own.
    const AssetPayload initial = flags != 0 ? AssetPayload{4, requesterBytes} : kEmptyAssetPayload;
    EXPECT_EQ(load(flags, initial), id);
    EXPECT_EQ(status(id), EAssetStatus::Ready) << flags;
    // deserialize ran once on the garbage and failed, then the steps read the source once.
    EXPECT_EQ(fake_state().count("deserialize:" + mSource), 1) << flags;
    EXPECT_EQ(fake_state().count("read:" + mSource), 1) << flags;
    if (flags != 0) {
      // load_from_cache put back the payload from before the failed deserialize, so the steps saw
      // the requester's pointer.
      EXPECT_EQ(fake_state().embeddedSeen, requesterBytes) << "the embedded bytes were kept";
      EXPECT_EQ(static_cast<const FakeRecord*>(db().get_asset_payload(id)->data)->sourceBytes, 4u);
    }
    EXPECT_EQ(fake_state().count("serialize:" + mSource), 1) << "the good record replaces the bad file";
    db().release_asset(id, true);
    AssetPayload blob;
    // Reading the file back shows the new record: 4 + sizeof(FakeRecord) bytes in both passes.
    ASSERT_EQ(cache().read(mSource.c_str(), id, EAssetType::Texture, flags, blob), EAssetResult::Success);
    EXPECT_EQ(blob.size, 4 + sizeof(FakeRecord));
    cache().mAllocator->deallocate(blob.data);
    // Clears everything, so the next pass begins with no cache folder.
    cache().clear(EAssetType::Unknown);
  }
}

TEST_F(AssetCacheDBTest, KindsWithoutCacheCallbacksNeverTouchIt) {
  // Mesh is registered with the default arguments and no cache callbacks. load_asset checks
  // deserialize and serialize before any cache call, so no root appears.
  register_fake_kind(EAssetType::Mesh);
  const AssetId id = request(mSource.c_str(), EAssetType::Mesh, true);
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_FALSE(fs::exists(mRoot));
  db().release_asset(id, true);
}

TEST_F(AssetCacheDBTest, MissingSourceLoadsWithoutCache) {
  const std::string missing = (mDir / "missing.png").string();
  // A missing source has key 0, so exists and write refuse; the load still ends Ready, yet nothing
  // is written.
  const AssetId id = request(missing.c_str(), EAssetType::Texture, true);
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_FALSE(fs::exists(mRoot));
  db().release_asset(id, true);
}

}  // namespace
}  // namespace qor
