// Tests of asset identifiers (texts, round trips, refusals), the name tables, extensions, file sizes, the
// fixed-width hexadecimal readers and base64 decoding.
#include "assets/asset_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assets/testing/fake_kinds.h"
#include "core/testing/counting_allocator.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::AssetTest;
using testing::CapturingLogger;

// Checks the helpers of asset_types.h against tables of inputs and expected outputs. For
// identifiers, each case gives a name, kind, index and the exact text make_asset_id must intern;
// ids, parsed parts and asset_id_of results are compared with string_id of that text. Other groups
// cover the name tables, extensions and file types, file sizes in a temporary folder, the
// fixed-width hex readers and base64. The AssetIds and AssetText groups run on the AssetTest
// fixture. WithoutStringCache destroys the string cache singleton and must create it again before
// it returns, because later tear-down uses it.
std::string text_of_id(AssetId id) { return lookup_string(id); }
// Copies by the String's length rather than up to a terminator, so the comparison covers every
// stored byte.
std::string to_std(const String& s) { return std::string(s.c_str(), s.length()); }

// One identifier case: `text` is the exact string the cache must hold for the id.
struct IdCase {
  const char* name;
  EAssetType kind;
  int32_t index;
  const char* text;
};

// A negative index is written as its unsigned 32-bit value (-2 gives 4294967294). Kind Unknown
// adds no "|t" part and index -1 adds no "|v" part. An empty name still gives a text once a kind
// is added ("|tlut"). Only an empty name with neither part gives an empty text.
const IdCase kIdCases[] = {
    {"tex.png", EAssetType::Texture, -1, "tex.png|ttexture"},
    {"a", EAssetType::Unknown, 0, "a|v0"},
    {"a", EAssetType::Binary, 0, "a|v0|tbinary"},
    {"models/m.glb", EAssetType::Mesh, 7, "models/m.glb|v7|tmesh"},
    {"m", EAssetType::Mesh, -2, "m|v4294967294|tmesh"},
    {"m", EAssetType::CapturedDataset, 2147483647, "m|v2147483647|tcaptured_dataset"},
    {nullptr, EAssetType::Unknown, -1, "NO_NAME"},
    {nullptr, EAssetType::Scene, -1, "NO_NAME|tscene"},
    {"plain", EAssetType::Unknown, -1, "plain"},
    {"", EAssetType::Lut, -1, "|tlut"},
};

using AssetIds = AssetTest;

TEST_F(AssetIds, TextAndRoundTrip) {
  for (const IdCase& c : kIdCases) {
    const AssetId id = make_asset_id(c.name, c.kind, c.index);
    EXPECT_EQ(text_of_id(id), c.text) << c.text;
    // The id is string_id of the written-out text, so the two can be compared without asking the
    // cache.
    EXPECT_EQ(id, string_id(c.text, uint32_t(std::strlen(c.text)))) << c.text;
    EXPECT_EQ(make_asset_id(c.name, c.kind, c.index), id) << "same id on every call: " << c.text;

    const AssetIdParts parts = parse_asset_id(id);
    // A null name comes back as "NO_NAME", the text it was formatted with.
    EXPECT_EQ(to_std(parts.name), c.name ? c.name : "NO_NAME") << c.text;
    EXPECT_EQ(parts.hasIndex, c.index != -1) << c.text;
    EXPECT_EQ(parts.index, c.index) << c.text;
    EXPECT_EQ(parts.hasKind, c.kind != EAssetType::Unknown) << c.text;
    EXPECT_EQ(parts.kind, c.kind) << c.text;
  }
}

// In each case asset_id_of runs before make_asset_id, so a non-empty lookup could only come from
// asset_id_of interning the text.
TEST_F(AssetIds, ComputedWithoutTheCache) {
  for (const IdCase& c : kIdCases) {
    const AssetId quiet = asset_id_of(c.name, c.kind, c.index);
    EXPECT_STREQ(lookup_string(quiet), "") << "nothing interned: " << c.text;
    EXPECT_EQ(make_asset_id(c.name, c.kind, c.index), quiet) << c.text;
  }
  // Both refusals give 0: a name containing the marker, and a text that would be empty.
  EXPECT_EQ(asset_id_of("a|b", EAssetType::Mesh, 0), 0u);
  EXPECT_EQ(asset_id_of("", EAssetType::Unknown, -1), 0u);
}

