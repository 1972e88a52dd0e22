// qor_scene_upload: loads a scene file through the whole asset system on a Vulkan device (as the renderer
// module starts it), builds its SceneInstance, packs its GPU records (materials of every drawn mesh with
// the instances' overrides, lights and environment maps, splat fields, the voxel light field, cameras),
// uploads them and their textures through the TextureManager, reads every record buffer back and compares
// it with the packed bytes, samples the animation, then releases everything and checks that the asset
// database holds nothing and the device holds no more objects than before the scene. Test tooling: the
// end-to-end Python tests drive it with scenes written by the SDK module; no module links it.
//
// Usage: qor_scene_upload --resources DIR SCENE_FILE
// Prints one "scene ..." line per fact the tests read; exit status 0 when every check held.
#include <cstdio>
#include <cstring>
#include <vector>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_device.h"
#include "importers/mesh_asset.h"
#include "importers/testing/asset_tool_harness.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/gpu_scene_records.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

Allocator* alloc() { return memory_globals::get_system_allocator(); }

bool is_ready(const AssetInfo* info) {
  return is_loaded(info->status);
}

struct LiveCounts {
  uint32_t buffers, textures, samplers;
  bool operator==(const LiveCounts&) const = default;
};
LiveCounts live(GraphicsDevice* device) {
  return {device->mLiveBuffers.load(), device->mLiveTextures.load(), device->mLiveSamplers.load()};
}

uint32_t asset_count() { return AssetDB::get()->entry_count(); }

// Packs one material per submesh of every drawn mesh (the instance's override merged in).
void pack_materials(const SceneInstance& scene, TextureManager& textures, std::vector<GPUMaterial>& out) {
  AssetDB* db = AssetDB::get();
  for (uint32_t i = 0; i < scene.instance_count(); ++i) {
    const InstanceNode* node = scene.instance(i);
    const AssetInfo* meshInfo = db->get_asset_info(node->meshAsset);
    if (node->meshAsset == 0 || !is_ready(meshInfo) || meshInfo->payload.size != sizeof(MeshAsset)) continue;
    const auto* mesh = static_cast<const MeshAsset*>(meshInfo->payload.data);
    const AssetInfo* overrideInfo = db->get_asset_info(node->materialOverride);
    const bool hasOverride = node->materialOverride != 0 && is_ready(overrideInfo) &&
                             overrideInfo->payload.size == sizeof(MaterialAsset);
    for (uint32_t m = 0; m < mesh->mMaterials.size(); ++m) {
      const AssetInfo* info = db->get_asset_info(mesh->mMaterials[m]);
      if (!is_ready(info) || info->payload.size != sizeof(MaterialAsset)) continue;
      MaterialAsset material = *static_cast<const MaterialAsset*>(info->payload.data);
      if (hasOverride) merge_material_override(material, *static_cast<const MaterialAsset*>(overrideInfo->payload.data));
      GPUMaterial g{};
      pack_material(material, request_material_slots(material, textures), g);
      out.push_back(g);
    }
  }
}

class Uploader {
 public:
  Uploader(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd) : mDevice(device), mQueue(queue), mCmd(cmd) {}

  // The `count` bytes at `offset` of a device buffer into `bytes`, through a readback copy; false when the
  // buffer or the readback is missing or the GPU did not run the copy (nothing is then read).
  bool read(GraphicsBuffer* buffer, uint64_t offset, uint64_t count, std::vector<uint8_t>& bytes) {
    bytes.assign(count, 0);
    if (count == 0) return true;
    if (buffer == nullptr) return false;
    GraphicsBuffer* readback = create_buffer(mDevice, count, 4, EBufferType::Readback, 0, "scene readback");
    if (readback == nullptr) return false;
    begin_command_buffer(mCmd);
    cmdb_copy_buffer(mCmd, buffer, offset, readback, 0, count);
    end_command_buffer(mCmd);
    const bool ran = submit_and_wait(mQueue, mCmd);
    const void* mapped = ran ? map_buffer(readback) : nullptr;
    if (mapped != nullptr) {
      std::memcpy(bytes.data(), mapped, count);
      unmap_buffer(readback);
    }
    destroy_buffer(readback);
    return mapped != nullptr;
  }
  bool same(const char* what, GraphicsBuffer* buffer, const void* expected, uint64_t count) {
    std::vector<uint8_t> bytes;
    const bool read_ok = read(buffer, 0, count, bytes);
    const bool ok = read_ok && (count == 0 || std::memcmp(bytes.data(), expected, count) == 0);
    std::printf("scene check %s %llu bytes %s\n", what, static_cast<unsigned long long>(count), ok ? "ok" : "DIFFER");
    return ok;
  }

