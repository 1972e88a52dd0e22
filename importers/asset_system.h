// Start-up and shutdown of the asset system: the asset database with every asset kind registered in its
// fixed order, and the asset cache, created on one allocator once the graphics device and the shader
// library exist; plus the hooks through which the importers request textures and default materials.
// Main thread only; start and stop are paired.
#pragma once

#include "core/allocator.h"

namespace qor {

struct GraphicsDevice;

// The kinds in registration order: kind, registration call.
#define QOR_ASSET_SYSTEM_KINDS(X)                             \
  X(Binary, register_binary_kind())                           \
  X(Primitive, register_primitive_kind())                     \
  X(Texture, register_texture_kind())                         \
  X(Sampler, register_sampler_kind())                         \
  X(Ibl, register_ibl_kind())                                 \
  X(Material, register_material_kind())                       \
  X(Mesh, register_mesh_kind())                               \
  X(Scene, register_scene_kind())                             \
  X(GaussianField, register_gaussian_field_kind())            \
  X(SparseGrid, register_sparse_grid_kind())                  \
  X(CapturedDataset, register_captured_dataset_kind())        \
  X(Lut, register_lut_kind())                                 \
  X(CameraProfile, register_camera_profile_kind())

// Brings the asset system up on `allocator`. `resourcesPath` is the engine's resources folder and `device`
// the graphics device, for the GPU texture processing; `cacheRoot` null leaves the disk cache off. Refused
// (false, ERROR, nothing created) without the shader library or when an asset database already exists.
bool start_asset_system(Allocator* allocator, const char* resourcesPath, GraphicsDevice* device,
                        const char* cacheRoot);
// Takes the asset system down in reverse order (every remaining asset destroyed); each missing part is
// reported "Singleton not initialized.".
void stop_asset_system();

}  // namespace qor
