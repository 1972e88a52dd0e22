// Tests of the shader library: export and load round trips (ids sharing a uuid, empty strings and code),
// stale id tables, repeated uuids, refusal of truncated and corrupt files without keeping anything, the
// missing-file messages, lookups of empty and unknown ids, the uuid rule, the singleton, and that the
// build-time packer gives a byte-identical file when run again on the same sources.
#include "gfx/shader_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "core/hash.h"
#include "core/hash_combine.h"
#include "core/memory_globals.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Each test gets a fresh tracked allocator and its own temporary folder, which serves as the
// resources folder, so the library file of one test never meets another's.
class ShaderLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
    heap = memory_globals::get_system_allocator();
    std::string pattern = ::testing::TempDir() + "qor_shader_library_XXXXXX";
    // mkdtemp replaces the XXXXXX in place in the string's buffer, so `pattern` holds the created
    // folder's name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // Setting QOR_KEEP in the environment leaves the folder on disk to inspect the written files;
    // the leak check runs after every library of the test has been destroyed.
    if (!std::getenv("QOR_KEEP")) std::filesystem::remove_all(dir);
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free());
    memory_globals::shutdown();
  }

  std::string file() const { return dir + "/qor_sl.slbin"; }

  // The default kind of 4 equals kDefaultShaderKind; an empty `code` leaves spirv at size 0 and
  // skips the copy.
  ShaderEntry make_entry(const char* entryPoint, std::vector<uint8_t> code, const char* name, uint32_t kind = 4) {
    ShaderEntry e(heap);
    e.kind = kind;
    e.entryPoint.assign(entryPoint);
    EXPECT_TRUE(e.spirv.resize(uint32_t(code.size())));
    if (!code.empty()) std::memcpy(e.spirv.data(), code.data(), code.size());
    e.debugName.assign(name);
    return e;
  }

  std::vector<uint8_t> read_bytes() {
    std::ifstream in(file(), std::ios::binary);
    // An unreadable or missing file gives an empty vector rather than a failure.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void write_bytes(const std::vector<uint8_t>& bytes) {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  Allocator* heap = nullptr;
  std::string dir;
};

