// Tests of the mesh records' helpers: vertex accessors, colour packing (RGBA8 and 11-11-10), the
// nearly-equal comparisons, Morton and position keys (with non-finite input) and corner angles.
#include "importers/mesh_asset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/testing/math_test_helpers.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Offsets 0, 12, 24, 32 and 44 follow from a three-float position and normal, a two-float UV and a
// three-float tangent, then the packed 32-bit colour, so nothing pads the vertex before mColor.
TEST(MeshVertex, LayoutAndAccessors) {
  EXPECT_EQ(offsetof(MeshVertex, mPosition), 0u);
  EXPECT_EQ(offsetof(MeshVertex, mNormal), 12u);
  EXPECT_EQ(offsetof(MeshVertex, mUv), 24u);
  EXPECT_EQ(offsetof(MeshVertex, mTangent), 32u);
  EXPECT_EQ(offsetof(MeshVertex, mColor), 44u);
  MeshVertex v{};
  v.set_position({1, 2, 3});
  v.set_normal({0, 1, 0});
  v.set_uv({0.25f, 0.75f});
  v.set_tangent({1, 0, 0});
  v.set_color({1.0f, 0.0f, 0.5f, 1.0f});
  EXPECT_EQ(v.position(), float3(1, 2, 3));
  EXPECT_EQ(v.normal(), float3(0, 1, 0));
  EXPECT_EQ(v.uv(), float2(0.25f, 0.75f));
  EXPECT_EQ(v.tangent(), float3(1, 0, 0));
  // set_color truncates each channel times 255 and puts red in the low byte: blue 0.5 gives 127.5,
  // truncated to 0x7F, so the word reads alpha FF, blue 7F, green 00, red FF.
  EXPECT_EQ(v.mColor, 0xFF7F00FFu);
  // Reading back divides each byte by 255, so blue returns as 127/255 rather than 0.5.
  EXPECT_EQ(v.color(), float4(1.0f, 0.0f, 127.0f / 255.0f, 1.0f));
}

// One input has two expected words because the packers round differently: 0.5 gives 0x7F by
// truncation but 0x80 once 0.5 is added to 127.5.
struct ColorCase {
  float4 color;
  uint32_t vertexColor;  // MeshVertex::set_color: truncation
  uint32_t packed;       // pack_rgba8: rounding by + 0.5
};