// The identifier computed without the cache is the id of the text written out, whatever the name's length
// (shorter and longer than one 8- or 16-byte block, every remainder), its bytes (plain text, bytes from 0x80
// on anywhere), the kind (every kind, values outside the table) and the index.
TEST_F(AssetIds, ComputedIdIsTheIdOfTheText) {
  // Fixed seed, so a failing name is the same on every run.
  std::mt19937 rng(41);
  std::vector<std::string> names;
  for (size_t length = 0; length <= 40; ++length) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += char('a' + rng() % 26);
    names.push_back(plain);
    // For length 0, both length / 2 and length - 1 (which wraps to SIZE_MAX) are at least length
    // and are skipped. For length 1, all three positions are 0, so that name is altered three
    // times.
    for (size_t at : {size_t(0), length / 2, length - 1}) {
      if (at >= length) continue;
      std::string high = plain;
      // Puts a byte in 0x80..0xFF, so signed and unsigned char handling must agree.
      high[at] = char(0x80 + rng() % 0x80);
      names.push_back(high);
    }
  }
  // Names whose identifiers before the kind part end in every low byte, many times over.
  for (int i = 0; i < 3000; ++i) names.push_back("set_" + std::to_string(rng()) + "/t.png");
  // Kinds 16, 1000 and 0xFFFFFFFF are outside the table, so asset_type_to_string gives "invalid"
  // and the expected text ends in "|tinvalid".
  const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1000, 0xFFFFFFFFu};
  const int32_t indices[] = {-1, 0, 9, 10, 12345, 2147483647, -2};
  size_t checked = 0;
  for (size_t n = 0; n < names.size(); ++n) {
    const std::string& name = names[n];
    for (uint32_t kind : kinds) {
      for (int32_t index : indices) {
        // The length loop makes 41 plain and 120 altered names (161), so the first 39 generated
        // names also run all seven indices. Every later name runs only -1 and 9.
        if (n >= 200 && index != -1 && index != 9) continue;  // the generated names: two indices are enough
        std::string text = name;
        // Same unsigned formatting as make_asset_id, so -2 becomes "|v4294967294".
        if (index != -1) text += "|v" + std::to_string(uint32_t(index));
        if (kind != 0) text += std::string("|t") + asset_type_to_string(EAssetType(kind));
        // Only the empty name with kind 0 and index -1 leaves the text empty, and its id is 0.
        const AssetId expected = text.empty() ? 0 : string_id(text.data(), uint32_t(text.size()));
        ASSERT_EQ(asset_id_of(name.c_str(), EAssetType(kind), index), expected) << text;
        ++checked;
      }
    }
  }
  // 200 names × 19 kinds × 7 indices = 26600, plus 2961 names × 19 × 2 = 112518, gives 139118
  // checks.
  EXPECT_GT(checked, 100000u);
  // A null name is hashed as "NO_NAME" (16 characters with both parts).
  EXPECT_EQ(asset_id_of(nullptr, EAssetType::Mesh, 3), string_id("NO_NAME|v3|tmesh", 16));
}

// A '|' anywhere in the name, in short and long names, refuses the identifier without a report.
TEST_F(AssetIds, ComputedIdRefusesTheMarkerAnywhere) {
  // The logger is there to prove asset_id_of reports nothing, unlike make_asset_id.
  CapturingLogger log;
  // The lengths fall on both sides of 8- and 16-byte blocks, so the marker is found in full blocks
  // and in tails.
  for (size_t length : {size_t(1), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(35)}) {
    for (size_t at = 0; at < length; ++at) {
      std::string name(length, 'x');
      name[at] = '|';
      EXPECT_EQ(asset_id_of(name.c_str(), EAssetType::Texture, -1), 0u) << name;
      // 0xFC is 0x7C ('|') with bit 7 set, so a check that ignores the top bit would wrongly
      // refuse it.
      name[at] = char(0xFC);  // '|' with its top bit set is an ordinary byte
      EXPECT_NE(asset_id_of(name.c_str(), EAssetType::Texture, -1), 0u) << length << " " << at;
    }
  }
  EXPECT_FALSE(log.saw("Asset names must not contain"));
}

