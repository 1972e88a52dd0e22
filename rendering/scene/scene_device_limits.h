// What a rendering scene asks of its device, checked against the limits the device reports before any of the
// scene's buffers is made: every storage buffer the upload creates and the deformation passes take from the
// transient pool, against the largest storage-buffer binding (maxStorageBufferRange), and the work groups of
// every dispatch the scene records (the connectivity clear and build, the deformation schedule and the two
// indirect deformation passes), against the largest group count of a dispatch (maxComputeWorkGroupCount).
// Sizes are in 64 bits. A scene past a limit is refused with one ERROR naming the buffer or dispatch and the
// limit; it never reaches a binding or a dispatch the device cannot take.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

class RenderingScene;

// The sizes that decide whether a scene fits, taken from the built CPU records.
struct SceneDemand {
  uint64_t vertices = 0;        // merged vertices, whole 128-vertex blocks
  uint64_t meshletIndices = 0;  // 192 per meshlet
  uint64_t instances = 0;       // one per drawn meshlet
  uint64_t entities = 0;
  uint64_t materials = 0;
  bool deformables = false;     // some entity is deformable: the deformation passes run every frame
  uint64_t deformableMeshlets = 0;       // summed over deformable entities (one group each)
  uint64_t deformableVertexBlocks = 0;   // summed over deformable entities (one group each)
  uint64_t largestDeformableMeshlets = 0;  // one entity's connectivity build
};

SceneDemand scene_demand(const RenderingScene& scene);

// True when every buffer and dispatch of `demand` fits `limits`; otherwise false after one ERROR (tag
// "RenderingScene") for the first one past its limit.
bool scene_fits_device(const SceneDemand& demand, const DeviceLimits& limits);

}  // namespace qor
