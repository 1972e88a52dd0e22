// PLY splat import: files from an independent writer (plyfile, through the project's Python) in the three
// formats compared value by value with the documented conversions; the coefficient count rule; the single
// conversion cases; refused inputs (plain meshes, missing properties, malformed or truncated data).
#include "assets/splat_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assets/testing/fake_kinds.h"
#include "assets/testing/splat_test_files.h"
#include "core/axis_convention.h"
#include "core/half_float.h"
#include "core/quaternion.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::PlyColumn;

// The same text that fail_ply in the importer logs on every refused import, so a test can check a
// failure by finding it in the captured log.
constexpr const char* kMissing = "The ply importer didn't found all the expected data.";

class SplatPlyTest : public testing::EngineTest {
 protected:
  // Hands the whole string to the importer; the length is narrowed to uint32_t, the importer's
  // size type.
  bool load(const std::string& bytes, GaussianSplatAsset& out) {
    return import_ply_splats(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  }
};

// The splat the documented conversions give for one row of file values (fixed properties, then rest).
GaussianSplat expected_splat(const float* v, uint32_t restCount) {
  // The same rule as coefficients_per_channel: 45 rest values give 15 per channel, 24 to 44 give
  // 8, 9 to 23 give 3, fewer give 0.
  const uint32_t k = restCount >= 45 ? 15 : restCount >= 24 ? 8 : restCount >= 9 ? 3 : 0;
  // Starts from the default splat, so entries past k stay zero and instanceIndex stays 0, as in
  // the importer's output.
  GaussianSplat s;
  s.position = float3_z_up_to_y_up_a({v[0], v[1], v[2]});
  // The quaternion takes (x, y, z, w), so rot_1..rot_3 become the vector part and rot_0 the scalar
  // part. A zero-length rotation skips normalising and stays all zero.
  quaternion q{v[4], v[5], v[6], v[3]};
  if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 0) q = normalize(q);
  s.rotation = quaternion_z_up_to_y_up_a(q);
  s.scale = float3_z_up_to_y_up_a({std::fabs(std::exp(v[7])), std::fabs(std::exp(v[8])), std::fabs(std::exp(v[9]))});
  for (int c = 0; c < 3; ++c) s.sh[0][c] = float_to_half(v[10 + c]);
  // Rest values are stored as k red, then k green, then k blue. Entry i + 1 of channel c is at
  // v[14 + c * k + i]; with k = 3, green entry 2 is v[18].
  for (uint32_t i = 0; i < k; ++i)
    for (uint32_t c = 0; c < 3; ++c) s.sh[i + 1][c] = float_to_half(v[14 + c * k + i]);
  // Logistic opacity: a file value of 0 gives exactly 0.5.
  s.opacity = 1.0f / (1.0f + std::exp(-v[13]));
  return s;
}

void expect_same_splat(const GaussianSplat& a, const GaussianSplat& b, uint32_t row) {
  // Compares all 144 bytes. The layout asserts leave no padding between the fields, so this is a
  // bitwise check of every field. The expected splat must therefore use the same float operations
  // as the importer.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(GaussianSplat)), 0)
      << "row " << row << ": position (" << a.position.x << ", " << a.position.y << ", " << a.position.z
      << ") vs (" << b.position.x << ", " << b.position.y << ", " << b.position.z << "), opacity " << a.opacity
      << " vs " << b.opacity;
}

// Runs the plyfile writer of assets/testing on raw values; true when it wrote the file.
bool write_with_plyfile(const std::vector<float>& values, const std::string& path, const std::string& format,
                        uint32_t restCount, const std::string& positionType) {
  // The raw row values go to a scratch file next to the target, which is removed once the writer
  // has run.
  const std::string raw = path + ".f32";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                               static_cast<std::streamsize>(values.size() * sizeof(float)));
  // Both the interpreter and script paths are quoted. The script takes the raw file, the output
  // path, the format, the rest count and the position type.
  const std::string command = std::string("\"") + QOR_TEST_PYTHON + "\" \"" + QOR_ASSETS_TESTING_DIR +
                              "/write_splat_ply.py\" \"" + raw + "\" \"" + path + "\" " + format + " " +
                              std::to_string(restCount) + " " + positionType;
  // Only exit status 0 counts as a written file.
  const int status = std::system(command.c_str());
  std::filesystem::remove(raw);
  return status == 0;
}