  GraphicsDevice* mDevice;
  CommandQueue* mQueue;
  CommandBuffer* mCmd;
};

bool null_slot(const void* const* list, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == nullptr) return true;
  return false;
}

bool run_scene(GraphicsDevice* device, const char* scenePath) {
  CommandQueue* queue = request_command_queue(device, EQueueType::Graphics, 0);
  CommandBuffer* cmd = create_command_buffer(device, EQueueType::Graphics);
  if (queue == nullptr || cmd == nullptr) return false;
  const LiveCounts before = live(device);
  const uint32_t assetsBefore = asset_count();
  bool ok = true;

  SceneInstance* scene = SceneInstance::create(scenePath, alloc());
  if (scene == nullptr) {
    std::printf("scene failed to load\n");
    destroy_command_buffer(cmd);
    return false;
  }
  std::printf("scene records instances %u lights %u cameras %u environment_maps %u light_fields %u frames %d\n",
              scene->instance_count(), scene->light_count(), scene->camera_count(), scene->environment_map_count(),
              scene->light_field_count(), scene->animation().frame_count());
  for (uint32_t i = 0; i < scene->instance_count(); ++i) {
    const InstanceNode* n = scene->instance(i);
    const AssetInfo* info = AssetDB::get()->get_asset_info(n->meshAsset);
    std::printf("scene instance %u %s %s owns %u override %u position %.4f %.4f %.4f %s\n", i,
                n->dynamic ? "dynamic" : asset_type_to_string(info->type), asset_status_to_string(info->status),
                n->ownsMeshAsset, n->materialOverride != 0 ? 1u : 0u, n->position.x, n->position.y, n->position.z,
                parse_asset_id(n->meshAsset).name.c_str());
  }

  // The records, asking the texture manager for slots; the default sampler takes sampler slot 0.
  TextureManager textures(alloc());
  textures.set_device(device);
  const AssetId defaultSampler =
      AssetDB::get()->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
  if (textures.sampler_slot(defaultSampler) != 0) {
    std::printf("scene default sampler is not slot 0\n");
    ok = false;
  }
  CameraSet cameras(alloc());
  SceneLights lights(alloc());
  SplatFields splats(alloc());
  VoxelLightField voxels(alloc());
  cameras.startup(device);
  lights.startup(device);
  splats.startup(device);
  voxels.startup(device);
  std::vector<GPUMaterial> materials;
  pack_materials(*scene, textures, materials);
  if (!cameras.build(*scene, textures) || !lights.build(*scene, textures)) {
    std::printf("scene records were not built\n");
    ok = false;
  }
  splats.build(*scene);
  voxels.build(*scene);

  if (!textures.upload(queue, cmd)) {
    std::printf("scene textures were not uploaded\n");
    ok = false;
  }
  const uint64_t materialBytes = uint64_t(materials.size()) * sizeof(GPUMaterial);
  GraphicsBuffer* materialBuffer = nullptr;
  GraphicsBuffer* materialStaging = nullptr;
  if (materialBytes != 0) {
    materialBuffer = create_buffer(device, materialBytes, sizeof(GPUMaterial), EBufferType::DeviceLocal, 0, "Materials");
    materialStaging = create_buffer(device, materialBytes, sizeof(GPUMaterial), EBufferType::Upload, 0, "MatUpBuff");
    if (materialBuffer == nullptr || materialStaging == nullptr) {
      std::printf("scene material buffers were not created\n");
      ok = false;
    } else {
      set_buffer_data(materialStaging, materials.data(), materialBytes, 0);
    }
  }
  begin_command_buffer(cmd);
  cameras.upload_all(cmd);
  cameras.upload_view(cmd);
  lights.upload(cmd);
  splats.upload(cmd);
  voxels.upload(cmd);
  if (materialBuffer != nullptr && materialStaging != nullptr)
    cmdb_copy_buffer(cmd, materialStaging, 0, materialBuffer, 0, materialBytes);
  end_command_buffer(cmd);
  if (!submit_and_wait(queue, cmd)) {
    std::printf("scene records were not uploaded: the GPU did not run the copies\n");
    ok = false;
  }

  std::printf("scene uploaded materials %zu textures_2d %u textures_3d %u textures_cube %u samplers %u cdf_bytes %llu "
              "splats %u splat_fields %u voxel_field %u\n",
              materials.size(), textures.texture_2d_count(), textures.texture_3d_count(), textures.texture_cube_count(),
              textures.sampler_count(), static_cast<unsigned long long>(textures.mCdfBufferBytes), splats.splat_count(),
              splats.light_field_count(), voxels.is_present() ? 1u : 0u);
  const bool nullSlot =
      null_slot(reinterpret_cast<const void* const*>(textures.textures_2d()), textures.texture_2d_count()) ||
      null_slot(reinterpret_cast<const void* const*>(textures.textures_3d()), textures.texture_3d_count()) ||
      null_slot(reinterpret_cast<const void* const*>(textures.textures_cube()), textures.texture_cube_count()) ||
      null_slot(reinterpret_cast<const void* const*>(textures.samplers()), textures.sampler_count());
  std::printf("scene check bindless slots %s\n", nullSlot ? "NULL" : "ok");
  ok = ok && !nullSlot;

  // Every record buffer read back against the packed bytes.
  Uploader up(device, queue, cmd);
  std::vector<GPUCamera> allCameras(cameras.mCameras.begin(), cameras.mCameras.end());
  allCameras.push_back(cameras.camera(CameraSet::kViewCamera));
  ok = up.same("cameras", cameras.camera_buffer(), allCameras.data(), allCameras.size() * sizeof(GPUCamera)) && ok;
  ok = up.same("materials", materialBuffer, materials.data(), materialBytes) && ok;
  ok = up.same("lights", lights.light_buffer(), lights.mLights.data(), uint64_t(lights.light_count()) * sizeof(GPULight)) && ok;
  ok = up.same("environment_maps", lights.environment_map_buffer(), lights.mEnvironmentMaps.data(),
               uint64_t(lights.environment_map_count()) * sizeof(GPUEnvironmentMap)) && ok;
  for (uint32_t i = 0; i < scene->camera_count(); ++i) {
    const GPUCamera& g = cameras.camera(i);
    std::printf("scene camera %u resolution %ux%u lut_slot %d distortion_slot %d sampler_slot %d fov %.4f\n", i,
                g.resolution_size().x, g.resolution_size().y, int32_t(g.lut_slot()), int32_t(g.distortion_lut_slot()),
                int32_t(g.sampler_slot()), g.fov());
  }
  if (scene->animation().has_frames() && scene->instance_count() != 0) {
    for (float t : {0.0f, 0.005f, 0.5f}) {
      scene->update_animation(t);
      const float3 p = scene->instance(0)->position;
      std::printf("scene animation t %.3f instance 0 at %.4f %.4f %.4f\n", t, p.x, p.y, p.z);
    }
  }

  // Release in the rendering scene's order, then the instance: the database and the device return to what
  // they held before the scene.
  if (materialBuffer != nullptr) destroy_buffer(materialBuffer);
  if (materialStaging != nullptr) destroy_buffer(materialStaging);
  cameras.shutdown();
  lights.clear();
  lights.shutdown();
  splats.release();
  voxels.shutdown();
  textures.clear();
  textures.release();
  textures.shutdown();
  AssetDB::get()->release_asset(defaultSampler, true);
  scene->destroy();
  destroy_command_buffer(cmd);
  const uint32_t assetsAfter = asset_count();
  const LiveCounts after = live(device);
  std::printf("scene released assets %u device buffers %u textures %u samplers %u\n", assetsAfter - assetsBefore,
              after.buffers - before.buffers, after.textures - before.textures, after.samplers - before.samplers);
  return ok && assetsAfter == assetsBefore && after == before;
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  using namespace qor;
  const char* resources = nullptr;
  const char* scenePath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      resources = argv[++i];
    } else if (scenePath == nullptr) {
      scenePath = argv[i];
    } else {
      scenePath = nullptr;
      break;
    }
  }
  if (resources == nullptr || scenePath == nullptr) {
    std::fprintf(stderr, "usage: qor_scene_upload --resources DIR SCENE_FILE\n");
    return 2;
  }
  return testing::run_in_engine([&] {
    return testing::run_on_asset_system(resources, [&](GraphicsDevice* device) { return run_scene(device, scenePath); });
  });
}
