// Tests of the binary, material and sampler kinds through the asset database: the material schemes table,
// the default material's sampler child released with it, binary file results, sampler names, the importer
// scheme hook and import_material_asset's names (the fixture checks that every block came back).
#include "assets/material_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "assets/asset_db.h"
#include "assets/sampler_desc.h"
#include "assets/testing/fake_kinds.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Field by field: the record has padding bytes.
bool same_sampler(const SamplerDesc& a, const SamplerDesc& b) {
  // The border colour is compared byte for byte with memcmp, so two colours that are equal as
  // floats but differ in bits (0.0 and -0.0) count as different, and a NaN counts as the same as
  // an identical NaN.
  return a.filter == b.filter && a.addressU == b.addressU && a.addressV == b.addressV && a.addressW == b.addressW &&
         a.maxAnisotropy == b.maxAnisotropy && a.minLod == b.minLod && a.maxLod == b.maxLod &&
         std::memcmp(&a.borderColor, &b.borderColor, sizeof(a.borderColor)) == 0;
}

// Counts the messages at Warning level. SchemesTable uses it to require no warning at all for the
// cases that expect none.
size_t warnings(const CapturingLogger& log) {
  size_t n = 0;
  for (const auto& m : log.messages) n += m.level == ELogLevel::Warning;
  return n;
}

// Registers the three kinds on top of the base asset fixture. TearDown uninstalls both importer
// loaders before the base teardown, so a loader installed by one test never serves another test's
// requests.
class MaterialKindTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_binary_kind());
    ASSERT_TRUE(register_material_kind());
    ASSERT_TRUE(register_sampler_kind());
  }
  void TearDown() override {
    set_material_scheme_loader(EMaterialScheme::Gltf, 0, nullptr);
    set_material_scheme_loader(EMaterialScheme::Mtl, 0, nullptr);
    AssetTest::TearDown();
  }
  // Casts the payload without checking the status or the size, so call it only for an id already
  // seen Ready.
  static const MaterialAsset& material(AssetId id) {
    return *static_cast<const MaterialAsset*>(db().get_asset_payload(id)->data);
  }
};

// One request of the SchemesTable test: the asset name, whether a record goes with it, and what
// the loaded material must show.
struct SchemeCase {
  const char* name;
  bool withRecord;      // a MaterialAsset payload of the right size is handed over
  const char* warning;  // expected warning text prefix, or null for none
  bool copied;          // the record is the handed-over copy
};

// Every case must end Ready, because a material never fails to load. A case either finds its
// warning text or logs no warning at all. Each record is then either the handed-over copy or the
// default.
TEST_F(MaterialKindTest, SchemesTable) {
  MaterialAsset given;
  given.albedoColor = {0.25f, 0.5f, 0.75f, 1.0f};
  given.metalness = 0.7f;
  // The "gltf:" case hands over a full-size record, yet no loader is installed in this test, so it
  // must still warn and give the default. "ab" and "other:thing" also carry records, but they get
  // the default without a warning, so a record is copied only under "mem:".
  const SchemeCase cases[] = {
      {"name:Red", false, nullptr, false},
      {"text:Red", false, "Text-based materials not yet implemented, using default for: text:Red", false},
      {"mem:override", true, nullptr, true},
      {"mem:empty", false, "Memory-based material without valid buffer data, using default for: mem:empty", false},
      {"mtl:Red:/models", false, "Path-based material without buffer data, using default for: mtl:Red:/models", false},
      {"gltf:Red:/models", true, "GLTF material without buffer data, using default for: gltf:Red:/models", false},
      {"abcd", false, nullptr, false},
      {"ab", true, nullptr, false},
      {"default", false, nullptr, false},
      {"other:thing", true, nullptr, false},
  };
  for (const SchemeCase& c : cases) {
    CapturingLogger log;
    // A record payload is exactly sizeof(MaterialAsset) bytes pointing at `given`; the other cases
    // send the empty payload.
    const AssetPayload payload = c.withRecord ? AssetPayload{uint32_t(sizeof(MaterialAsset)), &given} : kEmptyAssetPayload;
    const AssetId id = request(c.name, EAssetType::Material, true, 0, payload);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.name;
    const MaterialAsset& m = material(id);
    if (c.warning != nullptr) EXPECT_TRUE(log.saw(c.warning)) << c.name;
    else EXPECT_EQ(warnings(log), 0u) << c.name;
    // The copied check reads albedo y (0.5) and metalness (0.7), values the default does not have.
    // The default check reads albedo x, roughness and the id of "default_sampler".
    if (c.copied) {
      EXPECT_FLOAT_EQ(m.albedoColor.y, 0.5f) << c.name;
      EXPECT_FLOAT_EQ(m.metalness, 0.7f) << c.name;
    } else {
      EXPECT_FLOAT_EQ(m.albedoColor.x, 1.0f) << c.name;
      EXPECT_FLOAT_EQ(m.perceptualRoughness, 1.0f) << c.name;
      EXPECT_EQ(m.sampler, make_asset_id("default_sampler", EAssetType::Sampler, -1)) << c.name;
    }
  }
  // The copy is the kind's own: changing the caller's record changes nothing.
  given.metalness = 0.1f;
  // make_asset_id rebuilds the id from the name and type, so this reads the stored record after
  // `given` changed from 0.7 to 0.1.
  EXPECT_FLOAT_EQ(material(make_asset_id("mem:override", EAssetType::Material, -1)).metalness, 0.7f);
}