TEST_F(SplatPlyTest, FilesOfAnIndependentWriterLoadAsWritten) {
  struct Case {
    const char* format;
    uint32_t restCount;
    const char* positionType;
  };
  const Case cases[] = {
      {"ascii", 45, "f4"},
      {"binary_little_endian", 45, "f4"},
      {"binary_big_endian", 45, "f4"},
      {"binary_little_endian", 24, "f8"},
      {"binary_big_endian", 9, "f8"},
      {"ascii", 0, "f8"},
  };
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> any(-3.0f, 3.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " rest " + std::to_string(c.restCount) + " " + c.positionType);
    // Each row has the 14 fixed columns plus restCount rest values, and there are 37 rows per
    // case.
    const uint32_t columns = 14 + c.restCount, count = 37;
    std::vector<float> values(columns * count);
    for (float& v : values) v = any(rng);
    // Indices 3 to 6 are rot_0..rot_3 of row 0, so every case also covers the zero-length rotation
    // path.
    values[3] = values[4] = values[5] = values[6] = 0.0f;  // one zero rotation
    const std::string stem = std::string("qor_splats_") + c.format + std::to_string(c.restCount);
    const std::string path = testing::unique_temp_path(stem).string() + ".ply";
    ASSERT_TRUE(write_with_plyfile(values, path, c.format, c.restCount, c.positionType)) << "plyfile writer failed";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);

    GaussianSplatAsset asset(heap());
    ASSERT_TRUE(load(bytes, asset));
    ASSERT_EQ(asset.mSplats.size(), count);
    // Row r's values start at r * columns in the flat array handed to the writer.
    for (uint32_t r = 0; r < count; ++r) expect_same_splat(asset.mSplats[r], expected_splat(&values[r * columns], c.restCount), r);
  }
}

TEST_F(SplatPlyTest, CoefficientCountFollowsTheFirstMissingRestProperty) {
  struct Case {
    std::vector<uint32_t> rest;  // f_rest_ numbers present
    uint32_t perChannel;
  };
  auto range = [](uint32_t n) {
    std::vector<uint32_t> r(n);
    for (uint32_t i = 0; i < n; ++i) r[i] = i;
    return r;
  };
  // Numbers 0 to 10, then 12: counting stops at the missing 11, and 11 present values give 3 per
  // channel.
  std::vector<uint32_t> gap = range(11);
  gap.push_back(12);
  // Pairs sit on both sides of each threshold: 45/44, 24/23 and 9/8. So 44 rest values drop to 8
  // per channel and rest values 24 to 43 are ignored.
  const Case cases[] = {{range(45), 15}, {range(44), 8}, {range(24), 8}, {range(23), 3},
                        {range(9), 3},   {range(8), 0},  {range(0), 0},  {gap, 3}};
  for (const Case& c : cases) {
    std::vector<PlyColumn> columns = testing::splat_columns(0);
    for (uint32_t i : c.rest) columns.push_back({"f_rest_" + std::to_string(i), "float"});
    std::vector<double> row(columns.size(), 0.0);
    // Column i holds 1 + i, so rest value j (column 14 + j) is 15 + j. These are small integers
    // that half floats hold exactly.
    for (size_t i = 14; i < columns.size(); ++i) row[i] = 1.0 + static_cast<double>(i);  // every coefficient non-zero
    GaussianSplatAsset asset(heap());
    ASSERT_TRUE(load(testing::ply_file("binary_little_endian", columns, {row}), asset));
    ASSERT_EQ(asset.mSplats.size(), 1u);
    const GaussianSplat& s = asset.mSplats[0];
    const uint32_t k = c.perChannel;
    SCOPED_TRACE("rest properties " + std::to_string(c.rest.size()));
    for (uint32_t e = 1; e < 16; ++e)
      for (uint32_t ch = 0; ch < 3; ++ch) {
        // Entry e of channel ch reads rest value ch * k + e - 1. For k = 3, e = 2, ch = 1 that is
        // rest 4, so 19. Entries past k must be zero.
        const float expected = e <= k ? 1.0f + 14.0f + static_cast<float>(ch * k + e - 1) : 0.0f;
        EXPECT_EQ(half_to_float(s.sh[e][ch]), expected) << "entry " << e << " channel " << ch;
      }
  }
}

