// Test scenes of the ray-tracing tests and benchmark: triangle geometry in one merged vertex buffer (16-byte
// vertices, position first) with one index buffer, instances as engine matrices (translation in the last row),
// and the CPU answer of the test shaders' orthographic camera (trace_camera.glsl): per pixel 0 for a miss,
// else the index + 1 of the instance whose triangle is nearest the camera. The camera looks straight down, so
// a pixel's hit is a 2D point-in-triangle test and the height interpolated over the triangle. On the device:
// the merged buffers as build inputs and the BLAS of one mesh in them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/math_types.h"
#include "gfx/graphics_api.h"

namespace qor::testing {

struct RayVertex {
  float x, y, z, w;
};

// One mesh in the merged buffers: its first vertex, vertex count, first index and index count (indices count
// from the mesh's first vertex).
struct RayMesh {
  uint32_t firstVertex, vertexCount, firstIndex, indexCount;
};

struct RayGeometry {
  std::vector<RayVertex> vertices;
  std::vector<uint32_t> indices;
  RayMesh add(const std::vector<RayVertex>& v, const std::vector<uint32_t>& i) {
    const RayMesh mesh = {uint32_t(vertices.size()), uint32_t(v.size()), uint32_t(indices.size()), uint32_t(i.size())};
    vertices.insert(vertices.end(), v.begin(), v.end());
    indices.insert(indices.end(), i.begin(), i.end());
    return mesh;
  }
};

// The geometry's merged buffers as host-visible build inputs ("vertices", "indices"); null when not made.
inline void upload_ray_geometry(GraphicsDevice* device, const RayGeometry& g, GraphicsBuffer** vertices,
                                GraphicsBuffer** indices) {
  const uint32_t flags = uint32_t(EBufferFlags::AccelerationStructureInput);
  const uint64_t vertexBytes = g.vertices.size() * sizeof(RayVertex), indexBytes = g.indices.size() * 4;
  *vertices = create_buffer(device, vertexBytes, 4, EBufferType::Upload, flags, "vertices");
  *indices = create_buffer(device, indexBytes, 4, EBufferType::Upload, flags, "indices");
  if (*vertices != nullptr) set_buffer_data(*vertices, g.vertices.data(), vertexBytes, 0);
  if (*indices != nullptr) set_buffer_data(*indices, g.indices.data(), indexBytes, 0);
}

// The BLAS of one mesh of the merged buffers.
inline BLAS* create_mesh_blas(GraphicsDevice* device, GraphicsBuffer* vertices, GraphicsBuffer* indices, const RayMesh& m) {
  return create_blas(device, vertices, m.firstVertex + m.vertexCount - 1, m.firstVertex, indices, m.indexCount / 3,
                     m.firstIndex * 4, sizeof(RayVertex));
}

// A unit quad in the z = 0 plane and a unit cube, both centred on the origin.
inline RayMesh add_unit_quad(RayGeometry& g) {
  return g.add({{-0.5f, -0.5f, 0, 1}, {0.5f, -0.5f, 0, 1}, {0.5f, 0.5f, 0, 1}, {-0.5f, 0.5f, 0, 1}}, {0, 1, 2, 0, 2, 3});
}
inline RayMesh add_unit_cube(RayGeometry& g) {
  std::vector<RayVertex> v;
  for (uint32_t i = 0; i < 8; ++i) v.push_back({i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f, 1});
  return g.add(v, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
}

// Uniform scale s, then a translation.
inline float4x4 scale_translate(float s, float tx, float ty, float tz) {
  return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, tx, ty, tz, 1};
}

struct RayInstance {
  RayMesh mesh;
  float4x4 transform;
};

inline RayVertex transform_point(const RayVertex& p, const float4x4& m) {
  const float4 &r0 = m[0], &r1 = m[1], &r2 = m[2], &r3 = m[3];
  return {p.x * r0.x + p.y * r1.x + p.z * r2.x + r3.x, p.x * r0.y + p.y * r1.y + p.z * r2.y + r3.y,
          p.x * r0.z + p.y * r1.z + p.z * r2.z + r3.z, 1};
}

// The test shaders' image of the instances over [-extent, extent]^2 at width x height.
inline std::vector<uint32_t> cpu_trace(const RayGeometry& g, const std::vector<RayInstance>& instances, uint32_t width,
                                       uint32_t height, float extent) {
  std::vector<uint32_t> image(size_t(width) * height, 0);
  std::vector<float> nearest(image.size(), -INFINITY);
  for (uint32_t inst = 0; inst < instances.size(); ++inst) {
    const RayInstance& in = instances[inst];
    for (uint32_t t = 0; t + 2 < in.mesh.indexCount; t += 3) {
      RayVertex p[3];
      for (uint32_t k = 0; k < 3; ++k)
        p[k] = transform_point(g.vertices[in.mesh.firstVertex + g.indices[in.mesh.firstIndex + t + k]], in.transform);
      const double area = (double(p[1].x) - p[0].x) * (double(p[2].y) - p[0].y) - (double(p[2].x) - p[0].x) * (double(p[1].y) - p[0].y);
      if (std::fabs(area) < 1e-12) continue;  // seen edge-on from above
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const double px = ((x + 0.5) / width * 2.0 - 1.0) * extent, py = ((y + 0.5) / height * 2.0 - 1.0) * extent;
          const double w0 = ((double(p[1].x) - px) * (double(p[2].y) - py) - (double(p[2].x) - px) * (double(p[1].y) - py)) / area;
          const double w1 = ((double(p[2].x) - px) * (double(p[0].y) - py) - (double(p[0].x) - px) * (double(p[2].y) - py)) / area;
          const double w2 = 1.0 - w0 - w1;
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          const float z = float(w0 * p[0].z + w1 * p[1].z + w2 * p[2].z);
          const size_t i = size_t(y) * width + x;
          if (z > nearest[i]) {
            nearest[i] = z;
            image[i] = inst + 1;
          }
        }
      }
    }
  }
  return image;
}

}  // namespace qor::testing