// The default material's sampler must be its only child. It must hold the same description as
// make_default_sampler_desc. Releasing the material must remove both assets.
TEST_F(MaterialKindTest, DefaultMaterialSamplerIsReleasedWithIt) {
  const AssetId id = request("default", EAssetType::Material, true);
  const AssetId sampler = material(id).sampler;
  ASSERT_NE(sampler, 0u);
  EXPECT_EQ(status(sampler), EAssetStatus::Ready);
  const Vector<AssetId>* children = db().find_children(id);
  ASSERT_NE(children, nullptr);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->data()[0], sampler);
  const auto* desc = static_cast<const SamplerDesc*>(db().get_asset_payload(sampler)->data);
  SamplerDesc expected;
  make_default_sampler_desc(expected);
  EXPECT_TRUE(same_sampler(*desc, expected));
  db().release_asset(id, true);
  EXPECT_FALSE(exists(id));
  EXPECT_FALSE(exists(sampler));
}

// A gltf loader installed through the hook must receive the joined full name, the directory and
// the description bytes. Its change to the record must show in the asset.
TEST_F(MaterialKindTest, ImporterSchemeGetsNameAndDirectory) {
  struct Seen {
    std::string fullName, dir;
    int value = 0;
  };
  // The lambda must capture nothing to convert to MaterialSchemeLoader, so what it sees goes to
  // static storage.
  static Seen seen;
  // The static outlives one run of the test, so it is reset first.
  seen = Seen();
  set_material_scheme_loader(EMaterialScheme::Gltf, sizeof(int), [](MaterialAsset& out, const char* fullName,
                                                                     const void* description, const char* baseDir) {
    seen.fullName = fullName;
    seen.dir = baseDir;
    seen.value = *static_cast<const int*>(description);
    out.metalness = 0.25f;
  });
  int value = 42;
  // ":" and "|" in "Red:x|y" both become "_", which gives the full name "gltf:Red_x_y:/models/a".
  const AssetId id = import_material_asset("gltf", "Red:x|y", "/models/a", {uint32_t(sizeof(int)), &value});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(seen.fullName, "gltf:Red_x_y:/models/a");
  EXPECT_EQ(seen.dir, "/models/a");
  EXPECT_EQ(seen.value, 42);
  EXPECT_FLOAT_EQ(material(id).metalness, 0.25f);
  // The same three texts name the same asset, which gains a reference.
  EXPECT_EQ(import_material_asset("gltf", "Red:x|y", "/models/a", {uint32_t(sizeof(int)), &value}), id);
  EXPECT_EQ(refs(id), 2);
  // A description of another size is refused with the scheme's warning.
  CapturingLogger log;
  // A 2-byte description does not match the installed size sizeof(int). The asset still loads, as
  // the default, with the scheme's warning.
  const AssetId other = import_material_asset("gltf", "Blue", "/m", {2, &value});
  ASSERT_NE(other, 0u);
  EXPECT_TRUE(log.saw("GLTF material without buffer data, using default for: gltf:Blue:/m"));
}

// Three files give three outcomes: a 10-byte file is Ready with its bytes, a missing path fails
// with UriNotFound, and an empty file fails with InvalidData and size 0.
TEST_F(MaterialKindTest, BinaryFileResults) {
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_binary_kind");
  std::filesystem::create_directories(dir);
  const std::string full = (dir / "full.bin").string(), empty = (dir / "empty.bin").string();
  std::ofstream(full, std::ios::binary) << "0123456789";
  // Opening the stream and flushing creates the file with zero bytes.
  std::ofstream(empty, std::ios::binary).flush();
  struct Case {
    std::string path;
    EAssetStatus status;
    EAssetResult result;
    uint32_t size;
  };
  const Case cases[] = {{full, EAssetStatus::Ready, EAssetResult::Success, 10},
                        {(dir / "missing.bin").string(), EAssetStatus::Failed, EAssetResult::UriNotFound, 0},
                        {empty, EAssetStatus::Failed, EAssetResult::InvalidData, 0}};
  for (const Case& c : cases) {
    const AssetId id = request(c.path.c_str(), EAssetType::Binary, true);
    const AssetInfo* info = db().get_asset_info(id);
    EXPECT_EQ(info->status, c.status) << c.path;
    EXPECT_EQ(info->result, c.result) << c.path;
    EXPECT_EQ(info->payload.size, c.size) << c.path;
    if (c.size == 10) {
      EXPECT_EQ(std::memcmp(info->payload.data, "0123456789", 10), 0);
    }
  }
  // Removes the temporary directory and both files once every case has run.
  std::filesystem::remove_all(dir);
}

// The asset "point_clamp" must equal what parse_sampler_desc gives for the same text. Each unload
// callback must accept an info whose payload is empty, answer Success and leave the data null.
TEST_F(MaterialKindTest, SamplerNamesAndNullUnload) {
  const AssetId id = request("point_clamp", EAssetType::Sampler, true);
  SamplerDesc expected;
  parse_sampler_desc("point_clamp", expected);
  EXPECT_EQ(expected.filter, ESamplerFilter::Point);
  EXPECT_TRUE(same_sampler(*static_cast<const SamplerDesc*>(db().get_asset_payload(id)->data), expected));
  AssetInfo empty;
  EXPECT_EQ(unload_sampler("x", &empty), EAssetResult::Success);
  EXPECT_EQ(unload_material("x", &empty), EAssetResult::Success);
  EXPECT_EQ(unload_binary("x", &empty), EAssetResult::Success);
  EXPECT_EQ(empty.payload.data, nullptr);
}

}  // namespace
}  // namespace qor
