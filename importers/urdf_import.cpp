// URDF import over RapidXML. The text is copied into the thread's scratch memory and parsed in place with a
// memory pool drawn from the same scratch; a nesting pre-scan bounds the parser's recursion. Links become
// instances, joints fill a table of link transforms, and each instance is moved by its chain of joints.
// Numbers are read with std::from_chars, which ignores the C locale.
#include "importers/urdf_import.h"

#include <rapidxml/rapidxml.hpp>

#include <charconv>
#include <cstring>
#include <new>

#include "core/allocators.h"
#include "core/axis_convention.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"
#include "core/str.h"
#include "core/string_cache.h"
#include "core/vector_math.h"

namespace qor {
namespace {

constexpr const char* kTag = "URDF Importer";
constexpr uint32_t kMaxNesting = 256;  // deeper documents are refused before the recursive parser sees them
constexpr uint32_t kLinkWithoutGeometry = 4;

using XmlNode = rapidxml::xml_node<char>;
using XmlDocument = rapidxml::xml_document<char>;

// The parser's pool takes its blocks from the thread's linear allocator; running out is a parse failure.
thread_local LinearAllocator* tPoolSource = nullptr;

void* pool_allocate(std::size_t size) {
  LinearAllocator* source = tPoolSource;
  if (source == nullptr || uint64_t(source->mOffset) + size + 64 >= source->get_size()) throw std::bad_alloc();
  void* memory = source->allocate(size, 16);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void pool_free(void*) {}  // rewound with the scope

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips to the end of `marker` from i; answers n when it is missing.
uint64_t skip_past(const char* s, uint64_t n, uint64_t i, const char* marker) {
  const uint64_t m = std::strlen(marker);
  for (; i + m <= n; ++i)
    if (std::memcmp(s + i, marker, m) == 0) return i + m;
  return n;
}

// Deepest element nesting, counted the way the parser walks tags (comments, CDATA, declarations and quoted
// attribute values skipped). Used only to refuse documents that would recurse too deep.
uint32_t nesting_depth(const char* s, uint64_t n) {
  uint32_t depth = 0;
  uint32_t deepest = 0;
  uint64_t i = 0;
  while (i < n) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (i + 4 <= n && std::memcmp(s + i, "<!--", 4) == 0) {
      i = skip_past(s, n, i + 4, "-->");
      continue;
    }
    if (i + 9 <= n && std::memcmp(s + i, "<![CDATA[", 9) == 0) {
      i = skip_past(s, n, i + 9, "]]>");
      continue;
    }
    if (i + 1 < n && s[i + 1] == '?') {
      i = skip_past(s, n, i + 2, "?>");
      continue;
    }
    const bool closing = i + 1 < n && s[i + 1] == '/';
    const bool declaration = i + 1 < n && s[i + 1] == '!';
    uint64_t j = i + 1;
    char last = 0;
    while (j < n && s[j] != '>') {
      if (s[j] == '"' || s[j] == '\'') {
        const char quote = s[j++];
        while (j < n && s[j] != quote) ++j;
      }
      last = s[j];
      ++j;
    }
    if (!declaration) {
      if (closing) {
        depth = depth > 0 ? depth - 1 : 0;
      } else if (last != '/') {
        ++depth;
        deepest = depth > deepest ? depth : deepest;
      }
    }
    i = j + 1;
  }
  return deepest;
}

const char* attribute_or_null(const XmlNode* node, const char* name) {
  const rapidxml::xml_attribute<char>* a = node->first_attribute(name);
  return a != nullptr ? a->value() : nullptr;
}

// A required attribute: its value, or "" after a WARNING naming what lacks it.
const char* required_attribute(const XmlNode* node, const char* name) {
  const char* value = attribute_or_null(node, name);
  if (value != nullptr) return value;
  QOR_LOG_WARNING(kTag, "The <%s> element has no \"%s\" attribute; read as empty.", node->name(), name);
  return "";
}

// The path of a "filename" attribute: what follows the first "package://", or the text as written.
const char* package_path(const char* filename) {
  const char* found = std::strstr(filename, "package://");
  return found != nullptr ? found + std::strlen("package://") : filename;
}

// One number at text: optional white space, optional sign, then what from_chars reads. Advances text.
bool read_number(const char*& text, float& out) {
  while (is_space(*text)) ++text;
  const char* begin = text;
  if (*begin == '+') ++begin;
  const char* end = begin + std::strlen(begin);
  float value = 0.0f;
  const std::from_chars_result r = std::from_chars(begin, end, value, std::chars_format::general);
  if (r.ec != std::errc()) return false;
  text = r.ptr;
  out = value;
  return true;
}

template <uint32_t N>
bool parse_floats(const char* text, float (&out)[N]) {
  if (text == nullptr) return false;
  uint32_t read = 0;
  while (read < N) {
    if (read > 0 && !is_space(*text)) break;
    if (!read_number(text, out[read])) break;
    ++read;
  }
  return read > 0;
}

// A scalar attribute: false (conversion error) when the text holds no number or one outside float range.
bool parse_scalar(const char* text, float& out) {
  if (text == nullptr) return false;
  return read_number(text, out);
}

quaternion rpy_to_rotation(const char* text) {
  return quaternion_from_euler(float3_z_up_to_y_up_a(parse_float3(text, {0.0f, 0.0f, 0.0f})));
}

enum class ELinkResult { Stored, Skipped, Failed };

// Marks the instance as a link without geometry (kept for the joint tree, dropped from the scene).
ELinkResult store_without_geometry(InstanceAsset& instance) {
  instance.type = static_cast<EInstanceType>(kLinkWithoutGeometry);
  instance.scale = {1.0f, 1.0f, 1.0f};
  return ELinkResult::Stored;
}

// Fills the instance from the link's first visual. Failed means a conversion error.
ELinkResult read_link(const XmlNode* link, const char* linkName, InstanceAsset& instance) {
  const XmlNode* visual = link->first_node("visual");
  if (visual == nullptr) {
    return store_without_geometry(instance);
  }
  if (const XmlNode* origin = visual->first_node("origin")) {
    if (const char* xyz = attribute_or_null(origin, "xyz"))
      instance.position = float3_z_up_to_y_up_a(parse_float3(xyz, {0.0f, 0.0f, 0.0f}));
    if (const char* rpy = attribute_or_null(origin, "rpy")) instance.rotation = rpy_to_rotation(rpy);
  }
  if (const XmlNode* material = visual->first_node("material")) {
    if (const XmlNode* color = material->first_node("color")) {
      instance.matOverride.albedoColor = parse_float4(required_attribute(color, "rgba"), {1.0f, 1.0f, 1.0f, 1.0f});
      instance.matOverride.properties |= static_cast<uint32_t>(EMaterialProperty::AlbedoColor);
    }
    if (const XmlNode* texture = material->first_node("texture")) {
      instance.matOverride.albedoTexture = intern_string(package_path(required_attribute(texture, "filename")));
      instance.matOverride.properties |= static_cast<uint32_t>(EMaterialProperty::AlbedoTexture);
    }
  }
  const XmlNode* geometry = visual->first_node("geometry");
  if (geometry == nullptr) {
    return store_without_geometry(instance);
  }
  if (const XmlNode* mesh = geometry->first_node("mesh")) {
    instance.type = EInstanceType::Mesh;
    if (const char* scale = attribute_or_null(mesh, "scale"))
      instance.scale = float3_z_up_to_y_up_a(parse_float3(scale, {1.0f, 1.0f, 1.0f}));
    const char* filename = attribute_or_null(mesh, "filename");
    if (filename == nullptr) {
      QOR_LOG_WARNING(kTag, "Link %s has no mesh geometry.", linkName);
      return ELinkResult::Skipped;
    }
    instance.data.mesh.uri = intern_string(package_path(filename));
    return ELinkResult::Stored;
  }
  if (const XmlNode* box = geometry->first_node("box")) {
    instance.type = EInstanceType::Primitive;
    instance.data.primitive.type = EPrimitiveType::Box;
    if (const char* size = attribute_or_null(box, "size"))
      instance.scale = float3_z_up_to_y_up_a(parse_float3(size, {1.0f, 1.0f, 1.0f}));
    return ELinkResult::Stored;
  }
  float value = 0.0f;
  if (const XmlNode* sphere = geometry->first_node("sphere")) {
    instance.type = EInstanceType::Primitive;
    instance.data.primitive.type = EPrimitiveType::Sphere;
    if (const char* radius = attribute_or_null(sphere, "radius")) {
      if (!parse_scalar(radius, value)) {
        QOR_LOG_WARNING(kTag, "Link %s: the sphere radius \"%s\" is not a number.", linkName, radius);
        return ELinkResult::Failed;
      }
      instance.scale = {value, value, value};
    }
    return ELinkResult::Stored;
  }
  if (const XmlNode* cylinder = geometry->first_node("cylinder")) {
    instance.type = EInstanceType::Primitive;
    instance.data.primitive.type = EPrimitiveType::Cylinder;
    if (const char* length = attribute_or_null(cylinder, "length")) {
      if (!parse_scalar(length, value)) {
        QOR_LOG_WARNING(kTag, "Link %s: the cylinder length \"%s\" is not a number.", linkName, length);
        return ELinkResult::Failed;
      }
      instance.scale.y = value * 0.5f;
    }
    if (const char* radius = attribute_or_null(cylinder, "radius")) {
      if (!parse_scalar(radius, value)) {
        QOR_LOG_WARNING(kTag, "Link %s: the cylinder radius \"%s\" is not a number.", linkName, radius);
        return ELinkResult::Failed;
      }
      instance.scale.x = value;
      instance.scale.z = value;
    }
    return ELinkResult::Stored;
  }
  QOR_LOG_WARNING(kTag, "Link %s has an unsupported geometry.", linkName);
  return ELinkResult::Skipped;
}

// The import proper, on a parsed document. False refuses the whole robot (the scene stays untouched).
bool import_robot(const XmlNode* robot, const char* baseFolder, SceneAsset& scene, Allocator* heap) {
  if (const char* name = attribute_or_null(robot, "name")) QOR_LOG_INFO(kTag, "Importing the urdf model %s.", name);

  HashMap<String, uint32_t> linkIndex(heap);
  Vector<InstanceAsset> instances(heap);
  for (const XmlNode* link = robot->first_node("link"); link != nullptr; link = link->next_sibling("link")) {
    const char* linkName = required_attribute(link, "name");
    InstanceAsset instance;
    instance.name = intern_string(linkName);
    const ELinkResult result = read_link(link, linkName, instance);
    if (result == ELinkResult::Failed) return false;
    if (result == ELinkResult::Skipped) continue;
    if (linkIndex.find_value(linkName) != nullptr) {
      QOR_LOG_WARNING(kTag, "Link %s is defined more than once; the robot is refused.", linkName);
      return false;
    }
    uint32_t* slot = linkIndex.try_find_or_insert(String(heap, linkName));
    if (slot == nullptr || !instances.push_back(instance)) {
      QOR_LOG_WARNING(kTag, "Out of memory while reading link %s.", linkName);
      return false;
    }
    *slot = instances.size() - 1;
  }

  const uint32_t n = instances.size();
  Vector<UrdfLinkTransform> joints(heap);
  if (!joints.resize(n)) {
    QOR_LOG_WARNING(kTag, "Out of memory for %u joint records.", n);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) joints.data()[i] = UrdfLinkTransform{};
  for (const XmlNode* joint = robot->first_node("joint"); joint != nullptr; joint = joint->next_sibling("joint")) {
    const XmlNode* parent = joint->first_node("parent");
    const XmlNode* child = joint->first_node("child");
    if (parent == nullptr || child == nullptr) {
      QOR_LOG_WARNING(kTag, "Joint %s is missing parent, child or origin node", required_attribute(joint, "name"));
      continue;
    }
    // URDF defines a joint without <origin> as one at its parent's frame: identity translation and rotation.
    const XmlNode* origin = joint->first_node("origin");
    const char* parentName = attribute_or_null(parent, "link");
    const char* childName = attribute_or_null(child, "link");
    const uint32_t* p = parentName != nullptr ? linkIndex.find_value(parentName) : nullptr;
    const uint32_t* c = childName != nullptr ? linkIndex.find_value(childName) : nullptr;
    if (p == nullptr || c == nullptr) {
      QOR_LOG_WARNING(kTag, "Joint %s has invalid parent or child link.", required_attribute(joint, "name"));
      continue;
    }
    // A later joint with the same child replaces the earlier one's record whole.
    UrdfLinkTransform& entry = joints.data()[*c];
    entry = UrdfLinkTransform{};
    entry.parent = int32_t(*p);
    if (origin == nullptr) continue;
    if (const char* xyz = attribute_or_null(origin, "xyz"))
      entry.translation = float3_z_up_to_y_up_a(parse_float3(xyz, {0.0f, 0.0f, 0.0f}));
    if (const char* rpy = attribute_or_null(origin, "rpy")) entry.rotation = rpy_to_rotation(rpy);
  }

  // A chain longer than the link count goes round a cycle.
  for (uint32_t i = 0; i < n; ++i) {
    int32_t k = int32_t(i);
    for (uint32_t steps = 0; k != -1; ++steps) {
      if (steps > n) {
        QOR_LOG_WARNING(kTag, "The joints of link %s form a cycle; the robot is refused.",
                        lookup_string(instances.data()[i].name));
        return false;
      }
      k = joints.data()[k].parent;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    InstanceAsset& instance = instances.data()[i];
    for (int32_t k = int32_t(i); k != -1; k = joints.data()[k].parent) {
      const UrdfLinkTransform& e = joints.data()[k];
      instance.position = e.translation + rotate(instance.position, e.rotation);
      instance.rotation = quaternion_mul(e.rotation, instance.rotation);
    }
  }

  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) kept += static_cast<uint32_t>(instances.data()[i].type) != kLinkWithoutGeometry;
  if (!scene.instanceArray.grow(scene.instanceArray.size() + kept)) {
    QOR_LOG_WARNING(kTag, "Out of memory for %u instances.", kept);
    return false;
  }
  scene.rootFolder = intern_string(baseFolder);
  for (uint32_t i = 0; i < n; ++i) {
    // Fits: the array has grown for every kept instance above.
    if (static_cast<uint32_t>(instances.data()[i].type) != kLinkWithoutGeometry &&
        !scene.instanceArray.push_back(instances.data()[i])) {
      QOR_LOG_WARNING(kTag, "Out of memory for %u instances.", kept);
      return false;
    }
  }
  return true;
}

}  // namespace

float3 parse_float3(const char* text, const float3& fallback) {
  float v[3] = {0.0f, 0.0f, 0.0f};
  if (!parse_floats(text, v)) return fallback;
  return {v[0], v[1], v[2]};
}

float4 parse_float4(const char* text, const float4& fallback) {
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (!parse_floats(text, v)) return fallback;
  return {v[0], v[1], v[2], v[3]};
}

bool parse_urdf_scene(const char* text, uint32_t size, const char* baseFolder, SceneAsset& scene) {
  if (text == nullptr && size != 0) {
    QOR_LOG_WARNING(kTag, "No URDF text.");
    return false;
  }
  LinearAllocator* scratch = memory_globals::get_thread_linear_allocator();
  Allocator* heap = memory_globals::get_system_allocator();
  if (scratch == nullptr || heap == nullptr) {
    QOR_LOG_ERROR(kTag, "The URDF importer runs on a registered engine thread.");
    return false;
  }
  LinearAllocatorScope scope(scratch, true);
  // The copy, the document and the parser's pool all come from scratch; keep a margin for the rest.
  const uint64_t room = uint64_t(scratch->get_size()) - scratch->mOffset;
  if (uint64_t(size) + sizeof(XmlDocument) + 4096 >= room / 2) {
    QOR_LOG_WARNING(kTag, "The URDF text of %u bytes does not fit the scratch memory.", size);
    return false;
  }
  char* copy = static_cast<char*>(scratch->allocate(uint64_t(size) + 1, 1));
  void* documentMemory = scratch->allocate(sizeof(XmlDocument), alignof(XmlDocument));
  if (copy == nullptr || documentMemory == nullptr) return false;
  if (size != 0) std::memcpy(copy, text, size);
  copy[size] = '\0';
  if (nesting_depth(copy, size) > kMaxNesting) {
    QOR_LOG_WARNING(kTag, "The URDF document nests elements deeper than %u levels.", kMaxNesting);
    return false;
  }

  XmlDocument* document = new (documentMemory) XmlDocument();
  document->set_allocator(&pool_allocate, &pool_free);
  LinearAllocator* previousSource = tPoolSource;
  tPoolSource = scratch;
  bool ok = false;
  try {
    document->parse<0>(copy);
    const XmlNode* robot = document->first_node("robot");
    if (robot == nullptr) {
      QOR_LOG_WARNING(kTag, "There is no \"robot\" root node in the urdf file.");
    } else {
      ok = import_robot(robot, baseFolder != nullptr ? baseFolder : "", scene, heap);
    }
  } catch (const rapidxml::parse_error& e) {
    QOR_LOG_WARNING(kTag, "The URDF document is not valid XML: %s.", e.what());
  } catch (const std::bad_alloc&) {
    QOR_LOG_WARNING(kTag, "The URDF document does not fit the scratch memory.");
  }
  tPoolSource = previousSource;
  document->~XmlDocument();
  return ok;
}

}  // namespace qor