TEST_F(SplatPlyTest, SingleValueConversions) {
  // x y z rot_0..3 scale_0..2 f_dc_0..2 opacity
  struct Case {
    std::vector<double> row;
    float3 position;
    quaternion rotation;
    float3 scale;
    float opacity;
  };
  // The first case shows the z-up to y-up mapping (1, 2, 3) to (2, 3, 1), an all-zero rotation
  // left as is, and exp(0) giving scale 1. The second case shows rot_0 = 1 becoming the identity
  // with w last.
  const Case cases[] = {
      {{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 3, 1}, {0, 0, 0, 0}, {1, 1, 1}, 0.5f},
      {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}, 0.5f},
      // rot (w, x, y, z) = (0, 2, 0, 0): normalised (1, 0, 0, 0), then (x, y, z) -> (y, z, x)
      {{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 1, 0}, {1, 1, 1}, 0.5f},
  };
  for (const Case& c : cases) {
    GaussianSplatAsset asset(heap());
    ASSERT_TRUE(load(testing::ply_file("ascii", testing::splat_columns(0), {c.row}), asset));
    const GaussianSplat& s = asset.mSplats[0];
    EXPECT_EQ(s.position, c.position);
    EXPECT_EQ(s.rotation, c.rotation);
    EXPECT_EQ(s.scale, c.scale);
    EXPECT_EQ(s.opacity, c.opacity);
    EXPECT_EQ(s.instanceIndex, 0u);
  }
}

// With no rows the array is never reallocated, because 0 does not exceed the capacity. The import
// still succeeds, with an empty array.
TEST_F(SplatPlyTest, ZeroVerticesLoadEmpty) {
  GaussianSplatAsset asset(heap());
  EXPECT_TRUE(load(testing::ply_file("binary_little_endian", testing::splat_columns(9), {}), asset));
  EXPECT_EQ(asset.mSplats.size(), 0u);
}

TEST_F(SplatPlyTest, PropertiesOfEveryScalarTypeAreConverted) {
  // Every value used (at most 100) fits in each listed type, signed char included. Each type is
  // checked in all three formats.
  for (const char* type : {"char", "uchar", "short", "ushort", "int", "uint", "float", "double", "int8", "uint16"}) {
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
      GaussianSplatAsset asset(heap());
      std::vector<double> row(14, 0.0);
      // Columns 0 to 2 are x, y, z and column 10 is f_dc_0. The position comes back as (y, z, x) =
      // (100, 3, 7).
      row[0] = 7, row[1] = 100, row[2] = 3, row[10] = 2;
      ASSERT_TRUE(load(testing::ply_file(format, testing::splat_columns(0, type), {row}), asset)) << type << " " << format;
      EXPECT_EQ(asset.mSplats[0].position, (float3{100, 3, 7})) << type << " " << format;
      EXPECT_EQ(half_to_float(asset.mSplats[0].sh[0][0]), 2.0f) << type << " " << format;
    }
  }
}

