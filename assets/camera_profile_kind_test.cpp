// Tests of the camera_profile kind through the asset database: the name's aspect suffix, the look-up table
// requested by its resolved path with its id in lutURI, the distortion texture made only with coefficients
// and an aspect ratio (one per aspect ratio, named after the profile's id, filled by the lens model), and the
// failures (missing file, empty file, invalid JSON) ending with nothing held; the fixture checks for leaks.
#include "assets/camera_profile_kind.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "assets/lut_kind.h"
#include "assets/testing/fake_kinds.h"
#include "assets/testing/lut_files.h"
#include "assets/testing/runtime_texture_kind.h"
#include "assets/texture_asset.h"
#include "assets/texture_kind.h"
#include "core/scene_assets.h"
#include "assets/lens_distortion.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// The load step copies the asset's flags back into a float bytewise, so a test passes an aspect
// ratio as that float's bits and not as a converted integer.
uint32_t aspect_flags(float aspect) {
  uint32_t bits;
  std::memcpy(&bits, &aspect, sizeof(bits));
  return bits;
}

// Builds a profile file with only k1 variable; k2 and k3 are zero. The color_management section,
// and so a lutURI, appears only when lutUri is not empty. The field of view defaults to 90
// degrees.
std::string profile_json(float k1, const std::string& lutUri = "", float fovDegrees = 90.0f) {
  std::string text = "{\"version\": 1, \"lens\": {\"fov_y\": " + std::to_string(fovDegrees) +
                     ", \"distortion\": {\"k1\": " + std::to_string(k1) + ", \"k2\": 0, \"k3\": 0}}";
  if (!lutUri.empty()) text += ", \"color_management\": {\"tone_mapper\": \"lut\", \"lut_uri\": \"" + lutUri + "\"}";
  return text + "}";
}

// Builds the texture name the same way the load step does: the 17-character "camera_disto_lut:"
// prefix and 16 hex digits of the profile's id, 33 characters in all.
std::string disto_name(const std::string& profileName) {
  char text[64];
  std::snprintf(text, sizeof(text), "camera_disto_lut:%016" PRIX64,
                make_asset_id(profileName.c_str(), EAssetType::CameraProfile, -1));
  return text;
}

class CameraProfileKindTest : public testing::AssetTest {
 protected:
  // Two warm.cube files of different cube sizes (2 and 3) sit in different folders, so a test can
  // tell which path a LUT URI resolved to by the width of the loaded table.
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_camera_profile_kind());
    ASSERT_TRUE(register_lut_kind());
    testing::register_runtime_texture_kind();
    mDir = testing::unique_test_temp_path("qor_camera_profile_kind");
    std::filesystem::create_directories(mDir / "profiles" / "looks");
    std::filesystem::create_directories(mDir / "looks");
    mCwd = std::filesystem::current_path();
    // Relative asset names are opened against the working directory, so tests can name files such
    // as "cam.json" directly.
    std::filesystem::current_path(mDir);  // relative names resolve inside the test folder
    testing::write_test_file(mDir / "profiles" / "looks", "warm.cube", testing::identity_cube_text(2));
    testing::write_test_file(mDir / "looks", "warm.cube", testing::identity_cube_text(3));
  }
  void TearDown() override {
    // The old working directory is restored before the folder is removed, so the folder is not the
    // current directory when it is deleted and later tests resolve paths as before.
    std::filesystem::current_path(mCwd);
    std::filesystem::remove_all(mDir);
    AssetTest::TearDown();
  }
  // A loaded profile's payload is the 96-byte record the load step stores, not the file's bytes.
  static const CameraProfileAsset* profile_of(AssetId id) {
    const AssetPayload* p = db().get_asset_payload(id);
    EXPECT_EQ(p->size, 96u);
    return static_cast<const CameraProfileAsset*>(p->data);
  }
  static bool has_child(AssetId parent, AssetId child) {
    const Vector<AssetId>* children = db().find_children(parent);
    if (children == nullptr) return false;
    for (AssetId c : *children)
      if (c == child) return true;
    return false;
  }
  std::filesystem::path mDir, mCwd;
};

