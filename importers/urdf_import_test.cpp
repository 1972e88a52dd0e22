// Tests of the URDF importer: the documented cases (empty robot, wrong root, box size and origin, quarter
// turns, cylinder and sphere scales, package paths, single-number scale, joint chains through a link without
// visual, joints without origin, colour and texture overrides, skipped links), the number readers, the hostile
// documents (duplicate and empty names, cycles, missing attributes, malformed and deeply nested XML, bad
// numbers), the real robots and, for the 7-axis arm and R2-D2's grippers, link poses checked against forward
// kinematics computed here from the file.
#include "importers/urdf_import.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "core/axis_convention.h"
#include "core/quaternion.h"
#include "core/string_cache.h"
#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "core/vector_math.h"

namespace qor {
namespace {

using testing::near3;

// Fixture for every test below; heap() comes from the engine test base and backs each SceneAsset,
// so scenes built here are released when they go out of scope.
class UrdfImport : public testing::EngineTest {
 protected:
  // Passes the string's exact byte count, so the parser is never relying on the terminator; the
  // base folder "." is what the empty-robot case later reads back as rootFolder.
  bool parse(const std::string& text, SceneAsset& scene) {
    return parse_urdf_scene(text.data(), uint32_t(text.size()), ".", scene);
  }
};

// Wraps a body in a robot root with an XML declaration; only the wrong-root, unterminated and
// deep-nesting documents are built without it.
std::string robot(const std::string& body) { return "<?xml version=\"1.0\"?>\n<robot name=\"r\">" + body + "</robot>"; }
// One link with exactly one visual whose inner text is pasted verbatim; names are inserted
// unescaped, so test names must not contain quotes or angle brackets.
std::string link(const std::string& name, const std::string& visual) {
  return "<link name=\"" + name + "\"><visual>" + visual + "</visual></link>";
}
// Always a fixed joint and always writes an origin element; passing "" gives "<origin />", an
// origin with no xyz or rpy, which differs from a joint with no origin element at all.
std::string joint(const std::string& name, const std::string& parent, const std::string& child,
                  const std::string& origin) {
  return "<joint name=\"" + name + "\" type=\"fixed\"><parent link=\"" + parent + "\"/><child link=\"" + child +
         "\"/><origin " + origin + "/></joint>";
}

// An empty robot is accepted with zero instances and still sets rootFolder, while a wrong root is
// refused and leaves rootFolder at 0.
TEST_F(UrdfImport, EmptyRobotAndWrongRoot) {
  {
    testing::CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_TRUE(parse("<robot name=\"empty\"/>", scene));
    EXPECT_EQ(scene.instanceArray.size(), 0u);
    EXPECT_TRUE(log.saw("Importing the urdf model empty."));
    EXPECT_EQ(std::string(lookup_string(scene.rootFolder)), ".");
  }
  {
    testing::CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_FALSE(parse("<model name=\"x\"/>", scene));
    EXPECT_TRUE(log.saw("There is no \"robot\" root node in the urdf file."));
    EXPECT_EQ(scene.rootFolder, 0u);
  }
}

// Expected outcome of one single-link document, with scale and position given in the engine's y-up
// frame.
struct ShapeCase {
  const char* label;
  std::string visual;
  EInstanceType type;
  EPrimitiveType primitive;
  float3 scale;
  float3 position;
};

TEST_F(UrdfImport, ShapesScalesAndOrigins) {
  const ShapeCase cases[] = {
      {"box", "<origin xyz=\"1 2 3\"/><geometry><box size=\"0.1 0.2 0.3\"/></geometry>", EInstanceType::Primitive,
       EPrimitiveType::Box, {0.2f, 0.3f, 0.1f}, {2, 3, 1}},
      {"cylinder", "<geometry><cylinder length=\"2\" radius=\"0.5\"/></geometry>", EInstanceType::Primitive,
       EPrimitiveType::Cylinder, {0.5f, 1.0f, 0.5f}, {0, 0, 0}},
      {"sphere", "<geometry><sphere radius=\"0.25\"/></geometry>", EInstanceType::Primitive, EPrimitiveType::Sphere,
       {0.25f, 0.25f, 0.25f}, {0, 0, 0}},
      {"sphere without radius", "<geometry><sphere/></geometry>", EInstanceType::Primitive, EPrimitiveType::Sphere,
       {1, 1, 1}, {0, 0, 0}},
      {"mesh scale of one number", "<geometry><mesh filename=\"a.obj\" scale=\"2\"/></geometry>", EInstanceType::Mesh,
       EPrimitiveType::Plane, {0, 0, 2}, {0, 0, 0}},
      {"mesh scale without number", "<geometry><mesh filename=\"a.obj\" scale=\"x\"/></geometry>",
       EInstanceType::Mesh, EPrimitiveType::Plane, {1, 1, 1}, {0, 0, 0}},
  };
  // A fresh scene per case, and a tolerance of 0, so every expected number must come out exactly.
  for (const ShapeCase& c : cases) {
    SceneAsset scene(heap());
    ASSERT_TRUE(parse(robot(link("l", c.visual)), scene)) << c.label;
    ASSERT_EQ(scene.instanceArray.size(), 1u) << c.label;
    const InstanceAsset& i = scene.instanceArray.data()[0];
    EXPECT_EQ(i.type, c.type) << c.label;
    // The Plane given for mesh cases is never compared, because the primitive kind is checked only
    // for primitive instances.
    if (c.type == EInstanceType::Primitive) {
      EXPECT_EQ(i.data.primitive.type, c.primitive) << c.label;
    }
    EXPECT_TRUE(near3(i.scale, c.scale, 0.0f)) << c.label;
    EXPECT_TRUE(near3(i.position, c.position, 0.0f)) << c.label;
    EXPECT_EQ(std::string(lookup_string(i.name)), "l");
  }
}

// A quarter turn about each file axis must become a quarter turn about the permuted engine axis:
// yaw about file z goes to engine y, roll about file x to engine z, and pitch about file y to
// engine x.
TEST_F(UrdfImport, QuarterTurnsMapOntoEngineAxes) {
  struct Case {
    const char* rpy;
    float3 axis;  // engine axis the turn is about
  };
  const Case cases[] = {{"0 0 1.5707963", {0, 1, 0}}, {"1.5707963 0 0", {0, 0, 1}}, {"0 1.5707963 0", {1, 0, 0}}};
  for (const Case& c : cases) {
    SceneAsset scene(heap());
    ASSERT_TRUE(parse(robot(link("l", std::string("<origin rpy=\"") + c.rpy + "\"/><geometry><box/></geometry>")),
                      scene));
    const quaternion q = scene.instanceArray.data()[0].rotation;
    // For a 90 degree turn the half angle is 45 degrees, so both the sine on the axis and the
    // cosine in w are sqrt(0.5), about 0.7071.
    const float s = std::sqrt(0.5f);
    EXPECT_TRUE(testing::same_rotation(q, {c.axis.x * s, c.axis.y * s, c.axis.z * s, s}, 1e-6f)) << c.rpy;
  }
}

TEST_F(UrdfImport, PackagePathsAndMaterialOverrides) {
  SceneAsset scene(heap());
  const std::string visual =
      "<geometry><mesh filename=\"package://robot/meshes/a.obj\"/></geometry><material name=\"m\"><color "
      "rgba=\"0.5\"/><texture filename=\"package://robot/t.png\"/></material>";
  ASSERT_TRUE(parse(robot(link("a", visual) + link("b", "<geometry><mesh filename=\"meshes/b.obj\"/></geometry>")),
                    scene));
  ASSERT_EQ(scene.instanceArray.size(), 2u);
  const InstanceAsset& a = scene.instanceArray.data()[0];
  EXPECT_EQ(std::string(lookup_string(a.data.mesh.uri)), "robot/meshes/a.obj");
  EXPECT_EQ(std::string(lookup_string(a.matOverride.albedoTexture)), "robot/t.png");
  EXPECT_TRUE(testing::near4(a.matOverride.albedoColor, {0.5f, 0, 0, 0}, 0.0f));
  EXPECT_EQ(a.matOverride.properties, material_bit(EMaterialProperty::AlbedoColor) |
                                          material_bit(EMaterialProperty::AlbedoTexture));
  EXPECT_EQ(std::string(lookup_string(scene.instanceArray.data()[1].data.mesh.uri)), "meshes/b.obj");
  EXPECT_EQ(scene.instanceArray.data()[1].matOverride.properties, 0u);
}

// Link mid has no visual and so no instance, yet both joints still apply. c ends at j1 (0, 0, 1)
// plus j2 (0, 0, 1) plus its visual (1, 0, 0), which is file (1, 0, 2) and engine (0, 2, 1).
TEST_F(UrdfImport, JointChainPassesThroughALinkWithoutVisual) {
  SceneAsset scene(heap());
  const std::string text = robot(link("a", "<geometry><box/></geometry>") + "<link name=\"mid\"/>" +
                                 link("c", "<origin xyz=\"1 0 0\"/><geometry><box/></geometry>") +
                                 joint("j1", "a", "mid", "xyz=\"0 0 1\"") + joint("j2", "mid", "c", "xyz=\"0 0 1\""));
  ASSERT_TRUE(parse(text, scene));
  ASSERT_EQ(scene.instanceArray.size(), 2u);
  EXPECT_TRUE(near3(scene.instanceArray.data()[1].position, {0, 2, 1}, 1e-6f));
}

// URDF defines a joint without <origin> as the identity: its child sits at the parent's frame, and the chain
// above it still moves it.
TEST_F(UrdfImport, JointWithoutOriginIsTheIdentity) {
  // Tip positions are traced from the tip's visual origin, file (1, 0, 0). Alone this is engine
  // (0, 0, 1). Below j1 it becomes file (1, 0, 2), which is engine (0, 2, 1). The replacing case
  // must match the translated one, so j0's 7 7 7 has to vanish.
  struct Case {
    const char* label;
    std::string joints;
    float3 tip;  // engine frame
  };
  // Unlike the joint() helper, this joint has no origin element at all.
  const std::string noOrigin = "<joint name=\"j2\" type=\"fixed\"><parent link=\"mid\"/><child link=\"tip\"/></joint>";
  const Case cases[] = {
      {"alone", noOrigin, {0, 0, 1}},
      {"below a translated joint", joint("j1", "base", "mid", "xyz=\"0 0 2\"") + noOrigin, {0, 2, 1}},
      // A quarter turn about z carries the tip's x offset onto y: (0, 1, 2) in the file, (1, 2, 0) here.
      {"below a turned joint", joint("j1", "base", "mid", "xyz=\"0 0 2\" rpy=\"0 0 1.5707963\"") + noOrigin,
       {1, 2, 0}},
      // A later joint of the same child replaces the earlier one whole, including its origin.
      {"replacing a joint with an origin",
       joint("j1", "base", "mid", "xyz=\"0 0 2\"") + joint("j0", "mid", "tip", "xyz=\"7 7 7\"") + noOrigin, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    SceneAsset scene(heap());
    const std::string text = robot(link("base", "<geometry><box/></geometry>") + "<link name=\"mid\"/>" +
                                   link("tip", "<origin xyz=\"1 0 0\"/><geometry><box/></geometry>") + c.joints);
    ASSERT_TRUE(parse(text, scene)) << c.label;
    // The missing-parent/child warning also names the origin, and it must not fire when only the
    // origin is absent.
    EXPECT_FALSE(log.saw("Joint j2 is missing parent, child or origin node")) << c.label;
    ASSERT_EQ(scene.instanceArray.size(), 2u) << c.label;
    EXPECT_TRUE(near3(scene.instanceArray.data()[1].position, c.tip, 1e-6f)) << c.label;
    const quaternion& q = scene.instanceArray.data()[1].rotation;
    // The tip's rotation must stay a unit quaternion after being composed through the chain.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f) << c.label;
  }
}

// A capsule and a mesh without a filename are skipped with a warning. A joint to the skipped link
// "odd" is rejected, unlike the joint to mid above, which has no visual at all. j3 lacks a parent
// and j4 lacks a child, so both are ignored, and c sits at j2's offset, file (0, 0, 1) and engine
// (0, 1, 0), not at 5 5 5.
TEST_F(UrdfImport, SkippedLinksAndBadJoints) {
  testing::CapturingLogger log;
  SceneAsset scene(heap());
  const std::string text =
      robot(link("a", "<geometry><box/></geometry>") + link("odd", "<geometry><capsule/></geometry>") +
            link("nofile", "<geometry><mesh/></geometry>") + link("c", "<geometry><box/></geometry>") +
            joint("j1", "a", "odd", "xyz=\"0 0 1\"") + joint("j2", "a", "c", "xyz=\"0 0 1\"") +
            "<joint name=\"j3\"><child link=\"c\"/><origin xyz=\"5 5 5\"/></joint>" +
            "<joint name=\"j4\"><parent link=\"a\"/><origin xyz=\"5 5 5\"/></joint>");
  ASSERT_TRUE(parse(text, scene));
  EXPECT_TRUE(log.saw("Link odd has an unsupported geometry."));
  EXPECT_TRUE(log.saw("Link nofile has no mesh geometry."));
  EXPECT_TRUE(log.saw("Joint j1 has invalid parent or child link."));
  EXPECT_TRUE(log.saw("Joint j3 is missing parent, child or origin node"));
  EXPECT_TRUE(log.saw("Joint j4 is missing parent, child or origin node"));
  ASSERT_EQ(scene.instanceArray.size(), 2u);
  EXPECT_TRUE(near3(scene.instanceArray.data()[1].position, {0, 1, 0}, 0.0f));
}

// The reader accepts tabs, signs and exponents and ignores any fourth number. "" and "abc" give
// the fallback. In "1,5 2" reading stops at the comma, so the 2 is never read and the result is
// (1, 0, 0).
TEST_F(UrdfImport, NumberReaders) {
  struct Case {
    const char* text;
    float3 expected;
  };
  const Case cases[] = {{"1 2 3", {1, 2, 3}},     {"  -1.5e1\t+2 ", {-15, 2, 0}}, {"4", {4, 0, 0}},
                        {"", {7, 7, 7}},          {"abc", {7, 7, 7}},            {"1,5 2", {1, 0, 0}},
                        {"1 2 3 4", {1, 2, 3}}};
  for (const Case& c : cases) EXPECT_TRUE(near3(parse_float3(c.text, {7, 7, 7}), c.expected, 0.0f)) << c.text;
  EXPECT_TRUE(testing::near4(parse_float4("0.1 0.2 0.3 0.4", {1, 1, 1, 1}), {0.1f, 0.2f, 0.3f, 0.4f}, 0.0f));
  EXPECT_TRUE(testing::near4(parse_float4(nullptr, {1, 1, 1, 1}), {1, 1, 1, 1}, 0.0f));
}

// Hostile documents: each ends with the expected result, a WARNING, and an untouched scene when refused.
TEST_F(UrdfImport, HostileDocumentsEndCleanly) {
  // 5000 nested, never-closed elements under an unclosed root must be refused without exhausting
  // anything.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  struct Case {
    const char* label;
    std::string text;
    bool result;
    uint32_t instances;
  };
  // Two nameless links collide like a duplicate, while a single one is accepted. A radius of
  // "big", "1e99" (beyond float range) or an empty length refuses the whole document, whereas an
  // unreadable mesh scale only falls back. Joints without names, and a colour and texture without
  // attributes, are ignored rather than refused.
  const Case cases[] = {
      {"duplicate link names",
       robot(link("a", "<geometry><box/></geometry>") + link("a", "<geometry><box/></geometry>")), false, 0},
      {"two links without name", robot("<link><visual><geometry><box/></geometry></visual></link><link/>"), false, 0},
      {"one link without name", robot("<link><visual><geometry><box/></geometry></visual></link>"), true, 1},
      {"joint cycle",
       robot(link("a", "<geometry><box/></geometry>") + link("b", "<geometry><box/></geometry>") +
             joint("x", "a", "b", "") + joint("y", "b", "a", "")),
       false, 0},
      {"link its own parent", robot(link("a", "<geometry><box/></geometry>") + joint("x", "a", "a", "")), false, 0},
      {"joint without names",
       robot(link("a", "<geometry><box/></geometry>") + "<joint><parent/><child/><origin/></joint><joint/>"), true,
       1},
      {"colour and texture without attributes",
       robot(link("a", "<geometry><box/></geometry><material><color/><texture/></material>")), true, 1},
      {"malformed XML", robot(link("a", "<geometry><box></geometry>")), false, 0},
      {"unterminated", "<robot name=\"x\"><link name=\"a\"", false, 0},
      {"deep nesting", "<robot>" + deep, false, 0},
      {"radius without number", robot(link("a", "<geometry><sphere radius=\"big\"/></geometry>")), false, 0},
      {"radius out of range", robot(link("a", "<geometry><sphere radius=\"1e99\"/></geometry>")), false, 0},
      {"cylinder length without number", robot(link("a", "<geometry><cylinder length=\"\"/></geometry>")), false, 0},
  };
  // A refused document must leave both the instance array and rootFolder untouched, and every
  // refused case must have logged a WARNING.
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_EQ(parse(c.text, scene), c.result) << c.label;
    EXPECT_EQ(scene.instanceArray.size(), c.instances) << c.label;
    if (!c.result) {
      EXPECT_EQ(scene.rootFolder, 0u) << c.label;
    }
    bool warned = false;
    for (const testing::LoggedMessage& m : log.messages) warned |= m.level == ELogLevel::Warning;
    // The attribute-less material is the one accepted case that must still warn.
    if (!c.result || c.label == std::string("colour and texture without attributes")) {
      EXPECT_TRUE(warned) << c.label;
    }
    // No hostile input may trip an internal assertion, which would log under kAssertTag.
    for (const testing::LoggedMessage& m : log.messages) EXPECT_NE(m.tag, kAssertTag) << c.label << ": " << m.text;
  }
  // The scratch memory is given back after every kind of ending.
  EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u);
}

