// Tests of the ".cube" and ".smcube" readers: the real files of the shared test data (a 16-cube colour grade,
// a 1D shaper ahead of a tiny 3D table), tables of well-formed and broken texts and chunk files, size caps
// checked before any allocation, and the choice of parser by the file name's exact ending.
#include "assets/lut_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/testing/fake_kinds.h"
#include "assets/testing/lut_files.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::SmcubeBuilder;

// Shared test data holds the real ".cube" files; tests that need files of their own write them
// into the fixture's temporary directory instead.
const std::string kLutDir = std::string(QOR_SHARED_TESTDATA_DIR) + "/luts/";

// Each test gets a fresh, uniquely named temporary directory that SetUp creates and TearDown
// removes, so file names can repeat across tests without clashing.
class LutReaderTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    mDir = testing::unique_test_temp_path("qor_lut_reader");
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    std::filesystem::remove_all(mDir);
    AssetTest::TearDown();
  }
  // LutFile needs an allocator, and the plain tests use the system allocator directly.
  static Allocator* heap() { return memory_globals::get_system_allocator(); }
  // Reads a table's bytes back as 4-byte floats, so it only fits Float32 tables; a 16-cube of
  // three channels has 16*16*16*3*4 = 49152 bytes and gives 12288 floats.
  static std::vector<float> floats_of(const LutFile& file, const LutTable& t) {
    const uint8_t* p = file.table_data(t);
    std::vector<float> out(t.dataBytes / 4);
    // When the table does not lie inside the data, the vector stays zero-filled at the expected
    // length, so the comparison fails instead of reading out of bounds.
    if (p != nullptr) std::memcpy(out.data(), p, out.size() * 4);
    return out;
  }
  std::filesystem::path mDir;
};

// The file's floats are compared exactly against a second, stream-based parse of the same text, so
// any rounding difference in the reader shows up.
TEST_F(LutReaderTest, ColourGradeFileReadsAsSixteenCube) {
  const std::string path = kLutDir + "tinyglade-Cold_Ice.cube";
  LutFile file(heap());
  ASSERT_TRUE(load_lut_file(path.c_str(), file));
  ASSERT_EQ(file.tables.size(), 1u);
  const LutTable& t = file.tables[0];
  EXPECT_EQ(t.dimension, 3u);
  EXPECT_EQ(t.channels, 3u);
  EXPECT_EQ(t.dataType, ELutDataType::Float32);
  EXPECT_EQ(t.sizeX, 16u);
  EXPECT_EQ(t.sizeY, 16u);
  EXPECT_EQ(t.sizeZ, 16u);
  EXPECT_EQ(t.domainMin, float3(0.0f));
  EXPECT_EQ(t.domainMax, float3(1.0f));
  // The rows, read independently: the keyword line, then 4096 rows of three numbers.
  std::ifstream in(path);
  std::string keyword;
  int size = 0;
  in >> keyword >> size;
  std::vector<float> expected;
  // Extraction stops at the first token that is not a number, which also ends the loop at the end
  // of the file.
  for (float v; in >> v;) expected.push_back(v);
  // 16^3 entries of three numbers each is 12288 floats.
  ASSERT_EQ(expected.size(), 16u * 16 * 16 * 3);
  EXPECT_EQ(floats_of(file, t), expected);
}

// The shaper has 3 entries of three floats (9 values) and the cube has 2^3 = 8 entries (24
// values), and they come back in file order.
TEST_F(LutReaderTest, ShaperFileGivesOneDThenThreeD) {
  LutFile file(heap());
  ASSERT_TRUE(load_lut_file((kLutDir + "synthetic/shaper_3d.cube").c_str(), file));
  ASSERT_EQ(file.tables.size(), 2u);
  const LutTable& shaper = file.tables[0];
  const LutTable& cube = file.tables[1];
  EXPECT_EQ(shaper.dimension, 1u);
  EXPECT_EQ(shaper.sizeX, 3u);
  EXPECT_EQ(shaper.sizeY, 1u);
  // The two-number input range gives the same bound on all three axes.
  EXPECT_EQ(shaper.domainMin, float3(0.00123f));
  EXPECT_EQ(shaper.domainMax, float3(0.98765f));
  EXPECT_EQ(floats_of(file, shaper),
            (std::vector<float>{0.12345f, 0.01234f, 0.00123f, 0.23456f, 0.45678f, 0.56789f, 0.98765f, 0.56789f, 0.87654f}));
  EXPECT_EQ(cube.dimension, 3u);
  EXPECT_EQ(cube.sizeX, 2u);
  EXPECT_EQ(cube.domainMin, float3(0.0927061729f));
  EXPECT_EQ(cube.domainMax, float3(1.0196260353f));
  const std::vector<float> rows = floats_of(file, cube);
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0], 0.0f);
  // A value of 2.5 comes through unchanged, so entries outside the domain are not clamped.
  EXPECT_EQ(rows[5], 2.5f);
  EXPECT_EQ(rows[21], 0.7f);
}