// Steps run in the order the kind's step macro lists them, and each is found by its function's
// name.
TEST_F(CameraProfileKindTest, RegistersTwoStepsAndUnload) {
  const Vector<AssetStep>* steps = db().find_steps(EAssetType::CameraProfile);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_STREQ(lookup_string((*steps)[0].nameId), "read_camera_profile");
  EXPECT_STREQ(lookup_string((*steps)[1].nameId), "load_camera_profile");
  EXPECT_EQ(db().find_kind_desc(EAssetType::CameraProfile)->unload, unload_camera_profile);
}

TEST_F(CameraProfileKindTest, NameSuffixRules) {
  struct Case { const char* name; const char* path; };
  // Only the text after the last ":" is tested. "a:1:2" drops ":2". "C:/cams/cam.json" keeps its
  // whole name because "/cams/cam.json" has non-digits. ":1.0" leaves an empty path.
  const Case cases[] = {
      {"profiles/cam.json:1.7778", "profiles/cam.json"}, {"profiles/cam.json", "profiles/cam.json"},
      {"profiles/cam.json:", "profiles/cam.json:"},       {"profiles/cam.json:1.5x", "profiles/cam.json:1.5x"},
      {"C:/cams/cam.json:2", "C:/cams/cam.json"},         {"C:/cams/cam.json", "C:/cams/cam.json"},
      {"a:1:2", "a:1"},                                   {":1.0", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(c.name, camera_profile_path_length(c.name)), c.path) << c.name;
  EXPECT_EQ(camera_profile_path_length(nullptr), 0u);

  testing::write_test_file(mDir / "profiles", "cam.json", profile_json(0.0f));
  struct Load { const char* name; EAssetStatus status; EAssetResult result; };
  // A trailing ":" or a suffix with a letter stays part of the path. The read step then looks for
  // a file of that name and reports UriNotFound.
  const Load loads[] = {
      {"profiles/cam.json:1.7778", EAssetStatus::Ready, EAssetResult::Success},
      {"profiles/cam.json", EAssetStatus::Ready, EAssetResult::Success},
      {"profiles/cam.json:", EAssetStatus::Failed, EAssetResult::UriNotFound},
      {"profiles/cam.json:1.5x", EAssetStatus::Failed, EAssetResult::UriNotFound},
  };
  for (const Load& l : loads) {
    const AssetId id = request(l.name, EAssetType::CameraProfile, true);
    EXPECT_EQ(status(id), l.status) << l.name;
    EXPECT_EQ(db().get_asset_info(id)->result, l.result) << l.name;
  }
}

TEST_F(CameraProfileKindTest, DistortionTextureOnlyWithCoefficientsAndAspect) {
  testing::write_test_file(mDir, "flat.json", profile_json(0.0f));
  testing::write_test_file(mDir, "bent.json", profile_json(0.1f));
  struct Case { const char* name; float aspect; bool texture; };
  // The name's suffix only keeps assets apart; the aspect ratio comes from the flags alone. That
  // is why "bent.json:9" with flags of -1 gets no texture.
  const Case cases[] = {
      {"flat.json:1.7778", 16.0f / 9.0f, false},  // k = 0
      {"bent.json", 0.0f, false},                 // no aspect ratio
      {"bent.json:9", -1.0f, false},              // an aspect ratio not above 0
      {"bent.json:1.7778", 16.0f / 9.0f, true},
  };
  for (const Case& c : cases) {
    const AssetId id = request(c.name, EAssetType::CameraProfile, true, aspect_flags(c.aspect));
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.name;
    const uint64_t lut = profile_of(id)->lens.distortion.distortionLut;
    // The expected id is computed even when no texture should exist, so the existence check below
    // also shows that none was requested.
    const AssetId expected = asset_id_of(disto_name(c.name).c_str(), EAssetType::Texture, -1);
    EXPECT_EQ(lut, c.texture ? expected : 0u) << c.name;
    EXPECT_EQ(exists(expected), c.texture) << c.name;
    if (!c.texture) continue;
    EXPECT_TRUE(has_child(id, lut)) << c.name;
    const auto* t = static_cast<const TextureAsset*>(db().get_asset_payload(lut)->data);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(uint32_t(t->format), 34u);
    EXPECT_EQ(t->dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(t->width, 256u);
    EXPECT_EQ(t->height, 1u);
    EXPECT_EQ(t->mips, 1u);
    // The 256-by-1 texture holds 1024 bytes. The bytes are compared with a table the lens model
    // computes from the same aspect ratio and the profile's stored fovY.
    ASSERT_EQ(t->pixels.size(), 1024u);
    LensDistortion lens;
    lens.k1 = 0.1f;
    float table[LensDistortion::kLutEntries];
    lens.compute_lut(c.aspect, profile_of(id)->lens.optical.fovY, table);
    EXPECT_EQ(std::memcmp(t->pixels.data(), table, sizeof(table)), 0);
  }
}

TEST_F(CameraProfileKindTest, TwoAspectRatiosGiveTwoAssetsAndTwoTextures) {
  testing::write_test_file(mDir, "cam.json", profile_json(-0.05f));
  // Different suffixes give different profile ids, hence different texture names and separate
  // textures, even though both read the same file.
  const AssetId wide = request("cam.json:1.7778", EAssetType::CameraProfile, true, aspect_flags(1.7778f));
  const AssetId narrow = request("cam.json:1.3333", EAssetType::CameraProfile, true, aspect_flags(1.3333f));
  ASSERT_NE(wide, narrow);
  ASSERT_EQ(status(wide), EAssetStatus::Ready);
  ASSERT_EQ(status(narrow), EAssetStatus::Ready);
  const uint64_t a = profile_of(wide)->lens.distortion.distortionLut;
  const uint64_t b = profile_of(narrow)->lens.distortion.distortionLut;
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  const std::string nameA = disto_name("cam.json:1.7778"), nameB = disto_name("cam.json:1.3333");
  // The names share the 17-character prefix and differ only in the hex id after it.
  EXPECT_EQ(nameA.substr(0, 17), nameB.substr(0, 17));
  EXPECT_NE(nameA.substr(17), nameB.substr(17));
  EXPECT_EQ(nameA.size(), 17u + 16u);
  // The tables differ with the frame's shape.
  const auto* ta = static_cast<const TextureAsset*>(db().get_asset_payload(a)->data);
  const auto* tb = static_cast<const TextureAsset*>(db().get_asset_payload(b)->data);
  EXPECT_NE(std::memcmp(ta->pixels.data(), tb->pixels.data(), 1024), 0);
  // A second camera with the same profile and aspect ratio shares the asset.
  EXPECT_EQ(request("cam.json:1.7778", EAssetType::CameraProfile, true, aspect_flags(1.7778f)), wide);
  // Requesting the same name again returns the existing asset and adds a reference instead of
  // loading again.
  EXPECT_EQ(refs(wide), 2);
  // Releasing a profile releases its texture.
  db().release_asset(narrow, true);
  EXPECT_FALSE(exists(narrow));
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(exists(a));
}

TEST_F(CameraProfileKindTest, LutUriBecomesTheLookUpTableAssetId) {
  const std::string absolute = (mDir / "looks" / "warm.cube").string();
  testing::write_test_file(mDir / "profiles", "cam.json", profile_json(0.0f, "looks/warm.cube"));
  testing::write_test_file(mDir / "profiles", "abs.json", profile_json(0.0f, absolute));
  testing::write_test_file(mDir / "profiles", "back.json", profile_json(0.0f, "looks\\\\warm.cube"));
  testing::write_test_file(mDir, "cam.json", profile_json(0.0f, "looks/warm.cube"));
  struct Case { std::string name; std::string lutPath; uint32_t lutSize; };
  // The resolved path is the profile name's folder joined to the URI. "profiles//cam.json"
  // collapses the doubled separator to "profiles/". The ":1.5" suffix of an absolute name falls
  // after the last separator and is dropped. The JSON escape in back.json yields one backslash,
  // which becomes "/".
  const Case cases[] = {
      {"profiles/cam.json:1.7778", "profiles/looks/warm.cube", 2},
      {"cam.json:1.7778", "looks/warm.cube", 3},
      {"profiles/abs.json:1.7778", absolute, 3},
      {"profiles/back.json", "profiles/looks/warm.cube", 2},
      {(mDir / "profiles" / "cam.json").string() + ":1.5", (mDir / "profiles" / "looks" / "warm.cube").string(), 2},
      {"profiles//cam.json", "profiles/looks/warm.cube", 2},
  };
  for (const Case& c : cases) {
    const AssetId id = request(c.name.c_str(), EAssetType::CameraProfile, true);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.name;
    const AssetId lut = asset_id_of(c.lutPath.c_str(), EAssetType::Lut, -1);
    const StringId text = profile_of(id)->colorManagement.lutURI;
    EXPECT_EQ(text, lut) << c.name;
    // After loading, lutURI holds the LUT asset's id, not the interned text of the URI.
    EXPECT_NE(text, intern_string("looks/warm.cube")) << c.name;
    ASSERT_EQ(status(lut), EAssetStatus::Ready) << c.name;
    EXPECT_TRUE(has_child(id, lut)) << c.name;
    EXPECT_EQ(static_cast<const TextureAsset*>(db().get_asset_payload(lut)->data)->width, c.lutSize) << c.name;
  }
}

// The LUT request still returns an id when the LUT file is missing, so lutURI is replaced and the
// profile reaches Ready. The child alone fails, and the failure message comes from the lut kind.
TEST_F(CameraProfileKindTest, FailedLookUpTableLeavesTheProfileLoaded) {
  testing::write_test_file(mDir, "cam.json", profile_json(0.0f, "nowhere/cold.cube"));
  CapturingLogger log;
  const AssetId id = request("cam.json", EAssetType::CameraProfile, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const AssetId lut = asset_id_of("nowhere/cold.cube", EAssetType::Lut, -1);
  EXPECT_EQ(profile_of(id)->colorManagement.lutURI, lut);
  EXPECT_EQ(status(lut), EAssetStatus::Failed);
  EXPECT_TRUE(log.saw("Failed to load LUT from file: nowhere/cold.cube"));
}

TEST_F(CameraProfileKindTest, FailuresHoldNothing) {
  testing::write_test_file(mDir, "broken.json", std::string("{\"version\": 1, \"lens\": "));
  testing::write_test_file(mDir, "array.json", std::string("[1, 2]"));
  testing::write_test_file(mDir, "empty.json", std::string());
  struct Case { const char* name; EAssetResult result; const char* message; };
  // Parse failures are logged with the full asset name, including any suffix. A missing file fails
  // in the read step, before any parsing.
  const Case cases[] = {
      {"broken.json:1.5", EAssetResult::InvalidData, "Camera file was not valid: broken.json:1.5"},
      {"array.json", EAssetResult::InvalidData, "Camera file was not valid: array.json"},
      {"empty.json", EAssetResult::InvalidData, nullptr},
      {"missing.json", EAssetResult::UriNotFound, nullptr},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    const AssetId id = request(c.name, EAssetType::CameraProfile, true, aspect_flags(1.5f));
    EXPECT_EQ(status(id), EAssetStatus::Failed) << c.name;
    EXPECT_EQ(db().get_asset_info(id)->result, c.result) << c.name;
    // A null payload after a failed request shows that the load step freed the file's bytes on
    // each failure path.
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.saw(c.message)) << c.name;
    }
    // Releasing each failed asset lets the fixture's leak check see nothing left over.
    db().release_asset(id, true);
  }
  // The load step given no bytes.
  CapturingLogger log;
  // A default AssetInfo has an empty payload, which trips the load step's first test before any
  // allocation.
  AssetInfo info;
  EXPECT_EQ(load_camera_profile("cam.json", &info, 0, 0), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("No file content buffer for camera profile: cam.json"));
}

TEST_F(CameraProfileKindTest, UnloadFreesTheRecord) {
  testing::write_test_file(mDir, "cam.json", profile_json(0.2f));
  const AssetId id = request("cam.json:1.5", EAssetType::CameraProfile, true, aspect_flags(1.5f));
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  db().unload_asset(id, true);
  // Unloading returns the asset to Created with its record freed, so it can be loaded again.
  EXPECT_EQ(status(id), EAssetStatus::Created);
  EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
  // A record of the wrong size is reported; one below Ready is left alone.
  CapturingLogger log;
  AssetInfo info;
  info.status = EAssetStatus::Ready;
  // The 8-byte buffer does not match the 96-byte record size. Unload reports the mismatch and
  // still frees the buffer, so the fixture sees no leak.
  info.payload = {8, db().mAllocator->allocate(8, 8)};
  EXPECT_EQ(unload_camera_profile("cam.json", &info), EAssetResult::Success);
  EXPECT_TRUE(log.saw("Incorrect buffer for camera profile file"));
  EXPECT_EQ(info.payload.data, nullptr);
  AssetInfo loading;
  loading.status = EAssetStatus::Loading;
  // A status below Ready makes unload return at once, so the log still holds only the one message.
  EXPECT_EQ(unload_camera_profile("cam.json", &loading), EAssetResult::Success);
  EXPECT_EQ(log.messages.size(), 1u);
}

// With the engine's own texture kind: the runtime texture arrives empty, is filled here, keeps its texels
// and is freed with the profile.
class CameraProfileTextureKindTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_camera_profile_kind());
    // The engine's own texture kind replaces the test's runtime texture kind here, so the
    // texture's storage and release go through it.
    ASSERT_TRUE(register_texture_kind());
    mDir = testing::unique_test_temp_path("qor_camera_profile_tex");
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    std::filesystem::remove_all(mDir);
    AssetTest::TearDown();
  }
  std::filesystem::path mDir;
};