// Test robots are read from the urdf folder of the shared test data directory the build defines.
std::filesystem::path urdf_dir() { return std::filesystem::path(QOR_SHARED_TESTDATA_DIR) / "urdf"; }

// Only coarse checks here: the expected instance count per file, finite positions and unit
// rotations.
TEST_F(UrdfImport, RealRobots) {
  struct Case {
    const char* file;
    uint32_t instances;
  };
  const Case cases[] = {{"r2d2.urdf", 16}, {"cartpole.urdf", 3}, {"pendulum5.urdf", 5}, {"kuka_iiwa/model.urdf", 8}};
  for (const Case& c : cases) {
    const std::string text = testing::read_text_file(urdf_dir() / c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    testing::CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_TRUE(parse(text, scene)) << c.file;
    EXPECT_EQ(scene.instanceArray.size(), c.instances) << c.file;
    for (const InstanceAsset& i : scene.instanceArray) {
      EXPECT_TRUE(std::isfinite(i.position.x) && std::isfinite(i.position.y) && std::isfinite(i.position.z));
      const quaternion& q = i.rotation;
      EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f);
    }
  }
}

// Forward kinematics of the arm, in the file's own z-up frame with 3x3 matrices, read from the text here.
using Mat3 = std::array<std::array<double, 3>, 3>;
// Pose of the reference kinematics: a rotation matrix and a translation in doubles, in the file's
// z-up frame.
struct Pose {
  Mat3 r;
  std::array<double, 3> t;
};

