// Captured datasets: loading folders through the asset database (members, frames, matrices in their column
// order, lenient skipping of mistyped values), the failures of the two steps, and the writers (round trip,
// refused folders and numbers, an earlier file left intact).
#include "assets/captured_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "assets/testing/fake_kinds.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;

// Each test gets the captured_dataset kind registered and a fresh temporary root, emptied before
// use and removed afterwards, so no folder from another run is seen.
class CapturedDatasetTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    register_captured_dataset_kind();
    mRoot = testing::unique_temp_path("qor_datasets");
    fs::remove_all(mRoot);
    fs::create_directories(mRoot);
  }
  void TearDown() override {
    fs::remove_all(mRoot);
    AssetTest::TearDown();
  }
  // A folder holding the text as its transforms.json.
  std::string folder_with(const std::string& name, const std::string& text) {
    const fs::path folder = mRoot / name;
    fs::create_directories(folder);
    // Binary mode writes the text byte for byte, so the offsets of parse errors match positions in
    // the string.
    std::ofstream(folder / "transforms.json", std::ios::binary) << text;
    return folder.string();
  }
  // Loads a folder as a captured_dataset asset; null when the load failed.
  const CapturedDataset* load(const std::string& folder, AssetId& id) {
    id = request(folder.c_str(), EAssetType::CapturedDataset, true);
    const AssetPayload* payload = db().get_asset_payload(id);
    if (payload->data == nullptr) return nullptr;
    // The size check makes a text payload left behind by a half-done load fail the test instead of
    // being cast as a dataset.
    EXPECT_EQ(payload->size, kCapturedDatasetPayloadSize);
    return static_cast<const CapturedDataset*>(payload->data);
  }
  static Allocator* heap_allocator() { return memory_globals::get_system_allocator(); }
  fs::path mRoot;
};

// An empty object changes nothing, so every member keeps the constructor's value: zeros, false, an
// empty model and aabb_scale 1.
TEST_F(CapturedDatasetTest, EmptyObjectLoadsTheDefaults) {
  CapturingLogger log;
  AssetId id;
  const CapturedDataset* d = load(folder_with("empty", "{}"), id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mFrames.size(), 0u);
  EXPECT_EQ(d->mAabbScale, 1.0f);
  EXPECT_EQ(d->mCameraAngleX, 0.0f);
  EXPECT_EQ(d->mFlY, 0.0f);
  EXPECT_EQ(d->mWidth, 0.0f);
  EXPECT_FALSE(d->mIsFisheye);
  EXPECT_TRUE(d->mCameraModel.empty());
  EXPECT_TRUE(log.saw("Loaded dataset with 0 frames (0x0)"));
  db().release_asset(id, true);
}

TEST_F(CapturedDatasetTest, MembersAndMatricesAreRead) {
  // Frame 1 has no matrix and frame 2 a 3 x 3 one, to check the zero default and partial matrices
  // next to a full one.
  const std::string text = R"({"camera_angle_x": 0.5, "camera_angle_y": 0.25, "fl_x": 800, "fl_y": 810.5,
    "k1": 0.1, "k2": 0.2, "k3": 0.3, "k4": 0.4, "p1": 0.01, "p2": 0.02, "is_fisheye": true,
    "cx": 320, "cy": 240.5, "w": 640, "h": 480, "aabb_scale": 16, "camera_model": "OPENCV",
    "frames": [
      {"file_path": "images/a.png", "sharpness": 12.5,
       "transform_matrix": [[1,2,3,4],[5,6,7,8],[9,10,11,12],[13,14,15,16]]},
      {"file_path": "images/b.png"},
      {"transform_matrix": [[1,2,3],[4,5,6],[7,8,9]]}
    ]})";
  CapturingLogger log;
  AssetId id;
  const CapturedDataset* d = load(folder_with("full", text), id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mCameraAngleX, 0.5f);
  EXPECT_EQ(d->mCameraAngleY, 0.25f);
  EXPECT_EQ(d->mFlX, 800.0f);
  EXPECT_EQ(d->mFlY, 810.5f);
  EXPECT_EQ(d->mK1, 0.1f);
  EXPECT_EQ(d->mK4, 0.4f);
  EXPECT_EQ(d->mP2, 0.02f);
  EXPECT_TRUE(d->mIsFisheye);
  EXPECT_EQ(d->mCy, 240.5f);
  EXPECT_EQ(d->mAabbScale, 16.0f);
  EXPECT_STREQ(d->mCameraModel.c_str(), "OPENCV");
  ASSERT_EQ(d->mFrames.size(), 3u);
  // File row r, column c lands at r + 4c, so the record lists the file's columns: index 1 is row
  // 1, column 0, which holds 5.
  const float columns[16] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d->mFrames[0].mTransform[i], columns[i]) << i;
  EXPECT_STREQ(d->mFrames[0].mFilePath.c_str(), "images/a.png");
  EXPECT_EQ(d->mFrames[0].mSharpness, 12.5f);
  for (float v : d->mFrames[1].mTransform) EXPECT_EQ(v, 0.0f);  // no matrix: all zero, not the identity
  // Three rows of three: indices r + 4c for r, c below 3 only.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(d->mFrames[2].mTransform[r + 4 * c], r < 3 && c < 3 ? float(1 + 3 * r + c) : 0.0f) << r << "," << c;
  EXPECT_TRUE(log.saw("Loaded dataset with 3 frames (640x480)"));
  db().release_asset(id, true);
}

