// The glTF node walk: each node's local matrix (a matrix, or translation, rotation and scale), the world
// matrix down the hierarchy, and for every node that names a mesh its placement with the normal matrix in
// cofactor form (exact for tiny scales) and its mirroring. Cycles, depth and the number of placements are
// bounded; each cut is reported once per walk.
#include "importers/gltf_node_walk.h"

#include <algorithm>

#include "core/log.h"
#include "core/matrix.h"
#include "core/transform.h"
#include "importers/gltf_tinygltf.h"

namespace qor {

namespace gltf {

namespace {

constexpr const char* kTag = "ASSETDB";

float3x3 upper3x3(const float4x4& m) {
  return {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[1].x, m.rows[1].y, m.rows[1].z,
          m.rows[2].x, m.rows[2].y, m.rows[2].z};
}

// The cofactor matrix of a 3x3, which is det × transpose(inverse) without the division: it stays exact for
// tiny scales whose determinant falls below any inverse's threshold.
float3x3 cofactor(const float3x3& a) {
  const float3* r = a.rows;
  return {r[1].y * r[2].z - r[1].z * r[2].y, r[1].z * r[2].x - r[1].x * r[2].z, r[1].x * r[2].y - r[1].y * r[2].x,
          r[0].z * r[2].y - r[0].y * r[2].z, r[0].x * r[2].z - r[0].z * r[2].x, r[0].y * r[2].x - r[0].x * r[2].y,
          r[0].y * r[1].z - r[0].z * r[1].y, r[0].z * r[1].x - r[0].x * r[1].z, r[0].x * r[1].y - r[0].y * r[1].x};
}

}  // namespace

GltfNodeInstance make_instance(int32_t mesh, const float4x4& world) {
  GltfNodeInstance instance;
  instance.mesh = mesh;
  instance.world = world;
  const float3x3 a = upper3x3(world);
  const float det = determinant(a);
  float3x3 n = cofactor(a);
  if (det < 0.0f)
    for (float3& row : n.rows) row = {-row.x, -row.y, -row.z};
  instance.normalMatrix = n;
  instance.mirrored = det < 0.0f;
  return instance;
}

namespace {

float4x4 node_local_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    float4x4 m;
    for (uint32_t r = 0; r < 4; ++r)
      m.rows[r] = {float(node.matrix[4 * r]), float(node.matrix[4 * r + 1]), float(node.matrix[4 * r + 2]),
                   float(node.matrix[4 * r + 3])};
    return m;
  }
  float3 t{0.0f, 0.0f, 0.0f}, s{1.0f, 1.0f, 1.0f};
  quaternion q = quaternion_identity();
  if (node.translation.size() == 3) t = {float(node.translation[0]), float(node.translation[1]), float(node.translation[2])};
  if (node.rotation.size() == 4)
    q = {float(node.rotation[0]), float(node.rotation[1]), float(node.rotation[2]), float(node.rotation[3])};
  if (node.scale.size() == 3) s = {float(node.scale[0]), float(node.scale[1]), float(node.scale[2])};
  return float4x4_from_trs(t, q, s);
}

struct NodeWalk {
  const tinygltf::Model& model;
  Vector<GltfNodeInstance>& instances;
  Vector<uint8_t> onPath;
  uint32_t visits = 0;
  bool warnedCycle = false, warnedDepth = false, warnedSize = false;
  bool outOfMemory = false;  // an instance could not be listed: the walk stops and the bake fails
};

void walk_node(NodeWalk& walk, int32_t node, const float4x4& parent, uint32_t depth) {
  if (walk.outOfMemory || node < 0 || static_cast<size_t>(node) >= walk.model.nodes.size()) return;
  if (walk.onPath.data()[node] != 0) {
    if (!walk.warnedCycle) QOR_LOG_WARNING(kTag, "glTF node %d is its own ancestor; the cycle is not followed", node);
    walk.warnedCycle = true;
    return;
  }
  if (depth >= kMaxNodeDepth) {
    if (!walk.warnedDepth) QOR_LOG_WARNING(kTag, "glTF node hierarchy deeper than %u levels is cut", kMaxNodeDepth);
    walk.warnedDepth = true;
    return;
  }
  if (++walk.visits > kMaxNodeVisits) {
    if (!walk.warnedSize) QOR_LOG_WARNING(kTag, "glTF node graph places more than %u nodes; the rest is cut", kMaxNodeVisits);
    walk.warnedSize = true;
    return;
  }
  const tinygltf::Node& n = walk.model.nodes[size_t(node)];
  // Files list nodes about in the order a walk meets them: the records a few places on (and the transform
  // values of a nearer one) are asked for ahead, since a large model's node records are no longer cached.
  if (size_t(node) + 8 < walk.model.nodes.size()) {
    const char* ahead = reinterpret_cast<const char*>(&walk.model.nodes[size_t(node) + 8]);
    for (uint32_t line = 0; line < sizeof(tinygltf::Node); line += 64) __builtin_prefetch(ahead + line);
    const tinygltf::Node& near = walk.model.nodes[size_t(node) + 4];
    __builtin_prefetch(near.translation.data());
    __builtin_prefetch(near.rotation.data());
    __builtin_prefetch(near.scale.data());
  }
  const float4x4 world = mul(node_local_matrix(n), parent);
  if (n.mesh >= 0 && !walk.instances.push_back(make_instance(n.mesh, world))) {
    walk.outOfMemory = true;
    return;
  }
  walk.onPath.data()[node] = 1;
  for (int child : n.children) walk_node(walk, child, world, depth + 1);
  walk.onPath.data()[node] = 0;
}

}  // namespace

bool walk_scenes(const tinygltf::Model& model, Vector<GltfNodeInstance>& instances) {
  if (!model.meshes.empty()) {
    // Each node that names a mesh is placed once in most files (a node reached twice only grows the list).
    uint64_t placing = 0;
    for (const tinygltf::Node& node : model.nodes) placing += node.mesh >= 0;
    const uint64_t hint = std::max<uint64_t>({placing, model.meshes.size(), 10u});
    instances.reserve(uint32_t(std::min<uint64_t>(hint, kMaxNodeVisits)));
  }
  // One on-path set and one visit count for the whole walk over every scene's roots.
  NodeWalk walk{model, instances, Vector<uint8_t>(instances.allocator())};
  if (walk.onPath.resize(static_cast<uint32_t>(model.nodes.size())))
    for (const tinygltf::Scene& scene : model.scenes)
      for (int root : scene.nodes) walk_node(walk, root, float4x4_identity(), 0);
  return !walk.outOfMemory;
}

}  // namespace gltf

void collect_gltf_node_instances(const tinygltf::Model& model, int32_t node, const float4x4& parent,
                                 Vector<GltfNodeInstance>& instances) {
  gltf::NodeWalk walk{model, instances, Vector<uint8_t>(instances.allocator())};
  if (!walk.onPath.resize(static_cast<uint32_t>(model.nodes.size()))) return;
  gltf::walk_node(walk, node, parent, 0);
}

}  // namespace qor
