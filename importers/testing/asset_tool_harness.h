// Start-up and shutdown shared by the end-to-end test tools: the engine (memory globals with the tracking
// allocator, the thread, the string cache, the Vulkan backend) and, on a device of its own, the asset system
// the way the modules start it (shader library of a resources folder, start_asset_system, texture mips on).
// Each step is undone in reverse order; a run fails when the body fails, when device objects outlive the
// asset system, or when the engine's allocators still hold a block at the end.
#pragma once

#include <cstdio>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/vulkan/vk_device.h"
#include "importers/asset_system.h"

namespace qor::testing {

// Runs `body()` (returning the exit status) inside the engine; the status is 1 when the engine did not start
// or leaked.
template <typename Body>
int run_in_engine(Body&& body) {
  if (!memory_globals::init(ESystemAllocatorType::Track)) return 1;
  memory_globals::register_thread();
  int status = 1;
  if (Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u)) {
    if (set_backend(EGraphicsBackend::Vulkan)) {
      status = body();
      reset_backend();
    }
    Singleton<StringCache>::destroy();
  }
  memory_globals::unregister_thread();
  if (!memory_globals::is_leak_free()) {
    std::printf("%llu bytes still allocated at shutdown\n",
                static_cast<unsigned long long>(memory_globals::get_bytes_in_use()));
    status = 1;
  }
  memory_globals::shutdown();
  std::fflush(stdout);
  return status;
}

// Runs `body(device)` (returning true on success) with the asset system started on a new device over the
// shaders of `resources`; the exit status is 0 when the body succeeded and nothing stayed on the device.
template <typename Body>
int run_on_asset_system(const char* resources, Body&& body) {
  GraphicsDevice* device = create_device(EDeviceSelection::Default, 0);
  if (device == nullptr) {
    std::printf("no Vulkan device\n");
    return 1;
  }
  bool ok = Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator());
  if (ok) {
    Singleton<ShaderLibrary>::get()->set_resources_path(resources);
    Singleton<ShaderLibrary>::get()->load();
    ok = start_asset_system(memory_globals::get_system_allocator(), resources, device, nullptr);
  }
  if (ok) {
    AssetDB::get()->set_kind_flags(1, EAssetType::Texture);  // mips, as the renderer sets it
    ok = body(device);
    stop_asset_system();
  }
  if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
  const uint32_t live = device->mLiveBuffers.load() + device->mLiveTextures.load() + device->mLiveSamplers.load() +
                        device->mLiveComputeShaders.load();
  if (live != 0) {
    std::printf("%u device objects still alive at shutdown\n", live);
    ok = false;
  }
  destroy_device(device);
  return ok ? 0 : 1;
}

}  // namespace qor::testing