TEST(ColorPacking, Rgba8) {
  const ColorCase cases[] = {
      {{0, 0, 0, 0}, 0x00000000u, 0x00000000u},
      {{1, 1, 1, 1}, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {{0.5f, 0.5f, 0.5f, 0.5f}, 0x7F7F7F7Fu, 0x80808080u},
      {{1, 0, 0, 0}, 0x000000FFu, 0x000000FFu},
      {{0, 0, 0, 1}, 0xFF000000u, 0xFF000000u},
      {{1.2f, 0, 0, 0}, 0x00000032u, 0x00000032u},  // 306 wraps to 50 (not clamped)
      {{kNaN, 0, 0, 1}, 0xFF000000u, 0xFF000000u},  // NaN packs to 0
      {{-0.5f, 0, 0, 0}, 0x81u, 0x81u},              // -127 keeps its low byte
      {{kInf, 0, 0, 0}, 0xFFu, 0xFFu},               // saturates, then the low byte
  };
  for (const ColorCase& c : cases) {
    MeshVertex v{};
    v.set_color(c.color);
    EXPECT_EQ(v.mColor, c.vertexColor) << c.color.x << " " << c.color.y << " " << c.color.z << " " << c.color.w;
    EXPECT_EQ(pack_rgba8(c.color), c.packed) << c.color.x << " " << c.color.y << " " << c.color.z << " " << c.color.w;
    // The three-channel overload packs the same red, green and blue bytes and leaves the alpha
    // byte at zero.
    EXPECT_EQ(pack_rgba8(c.color.xyz()), c.packed & 0x00FFFFFFu);
  }
  EXPECT_EQ(unpack_rgba8(0x80402010u), float4(16 / 255.0f, 32 / 255.0f, 64 / 255.0f, 128 / 255.0f));
  EXPECT_EQ(unpack_rgba8_rgb(0x80402010u), float3(16 / 255.0f, 32 / 255.0f, 64 / 255.0f));
  // Each byte unpacks to k/255 and packs back to k, so every word here survives the round trip
  // unchanged.
  for (uint32_t v : {0u, 0x12345678u, 0xFFFFFFFFu, 0x80FF0001u}) EXPECT_EQ(pack_rgba8(unpack_rgba8(v)), v);
}

// Red and green keep the top eleven bits of the half-float pattern and blue the top ten, at shifts
// 0, 11 and 22: blue 1.0 is half 0x3C00, shifted right by 5 to 0x1E0, which lands at 0x78000000;
// negative and NaN channels pack to zero.
TEST(ColorPacking, R11G11B10) {
  struct Case {
    float3 color;
    uint32_t packed;
  };
  const Case cases[] = {
      {{-1.0f, kNaN, 1.0f}, 0x78000000u},  // R 0, G 0, B 0x1E0
      {{1.0f, 0.0f, 0.0f}, 0x3C0u},        // half 0x3C00 >> 4
      {{0.0f, 1.0f, 0.0f}, 0x3C0u << 11},
      {{0.0f, 0.0f, 0.0f}, 0u},
      {{2.0f, 0.5f, 0.25f}, 0x400u | (0x380u << 11) | (0x1A0u << 22)},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_r11g11b10(c.color), c.packed) << c.color.x << " " << c.color.y;
  // Values with few mantissa bits survive the round trip exactly.
  for (const float3& c : {float3(1, 2, 4), float3(0.5f, 0.75f, 0.125f), float3(0, 0, 0)})
    EXPECT_EQ(unpack_r11g11b10(pack_r11g11b10(c)), c);
}

// The difference is compared inclusively, so 1 and 1.5 match at epsilon 0.5; infinity minus
// infinity is NaN, so two equal infinities never match, and neither does any NaN.
TEST(NearlyEqual, Table) {
  struct Case {
    float a, b, epsilon;
    bool expected;
  };
  const Case cases[] = {
      {1.0f, 1.0f, 0.0f, true},     {1.0f, 1.5f, 0.5f, true},  {1.0f, 1.5f, 0.4f, false},
      {-1.0f, 1.0f, 2.0f, true},    {kNaN, 1.0f, 10.0f, false}, {kNaN, kNaN, 10.0f, false},
      {kInf, kInf, 1.0f, false},    {0.0f, -0.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearly_equal(c.a, c.b, c.epsilon), c.expected) << c.a << " " << c.b << " " << c.epsilon;
    // The vector overloads must give the scalar answer when every other component is equal.
    EXPECT_EQ(nearly_equal(float2(0, c.a), float2(0, c.b), c.epsilon), c.expected);
    EXPECT_EQ(nearly_equal(float3(0, 0, c.a), float3(0, 0, c.b), c.epsilon), c.expected);
    EXPECT_EQ(nearly_equal(float4(c.a, 0, 0, 0), float4(c.b, 0, 0, 0), c.epsilon), c.expected);
  }
}

// Each axis gets one bit in every three-bit group, x highest and z lowest, so x = 3 sets bits 2
// and 5 (0x24), and 21 bits per axis fill 63 bits.
TEST(PositionKey, MortonInterleave) {
  EXPECT_EQ(morton_key3(1, 0, 0), 4u);
  EXPECT_EQ(morton_key3(0, 1, 0), 2u);
  EXPECT_EQ(morton_key3(0, 0, 1), 1u);
  EXPECT_EQ(morton_key3(3, 0, 0), 0x24u);
  EXPECT_EQ(morton_key3(0x1FFFFF, 0x1FFFFF, 0x1FFFFF), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(morton_key3(0xFFE00000u, 0, 0), 0u);  // bits above 20 are ignored
}

// position_key scales (p - lo) / (hi - lo) to 2^21 steps per axis, so 0.25 gives 524288; an axis
// that is NaN, infinite or of zero extent gives 0 while the other axes still quantise.
TEST(PositionKey, QuantisesAndGuardsNonFiniteInput) {
  struct Case {
    float3 p, lo, hi;
    uint64_t expected;
  };
  // A point at hi quantises to 2^21, which needs bit 21, so morton_key3 drops that bit and the
  // corner at hi keys the same as lo.
  const uint64_t full = morton_key3(2097152, 2097152, 2097152);  // bit 21 is dropped: 0
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, 0},
      {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, full},
      {{0.5f, 0, 0}, {0, 0, 0}, {1, 1, 1}, morton_key3(1048576, 0, 0)},
      {{0.25f, 0.5f, 0.75f}, {0, 0, 0}, {1, 1, 1}, morton_key3(524288, 1048576, 1572864)},
      {{0.5f, 0.5f, 7}, {0, 0, 7}, {1, 1, 7}, morton_key3(1048576, 1048576, 0)},   // zero extent: 0
      {{kNaN, 0.5f, 0}, {0, 0, 0}, {1, 1, 1}, morton_key3(0, 1048576, 0)},          // NaN coordinate: 0
      {{kInf, 0.5f, 0}, {0, 0, 0}, {1, 1, 1}, morton_key3(0, 1048576, 0)},          // infinite step: 0
      {{5, 0.5f, 0}, {-kInf, 0, 0}, {kInf, 1, 1}, morton_key3(0, 1048576, 0)},      // infinite extent: 0
      {{5, 0.5f, 0}, {0, 0, 0}, {kNaN, 1, 1}, morton_key3(0, 1048576, 0)},          // NaN extent: 0
      {{3e38f, 0, 0}, {0, 0, 0}, {1e-30f, 1, 1}, morton_key3(0, 0, 0)},             // overflows to inf: 0
      {{-0.5f, 0, 0}, {0, 0, 0}, {1, 1, 1}, morton_key3(uint32_t(-1048576), 0, 0)}, // wraps like a plain integer conversion
  };
  for (const Case& c : cases)
    EXPECT_EQ(position_key(c.p, c.lo, c.hi), c.expected) << c.p.x << " " << c.p.y << " " << c.p.z;
  // Checks that wrap directly instead of relying on the table.
  EXPECT_EQ(full, 0u);
}