// Plain 3x3 product m = a * b, starting from zero.
Mat3 mat_mul(const Mat3& a, const Mat3& b) {
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}
// Fixed-axis roll, pitch, yaw: Rz(yaw) Ry(pitch) Rx(roll).
Mat3 rpy_matrix(double r, double p, double y) {
  const Mat3 rx = {{{1, 0, 0}, {0, std::cos(r), -std::sin(r)}, {0, std::sin(r), std::cos(r)}}};
  const Mat3 ry = {{{std::cos(p), 0, std::sin(p)}, {0, 1, 0}, {-std::sin(p), 0, std::cos(p)}}};
  const Mat3 rz = {{{std::cos(y), -std::sin(y), 0}, {std::sin(y), std::cos(y), 0}, {0, 0, 1}}};
  // The product order Rz * Ry * Rx applies roll first, then pitch, then yaw, all about fixed axes.
  return mat_mul(rz, mat_mul(ry, rx));
}
Pose compose(const Pose& a, const Pose& b) {  // a then b in a's frame
  Pose p;
  p.r = mat_mul(a.r, b.r);
  // Translation is a.t + a.r * b.t, so b's offset is turned into a's frame before being added.
  for (int i = 0; i < 3; ++i) p.t[i] = a.t[i] + a.r[i][0] * b.t[0] + a.r[i][1] * b.t[1] + a.r[i][2] * b.t[2];
  return p;
}
// Searches for the name preceded by a space and followed by =", so the name cannot match inside a
// longer word. begin skips the space, the '=' and the quote: in `<child link="a"` the match is at
// 6, and 6 + 4 + 3 = 13 is the 'a'. A missing attribute gives "".
std::string attribute_in(const std::string& element, const std::string& name) {
  const size_t at = element.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 3;
  return element.substr(begin, element.find('"', begin) - begin);
}
// Missing attributes leave their streams empty and the numbers at 0, so an empty element (for
// example tag_at found none) yields the identity pose.
Pose origin_pose(const std::string& element) {
  double x = 0, y = 0, z = 0, r = 0, p = 0, w = 0;
  std::istringstream(attribute_in(element, "xyz")) >> x >> y >> z;
  std::istringstream(attribute_in(element, "rpy")) >> r >> p >> w;
  return {rpy_matrix(r, p, w), {x, y, z}};
}
// The text of the first element of `tag` at or after `from` (the opening tag only).
std::string tag_at(const std::string& text, const std::string& tag, size_t from) {
  // Returns the opening tag without its closing '>', or "" when none follows.
  const size_t at = text.find("<" + tag, from);
  return at == std::string::npos ? "" : text.substr(at, text.find('>', at) - at);
}