// Every case still loads: wrong kinds only keep defaults or skip values, and the case names the
// one warning it expects, if any.
TEST_F(CapturedDatasetTest, MistypedValuesAreSkipped) {
  struct Case {
    const char* what;
    std::string text;
    uint32_t frames;
    const char* warning;  // null: none expected
    int index = -1;       // a matrix element of frame 0 to check, with its value
    float value = 0.0f;
  };
  // A number for is_fisheye, strings or arrays for numbers and an object for frames keep defaults
  // silently; in [[1, "2", null, true]] only index 0 gets 1; [[1e39, 2]] leaves index 0 zero and
  // puts 2 at index 4; with five long rows, index 12 gets 4 from the first row.
  const Case cases[] = {
      {"is_fisheye as a number", R"({"is_fisheye": 1})", 0, nullptr},
      {"numbers as strings", R"({"fl_x": "800", "w": [640], "camera_model": 5, "frames": {}})", 0, nullptr},
      {"frame not an object", R"({"frames": [1, {"sharpness": 2}, "x", null]})", 1,
       "Frame 0 of the dataset is not an object; skipped."},
      {"row not an array", R"({"frames": [{"transform_matrix": [1, [1,2,3,4]]}]})", 1,
       "Row 0 of the transform matrix of frame 0 is not an array; skipped."},
      {"element not a number", R"({"frames": [{"transform_matrix": [[1, "2", null, true]]}]})", 1,
       "Element (0, 1) of the transform matrix of frame 0 is not a float; skipped.", 0, 1.0f},
      {"element beyond the float range", R"({"frames": [{"transform_matrix": [[1e39, 2]]}]})", 1,
       "Element (0, 0) of the transform matrix of frame 0 is not a float; skipped.", 4, 2.0f},
      {"matrix not an array", R"({"frames": [{"transform_matrix": {"a": 1}, "file_path": 3}]})", 1, nullptr},
      {"long rows and many rows", R"({"frames": [{"transform_matrix": [[1,2,3,4,5],[1],[1],[1],[9,9,9,9]]}]})", 1,
       nullptr, 12, 4.0f},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    AssetId id;
    const CapturedDataset* d = load(folder_with("mistyped", c.text), id);
    ASSERT_NE(d, nullptr) << c.what;
    // Each case leaves is_fisheye, fl_x and camera_model at their defaults, including where they
    // are present with the wrong kind.
    EXPECT_FALSE(d->mIsFisheye) << c.what;
    EXPECT_EQ(d->mFlX, 0.0f) << c.what;
    EXPECT_TRUE(d->mCameraModel.empty()) << c.what;
    EXPECT_EQ(d->mFrames.size(), c.frames) << c.what;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.saw(c.warning)) << c.what;
    }
    if (c.index >= 0) {
      EXPECT_EQ(d->mFrames[0].mTransform[c.index], c.value) << c.what;
    }
    db().release_asset(id, true);
  }
}