// Names longer than the formatting buffer take the same path through the cache's allocator.
TEST_F(AssetIds, LongNames) {
  // With "|v12|ttexture" (13 characters) added, the texts run from 503 to 5013 characters.
  for (size_t length : {size_t(490), size_t(511), size_t(512), size_t(513), size_t(5000)}) {
    const std::string name(length, 'n');
    const AssetId id = make_asset_id(name.c_str(), EAssetType::Texture, 12);
    EXPECT_EQ(text_of_id(id), name + "|v12|ttexture") << length;
    EXPECT_EQ(asset_id_of(name.c_str(), EAssetType::Texture, 12), id) << length;
    EXPECT_EQ(to_std(parse_asset_id(id).name), name) << length;
  }
}

// Kind and index change the text, and so the id: an index of -1 gives "a.glb|tmesh", while 0 gives
// "a.glb|v0|tmesh".
TEST_F(AssetIds, KindAndIndexTellAssetsApart) {
  EXPECT_NE(make_asset_id("a.png", EAssetType::Texture, -1), make_asset_id("a.png", EAssetType::Material, -1));
  EXPECT_NE(make_asset_id("a.glb", EAssetType::Mesh, 0), make_asset_id("a.glb", EAssetType::Mesh, 1));
  EXPECT_NE(make_asset_id("a.glb", EAssetType::Mesh, -1), make_asset_id("a.glb", EAssetType::Mesh, 0));
}

// The test expects ids 12345 and all-ones to be unknown to the cache, so they parse like id 0.
TEST_F(AssetIds, InvalidRefAndEmptyText) {
  EXPECT_EQ(make_asset_id("", EAssetType::Unknown, -1), 0u);
  const struct {
    AssetId id;
  } cases[] = {{0}, {12345}, {~0ull}};
  for (const auto& c : cases) {
    const AssetIdParts parts = parse_asset_id(c.id);
    EXPECT_EQ(to_std(parts.name), "INVALID_REF") << c.id;
    EXPECT_EQ(parts.index, -1);
    EXPECT_EQ(parts.kind, EAssetType::Unknown);
    EXPECT_FALSE(parts.hasIndex || parts.hasKind);
  }
}

// The text messages print for an asset: its name without index and kind, "INVALID_REF" for 0 and unknown ids.
TEST_F(AssetIds, ToStringGivesTheNameOrInvalidRef) {
  for (const IdCase& c : kIdCases) {
    const AssetId id = make_asset_id(c.name, c.kind, c.index);
    // The expected text is only the name: index and kind parts are never printed.
    const char* expected = id == 0 ? "INVALID_REF" : (c.name ? c.name : "NO_NAME");
    EXPECT_EQ(to_std(asset_id_to_string(id)), expected) << c.text;
  }
  for (AssetId unknown : {AssetId(0), AssetId(12345), ~AssetId(0)})
    EXPECT_EQ(to_std(asset_id_to_string(unknown)), "INVALID_REF") << unknown;
  // The counting allocator shows the text is held on it; live drops back to 0 once the String
  // leaves its scope.
  testing::CountingAllocator counting;
  {
    const String text = asset_id_to_string(make_asset_id("held.png", EAssetType::Texture, 2), &counting);
    EXPECT_EQ(to_std(text), "held.png");
    EXPECT_GT(counting.live, 0u) << "the text lives on the given allocator";
  }
  EXPECT_EQ(counting.live, 0u);
}