// One accepted text: how many tables it should yield, then the dimension, size, domain and first
// three floats of the first table.
struct GoodCube {
  const char* label;
  std::string text;
  uint32_t tables, dimension, size;
  float3 domainMin, domainMax;
  std::vector<float> firstRow;
};

TEST_F(LutReaderTest, WellFormedCubeTexts) {
  // Eight rows of a size-2 3D table, with red changing fastest; substr(6) drops the first row, so
  // a case can put a different first row in its place.
  const std::string rows8 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  const GoodCube cases[] = {
      {"plain", "LUT_3D_SIZE 2\n" + rows8, 1, 3, 2, float3(0.0f), float3(1.0f), {0, 0, 0}},
      {"title, comments, blank lines",
       "# made by hand\nTITLE \"a look\"\n\n# size next\nLUT_3D_SIZE 2\n\n" + rows8, 1, 3, 2, float3(0.0f),
       float3(1.0f), {0, 0, 0}},
      {"domain", "DOMAIN_MIN -1 -2 -3\nDOMAIN_MAX 1 2 4\nLUT_3D_SIZE 2\n" + rows8, 1, 3, 2, float3(-1, -2, -3),
       float3(1, 2, 4), {0, 0, 0}},
      {"CRLF, tabs, plus signs, exponents",
       "LUT_3D_SIZE\t2\r\n+1.5e-1\t-0.25 3E0\r\n1 0 0\r\n0 1 0\r\n1 1 0\r\n0 0 1\r\n1 0 1\r\n0 1 1\r\n1 1 1", 1, 3, 2,
       float3(0.0f), float3(1.0f), {0.15f, -0.25f, 3.0f}},
      {"old Mac line ends and a byte-order mark", "\xEF\xBB\xBFLUT_3D_SIZE 2\r0.5 0.5 0.5\r" + rows8.substr(6), 1, 3,
       2, float3(0.0f), float3(1.0f), {0.5f, 0.5f, 0.5f}},
      {"numbers without a leading digit", "LUT_3D_SIZE 2\n.5 -.25 +.125\n" + rows8.substr(6), 1, 3, 2, float3(0.0f),
       float3(1.0f), {0.5f, -0.25f, 0.125f}},
      {"1D only", "LUT_1D_SIZE 4\n0 0 0\n0.3 0.3 0.3\n0.6 0.6 0.6\n1 1 1\n", 1, 1, 4, float3(0.0f), float3(1.0f),
       {0, 0, 0}},
      {"no table at all", "# nothing here\nTITLE \"empty\"\n", 0, 0, 0, float3(0.0f), float3(1.0f), {}},
      {"empty text", "", 0, 0, 0, float3(0.0f), float3(1.0f), {}},
  };
  for (const GoodCube& c : cases) {
    CapturingLogger log;
    LutFile file(heap());
    ASSERT_TRUE(read_cube_lut(c.text.data(), c.text.size(), file)) << c.label;
    EXPECT_TRUE(log.messages.empty()) << c.label;
    ASSERT_EQ(file.tables.size(), c.tables) << c.label;
    // Texts without tables are checked only for success and silence.
    if (c.tables == 0) continue;
    const LutTable& t = file.tables[0];
    EXPECT_EQ(t.dimension, c.dimension) << c.label;
    EXPECT_EQ(t.sizeX, c.size) << c.label;
    // A 3D size of 2 gives 2*2*2 = 8 entries, and a 1D size of 4 gives 4.
    EXPECT_EQ(t.entry_count(), c.dimension == 3 ? uint64_t(c.size) * c.size * c.size : c.size) << c.label;
    EXPECT_EQ(t.domainMin, c.domainMin) << c.label;
    EXPECT_EQ(t.domainMax, c.domainMax) << c.label;
    const std::vector<float> rows = floats_of(file, t);
    // Three floats per entry, so a size-2 cube must yield 24.
    ASSERT_EQ(rows.size(), t.entry_count() * 3) << c.label;
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 3), c.firstRow) << c.label;
  }
}

