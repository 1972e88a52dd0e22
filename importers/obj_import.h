// Wavefront OBJ import: the file and its MTL libraries parsed by tinyobjloader (triangulation on, vertex
// colours on, MTL files searched in the OBJ file's folder), then converted into a MeshAsset whose corners are
// welded per shape by their (position, normal, texture-coordinate) index triple, one submesh per MTL
// material.
//
// Rules of use: call on a registered engine thread. An ObjFile lives on the allocator it was read with and is
// taken over (and freed) by load_obj_mesh or destroy_obj_file. In its MTL records a roughness (Pr) or
// metallic (Pm) value the file does not give is -1. Every index the parser delivers is checked here: a face
// with a corner outside the arrays, or with fewer than three corners, is skipped with one WARNING per file.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "importers/mesh_asset.h"

namespace tinyobj {
struct material_t;
}

namespace qor {

struct ObjFile;

// Parses the file (MTL libraries searched in `directory`). Null when the parser fails, after
// "TinyObjReader: %s" with its error (WARNING, "ASSETDB"); parser warnings are logged the same way.
ObjFile* read_obj_file(const char* path, const char* directory, Allocator* allocator);
// Parses OBJ text with the given MTL text standing for every "mtllib" line; for tests and fuzzing.
ObjFile* read_obj_text(const char* objText, uint64_t objSize, const char* mtlText, uint64_t mtlSize,
                       Allocator* allocator);
void destroy_obj_file(ObjFile* file, Allocator* allocator);

uint32_t obj_material_count(const ObjFile& file);
const tinyobj::material_t& obj_material(const ObjFile& file, uint32_t index);

// Converts the parsed file (taken over and freed) into a mesh on `allocator`. Positions and normals use
// (x, y, z) -> (y, z, x) when `convert` is set, (-z, y, x) otherwise; v is flipped; vertex colours go from
// sRGB to linear. A file without any normal gets fallback normals. Null only when the file is null or the
// mesh cannot be allocated.
MeshAsset* load_obj_mesh(ObjFile* file, const char* directory, bool convert, Allocator* allocator);

// Diagnostic writer: one "v" line per vertex (position and colour) and one "f" line per triangle into
// directory + "/" + fileName. False after an ERROR when the file cannot be written.
bool write_obj_debug(const char* fileName, const char* directory, const MeshAsset& mesh);

}  // namespace qor