// Each failure must leave the asset Failed with its result, an empty payload and a log message
// naming the cause, matched as a prefix.
TEST_F(CapturedDatasetTest, FailedLoadsNameTheirCauseAndHoldNothing) {
  std::ofstream(mRoot / "plain_file") << "{}";
  fs::create_directories(mRoot / "no_transforms");
  // transforms.json made as a directory: the folder check passes but reading the file fails,
  // giving URI Not Found.
  fs::create_directories(mRoot / "folder_as_file" / "transforms.json");
  struct Case {
    const char* what;
    std::string folder;
    EAssetResult result;
    std::string message;  // prefix
  };
  // The not-JSON text {"frames": [1, 2 is 16 bytes long and ends inside the array, so the error
  // offset is its end, 16.
  const Case cases[] = {
      {"a file, not a folder", (mRoot / "plain_file").string(), EAssetResult::InvalidData,
       "Captured dataset URI is not a valid directory: " + (mRoot / "plain_file").string()},
      {"missing folder", (mRoot / "nothing").string(), EAssetResult::InvalidData,
       "Captured dataset URI is not a valid directory: "},
      {"no transforms.json", (mRoot / "no_transforms").string(), EAssetResult::UriNotFound,
       "Failed to read transforms JSON: " + (mRoot / "no_transforms" / "transforms.json").string()},
      {"transforms.json is a folder", (mRoot / "folder_as_file").string(), EAssetResult::UriNotFound,
       "Failed to read transforms JSON: "},
      {"not JSON", folder_with("bad", "{\"frames\": [1, 2"), EAssetResult::InvalidData, "JSON parse error at offset 16: "},
      {"empty text", folder_with("empty_text", ""), EAssetResult::InvalidData, "JSON parse error at offset 0: "},
      {"root not an object", folder_with("array", "[1, 2]"), EAssetResult::InvalidData,
       "The transforms JSON root is not an object."},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    AssetId id;
    EXPECT_EQ(load(c.folder, id), nullptr) << c.what;
    const AssetInfo* info = db().get_asset_info(id);
    EXPECT_EQ(info->status, EAssetStatus::Failed) << c.what;
    EXPECT_EQ(info->result, c.result) << c.what;
    EXPECT_EQ(info->payload.data, nullptr) << c.what << ": a failed load holds nothing";
    EXPECT_TRUE(testing::saw_prefix(log, c.message)) << c.what;
    db().release_asset(id, true);
  }
}

// A recursive parser would need 200000 nested calls here; the outer array is the only element of
// frames and not an object, so it is skipped and no frames remain.
TEST_F(CapturedDatasetTest, DeepNestingIsParsedWithoutRecursion) {
  const std::string deep = "{\"frames\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  AssetId id;
  const CapturedDataset* d = load(folder_with("deep", deep), id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mFrames.size(), 0u);
  db().release_asset(id, true);
}