TEST_F(SplatPlyTest, RefusedInputsFailWithTheWarning) {
  std::vector<PlyColumn> noOpacity = testing::splat_columns(0);
  // Drops the last fixed column, opacity, which is why that case's row has 13 values.
  noOpacity.pop_back();
  const std::string good = testing::ply_file("binary_little_endian", testing::splat_columns(0), {std::vector<double>(14, 0.5)});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // "count beyond data" stays under 2^32, so it passes the count limit and has to be refused when
  // the rows are located against the three data bytes. UINT64_MAX fails before that.
  const Case cases[] = {
      {"no opacity", testing::ply_file("ascii", noOpacity, {std::vector<double>(13, 0.0)})},
      {"empty", ""},
      {"not a ply", "hello world\n"},
      {"no end of header", "ply\nformat ascii 1.0\nelement vertex 1\n"},
      {"unknown type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n"},
      {"no vertex element", "ply\nformat ascii 1.0\nelement face 0\nend_header\n"},
      {"truncated binary", good.substr(0, good.size() - 1)},
      {"count beyond data", testing::ply_header("binary_little_endian", 4000000000ull, testing::splat_columns(45)) + "abc"},
      {"count beyond 64 bits", testing::ply_header("binary_little_endian", UINT64_MAX, testing::splat_columns(0))},
      {"ascii count beyond data", testing::ply_header("ascii", 1000000, testing::splat_columns(0)) + "1 2 3\n"},
      {"ascii malformed number", testing::ply_header("ascii", 1, testing::splat_columns(0)) + "1 2 x 4 5 6 7 8 9 10 11 12 13 14\n"},
      {"ascii value out of range", testing::ply_header("ascii", 1, testing::splat_columns(0, "uchar")) + "1 2 3 4 5 6 7 8 9 10 11 12 13 256\n"},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    GaussianSplatAsset asset(heap());
    EXPECT_FALSE(load(c.bytes, asset)) << c.what;
    EXPECT_EQ(asset.mSplats.size(), 0u) << c.what;
    // Each refusal, whatever its cause, must end in the common warning, and must leave mSplats
    // empty.
    EXPECT_TRUE(log.saw(kMissing)) << c.what;
  }
}

TEST_F(SplatPlyTest, PlainMeshFilesAreRefused) {
  const std::filesystem::path folder = std::filesystem::path(QOR_SHARED_TESTDATA_DIR) / "ply";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  uint32_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    CapturingLogger log;
    GaussianSplatAsset asset(heap());
    EXPECT_FALSE(load(bytes, asset)) << entry.path();
    EXPECT_TRUE(log.saw(kMissing)) << entry.path();
    ++files;
  }
  // At least four files must be found, so an empty or wrong folder cannot pass the test.
  EXPECT_GE(files, 4u);
}

// The gaussian_field kind through the asset database.
class GaussianFieldKindTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    // The kind is registered before any request in the test body uses it.
    register_gaussian_field_kind();
    mRoot = testing::unique_temp_path("qor_fields");
    std::filesystem::create_directories(mRoot);
  }
  void TearDown() override {
    // Removes the scratch folder before the base teardown runs.
    std::filesystem::remove_all(mRoot);
    AssetTest::TearDown();
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (mRoot / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path mRoot;
};

TEST_F(GaussianFieldKindTest, FieldsLoadUnloadAndRelease) {
  testing::SpzSplatBytes spz;
  spz.alpha = 255;
  std::vector<double> row(14, 0.0);
  row[0] = 1, row[1] = 2, row[2] = 3;
  std::vector<double> rest9 = row;
  rest9.resize(14 + 9, 0.25);
  struct Case {
    std::string path;
    uint32_t splats;
    float firstX;
  };
  // The upper-case name checks that ".PLY" is still read as a PLY file. For both PLY cases x = 1,
  // y = 2, z = 3, so the converted x is 2.
  const Case cases[] = {
      {file("field.ply", testing::ply_file("binary_big_endian", testing::splat_columns(9), {rest9, rest9})), 2, 2.0f},
      {file("FIELD_UPPER.PLY", testing::ply_file("ascii", testing::splat_columns(0), {row})), 1, 2.0f},
      {file("field.spz", testing::gzip_bytes(testing::spz_stream({spz, spz, spz}, 3, 1, 12))), 3, 0.0f},
  };
  for (const Case& c : cases) {
    const AssetId id = request(c.path.c_str(), EAssetType::GaussianField, true);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.path;
    const AssetPayload* payload = db().get_asset_payload(id);
    ASSERT_EQ(payload->size, kGaussianSplatPayloadSize);
    const auto* field = static_cast<const GaussianSplatAsset*>(payload->data);
    ASSERT_EQ(field->mSplats.size(), c.splats) << c.path;
    EXPECT_EQ(field->mSplats[0].position.x, c.firstX) << c.path;
    EXPECT_EQ(field->mAllocator, db().mAllocator);
    // Unloading frees the field and returns the asset to Created with an empty payload. A later
    // load reads the file again, and release takes the asset to Empty.
    EXPECT_EQ(db().unload_asset(id, true).status, EAssetStatus::Created);
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
    EXPECT_EQ(db().load_asset(id).status, EAssetStatus::Ready) << "loads again after an unload";
    EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Empty);
  }
}

