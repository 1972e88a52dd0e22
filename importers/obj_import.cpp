// OBJ reading through tinyobjloader and conversion into a MeshAsset. The MTL libraries go through our own
// material reader, which also notes per material whether the file gave Pr and Pm (the parser defaults both to
// 0) and marks the absent ones -1. Every index of the parsed file is checked against its array before use.
#include "importers/obj_import.h"

#include <tiny_obj_loader.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "assets/texture_asset.h"
#include "core/axis_convention.h"
#include "core/hash.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "importers/obj_material.h"
#include "importers/primitives.h"

namespace qor {

// Holds the parser's output: flat attribute arrays shared by all shapes, the corner list of each
// shape, and the materials from every MTL library read.
struct ObjFile {
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
};

namespace {

constexpr const char* kTag = "ASSETDB";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Walks MTL text the way the parser does (one material per "newmtl" line with a name, plus the material
// under construction at the end) and marks Pr and Pm of the materials from `first` on as -1 where absent.
void mark_unset_pbr(const std::string& text, std::vector<tinyobj::material_t>& materials, size_t first) {
  // Records whether the current material's block had a Pr line or a Pm line.
  struct Presence {
    bool pr = false;
    bool pm = false;
  };
  std::vector<Presence> found;
  Presence current;
  bool named = false;
  size_t pos = 0;
  // Each pass takes one line, trims leading blanks and trailing blanks or '\r', and moves pos past
  // the newline.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t b = pos;
    pos = end + 1;
    while (b < end && is_blank(text[b])) ++b;
    size_t e = end;
    while (e > b && (text[e - 1] == '\r' || is_blank(text[e - 1]))) --e;
    const std::string line = text.substr(b, e - b);
    // A newmtl line closes the previous record. Lines before the first newmtl go into a record
    // that is dropped here, because named is still false.
    if (line.size() > 6 && line.compare(0, 6, "newmtl") == 0 && is_blank(line[6])) {
      if (named) found.push_back(current);
      current = Presence{};
      named = line.size() > 7;
    } else if (line.size() > 2 && line[0] == 'P' && is_blank(line[2])) {
      if (line[1] == 'r') current.pr = true;
      if (line[1] == 'm') current.pm = true;
    }
  }
  found.push_back(current);  // the parser always keeps the last material
  if (materials.size() - first != found.size()) return;  // cannot pair them: leave the parser's values
  // Worked: for "newmtl red … Pr 0.5 … newmtl blue … Pm 0", found is {pr}, {pm}. Red therefore
  // gets metallic -1 and blue gets roughness -1.
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].pr) materials[first + i].roughness = -1.0f;
    if (!found[i].pm) materials[first + i].metallic = -1.0f;
  }
}

// Reads "mtllib" files from one folder (or the given text for every library), then marks unset Pr/Pm.
class ObjMaterialReader final : public tinyobj::MaterialReader {
 public:
  // When text is not null, it is used for every library in place of a file, and it must outlive
  // the reader.
  ObjMaterialReader(std::string directory, const std::string* text) : mDirectory(std::move(directory)), mText(text) {}
  bool operator()(const std::string& matId, std::vector<tinyobj::material_t>* materials,
                  std::map<std::string, int>* matMap, std::string* warn, std::string* err) override {
    std::string text;
    if (mText != nullptr) {
      text = *mText;
    } else {
      // Backslashes become slashes. An absolute name, an empty name or an empty folder leaves the
      // path as written; otherwise the path is folder + "/" + name.
      std::string name = matId;
      for (char& c : name)
        if (c == '\\') c = '/';
      const std::string path = (name.empty() || name[0] == '/' || mDirectory.empty()) ? name : mDirectory + "/" + name;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        // The warning goes into the parser's warn text, which parse_obj logs.
        if (warn != nullptr) *warn += "Material file [ " + path + " ] not found.\n";
        return false;
      }
      std::ostringstream content;
      content << in.rdbuf();
      text = content.str();
    }
    // Materials read from earlier libraries keep their place; only those LoadMtl appends from here
    // on are paired with this text's records.
    const size_t first = materials->size();
    std::istringstream stream(text);
    tinyobj::LoadMtl(matMap, materials, &stream, warn, err);
    mark_unset_pbr(text, *materials, first);
    return true;
  }

 private:
  std::string mDirectory;
  const std::string* mText;
};