// The weight is the angle between the edges to a and b, capped at pi/2: 45 degrees gives pi/4, 120
// degrees gives pi/2, and edges pointing the same way give 0.
TEST(CornerAngle, ClampsAtRightAngle) {
  struct Case {
    float3 c, a, b;
    float expected;
  };
  const float s3 = std::sqrt(3.0f);
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.5707964f},
      {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, 0.7853982f},
      {{0, 0, 0}, {1, 0, 0}, {-0.5f, s3 / 2, 0}, 1.5707964f},  // 120 degrees weighs pi / 2
      {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 0.0f},
      {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 1.5707964f},  // a zero edge gives d = 0
  };
  // The expected angles are written to seven digits, hence the 1e-6 tolerance.
  for (const Case& c : cases) EXPECT_NEAR(corner_angle(c.c, c.a, c.b), c.expected, 1e-6f);
}

// The shared invariant check must catch each kind of broken mesh, or every test that relies on it is void.
TEST(MeshInvariants, CatchBrokenMeshes) {
  // Every mesh in this test takes its memory from the system heap.
  SystemAllocator heap;
  struct Case {
    const char* name;
    void (*breakIt)(MeshAsset&);
    testing::EMeshLayout layout;
  };
  // Each case breaks one invariant of the same base mesh: index 6 is one past its six vertices,
  // and a seventh index leaves a partial triangle.
  const Case cases[] = {
      {"intact", [](MeshAsset&) {}, testing::EMeshLayout::Any},
      {"index past the vertices", [](MeshAsset& m) { m.mIndices[4] = 6; }, testing::EMeshLayout::Any},
      {"dangling index entry", [](MeshAsset& m) { EXPECT_TRUE(m.mIndices.push_back(0)); }, testing::EMeshLayout::Any},
      {"gap between ranges", [](MeshAsset& m) { m.mSubmeshes[0] = {0, 0, 0}; }, testing::EMeshLayout::Any},
      {"end is not start + count", [](MeshAsset& m) { m.mSubmeshes[0].end = 2; }, testing::EMeshLayout::Any},
      {"triangles left over", [](MeshAsset& m) { m.mSubmeshes[1] = {0, 0, 0}; }, testing::EMeshLayout::Any},
      {"material missing", [](MeshAsset& m) { EXPECT_TRUE(m.mMaterials.resize(1)); }, testing::EMeshLayout::Any},
      {"not meshlet aligned", [](MeshAsset&) {}, testing::EMeshLayout::Meshlets},
  };
  for (const Case& c : cases) {
    MeshAsset mesh(&heap);
    // The base mesh has six vertices and indices 0 to 5 for two triangles, split into two
    // one-triangle submeshes with a second material, so resizing the materials to 1 leaves a
    // submesh without one.
    testing::fill_mesh(mesh, {{}, {}, {}, {}, {}, {}}, {0, 1, 2, 3, 4, 5});
    mesh.mSubmeshes[0] = {0, 1, 1};
    EXPECT_TRUE(mesh.mSubmeshes.push_back({1, 2, 1}));
    EXPECT_TRUE(mesh.mMaterials.push_back(2));
    c.breakIt(mesh);
    // Only "intact" may pass; the unbroken mesh failing the Meshlets layout shows that layout
    // checks more than Any does.
    EXPECT_EQ(bool(testing::mesh_invariants_hold(mesh, c.layout)), std::string(c.name) == "intact") << c.name;
  }
}

}  // namespace
}  // namespace qor