// Joint table from the text: child -> (parent, origin); a joint without <origin> is the identity.
std::map<std::string, std::pair<std::string, Pose>> joints_from_text(const std::string& text) {
  // Each joint body is cut at its "</joint>", so a joint without origin finds no origin in a later
  // joint and gets the identity. A later joint for the same child overwrites the map entry,
  // matching the importer's replacement rule.
  std::map<std::string, std::pair<std::string, Pose>> parentOf;
  for (size_t at = text.find("<joint "); at != std::string::npos; at = text.find("<joint ", at + 1)) {
    const size_t end = text.find("</joint>", at);
    const std::string body = text.substr(at, end - at);
    parentOf[attribute_in(tag_at(body, "child", 0), "link")] = {attribute_in(tag_at(body, "parent", 0), "link"),
                                                                 origin_pose(tag_at(body, "origin", 0))};
  }
  return parentOf;
}

// Linear search by interned name; nullptr when no instance carries it.
const InstanceAsset* instance_named(const SceneAsset& scene, const std::string& name) {
  for (const InstanceAsset& i : scene.instanceArray)
    if (name == lookup_string(i.name)) return &i;
  return nullptr;
}

// The instance sits where forward kinematics puts the link's visual origin (pose), position and rotation.
void expect_at_pose(const InstanceAsset& instance, const Pose& pose, const std::string& name) {
  // The expected position is the reference translation converted to the engine frame.
  const float3 expected = float3_z_up_to_y_up_a({float(pose.t[0]), float(pose.t[1]), float(pose.t[2])});
  EXPECT_TRUE(near3(instance.position, expected, 1e-5f)) << name;
  // Each file axis, turned by the expected rotation, equals the engine rotation of the converted axis.
  for (int axis = 0; axis < 3; ++axis) {
    // Column `axis` of the reference matrix is that file axis after the rotation; comparing axes
    // this way avoids converting matrices to quaternions and the sign ambiguity of quaternions.
    const float3 turned = {float(pose.r[0][axis]), float(pose.r[1][axis]), float(pose.r[2][axis])};
    float3 unit{0, 0, 0};
    (axis == 0 ? unit.x : axis == 1 ? unit.y : unit.z) = 1.0f;
    EXPECT_TRUE(near3(rotate(float3_z_up_to_y_up_a(unit), instance.rotation), float3_z_up_to_y_up_a(turned), 1e-5f))
        << name << " axis " << axis;
  }
}