TEST_F(CameraProfileTextureKindTest, DistortionTextureFilledAndFreedWithTheProfile) {
  // The returned absolute path serves as the asset name, so the profile is found without changing
  // the working directory.
  const std::string path = testing::write_test_file(mDir, "cam.json", profile_json(0.2f));
  const std::string name = path + ":1.7778";
  const AssetId id = request(name.c_str(), EAssetType::CameraProfile, true, aspect_flags(16.0f / 9.0f));
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const auto* profile = static_cast<const CameraProfileAsset*>(db().get_asset_payload(id)->data);
  const AssetId texture = profile->lens.distortion.distortionLut;
  EXPECT_EQ(texture, asset_id_of(disto_name(name).c_str(), EAssetType::Texture, -1));
  ASSERT_EQ(status(texture), EAssetStatus::Ready);
  const auto* t = static_cast<const TextureAsset*>(db().get_asset_payload(texture)->data);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(uint32_t(t->format), 34u);
  ASSERT_EQ(t->pixels.size(), 1024u);
  float entry0;
  std::memcpy(&entry0, t->pixels.data(), sizeof(entry0));
  EXPECT_FLOAT_EQ(entry0, 1.0f);  // k1 = 0.2 at 90 degrees does not widen the field
  // Releasing the profile frees the child texture too, so neither id exists afterwards.
  db().release_asset(id, true);
  EXPECT_FALSE(exists(id));
  EXPECT_FALSE(exists(texture));
}

}  // namespace
}  // namespace qor
