// What every pass benchmark's frame starts from: a device with its graphics queue and a command buffer, the
// renderer resources with the global constants of a width x height view, an empty rendering scene and a
// transient pool of that size. A benchmark's environment derives from it and adds its passes and targets; it
// releases what it put into the scene before this tears the rest down. Without a device everything stays null.
#pragma once

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/global_constants.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"

namespace qor::testing {

struct PassBenchFrame {
  Allocator* heap = memory_globals::get_system_allocator();
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  RendererResources* resources = nullptr;
  RenderingScene* scene = nullptr;
  TransientPool* pool = nullptr;

  PassBenchFrame(uint32_t width, uint32_t height) {
    device = create_device(EDeviceSelection::Default, 0);
    if (device == nullptr) return;
    queue = request_command_queue(device, EQueueType::Graphics, 0);
    cmd = create_command_buffer(device, EQueueType::Graphics);
    resources = new RendererResources(heap);
    resources->mGlobalConstants = create_constant_buffer(device, sizeof(GlobalConstants), EConstantBufferType::HostWritable);
    GlobalConstants globals;
    globals.width = float(width);
    globals.height = float(height);
    globals.invWidth = 1.0f / float(width);
    globals.invHeight = 1.0f / float(height);
    set_constant_buffer_data(resources->mGlobalConstants, &globals, sizeof(globals));
    scene = new RenderingScene(heap);
    pool = new TransientPool(heap);
    pool->startup(device, width, height);
  }

  ~PassBenchFrame() {
    if (device == nullptr) return;
    delete scene;
    pool->shutdown();
    delete pool;
    destroy_constant_buffer(resources->mGlobalConstants);
    resources->mGlobalConstants = nullptr;
    delete resources;
    destroy_command_buffer(cmd);
    destroy_device(device);
  }

  PassBenchFrame(const PassBenchFrame&) = delete;
  PassBenchFrame& operator=(const PassBenchFrame&) = delete;
};

}  // namespace qor::testing