// Each refusal is logged with the offending name appended to the message.
TEST_F(AssetIds, NameWithMarkerIsRefused) {
  CapturingLogger log;
  const char* names[] = {"a|b", "|", "x.png|ttexture", "file|v3"};
  for (const char* name : names) {
    log.clear();
    EXPECT_EQ(make_asset_id(name, EAssetType::Texture, 1), 0u) << name;
    EXPECT_TRUE(log.saw(std::string("Asset names must not contain '|': ") + name)) << name;
    EXPECT_FALSE(is_valid_asset_name(name));
  }
  EXPECT_TRUE(is_valid_asset_name(nullptr));
  // Folder separators and ":" are allowed; only "|" is refused.
  EXPECT_TRUE(is_valid_asset_name("a/b\\c:d.png"));
}

// Texts that make_asset_id never produces still parse without surprises.
TEST_F(AssetIds, ParseOfHandMadeTexts) {
  struct Case {
    const char* text;
    const char* name;
    int32_t index;
    EAssetType kind;
    bool hasIndex, hasKind;
  };
  const Case cases[] = {
      {"n|vx|tmesh", "n", -1, EAssetType::Mesh, false, true},      // "v" without digits: skipped
      {"n|v|t", "n", -1, EAssetType::Unknown, false, false},        // bare letters: skipped
      {"n|v12345678901|tlut", "n", -1, EAssetType::Lut, false, true},  // beyond 32 bits: skipped
      {"n|tTexture", "n", -1, EAssetType::Unknown, false, true},     // not a kind name
      {"n|q1|v5", "n", 5, EAssetType::Unknown, true, false},         // unknown segment skipped
      {"|v3", "", 3, EAssetType::Unknown, true, false},
      {"n||v3", "n", 3, EAssetType::Unknown, true, false},
      {"n|v3|v4", "n", 4, EAssetType::Unknown, true, false},         // the last one wins
  };
  StringCache* cache = Singleton<StringCache>::get();
  for (const Case& c : cases) {
    // intern returns the id of the hand-made text, so parse_asset_id finds it in the cache.
    const AssetIdParts parts = parse_asset_id(cache->intern(c.text));
    EXPECT_EQ(to_std(parts.name), c.name) << c.text;
    EXPECT_EQ(parts.index, c.index) << c.text;
    EXPECT_EQ(parts.kind, c.kind) << c.text;
    EXPECT_EQ(parts.hasIndex, c.hasIndex) << c.text;
    EXPECT_EQ(parts.hasKind, c.hasKind) << c.text;
  }
}

// The id is made while the cache exists. Afterwards, make_asset_id and parse_asset_id each log
// "Singleton not initialized." once, hence a count of 2.
TEST_F(AssetIds, WithoutStringCache) {
  const AssetId id = make_asset_id("a.png", EAssetType::Texture, -1);
  Singleton<StringCache>::destroy();
  {
    CapturingLogger log;
    EXPECT_EQ(make_asset_id("a.png", EAssetType::Texture, -1), 0u);
    EXPECT_EQ(to_std(parse_asset_id(id).name), "INVALID_REF");
    EXPECT_EQ(log.count("Singleton not initialized."), 2u);
  }
  // The asset database needs the cache for its own tear-down.
  ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
}

// The static_assert keeps this list at the 16 kinds of QOR_ASSET_TYPES.
TEST(AssetNames, KindTable) {
  const char* names[] = {"unknown", "binary", "texture", "ibl", "mesh", "material", "sampler", "primitive",
                         "camera_profile", "animation", "gaussian_field", "voxel_light_field", "sparse_grid",
                         "lut", "scene", "captured_dataset"};
  static_assert(sizeof(names) / sizeof(names[0]) == 16);
  for (uint32_t v = 0; v < 16; ++v) {
    EXPECT_STREQ(asset_type_to_string(EAssetType(v)), names[v]);
    EXPECT_EQ(string_to_asset_type(names[v], uint32_t(std::strlen(names[v]))), EAssetType(v));
  }
  // Values past the table, including all-ones, name as "invalid".
  EXPECT_STREQ(asset_type_to_string(EAssetType(16)), "invalid");
  EXPECT_STREQ(asset_type_to_string(EAssetType(0xFFFFFFFF)), "invalid");
  // "invalid" is only an output name and does not parse as a kind; case, trailing spaces and
  // prefixes also fail the exact match.
  const char* others[] = {"Texture", "invalid", "", "textures", "textur", "mesh "};
  for (const char* t : others) EXPECT_EQ(string_to_asset_type(t, uint32_t(std::strlen(t))), EAssetType::Unknown) << t;
  // Only the first `length` characters are compared, so "mesh" matches and the "!" is never read.
  EXPECT_EQ(string_to_asset_type("mesh!", 4), EAssetType::Mesh);  // exactly `length` characters
  // A null text gives Unknown rather than being read.
  EXPECT_EQ(string_to_asset_type(nullptr, 4), EAssetType::Unknown);
}