// The reader serves every mtllib line. An exception from the parser counts as failure. On failure
// the file is freed and null is returned, and the error is logged only when it is not empty.
ObjFile* parse_obj(std::istream& in, ObjMaterialReader& reader, Allocator* allocator) {
  ObjFile* file = new_object<ObjFile>(allocator);
  if (file == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate the OBJ reader.");
    return nullptr;
  }
  std::string warn;
  std::string err;
  bool ok = false;
  try {
    ok = tinyobj::LoadObj(&file->attrib, &file->shapes, &file->materials, &warn, &err, &in, &reader, true, true);
  } catch (const std::exception& e) {
    err = e.what();
    ok = false;
  }
  if (!ok) {
    if (!err.empty()) QOR_LOG_WARNING(kTag, "TinyObjReader: %s", err.c_str());
    delete_object(allocator, file);
    return nullptr;
  }
  if (!warn.empty()) QOR_LOG_WARNING(kTag, "TinyObjReader: %s", warn.c_str());
  return file;
}

// Welding key. The same position/normal/texcoord triple in another shape gives a separate vertex.
struct ObjVertexKey {
  int32_t shape;
  int32_t position;
  int32_t normal;
  int32_t texcoord;
  bool operator==(const ObjVertexKey& o) const {
    return shape == o.shape && position == o.position && normal == o.normal && texcoord == o.texcoord;
  }
};
// Four int32 fields with no padding, so hashing the raw 16 bytes agrees with operator==.
static_assert(sizeof(ObjVertexKey) == 16);

struct ObjVertexKeyHash {
  uint32_t operator()(const ObjVertexKey& key) const { return murmur_hash64a_high32(&key, sizeof(key)); }
};

// A negative index fails before the cast, so -1 never wraps to a huge value.
bool index_in(int32_t index, uint64_t count) { return index >= 0 && uint64_t(index) < count; }

}  // namespace

ObjFile* read_obj_file(const char* path, const char* directory, Allocator* allocator) {
  if (path == nullptr || allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "OBJ reader: no path or no allocator");
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    QOR_LOG_WARNING(kTag, "TinyObjReader: Cannot open file [%s]", path);
    return nullptr;
  }
  // With no folder given, library names are used as written.
  ObjMaterialReader reader(directory != nullptr ? directory : "", nullptr);
  return parse_obj(in, reader, allocator);
}

ObjFile* read_obj_text(const char* objText, uint64_t objSize, const char* mtlText, uint64_t mtlSize,
                       Allocator* allocator) {
  // A null text is accepted only with size 0, and is then read as empty.
  if (allocator == nullptr || (objText == nullptr && objSize != 0) || (mtlText == nullptr && mtlSize != 0)) {
    QOR_LOG_ERROR(kTag, "OBJ reader: no text or no allocator");
    return nullptr;
  }
  // The strings are built with explicit sizes, so the texts need no terminator and may hold NUL
  // bytes. mtl is always non-null, so no library file is opened.
  const std::string mtl(mtlText != nullptr ? mtlText : "", mtlSize);
  std::istringstream in(std::string(objText != nullptr ? objText : "", objSize));
  ObjMaterialReader reader("", &mtl);
  return parse_obj(in, reader, allocator);
}

void destroy_obj_file(ObjFile* file, Allocator* allocator) {
  if (file != nullptr && allocator != nullptr) delete_object(allocator, file);
}

uint32_t obj_material_count(const ObjFile& file) { return uint32_t(file.materials.size()); }
// index must be below obj_material_count.
const tinyobj::material_t& obj_material(const ObjFile& file, uint32_t index) { return file.materials[index]; }