TEST_F(UrdfImport, ArmLinksSitAtTheirForwardKinematicsAndMeshesResolve) {
  const std::filesystem::path file = urdf_dir() / "kuka_iiwa/model.urdf";
  const std::string text = testing::read_text_file(file);
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(text, scene));

  std::map<std::string, std::pair<std::string, Pose>> parentOf = joints_from_text(text);
  uint32_t checked = 0;
  for (size_t at = text.find("<link "); at != std::string::npos; at = text.find("<link ", at + 1)) {
    const std::string name = attribute_in(tag_at(text, "link", at), "name");
    // The first <visual> after the link tag is taken as this link's visual, and its first <origin>
    // and <mesh> give the local pose and the file.
    const size_t visual = text.find("<visual", at);
    Pose pose = origin_pose(tag_at(text, "origin", visual));
    const std::string mesh = attribute_in(tag_at(text, "mesh", visual), "filename");
    // Walks child to parent until a link with no joint, composing each joint on the left, so the
    // pose ends in the root frame.
    for (std::string k = name; parentOf.count(k) != 0; k = parentOf[k].first) pose = compose(parentOf[k].second, pose);

    const InstanceAsset* instance = instance_named(scene, name);
    ASSERT_NE(instance, nullptr) << name;
    ++checked;
    EXPECT_EQ(instance->type, EInstanceType::Mesh);
    EXPECT_EQ(std::string(lookup_string(instance->data.mesh.uri)), mesh);
    // The kept mesh path must resolve relative to the folder of the URDF file.
    EXPECT_TRUE(std::filesystem::exists(file.parent_path() / lookup_string(instance->data.mesh.uri))) << mesh;
    expect_at_pose(*instance, pose, name);
  }
  // Both counts are 8, so every link was checked and no instance exists beyond them.
  EXPECT_EQ(checked, 8u);
  EXPECT_EQ(scene.instanceArray.size(), 8u);
}