// Little-endian writer of hand-made library files.
struct Bytes {
  std::vector<uint8_t> b;
  // Writes the same little-endian byte order as the library's put_u32, so hand-made files match
  // what export writes.
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  Bytes& str(const std::string& s) {
    u32(uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // One entry record in file order: uuid, kind, then the entry point, code and debug name, each
  // with a u32 length prefix.
  Bytes& entry(uint64_t uuid, uint32_t kind, const std::string& ep, const std::string& code, const std::string& name) {
    return u64(uuid).u32(kind).str(ep).str(code).str(name);
  }
};

std::string text(const String& s) { return std::string(s.c_str(), s.length()); }
std::vector<uint8_t> code_of(const ShaderEntry& e) { return std::vector<uint8_t>(e.spirv.mData, e.spirv.mData + e.spirv.size()); }

TEST_F(ShaderLibraryTest, ExportThenLoadGivesTheSameTableAndEntries) {
  {
    ShaderLibrary library(heap);
    library.set_resources_path(dir.c_str());
    // Ids left unset keep uuid 0 in the exported table.
    ASSERT_TRUE(library.set_shader(0, 11, make_entry("main", {3, 2, 0x23, 7}, "first", 9)));
    ASSERT_TRUE(library.set_shader(5, 22, make_entry("", {}, "")));  // empty strings and no code
    ASSERT_TRUE(library.set_shader(6, 22, make_entry("", {}, "")));  // a second id naming the same uuid
    ASSERT_TRUE(library.set_shader(102, 0xFFFFFFFFFFFFFFFFull, make_entry("cs", std::vector<uint8_t>(1000, 0xAB), "last")));
    ASSERT_TRUE(library.export_library());
  }
  const std::vector<uint8_t> exported = read_bytes();
  // 8 bytes for the two counts, 824 for the 103 uuids, then three entries, because ids 5 and 6
  // share uuid 22: 37 + 24 + 1030, so 1923 bytes in all.
  EXPECT_EQ(exported.size(), 8u + 8u * 103 + (24 + 4 + 4 + 5) + 24 + (24 + 2 + 1000 + 4));  // 24 bytes of fields per entry

  CapturingLogger logger;
  ShaderLibrary loaded(heap);
  loaded.set_resources_path(dir.c_str());
  loaded.load();
  for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  ASSERT_EQ(loaded.mShaderUuids.size(), 103u);
  EXPECT_EQ(loaded.mShaders.size(), 3u);
  for (uint32_t id = 0; id < 103; ++id) {
    const uint64_t expected = id == 0 ? 11 : id == 5 || id == 6 ? 22 : id == 102 ? 0xFFFFFFFFFFFFFFFFull : 0;
    EXPECT_EQ(loaded.mShaderUuids[id], expected) << id;
  }
  const ShaderEntry* first = loaded.get_shader(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, 9u);
  EXPECT_EQ(text(first->entryPoint), "main");
  EXPECT_EQ(code_of(*first), (std::vector<uint8_t>{3, 2, 0x23, 7}));
  EXPECT_EQ(text(first->debugName), "first");
  const ShaderEntry* empty = loaded.get_shader(5);
  ASSERT_NE(empty, nullptr);
  // Both ids name uuid 22, so they resolve to the same stored entry pointer.
  EXPECT_EQ(loaded.get_shader(6), empty);
  EXPECT_EQ(empty->entryPoint.length(), 0u);
  EXPECT_EQ(empty->spirv.size(), 0u);
  EXPECT_EQ(empty->debugName.length(), 0u);
  EXPECT_EQ(loaded.get_shader(102)->spirv.size(), 1000u);
  EXPECT_TRUE(logger.messages.empty());

  // Exporting what was loaded writes the same bytes.
  ASSERT_TRUE(loaded.export_library());
  // Load then export must reproduce the file byte for byte, including the order of the entries.
  EXPECT_EQ(read_bytes(), exported);
}

TEST_F(ShaderLibraryTest, StaleTablesAreReportedAndStillAnswerInsideTheTable) {
  // Both lengths pass the layout check, so the table is kept at its own length and only the stale
  // assertion is logged.
  for (const uint32_t n : {102u, 104u}) {
    Bytes file;
    file.u32(n);
    for (uint32_t i = 0; i < n; ++i) file.u64(i == 1 ? 77 : 0);
    file.u32(1).entry(77, 4, "main", "abcd", "one");
    write_bytes(file.b);
    CapturingLogger logger;
    ShaderLibrary library(heap);
    library.set_resources_path(dir.c_str());
    library.load();
    EXPECT_EQ(logger.count("Shader Library: Library is stale."), 1u) << n;
    EXPECT_EQ(library.mShaderUuids.size(), n);
    logger.clear();
    // Id 1 lies inside either table, so the lookup still answers, but the table's length differs
    // from kShaderCount and draws the not-initialized report.
    const ShaderEntry* entry = library.get_shader(1);
    ASSERT_NE(entry, nullptr) << n;
    EXPECT_EQ(text(entry->debugName), "one");
    EXPECT_EQ(logger.count("Shader Library: Library not initialized."), 1u);
  }
}

TEST_F(ShaderLibraryTest, ARepeatedUuidKeepsOneEntryWithTheLaterRecord) {
  Bytes file;
  file.u32(103);
  for (uint32_t i = 0; i < 103; ++i) file.u64(i == 3 ? 5 : 0);
  // Both records go to the same map slot, so the later record's fields overwrite the earlier ones
  // and its code grows from 2 bytes to 4.
  file.u32(2).entry(5, 1, "early", "xx", "a").entry(5, 2, "late", "yyyy", "b");
  write_bytes(file.b);
  ShaderLibrary library(heap);
  library.set_resources_path(dir.c_str());
  library.load();
  EXPECT_EQ(library.mShaders.size(), 1u);
  const ShaderEntry* entry = library.get_shader(3);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, 2u);
  EXPECT_EQ(text(entry->entryPoint), "late");
  EXPECT_EQ(code_of(*entry), (std::vector<uint8_t>{'y', 'y', 'y', 'y'}));
  EXPECT_EQ(text(entry->debugName), "b");
}

TEST_F(ShaderLibraryTest, EveryTruncationAndEveryOverlongCountIsRefusedWhole) {
  Bytes valid;
  valid.u32(103);
  for (uint32_t i = 0; i < 103; ++i) valid.u64(i + 1);
  valid.u32(2).entry(1, 4, "main", "code", "n").entry(2, 4, "", "", "");
  // Every proper prefix, and the file with a byte too many.
  std::vector<std::vector<uint8_t>> bad;
  // Every proper prefix fails, even one that ends on an entry boundary, because M still promises
  // two entries; the extra trailing byte fails the final check that nothing is left over.
  for (size_t n = 1; n < valid.b.size(); ++n) bad.emplace_back(valid.b.begin(), valid.b.begin() + n);
  bad.push_back(valid.b);
  bad.back().push_back(0);
  // Counts and lengths that promise more than the file holds.
  struct Patch { size_t offset; uint32_t value; };
  // Offset of M: 4 bytes for N, then 103 uuids of 8 bytes, giving 828.
  const size_t entries = 4 + 8 * 103;
  // 0x20000000 uuids would need 4 GiB, caught by the left()/8 comparison; M of 3 asks for a third
  // entry that is absent; +12 skips the first entry's uuid and kind to reach its entry-point
  // length; a further +8 skips that length and "main" to reach the code length, where 100 exceeds
  // the 33 bytes left.
  const Patch patches[] = {{0, 0xFFFFFFFFu}, {0, 0x20000000u}, {entries, 3}, {entries, 0xFFFFFFFFu},
                           {entries + 4 + 12, 0xFFFFFFF0u}, {entries + 4 + 12 + 8, 100}};
  for (const Patch& p : patches) {
    std::vector<uint8_t> b = valid.b;
    for (int i = 0; i < 4; ++i) b[p.offset + i] = uint8_t(p.value >> (8 * i));
    bad.push_back(b);
  }
  ShaderLibrary library(heap);
  // A known prior state: any refused load must leave id 7 at uuid 99 and exactly this one entry.
  ASSERT_TRUE(library.set_shader(7, 99, make_entry("keep", {1, 2, 3, 4}, "kept")));
  for (const std::vector<uint8_t>& b : bad) {
    CapturingLogger logger;
    EXPECT_FALSE(library.load_from_memory(b.data(), b.size())) << b.size();
    // The one message is the corrupt-file ERROR; no assertion may fire before the check refuses
    // the bytes.
    EXPECT_EQ(logger.messages.size(), 1u) << b.size();
    EXPECT_EQ(library.mShaderUuids.size(), 103u);
    EXPECT_EQ(library.mShaderUuids[7], 99u);
    EXPECT_EQ(library.mShaders.size(), 1u);
  }
  EXPECT_TRUE(library.load_from_memory(valid.b.data(), valid.b.size()));
  // The valid load replaces the id table but adds uuids 1 and 2 beside the existing 99.
  EXPECT_EQ(library.mShaders.size(), 3u);  // entries are never removed by a load
}

TEST_F(ShaderLibraryTest, AMissingFileLogsBothMessagesAndLookupsFailCleanly) {
  CapturingLogger logger;
  ShaderLibrary library(heap);
  library.set_resources_path(dir.c_str());
  // The missing file triggers the is_regular_file assertion, and then read_file_binary fails and
  // the second assertion returns early.
  library.load();
  EXPECT_TRUE(logger.saw("Shader Library: Shader library is missing"));
  EXPECT_TRUE(logger.saw("Shader library was missing."));
  // The constructor already sized the table to kShaderCount, so a failed load still leaves 103
  // ids, all empty.
  EXPECT_EQ(library.mShaderUuids.size(), 103u);
  logger.clear();
  // get_shader goes on past the uuid-0 report; find_value(0) then finds nothing, so both messages
  // appear and null comes back.
  EXPECT_EQ(library.get_shader(4), nullptr);
  EXPECT_TRUE(logger.saw("Shader Library: Invalid shader uuid."));
  EXPECT_TRUE(logger.saw("Shader code requested on an unexisting shader source, invalid operation."));
  logger.clear();
  // Only an id outside the table returns null before any lookup.
  EXPECT_EQ(library.get_shader(103), nullptr);
  EXPECT_TRUE(logger.saw("Assertion failed: id < mShaderUuids.size()"));
  library.set_resources_path(nullptr);
  EXPECT_EQ(library.mResourcesPath.length(), 0u);
}

TEST_F(ShaderLibraryTest, ExportIntoAMissingFolderFailsAndLeavesNoFile) {
  CapturingLogger logger;
  ShaderLibrary library(heap);
  const std::string missing = dir + "/no/such/folder";
  library.set_resources_path(missing.c_str());
  // Writing the temporary file fails, so the rename is skipped and the removal leaves nothing
  // behind; the folder itself is not created.
  EXPECT_FALSE(library.export_library());
  EXPECT_TRUE(logger.saw("Failed to export shader library."));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The uuid rule written out step by step.
uint64_t expected_uuid(const std::string& relative, const std::string& entry, const std::vector<std::string>& defines,
                       uint8_t flag) {
  // Mirrors compute_shader_uuid step by step; the strings here are short, so passing the length
  // without the 0x7FFFFFFF clamp gives the same murmur input.
  const uint64_t s = hash_combine_step(0x46ff71eba764b5daull, murmur_hash64a(relative.data(), int32_t(relative.size()), 0));
  uint64_t d = hash_combine(s, murmur_hash64a(entry.data(), int32_t(entry.size()), 0));
  const uint32_t count = uint32_t(defines.size());
  d = hash_combine(d, fnv1a64_bytes(&count, 4));
  for (const std::string& def : defines) d = hash_combine(d, fnv1a64_bytes(def.data(), def.size()));
  return hash_combine(d, fnv1a64_bytes(&flag, 1));
}

TEST_F(ShaderLibraryTest, UuidDependsOnTheRelativePathEntryDefinesAndFlagOnly) {
  struct Case { const char* folder; const char* source; const char* relative; };
  // The test expects a trailing slash on the folder, a doubled slash and a "./" part to give the
  // same relative part as the plain forms, since the offset is taken on the normalized path.
  const Case cases[] = {
      {"assets", "assets/shaders/x.comp", "shaders/x.comp"},
      {"/a/b/assets", "/a/b/assets/shaders/x.comp", "shaders/x.comp"},
      {"/a/b/assets/", "/a/b/assets//shaders/./x.comp", "shaders/x.comp"},
      {"/r", "/r/y.frag", "y.frag"},
  };
  for (const Case& c : cases) {
    ShaderLibrary library(heap);
    library.set_resources_path(c.folder);
    ShaderSourceDesc desc(heap);
    desc.sourcePath.assign(c.source);
    desc.entryPoint.assign("main");
    EXPECT_TRUE(desc.defines.push_back(String(heap, "A=1")));
    EXPECT_TRUE(desc.defines.push_back(String(heap, "B")));
    desc.flag = 1;
    // stage is not part of the hash, so setting it must leave the uuid as expected_uuid computes
    // it.
    desc.stage = 17;  // carried, not hashed
    EXPECT_EQ(library.compute_shader_uuid(desc), expected_uuid(c.relative, "main", {"A=1", "B"}, 1)) << c.source;
  }
  ShaderLibrary library(heap);
  library.set_resources_path("/r");
  ShaderSourceDesc desc(heap);
  desc.sourcePath.assign("/r/z.comp");
  // An empty entry point, no defines and flag 0; adding one define changes both the hashed count
  // and the chain of steps, so the uuid must change.
  const uint64_t plain = library.compute_shader_uuid(desc);
  EXPECT_TRUE(desc.defines.push_back(String(heap, "X")));
  EXPECT_NE(library.compute_shader_uuid(desc), plain);

  // The test expects a path outside the folder, an empty path and the folder itself all to be
  // refused with uuid 0 and exactly one ERROR.
  for (const char* outside : {"/elsewhere/z.comp", "", "/r"}) {
    CapturingLogger logger;
    desc.sourcePath.assign(outside);
    EXPECT_EQ(library.compute_shader_uuid(desc), 0u) << outside;
    EXPECT_EQ(logger.messages.size(), 1u);
  }
}

TEST_F(ShaderLibraryTest, SingletonCreatesStartsAndDestroys) {
  ASSERT_TRUE(Singleton<ShaderLibrary>::create(heap));
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
  ASSERT_NE(library, nullptr);
  // The singleton goes through the same constructor, so its table already has kShaderCount ids
  // before any load.
  EXPECT_EQ(library->mShaderUuids.size(), 103u);
  {
    CapturingLogger logger;
    // A second create must fail and report while the first instance is still alive.
    EXPECT_FALSE(Singleton<ShaderLibrary>::create(heap));
    EXPECT_TRUE(logger.saw("Singleton already initialized."));
  }
  Singleton<ShaderLibrary>::destroy();
  EXPECT_EQ(Singleton<ShaderLibrary>::try_get(), nullptr);
}

#ifdef QOR_PRODUCT_SHADER_DIR
// The product's library (assets/qor_sl.slbin) holds every shader id, and every id with a uuid has SPIR-V.
TEST_F(ShaderLibraryTest, TheProductLibraryLoadsCleanly) {
  ShaderLibrary library(heap);
  library.set_resources_path(QOR_PRODUCT_SHADER_DIR);
  CapturingLogger logger;
  library.load();
  for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  ASSERT_EQ(library.mShaderUuids.size(), kShaderCount);
  for (uint32_t id = 0; id < kShaderCount; ++id) {
    // Ids with uuid 0 carry no shader and are skipped; every other id must resolve to code that
    // begins with the SPIR-V magic number.
    if (library.mShaderUuids[id] == 0) continue;
    const ShaderEntry* entry = library.get_shader(id);
    ASSERT_NE(entry, nullptr) << id;
    ASSERT_GE(entry->spirv.size(), 4u) << id;
    uint32_t magic = 0;
    std::memcpy(&magic, entry->spirv.mData, 4);
    EXPECT_EQ(magic, 0x07230203u) << id;
  }
}
#endif

#if defined(QOR_TEST_SHADER_PACKER) && defined(QOR_TEST_SHADER_SOURCES) && defined(QOR_TEST_SHADER_DIR)
TEST_F(ShaderLibraryTest, PackingTheSameSourcesAgainGivesTheSameBytes) {
  // The packer builds a library from the test sources into this test's folder; it must match the
  // file the build produced byte for byte, and the result must load without any message.
  const std::string command = std::string(QOR_TEST_SHADER_PACKER) + " --glslc glslc --sources " QOR_TEST_SHADER_SOURCES
                              " --work " + dir + " --output " + dir;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream built(std::string(QOR_TEST_SHADER_DIR) + "/qor_sl.slbin", std::ios::binary);
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(built)), {});
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_bytes(), expected);
  ShaderLibrary library(heap);
  library.set_resources_path(dir.c_str());
  CapturingLogger logger;
  library.load();
  for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
}
#endif

}  // namespace
}  // namespace qor