// A refused text together with the exact warning it must log; the warning also labels the failing
// case.
struct BadCube {
  std::string text;
  const char* warning;
};

TEST_F(LutReaderTest, BrokenCubeTextsAreRefused) {
  const std::string rows8 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  const BadCube cases[] = {
      {"LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n" + rows8, "Cube LUT line 2: keyword given twice"},
      {"LUT_3D_SIZE 2\nLUT_4D_SIZE 2\n" + rows8, "Cube LUT line 2: unknown keyword"},
      {"lut_3d_size 2\n" + rows8, "Cube LUT line 1: unknown keyword"},
      {"LUT_3D_SIZE 1\n0 0 0\n", "Cube LUT line 1: LUT_3D_SIZE out of range (2 to 256)"},
      {"LUT_3D_SIZE 257\n" + rows8, "Cube LUT line 1: LUT_3D_SIZE out of range (2 to 256)"},
      {"LUT_3D_SIZE 18446744073709551617\n" + rows8, "Cube LUT line 1: LUT_3D_SIZE needs one integer"},
      {"LUT_3D_SIZE -2\n" + rows8, "Cube LUT line 1: LUT_3D_SIZE needs one integer"},
      {"LUT_3D_SIZE 2 2\n" + rows8, "Cube LUT line 1: LUT_3D_SIZE needs one integer"},
      {"LUT_1D_SIZE 65537\n" + rows8, "Cube LUT line 1: LUT_1D_SIZE out of range (2 to 65536)"},
      {"LUT_3D_SIZE 256\n" + rows8, "Cube LUT line 2: the file is shorter than its tables"},
      {"LUT_3D_SIZE 2\n" + rows8.substr(6), "Cube LUT line 8: fewer rows than the declared sizes"},
      {"LUT_3D_SIZE 2\n" + rows8 + "1 1 1\n", "Cube LUT line 10: more rows than the declared sizes"},
      {"LUT_3D_SIZE 2\n0 0\n" + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n0 0 0 0\n" + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n0 0 1e39\n" + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n-0 0 0x1\n" + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n0 0 0\n0 inf 0\n" + rows8.substr(12), "Cube LUT line 3: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n0 0 0\n0 0 nan\n" + rows8.substr(12), "Cube LUT line 3: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n0 0 0 # trailing note\n" + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
      {"LUT_3D_SIZE 2\n" + rows8.substr(0, 12) + "TITLE \"late\"\n" + rows8.substr(12),
       "Cube LUT line 4: keyword after the table rows"},
      {rows8, "Cube LUT line 1: table rows without LUT_1D_SIZE or LUT_3D_SIZE"},
      {"DOMAIN_MIN 0 0 1\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n" + rows8, "Cube LUT line 4: DOMAIN_MIN must lie below DOMAIN_MAX"},
      {"DOMAIN_MIN 0 0\nLUT_3D_SIZE 2\n" + rows8, "Cube LUT line 1: DOMAIN_MIN needs three numbers"},
      {"LUT_3D_INPUT_RANGE 1 0\nLUT_3D_SIZE 2\n" + rows8, "Cube LUT line 1: an input range must grow"},
      {std::string("LUT_3D_SIZE 2\n0 0 \0\n", 21) + rows8.substr(6), "Cube LUT line 2: a row needs three finite numbers"},
  };
  for (const BadCube& c : cases) {
    CapturingLogger log;
    LutFile file(heap());
    EXPECT_FALSE(read_cube_lut(c.text.data(), c.text.size(), file)) << c.warning;
    // A capacity of zero shows that nothing was allocated, not merely that it was freed again.
    EXPECT_TRUE(file.tables.empty()) << c.warning;
    EXPECT_EQ(file.data.capacity(), 0u) << c.warning;
    ASSERT_EQ(log.messages.size(), 1u) << c.warning;
    EXPECT_EQ(log.messages[0].text, c.warning);
    EXPECT_EQ(log.messages[0].level, ELogLevel::Warning);
    EXPECT_EQ(log.messages[0].tag, "LUT");
  }
}

// Forwards to the system allocator and remembers the largest block asked for.
class LargestRequestAllocator : public Allocator {
 public:
  // Records the largest size asked for through allocate or reallocate and forwards the request, so
  // a test can see whether any block was requested at all.
  void* allocate(uint64_t size, uint32_t alignment) override {
    largest = size > largest ? size : largest;
    return heap()->allocate(size, alignment);
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    largest = size > largest ? size : largest;
    return heap()->reallocate(pointer, size, alignment);
  }
  void deallocate(void* pointer) override { heap()->deallocate(pointer); }
  uint64_t allocation_size(void* pointer) override { return heap()->allocation_size(pointer); }
  uint64_t largest = 0;

 private:
  static Allocator* heap() { return memory_globals::get_system_allocator(); }
};

// Both readers write into one LutFile backed by the counting allocator; a largest request of zero
// means neither refusal asked for a block of any size.
TEST_F(LutReaderTest, DeclaredSizesAreCheckedBeforeAllocating) {
  // Tables declared far larger than the bytes that follow are refused without their block being asked for.
  const std::string cube = "LUT_3D_SIZE 256\n0 0 0\n";
  // The declared sizes call for 256^3 entries of four 4-byte floats, which is 2^28 bytes.
  const std::vector<uint8_t> smcube = SmcubeBuilder().table(4, 3, 0, 256, 256, 256, {}, -(int64_t(1) << 28)).bytes();
  LargestRequestAllocator counting;
  CapturingLogger log;
  {
    LutFile file(&counting);
    EXPECT_FALSE(read_cube_lut(cube.data(), cube.size(), file));
    EXPECT_FALSE(read_smcube_lut(smcube.data(), smcube.size(), file));
  }
  EXPECT_EQ(counting.largest, 0u);
  // One warning per refused file.
  EXPECT_EQ(log.messages.size(), 2u);
}

// One accepted chunk file and what its first table must say.
struct GoodSmcube {
  const char* label;
  std::vector<uint8_t> bytes;
  uint32_t tables;
  ELutDataType type;
  uint32_t channels, dimension, x, y, z;
  float3 domainMin, domainMax;
};

TEST_F(LutReaderTest, WellFormedSmcubeFiles) {
  // Twenty-four floats are the 8 entries of three channels of a 2x2x2 table.
  const std::vector<float> eight(24, 0.5f);
  const GoodSmcube cases[] = {
      {"float 3D", SmcubeBuilder().table(3, 3, 0, 2, 2, 2, eight).bytes(), 1, ELutDataType::Float32, 3, 3, 2, 2, 2,
       float3(0.0f), float3(1.0f)},
      {"half 3D", SmcubeBuilder().table(3, 3, 1, 2, 3, 4, {}).bytes(), 1, ELutDataType::Float16, 3, 3, 2, 3, 4,
       float3(0.0f), float3(1.0f)},
      {"four channels", SmcubeBuilder().table(4, 3, 0, 2, 2, 2, {}).bytes(), 1, ELutDataType::Float32, 4, 3, 2, 2, 2,
       float3(0.0f), float3(1.0f)},
      {"1D", SmcubeBuilder().table(3, 1, 0, 1024, 1, 1, {}).bytes(), 1, ELutDataType::Float32, 3, 1, 1024, 1, 1,
       float3(0.0f), float3(1.0f)},
      {"title, comment, domain, unknown chunk",
       SmcubeBuilder().chunk("Titl", {'a', 'b'}).chunk("Comm", {}).chunk("Xtra", {1, 2, 3})
           .domain(-1, -1, -1, 2, 2, 2).table(3, 3, 0, 2, 2, 2, eight).bytes(),
       1, ELutDataType::Float32, 3, 3, 2, 2, 2, float3(-1.0f), float3(2.0f)},
      {"shaper then cube", SmcubeBuilder().table(3, 1, 0, 4, 1, 1, {}).table(3, 3, 0, 2, 2, 2, eight).bytes(), 2,
       ELutDataType::Float32, 3, 1, 4, 1, 1, float3(0.0f), float3(1.0f)},
      {"magic only", SmcubeBuilder().bytes(), 0, ELutDataType::Float32, 0, 0, 0, 0, 0, float3(0.0f), float3(1.0f)},
  };
  for (const GoodSmcube& c : cases) {
    CapturingLogger log;
    LutFile file(heap());
    ASSERT_TRUE(read_smcube_lut(c.bytes.data(), c.bytes.size(), file)) << c.label;
    EXPECT_TRUE(log.messages.empty()) << c.label;
    ASSERT_EQ(file.tables.size(), c.tables) << c.label;
    if (c.tables == 0) continue;
    const LutTable& t = file.tables[0];
    EXPECT_EQ(t.dataType, c.type) << c.label;
    EXPECT_EQ(t.channels, c.channels) << c.label;
    EXPECT_EQ(t.dimension, c.dimension) << c.label;
    EXPECT_EQ(t.sizeX, c.x) << c.label;
    EXPECT_EQ(t.sizeY, c.y) << c.label;
    EXPECT_EQ(t.sizeZ, c.z) << c.label;
    EXPECT_EQ(t.domainMin, c.domainMin) << c.label;
    EXPECT_EQ(t.domainMax, c.domainMax) << c.label;
    // The byte count follows from sizes, channels and element size; for example, the half 3D case
    // gives 2*3*4 entries * 3 * 2 = 144 bytes.
    EXPECT_EQ(t.dataBytes, t.entry_count() * t.channels * (t.dataType == ELutDataType::Float32 ? 4 : 2)) << c.label;
    ASSERT_NE(file.table_data(t), nullptr) << c.label;
  }
  // Entries are the file's bytes, in order.
  std::vector<float> ramp(24);
  // The ramp runs 0, 0.25, …, 5.75, so any reordering or offset in the copied entries changes the
  // comparison.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) * 0.25f;
  const std::vector<uint8_t> bytes = SmcubeBuilder().table(3, 3, 0, 2, 2, 2, ramp).bytes();
  LutFile file(heap());
  ASSERT_TRUE(read_smcube_lut(bytes.data(), bytes.size(), file));
  EXPECT_EQ(floats_of(file, file.tables[0]), ramp);
}

struct BadSmcube {
  std::vector<uint8_t> bytes;
  const char* warning;
};

TEST_F(LutReaderTest, BrokenSmcubeFilesAreRefused) {
  // A chunk size with all 64 bits set must be refused as running past the end, not wrap around
  // when added to the chunk's position.
  std::vector<uint8_t> huge = SmcubeBuilder().bytes();
  huge.insert(huge.end(), {'L', 'u', 't', 'D'});
  for (int i = 0; i < 8; ++i) huge.push_back(0xFF);  // a size of 2^64 - 1
  SmcubeBuilder tooMany;
  for (uint32_t i = 0; i <= kMaxLutTables; ++i) tooMany.table(3, 1, 0, 2, 1, 1, {});  // 60 bytes each
  // With the 4-byte magic followed by 16 accepted tables of 60 bytes, the seventeenth table's
  // chunk starts at 4 + 16*60 = 964, which is where the refusal is reported.
  const BadSmcube cases[] = {
      {{'S', 'M', 'L'}, "smcube LUT at byte 0: no \"SML1\" magic"},
      {{'S', 'M', 'L', '2', 0, 0}, "smcube LUT at byte 0: no \"SML1\" magic"},
      {SmcubeBuilder().raw({'L', 'u', 't', 'D', 0, 0}).bytes(), "smcube LUT at byte 4: chunk header cut short"},
      {SmcubeBuilder().chunk("Titl", {'a'}, 2).bytes(), "smcube LUT at byte 4: chunk runs past the end of the file"},
      {huge, "smcube LUT at byte 4: chunk runs past the end of the file"},
      {SmcubeBuilder().chunk("LutD", {3, 0, 0, 0}).bytes(), "smcube LUT at byte 4: table chunk shorter than its header"},
      {SmcubeBuilder().table(2, 3, 0, 2, 2, 2, {}).bytes(), "smcube LUT at byte 4: channel count is neither 3 nor 4"},
      {SmcubeBuilder().table(3, 2, 0, 2, 2, 2, {}).bytes(), "smcube LUT at byte 4: dimension is neither 1 nor 3"},
      {SmcubeBuilder().table(3, 3, 7, 2, 2, 2, {}).bytes(), "smcube LUT at byte 4: unknown data type"},
      {SmcubeBuilder().table(3, 3, 0, 2, 0, 2, {}).bytes(), "smcube LUT at byte 4: 3D table size out of range (1 to 256)"},
      {SmcubeBuilder().table(3, 3, 0, 257, 1, 1, {}).bytes(), "smcube LUT at byte 4: 3D table size out of range (1 to 256)"},
      {SmcubeBuilder().table(3, 1, 0, 4, 2, 1, {}).bytes(),
       "smcube LUT at byte 4: 1D table size out of range (1 to 65536, other axes 1)"},
      {SmcubeBuilder().table(3, 3, 0, 2, 2, 2, {}, -1).bytes(), "smcube LUT at byte 4: table data size differs from its sizes"},
      {SmcubeBuilder().table(3, 3, 0, 2, 2, 2, {}, 4).bytes(), "smcube LUT at byte 4: table data size differs from its sizes"},
      // The largest table (256^3 entries of four floats, 2^28 bytes) declared over 16 bytes of data.
      {SmcubeBuilder().table(4, 3, 0, 256, 256, 256, {}, 16 - (int64_t(1) << 28)).bytes(),
       "smcube LUT at byte 4: table data size differs from its sizes"},
      {SmcubeBuilder().chunk("Domn", {0, 0, 0, 0}).bytes(), "smcube LUT at byte 4: domain chunk is not six floats"},
      {SmcubeBuilder().domain(0, 0, 0, 1, 0, 1).bytes(), "smcube LUT at byte 4: domain minimum must lie below its maximum"},
      {tooMany.bytes(), "smcube LUT at byte 964: too many tables"},
  };
  // Each refusal must leave no tables, no allocated data and exactly one warning under "LUT".
  for (const BadSmcube& c : cases) {
    CapturingLogger log;
    LutFile file(heap());
    EXPECT_FALSE(read_smcube_lut(c.bytes.data(), c.bytes.size(), file)) << c.warning;
    EXPECT_TRUE(file.tables.empty()) << c.warning;
    EXPECT_EQ(file.data.capacity(), 0u) << c.warning;
    ASSERT_EQ(log.messages.size(), 1u) << c.warning;
    EXPECT_EQ(log.messages[0].text, c.warning);
    EXPECT_EQ(log.messages[0].tag, "LUT");
  }
}

// Each name is paired with either the text or the binary content; "g.smcube" holds text and
// "h.cube" holds binary bytes, so a name ending that matches is not enough if the content does not
// fit the parser it picks.
TEST_F(LutReaderTest, ParserChosenByExactLowerCaseEnding) {
  const std::string cube = testing::identity_cube_text(2);
  const std::vector<uint8_t> smcube = SmcubeBuilder().table(3, 3, 0, 2, 2, 2, {}).bytes();
  struct Case { std::string file; bool cubeText; bool loads; };
  const Case cases[] = {
      {"a.cube", true, true},       {"b.smcube", false, true},    {"c.CUBE", true, false},
      {"d.Cube", true, false},      {"e.SMCUBE", false, false},   {"f.cube.txt", true, false},
      {"g.smcube", true, false},    {"h.cube", false, false},     {"cube", true, false},
  };
  for (const Case& c : cases) {
    const std::string path = c.cubeText ? testing::write_test_file(mDir, c.file, cube)
                                        : testing::write_test_file(mDir, c.file, smcube);
    CapturingLogger log;
    LutFile file(heap());
    EXPECT_EQ(load_lut_file(path.c_str(), file), c.loads) << c.file;
    EXPECT_EQ(file.tables.size(), c.loads ? 1u : 0u) << c.file;
    // A file that loads logs nothing, and every refusal, including one caused by the name, logs at
    // least one message.
    EXPECT_EQ(log.messages.empty(), c.loads) << c.file;
  }
  CapturingLogger log;
  LutFile file(heap());
  EXPECT_FALSE(load_lut_file((mDir / "missing.cube").c_str(), file));
  // A missing file is reported with its full path.
  EXPECT_TRUE(log.saw("Failed to read LUT file: " + (mDir / "missing.cube").string()));
  // A null path is refused.
  EXPECT_FALSE(load_lut_file(nullptr, file));
}

}  // namespace
}  // namespace qor