// Matching is case-sensitive and needs the dot: ".JPG" and "png" give Unknown (19). ".jpeg" is the
// alias for Jpg.
TEST(AssetNames, FileTypeTable) {
  struct Case {
    const char* extension;
    uint32_t type;
  };
  const Case cases[] = {{".json", 0}, {".obj", 1},  {".stl", 2},   {".gltf", 3},  {".glb", 4},     {".png", 5},
                        {".jpg", 6},  {".jpeg", 6}, {".bmp", 7},   {".tga", 8},   {".hdr", 9},     {".dds", 10},
                        {".exr", 11}, {".urdf", 13}, {".ply", 14}, {".spz", 15},  {".cube", 16},   {".smcube", 17},
                        {".JPG", 19}, {"", 19},      {".", 19},    {"png", 19},   {".unknown", 19}, {".gl", 19}};
  for (const Case& c : cases)
    EXPECT_EQ(file_type_from_extension(c.extension, uint32_t(std::strlen(c.extension))), EFileType(c.type))
        << c.extension;
  // Values 12 and 18 are gaps in QOR_FILE_TYPES and, like values past the end, name as ".unknown".
  const Case names[] = {{".json", 0}, {".jpg", 6}, {".smcube", 17}, {".unknown", 12}, {".unknown", 18},
                        {".unknown", 19}, {".unknown", 20}, {".unknown", 0xFFFFFFFF}};
  for (const Case& c : names) EXPECT_STREQ(file_type_to_string(EFileType(c.type)), c.extension) << c.type;
}

// -1 (Failed) is a valid status, while -2 and 5 fall outside the table.
TEST(AssetNames, StatusAndResultTables) {
  const struct {
    int32_t value;
    const char* name;
  } statuses[] = {{0, "Empty"}, {1, "Created"}, {2, "Loading"}, {3, "Ready"}, {4, "Complete"}, {-1, "Failed"},
                  {5, "Invalid Status"}, {-2, "Invalid Status"}};
  for (const auto& s : statuses) EXPECT_STREQ(asset_status_to_string(s.value), s.name) << s.value;
  const struct {
    uint32_t value;
    const char* name;
  } results[] = {{0, "Success"}, {1, "Out of Memory"}, {2, "URI Not Found"}, {3, "Invalid Data"},
                 {4, "Asset Not Found"}, {5, "Asset Wrong State"}, {6, "Invalid Result"}, {0xFFFFFFFF, "Invalid Result"}};
  for (const auto& r : results) EXPECT_STREQ(asset_result_to_string(r.value), r.name) << r.value;
}

// Any file result not listed, such as 77, maps to InvalidData.
TEST(AssetNames, FileResultMapping) {
  const struct {
    EFileResult in;
    EAssetResult out;
  } cases[] = {{EFileResult::Success, EAssetResult::Success},
               {EFileResult::CannotOpen, EAssetResult::UriNotFound},
               {EFileResult::AllocationFailed, EAssetResult::OutOfMemory},
               {EFileResult::EmptyFile, EAssetResult::InvalidData},
               {EFileResult::IOFailed, EAssetResult::InvalidData},
               {EFileResult(77), EAssetResult::InvalidData}};
  for (const auto& c : cases) EXPECT_EQ(io_result_to_asset_result(c.in), c.out) << uint32_t(c.in);
}