MeshAsset* load_obj_mesh(ObjFile* file, const char* directory, bool convert, Allocator* allocator) {
  if (file == nullptr || allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "OBJ conversion: no parsed file or no allocator");
    return nullptr;
  }
  // The allocator is also passed to the MeshAsset constructor.
  MeshAsset* mesh = new_object<MeshAsset>(allocator, allocator);
  if (mesh == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate the OBJ mesh.");
    destroy_obj_file(file, allocator);
    return nullptr;
  }
  const tinyobj::attrib_t& attrib = file->attrib;
  // Record counts in the flat float arrays: three floats per position, normal and colour, two per
  // texcoord; 24 floats, for example, give 8 positions.
  const uint64_t positionCount = attrib.vertices.size() / 3;
  const uint64_t normalCount = attrib.normals.size() / 3;
  const uint64_t texcoordCount = attrib.texcoords.size() / 2;
  const uint64_t colorCount = attrib.colors.size() / 3;
  // An array that cannot grow ends the conversion: nothing is written past a block that did not grow.
  const auto out_of_memory = [&]() -> MeshAsset* {
    QOR_LOG_ERROR(kTag, "Failed to allocate the OBJ mesh.");
    delete_object(allocator, mesh);
    destroy_obj_file(file, allocator);
    return nullptr;
  };

  // Materials: one per MTL material, aligned with the submeshes; "default" when the file has none.
  uint32_t materialCount = uint32_t(file->materials.size());
  for (const tinyobj::material_t& m : file->materials) {
    const AssetId id = import_mtl_material(m, directory ? directory : "");
    if (!mesh->mMaterials.push_back(id)) return out_of_memory();
  }
  if (materialCount == 0) {
    if (!mesh->mMaterials.push_back(query_default_material().id)) return out_of_memory();
    materialCount = 1;
  }
  // One zeroed submesh per material. Counts are accumulated per face below and turned into ranges
  // afterwards.
  if (!mesh->mSubmeshes.resize(materialCount)) return out_of_memory();
  for (uint32_t s = 0; s < materialCount; ++s) mesh->mSubmeshes.data()[s] = {0, 0, 0};

  uint64_t cornerTotal = 0;
  for (const tinyobj::shape_t& shape : file->shapes) cornerTotal += shape.mesh.indices.size();
  HashMap<ObjVertexKey, uint32_t, ObjVertexKeyHash> weld(allocator);
  // The reserve is the smaller of the position-float count and the corner total, capped at 1 << 24
  // so the uint32_t cast keeps the value.
  const uint64_t reserveCount = std::min<uint64_t>(std::min<uint64_t>(attrib.vertices.size(), cornerTotal), 1u << 24);
  weld.reserve(uint32_t(reserveCount));
  Vector<uint32_t> triangles(allocator);
  // triangles gets three vertex numbers per face and slots gets one material slot per face. Both
  // go to group_triangles_by_material in the same order.
  Vector<uint32_t> slots(allocator);
  uint32_t skippedFaces = 0;
  uint32_t nextVertex = 0;

  for (size_t d = 0; d < file->shapes.size(); ++d) {
    const tinyobj::mesh_t& m = file->shapes[d].mesh;
    uint64_t offset = 0;
    // offset tracks each face's first corner in the shape's corner list.
    for (size_t f = 0; f < m.num_face_vertices.size(); ++f) {
      const uint64_t c = m.num_face_vertices[f];
      const uint64_t first = offset;
      offset += c;
      if (first + c > m.indices.size()) {  // the face runs past the corner list: nothing after it is usable
        // Counts this face and every face after it in the shape.
        skippedFaces += uint32_t(m.num_face_vertices.size() - f);
        break;
      }
      if (c < 3) {
        ++skippedFaces;
        continue;
      }
      if (c != 3) QOR_ASSERT_MSG(false, "We only support triangles.");
      // All three corners are checked before any vertex is made, so a skipped face leaves no stray
      // vertices.
      bool valid = true;
      for (uint64_t k = 0; k < 3; ++k) {
        const tinyobj::index_t& idx = m.indices[first + k];
        // -1 means the corner has no normal or texcoord; any other value must be in range.
        valid = valid && index_in(idx.vertex_index, positionCount) &&
                (idx.normal_index == -1 || index_in(idx.normal_index, normalCount)) &&
                (idx.texcoord_index == -1 || index_in(idx.texcoord_index, texcoordCount));
      }
      if (!valid) {
        ++skippedFaces;
        continue;
      }
      for (uint64_t k = 0; k < 3; ++k) {
        const tinyobj::index_t& idx = m.indices[first + k];
        const ObjVertexKey key{int32_t(d), idx.vertex_index, idx.normal_index, idx.texcoord_index};
        // find_value runs first, and try_find_or_insert only for a new key. If try_find_or_insert
        // returns null, the vertex is still emitted but not remembered, so a later equal corner
        // gets its own copy.
        uint32_t* stored = weld.find_value(key);
        uint32_t vertexNumber = 0;
        if (stored != nullptr) {
          vertexNumber = *stored;
        } else {
          uint32_t* slot = weld.try_find_or_insert(key);
          if (slot != nullptr) *slot = nextVertex;
          const size_t p = size_t(idx.vertex_index) * 3;
          MeshVertex v{};
          v.mPosition = float3_to_y_up_a({attrib.vertices[p], attrib.vertices[p + 1], attrib.vertices[p + 2]}, convert);
          if (idx.normal_index >= 0) {
            const size_t q = size_t(idx.normal_index) * 3;
            v.mNormal = float3_to_y_up_a({attrib.normals[q], attrib.normals[q + 1], attrib.normals[q + 2]}, convert);
          }
          if (idx.texcoord_index >= 0) {
            const size_t t = size_t(idx.texcoord_index) * 2;
            // v is flipped: 0.25 becomes 0.75.
            v.mUv = {attrib.texcoords[t], 1.0f - attrib.texcoords[t + 1]};
          }
          // Colours are parallel to positions, so the position offset p is reused. A position
          // without a colour gets opaque white.
          if (index_in(idx.vertex_index, colorCount)) {
            v.set_color(srgb_to_linear4({attrib.colors[p], attrib.colors[p + 1], attrib.colors[p + 2], 1.0f}));
          } else {
            v.mColor = 0xFFFFFFFFu;
          }
          if (!mesh->mVertices.push_back(v)) return out_of_memory();
          vertexNumber = nextVertex++;
        }
        if (!triangles.push_back(vertexNumber)) return out_of_memory();
      }
      uint32_t slot = 0;
      // A missing, negative or out-of-range material id puts the face in slot 0.
      if (f < m.material_ids.size() && index_in(m.material_ids[f], materialCount)) slot = uint32_t(m.material_ids[f]);
      if (!slots.push_back(slot)) return out_of_memory();
      mesh->mSubmeshes.data()[slot].count += 1;
    }
  }
  if (skippedFaces > 0)
    QOR_LOG_WARNING(kTag, "OBJ file: %u faces skipped (fewer than three corners or an index out of range).",
                    skippedFaces);
  // Read before destroy_obj_file frees attrib.
  const bool hasNormals = !attrib.normals.empty();
  destroy_obj_file(file, allocator);

  // A running sum of the counts: counts {2, 2} give [0, 2) and [2, 4).
  uint32_t start = 0;
  for (uint32_t s = 0; s < materialCount; ++s) {
    SubmeshRange& r = mesh->mSubmeshes.data()[s];
    r.start = start;
    r.end = start + r.count;
    start = r.end;
  }
  group_triangles_by_material(*mesh, triangles, slots);
  // Only when the file has no normal at all. In a file that has some normals, corners without one
  // keep a zero normal.
  if (!hasNormals) generate_fallback_normals(*mesh);
  return mesh;
}