TEST_F(GaussianFieldKindTest, FailedLoadsHoldNothing) {
  const std::string goodPly = testing::ply_file("ascii", testing::splat_columns(0), {std::vector<double>(14, 0.0)});
  struct Case {
    std::string path;
    EAssetResult result;
    std::vector<std::string> messages;
  };
  const std::string missing = (mRoot / "missing.ply").string();
  const std::string text = file("field.txt", goodPly);
  const std::string badPly = file("bad.ply", "ply\nformat ascii 1.0\nend_header\n");
  const std::string badSpz = file("bad.spz", "not gzip at all");
  const std::string empty = file("empty.spz", "");
  // A missing file fails in the read step with UriNotFound. Each other case fails in the load step
  // with InvalidData and leaves the payload empty.
  const Case cases[] = {
      {missing, EAssetResult::UriNotFound, {}},
      {empty, EAssetResult::InvalidData, {}},
      {text, EAssetResult::InvalidData,
       {"Unsupported gaussian splat format for: " + text, "Failed to parse gaussian splat from buffer: " + text}},
      {badPly, EAssetResult::InvalidData, {kMissing, "Failed to parse gaussian splat from buffer: " + badPly}},
      {badSpz, EAssetResult::InvalidData, {"Failed to decompress gzip data.", "Failed to parse gaussian splat from buffer: " + badSpz}},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    const AssetId id = request(c.path.c_str(), EAssetType::GaussianField, true);
    const AssetInfo* info = db().get_asset_info(id);
    EXPECT_EQ(info->status, EAssetStatus::Failed) << c.path;
    EXPECT_EQ(info->result, c.result) << c.path;
    EXPECT_EQ(info->payload.data, nullptr) << c.path;
    for (const std::string& m : c.messages) EXPECT_TRUE(log.saw(m)) << c.path << ": " << m;
    db().release_asset(id, true);
  }
}

TEST_F(GaussianFieldKindTest, LoadStepRefusesAnEmptyPayload) {
  CapturingLogger log;
  AssetInfo info;
  // A default AssetInfo has no payload, so the load step must refuse it before looking at the file
  // type.
  info.fileType = EFileType::Ply;
  EXPECT_EQ(load_gaussian_field("x.ply", &info, 0, 0), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("No file content buffer for gaussian field: x.ply"));
  // Status Created takes the unload's not-loaded branch, which only checks that the payload is
  // empty. The single logged message is therefore the load step's error.
  info.status = EAssetStatus::Created;
  EXPECT_EQ(unload_gaussian_field("x.ply", &info), EAssetResult::Success);
  EXPECT_TRUE(log.messages.size() == 1u) << "an empty payload of an unloaded field is no error";
}

}  // namespace
}  // namespace qor