// Saves a dataset, checks its text and loads it back through the database, comparing every member
// except camera_model, which is never written.
TEST_F(CapturedDatasetTest, SavedDatasetsLoadBackWithTheirMatrixOrder) {
  CapturedDataset d(heap_allocator());
  d.mCameraAngleX = 0.75f, d.mFlX = 1111.5f, d.mK2 = -0.03f, d.mP1 = 1e-5f, d.mIsFisheye = true;
  d.mCx = 400, d.mCy = 300, d.mWidth = 800, d.mHeight = 600, d.mAabbScale = 4;
  d.mCameraModel.assign("OPENCV_FISHEYE");
  for (int f = 0; f < 3; ++f) {
    ASSERT_TRUE(d.mFrames.push_back(CapturedFrame(heap_allocator())));
    CapturedFrame& frame = d.mFrames.back();
    frame.mFilePath.assign(("./images/r_" + std::to_string(f) + ".png").c_str());
    frame.mSharpness = 10.0f * f;
    for (int i = 0; i < 16; ++i) frame.mTransform[i] = 0.1f * i + f;
  }
  // Three missing levels check that saving creates the parents.
  const std::string folder = (mRoot / "made" / "by" / "save").string();
  ASSERT_TRUE(save_captured_dataset(d, folder.c_str()));
  const std::string text = testing::read_text_file(fs::path(folder) / "transforms.json");
  EXPECT_EQ(text.find("camera_model"), std::string::npos);
  // Root keys are indented by four blanks and the value 0.75f is written exactly as 0.75.
  EXPECT_NE(text.find("\n    \"camera_angle_x\": 0.75,"), std::string::npos) << text.substr(0, 200);
  // Rows of the file are the columns of the record: row 0 holds indices 0, 4, 8, 12.
  EXPECT_NE(text.find("[\n                    0.0,\n                    0.4000000059604645,"), std::string::npos)
      << text;

  // Each written double narrows back to the float it came from, so the comparisons below need no
  // tolerance.
  AssetId id;
  const CapturedDataset* back = load(folder, id);
  ASSERT_NE(back, nullptr);
#define QOR_DATASET_SAME(field, key) EXPECT_EQ(back->field, d.field) << key;
  QOR_DATASET_NUMBERS_BEFORE_FISHEYE(QOR_DATASET_SAME)
  QOR_DATASET_NUMBERS_AFTER_FISHEYE(QOR_DATASET_SAME)
#undef QOR_DATASET_SAME
  EXPECT_EQ(back->mAabbScale, d.mAabbScale);
  EXPECT_TRUE(back->mIsFisheye);
  EXPECT_TRUE(back->mCameraModel.empty()) << "the model is not written";
  ASSERT_EQ(back->mFrames.size(), 3u);
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_STREQ(back->mFrames[f].mFilePath.c_str(), d.mFrames[f].mFilePath.c_str());
    EXPECT_EQ(back->mFrames[f].mSharpness, d.mFrames[f].mSharpness);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(back->mFrames[f].mTransform[i], d.mFrames[f].mTransform[i]) << f << " " << i;
  }
  db().release_asset(id, true);
}

// A good dataset is saved first and its text kept; every refused save, on that folder or
// elsewhere, must leave that file unchanged.
TEST_F(CapturedDatasetTest, WritersRefuseAndKeepEarlierFiles) {
  CapturedDataset good(heap_allocator());
  const std::string kept = (mRoot / "kept").string();
  ASSERT_TRUE(save_captured_dataset(good, kept.c_str()));
  const std::string before = testing::read_text_file(fs::path(kept) / "transforms.json");
  // A plain file gives two failing paths: a folder below it cannot be created, and the file itself
  // is not a directory.
  std::ofstream(mRoot / "a_file") << "x";

  CapturedDataset nonFinite(heap_allocator());
  nonFinite.mFlY = std::numeric_limits<float>::infinity();
  CapturedDataset nanMatrix(heap_allocator());
  ASSERT_TRUE(nanMatrix.mFrames.push_back(CapturedFrame(heap_allocator())));
  ASSERT_TRUE(nanMatrix.mFrames.push_back(CapturedFrame(heap_allocator())));
  // Frame 0 is all zero and passes, so the message must name frame 1.
  nanMatrix.mFrames[1].mTransform[5] = std::nanf("");
  CapturedDataset otherType(heap_allocator());
  otherType.mType = 1;
  struct Case {
    const char* what;
    const CapturedDataset* dataset;
    std::string folder;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"infinite member", &nonFinite, kept, "Cannot write the captured dataset: the member \"fl_y\" is not a finite number."},
      {"NaN in a matrix", &nanMatrix, kept,
       "Cannot write the captured dataset: the member \"frames[1].transform_matrix\" is not a finite number."},
      {"other type", &otherType, kept, "Unsupported dataset type for saving: 1"},
      {"below a file", &good, (mRoot / "a_file" / "sub").string(), "Could not create the dataset folder "},
      {"a file as the folder", &good, (mRoot / "a_file").string(), "The dataset folder "},
      {"no folder", &good, "", "No folder given for the captured dataset."},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    EXPECT_FALSE(save_captured_dataset(*c.dataset, c.folder.c_str())) << c.what;
    EXPECT_TRUE(testing::saw_prefix(log, c.message)) << c.what;
  }
  EXPECT_EQ(testing::read_text_file(fs::path(kept) / "transforms.json"), before) << "earlier file intact";
  CapturingLogger log;
  // write_transforms_json creates no folder, so a missing folder fails in the file writer with its
  // own message.
  EXPECT_FALSE(write_transforms_json(good, (mRoot / "missing_folder").string().c_str()));
  EXPECT_TRUE(testing::saw_prefix(log, "Could not write the file "));
}

}  // namespace
}  // namespace qor