// kEmptyAssetInfo has index 0, not the -1 a default AssetInfo has.
TEST(AssetNames, EmptyInfoRecords) {
  EXPECT_EQ(kEmptyAssetInfo.type, EAssetType::Unknown);
  EXPECT_EQ(kEmptyAssetInfo.fileType, EFileType::Unknown);
  EXPECT_EQ(kEmptyAssetInfo.index, 0);
  EXPECT_EQ(kEmptyAssetInfo.status, EAssetStatus::Failed);
  EXPECT_EQ(kEmptyAssetInfo.result, EAssetResult::AssetNotFound);
  EXPECT_EQ(kEmptyAssetInfo.payload.data, nullptr);
  EXPECT_EQ(kEmptyAssetPayload.size, 0u);
}

using AssetText = AssetTest;

// The file name ends at its first ":", so "camera:profile.json" has no extension and
// "cam.json:1.7778" gives ".json". A leading dot (".hidden") is not an extension, while a trailing
// dot gives ".". Only the last extension counts (".gz").
TEST_F(AssetText, LowerExtension) {
  const struct {
    const char* path;
    const char* extension;
    EFileType type;
  } cases[] = {
      {"C:\\Assets\\Models\\Model.GLB", ".glb", EFileType::Glb},
      {"/data/models/Model.GLB", ".glb", EFileType::Glb},
      {"dir.with.dots/README", "", EFileType::Unknown},
      {"camera:profile.json", "", EFileType::Unknown},
      {"cam.json:1.7778", ".json", EFileType::Json},
      {".hidden", "", EFileType::Unknown},
      {"dir/.hidden", "", EFileType::Unknown},
      {"name.", ".", EFileType::Unknown},
      {"..", "", EFileType::Unknown},
      {"a/b/archive.TaR.Gz", ".gz", EFileType::Unknown},
      {"Photo.JPEG", ".jpeg", EFileType::Jpg},
      {"mixed\\sep/x.Png", ".png", EFileType::Png},
      {"", "", EFileType::Unknown},
      {"noext", "", EFileType::Unknown},
      {"dir/", "", EFileType::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_std(get_lower_extension(c.path)), c.extension) << c.path;
    EXPECT_EQ(file_type_of_path(c.path), c.type) << c.path;
  }
  EXPECT_EQ(to_std(get_lower_extension(nullptr)), "");
  EXPECT_EQ(file_type_of_path(nullptr), EFileType::Unknown);
  // An extension far longer than any in the table still gives Unknown.
  EXPECT_EQ(file_type_of_path("a.ThisExtensionIsLong"), EFileType::Unknown);
}

// Each run gets a unique temporary folder, which is removed at the end.
TEST_F(AssetText, FileSize) {
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_asset_file_size");
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "bytes.bin";
  // The temporary stream closes at the end of the statement, so all 3000 bytes are written before
  // the size is read.
  std::ofstream(file, std::ios::binary) << std::string(3000, 'x');
  const std::filesystem::path empty = dir / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(get_file_size(file.c_str()), 3000u);
  EXPECT_EQ(get_file_size(empty.c_str()), 0u);
  EXPECT_EQ(get_file_size((dir / "missing.bin").c_str()), 0u);
  // A folder is not a regular file, so its size reads as 0.
  EXPECT_EQ(get_file_size(dir.c_str()), 0u);  // a folder is not a file
  EXPECT_EQ(get_file_size(nullptr), 0u);
  EXPECT_EQ(get_file_size(""), 0u);
  std::filesystem::remove_all(dir);
}