bool write_obj_debug(const char* fileName, const char* directory, const MeshAsset& mesh) {
  if (fileName == nullptr || directory == nullptr) {
    QOR_LOG_ERROR(kTag, "write_obj_debug: no file name or folder");
    return false;
  }
  std::string path = directory;
  // The separator is added only when absent, so "dir" and "dir/" give the same path.
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName;
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    QOR_LOG_ERROR(kTag, "Unable to write to. %s", path.c_str());
    return false;
  }
  bool ok = true;
  for (const MeshVertex& v : mesh.mVertices) {
    const float4 c = v.color();
    // ok && stops writing after the first failed fprintf.
    ok = ok && std::fprintf(out, "v %f %f %f %f %f %f\n", v.mPosition.x, v.mPosition.y, v.mPosition.z, c.x, c.y,
                            c.z) > 0;
  }
  // OBJ indices count from 1. t + 2 < size skips a trailing partial triangle.
  for (uint32_t t = 0; t + 2 < mesh.mIndices.size(); t += 3) {
    const uint32_t* i = mesh.mIndices.data() + t;
    ok = ok && std::fprintf(out, "f %d %d %d\n", int(i[0] + 1), int(i[1] + 1), int(i[2] + 1)) > 0;
  }
  // fclose is checked too, since buffered output may fail only when it is flushed.
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed) {
    QOR_LOG_ERROR(kTag, "Unable to write to. %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace qor