// R2-D2's finger tips hang on fixed joints without <origin>: they follow their grippers down the chain
// base_link -> gripper_pole -> gripper -> tip instead of sitting at the world origin.
TEST_F(UrdfImport, GripperTipsFollowTheirJointsWithoutOrigin) {
  const std::string text = testing::read_text_file(urdf_dir() / "r2d2.urdf");
  ASSERT_FALSE(text.empty());
  testing::CapturingLogger log;
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(text, scene));
  EXPECT_FALSE(log.saw("Joint left_tip_joint is missing parent, child or origin node"));
  EXPECT_FALSE(log.saw("Joint right_tip_joint is missing parent, child or origin node"));
  std::map<std::string, std::pair<std::string, Pose>> parentOf = joints_from_text(text);
  // The text itself must place left_tip below left_gripper, otherwise the chain walk below would
  // not test the grippers.
  ASSERT_EQ(parentOf.count("left_tip"), 1u);
  EXPECT_EQ(parentOf["left_tip"].first, "left_gripper");
  // Links whose visual gives its own <origin> first (the ones the chain to the tips passes).
  for (const char* name : {"gripper_pole", "left_gripper", "left_tip", "right_gripper", "right_tip"}) {
    // Finds the link by its exact opening tag and name.
    const size_t at = text.find(std::string("<link name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    Pose pose = origin_pose(tag_at(text, "origin", text.find("<visual", at)));
    for (std::string k = name; parentOf.count(k) != 0; k = parentOf[k].first) pose = compose(parentOf[k].second, pose);
    const InstanceAsset* instance = instance_named(scene, name);
    ASSERT_NE(instance, nullptr) << name;
    expect_at_pose(*instance, pose, name);
  }
  // The tip lies 0.09137 (file x of the gripper) beyond its gripper, not at the origin.
  const InstanceAsset* tip = instance_named(scene, "left_tip");
  const InstanceAsset* gripper = instance_named(scene, "left_gripper");
  const float3 d{tip->position.x - gripper->position.x, tip->position.y - gripper->position.y,
                 tip->position.z - gripper->position.z};
  // Distance is compared rather than coordinates; the expected length is about 0.0915, which a tip
  // left at the origin would not match.
  EXPECT_NEAR(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), std::sqrt(0.09137 * 0.09137 + 0.00495 * 0.00495), 1e-5);
}

}  // namespace
}  // namespace qor