// Exactly 16 characters are read the way strtoull reads them, so a "0x" prefix or a leading space
// is accepted. "0x00000000000001" is 16 characters and gives 1.
TEST(AssetHex, U64LengthRules) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"00000000000000FF", 0xFF},
      {"00000000000000ff", 0xFF},
      {"0123456789ABCDEF", 0x0123456789ABCDEFull},
      {"FFFFFFFFFFFFFFFF", ~0ull},
      {"00000000000000FFtail", 0xFF},          // only the first 16 characters count
      {"0123456789ABCDEF0", 0x0123456789ABCDEFull},
      {"000000000000000", 0},                  // 15 characters
      {"", 0},
      {"0000000G00000000", 0},                 // stops early
      {"000000000000000 ", 0},
      {"0x00000000000001", 1},                 // as the C library reads it
      {" 000000000000001", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_hex_u64(c.text, uint32_t(std::strlen(c.text))), c.value) << c.text;
  // Only 15 characters are available, so the result is 0 even though a 16th character follows in
  // memory.
  EXPECT_EQ(parse_hex_u64("00000000000000FF", 15), 0u) << "length counts, not the terminator";
  EXPECT_EQ(parse_hex_u64(nullptr, 16), 0u);
  // The zero byte at position 14 stops the conversion before all 16 characters are read, so the
  // result is 0.
  const char withZero[17] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 0, 'F', 0};
  EXPECT_EQ(parse_hex_u64(withZero, 16), 0u);
}

// "0000001" has only 7 characters and gives 0. "DEADBEEF00" is read from its first 8 characters.
TEST(AssetHex, U32LengthRules) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {{"000000ff", 0xFF},   {"DEADBEEF", 0xDEADBEEF}, {"DEADBEEF00", 0xDEADBEEF}, {"0000001", 0},
               {"1234567Z", 0},      {"", 0},                  {"FFFFFFFF", 0xFFFFFFFF}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_hex_u32(c.text, uint32_t(std::strlen(c.text))), c.value) << c.text;
}

// Derived assets carry 64-bit ids as 16 upper-case digits; they read back exactly.
TEST(AssetHex, RoundTripOfFormattedIds) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = random();
    char text[40];
    // %016llX writes 16 upper-case digits with leading zeros, the width parse_hex_u64 needs.
    std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(v));
    EXPECT_EQ(parse_hex_u64(text, 16), v) << text;
    std::snprintf(text, sizeof(text), "%08X", static_cast<uint32_t>(v));
    EXPECT_EQ(parse_hex_u32(text, 8), static_cast<uint32_t>(v)) << text;
  }
}

// The 99 pushed first must be gone afterwards, which shows the output is emptied before decoding.
std::string decode(const char* text) {
  SystemAllocator heap;
  Vector<uint8_t> out(&heap);
  EXPECT_TRUE(out.push_back(99));  // emptied first
  EXPECT_TRUE(decode_base64(text, uint32_t(std::strlen(text)), out));
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// "QQ" is 12 bits: 010000 010000 gives one byte 01000001 (0x41, "A"), and the last 4 bits are
// dropped. "+/+/" is 62 63 62 63, which gives FB FF BF.
TEST(AssetBase64, Cases) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ==TWFu", "M"},             // decoding ends at the padding
      {"TWFu\nTWFu", "Man"},         // and at white space
      {"SGVsbG8sIFdvcmxkIQ==", "Hello, World!"},
      {"QQ", "A"},                   // leftover bits dropped
      {"Q", ""},
      {"+/+/", std::string("\xFB\xFF\xBF", 3)},
      {"AAAA", std::string(3, '\0')},
      {"TWFu-", "Man"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

// Random bytes encoded by a plain encoder decode back to the same bytes, with and without padding.
TEST(AssetBase64, RoundTrip) {
  // The standard alphabet, indexed by the 6-bit value.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(11);
  for (int n = 0; n < 64; ++n) {
    std::string bytes(size_t(n), '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
      if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
      if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
      // The characters written for the r bytes left: r = 1 gives 2, r = 2 gives 3, and r = 3 gives
      // 5, capped at 4. The rest of each group of 4 is "=" padding.
      const size_t chars = std::min<size_t>(4, (bytes.size() - i) * 4 / 3 + 1);
      // Takes 6-bit groups from bit 18 downward out of the 24-bit value.
      for (size_t k = 0; k < 4; ++k) text += k < chars ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    EXPECT_EQ(decode(text.c_str()), bytes) << text;
  }
}

}  // namespace
}  // namespace qor
