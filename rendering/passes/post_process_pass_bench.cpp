// Post-processing benchmarks on whatever Vulkan device the loader gives (VK_DRIVER_FILES pins the software
// driver), at 640 x 480 and 1920 x 1080 over a noisy RGBA32 float frame: one frame of the pass recorded,
// submitted and waited for (wall time), with the final pass alone ("Plain": no lens or colour settings),
// with every lens and colour setting on ("Graded": 33^3 look-up table, lens distortion, chromatic aberration,
// vignette), with FXAA and with SMAA (its look-up textures read through the asset system) before the final
// pass; and the CPU time of recording the pass alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "assets/lens_distortion.h"
#include "assets/texture_asset.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/vulkan/vk_resources.h"
#include "importers/asset_system.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/post_process_pass.h"
#include "rendering/passes/testing/bench_engine.h"
#include "rendering/passes/testing/bench_frame.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

enum EVariant { kPlain = 0, kGraded = 1, kFxaa = 2, kSmaa = 3 };

// Everything one frame of the pass needs, made for one size and variant and destroyed with the object.
struct Env : testing::PassBenchFrame {
  GraphicsBuffer* cameraBuffer = nullptr;
  RenderTexture* input = nullptr;
  RenderTexture* output = nullptr;
  PostProcessPass* pass = nullptr;
  GPUCamera camera{};
  bool assets = false;  // the asset system was started for the SMAA textures
  bool ready = false;

  Texture* upload(ETextureDimension dimension, uint32_t w, uint32_t h, uint32_t d, ETextureFormat format,
                  const void* bytes, uint64_t size, RenderTexture* into = nullptr) {
    const float4 clear = {0, 0, 0, 1};
    Texture* texture = into != nullptr ? static_cast<Texture*>(into) : create_texture(device, dimension, w, h, d, 1, 0, format, &clear, "bench");
    GraphicsBuffer* staging = create_buffer(device, size, 4, EBufferType::Upload, 0, "bench staging");
    if (texture == nullptr || staging == nullptr) return texture;
    set_buffer_data(staging, bytes, size, 0);
    begin_command_buffer(cmd);
    cmdb_copy_buffer_to_texture(cmd, staging, 0, texture, 0, 0);
    end_command_buffer(cmd);
    submit_and_wait(queue, cmd);
    destroy_buffer(staging);
    return texture;
  }

  Env(uint32_t width, uint32_t height, EVariant variant) : PassBenchFrame(width, height) {
    if (device == nullptr) return;

    std::memset(&camera, 0, sizeof(camera));
    camera.set_resolution({width, height});
    camera.set_lut_slot(GPUCamera::kNoSlot);
    camera.set_sampler_slot(GPUCamera::kNoSlot);
    camera.set_distortion_lut_slot(GPUCamera::kNoSlot);
    camera.set_vignette_tint({1.0f, 1.0f, 1.0f});
    if (variant == kFxaa) camera.set_anti_aliasing(EAntiAliasing::FXAA);
    if (variant == kSmaa) {
      camera.set_anti_aliasing(EAntiAliasing::SMAA);
      if (Singleton<StringCache>::try_get() == nullptr) (void)Singleton<StringCache>::create(heap, 0u);
      assets = start_asset_system(heap, QOR_RESOURCES_DIR, device, nullptr);
    }
    if (variant == kGraded) {
      const uint32_t n = 33;
      std::vector<float> lut(size_t(n) * n * n * 4);
      for (size_t i = 0; i < lut.size(); ++i) lut[i] = float((i * 37) % 101) / 100.0f;
      (void)scene->mTextureManager.mTextures3D.push_back(
          upload(ETextureDimension::Tex3D, n, n, n, ETextureFormat::RGBA32_Float, lut.data(), lut.size() * 4));
      LensDistortion lens;
      lens.k1 = 0.2f;
      TextureAsset table(heap);
      lens.build_lut(float(width) / float(height), 1.2f, table);
      (void)scene->mTextureManager.mTextures2D.push_back(upload(ETextureDimension::Tex2D, 256, 1, 1,
                                                                ETextureFormat::R32_Float, table.pixels.data(),
                                                                table.pixels.size()));
      camera.set_tone_mapper(EToneMapper::LUT);
      camera.set_lut_slot(0);
      camera.set_distortion_lut_slot(0);
      camera.set_chromatic_aberration({0.01f, -0.01f});
      camera.set_vignette_strength(0.5f);
    } else {
      camera.set_tone_mapper(EToneMapper::ACES_1_3);
    }
    cameraBuffer = create_buffer(device, sizeof(GPUCamera), sizeof(GPUCamera), EBufferType::Upload, 0, "bench camera");
    if (cameraBuffer != nullptr) set_buffer_data(cameraBuffer, &camera, sizeof(camera), 0);

    const float4 black = {0, 0, 0, 1};
    input = create_render_texture(device, ETextureDimension::Tex2D, width, height, 1, 1, ESampleCount::Count1, 0,
                                  ETextureFormat::RGBA32_Float, &black, "bench input");
    output = create_render_texture(device, ETextureDimension::Tex2D, width, height, 1, 1, ESampleCount::Count1, 0,
                                   ETextureFormat::RGBA8_SRGB, &black, "bench output");
    std::vector<float> noise(size_t(width) * height * 4);
    uint32_t state = 12345;
    for (float& v : noise) {
      state = state * 1664525u + 1013904223u;
      v = float(state >> 8) / float(1u << 24) * 2.0f;
    }
    if (input != nullptr) upload(ETextureDimension::Tex2D, 0, 0, 0, ETextureFormat::None, noise.data(), noise.size() * 4, input);
    pass = new PostProcessPass(heap);
    ready = pass->init(device, QOR_RESOURCES_DIR, ETextureFormat::RGBA8_SRGB) && cameraBuffer != nullptr &&
            input != nullptr && output != nullptr && resources->mGlobalConstants != nullptr &&
            (variant != kSmaa || assets);
    if (ready) pass->upload_textures(queue, cmd);
  }

