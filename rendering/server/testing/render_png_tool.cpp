// qor_render_png: renders one frame of a scene file with the renderer on a Vulkan device and writes the colour
// target as a PNG. The scene loads through the asset database as the renderer module loads it; the frame is
// drawn from the scene's first camera when its resolution is the requested size, otherwise from the view
// camera placed at the first camera (or left at its defaults) with the requested size. Test tooling: no module
// links it.
//
// Usage: qor_render_png [--resources DIR] [--srgb-target] SCENE_FILE WIDTH HEIGHT OUTPUT_PNG [MODE [DEBUG_VIEW]]
// Prints "render code C camera I WxH ms T" and exits 0 when the frame rendered (code 0) and the PNG was written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assets/image_decoding.h"
#include "core/memory_globals.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "importers/testing/asset_tool_harness.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/server/renderer.h"

namespace qor {
namespace {

Allocator* alloc() { return memory_globals::get_system_allocator(); }

struct Options {
  const char* resources = QOR_RESOURCES_DIR;
  const char* scene = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  const char* output = nullptr;
  uint32_t mode = 0;
  uint32_t debugView = 0;
  bool srgbTarget = false;  // the 8-bit sRGB target the rendering server uses off-screen, not RGBA8 UNorm
};

// The colour target's RGBA8 pixels through a readback buffer; empty when the copy did not run.
std::vector<uint8_t> read_color(GraphicsDevice* device, Renderer& renderer) {
  const uint64_t bytes = uint64_t(renderer.mWidth) * renderer.mHeight * 4;
  std::vector<uint8_t> pixels;
  GraphicsBuffer* readback = create_buffer(device, bytes, 4, EBufferType::Readback, 0, "png readback");
  if (readback == nullptr || renderer.mColorTarget == nullptr) {
    if (readback != nullptr) destroy_buffer(readback);
    return pixels;
  }
  begin_command_buffer(renderer.mCommandBuffer);
  cmdb_copy_render_texture_to_buffer(renderer.mCommandBuffer, renderer.mColorTarget, 0, readback, 0);
  end_command_buffer(renderer.mCommandBuffer);
  if (submit_and_wait(renderer.mQueue, renderer.mCommandBuffer)) {
    const void* mapped = map_buffer(readback);
    if (mapped != nullptr) {
      pixels.resize(bytes);
      std::memcpy(pixels.data(), mapped, bytes);
      unmap_buffer(readback);
    }
  }
  destroy_buffer(readback);
  return pixels;
}

bool render(GraphicsDevice* device, const Options& o) {
  Renderer* renderer = new_object<Renderer>(alloc(), alloc());
  if (renderer == nullptr) return false;
  RendererStartupDesc desc{device, o.width, o.height,
                           uint32_t(o.srgbTarget ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8_UNorm)};
  bool ok = renderer->startup(desc, o.resources);
  SceneInstance* scene = ok ? SceneInstance::create(o.scene, alloc()) : nullptr;
  if (ok && scene == nullptr) std::printf("render scene failed to load: %s\n", o.scene);
  ok = ok && scene != nullptr && renderer->set_scene(scene);
  uint32_t code = 0xFFFFFFFFu;
  if (ok) {
    const RenderingScene& rs = renderer->mRenderingScene;
    std::printf("render scene entities %u instances %u meshlets %u vertices %u lights %u\n", rs.entity_count(),
                rs.instance_count(), rs.meshlet_count(), rs.vertex_count(), rs.mSceneLights.light_count());
    renderer->set_render_mode(o.mode);
    renderer->set_debug_view(o.debugView);
    CameraSet& cameras = renderer->mRenderingScene.mCameraSet;
    uint32_t camera = kMainCameraIndex;
    if (cameras.scene_camera_count() != 0) {
      const uint2 size = cameras.camera(0).resolution_size();
      if (size.x == o.width && size.y == o.height) {
        camera = 0;
      } else {
        renderer->view_camera() = cameras.camera(0);
      }
    }
    if (camera == kMainCameraIndex) {
      GPUCamera& view = renderer->view_camera();
      ok = view.set_resolution({o.width, o.height});
      view.update_matrices();
    }
    const auto start = std::chrono::steady_clock::now();
    code = ok ? renderer->render_frame(camera) : code;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("render code %u camera %d %ux%u ms %.1f\n", code, int32_t(camera), o.width, o.height, ms);
    ok = ok && code == 0;
  }
  if (ok) {
    std::vector<uint8_t> pixels = read_color(device, *renderer);
    std::vector<uint8_t> rgb(pixels.size() / 4 * 3);
    for (size_t i = 0, j = 0; i + 3 < pixels.size(); i += 4, j += 3) {
      rgb[j] = pixels[i], rgb[j + 1] = pixels[i + 1], rgb[j + 2] = pixels[i + 2];
    }
    ok = !pixels.empty() && write_image_png(o.output, int(o.width), int(o.height), 3, rgb.data(), int(o.width) * 3);
    std::printf("render png %s %s\n", o.output, ok ? "written" : "NOT written");
  }
  if (renderer->is_started()) {
    renderer->clear_scene();
    renderer->shutdown();
  }
  delete_object(alloc(), renderer);
  if (scene != nullptr) scene->destroy();
  return ok;
}

// A decimal uint32 in [min, max]; false for anything else.
bool parse_uint(const char* text, uint32_t min, uint32_t max, uint32_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != 0 || text[0] == '-' || v < min || v > max) return false;
  out = uint32_t(v);
  return true;
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  using namespace qor;
  Options o;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      o.resources = argv[++i];
    } else if (std::strcmp(argv[i], "--srgb-target") == 0) {
      o.srgbTarget = true;
    } else {
      positional.push_back(argv[i]);
    }
  }
  bool ok = positional.size() >= 4 && positional.size() <= 6;
  if (ok) {
    o.scene = positional[0];
    o.output = positional[3];
    ok = parse_uint(positional[1], 1, GPUCamera::kMaxResolution, o.width) &&
         parse_uint(positional[2], 1, GPUCamera::kMaxResolution, o.height);
    if (ok && positional.size() >= 5) ok = parse_uint(positional[4], 0, 3, o.mode);
    if (ok && positional.size() == 6) ok = parse_uint(positional[5], 0, Renderer::kDebugViewCount - 1, o.debugView);
  }
  if (!ok) {
    std::fprintf(stderr,
                 "usage: qor_render_png [--resources DIR] [--srgb-target] SCENE_FILE WIDTH HEIGHT OUTPUT_PNG\n"
                 "                      [MODE [DEBUG_VIEW]]\n"
                 "  WIDTH, HEIGHT: 1 to 65535; MODE: 0 forward, 1 FPT, 2 reference, 3 debug; DEBUG_VIEW: 0 to 14\n");
    return 2;
  }
  return testing::run_in_engine([&] {
    return testing::run_on_asset_system(o.resources, [&](GraphicsDevice* device) { return render(device, o); });
  });
}
