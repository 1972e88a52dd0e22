// Internal to the glTF importer: the walk over the node graph that lists every placed mesh with its world
// matrix, normal matrix and mirroring. The walk is bounded: cycles are not followed, chains deeper than
// kMaxNodeDepth and graphs that unfold into more than kMaxNodeVisits placements are cut (each with one
// WARNING per walk).
#pragma once

#include <cstdint>

#include "core/math_types.h"
#include "core/vector.h"
#include "importers/gltf_import.h"

namespace qor::gltf {

constexpr uint32_t kMaxNodeDepth = 256;        // deeper node chains are cut
constexpr uint32_t kMaxNodeVisits = 1u << 22;  // a node graph that unfolds into more instances is cut

// The placement of `mesh` by `world`, with its normal matrix and mirroring.
GltfNodeInstance make_instance(int32_t mesh, const float4x4& world);

// Appends the placements of every scene's roots and their children (one on-path set and one visit count for
// the whole walk), after reserving room for the placements a file usually makes. False when an instance
// could not be listed (out of memory).
bool walk_scenes(const tinygltf::Model& model, Vector<GltfNodeInstance>& instances);

}  // namespace qor::gltf