  void record() {
    PostProcessContext ctx;
    ctx.pool = pool;
    ctx.resources = resources;
    ctx.scene = scene;
    ctx.camera = &camera;
    ctx.cmd = cmd;
    ctx.inputColor = input;
    ctx.outputTarget = output;
    ctx.cameraBuffer = cameraBuffer;
    pass->execute(ctx);
  }

  ~Env() {
    if (device == nullptr) return;
    pass->release();
    delete pass;
    if (assets) stop_asset_system();
    destroy_render_texture(input);
    destroy_render_texture(output);
    destroy_buffer(cameraBuffer);
    scene->mTextureManager.release();  // the frame deletes the scene after this
  }
};

// One frame of the pass: record, submit, wait.
void BM_PostProcessFrame(benchmark::State& state) {
  if (!testing::start_bench_engine()) {
    state.SkipWithError("no engine");
    return;
  }
  Env env(uint32_t(state.range(0)), uint32_t(state.range(1)), EVariant(state.range(2)));
  if (!env.ready) {
    state.SkipWithError("no Vulkan device or the pass did not start");
    return;
  }
  for (auto _ : state) {
    begin_command_buffer(env.cmd);
    env.record();
    end_command_buffer(env.cmd);
    if (!submit_and_wait(env.queue, env.cmd)) {
      state.SkipWithError("the frame did not run");
      break;  // a skipped run times nothing more
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_PostProcessFrame)
    ->ArgNames({"w", "h", "variant"})
    ->ArgsProduct({{640}, {480}, {kPlain, kGraded, kFxaa, kSmaa}})
    ->ArgsProduct({{1920}, {1080}, {kPlain, kGraded, kFxaa, kSmaa}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The CPU time of recording the pass into a command buffer (nothing submitted).
void BM_PostProcessRecord(benchmark::State& state) {
  if (!testing::start_bench_engine()) {
    state.SkipWithError("no engine");
    return;
  }
  Env env(1920, 1080, EVariant(state.range(0)));
  if (!env.ready) {
    state.SkipWithError("no Vulkan device or the pass did not start");
    return;
  }
  for (auto _ : state) {
    begin_command_buffer(env.cmd);
    env.record();
    end_command_buffer(env.cmd);
  }
}
BENCHMARK(BM_PostProcessRecord)->ArgNames({"variant"})->Arg(kPlain)->Arg(kGraded)->Arg(kFxaa)->Arg(kSmaa)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor
